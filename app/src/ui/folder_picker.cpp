/*
 * A folder-choosing dialog. listFolder reads the subfolders of a folder off the window's thread,
 * and the picker shows them in FolderListModel; after typing in the path field pauses, the list
 * follows the field. Each slow step (listing, following typed text, confirming, and making,
 * renaming or removing a folder) runs off the thread. A counter (listingNumber_, followNumber_,
 * checkNumber_) or the changing_ flag guards each of them, so only the newest answer is applied
 * and a late one for a folder left behind is dropped. New folder makes a folder on disk, inserts
 * its row and opens an editor on that single row: committing renames it, and Escape removes it
 * again. Confirm checks that the folder exists and opens before emitting folderPicked and
 * accepting.
 */
#include "app/src/ui/folder_picker.hpp"

#include <QAbstractItemDelegate>
#include <QAbstractListModel>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QIcon>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QShortcut>
#include <QStringDecoder>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>

#include "app/src/api/off_thread.hpp"
#include "app/src/ui/brand.hpp"
#include "app/src/ui/dialog_widgets.hpp"

namespace quillmar::ui {

namespace {

constexpr int pickerWidth = 560;
constexpr int listHeight = 320;
// How long typing in the field pauses before the list follows it.
constexpr int followAfterMs = 300;

// Joins and cleans, so "/home/a" with "b" gives "/home/a/b", and "/" with "b" gives "/b" with no
// doubled slash.
QString folderPath(const QString& parent, const QString& name) {
    return QDir::cleanPath(QDir(parent).filePath(name));
}

// stat follows links, so a link to a folder counts as one; a missing path, a broken link or a
// refused lookup all count as not a folder.
bool isFolder(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// Used both to sort a listing and, in insert, to place a new row, so a made folder lands where a
// fresh listing would put it; "apps" comes before "Bin".
bool beforeIgnoringCase(const FolderEntry& a, const FolderEntry& b) {
    return a.name.compare(b.name, Qt::CaseInsensitive) < 0;
}

}  // namespace

// Returns the folder actually listed, which may be a parent of `asked`, with its subfolders
// sorted. If the folder cannot be opened, entries stay empty and error is set; if a read fails
// part way, the entries read so far are kept along with the error.
FolderListing listFolder(const QString& asked) {
    FolderListing listing;
    QString folder = QDir::cleanPath(asked);
    // A folder that went away: the nearest one above it that is still there.
    while (!isFolder(folder) && QFileInfo(folder).path() != folder) {
        folder = QFileInfo(folder).path();
    }
    listing.folder = folder;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (dir == nullptr) {
        listing.error = systemError(errno);
        return listing;
    }
    // Lets fstatat look entries up relative to the open folder, with no full path to build.
    const int descriptor = ::dirfd(dir);
    while (true) {
        // readdir returns null both at the end and on a failure; only a nonzero errno, cleared
        // before each call, tells the two apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                listing.error = systemError(errno);
            }
            break;
        }
        const char* name = entry->d_name;
        // Hidden ones, and "." and "..".
        if (name[0] == '.') {
            continue;
        }
        // The type comes with each entry, so a file is skipped without being looked at; a link
        // (or a file system that does not tell) is followed to see whether it is a folder.
        bool folderEntry = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat info {};
            // A flags value of 0 follows links, so a link to a folder is listed, while a broken
            // link fails the stat and is skipped.
            folderEntry = ::fstatat(descriptor, name, &info, 0) == 0 && S_ISDIR(info.st_mode);
        }
        if (!folderEntry) {
            continue;
        }
        // A fresh stateless decoder for each name, so one bad name cannot affect the next. A name
        // that is not valid UTF-8 is still listed but marked unusable: it shows a tooltip, and
        // flags makes it unselectable.
        QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        QString text = decode(QByteArrayView(name, static_cast<qsizetype>(std::strlen(name))));
        listing.entries.push_back({std::move(text), !decode.hasError()});
    }
    ::closedir(dir);
    std::sort(listing.entries.begin(), listing.entries.end(), beforeIgnoringCase);
    return listing;
}

