#pragma once
// The folder picker: the subfolders of one folder, a path field, "Up", "New folder", and the
// confirm button. It lists only folders, read from the folder's entries without looking at its
// files, and it reads them off the window's thread into a model, as it makes, names and takes
// away a new folder: a folder of tens of thousands of folders, or a mount that stops answering,
// never holds up the window. Only what the person
// chooses (a click, the arrow keys, typing) changes the path the confirm button picks. UI thread
// only, but for listFolder.

#include <QDialog>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QLineEdit;
class QListView;
class QModelIndex;
class QPushButton;
class QTimer;
class QToolButton;

namespace quillmar::ui {

class FolderListModel;

// One subfolder as listed. A name that is not valid UTF-8 text shows with replacement
// characters and cannot be used: no text the program passes on can name it.
struct FolderEntry {
    QString name;
    bool usable = true;
    friend bool operator==(const FolderEntry&, const FolderEntry&) = default;
};

// What one listing of a folder found.
struct FolderListing {
    // The folder listed: the one asked for, or the nearest above it that is still there.
    QString folder;
    // Its subfolders (hidden ones left out), in alphabetical order, case ignored.
    std::vector<FolderEntry> entries;
    // Why the folder could not be read, when it could not.
    std::optional<QString> error;
};

// Lists `folder` as above, blocking (any thread). Files are never looked at one by one.
FolderListing listFolder(const QString& folder);

class FolderPicker : public QDialog {
    Q_OBJECT

  public:
    // How long a change waits before the picker says what it waits for.
    static constexpr int waitNoticeMs = 400;

    FolderPicker(QWidget* parent, const QString& acceptText);
    ~FolderPicker() override;

    // Shows `folder` ("~" taken from the home folder), or its nearest folder that exists, once
    // it is listed (folderListed).
    void setDirectory(const QString& folder);
    // The folder shown, or being read.
    QString directory() const { return folder_; }
    // Whether a listing is under way.
    bool loading() const { return loading_; }
    // Whether the confirm button's look at the chosen folder is under way.
    bool checking() const { return checking_; }
    // Whether a change of the shown folder (a folder made, named or taken away) is under way:
    // it runs off the window's thread, and "New folder" and the confirm button wait for it.
    bool changing() const { return changing_; }
    // The subfolders listed, as names.
    QStringList listed() const;
    // Why the shown folder could not be read, when it could not.
    const std::optional<QString>& readError() const { return readError_; }
    // The path that the confirm button picks: the field's text (a "~" taken from the home
    // folder).
    QString chosen() const;

    QLineEdit* pathField() const { return path_; }
    QPushButton* acceptButton() const { return accept_; }
    QListView* folderList() const { return list_; }

    // Makes a new folder in the shown one and lets the person name it in place; Escape while
    // naming takes it away again. With a folder typed into the field that the list does not
    // show yet, that folder is listed first and the new one made in it.
    void newFolder();
    // Whether the field holds typed text that the list has not followed yet.
    bool typedAhead() const { return typedAhead_; }
    // To the folder that holds the shown one (also Alt+Up, and Backspace in the list).
    void goUp();

  signals:
    void folderPicked(const QString& folder);
    // A listing arrived and is shown.
    void folderListed();

  private:
    // `keepField`: the field is not rewritten with the folder listed (the person typed it).
    void listDirectory(const QString& folder, bool keepField);
    void showListing(FolderListing listing, bool keepField);
    // Typing in the field: the stale error goes, and the list follows once typing pauses.
    void typed();
    // Lists the folder the field names when it is one; then, with `thenNewFolder`, makes the
    // new folder there.
    void follow(bool thenNewFolder);
    void confirm();
    void enter(const QModelIndex& index);
    void chose();
    void named(const QString& name);
    void namingEnded(bool reverted);
    void showError(const QString& text);
    // Runs `work` (a change of the shown folder) off the window's thread, with "New folder" and
    // the confirm button waiting meanwhile; `done` gets its result unless another folder is
    // shown or being read by then.
    template <class Result>
    void change(std::function<Result()> work, std::function<void(Result)> done);

    QString folder_;
    bool loading_ = false;
    bool checking_ = false;
    bool changing_ = false;
    std::optional<QString> readError_;
    // Grows with each listing and each check asked for: an answer for an older one is dropped.
    std::uint64_t listingNumber_ = 0;
    std::uint64_t checkNumber_ = 0;
    std::uint64_t followNumber_ = 0;
    bool typedAhead_ = false;
    // A new folder waits for the typed folder's listing.
    bool newFolderAfterListing_ = false;
    QTimer* follow_ = nullptr;
    QLineEdit* path_ = nullptr;
    QToolButton* up_ = nullptr;
    QListView* list_ = nullptr;
    FolderListModel* model_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* error_ = nullptr;
    QLabel* wait_ = nullptr;
    QTimer* changeWait_ = nullptr;
    QPushButton* make_ = nullptr;
    QPushButton* accept_ = nullptr;
    // The name of the folder being named in place, before the person's edit.
    QString naming_;
};

}  // namespace quillmar::ui
