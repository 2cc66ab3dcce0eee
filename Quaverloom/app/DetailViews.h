#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "collab/SharedSongs.h"

class QLabel;
class QMessageBox;

namespace qv {

class ContentViewModel;
class ElidedLabel;
class SongProject;

// The song screen, reduced to what the library needs until the full screen arrives: the song's
// name, tempo, branch and history size, and its save, delete and feedback actions.
class SongDetailView : public QWidget {
    Q_OBJECT
public:
    using Action = std::function<void(const std::shared_ptr<SongProject>&)>;

    SongDetailView(std::shared_ptr<SongProject> project, Action onSave, Action onSaveState, Action onDelete,
                   std::optional<SharedSongInfo> sharedSongInfo, ContentViewModel* contentViewModel,
                   QWidget* parent = nullptr);

    const std::shared_ptr<SongProject>& project() const { return project_; }
    // Asks before deleting; tests answer in place of the user.
    std::function<bool(QWidget*)> confirmDelete;
    void requestDelete();
    void openFeedback();

private:
    void refresh();

    std::shared_ptr<SongProject> project_;
    Action onSave_, onSaveState_, onDelete_;
    ContentViewModel* contentViewModel_;
    ElidedLabel* title_;
    ElidedLabel* details_;
};

// The screen of a song shared with the user, reduced to its header and whether it is on this
// computer, until sharing arrives.
class SharedSongDetailView : public QWidget {
    Q_OBJECT
public:
    SharedSongDetailView(SharedSongInfo sharedSong, ContentViewModel& contentViewModel,
                         std::function<void()> onReload, QWidget* parent = nullptr);
    const SharedSongInfo& sharedSong() const { return sharedSong_; }

private:
    SharedSongInfo sharedSong_;
};

// The question asked before a song is deleted: the name as plain text, Cancel the default button.
std::unique_ptr<QMessageBox> makeDeleteConfirmation(const QString& songName, QWidget* parent);

// The access badge of a shared song: "Owner", "Can Edit" or "Read Only".
QLabel* makeAccessBadge(AccessLevel level, QWidget* parent);

// The tempo as the library shows it: "%.0f" and " BPM".
QString tempoText(double tempo);

} // namespace qv