// The subfolders of the shown folder, for the list view; one row can be named in place.
class FolderListModel : public QAbstractListModel {
  public:
    using QAbstractListModel::QAbstractListModel;

    // Called with a row's new name when its naming is committed.
    std::function<void(int row, const QString& name)> onNamed;

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(entries_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) {
            return {};
        }
        const FolderEntry& entry = entries_[static_cast<std::size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole:
            case Qt::EditRole:
                return entry.name;
            case Qt::DecorationRole:
                return icon_;
            case Qt::ToolTipRole:
                return entry.usable ? QVariant()
                                    : QVariant(QStringLiteral("Its name is not valid text, so "
                                                              "it cannot be used"));
            default:
                return {};
        }
    }

    // Unusable rows get neither enabled nor selectable, so they cannot be chosen or entered. Only
    // the row in editable_ can be edited, and only after newFolder has set it.
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid() || index.row() >= rowCount()) {
            return Qt::NoItemFlags;
        }
        if (!entries_[static_cast<std::size_t>(index.row())].usable) {
            return Qt::ItemNeverHasChildren;
        }
        Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
        if (index.row() == editable_) {
            flags |= Qt::ItemIsEditable;
        }
        return flags;
    }

    // Passes only a committed edit of the editable row to onNamed. The stored name is left alone
    // here and changes only through rename(), once the folder has been renamed on disk.
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (role != Qt::EditRole || index.row() != editable_ || !onNamed) {
            return false;
        }
        onNamed(index.row(), value.toString());
        return true;
    }

    // A reset also ends any naming, since row numbers no longer mean the same folders.
    void reset(std::vector<FolderEntry> entries, const QIcon& icon) {
        beginResetModel();
        entries_ = std::move(entries);
        icon_ = icon;
        editable_ = -1;
        endResetModel();
    }

    const std::vector<FolderEntry>& entries() const { return entries_; }
    QString nameAt(int row) const { return entries_[static_cast<std::size_t>(row)].name; }
    bool usableAt(int row) const { return entries_[static_cast<std::size_t>(row)].usable; }

    // Puts `name` in its place in the order and returns its row.
    int insert(const QString& name) {
        // upper_bound puts the new name after any name equal to it ignoring case: inserting "b"
        // into "a", "C" gives row 1.
        const FolderEntry entry{name, true};
        const auto at =
            std::upper_bound(entries_.begin(), entries_.end(), entry, beforeIgnoringCase);
        const int row = static_cast<int>(at - entries_.begin());
        beginInsertRows({}, row, row);
        entries_.insert(at, entry);
        endInsertRows();
        return row;
    }

    void remove(int row) {
        beginRemoveRows({}, row, row);
        entries_.erase(entries_.begin() + row);
        // Only the named row itself clears editable_; the indices of other rows are not adjusted.
        if (editable_ == row) {
            editable_ = -1;
        }
        endRemoveRows();
    }

    void rename(int row, const QString& name) {
        entries_[static_cast<std::size_t>(row)].name = name;
        emit dataChanged(index(row), index(row));
    }

    // The row listing `name`, or -1.
    int rowOf(const QString& name) const {
        // An exact, case-sensitive match; the first one found is returned.
        for (std::size_t row = 0; row < entries_.size(); ++row) {
            if (entries_[row].name == name) {
                return static_cast<int>(row);
            }
        }
        return -1;
    }

    void setEditable(int row) { editable_ = row; }
    int editable() const { return editable_; }

  private:
    std::vector<FolderEntry> entries_;
    QIcon icon_;
    int editable_ = -1;
};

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
    up_->setToolTip(QStringLiteral("Up to the folder that holds this one (Alt+Up)"));
    up_->setText(QStringLiteral("Up"));
    up_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    setThemedIcon(up_, QStringLiteral("arrow_upward"));
    connect(up_, &QToolButton::clicked, this, &FolderPicker::goUp);
    top->addWidget(up_, 0, Qt::AlignBottom);
    top->addWidget(labelledField(QStringLiteral("Folder"), &path_, body), 1);
    path_->setObjectName(QStringLiteral("folderPath"));
    // Enter in the field confirms, as the accept button does; textEdited fires only for the
    // person's own edits, not for setText, so the picker's own updates never start the follow
    // timer.
    connect(path_, &QLineEdit::returnPressed, this, &FolderPicker::confirm);
    connect(path_, &QLineEdit::textEdited, this, &FolderPicker::typed);
    follow_ = new QTimer(this);
    follow_->setSingleShot(true);
    follow_->setInterval(followAfterMs);
    connect(follow_, &QTimer::timeout, this, [this] { follow(false); });
    column->addLayout(top);

    model_ = new FolderListModel(this);
    model_->onNamed = [this](int, const QString& name) {
        named(name);
    };
    list_ = new QListView(body);
    list_->setObjectName(QStringLiteral("folderList"));
    list_->setModel(model_);
    list_->setFixedHeight(listHeight);
    list_->setUniformItemSizes(true);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Editing is started only by list_->edit in newFolder, never by a click or key.
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // activated (a double click, or Enter on a row) opens that folder.
    connect(list_, &QListView::activated, this, &FolderPicker::enter);
    // The selection, not the current row: Tab into the list makes its first folder current
    // without choosing it.
    connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &FolderPicker::chose);
    // The delegate closes its editor with RevertModelCache on Escape, which namingEnded treats as
    // giving up on the new folder.
    connect(list_->itemDelegate(), &QAbstractItemDelegate::closeEditor, this,
            [this](QWidget*, QAbstractItemDelegate::EndEditHint hint) {
                namingEnded(hint == QAbstractItemDelegate::RevertModelCache);
            });
    column->addWidget(list_);
    // Backspace goes up only while the list has focus, so in the path field it still deletes;
    // Alt+Up works anywhere in the dialog.
    auto* back = new QShortcut(QKeySequence(Qt::Key_Backspace), list_);
    back->setContext(Qt::WidgetShortcut);
    connect(back, &QShortcut::activated, this, &FolderPicker::goUp);
    auto* up = new QShortcut(QKeySequence(Qt::AltModifier | Qt::Key_Up), this);
    connect(up, &QShortcut::activated, this, &FolderPicker::goUp);

    // "Reading…", or why the folder cannot be read, over the empty list.
    status_ = new QLabel(list_->viewport());
    status_->setObjectName(QStringLiteral("folderStatus"));
    status_->setWordWrap(true);
    status_->setAlignment(Qt::AlignCenter);
    status_->setMargin(16);
    status_->hide();
    (new QVBoxLayout(list_->viewport()))->addWidget(status_);

    error_ = errorLabel(body);
    error_->setObjectName(QStringLiteral("pickerError"));
    error_->hide();
    column->addWidget(error_);

    // Said only once a change of the shown folder has waited a while: a disk that answers at
    // once shows nothing.
    wait_ = mutedLabel(QString(), body);
    wait_->setObjectName(QStringLiteral("pickerWait"));
    wait_->setWordWrap(true);
    wait_->hide();
    column->addWidget(wait_);
    changeWait_ = new QTimer(this);
    changeWait_->setSingleShot(true);
    changeWait_->setInterval(waitNoticeMs);
    connect(changeWait_, &QTimer::timeout, this, [this] {
        wait_->setText(QStringLiteral("Waiting for the folder %1 to answer…").arg(folder_));
        wait_->show();
    });

    auto* buttons = new QHBoxLayout;
    make_ = dialogButton(QStringLiteral("New folder"), this);
    make_->setObjectName(QStringLiteral("newFolderButton"));
    setThemedIcon(make_, QStringLiteral("create_new_folder"));
    connect(make_, &QPushButton::clicked, this, &FolderPicker::newFolder);
    buttons->addWidget(make_);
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

