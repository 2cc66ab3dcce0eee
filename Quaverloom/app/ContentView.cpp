/*
 * Builds the library window: a sidebar of own, local and shared song rows beside a stack that
 * shows the chosen song's screen, with an error banner and a sync status indicator above them.
 * Signals from the view model drive rebuildSidebar and showSelectedInDetail. When the user picks a
 * row, the choice goes back either through the view model's selected song ID or, for a shared
 * song, through shownSharedSong_, which the view keeps itself. The rebuilding_ and buildingDetail_
 * flags stop the sidebar's own selection changes and a screen's construction from feeding back
 * into these methods. Each non-spontaneous show loads the projects and queues the initial sync.
 */
#include "ContentView.h"

#include "sync/SyncStatusViews.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QSplitter>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>

#include "account/AuthRepository.h"
#include "ContentViewModel.h"
#include "collab/SharedSongDownloader.h"
#include "collab/views/SharedSongScreen.h"
#include "song/SongDetailView.h"
#include "ui/Symbols.h"
#include "ui/UserText.h"

namespace qv {

namespace {

// kindRole holds a RowKind as an int and idRole the song's Uuid as a string. idRole is
// Qt::UserRole plus one.
enum Role { kindRole = Qt::UserRole, idRole };
// Header and loading rows get NoItemFlags, so they cannot be selected. Only song, localSong and
// shared rows carry an ID.
enum class RowKind { header, song, localSong, shared, loading };

// Plain text format makes names containing markup show literally.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// Recolours the label to the palette's placeholder colour and scales its font, then returns it for
// chaining. A scale of 1.0 only recolours.
QLabel* secondary(QLabel* label, double scale = 0.85) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * scale);
    label->setFont(f);
    return label;
}

// A row asks only for its height: its width is the sidebar's.
QSize rowSize(QWidget* row) {
    return {1, row->sizeHint().height()};
}

// The menu's entry text, used both to build the menu and to match the chosen action in
// triggerContextMenuEntry.
QString moveToCloudEntry() {
    return QStringLiteral("Move to Cloud");
}

} // namespace

