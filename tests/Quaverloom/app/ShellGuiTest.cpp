/*
 * Drives the program's main window, its sheets and a few of its services through real Qt widgets
 * on top of the fixture's test services. Loopback HTTP servers stand in for the collaboration API,
 * the feedback endpoint and an update feed. Tests find widgets by object name and act on them with
 * clicks or direct model calls. They then drain or wait on the event loop before checking widget
 * state, files on disk and the requests the servers recorded, and many save screenshots along the
 * way. ShellGui builds the MainWindow in showWindow, whose model factory passes the fixture's
 * model on to the view, and destroys the window before the fixture's own teardown. The start-up,
 * updater and feedback tests build the pieces they need themselves.
 */
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QToolButton>
#include <QUuid>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "AppTestSupport.h"
#include "TempDir.h"
#include "LoopbackHttpServer.h"
#include "TestCollabServer.h"
#include "collab/views/CreateMergeRequestForm.h"
#include "collab/MergeRequestClient.h"
#include "collab/views/MergeRequestDetail.h"
#include "collab/views/MergeRequestList.h"
#include "collab/PermissionService.h"
#include "collab/views/ShareDialog.h"
#include "collab/views/SharedSongScreen.h"
#include "collab/SharedSongsCache.h"
#include "collab/SharedSongsClient.h"
#include "collab/UserApiClient.h"
#include "history/CommitsModalView.h"
#include "sync/SyncStatusViews.h"
#include "account/AccountStore.h"
#include "account/AccountViews.h"
#include "AwaitFuture.h"
#include "keychain/SecureStore.h"
#include "net/Http.h"
#include "app/ContentView.h"
#include "app/FeedbackView.h"
#include "app/MainWindow.h"
#include "app/QuaverloomApp.h"
#include "app/SongScreenWiring.h"
#include "audio/engine/AudioOutput.h"
#include "app/Updater.h"
#include "storage/UserDefaults.h"
#include "ui/UserText.h"
#include "storage/TrackInputSettings.h"
#include "Screenshot.h"
#include "song/SongSheets.h"
#include "timeline/TimelineCanvas.h"
#include "timeline/TimelineSection.h"

#include <QTest>

namespace qv::test {
namespace {

// Answers the next modal message box once it is on screen: `answer` looks at it and closes it.
// The song screen after its short loading wait.
SongDetailView* loaded(QWidget* widget) {
    // Any widget that is not a SongDetailView gives null; the events are drained either way. A
    // screen that has not loaded within 20 seconds fails the check but is still returned, so the
    // caller's next checks report what is missing.
    auto* detail = qobject_cast<SongDetailView*>(widget);
    if (detail) {
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return !detail->viewModel().isLoading() && detail->findChild<QWidget*>("songColumn"); }, 20000))
            << "the song screen loaded";
    }
    drainEvents();
    return detail;
}

// Opens the delete sheet from the danger zone and types `typed` into it.
DeleteSongSheet* openDeleteSheet(SongDetailView& detail, const QString& typed) {
    // Returns null when the screen has no delete button or no sheet opened within 20 seconds. In
    // both cases the calling test fails its own assertion on the result.
    auto* button = detail.findChild<QPushButton*>("deleteSongButton");
    if (!button) return nullptr;
    button->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return detail.openSheet("deleteSongSheet") != nullptr; }, 20000));
    auto* sheet = qobject_cast<DeleteSongSheet*>(detail.openSheet("deleteSongSheet"));
    if (!sheet) return nullptr;
    // Typing itself is the song screen suite's; here the text only has to arrive.
    sheet->field()->setText(typed);
    return sheet;
}

// The bounding box of the sign-in logo's blue as drawn in `image`, searched in `area` and a margin
// around it (a logo drawn outside its label would show there).
QRect blueExtent(const QImage& image, const QRect& area) {
    // The search box is the area widened by 20 pixels on each side and clipped to the image, so
    // pixels outside the image are never read.
    QRect found;
    const QRect searched = area.adjusted(-20, -20, 20, 20) & image.rect();
    for (int y = searched.top(); y <= searched.bottom(); ++y)
        for (int x = searched.left(); x <= searched.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A pixel counts when red is below 40, green is within 40 of 122 and blue is above
            // 215. For example, (10, 122, 230) counts while (50, 122, 230) does not. The union
            // grows the box one pixel at a time, and an empty QRect means no pixel matched.
            if (c.red() < 40 && std::abs(c.green() - 122) < 40 && c.blue() > 215) found |= QRect(x, y, 1, 1);
        }
    return found;
}

bool insideWindow(QWidget* widget, QWidget* window) {
    // The widget's rectangle is mapped into the window's coordinates. A widget that is visible but
    // partly cut off by the window's edge fails.
    const QRect r(widget->mapTo(window, QPoint(0, 0)), widget->size());
    return widget->isVisible() && window->rect().contains(r);
}

QStringList sidebarObjectNames(ContentView& view) {
    QStringList names;
    // Only rows that carry an item widget are named, in the list's order; plain items without a
    // widget are skipped.
    for (int i = 0; i < view.sidebar()->count(); ++i)
        if (QWidget* w = view.sidebar()->itemWidget(view.sidebar()->item(i))) names << w->objectName();
    return names;
}

// The server's sharing and review API on loopback, reached through the program's shared clients,
// and the song screen's sharing and merge-request sheets as the program installs them.
struct LoopbackCollab {
    TestCollabServer server;
    std::unique_ptr<UserApiClient> client;
    std::unique_ptr<PermissionService> permissions;
    std::unique_ptr<MergeRequestClient> reviews;

    // The server gets its one valid token and its two users before it starts. The client always
    // presents that token, so every request is made as user-1. The shared services are installed
    // after the objects they point to exist, and the song screen's sheets are built last, over all
    // three.
    explicit LoopbackCollab(std::function<bool()> signedIn) {
        server.tokens = {{"token", "user-1"}};
        server.users = {{"user-1", {"user-1", "Uma", "uma@example.com"}},
                        {"owner-1", {"owner-1", "Olivia", "olivia@example.com"}}};
        server.start();
        client = std::make_unique<UserApiClient>(QUrl(QString::fromStdString(server.base() + "/")),
                                                 [] { return QtFuture::makeReadyFuture(std::string("token")); });
        // Only raw pointers are published; this struct owns the objects, and its destructor
        // unpublishes them in reverse order before the unique_ptrs free them.
        UserApiClient::setShared(client.get());
        permissions = std::make_unique<PermissionService>(client.get());
        PermissionService::setShared(permissions.get());
        reviews = std::make_unique<MergeRequestClient>(client.get());
        MergeRequestService::setShared(reviews.get());
        SongDetailView::setCollabSheets(collaborationSheets(std::move(signedIn)));
    }
    ~LoopbackCollab() {
        // The sheets go first, then the services in the reverse order of their installation, so no
        // published pointer outlives its object.
        SongDetailView::setCollabSheets({});
        MergeRequestService::setShared(nullptr);
        PermissionService::setShared(nullptr);
        UserApiClient::setShared(nullptr);
    }
    // `song`, owned by `owner`, on the server with the bytes of its database in `folder`.
    void putSong(const SongProject& song, const std::string& owner, const fs::path& folder,
                 std::map<std::string, std::string> access) {
        // The whole database file is read into memory before the server's lock is taken, so the
        // server's thread is blocked only while the entry is written.
        std::ifstream in(folder / "song.sqlite", std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        // The server answers requests on its own thread, so every change to its songs happens
        // under its lock.
        std::lock_guard guard(server.lock);
        auto& entry = server.songs[song.id().toString()];
        entry.owner = owner;
        entry.name = song.displayName();
        entry.access = std::move(access);
        entry.database = bytes.str();
    }
};

class ShellGui : public LibraryTest {
protected:
    // The main window over the test's services, shown.
    MainWindow& showWindow() {
        // The factory runs inside MainWindow; each window built this way takes the model that
        // makeModel has just made.
        window = std::make_unique<MainWindow>(auth, [this] { return &makeModelForWindow(); });
        window->resize(900, 560);
        window->show();
        drainEvents();
        return *window;
    }
    ContentViewModel& makeModelForWindow() {
        makeModel();
        // After this call the fixture's `model` is empty, and the model is reached only through
        // vm().
        return *model.release(); // the view owns it
    }
    ContentView& content() { return *window->mainContent()->contentView(); }
    ContentViewModel& vm() { return content().viewModel(); }
    void TearDown() override {
        // The window and the views it owns go first, while the fixture's services they were built
        // over still exist.
        window.reset();
        LibraryTest::TearDown();
    }
    std::unique_ptr<MainWindow> window;
};

// Signed out with no songs: only the local section and the empty-state text. Then two songs are
// added, the first is chosen in the sidebar and deleted through its screen.
TEST_F(ShellGui, SignedOutEmptyLibraryThenCreateSelectAndDelete) {
    captureStdout([&] { showWindow(); });
    EXPECT_EQ(sidebarObjectNames(content()), QStringList{"localSongsSection"});
    auto* empty = content().findChild<QLabel*>("emptyStateText");
    ASSERT_TRUE(empty);
    EXPECT_EQ(content().detailWidget(), empty);
    EXPECT_EQ(empty->text(), "Select or create a song");
    auto* account = window->mainContent()->accountControl();
    EXPECT_EQ(account->text(), "Sign In");
    screenshot(*window, "main-window-empty-signed-out");

    auto* add = content().findChild<QToolButton*>("addSongButton");
    ASSERT_TRUE(add);
    captureStdout([&] {
        add->click();
        drainEvents();
    });
    // One click makes exactly one local project.
    ASSERT_EQ(vm().localSongProjects().size(), 1u);
    const auto song = vm().localSongProjects()[0];
    const QString rowName = "localSongRow_" + QString::fromStdString(song->id().toString());
    auto* row = content().sidebar()->findChild<QWidget*>(rowName);
    ASSERT_TRUE(row) << sidebarObjectNames(content()).join(",").toStdString();
    // A new song gets the name "Song 1" and a tempo of 120 BPM.
    EXPECT_EQ(row->findChild<QLabel*>("songName")->text(), "Song 1");
    EXPECT_EQ(row->findChild<QLabel*>("songTempo")->text(), "120 BPM");
    // Plain text, so a name containing markup is shown as typed and not rendered.
    EXPECT_EQ(row->findChild<QLabel*>("songName")->textFormat(), Qt::PlainText);
    auto* detail = qobject_cast<SongDetailView*>(content().detailWidget());
    ASSERT_TRUE(detail) << "the new song is selected and shown";
    EXPECT_EQ(detail->objectName(), "songDetailView");
    EXPECT_EQ(detail->project(), song);
    screenshot(*window, "main-window-new-song");

    // A second song, then select the first through the sidebar.
    captureStdout([&] {
        add->click();
        drainEvents();
    });
    ASSERT_EQ(vm().localSongProjects().size(), 2u);
    // The second click selects the newly made song, so choosing the first row below is a real
    // change of selection.
    EXPECT_EQ(vm().selectedSongID(), vm().localSongProjects()[1]->id());
    content().sidebar()->setCurrentItem(content().rowFor(rowName));
    drainEvents();
    EXPECT_EQ(vm().selectedSongID(), song->id());
    EXPECT_EQ(qobject_cast<SongDetailView*>(content().detailWidget())->project(), song);
    // Signed out, the row's context menu has no entries, so there is no Move to Cloud.
    EXPECT_TRUE(content().contextMenuEntries(song->id()).isEmpty()) << "no Move to Cloud while signed out";

    // Delete through the song screen: the danger zone opens the sheet, the typed name confirms.
    detail = loaded(content().detailWidget());
    // The folder is looked up before the delete, while the song is still in the model, so the
    // check below can see that it left the disk.
    const auto folder = vm().songFolderOf(*song);
    captureStdout([&] {
        auto* sheet = openDeleteSheet(*detail, QStringLiteral("Song 1"));
        ASSERT_TRUE(sheet);
        sheet->deleteButton()->click();
        drainEvents();
    });
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(vm().localSongProjects().size(), 1u);
    // With the selected song deleted, nothing is selected and the detail column returns to the
    // same empty-state label.
    EXPECT_FALSE(vm().selectedSongID());
    EXPECT_EQ(content().detailWidget(), empty);
}

// Catches: the song screen left on its placeholder track list once the application plugs in the
// timeline, a canvas that ignores the screen's read-only rule, or one that does not follow the song.
TEST_F(ShellGui, TheSongScreenShowsTheTimelineCanvas) {
    // The timeline factory is set on the class before the window builds any song screen, and
    // cleared at the end so later tests build screens without it.
    auto store = TrackInputSettingsStore::temporary();
    SongDetailView::setTimelineFactory(songTimelineFactory(store.get()));
    captureStdout([&] { showWindow(); });
    window->resize(1100, 760);
    captureStdout([&] {
        content().findChild<QToolButton*>("addSongButton")->click();
        drainEvents();
    });
    ASSERT_EQ(vm().localSongProjects().size(), 1u);
    const auto song = vm().localSongProjects()[0];
    // One audio and one MIDI track are added straight to the project; the section must show
    // exactly these two headers.
    song->addTrack("Vocals", 0.8);
    song->addMIDITrack("Keys", 0, 0, 1.0);
    auto* detail = loaded(content().detailWidget());
    ASSERT_TRUE(detail);
    // The section may come after the screen has loaded, so its arrival is awaited before it is
    // looked up.
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail->findChild<TimelineSection*>() != nullptr; }, 20000));
    drainEvents();
    auto* section = detail->findChild<TimelineSection*>();
    ASSERT_TRUE(section);
    EXPECT_FALSE(detail->findChild<QWidget*>("trackRow")) << "no placeholder rows beside the canvas";
    EXPECT_FALSE(section->isReadOnly());
    EXPECT_EQ(section->trackHeaders().size(), 2u);
    EXPECT_TRUE(section->canvas()->isVisible());
    screenshot(*window, "song-screen-timeline");
    SongDetailView::setTimelineFactory({});
}