FolderPicker::~FolderPicker() = default;

void FolderPicker::setDirectory(const QString& folder) {
    listDirectory(folder, false);
}

void FolderPicker::listDirectory(const QString& folder, bool keepField) {
    // An empty field falls back to the home folder; the result is made absolute and cleaned before
    // it is listed.
    const QString typed = typedFolder(folder);
    const QString asked =
        QDir::cleanPath(QDir(typed.isEmpty() ? QDir::homePath() : typed).absolutePath());
    // Stamps this listing, so a reply for a folder left before it was read (clicking into A, then
    // quickly into B) is dropped.
    const std::uint64_t number = ++listingNumber_;
    loading_ = true;
    readError_.reset();
    if (!keepField) {
        // The field is set to what is listed: what was typed in it is done with.
        typedAhead_ = false;
        follow_->stop();
    }
    // folder_ is empty only before the first listing.
    if (folder_.isEmpty()) {
        // The first folder: the field shows where it opens while it is read.
        path_->setText(asked);
    }
    folder_ = asked;
    naming_.clear();
    {
        // The old folder's rows go at once: they no longer name folders in the shown one.
        const QSignalBlocker quiet(list_->selectionModel());
        model_->reset({}, QIcon());
    }
    status_->setText(QStringLiteral("Reading the folder…"));
    status_->show();
    // The root is its own parent, so Up is disabled there.
    up_->setEnabled(QFileInfo(asked).path() != asked);
    QPointer<FolderPicker> self(this);
    offThread<FolderListing>(
        this, [asked] { return listFolder(asked); },
        [self, number, keepField](FolderListing listing) {
            // Applied only if the picker still exists and no newer listing has started since.
            if (self && self->listingNumber_ == number) {
                self->showListing(std::move(listing), keepField);
            }
        });
}