// Without a given view model one is created here. Either way it is reparented to this view, so the
// view deletes it. auth_ is taken from the view model's repository.
ContentView::ContentView(ContentViewModel* viewModel, QWidget* parent)
    : QWidget(parent)
    , viewModel_(viewModel ? viewModel : new ContentViewModel())
    , auth_(viewModel_->authRepository())
    , list_(new QListWidget(this))
    , detail_(new QStackedWidget(this))
    , emptyState_(plainLabel(QStringLiteral("Select or create a song"), this))
    , errorBanner_(new QFrame(this))
    , errorText_(new WrappingLabel({}, errorBanner_))
    , syncBadge_(new SyncStatusIndicator(this))
    , addSong_(new QToolButton(this)) {
    viewModel_->setParent(this);
    setObjectName(QStringLiteral("contentView"));
    // Starting values, so the first auth change can tell a sign-in or the end of loading apart
    // from the state at construction.
    lastAuthenticated_ = auth_.isAuthenticated();
    lastLoading_ = auth_.isLoading();

    auto* sidebarColumn = new QWidget(this);
    sidebarColumn->setMinimumWidth(180);
    auto* sidebarLayout = new QVBoxLayout(sidebarColumn);
    sidebarLayout->setContentsMargins(0, 0, 0, 0);
    sidebarLayout->setSpacing(0);
    auto* toolbar = new QHBoxLayout();
    toolbar->setContentsMargins(6, 4, 6, 4);
    syncBadge_->setObjectName(QStringLiteral("syncStatusIndicator"));
    toolbar->addWidget(syncBadge_);
    toolbar->addStretch();
    addSong_->setObjectName(QStringLiteral("addSongButton"));
    addSong_->setText(QStringLiteral("Add Song"));
    addSong_->setToolTip(QStringLiteral("Add Song"));
    addSong_->setIcon(symbolIcon(Symbol::plus));
    addSong_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    addSong_->setAutoRaise(true);
    toolbar->addWidget(addSong_);
    sidebarLayout->addLayout(toolbar);
    list_->setObjectName(QStringLiteral("songSidebar"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setContextMenuPolicy(Qt::CustomContextMenu);
    list_->setFrameShape(QFrame::NoFrame);
    list_->setSpacing(1);
    // Rows take the sidebar's width and cut long names; the list never scrolls sideways.
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->setResizeMode(QListView::Adjust);
    sidebarLayout->addWidget(list_);

    auto* detailColumn = new QWidget(this);
    auto* detailLayout = new QVBoxLayout(detailColumn);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    errorBanner_->setObjectName(QStringLiteral("errorBanner"));
    errorBanner_->setStyleSheet(
        QStringLiteral("#errorBanner { background: #fde8e8; } #errorBanner QLabel { color: #a00; }"));
    auto* bannerLayout = new QHBoxLayout(errorBanner_);
    bannerLayout->setContentsMargins(10, 6, 6, 6);
    errorText_->setObjectName(QStringLiteral("errorBannerText"));
    bannerLayout->addWidget(errorText_, 1);
    auto* closeBanner = new QToolButton(errorBanner_);
    closeBanner->setObjectName(QStringLiteral("errorBannerClose"));
    closeBanner->setText(QStringLiteral("\u2715"));
    closeBanner->setToolTip(QStringLiteral("Dismiss"));
    closeBanner->setAutoRaise(true);
    bannerLayout->addWidget(closeBanner, 0, Qt::AlignTop);
    connect(closeBanner, &QToolButton::clicked, viewModel_, &ContentViewModel::dismissUserError);
    errorBanner_->hide();
    detailLayout->addWidget(errorBanner_);
    emptyState_->setObjectName(QStringLiteral("emptyStateText"));
    emptyState_->setAlignment(Qt::AlignCenter);
    secondary(emptyState_, 1.1);
    detail_->addWidget(emptyState_);
    detailLayout->addWidget(detail_);

    auto* splitter = new QSplitter(this);
    splitter->addWidget(sidebarColumn);
    detail_->setObjectName(QStringLiteral("detailColumn"));
    splitter->addWidget(detailColumn);
    splitter->setStretchFactor(1, 1);
    // Wide enough at first for the sync status's whole text beside "Add Song", whichever state it
    // comes to.
    const int toolbarWidth = toolbar->sizeHint().width() - syncBadge_->sizeHint().width() + syncBadge_->widestFixedWidth();
    splitter->setSizes({std::max(200, toolbarWidth), 600});
    splitter->setChildrenCollapsible(false);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(splitter);

    connect(addSong_, &QToolButton::clicked, viewModel_, &ContentViewModel::createSong);
    // ---- sync wiring: the toolbar's indicator asks for a refresh and shows the mirrored status ----
    connect(syncBadge_, &SyncStatusIndicator::refreshRequested, this, [this] {
        if (const auto user = viewModel_->authRepository().user()) {
            const UserProfile profile = *user;
            QMetaObject::invokeMethod(
                viewModel_, [vm = viewModel_, profile] { vm->refreshSync(profile); }, Qt::QueuedConnection);
        }
    });
    connect(list_, &QListWidget::currentItemChanged, this, &ContentView::onCurrentRowChanged);
    connect(list_, &QListWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QListWidgetItem* item = list_->itemAt(at);
        // Only local song rows get a menu, and since signed-out users get no entries, they get no
        // menu either.
        if (!item || item->data(kindRole).toInt() != static_cast<int>(RowKind::localSong)) return;
        const auto id = Uuid::fromString(item->data(idRole).toString().toStdString());
        if (!id) return;
        const QStringList entries = contextMenuEntries(*id);
        if (entries.isEmpty()) return;
        QMenu menu(this);
        for (const auto& entry : entries)
            menu.addAction(symbolIcon(Symbol::cloudFill), entry);
        // The chosen action's text picks the entry, and it is checked again in
        // triggerContextMenuEntry.
        if (QAction* chosen = menu.exec(list_->viewport()->mapToGlobal(at)))
            triggerContextMenuEntry(*id, chosen->text());
    });

    auto rebuild = [this] {
        rebuildSidebar();
        showSelectedInDetail();
    };
    connect(viewModel_, &ContentViewModel::songProjectsChanged, this, rebuild);
    connect(viewModel_, &ContentViewModel::localSongProjectsChanged, this, rebuild);
    connect(viewModel_, &ContentViewModel::sharedSongsChanged, this, [this, rebuild] {
        // The shown shared song follows the list, so a changed access level reaches its screen, and
        // one the list lost is left by its screen, which says why.
        if (shownSharedSong_) {
            bool listed = false;
            // The loop does not stop at a match, so the last matching info in the list is kept.
            for (const auto& info : viewModel_->sharedSongs())
                if (info.songID == shownSharedSong_->songID) {
                    shownSharedSong_ = info;
                    listed = true;
                }
            if (auto* shown = dynamic_cast<SharedSongScreen*>(currentDetail_)) {
                if (!listed && !shown->hasLeftSong())
                    shown->leaveSong();
                else if (listed && shown->hasLeftSong())
                    shown->load(); // shared again
            }
        }
        rebuild();
    });
    connect(viewModel_, &ContentViewModel::isLoadingSharedSongsChanged, this, rebuild);
    connect(viewModel_, &ContentViewModel::sharedSongProjectsChanged, this,
            &ContentView::showSelectedInDetail);
    connect(viewModel_, &ContentViewModel::selectedSongIDChanged, this,
            [this, rebuild](std::optional<Uuid> previous, std::optional<Uuid> current) {
                viewModel_->selectionChanged(previous, current);
                if (current) shownSharedSong_.reset();
                rebuild();
            });
    connect(viewModel_, &ContentViewModel::syncStatusChanged, this, [this] {
        syncBadge_->setInputs(viewModel_->syncIndicatorInputs());
    });
    connect(viewModel_, &ContentViewModel::userErrorChanged, this, [this] {
        errorText_->setText(QString::fromStdString(viewModel_->userError()));
        errorBanner_->setVisible(!viewModel_->userError().empty());
    });
    connect(&auth_, &AuthRepository::changed, this, [this, rebuild] {
        // signedIn is true only on a change from signed out to signed in, and settled only when
        // loading changes from true to false. For example, a restored session with loading true
        // then false settles and loads once. Nothing loads before the view has appeared or while
        // loading.
        const bool now = auth_.isAuthenticated();
        const bool signedIn = now && !lastAuthenticated_;
        lastAuthenticated_ = now;
        // The library is on screen while the account settles (restored, signed in or out): it
        // loads again once, when the account has.
        const bool loading = auth_.isLoading();
        const bool settled = lastLoading_ && !loading;
        lastLoading_ = loading;
        if (appeared_ && !loading && (signedIn || settled)) viewModel_->loadProjects();
        rebuild();
    });
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // The plugin recheck runs only after the view has appeared, each time the application
        // becomes active.
        if (appeared_ && state == Qt::ApplicationActive) viewModel_->recheckPluginAvailability();
    });
    rebuild();
}