// Catches: a track recording a channel other than the one the user chose in the settings store,
// or a lookup that outlives the store.
TEST(SongScreenWiring, EachTrackRecordsTheChannelChosenInTheStore) {
    // The lookup reads the store on each call: 5, then 1 after the change. An unknown track gives
    // 0, and so does any track once the store is gone.
    auto store = TrackInputSettingsStore::temporary();
    const auto lookup = inputChannelLookup(*store);
    const Uuid chosen = Uuid::random(), other = Uuid::random();
    store->setInputChannel(chosen, 5);
    EXPECT_EQ(lookup(chosen), 5);
    EXPECT_EQ(lookup(other), 0);
    store->setInputChannel(chosen, 1);
    EXPECT_EQ(lookup(chosen), 1) << "a later choice is read at recording time";
    store.reset();
    EXPECT_EQ(lookup(chosen), 0);
}

// Catches: a master volume that the next run cannot read back (another key, another file, a
// value not written before a crash), or songs sharing one setting.
TEST(SongScreenWiring, MasterVolumesOutliveTheRunPerSong) {
    TempDir dir;
    const auto file = dir.path() / "SongMixSettings.ini";
    const Uuid song = Uuid::random(), other = Uuid::random();
    {
        // The first instance is scoped so that it is destroyed before a second instance reads the
        // same file.
        SongMixSettingsFile settings(file);
        EXPECT_FALSE(settings.masterVolume(song));
        // The value is compared exactly after the reload, so every digit of the double must
        // survive the file.
        settings.setMasterVolume(song, 0.015848931924611134);
        // The file must exist right after the set, with no flush or destruction in between.
        ASSERT_TRUE(std::filesystem::exists(file)) << "written at once";
    }
    SongMixSettingsFile next(file);
    EXPECT_EQ(next.masterVolume(song), 0.015848931924611134);
    EXPECT_FALSE(next.masterVolume(other));
    // Both settings files live in the same folder.
    EXPECT_EQ(SongMixSettingsFile::defaultLocation().parent_path(),
              TrackInputSettingsStore::defaultLocation().parent_path());
}

// Catches: the null device taken for a real one (no notice while playback is silent), or a notice
// before any device has opened.
TEST(SongScreenWiring, TheNullDeviceIsToldApart) {
    // False before the device opens, true once ensureOpen has opened the null device.
    AudioOutput none(std::make_unique<NullAudioDevice>());
    EXPECT_FALSE(playsToNullDevice(none)) << "not open yet";
    none.ensureOpen();
    EXPECT_TRUE(playsToNullDevice(none));
}

TEST_F(ShellGui, SectionsSignedInWithSharedSongsAndWhileTheyLoad) {
    // The lambda tells the collaboration sheets whether anyone is signed in; it reads the
    // fixture's auth each time it is called.
    LoopbackCollab collab([this] { return auth.isAuthenticated(); }); // choosing a shared song asks the server for it
    // A device-profile song created at 1000 with a name containing markup and a tempo of 128.4,
    // stored before signing in; the sign-in then moves it into the account.
    const auto local = storeSong(deviceProfile(), "Sketch <b>bold</b>", 1000, 128.4);
    auth.signIn("user-1");
    const auto account = storeSong(*auth.profile, "Older Song", 500, 90.6);
    // Loading the list takes until the test answers; meanwhile the section shows "Loading...".
    shared.serverFails = false;
    // Two shared songs: the read-write one must show "Can Edit" and the read one "Read Only", in
    // this order.
    shared.server = {
        SharedSongInfo{Uuid::random(), "Band Demo", "owner-1", "Alex", std::nullopt, std::nullopt,
                       AccessLevel::readWrite, Date{10}},
        SharedSongInfo{Uuid::random(), "Read Me", "owner-2", std::nullopt, std::nullopt, std::nullopt,
                       AccessLevel::read, Date{20}},
    };
    // The stored last-opened ID picks the account song as the selection when the window opens.
    defaults.setString(lastOpenedSongIDKey, account.toString());
    captureStdout([&] {
        showWindow();
        // Stop the moves so the local section stays for the picture: move is tested elsewhere.
    });
    EXPECT_TRUE(sidebarObjectNames(content()).contains("mySongsSection"));
    // The shared list loads asynchronously, so its rows are counted only once loading ends.
    captureStdout([&] { waitFor([&] { return !vm().isLoadingSharedSongs(); }); });
    const QStringList names = sidebarObjectNames(content());
    EXPECT_TRUE(names.contains("sharedSongsSection")) << names.join(",").toStdString();
    EXPECT_EQ(names.filter("sharedSongRow_").size(), 2);
    EXPECT_FALSE(names.contains("localSongsSection")) << "local songs moved into the account";
    EXPECT_TRUE(names.contains("songRow_" + QString::fromStdString(local.toString())));
    // Rows newest-created first, with the tempo rounded.
    const int localIndex = names.indexOf("songRow_" + QString::fromStdString(local.toString()));
    const int accountIndex = names.indexOf("songRow_" + QString::fromStdString(account.toString()));
    // Newest-created first: the moved song was created at 1000 and the account song at 500, so its
    // row comes first.
    EXPECT_LT(localIndex, accountIndex);
    auto* localRow = content().sidebar()->findChild<QWidget*>(names[localIndex]);
    // Tempos are rounded to whole BPM: 128.4 shows as 128, 90.6 as 91.
    EXPECT_EQ(localRow->findChild<QLabel*>("songTempo")->text(), "128 BPM");
    EXPECT_EQ(localRow->findChild<QLabel*>("songName")->text(), "Sketch <b>bold</b>") << "shown as typed";
    EXPECT_EQ(content()
                  .sidebar()
                  ->findChild<QWidget*>(names[accountIndex])
                  ->findChild<QLabel*>("songTempo")
                  ->text(),
              "91 BPM");
    auto badges = content().sidebar()->findChildren<QLabel*>("accessBadge");
    ASSERT_EQ(badges.size(), 2);
    EXPECT_EQ(badges[0]->text(), "Can Edit");
    EXPECT_EQ(badges[1]->text(), "Read Only");
    EXPECT_EQ(vm().selectedSongID(), account);
    screenshot(*window, "main-window-signed-in-shared");

    // Choosing a shared song shows its screen and leaves the selection alone.
    content().sidebar()->setCurrentItem(content().rowFor(names.filter("sharedSongRow_")[0]));
    drainEvents();
    EXPECT_EQ(content().detailWidget()->objectName(), "sharedSongScreen");
    EXPECT_EQ(vm().selectedSongID(), account);

    // While a fetch runs with nothing listed, the section shows "Loading...".
    shared.server.clear();
    captureStdout([&] { vm().loadSharedSongs(); });
    // The fetch answered with nothing yet: still flagged until its task runs.
    EXPECT_TRUE(vm().isLoadingSharedSongs());
    captureStdout([&] { waitFor([&] { return !vm().isLoadingSharedSongs(); }); });
    EXPECT_FALSE(sidebarObjectNames(content()).contains("sharedSongsSection"));
}

