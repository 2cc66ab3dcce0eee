#pragma once

#include <QToolButton>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "collab/SharedSongs.h"
#include "model/Uuid.h"

class QFrame;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QStackedWidget;

namespace qv {

class AuthRepository;
class ContentViewModel;
class SharedSongDownloader;
class SyncStatusIndicator;
class WrappingLabel;

// The main window's song library: the sidebar of song sections and the detail column.
class ContentView : public QWidget {
    Q_OBJECT
public:
    // `viewModel` defaults to a new model with the program's services; the view owns it either way.
    explicit ContentView(ContentViewModel* viewModel = nullptr, QWidget* parent = nullptr);
    ~ContentView() override;

    ContentViewModel& viewModel() const { return *viewModel_; }
    // The detail column's current content: the song screen, a shared song's screen or the empty text.
    QWidget* detailWidget() const;
    QListWidget* sidebar() const { return list_; }
    // The sidebar row of a song ("songRow_<id>", "localSongRow_<id>") or of a shared song.
    QListWidgetItem* rowFor(const QString& objectName) const;
    // The context-menu entries of a local song's row ("Move to Cloud" while signed in).
    QStringList contextMenuEntries(const Uuid& songID) const;
    void triggerContextMenuEntry(const Uuid& songID, const QString& entry);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rebuildSidebar();
    void showSelectedInDetail();
    void showDetail(QWidget* widget);
    QWidget* makeSharedSongScreen(const SharedSongInfo& info);
    void onCurrentRowChanged();

    ContentViewModel* viewModel_;
    AuthRepository& auth_;
    bool appeared_ = false;
    bool lastAuthenticated_ = false;
    bool lastLoading_ = false;
    bool rebuilding_ = false;
    bool buildingDetail_ = false;
    std::optional<SharedSongInfo> shownSharedSong_;
    QListWidget* list_;
    QStackedWidget* detail_;
    QLabel* emptyState_;
    QWidget* currentDetail_ = nullptr;
    QFrame* errorBanner_;
    WrappingLabel* errorText_;
    SyncStatusIndicator* syncBadge_;
    QToolButton* addSong_;
    SharedSongDownloader* downloader_ = nullptr;
    std::vector<QMetaObject::Connection> songConnections_;
};

} // namespace qv