ContentView::~ContentView() {
    // Drops the song signal connections made by the last rebuildSidebar.
    for (auto& c : songConnections_)
        disconnect(c);
}

void ContentView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the library comes back on screen (not a window merely restored by the desktop).
    if (event->spontaneous()) return;
    // From now on, auth changes may start a load.
    appeared_ = true;
    // Taken afresh so that a change seen before the show is not mistaken for a sign-in.
    lastAuthenticated_ = auth_.isAuthenticated();
    lastLoading_ = auth_.isLoading();
    viewModel_->loadProjects();
    // Queued, so initialSync starts after the show event has returned and after loadProjects
    // above.
    QMetaObject::invokeMethod(
        viewModel_, [vm = viewModel_] { vm->initialSync(); }, Qt::QueuedConnection);
}

QWidget* ContentView::detailWidget() const {
    return detail_->currentWidget();
}

// Finds a row by its widget's object name, such as songRow_ followed by the ID. Gives nullptr when
// no row matches.
QListWidgetItem* ContentView::rowFor(const QString& objectName) const {
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        if (QWidget* w = list_->itemWidget(item); w && w->objectName() == objectName) return item;
    }
    return nullptr;
}

QStringList ContentView::contextMenuEntries(const Uuid&) const {
    // The entries do not depend on the song, and signed-out users get none.
    if (!auth_.isAuthenticated()) return {};
    return {moveToCloudEntry()};
}