// Fault caught: a right click on a local song's row in the library that opens no menu, opens it away
// from the pointer, or whose "Move to Cloud" leaves the song where it was.
TEST_F(ShellGui, ARightClickOnALocalSongMovesItToTheCloud) {
    // The fixture's projects are told to fail this song's move, so after signing in it stays local
    // and has a row the menu can move.
    const auto local = storeSong(deviceProfile(), "Sketch", 1000);
    // Signed in, the library moves local songs into the account at once; this one failed to move.
    projects.failMoves = {local};
    auth.signIn("user-1");
    captureStdout([&] {
        showWindow();
        // The window's load is awaited until it has asked the sync service to sync everything;
        // that is after the automatic move has been attempted.
        waitFor([&] { return !sync.syncAllCalls.empty(); });
    });
    // Once the automatic move has failed, moves work again, so Move to Cloud can succeed.
    projects.failMoves.clear();
    const QString rowName = "localSongRow_" + QString::fromStdString(local.toString());
    QListWidgetItem* item = content().rowFor(rowName);
    ASSERT_TRUE(item) << sidebarObjectNames(content()).join(",").toStdString();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

    // The menu runs its own loop: it is looked at and answered from there.
    QStringList entries;
    QPoint menuAt;
    QTimer poll;
    poll.setInterval(10);
    // The right click opens the menu in a nested event loop, and mouseClick does not return until
    // the menu closes. This 10 ms timer runs inside that loop, looks at the menu, then clicks its
    // first entry, or closes an empty menu so the loop ends.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible()) return;
        poll.stop();
        menuAt = menu->pos();
        for (auto* action : menu->actions())
            entries << action->text();
        drainEvents();
        // The menu is a window of its own, so the picture is taken from the screen over the union
        // of the window's frame and the menu.
        const QRect shown = window->frameGeometry().united(menu->geometry());
        screenshot(window->screen()->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height()),
                   "library-song-row-menu");
        if (!menu->actions().isEmpty())
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions()[0]).center());
        else
            menu->close();
    });
    poll.start();
    QListWidget* list = content().sidebar();
    // The row's centre is mapped from the viewport into window coordinates, because the click goes
    // to the window's handle.
    const QPoint at = list->viewport()->mapTo(window.get(), list->visualItemRect(item).center());
    captureStdout([&] {
        QTest::mouseClick(window->windowHandle(), Qt::RightButton, {}, at);
        drainEvents();
    });
    poll.stop();

    EXPECT_EQ(entries.join(", ").toStdString(), "Move to Cloud");
    // The menu's top-left corner must be the click point in global coordinates.
    const QPoint pointer = window->mapToGlobal(at);
    EXPECT_EQ(std::pair(menuAt.x(), menuAt.y()), std::pair(pointer.x(), pointer.y()))
        << "the menu opens at the pointer";
    // After Move to Cloud the song is the only account song and is no longer local. Its upload
    // carries its ID and name, and its row is renamed from localSongRow_ to songRow_.
    EXPECT_TRUE(vm().localSongProjects().empty());
    ASSERT_EQ(vm().songProjects().size(), 1u);
    EXPECT_EQ(vm().songProjects()[0]->id(), local);
    EXPECT_EQ(sync.songUploads, (std::vector<std::pair<Uuid, std::string>>{{local, "Sketch"}}));
    const QStringList names = sidebarObjectNames(content());
    EXPECT_TRUE(names.contains("songRow_" + QString::fromStdString(local.toString())));
    EXPECT_FALSE(names.contains(rowName));
}

TEST_F(ShellGui, SharedSongsLoadingRowAndSignedOutSections) {
    auth.signIn("user-1");
    captureStdout([&] { showWindow(); });
    // The fetch is held, so the section shows its progress row.
    shared.server.clear();
    // With the fetch held and nothing listed, the shared section shows its progress row until
    // release.
    shared.hold = true;
    vm().loadSharedSongs();
    drainEvents();
    EXPECT_TRUE(sidebarObjectNames(content()).contains("sharedSongsLoading"));
    EXPECT_TRUE(sidebarObjectNames(content()).contains("mySongsSection"));
    EXPECT_FALSE(sidebarObjectNames(content()).contains("localSongsSection")) << "no local songs signed in";
    screenshot(*window, "main-window-shared-loading");
    shared.release();
    ASSERT_TRUE(waitFor([&] { return !vm().isLoadingSharedSongs(); }));
    // A fetch that ends with nothing removes the section altogether.
    EXPECT_FALSE(sidebarObjectNames(content()).contains("sharedSongsSection")) << "loading ended with none";
    // With songs listed, a new fetch keeps showing them, without the progress row.
    shared.hold = false;
    shared.server = {SharedSongInfo{Uuid::random(), "Band Demo", "owner-1", std::nullopt, std::nullopt,
                                    std::nullopt, AccessLevel::read, Date{10}}};
    // First a fetch that lists one song, then a held fetch: while it runs, the listed row stays
    // and no progress row appears.
    vm().loadSharedSongs();
    ASSERT_TRUE(waitFor([&] { return !vm().isLoadingSharedSongs(); }));
    shared.hold = true;
    vm().loadSharedSongs();
    drainEvents();
    ASSERT_TRUE(vm().isLoadingSharedSongs());
    EXPECT_EQ(sidebarObjectNames(content()).filter("sharedSongRow_").size(), 1);
    EXPECT_FALSE(sidebarObjectNames(content()).contains("sharedSongsLoading"));
    shared.release();
    ASSERT_TRUE(waitFor([&] { return !vm().isLoadingSharedSongs(); }));
    // A last fetch empties the list, so that after signing out only the local section remains.
    shared.hold = false;
    shared.server.clear();
    vm().loadSharedSongs();
    ASSERT_TRUE(waitFor([&] { return !vm().isLoadingSharedSongs(); }));
    auth.signOut();
    drainEvents();
    EXPECT_EQ(sidebarObjectNames(content()), QStringList{"localSongsSection"});
}

// Catches: the library held behind "Loading..." until the keychain answers (which may be a
// password prompt for a new keyring, or never), or an account control usable before it has.
TEST_F(ShellGui, TheLibraryOpensAtOnceAndTheAccountFollowsTheKeychain) {
    // The account is still loading when the window opens. The library and toolbar must already be
    // shown while the account control stays disabled.
    auth.loading = true;
    auth.signIn("user-1");
    showWindow();
    ASSERT_TRUE(window->mainContent()->contentView()) << "the library at once";
    EXPECT_TRUE(window->mainContent()->contentView()->isVisible());
    EXPECT_TRUE(window->toolbar()->isVisible());
    EXPECT_FALSE(window->mainContent()->accountControl()->isEnabled()) << "the account waits for the keychain";
    screenshot(*window, "main-window-loading");
    captureStdout([&] {
        // The end of loading enables the account control, and a click on it opens the profile over
        // the same auth repository.
        auth.setLoading(false);
        drainEvents();
    });
    EXPECT_TRUE(window->mainContent()->accountControl()->isEnabled());
    EXPECT_TRUE(window->toolbar()->isVisible());
    // Signed in without a picture: the plain symbol, not the framed avatar.
    EXPECT_FALSE(window->mainContent()->accountControl()->isFramedAvatar());
    window->mainContent()->accountControl()->click();
    EXPECT_TRUE(window->mainContent()->showingProfile());
    auto* profile = window->mainContent()->findChild<ProfileView*>();
    ASSERT_TRUE(profile);
    EXPECT_EQ(&profile->model().authRepository(), &auth);
    EXPECT_FALSE(profile->model().isLoggingOut());
    EXPECT_EQ(profile->findChild<QLabel*>("profileName")->text(), "User user-1");
}

// Catches: a song deleted without its name typed exactly, Return deleting it, or the name shown as
// markup in the question.
TEST_F(ShellGui, TheDeleteSheetShowsTheNameAsTypedAndDeletesOnlyOnAnExactMatch) {
    // A name with a bold tag and a coloured font tag, to catch any label that renders markup.
    const std::string name = "Sketch <b>bold</b> <font color=red>RED</font>";
    const auto id = storeSong(deviceProfile(), name, 1000);
    captureStdout([&] { showWindow(); });
    auto* detail = loaded(content().detailWidget());
    ASSERT_TRUE(detail);
    const auto folder = vm().songFolderOf(*detail->project());
    // Typing only "Sketch" leaves a mismatch: Delete stays disabled, the mismatch note shows, and
    // Return in the field must not delete.
    auto* sheet = openDeleteSheet(*detail, QStringLiteral("Sketch"));
    ASSERT_TRUE(sheet);
    auto* shown = sheet->findChild<ElidedLabel*>("deleteSongName");
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->textFormat(), Qt::PlainText);
    EXPECT_EQ(shown->text(), QString::fromStdString(name));
    EXPECT_FALSE(sheet->deleteButton()->isEnabled());
    EXPECT_TRUE(sheet->mismatch()->isVisibleTo(sheet));
    QTest::keyClick(sheet->field(), Qt::Key_Return);
    drainEvents();
    EXPECT_TRUE(fs::exists(folder)) << "Return keeps the song";
    screenshot(*sheet, "delete-sheet-markup-name");

    // The exact full name, markup included, enables Delete and hides the note.
    sheet->field()->setText(QString::fromStdString(name));
    EXPECT_TRUE(sheet->deleteButton()->isEnabled());
    EXPECT_FALSE(sheet->mismatch()->isVisibleTo(sheet));
    captureStdout([&] {
        sheet->deleteButton()->click();
        drainEvents();
    });
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_FALSE(vm().findProject(id));
    EXPECT_FALSE(vm().selectedSongID());
}

TEST_F(ShellGui, ALongSongNameNeverWidensTheWindow) {
    // The 22-character phrase is repeated until the name reaches at least 300 characters: 13
    // copies make 286 and 14 make 308, which is then cut to exactly 300.
    QString longName;
    while (longName.size() < 300)
        longName += QStringLiteral("A very long song name ");
    longName.truncate(300);
    storeSong(deviceProfile(), "Short", 1000);
    // Created at 2000 after the short song at 1000; the window must open with this one selected.
    const auto longID = storeSong(deviceProfile(), longName.toStdString(), 2000);
    captureStdout([&] { showWindow(); });
    ASSERT_EQ(vm().selectedSongID(), longID);
    // The width is taken before the long title is laid out. Later checks compare against it.
    const int width = window->width();
    auto* detail = loaded(content().detailWidget());
    ASSERT_TRUE(detail);
    auto* title = detail->findChild<ElidedLabel*>("songTitle");
    ASSERT_TRUE(title);
    // The title is shown elided, while text() and the tooltip still hold all 300 characters.
    EXPECT_TRUE(title->isElided());
    EXPECT_EQ(title->text(), longName);
    EXPECT_TRUE(title->toolTip().contains(longName)) << "the whole name in the tooltip";
    EXPECT_TRUE(insideWindow(detail->findChild<QToolButton*>("exportButton"), window.get()));
    EXPECT_TRUE(insideWindow(detail->findChild<QToolButton*>("mixerToggle"), window.get()));
    EXPECT_TRUE(insideWindow(window->mainContent()->accountControl(), window.get()));
    screenshot(*window, "main-window-300-character-name");

    // Another selection must not change the width, and the window's minimum hint must stay below
    // it, so the long title cannot force the window wider.
    content().sidebar()->setCurrentItem(content().rowFor("localSongRow_" + QString::fromStdString(
                                                                              vm().localSongProjects()[0]->id().toString())));
    drainEvents();
    EXPECT_EQ(window->width(), width);
    EXPECT_LT(window->minimumSizeHint().width(), width);
}