void FolderPicker::showListing(FolderListing listing, bool keepField) {
    loading_ = false;
    // This may differ from what was asked when listFolder had to climb to a folder that still
    // exists.
    folder_ = listing.folder;
    readError_ = listing.error;
    naming_.clear();
    {
        const QSignalBlocker quiet(list_->selectionModel());
        model_->reset(std::move(listing.entries),
                      QIcon(iconPixmap(QStringLiteral("folder"), 18, Brand::scheme().primary)));
    }
    if (!keepField) {
        path_->setText(folder_);
    }
    up_->setEnabled(QFileInfo(folder_).path() != folder_);
    error_->hide();
    if (readError_) {
        status_->setText(QStringLiteral("This folder cannot be read: ") + *readError_);
    } else {
        status_->setText(model_->rowCount() == 0 ? QStringLiteral("No folders in here")
                                                 : QString());
    }
    // The notice shows only over an empty list, whether the list is empty because the folder has
    // no subfolders or because it could not be read.
    status_->setVisible(model_->rowCount() == 0);
    emit folderListed();
    // A New folder press that waited for the typed folder to be listed runs now, once.
    if (std::exchange(newFolderAfterListing_, false)) {
        newFolder();
    }
}

void FolderPicker::typed() {
    // Marks the field as ahead of the list, and cancels any new folder waiting on an earlier text.
    typedAhead_ = true;
    newFolderAfterListing_ = false;
    // The error was about the text before this edit.
    error_->hide();
    follow_->start();
}

void FolderPicker::follow(bool thenNewFolder) {
    follow_->stop();
    const QString typed = chosen();
    const QString folder = QDir::cleanPath(typed);
    // A relative path is ignored while merely following; only a New folder request needs an
    // answer, so only then is an error shown.
    if (!QDir::isAbsolutePath(typed)) {
        if (thenNewFolder) {
            showError(QStringLiteral("Write the folder as a full path, starting with /"));
        }
        return;
    }
    // The typed folder is already shown and fully read, so nothing needs listing.
    if (folder == folder_ && !loading_) {
        typedAhead_ = false;
        if (thenNewFolder) {
            newFolder();
        }
        return;
    }
    // Looked at off the window's thread: the path may be on a mount that stopped answering.
    const std::uint64_t number = ++followNumber_;
    QPointer<FolderPicker> self(this);
    offThread<bool>(
        this, [folder] { return isFolder(folder); },
        [self, number, folder, typed, thenNewFolder](bool exists) {
            // Typed on meanwhile, or the list went elsewhere: a newer look decides.
            if (!self || self->followNumber_ != number || self->chosen() != typed) {
                return;
            }
            if (!exists) {
                if (thenNewFolder) {
                    self->showError(QStringLiteral("There is no folder \"%1\"").arg(folder));
                }
                return;
            }
            self->typedAhead_ = false;
            self->newFolderAfterListing_ = thenNewFolder;
            // keepField is true, so the field keeps the text as typed (for example with a trailing
            // slash) while folder_ holds the cleaned path.
            self->listDirectory(folder, true);
        });
}