void ContentView::triggerContextMenuEntry(const Uuid& songID, const QString& entry) {
    // The check is repeated so that a menu left open across a sign-out does nothing. Only local
    // songs are searched, so an unknown ID does nothing.
    if (entry != moveToCloudEntry() || !contextMenuEntries(songID).contains(entry)) return;
    for (const auto& song : viewModel_->localSongProjects())
        if (song->id() == songID) {
            viewModel_->moveSongToCloud(song);
            return;
        }
}

void ContentView::rebuildSidebar() {
    // rebuilding_ makes onCurrentRowChanged ignore both the clear and the setCurrentItem below.
    // Old song connections are dropped first so each song keeps only the two made in this rebuild.
    rebuilding_ = true;
    for (auto& c : songConnections_)
        disconnect(c);
    songConnections_.clear();
    list_->clear();
    const auto& vm = *viewModel_;
    const bool signedIn = auth_.isAuthenticated();

    auto addHeader = [this](const QString& text, const QString& id) {
        auto* item = new QListWidgetItem(list_);
        item->setFlags(Qt::NoItemFlags);
        item->setData(kindRole, static_cast<int>(RowKind::header));
        auto* label = plainLabel(text, list_);
        label->setObjectName(id);
        QFont f = label->font();
        f.setBold(true);
        f.setPointSizeF(f.pointSizeF() * 0.85);
        label->setFont(f);
        label->setContentsMargins(8, 10, 8, 2);
        secondary(label, 1.0);
        item->setSizeHint(label->sizeHint());
        list_->setItemWidget(item, label);
    };
    auto addSongRow = [&](const SongProjectPtr& song, RowKind kind) {
        const QString id = QString::fromStdString(song->id().toString());
        auto* item = new QListWidgetItem(list_);
        item->setData(kindRole, static_cast<int>(kind));
        item->setData(idRole, id);
        auto* row = new QWidget(list_);
        row->setObjectName(
            (kind == RowKind::song ? QStringLiteral("songRow_") : QStringLiteral("localSongRow_")) + id);
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(10, 4, 10, 4);
        column->setSpacing(1);
        auto* first = new QHBoxLayout();
        auto* name = new ElidedLabel(QString::fromStdString(song->displayName()), row);
        name->setObjectName(QStringLiteral("songName"));
        QFont headline = name->font();
        headline.setBold(true);
        name->setFont(headline);
        first->addWidget(name, 1);
        auto* symbol = new QLabel(row);
        symbol->setObjectName(QStringLiteral("songSymbol"));
        symbol->setPixmap(symbolPixmap(kind == RowKind::song ? Symbol::cloud : Symbol::internalDrive, 14,
                                       QColor(140, 140, 140)));
        first->addWidget(symbol);
        column->addLayout(first);
        const auto& state = song->currentState();
        // 120 is shown when the state has no song.
        auto* tempo = secondary(plainLabel(tempoText(state.song ? state.song->tempo : 120.0), row));
        tempo->setObjectName(QStringLiteral("songTempo"));
        column->addWidget(tempo);
        item->setSizeHint(rowSize(row));
        list_->setItemWidget(item, row);
        // A song's state or folder name change queues a full rebuild instead of rebuilding inside
        // the song's signal. Each change queues its own rebuild.
        auto refresh = [this] {
            QMetaObject::invokeMethod(
                this, [this] { rebuildSidebar(); }, Qt::QueuedConnection);
        };
        songConnections_.push_back(connect(song.get(), &SongProject::currentStateChanged, this, refresh));
        songConnections_.push_back(connect(song.get(), &SongProject::folderNameChanged, this, refresh));
    };
    // Sorts a copy by creation time, newest first, with ties kept in list order.
    auto newestFirst = [](std::vector<SongProjectPtr> songs) {
        std::stable_sort(songs.begin(), songs.end(),
                         [](const auto& a, const auto& b) { return a->createdAt() > b->createdAt(); });
        return songs;
    };

    // My Songs appears only when signed in. Local Songs appears when there are local songs, or
    // always when signed out, even if empty.
    if (signedIn) {
        addHeader(QStringLiteral("My Songs"), QStringLiteral("mySongsSection"));
        for (const auto& song : newestFirst(vm.songProjects()))
            addSongRow(song, RowKind::song);
    }
    if (!vm.localSongProjects().empty() || !signedIn) {
        addHeader(QStringLiteral("Local Songs"), QStringLiteral("localSongsSection"));
        for (const auto& song : newestFirst(vm.localSongProjects()))
            addSongRow(song, RowKind::localSong);
    }
    // The loading row shows only while loading with an empty shared list. A non-empty list is
    // shown as it is, even while loading.
    if (!vm.sharedSongs().empty()) {
        addHeader(QStringLiteral("Shared with Me"), QStringLiteral("sharedSongsSection"));
        for (const auto& info : vm.sharedSongs()) {
            auto* item = new QListWidgetItem(list_);
            item->setData(kindRole, static_cast<int>(RowKind::shared));
            item->setData(idRole, QString::fromStdString(info.songID.toString()));
            auto* row = new QWidget(list_);
            row->setObjectName(QStringLiteral("sharedSongRow_") +
                               QString::fromStdString(info.songID.toString()));
            auto* column = new QVBoxLayout(row);
            column->setContentsMargins(10, 4, 10, 4);
            column->setSpacing(4);
            auto* name = new ElidedLabel(QString::fromStdString(info.songName), row);
            name->setObjectName(QStringLiteral("sharedSongName"));
            QFont headline = name->font();
            headline.setBold(true);
            name->setFont(headline);
            column->addWidget(name);
            auto* second = new QHBoxLayout();
            second->setSpacing(4);
            if (info.ownerName)
                second->addWidget(secondary(
                    new ElidedLabel(QStringLiteral("by ") + QString::fromStdString(*info.ownerName), row)));
            second->addWidget(makeAccessBadge(info.accessLevel, row));
            second->addStretch();
            column->addLayout(second);
            item->setSizeHint(rowSize(row));
            list_->setItemWidget(item, row);
        }
    } else if (vm.isLoadingSharedSongs()) {
        addHeader(QStringLiteral("Shared with Me"), QStringLiteral("sharedSongsSection"));
        auto* item = new QListWidgetItem(list_);
        item->setFlags(Qt::NoItemFlags);
        item->setData(kindRole, static_cast<int>(RowKind::loading));
        auto* row = new QWidget(list_);
        row->setObjectName(QStringLiteral("sharedSongsLoading"));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(10, 4, 10, 4);
        auto* spinner = new QProgressBar(row);
        // A range of 0 to 0 makes the bar show a busy animation.
        spinner->setRange(0, 0);
        spinner->setFixedSize(16, 8);
        spinner->setTextVisible(false);
        line->addWidget(spinner);
        line->addWidget(secondary(plainLabel(QStringLiteral("Loading..."), row), 1.0));
        line->addStretch();
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
    }

    // Reflect the selection without feeding it back.
    for (int i = 0; i < list_->count(); ++i) {
        QListWidgetItem* item = list_->item(i);
        const auto kind = static_cast<RowKind>(item->data(kindRole).toInt());
        const auto id = Uuid::fromString(item->data(idRole).toString().toStdString());
        // A shared row is selected only when it is the shown shared song, and an own or local row
        // only when no shared song is shown. The first match ends the loop.
        const bool selected =
            (kind == RowKind::shared && shownSharedSong_ && id == shownSharedSong_->songID) ||
            ((kind == RowKind::song || kind == RowKind::localSong) && !shownSharedSong_ && id &&
             id == vm.selectedSongID());
        if (selected) {
            list_->setCurrentItem(item);
            break;
        }
    }
    addSong_->setEnabled(true);
    // The badge is refreshed from the mirrored status on every rebuild, not only on
    // syncStatusChanged.
    syncBadge_->setInputs(vm.syncIndicatorInputs());
    rebuilding_ = false;
}