TEST_F(ShellGui, SidebarRowsCutLongNamesKeepTheirSymbolAndNeverScrollSideways) {
    storeSong(deviceProfile(), "Welcome to Quaverloom", 1000);
    // A 120-character name without spaces, which cannot wrap and must be elided.
    storeSong(deviceProfile(), std::string(120, 'W'), 2000);
    captureStdout([&] { showWindow(); });
    QListWidget* list = content().sidebar();
    // A maximum of 0 means the list has no horizontal scroll range at all.
    EXPECT_EQ(list->horizontalScrollBar()->maximum(), 0);
    int rows = 0;
    for (const auto& song : vm().localSongProjects()) {
        auto* row = list->findChild<QWidget*>("localSongRow_" + QString::fromStdString(song->id().toString()));
        ASSERT_TRUE(row);
        ++rows;
        EXPECT_LE(row->width(), list->viewport()->width());
        auto* name = row->findChild<ElidedLabel*>("songName");
        auto* symbol = row->findChild<QLabel*>("songSymbol");
        ASSERT_TRUE(name && symbol);
        EXPECT_TRUE(symbol->isVisible());
        EXPECT_LE(symbol->geometry().right(), row->width());
        // The name ends at or before the symbol's left edge, so the symbol sits to its right,
        // uncovered.
        EXPECT_LE(name->geometry().right(), symbol->geometry().left()) << "the name never covers the symbol";
        EXPECT_EQ(name->text(), QString::fromStdString(song->displayName()));
    }
    EXPECT_EQ(rows, 2);
    screenshot(*window, "sidebar-long-names");

    // A server's long error text neither widens the badge nor is lost.
    auto* badge = content().findChild<SyncStatusIndicator*>();
    const std::string error(400, 'E');
    // A 400-character error: the badge must ask for less width than the sidebar list while its
    // model keeps the whole text.
    badge->setInputs({true, true, true, false, 0, error, std::nullopt});
    EXPECT_LT(badge->sizeHint().width(), list->width());
    EXPECT_EQ(badge->model().text, error);
}

// Catches: the sync status's width rounded below its text's, so that the toolbar, which gives it
// exactly what it asks, has it cut its own short texts ("Offli…", "Sync…", "2 pendi…").
TEST_F(ShellGui, EveryStateOfTheSyncStatusShowsItsWholeTextInTheToolbar) {
    captureStdout([&] { showWindow(); });
    auto* badge = content().findChild<SyncStatusIndicator*>();
    ASSERT_TRUE(badge);
    IndicatorInputs online;
    online.isConfigured = online.isOnline = online.isServerReachable = true;
    // Nine states built from a configured, online, reachable base. State 0 is all defaults, and
    // states 1 to 7 each change one input from the base. State 8 keeps the base and shows as
    // synced.
    std::vector<IndicatorInputs> states(9, online);
    states[0] = {};
    states[1].isOnline = false;
    states[2].isSyncing = true;
    states[3].isServerReachable = false;
    states[4].pendingOps = 2;
    states[5].pendingOps = 12;
    states[6].unstoredOps = 3;
    states[7].lastError = "Server error (500)";
    // states[8]: synced

    for (const auto& state : states) {
        badge->setInputs(state);
        drainEvents();
        SCOPED_TRACE(badge->model().identifier + ": " + badge->shownText().toStdString());
        // The badge gets at least the width it asks for, so it has room for its whole text.
        EXPECT_GE(badge->width(), badge->sizeHint().width()) << "the sidebar's first width holds the whole status";
        EXPECT_EQ(badge->drawnText(), badge->shownText());

        // As painted: the text's pixels at the toolbar's width are those of the same status given
        // room to spare, and nothing of it lies beyond.
        SyncStatusIndicator roomy(badge->parentWidget());
        roomy.setInputs(state);
        roomy.resize(badge->width() + 80, badge->height());
        const QImage given = badge->grab().toImage(), whole = roomy.grab().toImage();
        // The text column runs from 8 + the icon's width (16 with progress, 12 without) + 6, so
        // from 30 or 26, to 8 pixels before the badge's right edge.
        const int from = 8 + (badge->model().showsProgress ? 16 : 12) + 6, to = badge->width() - 8;
        bool inked = false;
        for (int y = 0; y < given.height(); ++y) {
            for (int x = from; x < to; ++x) {
                // Every pixel in that column must match the roomy copy. A text cut short with an
                // ellipsis would differ there.
                ASSERT_EQ(given.pixel(x, y), whole.pixel(x, y)) << "at " << x << "," << y;
                // Ink is any pixel that differs from the one two pixels left of the column on the
                // same row, which is taken as the background.
                inked |= given.pixel(x, y) != given.pixel(from - 2, y);
            }
            // In the roomy copy, everything past the badge's text column up to its own margin must
            // equal the pixel at width - 9, so no text lies beyond the room the badge had.
            for (int x = to; x < whole.width() - 8; ++x)
                ASSERT_EQ(whole.pixel(x, y), whole.pixel(whole.width() - 9, y)) << "text beyond the room, at " << x;
        }
        EXPECT_TRUE(inked) << "no text drawn";
        const QRect strip(0, 0, badge->parentWidget()->width(), badge->geometry().bottom() + 4);
        screenshot(badge->parentWidget()->grab(strip), "toolbar-" + badge->model().identifier);
    }
}

TEST_F(ShellGui, TheErrorBannerShowsFailuresAndGoesAwayAfterASuccessOrWhenClosed) {
    captureStdout([&] { showWindow(); });
    auto* banner = content().findChild<QWidget*>("errorBanner");
    auto* text = content().findChild<WrappingLabel*>("errorBannerText");
    auto* close = content().findChild<QToolButton*>("errorBannerClose");
    auto* add = content().findChild<QToolButton*>("addSongButton");
    ASSERT_TRUE(banner && text && close && add);
    EXPECT_FALSE(banner->isVisible());
    // With saves failing, creating a song fails, and the banner shows the song's default name and
    // the error.
    projects.failSaves = true;
    captureStdout([&] { add->click(); });
    drainEvents();
    EXPECT_TRUE(banner->isVisible());
    EXPECT_EQ(text->text(), "Could not create \"Song 1\": disk full");
    screenshot(*window, "banner-creation-failed");
    // One successful creation hides the banner; a later failure brings it back for the close
    // button to dismiss.
    projects.failSaves = false;
    captureStdout([&] {
        add->click();
        drainEvents();
    });
    EXPECT_FALSE(banner->isVisible()) << "a creation that works clears it";
    screenshot(*window, "banner-cleared");
    projects.failSaves = true;
    captureStdout([&] { add->click(); });
    drainEvents();
    ASSERT_TRUE(banner->isVisible());
    close->click();
    drainEvents();
    EXPECT_FALSE(banner->isVisible());
}

TEST_F(ShellGui, AnUnusableDataFolderIsExplainedInTheBanner) {
    const fs::path notAFolder = root / "not-a-folder";
    // A regular file where the data folder should be, chosen through the environment before the
    // window loads its projects.
    std::ofstream(notAFolder) << "x";
    setenv("QUAVERLOOM_DATA_DIR", notAFolder.c_str(), 1);
    const std::string out = captureStdout([&] { showWindow(); });
    // The failure is both logged and shown in the banner, and the banner's text must fit inside
    // the window.
    EXPECT_NE(out.find("[Content] ERROR: Failed to load projects: "), std::string::npos) << out;
    auto* banner = content().findChild<QWidget*>("errorBanner");
    auto* text = content().findChild<WrappingLabel*>("errorBannerText");
    ASSERT_TRUE(banner && text);
    EXPECT_TRUE(banner->isVisible());
    EXPECT_TRUE(text->text().startsWith("Could not open the song folder: ")) << text->text().toStdString();
    EXPECT_TRUE(insideWindow(text, window.get()));
    screenshot(*window, "banner-unusable-data-folder");
}

// Catches: a shared song shown by a stand-in instead of the song screen, a song opened other than
// through the library (a second project for it), saves going elsewhere than the folder it was
// loaded from, no commit sync after opening, a failed download without Retry, a screen rebuilt
// for every selection.
TEST_F(ShellGui, ASharedSongOpensInTheSongScreenAndAFailedDownloadOffersRetry) {
    LoopbackCollab collab([this] { return auth.isAuthenticated(); });
    auth.signIn("user-1");
    const UserProfile owner{"owner-1", std::nullopt, std::string("Owner"), std::nullopt};
    auto song = SongProject::initNewSong("Band Demo", owner, 100);
    const fs::path ownerCopy = root / "owner-copy";
    // The shared song's database is written to the owner's folder and uploaded with read-write
    // access for user-1.
    projects.saveProjectToFolder(song->saveData(), ownerCopy);
    collab.putSong(*song, "owner-1", ownerCopy, {{"user-1", "read_write"}});
    auto later = SongProject::initNewSong("Not Yet", owner, 90);
    const fs::path laterCopy = root / "later-copy";
    // The second song is written locally but only put on the server before Retry, so its first
    // download fails.
    projects.saveProjectToFolder(later->saveData(), laterCopy);
    shared.server = {SharedSongInfo{song->id(), "Band Demo", "owner-1", "Olivia", std::nullopt, std::nullopt,
                                    AccessLevel::readWrite, Date{10}},
                     SharedSongInfo{later->id(), "Not Yet", "owner-1", "Olivia", std::nullopt, std::nullopt,
                                    AccessLevel::read, Date{20}}};
    captureStdout([&] {
        showWindow();
        waitFor([&] { return !vm().isLoadingSharedSongs(); });
        drainEvents();
    });
    auto* stack = content().findChild<QStackedWidget*>("detailColumn");
    ASSERT_TRUE(stack);
    int switches = 0;
    // Counts the detail column's page changes. Exactly one means both shared songs use the one
    // screen.
    QObject::connect(stack, &QStackedWidget::currentChanged, [&] { ++switches; });
    // Cleared so that only syncs caused by opening the shared song are counted.
    sync.syncedProjects.clear();
    content().sidebar()->setCurrentItem(
        content().rowFor("sharedSongRow_" + QString::fromStdString(song->id().toString())));
    auto* screen = dynamic_cast<SharedSongScreen*>(content().detailWidget());
    ASSERT_TRUE(screen);
    EXPECT_TRUE(screen->isLoading());
    screenshot(*window, "shell-shared-song-loading");
    // The download is awaited for up to 8 seconds; the screen reports its state through isLoading
    // and loadError.
    captureStdout([&] { ASSERT_TRUE(waitFor([&] { return !screen->isLoading(); }, 8000)); });
    ASSERT_EQ(screen->loadError(), std::nullopt);
    const fs::path folder = folders.sharedSongFolder("user-1", "owner-1", song->id());
    EXPECT_TRUE(fs::exists(folder / "song.sqlite")) << "downloaded from the server";
    ASSERT_EQ(vm().sharedSongProjects().count(song->id()), 1u);
    const auto project = vm().sharedSongProjects().at(song->id());
    EXPECT_EQ(screen->project(), project) << "the library's project";
    // The library's project for the song is stored in the shared-song folder of user-1, owner-1
    // and this song.
    EXPECT_EQ(project->storageFolder(), folder);
    auto* songScreen = loaded(screen->findChild<SongDetailView*>());
    ASSERT_TRUE(songScreen && songScreen->isVisible());
    EXPECT_EQ(songScreen->project(), project);
    EXPECT_TRUE(songScreen->findChild<QWidget*>("sharedByLine"));
    EXPECT_EQ(sync.syncedProjects, std::vector<Uuid>{song->id()}) << "the commit sync after opening";
    EXPECT_EQ(switches, 1);
    screenshot(*window, "shell-shared-song-opened");

    // An edit saves into the folder the song came from, whoever is signed in by then.
    auth.profile = UserProfile{"user-2"};
    ASSERT_TRUE(project->createBranch("mine")); // the owner's main branch is protected
    ASSERT_TRUE(project->checkoutBranch("mine"));
    captureStdout([&] {
        songScreen->viewModel().addAudioTrack();
        drainEvents();
    });
    // Reloading from that folder finds the one new track.
    EXPECT_EQ(SongProject::fromStored(*projects.loadProject(folder, owner))->currentState().tracks.size(), 1u);
    EXPECT_FALSE(fs::exists(folders.userFolder("user-2")));
    auth.profile = UserProfile{"user-1"};

    // A song the server does not have yet: the error with Retry, in the same screen.
    content().sidebar()->setCurrentItem(
        content().rowFor("sharedSongRow_" + QString::fromStdString(later->id().toString())));
    // Choosing the second shared song reuses the same screen, which then shows the download error
    // and Retry without a song screen.
    EXPECT_EQ(content().detailWidget(), screen);
    captureStdout([&] { ASSERT_TRUE(waitFor([&] { return !screen->isLoading(); }, 8000)); });
    EXPECT_EQ(screen->loadError(), "Failed to download song data");
    auto* retry = screen->findChild<QPushButton*>("sharedSongRetry");
    ASSERT_TRUE(retry && retry->isVisible());
    EXPECT_FALSE(screen->findChild<SongDetailView*>());
    screenshot(*window, "shell-shared-song-failed");
    // The song is put on the server only now, so the Retry click downloads and opens it.
    collab.putSong(*later, "owner-1", laterCopy, {{"user-1", "read"}});
    retry->click();
    captureStdout([&] { ASSERT_TRUE(waitFor([&] { return !screen->isLoading(); }, 8000)); });
    ASSERT_TRUE(screen->project());
    EXPECT_EQ(screen->project()->id(), later->id());
    EXPECT_EQ(switches, 1) << "one screen for every shared song";
}