QStringList FolderPicker::listed() const {
    QStringList names;
    for (const FolderEntry& entry : model_->entries()) {
        names << entry.name;
    }
    return names;
}

QString FolderPicker::chosen() const {
    return typedFolder(path_->text());
}

void FolderPicker::goUp() {
    // Does nothing before the first listing and at the root, where the parent path equals the
    // path.
    const QString above = QFileInfo(folder_).path();
    if (!folder_.isEmpty() && above != folder_) {
        path_->setText(above);
        setDirectory(above);
    }
}

void FolderPicker::enter(const QModelIndex& index) {
    // The row being named is skipped, so activating it while its editor is open does not open it.
    if (index.isValid() && model_->usableAt(index.row()) && model_->editable() != index.row()) {
        const QString into = folderPath(folder_, model_->nameAt(index.row()));
        path_->setText(into);
        setDirectory(into);
    }
}

void FolderPicker::chose() {
    const QModelIndexList rows = list_->selectionModel()->selectedRows();
    if (!rows.isEmpty() && model_->usableAt(rows.constFirst().row())) {
        path_->setText(folderPath(folder_, model_->nameAt(rows.constFirst().row())));
        // A row chosen in the list replaces what was typed: the list does not follow it.
        typedAhead_ = false;
        follow_->stop();
        ++followNumber_;
        error_->hide();
    }
}

void FolderPicker::showError(const QString& text) {
    error_->setText(text);
    error_->show();
}

void FolderPicker::confirm() {
    // Ignored while a disk change is running, so a folder cannot be picked halfway through being
    // made or renamed.
    if (changing_) {
        return;
    }
    const QString folder = chosen();
    if (!QDir::isAbsolutePath(folder)) {
        showError(QStringLiteral("Write the folder as a full path, starting with /"));
        return;
    }
    // Looked at off the window's thread too: the folder may be on a mount that stopped
    // answering.
    const std::uint64_t number = ++checkNumber_;
    checking_ = true;
    QPointer<FolderPicker> self(this);
    offThread<std::optional<QString>>(
        this,
        [folder]() -> std::optional<QString> {
            // Checks that the folder exists and that it can be opened, so a folder that cannot be
            // read is refused before it is picked.
            if (!isFolder(folder)) {
                return QStringLiteral("There is no folder \"%1\"").arg(folder);
            }
            DIR* dir = ::opendir(QFile::encodeName(folder).constData());
            if (dir == nullptr) {
                return QStringLiteral("The folder \"%1\" cannot be read: %2")
                    .arg(folder, systemError(errno));
            }
            ::closedir(dir);
            return std::nullopt;
        },
        [self, number, folder](std::optional<QString> problem) {
            if (!self || self->checkNumber_ != number) {
                return;
            }
            self->checking_ = false;
            // If the dialog was closed in the meantime, nothing is emitted.
            if (!self->isVisible()) {
                return;
            }
            if (problem) {
                self->showError(*problem);
                return;
            }
            emit self->folderPicked(QDir::cleanPath(folder));
            self->accept();
        });
}

template <class Result>
void FolderPicker::change(std::function<Result()> work, std::function<void(Result)> done) {
    const QString here = folder_;
    changing_ = true;
    make_->setEnabled(false);
    accept_->setEnabled(false);
    changeWait_->start();
    offThread<Result>(this, std::move(work), [this, here, done = std::move(done)](Result result) {
        changing_ = false;
        make_->setEnabled(true);
        accept_->setEnabled(true);
        changeWait_->stop();
        wait_->hide();
        // Gone elsewhere meanwhile: what changed shows when its folder is
        // listed.
        if (!loading_ && folder_ == here) {
            done(std::move(result));
        }
    });
}