void ContentView::onCurrentRowChanged() {
    // Selection changes made by rebuildSidebar itself are ignored. Rows without an ID, header and
    // loading, do nothing.
    if (rebuilding_) return;
    QListWidgetItem* item = list_->currentItem();
    if (!item) return;
    const auto kind = static_cast<RowKind>(item->data(kindRole).toInt());
    const auto id = Uuid::fromString(item->data(idRole).toString().toStdString());
    if (!id) return;
    if (kind == RowKind::shared) {
        for (const auto& info : viewModel_->sharedSongs())
            if (info.songID == *id) shownSharedSong_ = info;
        showSelectedInDetail();
        return;
    }
    // Choosing the already selected song only refreshes the detail, for example when coming back
    // from a shared song. Otherwise the selection signal rebuilds the sidebar and the detail.
    shownSharedSong_.reset();
    if (viewModel_->selectedSongID() == id)
        showSelectedInDetail();
    else
        viewModel_->setSelectedSongID(id);
}

void ContentView::showDetail(QWidget* widget) {
    // The same widget again changes nothing. The old screen is removed and deleted later, so a
    // call still running inside it can finish. Null shows the empty state, which stays in the
    // stack.
    if (widget == currentDetail_) return;
    if (currentDetail_) {
        detail_->removeWidget(currentDetail_);
        currentDetail_->deleteLater();
    }
    currentDetail_ = widget;
    if (widget) {
        detail_->addWidget(widget);
        detail_->setCurrentWidget(widget);
    } else {
        detail_->setCurrentWidget(emptyState_);
    }
}