// Catches: the sync badge's refresh asking the server nothing about the songs shared with the user
// (a level the owner changed shows only after a restart), or the open shared song's screen keeping
// the level it was opened with.
TEST_F(ShellGui, ARefreshShowsTheAccessLevelTheOwnerGaveSinceTheStart) {
    LoopbackCollab collab([this] { return auth.isAuthenticated(); });
    SharedSongsCache cache(&folders);
    // A real shared-songs client over the loopback server, so a refresh reaches the server's list
    // endpoint.
    SharedSongsClient sharedSongs(collab.client.get(), &cache, &folders);
    sharedSongsService = &sharedSongs;
    auth.signIn("user-1");
    const UserProfile owner{"owner-1", std::nullopt, std::string("Owner"), std::nullopt};
    auto song = SongProject::initNewSong("Band Demo", owner, 100);
    const fs::path ownerCopy = root / "owner-copy";
    projects.saveProjectToFolder(song->saveData(), ownerCopy);
    collab.putSong(*song, "owner-1", ownerCopy, {{"user-1", "read"}});
    const QString rowName = "sharedSongRow_" + QString::fromStdString(song->id().toString());
    // The level a visible access badge shows in the sidebar's row and on the shared song's screen.
    const auto levelIn = [](QWidget* widget) {
        if (widget)
            for (auto* badge : widget->findChildren<QLabel*>("accessBadge"))
                if (badge->isVisible()) return badge->text();
        return QString();
    };
    const auto rowLevel = [&] {
        QListWidgetItem* row = content().rowFor(rowName);
        return row ? levelIn(content().sidebar()->itemWidget(row)) : QString();
    };
    const auto screenLevel = [&] { return levelIn(content().detailWidget()); };
    // Counts the GET requests to the shared-songs list the server has seen so far.
    const auto listRequests = [&] {
        const auto seen = collab.server.requests();
        return std::count_if(seen.begin(), seen.end(),
                             [](const auto& r) { return r.method == "GET" && r.path == "/api/shared-songs"; });
    };

    captureStdout([&] {
        showWindow();
        EXPECT_TRUE(waitFor([&] { return rowLevel() == "Read Only"; }, 8000));
        content().sidebar()->setCurrentItem(content().rowFor(rowName));
        EXPECT_TRUE(waitFor([&] { return screenLevel() == "Read Only"; }, 8000));
    });
    ASSERT_EQ(screenLevel().toStdString(), "Read Only");

    // The owner lets the user edit; the user refreshes from the sync badge.
    {
        std::lock_guard guard(collab.server.lock);
        // The owner's change is made under the server's lock, after the first level has been shown
        // in both places.
        collab.server.songs[song->id().toString()].access["user-1"] = "read_write";
    }
    const auto asked = listRequests();
    auto* badge = content().findChild<SyncStatusIndicator*>();
    ASSERT_TRUE(badge && badge->isEnabled());
    captureStdout([&] {
        QTest::mouseClick(badge, Qt::LeftButton);
        EXPECT_TRUE(waitFor([&] { return rowLevel() == "Can Edit" && screenLevel() == "Can Edit"; }, 8000));
    });
    // Exactly one more list request: the badge's refresh asks once, and both the row and the open
    // screen take its answer.
    EXPECT_EQ(listRequests(), asked + 1);
    EXPECT_EQ(rowLevel().toStdString(), "Can Edit");
    EXPECT_EQ(screenLevel().toStdString(), "Can Edit");
    screenshot(*window, "shared-song-level-after-refresh");
    window.reset(); // before the shared-songs client it talks through
}

// Catches: the song library swallowing a failed save (the user believes the song is saved), the
// history sheet never hearing that a tag change was not saved, the message staying after a save
// that worked; for an own song and for a song shared with the user.
TEST_F(ShellGui, AFailedSaveIsShownOnTheSongScreenAndInTheHistorySheet) {
    LoopbackCollab collab([this] { return auth.isAuthenticated(); });
    auth.signIn("user-1");
    const auto own = storeSong(*auth.profile, "Mine", 1000);
    const UserProfile owner{"owner-1", std::nullopt, std::string("Owner"), std::nullopt};
    auto theirs = SongProject::initNewSong("Theirs", owner, 100);
    // The shared song's database is written straight into the folder the library keeps for it.
    projects.saveProjectToFolder(theirs->saveData(), folders.sharedSongFolder("user-1", "owner-1", theirs->id()));
    shared.server = {SharedSongInfo{theirs->id(), "Theirs", "owner-1", "Olivia", std::nullopt, std::nullopt,
                                    AccessLevel::readWrite, Date{10}}};
    defaults.setString(lastOpenedSongIDKey, own.toString());
    captureStdout([&] {
        showWindow();
        waitFor([&] { return !vm().isLoadingSharedSongs(); });
        drainEvents();
    });
    // Runs the same sequence on a given song screen. A failing save shows the bar; a tag made in
    // the history sheet reports that it was not saved; then a working save hides the bar.
    auto check = [&](SongDetailView* detail, const std::string& name) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(detail);
        auto* bar = detail->findChild<QWidget*>("songSaveError");
        ASSERT_TRUE(bar);
        // Saves fail from here until the clean-up step at the end of this sequence.
        projects.failSaves = true;
        captureStdout([&] {
            detail->viewModel().addAudioTrack();
            drainEvents();
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible(); }, 2000));
        EXPECT_EQ(bar->findChild<QLabel*>("songSaveErrorText")->text(), "The song could not be saved: disk full");
        EXPECT_TRUE(insideWindow(bar, window.get()));
        screenshot(*window, "save-failed-" + name);

        detail->viewModel().setShowingCommits(true);
        ASSERT_TRUE(QTest::qWaitFor([&] { return detail->openSheet("commitsSheet") != nullptr; }, 2000));
        auto* history = qobject_cast<CommitsModalView*>(detail->openSheet("commitsSheet"));
        ASSERT_TRUE(history);
        history->nameField()->setText("v1");
        captureStdout([&] { history->createTag(); });
        EXPECT_EQ(history->messageText(),
                  "The change is kept in the open song but could not be saved: disk full");
        screenshot(*history, "save-failed-tag-" + name);
        history->reject();
        drainEvents();

        // With saves working again, one more edit must hide the bar within 2 seconds.
        projects.failSaves = false;
        captureStdout([&] {
            detail->viewModel().addAudioTrack();
            drainEvents();
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return !bar->isVisible(); }, 2000)) << "a save that works clears it";
    };
    check(loaded(content().detailWidget()), "own");

    content().sidebar()->setCurrentItem(
        content().rowFor("sharedSongRow_" + QString::fromStdString(theirs->id().toString())));
    auto* screen = dynamic_cast<SharedSongScreen*>(content().detailWidget());
    ASSERT_TRUE(screen);
    captureStdout([&] { ASSERT_TRUE(waitFor([&] { return !screen->isLoading(); }, 8000)); });
    auto* sharedDetail = loaded(screen->findChild<SongDetailView*>());
    ASSERT_TRUE(sharedDetail);
    // The owner's main branch is protected: edits go on a branch of the user's own.
    ASSERT_TRUE(sharedDetail->project()->createBranch("mine"));
    ASSERT_TRUE(sharedDetail->project()->checkoutBranch("mine"));
    drainEvents();
    check(sharedDetail, "shared");
}

