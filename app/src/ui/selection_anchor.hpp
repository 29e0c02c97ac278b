#pragma once
// SelectionAnchor: how the download lists (the table, the cards, the rows) turn a click or a key
// into the controller's selection, as desktop lists do. A plain click or Space selects the one
// download and anchors there; Ctrl toggles it and anchors there, keeping the rest; Shift selects
// from the anchor to the download in the list's own order, beside what was selected when the
// anchor was set (so a Ctrl selection stays, and a second Shift replaces only the first one's
// range). UI thread only.

#include <QSet>
#include <Qt>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quillmar::ui {

class DownloadsController;

class SelectionAnchor {
  public:
    // The ids shown from one download to another, both included, in the list's order; empty
    // when either is not shown.
    using Range = std::function<std::vector<std::int64_t>(std::int64_t from, std::int64_t to)>;

    explicit SelectionAnchor(Range range) : range_(std::move(range)) {}

    // A press of the primary button, or Space, on download `id`.
    void choose(DownloadsController& controller, std::int64_t id, Qt::KeyboardModifiers modifiers);
    // The keyboard moved from download `from` (none: from nowhere) to `to`: Shift extends from
    // the anchor, Ctrl only moves, otherwise `to` alone is selected.
    void moveTo(DownloadsController& controller, std::optional<std::int64_t> from, std::int64_t to,
                Qt::KeyboardModifiers modifiers);

  private:
    void extend(DownloadsController& controller, std::int64_t to);
    void anchorAt(std::int64_t id, QSet<std::int64_t> kept);

    Range range_;
    std::optional<std::int64_t> anchor_;
    QSet<std::int64_t> kept_;
};

// The ids of rows `a` to `b`, in either order, as `idAt` gives them: a Range over a list's rows.
// Empty when either row is -1 (not shown).
std::vector<std::int64_t> idsOfRows(int a, int b, const std::function<std::int64_t(int row)>& idAt);

}  // namespace quillmar::ui