// The downloader is made once, owned by this view, and shared by later screens. The song screen
// factory builds the shared song's detail and then queues a commit sync for it.
QWidget* ContentView::makeSharedSongScreen(const SharedSongInfo& info) {
    ContentViewModel* vm = viewModel_;
    // Made at the first opening, so it talks through the sharing client installed by then.
    if (!downloader_) downloader_ = new SharedSongDownloader(nullptr, nullptr, nullptr, this);
    return new SharedSongScreen(
        info, [vm](const SharedSongInfo& song, const UserProfile& user) { return vm->sharedSongProject(song, user); },
        auth_, *downloader_,
        [vm](const SongProjectPtr& song, std::function<void(const SongProjectPtr&)>, const SharedSongInfo& shared,
             QWidget* parent) -> QWidget* {
            // Saves go through the library like an own song's: into the folder the song was loaded
            // from, a failure thrown to the song screen, then the sync with the owner's song.
            auto* screen = new SongDetailView(
                song, [vm](const SongProjectPtr& s) { vm->saveSong(s); }, {}, {}, shared, vm, parent);
            QMetaObject::invokeMethod(
                vm, [vm, song] { vm->syncOpenedSharedSong(song); }, Qt::QueuedConnection);
            return screen;
        });
}

void ContentView::showSelectedInDetail() {
    // A screen being built opens its song, and a shared song's opening announces a change of the
    // opened songs: the screen under construction already answers it.
    if (buildingDetail_) return;
    // Sets the flag for its lifetime and clears it on scope exit, including on an exception.
    struct Building {
        bool& flag;
        explicit Building(bool& f)
            : flag(f) {
            flag = true;
        }
        ~Building() { flag = false; }
    };
    if (shownSharedSong_) {
        // Another shared song reuses the screen: it resets itself and drops the older load.
        if (auto* shown = dynamic_cast<SharedSongScreen*>(currentDetail_)) {
            // The screen is reset only for a different shared song, so the same one is left
            // untouched.
            if (!(shown->sharedSong() == *shownSharedSong_)) shown->setSharedSong(*shownSharedSong_);
            return;
        }
        Building building(buildingDetail_);
        showDetail(makeSharedSongScreen(*shownSharedSong_));
        return;
    }
    const auto& selected = viewModel_->selectedSongID();
    // With no selection, or a selected ID that finds no project, the empty state is shown.
    const SongProjectPtr song = selected ? viewModel_->findProject(*selected) : nullptr;
    if (!song) {
        showDetail(nullptr);
        return;
    }
    // The same project's screen is kept, so its state survives a rebuild.
    if (auto* shown = qobject_cast<SongDetailView*>(currentDetail_); shown && shown->project() == song)
        return;
    ContentViewModel* vm = viewModel_;
    QWidget* screen;
    {
        // The flag is held only while the screen is constructed; showDetail runs after it is
        // cleared.
        Building building(buildingDetail_);
        screen = new SongDetailView(
            song, [vm](const SongProjectPtr& s) { vm->saveSong(s); },
            [vm](const SongProjectPtr& s) { vm->saveSongState(s); },
            [vm](const SongProjectPtr& s) {
                // The view model deletes the song.
                vm->deleteSong(s);
                // Clearing the selection is the screen's part of a deletion.
                if (vm->selectedSongID() == s->id()) vm->setSelectedSongID(std::nullopt);
            },
            std::nullopt, vm);
    }
    showDetail(screen);
}

} // namespace qv