// Catches: the stand-in sheets left in place, sharing offered on a song shared with the user, a
// read-only share offered a new merge request, the new-request form not handing its request to
// the list.
TEST_F(ShellGui, TheSongScreenOffersSharingAndMergeRequestsByAccessLevel) {
    LoopbackCollab collab([this] { return auth.isAuthenticated(); });
    auth.signIn("user-1");
    auto song = SongProject::initNewSong("Band Demo", *auth.profile, 100);
    ASSERT_TRUE(song->createBranch("verse-idea"));
    ASSERT_TRUE(song->checkoutBranch("verse-idea"));
    song->addTrack("Verse", 1.0);
    projects.saveProject(song->saveData());
    {
        std::lock_guard guard(collab.server.lock);
        auto& entry = collab.server.songs[song->id().toString()];
        entry.owner = "user-1";
        entry.name = "Band Demo";
        entry.access = {{"owner-1", "read"}};
    }
    // Each case says whether the song is shared and at which level, whether a Share button
    // appears, and whether New is offered for a merge request.
    struct Case {
        std::optional<AccessLevel> shared; // none: the user's own song
        bool share, create;
    };
    // The user's own song offers both; a read-write share offers only new requests; a read-only
    // share offers neither.
    for (const Case& c : {Case{std::nullopt, true, true}, Case{AccessLevel::readWrite, false, true},
                          Case{AccessLevel::read, false, false}}) {
        const std::string name = c.shared ? std::string(toString(*c.shared)) : "own";
        SCOPED_TRACE(name);
        std::optional<SharedSongInfo> info;
        if (c.shared)
            info = SharedSongInfo{song->id(), "Band Demo", "owner-1", "Olivia", std::nullopt, std::nullopt,
                                  *c.shared, Date{1}};
        // Each case loads a fresh project from the stored folder, so a merge approved in an
        // earlier case does not carry over.
        SongProjectPtr project(SongProject::fromStored(*projects.loadProject(
            folders.songFolder("user-1", song->id()), *auth.profile)));
        SongDetailView detail(project, {}, {}, {}, info, nullptr);
        detail.resize(900, 560);
        detail.show();
        loaded(&detail);
        auto* shareButton = detail.findChild<QToolButton*>("shareButton");
        EXPECT_EQ(shareButton != nullptr, c.share);
        if (shareButton) {
            shareButton->click();
            ASSERT_TRUE(QTest::qWaitFor([&] { return detail.openSheet("shareSheet") != nullptr; }, 2000));
            auto* dialog = dynamic_cast<ShareDialog*>(detail.openSheet("shareSheet"));
            ASSERT_TRUE(dialog) << "the real share dialog";
            ASSERT_TRUE(QTest::qWaitFor([&] { return !dialog->model().isLoading(); }, 5000));
            EXPECT_EQ(dialog->model().error(), std::nullopt);
            // The share dialog lists the one permission stored on the server, owner-1's.
            ASSERT_EQ(dialog->model().permissions().size(), 1u);
            EXPECT_EQ(dialog->model().permissions()[0].userID, "owner-1");
            screenshot(*dialog, "song-screen-share");
            dialog->reject();
            drainEvents();
            EXPECT_FALSE(detail.viewModel().showingShareModal());
        }

        detail.findChild<QToolButton*>("mergeRequestsButton")->click();
        ASSERT_TRUE(QTest::qWaitFor([&] { return detail.openSheet("mergeRequestsSheet") != nullptr; }, 2000));
        auto* list = dynamic_cast<MergeRequestListWindow*>(detail.openSheet("mergeRequestsSheet"));
        ASSERT_TRUE(list) << "the real merge-request list";
        ASSERT_TRUE(QTest::qWaitFor([&] { return !list->isLoading(); }, 5000));
        EXPECT_EQ(list->error(), std::nullopt);
        auto* add = list->findChild<QPushButton*>("mergeRequestsNew");
        ASSERT_TRUE(add);
        EXPECT_EQ(add->isVisible(), c.create);
        screenshot(*list, "song-screen-merge-requests-" + name);
        if (c.create) {
            add->click();
            auto* form = list->findChild<CreateMergeRequestForm*>();
            ASSERT_TRUE(form);
            // The draft targets main and comes from the branch the project has checked out,
            // verse-idea.
            EXPECT_EQ(form->draft().targetBranch, "main");
            EXPECT_EQ(form->draft().sourceBranch, "verse-idea") << "the current branch";
            form->findChild<QLineEdit*>("mergeRequestTitleField")->setText("Verse for " + QString::fromStdString(name));
            ASSERT_TRUE(form->draft().isValid());
            form->submit();
            ASSERT_TRUE(QTest::qWaitFor([&] { return list->state().mergeRequests.size() == 1; }, 5000))
                << form->error().value_or("");
            EXPECT_EQ(list->state().mergeRequests[0].sourceBranch, "verse-idea");
            EXPECT_TRUE(QTest::qWaitFor([&] { return !list->findChild<CreateMergeRequestForm*>(); }, 2000))
                << "the list closes the form once it has the request";
            // Approval is the owner's, in the request's detail sheet.
            list->openDetail(list->state().mergeRequests[0].id);
            auto* detailSheet = list->detail();
            ASSERT_TRUE(detailSheet);
            ASSERT_TRUE(QTest::qWaitFor([&] { return !detailSheet->model().isLoading(); }, 5000));
            auto* approve = detailSheet->findChild<QPushButton*>("approveMerge");
            // Only the song's own user sees Approve; a shared user can only close the request's
            // detail.
            EXPECT_EQ(approve != nullptr, !c.shared) << "only the owner approves";
            if (approve) {
                approve->click();
                // The list closes; the screen fetches the branch, merges it into main, then the server
                // approves.
                ASSERT_TRUE(QTest::qWaitFor([&] { return !detail.viewModel().showingMergeRequests(); }, 2000));
                // After approval the project is on main with the branch's one track merged, and
                // the server marks the request as merged.
                EXPECT_TRUE(QTest::qWaitFor([&] { return project->currentBranchName() == "main"; }, 5000));
                EXPECT_EQ(project->currentState().tracks.size(), 1u) << "the branch's track merged";
                ASSERT_TRUE(QTest::qWaitFor(
                    [&] {
                        std::lock_guard guard(collab.server.lock);
                        return collab.server.songs[song->id().toString()].mergeRequests[0]["status"] == "merged";
                    },
                    5000));
                screenshot(detail, "song-screen-after-approval");
            } else {
                detailSheet->reject();
                drainEvents();
            }
            std::lock_guard guard(collab.server.lock);
            // The server's requests for the song are cleared, so the next case's list starts empty
            // and its check for exactly one request holds.
            collab.server.songs[song->id().toString()].mergeRequests.clear();
        }
        if (auto* open = detail.openSheet("mergeRequestsSheet")) open->reject();
        drainEvents();
        EXPECT_FALSE(detail.viewModel().showingMergeRequests());
    }

    // Signed out, the sheets say why they offer nothing instead of failing against the server.
    auth.signOut();
    // Signed out, both sheets are the unavailable kind, and the server's request count must not
    // change.
    const auto requestsBefore = collab.server.requests().size();
    SongProjectPtr local(SongProject::initNewSong("Sketch", deviceProfile(), 120));
    SongDetailView detail(local, {}, {}, {}, std::nullopt, nullptr);
    detail.show();
    loaded(&detail);
    detail.findChild<QToolButton*>("shareButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.openSheet("shareSheet") != nullptr; }, 2000));
    EXPECT_TRUE(qobject_cast<UnavailableSheet*>(detail.openSheet("shareSheet")));
    EXPECT_FALSE(dynamic_cast<ShareDialog*>(detail.openSheet("shareSheet")));
    detail.openSheet("shareSheet")->reject();
    detail.findChild<QToolButton*>("mergeRequestsButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.openSheet("mergeRequestsSheet") != nullptr; }, 2000));
    EXPECT_TRUE(qobject_cast<UnavailableSheet*>(detail.openSheet("mergeRequestsSheet")));
    detail.openSheet("mergeRequestsSheet")->reject();
    drainEvents();
    EXPECT_EQ(collab.server.requests().size(), requestsBefore) << "nothing asked of the server";
}

TEST_F(ShellGui, SigningInInTheSheetClosesItAndLoadsTheAccountsSongs) {
    // A song stored for user-1 before anyone signs in; the sign-in must load it into the library.
    const auto account = storeSong(UserProfile{"user-1", std::nullopt, std::nullopt, std::nullopt}, "Mine", 1000);
    captureStdout([&] { showWindow(); });
    auto* main = window->mainContent();
    main->accountControl()->click();
    EXPECT_TRUE(main->showingSignIn());
    QPointer<QDialog> sheet = main->findChild<QDialog*>("signInSheet");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    screenshot(*sheet, "sign-in-sheet");
    // No sync configure before sign-in, and exactly one after: the sign-in loads the library once.
    EXPECT_TRUE(sync.configures.empty());
    captureStdout([&] {
        auth.signIn("user-1");
        drainEvents();
    });
    EXPECT_FALSE(main->showingSignIn());
    // The sheet may be destroyed or only hidden, so the QPointer is checked before it is read.
    EXPECT_TRUE(!sheet || !sheet->isVisible());
    EXPECT_NE(main->accountControl()->text(), "Sign In");
    ASSERT_EQ(sync.configures.size(), 1u) << "signing in loads the library again";
    EXPECT_TRUE(vm().findProject(account));
    EXPECT_TRUE(sidebarObjectNames(content()).contains("songRow_" + QString::fromStdString(account.toString())));
}

// Catches: a sheet closed by its own sign-in (the window closing the sheet whenever the account is
// loading), so a sign-in that fails shows its error nowhere until the sheet is opened again.
TEST_F(ShellGui, AFailedSignInKeepsTheSheetOpenWithItsError) {
    // A browser launcher that fails to open any URL.
    struct NoBrowser : identity::BrowserLauncher {
        bool openUrl(const QUrl&) override { return false; }
    } browser;
    keychain::MemorySecureStore secrets;
    net::HttpClient http;
    InMemoryUserDefaults accountDefaults;
    // Nothing listens on port 1 of this machine: the sign-in fails as it does without a network.
    AccountConfig config;
    config.identity = identity::IdentityConfig{QUrl("http://127.0.0.1:1"), "quaverloom-test", "https://api.test/"};
    config.serverBase = QUrl("http://127.0.0.1:1/");
    // A unique keychain service name for each run, so stored secrets from other runs are not
    // picked up.
    config.keychainService = "com.quaverloom.test." + QUuid::createUuid().toString(QUuid::WithoutBraces);
    std::unique_ptr<AccountStore> store;
    captureStdout([&] {
        store = std::make_unique<AccountStore>(config, secrets, http, browser, accountDefaults);
        // The store's restore is awaited before the window exists, so the window starts from a
        // settled account.
        await(store->restored());
        window = std::make_unique<MainWindow>(*store, [this] { return &makeModelForWindow(); });
        window->resize(900, 560);
        window->show();
        drainEvents();
    });
    auto* main = window->mainContent();
    main->accountControl()->click();
    QPointer<QDialog> sheet = main->findChild<QDialog*>("signInSheet");
    ASSERT_TRUE(sheet);
    auto* logIn = sheet->findChild<QPushButton*>("logIn");
    ASSERT_TRUE(logIn);
    captureStdout([&] {
        QTest::mouseClick(logIn, Qt::LeftButton);
        // Waits up to 20 seconds for the store to finish loading with an error.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !store->isLoading() && store->error(); }, 20000));
        drainEvents();
    });
    EXPECT_TRUE(main->showingSignIn());
    ASSERT_TRUE(sheet) << "the sheet was closed";
    EXPECT_TRUE(sheet->isVisible());
    auto* error = sheet->findChild<QLabel*>("signInError");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->text().toStdString(), store->error()->what());
    EXPECT_TRUE(error->text().startsWith("Network error: ")) << error->text().toStdString();
    EXPECT_TRUE(logIn->isEnabled()) << "the sign-in can be tried again";
    screenshot(*sheet, "sign-in-sheet-failed-in-the-window");
    // Catches: a fixed minimum on the sheet's content, so it does not grow for the error row and
    // squeezes its logo, which is drawn cut at its top and bottom.
    auto* logo = sheet->findChild<QLabel*>("signInLogo");
    ASSERT_TRUE(logo);
    // The blue is searched where the logo's label sits within the sheet's grab, widened by 20
    // pixels, so a logo drawn outside its label is found too.
    const QRect drawnLogo = blueExtent(sheet->grab().toImage(), QRect(logo->mapTo(sheet, QPoint(0, 0)), logo->size()));
    EXPECT_GE(logo->height(), logo->pixmap().deviceIndependentSize().height()) << "the logo's label is squeezed";
    // At least 78 pixels tall and as wide as it is high, so a logo clipped at the top or bottom
    // fails.
    EXPECT_GE(drawnLogo.height(), 78) << "the logo is cut";
    EXPECT_EQ(drawnLogo.height(), drawnLogo.width()) << "the logo is drawn round, as wide as it is high";
    // The error label is tall enough for all its wrapped lines and lies wholly inside the sheet.
    EXPECT_GE(error->height(), error->heightForWidth(error->width())) << "the error's lines are cut";
    EXPECT_TRUE(sheet->rect().contains(QRect(error->mapTo(sheet, QPoint(0, 0)), error->size())));
    window.reset(); // before the store it shows
}

TEST_F(ShellGui, TheLibraryLoadsEachTimeItComesOnScreen) {
    auth.signIn("user-1");
    captureStdout([&] { showWindow(); });
    // The first show loads the library once. A song stored afterwards appears only after the
    // account's loading turns on and off again, which loads it a second time.
    EXPECT_EQ(sync.configures.size(), 1u);
    const auto arrived = storeSong(*auth.profile, "Arrived", 1000);
    captureStdout([&] {
        auth.setLoading(true);
        drainEvents();
        auth.setLoading(false);
        drainEvents();
    });
    EXPECT_EQ(sync.configures.size(), 2u);
    EXPECT_TRUE(vm().findProject(arrived));
}

TEST_F(ShellGui, TheSyncBadgeSyncsOnlyForAProfile) {
    struct Case {
        bool flag;
        bool profile;
        std::size_t syncs;
    };
    // Syncing needs a profile: the authenticated flag with a profile syncs once; the flag alone,
    // or neither, syncs nothing.
    for (const auto& c : std::vector<Case>{{true, true, 1}, {true, false, 0}, {false, false, 0}}) {
        SCOPED_TRACE(::testing::Message() << "flag " << c.flag << ", profile " << c.profile);
        auth.authenticated = c.flag;
        auth.profile = c.profile ? std::optional(UserProfile{"user-1", std::nullopt, std::nullopt, std::nullopt})
                                 : std::nullopt;
        captureStdout([&] {
            // Each pass builds a new window, replacing the previous one, over the changed auth.
            showWindow();
            drainEvents();
        });
        auto* badge = content().findChild<SyncStatusIndicator*>();
        ASSERT_TRUE(badge);
        const auto before = sync.syncAllCalls.size();
        captureStdout([&] {
            emit badge->refreshRequested();
            drainEvents();
        });
        EXPECT_EQ(sync.syncAllCalls.size() - before, c.syncs);
    }
}

// ---- feedback form against a server on 127.0.0.1 ----

class FeedbackServer {
public:
    // Set by each test before anything is sent. It runs on the server's thread, with the request
    // body recorded just before it is called.
    std::function<void(const httplib::Request&, httplib::Response&)> answer;
    std::string lastBody;

    FeedbackServer() {
        http_.server.Post("/api/feedback", [this](const httplib::Request& req, httplib::Response& res) {
            lastBody = req.body;
            answer(req, res);
        });
        http_.start();
    }
    QUrl base() const { return http_.url("/"); }

private:
    LoopbackHttpServer http_;
};

TEST(FeedbackForm, SendsTheMessageAndThanksTheUser) {
    FeedbackServer server;
    server.answer = [](const httplib::Request&, httplib::Response& res) {
        // The 300 ms delay keeps the request open while the sending state is checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.status = 201;
    };
    FeedbackView view(new FeedbackViewModel(server.base()));
    view.show();
    auto* send = view.findChild<QPushButton*>("feedbackSend");
    auto* done = view.findChild<QPushButton*>("feedbackDone");
    auto* sending = view.findChild<QProgressBar*>("feedbackSending");
    ASSERT_TRUE(done && sending);
    EXPECT_FALSE(done->isVisible());
    EXPECT_FALSE(sending->isVisible());
    EXPECT_FALSE(send->isEnabled());
    // A message of only spaces and newlines keeps Send disabled.
    view.findChild<QPlainTextEdit*>("feedbackMessage")->setPlainText(" \n  ");
    EXPECT_FALSE(send->isEnabled()) << "white space alone cannot be sent";
    view.findChild<QPlainTextEdit*>("feedbackMessage")->setPlainText("The loop button sticks.");
    EXPECT_TRUE(send->isEnabled());
    screenshot(view, "feedback-form");
    send->click();
    EXPECT_EQ(send->text(), "Sending...");
    EXPECT_FALSE(send->isEnabled());
    EXPECT_TRUE(sending->isVisible());
    EXPECT_FALSE(done->isVisible()) << "no Done before the answer";
    screenshot(view, "feedback-form-sending");
    ASSERT_TRUE(
        waitFor([&] { return view.model().submitStatus() == FeedbackViewModel::SubmitStatus::success; }));
    // An empty e-mail field leaves the key out altogether, so the body holds only the message.
    EXPECT_EQ(nlohmann::json::parse(server.lastBody),
              nlohmann::json({{"message", "The loop button sticks."}}))
        << "an empty e-mail is left out";
    EXPECT_TRUE(view.model().message().isEmpty());
    EXPECT_TRUE(done->isVisible());
    EXPECT_FALSE(sending->isVisible());
    screenshot(view, "feedback-form-sent");
}

TEST(FeedbackForm, AServerErrorShowsABoundedPlainExcerpt) {
    FeedbackServer server;
    // An HTML page whose heading line is followed by a blank line and 5000 x's with no break.
    const std::string page =
        "<html><body><h1>Internal error</h1>\n\n" + std::string(5000, 'x') + "</body></html>";
    server.answer = [&](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content(page, "text/html");
    };
    FeedbackView view(new FeedbackViewModel(server.base()));
    view.show();
    const int formWidth = view.width();
    // A single-space e-mail is not empty, so it is sent as typed.
    view.findChild<QLineEdit*>("feedbackEmail")->setText(" ");
    view.findChild<QPlainTextEdit*>("feedbackMessage")->setPlainText("Crash on export");
    auto* send = view.findChild<QPushButton*>("feedbackSend");
    send->setFocus();
    ASSERT_EQ(view.focusWidget(), send);
    send->click();
    ASSERT_TRUE(
        waitFor([&] { return view.model().submitStatus() == FeedbackViewModel::SubmitStatus::error; }));
    drainEvents();
    EXPECT_EQ(view.focusWidget(), send) << "the focus is back on Send, not on Cancel";
    EXPECT_FALSE(view.findChild<QPushButton*>("feedbackDone")->isVisible());
    EXPECT_EQ(nlohmann::json::parse(server.lastBody)["email"], " ") << "sent exactly as typed";
    auto* error = view.findChild<WrappingLabel*>("feedbackError");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->textFormat(), Qt::PlainText);
    // The unbroken run of x wraps inside the form, every line shown.
    EXPECT_GT(error->lineCount(), 1);
    EXPECT_TRUE(insideWindow(error, &view));
    EXPECT_GE(error->height(), error->heightForWidth(error->width()));
    EXPECT_LT(view.width(), formWidth + 200);
    const QString text = error->text();
    // Newlines become single spaces: the two newlines after the heading give "</h1> xxx".
    EXPECT_TRUE(text.startsWith("Failed to send feedback: <html><body><h1>Internal error</h1> xxx"))
        << text.toStdString();
    // At most the prefix, maxServerExcerpt characters and one more, which covers the trailing
    // ellipsis that the excerpt test shows.
    EXPECT_LE(text.size(),
              QString("Failed to send feedback: ").size() + FeedbackViewModel::maxServerExcerpt + 1);
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(view.model().message(), "Crash on export") << "typed text stays after a failure";
    screenshot(view, "feedback-form-server-error");

    // Sending again first clears the old error.
    server.answer = [](const httplib::Request&, httplib::Response& res) { res.status = 200; };
    // A second send hides the old error at once, before any answer arrives.
    view.findChild<QPushButton*>("feedbackSend")->click();
    EXPECT_FALSE(error->isVisible());
    ASSERT_TRUE(
        waitFor([&] { return view.model().submitStatus() == FeedbackViewModel::SubmitStatus::success; }));
}

