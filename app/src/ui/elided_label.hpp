#pragma once
// A one-line label that cuts its text with an ellipsis instead of growing: its least width is
// none, so the row around it gives it only what is left. text() stays whole. UI thread only.

#include <QLabel>

namespace quillmar::ui {

class ElidedLabel : public QLabel {
    Q_OBJECT

  public:
    using QLabel::QLabel;
    QSize minimumSizeHint() const override;
    // Whether the text shows whole at the present width.
    bool showsWhole() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace quillmar::ui
