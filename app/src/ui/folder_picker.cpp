#include "app/src/ui/folder_picker.hpp"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

namespace {

constexpr int pickerWidth = 560;
constexpr int listHeight = 320;

QString folderPath(const QString& parent, const QString& name) {
    return QDir::cleanPath(QDir(parent).filePath(name));
}

}  // namespace

QStringList subfolders(const QString& folder) {
    QStringList names;
    // Hidden entries are asked for, so that telling them apart goes by the name alone; the type
    // comes with each entry, so a file is skipped without being looked at.
    QDirIterator entries(folder, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    while (entries.hasNext()) {
        entries.next();
        const QString name = entries.fileName();
        if (!name.startsWith(QLatin1Char('.'))) {
            names << name;
        }
    }
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return names;
}

FolderPicker::FolderPicker(QWidget* parent, const QString& acceptText) : QDialog(parent) {
    setObjectName(QStringLiteral("folderPicker"));
    setWindowTitle(QStringLiteral("Choose a folder"));
    auto* body = new QWidget(this);
    body->setFixedWidth(pickerWidth);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* top = new QHBoxLayout;
    up_ = new QToolButton(body);
    up_->setObjectName(QStringLiteral("upButton"));
    up_->setToolTip(QStringLiteral("Up to the folder that holds this one"));
    up_->setText(QStringLiteral("Up"));
    up_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setThemedIcon(up_, QStringLiteral("arrow_upward"));
    connect(up_, &QToolButton::clicked, this, [this] { setDirectory(QFileInfo(folder_).path()); });
    top->addWidget(up_, 0, Qt::AlignBottom);
    top->addWidget(labelledField(QStringLiteral("Folder"), &path_, body), 1);
    path_->setObjectName(QStringLiteral("folderPath"));
    connect(path_, &QLineEdit::returnPressed, this, &FolderPicker::confirm);
    column->addLayout(top);

    list_ = new QListWidget(body);
    list_->setObjectName(QStringLiteral("folderList"));
    list_->setFixedHeight(listHeight);
    list_->setUniformItemSizes(true);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(list_, &QListWidget::itemActivated, this, &FolderPicker::enter);
    connect(list_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
        if (item != nullptr) {
            path_->setText(folderPath(folder_, item->text()));
        }
    });
    connect(list_, &QListWidget::itemChanged, this, &FolderPicker::renamed);
    column->addWidget(list_);

    error_ = errorLabel(body);
    error_->setObjectName(QStringLiteral("pickerError"));
    error_->hide();
    column->addWidget(error_);

    auto* buttons = new QHBoxLayout;
    auto* make = dialogButton(QStringLiteral("New folder"), this);
    make->setObjectName(QStringLiteral("newFolderButton"));
    setThemedIcon(make, QStringLiteral("create_new_folder"));
    connect(make, &QPushButton::clicked, this, &FolderPicker::newFolder);
    buttons->addWidget(make);
    buttons->addStretch(1);
    auto* cancel = dialogButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    accept_ = dialogButton(acceptText, this, true);
    accept_->setObjectName(QStringLiteral("acceptButton"));
    connect(accept_, &QPushButton::clicked, this, &FolderPicker::confirm);
    buttons->addWidget(cancel);
    buttons->addWidget(accept_);
    dialogFrame(this, body, buttons);
    path_->setFocus();
}

void FolderPicker::setDirectory(const QString& folder) {
    QString shown =
        QDir::cleanPath(QDir(folder.isEmpty() ? QDir::homePath() : folder).absolutePath());
    // A folder that went away: the nearest one above it that is still there.
    while (!QFileInfo(shown).isDir() && QFileInfo(shown).path() != shown) {
        shown = QFileInfo(shown).path();
    }
    folder_ = shown;
    const QSignalBlocker quiet(list_);
    list_->clear();
    const QIcon icon(iconPixmap(QStringLiteral("folder"), 18, Brand::scheme().primary));
    for (const QString& name : subfolders(folder_)) {
        new QListWidgetItem(icon, name, list_);
    }
    path_->setText(folder_);
    up_->setEnabled(QFileInfo(folder_).path() != folder_);
    error_->hide();
}

QStringList FolderPicker::listed() const {
    QStringList names;
    for (int row = 0; row < list_->count(); ++row) {
        names << list_->item(row)->text();
    }
    return names;
}

QString FolderPicker::chosen() const {
    return typedFolder(path_->text());
}

void FolderPicker::enter(QListWidgetItem* item) {
    if (item != nullptr) {
        setDirectory(folderPath(folder_, item->text()));
    }
}

void FolderPicker::confirm() {
    const QString folder = chosen();
    QString problem;
    if (!QDir::isAbsolutePath(folder)) {
        problem = QStringLiteral("Write the folder as a full path, starting with /");
    } else if (!QFileInfo(folder).isDir()) {
        problem = QStringLiteral("There is no folder \"%1\"").arg(folder);
    }
    if (!problem.isEmpty()) {
        error_->setText(problem);
        error_->show();
        return;
    }
    emit folderPicked(QDir::cleanPath(folder));
    accept();
}

void FolderPicker::newFolder() {
    const QDir here(folder_);
    QString name = QStringLiteral("New folder");
    for (int n = 2; here.exists(name); ++n) {
        name = QStringLiteral("New folder (%1)").arg(n);
    }
    if (!here.mkdir(name)) {
        error_->setText(QStringLiteral("Cannot make a folder in \"%1\"").arg(folder_));
        error_->show();
        return;
    }
    setDirectory(folder_);
    const QList<QListWidgetItem*> made = list_->findItems(name, Qt::MatchExactly);
    if (made.isEmpty()) {
        return;
    }
    QListWidgetItem* item = made.constFirst();
    naming_ = name;
    {
        const QSignalBlocker quiet(list_);
        item->setFlags(item->flags() | Qt::ItemIsEditable);
    }
    list_->setCurrentItem(item);
    list_->editItem(item);
}

void FolderPicker::renamed(QListWidgetItem* item) {
    if (naming_.isEmpty() || item->text() == naming_) {
        return;
    }
    const QString from = std::exchange(naming_, QString());
    const QString to = item->text().trimmed();
    if (to.isEmpty() || to.contains(QLatin1Char('/')) || !QDir(folder_).rename(from, to)) {
        error_->setText(QStringLiteral("Cannot name the folder \"%1\"").arg(to));
        error_->show();
        const QSignalBlocker quiet(list_);
        item->setText(from);
        return;
    }
    const QSignalBlocker quiet(list_);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    path_->setText(folderPath(folder_, to));
}

}  // namespace quillmar::ui