TEST(FeedbackForm, TheTimeLimitBoundsTheWholeRequest) {
    FeedbackServer server;
    // Never silent for long, never done: only a limit on the whole exchange ends it.
    server.answer = [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (offset > 60) {
                sink.done();
                return true;
            }
            return sink.write("x", 1);
        });
    };
    FeedbackViewModel model(server.base(), std::chrono::milliseconds(400));
    model.setMessage("Hello");
    model.submitFeedback();
    // Without the limit the answer completes after three seconds and reads as sent.
    ASSERT_TRUE(waitFor([&] { return !model.isSubmitting(); }, 20000));
    EXPECT_EQ(model.submitStatus(), FeedbackViewModel::SubmitStatus::error);
    EXPECT_EQ(model.errorMessage(), "The request timed out.");
}

TEST(FeedbackForm, ExcerptsOfServerAnswers) {
    struct Case {
        QByteArray body;
        QString expected;
    };
    // An empty body gives an empty excerpt. Invalid UTF-8 gives "Unknown error". Line breaks and
    // tabs become single spaces and the bell character is dropped. 300 characters are cut to 200
    // plus an ellipsis.
    const std::vector<Case> cases = {
        {"", ""},
        {"Bad request", "Bad request"},
        {"\xff\xfe", "Unknown error"},
        {"line one\r\n\tline two\x07", "line one line two"},
        {QByteArray(300, 'a'), QString(200, 'a') + QChar(0x2026)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FeedbackViewModel::serverExcerpt(c.body), c.expected) << c.body.toStdString();
}

TEST(FeedbackForm, ATimeoutIsReportedAndTheFormCanBeUsedAgain) {
    FeedbackServer server;
    // An 800 ms answer against a 200 ms limit; afterwards the error is reported and the form can
    // be sent again.
    server.answer = [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        res.status = 200;
    };
    FeedbackViewModel model(server.base(), std::chrono::milliseconds(200));
    model.setMessage("Hello");
    model.submitFeedback();
    ASSERT_TRUE(waitFor([&] { return !model.isSubmitting(); }, 3000));
    EXPECT_EQ(model.submitStatus(), FeedbackViewModel::SubmitStatus::error);
    EXPECT_EQ(model.errorMessage(), "The request timed out.");
    EXPECT_TRUE(model.canSubmit());
}

// ---- start-up and the update command ----

class RecordingUpdater : public Updater {
public:
    bool can = false;
    int checks = 0;
    bool canCheckForUpdates() const override { return can; }
    void checkForUpdates() override { ++checks; }
    // Changes the answer and emits the change signal, which the menu command follows.
    void set(bool value) {
        can = value;
        emit canCheckForUpdatesChanged();
    }
};

// Each factory records its name as it runs; the application must call them in this order, with the
// updater started last.
TEST(Startup, ServicesComeUpInOrderAndTheUpdateViewModelOnFirstMenuBuild) {
    InMemoryUserDefaults defaults;
    setUserDefaults(&defaults);
    std::vector<std::string> order;
    TestAuthRepository auth;
    RecordingUpdater* updater = nullptr;
    QuaverloomApp::Factories f;
    f.delegate = [&] {
        order.push_back("delegate");
        return std::make_unique<AppDelegate>();
    };
    f.authRepository = [&]() -> AuthRepository& {
        order.push_back("auth");
        return auth;
    };
    f.settingsStore = [&] {
        order.push_back("store");
        return TrackInputSettingsStore::temporary();
    };
    f.updater = [&] {
        order.push_back("updater");
        auto u = std::make_unique<RecordingUpdater>();
        updater = u.get();
        return u;
    };
    f.startUpdater = [&](Updater&) { order.push_back("start updater"); };
    {
        QuaverloomApp app(f);
        EXPECT_EQ(order, (std::vector<std::string>{"delegate", "auth", "store", "updater", "start updater"}));
        EXPECT_FALSE(app.hasCheckForUpdatesViewModel());
        // Building the main window is what creates the update view model; later calls return the
        // same one.
        captureStdout([&] { app.mainWindow(); });
        ASSERT_TRUE(app.hasCheckForUpdatesViewModel());
        auto& vmodel = app.checkForUpdatesViewModel();
        EXPECT_EQ(&vmodel, &app.checkForUpdatesViewModel());

        // The command follows the updater once the main thread has run the mirrored read.
        QAction* command = nullptr;
        // The command is looked up by its text, with U+2026 as the ellipsis, in the first menu of
        // the menu bar.
        for (QAction* a : app.mainWindow().menuBar()->actions()[0]->menu()->actions())
            if (a->text() == QString::fromUtf8("Check for Updates\u2026")) command = a;
        ASSERT_TRUE(command);
        EXPECT_FALSE(command->isEnabled());
        updater->set(true);
        // The enabled state changes only once the queued update has run on the main thread.
        EXPECT_FALSE(command->isEnabled()) << "not before the main queue ran";
        drainEvents();
        EXPECT_TRUE(command->isEnabled());
        command->trigger();
        EXPECT_EQ(updater->checks, 1);

        // Views inside the main window reach the settings store; the spectrum window has none.
        EXPECT_EQ(trackInputSettingsStore(app.mainWindow().mainContent()->contentView()),
                  &app.sharedModelContainer());

        // One spectrum window however often it is opened.
        QWidget* first = app.openWindow("spectrum-analyzer");
        EXPECT_EQ(app.openWindow("spectrum-analyzer"), first);
        EXPECT_EQ(first->windowTitle(), "Spectrum Analyzer");
        EXPECT_EQ(first->size(), QSize(600, 400));
        screenshot(*first, "spectrum-analyzer");
        EXPECT_EQ(trackInputSettingsStore(first), nullptr);
    }
    setUserDefaults(nullptr);
}

// Catches: the windows opening at their first size at every start (their frames never stored, or
// never read back), or reopening at a stored place that is off this screen.
TEST(Startup, TheWindowsReopenWhereTheyWereLeftWithinTheScreen) {
    TempDir dir;
    TestAuthRepository auth;
    QuaverloomApp::Factories f;
    f.delegate = [] { return std::make_unique<AppDelegate>(); };
    f.authRepository = [&]() -> AuthRepository& { return auth; };
    f.settingsStore = [] { return TrackInputSettingsStore::temporary(); };
    f.updater = [] { return std::make_unique<SilentUpdater>(); };
    f.startUpdater = [](Updater&) {};
    // Each start reads the settings file afresh, as a new process does, and ends as the program
    // ends: its windows destroyed with the application. The program's log is kept out of the
    // output; the checks' messages are not.
    const auto start = [&](const std::function<void(QuaverloomApp&, MainWindow&)>& use) {
        // Each start reads the same settings file with a new reader, so only what was written to
        // the file carries over.
        QSettingsUserDefaults settings(dir / "Quaverloom.conf");
        setUserDefaults(&settings);
        std::unique_ptr<QuaverloomApp> app;
        captureStdout([&] { app = std::make_unique<QuaverloomApp>(f); });
        use(*app, app->mainWindow());
        captureStdout([&] { app.reset(); });
        setUserDefaults(nullptr);
    };
    const auto place = [](QWidget& window, const QRect& frame) {
        // Waits until the window reports exactly this frame, since the checks compare the
        // geometries exactly.
        window.setGeometry(frame);
        EXPECT_TRUE(waitFor([&] { return window.geometry() == frame; })) << window.objectName().toStdString();
    };
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    const QRect mainFrame(screen.left() + 40, screen.top() + 30, 900, 640);
    const QRect spectrumFrame(screen.left() + 500, screen.top() + 300, 520, 330);

    start([&](QuaverloomApp& app, MainWindow& main) {
        // On the first start, with no stored frame, the main window has its first size for this
        // screen, and the spectrum window 600 by 400.
        EXPECT_EQ(main.size(), MainWindow::firstSize(main.screen())) << "a first start";
        main.show();
        QWidget* spectrum = app.openWindow("spectrum-analyzer");
        EXPECT_EQ(spectrum->size(), QSize(600, 400));
        place(main, mainFrame);
        place(*spectrum, spectrumFrame);
        spectrum->close(); // closed before the program ends, which ends with the main window open
    });
    start([&](QuaverloomApp& app, MainWindow& main) {
        EXPECT_EQ(main.geometry(), mainFrame);
        main.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&main));
        EXPECT_EQ(main.geometry(), mainFrame) << "shown where it was left";
        QWidget* spectrum = app.openWindow("spectrum-analyzer");
        ASSERT_TRUE(QTest::qWaitForWindowExposed(spectrum));
        EXPECT_EQ(spectrum->geometry(), spectrumFrame);
        screenshot(main.screen()->grabWindow(0), "windows-reopened-where-left");
        // Left where this screen does not reach (another screen's place), one wider than this screen.
        place(main, QRect(screen.right() + 200, screen.bottom() + 100, 900, 640));
        place(*spectrum, QRect(screen.left() - 3000, screen.top() + 10, screen.width() + 300, 330));
    });
    start([&](QuaverloomApp& app, MainWindow& main) {
        // The main window keeps its 900 by 640 size and is pushed back to the screen's
        // bottom-right: its left edge at right + 1 - 900 and its top at bottom + 1 - 640.
        EXPECT_EQ(main.geometry(), QRect(screen.right() + 1 - 900, screen.bottom() + 1 - 640, 900, 640));
        QWidget* spectrum = app.openWindow("spectrum-analyzer");
        // The too-wide spectrum window is cut to the screen's width and starts at the screen's
        // left edge, keeping its stored top and height.
        EXPECT_EQ(spectrum->geometry(), QRect(screen.left(), screen.top() + 10, screen.width(), 330));
    });
}