void FolderPicker::newFolder() {
    // With the field ahead of the list, the folder is made in the typed folder: follow lists it
    // first, and showListing then calls back here.
    if (typedAhead_ && !changing_ && naming_.isEmpty()) {
        // Made in the folder the field names, once the list shows it.
        follow(true);
        return;
    }
    // Refused while a listing runs, when the folder could not be read, during another change, or
    // while a row is being named.
    if (loading_ || readError_ || changing_ || !naming_.isEmpty()) {
        return;
    }
    const QString here = folder_;
    change<std::optional<QString>>(
        [here]() -> std::optional<QString> {
            const QDir dir(here);
            QString name = QStringLiteral("New folder");
            // Picks the first free name, "New folder", then "New folder (2)", "New folder (3)" and
            // so on. The check and mkdir happen off the thread, so a name taken in between makes
            // mkdir fail and an error is shown.
            for (int n = 2; dir.exists(name); ++n) {
                name = QStringLiteral("New folder (%1)").arg(n);
            }
            if (!dir.mkdir(name)) {
                return std::nullopt;
            }
            return name;
        },
        [this, here](std::optional<QString> made) {
            if (!made) {
                showError(QStringLiteral("Cannot make a folder in \"%1\"").arg(here));
                return;
            }
            // The list is no longer empty, so the notice goes.
            status_->hide();
            const int row = model_->insert(*made);
            naming_ = *made;
            // The row must be marked editable before edit(), because flags() offers editing only
            // to that row.
            model_->setEditable(row);
            const QModelIndex index = model_->index(row);
            list_->setCurrentIndex(index);
            list_->scrollTo(index);
            list_->edit(index);
        });
}

void FolderPicker::named(const QString& text) {
    if (naming_.isEmpty()) {
        return;
    }
    const QString to = text.trimmed();
    // The name is trimmed first, so an unchanged name, even with spaces around it, just ends the
    // naming.
    if (to == naming_) {
        // Kept under the name it was made with.
        naming_.clear();
        model_->setEditable(-1);
        return;
    }
    // An empty name, or one with a slash, is refused; naming_ stays set, so when the editor
    // closes, namingEnded leaves the folder under the name it was made with.
    if (to.isEmpty() || to.contains(QLatin1Char('/'))) {
        showError(QStringLiteral("Cannot name the folder \"%1\"").arg(to));
        return;
    }
    // naming_ is cleared here, so when the editor closes after the commit, namingEnded finds
    // nothing left to undo.
    const QString from = std::exchange(naming_, QString());
    const QString here = folder_;
    model_->setEditable(-1);
    change<bool>([here, from, to] { return QDir(here).rename(from, to); },
                 [this, here, from, to](bool renamed) {
                     if (!renamed) {
                         // It stays under the name it was made with.
                         showError(QStringLiteral("Cannot name the folder \"%1\"").arg(to));
                         return;
                     }
                     if (const int at = model_->rowOf(from); at >= 0) {
                         model_->rename(at, to);
                     }
                     // The field then names the renamed folder, so accepting picks it.
                     path_->setText(folderPath(here, to));
                 });
}

void FolderPicker::namingEnded(bool reverted) {
    if (naming_.isEmpty()) {
        model_->setEditable(-1);
        return;
    }
    // The name the folder was made with; the editor is closed either way, so editing ends too.
    const QString made = std::exchange(naming_, QString());
    model_->setEditable(-1);
    if (!reverted) {
        // Closed with a name that could not be taken: the folder stays as it was made.
        return;
    }
    // Escape: the folder the person did not name goes again (only while it is still empty).
    const QString here = folder_;
    // rmdir removes only an empty folder, so a folder that something was put into in the meantime
    // is left in place.
    change<bool>([here, made] { return QDir(here).rmdir(made); },
                 [this, made](bool removed) {
                     // The row is found again by name, because rows may have moved since the
                     // editor opened.
                     const int at = model_->rowOf(made);
                     if (removed && at >= 0) {
                         model_->remove(at);
                         status_->setVisible(model_->rowCount() == 0);
                     }
                 });
}

}  // namespace quillmar::ui