TEST(Startup, ASettingsStoreThatCannotBeCreatedStopsBeforeAnyWindow) {
    QuaverloomApp::Factories f;
    TestAuthRepository auth;
    f.authRepository = [&]() -> AuthRepository& { return auth; };
    f.settingsStore = []() -> std::unique_ptr<TrackInputSettingsStore> {
        // A store file below a regular file cannot be created.
        return std::make_unique<TrackInputSettingsStore>("/dev/null/TrackInputSettings.sqlite");
    };
    // stderr is flushed before and after it is sent to a temporary file, so each write lands in
    // the right place.
    std::fflush(stderr);
    char path[] = "/tmp/qv-app-err-XXXXXX";
    const int fd = mkstemp(path);
    const int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    char arg0[] = "quaverloom";
    char* argv[] = {arg0, nullptr};
    const int status = runQuaverloom(1, argv, f, false);
    std::fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fd);
    std::ifstream in(path);
    std::string err((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    EXPECT_NE(status, 0);
    // rfind at position 0 equals 0 only when the captured error text starts with the message.
    EXPECT_EQ(err.rfind("Could not create ModelContainer: ", 0), 0u) << err;
    for (QWidget* w : QApplication::topLevelWidgets())
        EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
}

TEST(Updates, AFeedTellsWhetherANewerVersionExistsAndNoFeedDisablesTheCommand) {
    // With no feed URL, or one that is not a web address, the check command stays unavailable.
    FeedUpdater none(QUrl(), "1.0.0", [](const UpdateCheckOutcome&) {});
    none.start();
    EXPECT_FALSE(none.canCheckForUpdates());
    FeedUpdater notWeb(QUrl("file:///etc/passwd"), "1.0.0", [](const UpdateCheckOutcome&) {});
    notWeb.start();
    EXPECT_FALSE(notWeb.canCheckForUpdates());

    LoopbackHttpServer feed;
    // 1.10.0 is newer than 1.9.2 only when versions are compared part by part (10 > 9); as plain
    // text, "1.10.0" sorts before "1.9.2".
    std::string latest = "1.10.0";
    feed.server.Get("/feed.json", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(nlohmann::json{{"version", latest}}.dump(), "application/json");
    });
    feed.start();
    std::vector<UpdateCheckOutcome> shown;
    FeedUpdater updater(feed.url("/feed.json"), "1.9.2",
                        [&](const UpdateCheckOutcome& o) { shown.push_back(o); });
    updater.start();
    EXPECT_TRUE(updater.canCheckForUpdates());
    updater.checkForUpdates();
    // While a check runs, no second one can start.
    EXPECT_FALSE(updater.canCheckForUpdates()) << "one check at a time";
    ASSERT_TRUE(waitFor([&] { return shown.size() == 1; }));
    EXPECT_EQ(shown[0].kind, UpdateCheckOutcome::Kind::newerVersion);
    EXPECT_EQ(shown[0].message, "Quaverloom 1.10.0 is available. You have 1.9.2.");
    // With the feed at the running version, the next check reports that it is up to date.
    latest = "1.9.2";
    updater.checkForUpdates();
    ASSERT_TRUE(waitFor([&] { return shown.size() == 2; }));
    EXPECT_EQ(shown[1].kind, UpdateCheckOutcome::Kind::upToDate);
    feed.stop();
}

} // namespace
} // namespace qv::test
