/*
 * Checks the shared-song screen: it downloads the owner's song database into the reader's shared
 * folder and opens it. It also covers load failures with retry, a load superseded by another song,
 * leaving a song that is no longer shared, audio links that point nowhere or outside the song, and
 * saving after sign-out. The Screen fixture points QUAVERLOOM_DATA_DIR at a temporary directory
 * and puts a real song database on the server. It opens the screen with a loader that counts its
 * calls and a view factory that returns a plain label naming the project and owner.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <cstdlib>

#include "CaptureStdout.h"
#include "CollabFixture.h"
#include "Screenshot.h"
#include "TempDir.h"
#include "account/AuthRepository.h"
#include "collab/views/SharedSongScreen.h"
#include "collab/SharedSongsCache.h"
#include "project/SongProject.h"
#include "storage/DatabaseManager.h"
#include "storage/SongFolderProvider.h"
#include "storage/SongMetadataFile.h"
#include "storage/StorageError.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// Signed in as "reader" with the token the server accepts for reading. Clearing profile makes the
// user signed out.
class Auth : public AuthRepository {
public:
    std::optional<UserProfile> profile = UserProfile{"reader"};
    bool isLoading() const override { return false; }
    bool isAuthenticated() const override { return profile.has_value(); }
    std::optional<UserProfile> user() const override { return profile; }
    std::string deviceID() override { return "device-test"; }
    QFuture<std::string> getAccessToken() override { return QtFuture::makeReadyFuture(std::string("tok-r")); }
};

struct Screen : test::CollabFixture {
    test::TempDir root;
    SongFolderProvider folders;
    SharedSongsCache cache{&folders};
    std::unique_ptr<UserApiClient> api = client();
    SharedSongDownloader downloader{api.get(), &cache, &folders, nullptr};
    Auth auth;
    // The owner name holds markup to check it appears literally. The read access and default date
    // are not examined by these tests.
    SharedSongInfo info{*Uuid::fromString(test::songID), "Band Demo", "owner", "<img src=x>", std::nullopt,
                        std::nullopt, AccessLevel::read, Date{}};
    // Counts calls of the project loader, which runs only once a download has finished.
    int loads = 0;

    Screen() {
        ::setenv("QUAVERLOOM_DATA_DIR", root.path().c_str(), 1);
        token = "tok-r";
        server.songs[test::songID].database = ownerDatabase(test::songID);
    }
    ~Screen() override { ::unsetenv("QUAVERLOOM_DATA_DIR"); }

    // The owner's real song database of the song listed as `id`, as the server keeps it.
    std::string ownerDatabase(const std::string& id) {
        // The database is made by the real save path, so the downloaded bytes are a valid project.
        const auto song = SongProject::initNewSong("Band Demo", UserProfile{"owner"}, 120.0);
        SongSaveData data = song->saveData();
        // Overwrites the new song's id so the database matches the id the server lists it under.
        data.id = *Uuid::fromString(id);
        const fs::path ownerFolder = root.path() / ("owner-" + id);
        fs::create_directories(ownerFolder);
        DatabaseManager::shared().saveProjectToFolder(data, ownerFolder);
        return readWholeFile(ownerFolder / "song.sqlite");
    }

    // The loader reads from the same folder the downloader fills, derived from the user, the owner
    // and the song. It returns null when nothing is stored there. It pins the project's storage
    // folder to that path so later saves go back to it.
    std::unique_ptr<SharedSongScreen> open(const SharedSongInfo& which) {
        auto screen = std::make_unique<SharedSongScreen>(
            which,
            [this](const SharedSongInfo& s, const UserProfile& user) -> SharedSongScreen::ProjectPtr {
                ++loads;
                const auto folder = folders.sharedSongFolder(user.id, s.ownerID, s.songID);
                const auto stored = DatabaseManager::shared().loadProject(folder, user);
                if (!stored) return nullptr;
                std::shared_ptr<SongProject> project = SongProject::fromStored(*stored);
                project->setOverrideStorageFolder(folder);
                return project;
            },
            auth, downloader,
            [](const SharedSongScreen::ProjectPtr& p, auto, const SharedSongInfo& s, QWidget* parent) -> QWidget* {
                auto* label = new QLabel(QString::fromStdString("Opened " + p->displayName() + " shared by " +
                                                                s.ownerName.value_or("?")),
                                         parent);
                label->setObjectName("songScreenStandIn");
                // Plain text, so the markup in the owner name shows as written.
                label->setTextFormat(Qt::PlainText);
                return label;
            });
        screen->resize(640, 420);
        screen->show();
        return screen;
    }
    // Returns false if loading is still running after 8 seconds.
    static bool settled(SharedSongScreen& s) {
        return QTest::qWaitFor([&] { return !s.isLoading(); }, 8000);
    }
};

TEST_F(Screen, LoadingThenOpenedFromAFreshDownload) {
    auto screen = open(info);
    // Loading is already true before the event loop runs.
    ASSERT_TRUE(screen->isLoading());
    test::screenshot(*screen, "shared_song_loading");
    ASSERT_TRUE(settled(*screen));
    ASSERT_EQ(screen->loadError(), std::nullopt);
    ASSERT_TRUE(screen->project());
    auto* opened = screen->findChild<QLabel*>("songScreenStandIn");
    ASSERT_TRUE(opened && opened->isVisible());
    EXPECT_EQ(opened->text(), "Opened Band Demo shared by <img src=x>");
    test::screenshot(*screen, "shared_song_opened");
    // The download lands under the reader's folder for this owner and song.
    EXPECT_TRUE(fs::exists(folders.sharedSongFolder("reader", "owner", info.songID) / "song.sqlite"));
}

TEST_F(Screen, FailureOffersRetryWhichLoadsAgain) {
    // Every request gets a 500, so the download fails.
    server.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        return true;
    };
    auto screen = open(info);
    ASSERT_TRUE(settled(*screen));
    EXPECT_EQ(screen->loadError(), "Failed to download song data");
    auto* text = screen->findChild<QLabel*>("sharedSongLoadError");
    ASSERT_TRUE(text && text->isVisible());
    EXPECT_EQ(text->text(), "Failed to download song data");
    test::screenshot(*screen, "shared_song_failed");

    server.intercept = nullptr;
    // Retry must start a new download, and it succeeds now that the interception is cleared.
    screen->findChild<QPushButton*>("sharedSongRetry")->click();
    ASSERT_TRUE(settled(*screen));
    EXPECT_TRUE(screen->project());
}

TEST_F(Screen, ASupersededLoadDropsItsResult) {
    // The copy keeps the same owner and access, with its own database whose id matches otherID.
    test::TestCollabServer::Song other = server.songs[test::songID];
    const std::string otherID = "5E1A0000-0000-4000-8000-000000000002";
    other.database = ownerDatabase(otherID);
    server.songs[otherID] = other;
    auto screen = open(info);
    SharedSongInfo second = info;
    second.songID = *Uuid::fromString(otherID);
    second.songName = "Second";
    // Switching songs before the first load starts must leave only the second load in effect.
    screen->setSharedSong(second); // before the first load has even started
    ASSERT_TRUE(settled(*screen));
    ASSERT_TRUE(screen->project());
    EXPECT_EQ(screen->project()->storageFolder(), folders.sharedSongFolder("reader", "owner", second.songID));
    // Waits long enough for any late result of the first load to replace the project; the folder
    // must stay the second song's.
    QTest::qWait(200);
    EXPECT_EQ(screen->project()->storageFolder(), folders.sharedSongFolder("reader", "owner", second.songID));
    EXPECT_EQ(loads, 1) << "only the newest load opens a project";
}

// Catches: a song that stops being shared before its screen loads it opened anyway (its song screen
// back, editable), or the screen left without saying why; and a song shared again that the screen
// will not load.
TEST_F(Screen, ASongNoLongerSharedIsLeftEvenBeforeItLoadsAndLoadsAgainOnceShared) {
    // Leaving is requested while the first load is still only scheduled.
    auto screen = open(info);
    ASSERT_TRUE(screen->isLoading());
    screen->leaveSong();               // before the load has even started
    // Runs the point where the load would begin; it must not start after the leave.
    QCoreApplication::processEvents(); // where the load would start
    EXPECT_FALSE(screen->isLoading());
    EXPECT_TRUE(screen->hasLeftSong());
    EXPECT_FALSE(screen->project());
    EXPECT_FALSE(screen->findChild<QLabel*>("songScreenStandIn"));
    auto* said = screen->findChild<QLabel*>("sharedSongLeft");
    ASSERT_TRUE(said && said->isVisible());
    // The message quotes the song name with curly quotation marks.
    EXPECT_EQ(
        said->text().toStdString(),
        "\u201CBand Demo\u201D is no longer shared with you: its owner ended the share or deleted the song.");
    test::screenshot(*screen, "shared_song_left");

    // Calling load again clears the left state and loads normally.
    screen->load();
    ASSERT_TRUE(settled(*screen));
    ASSERT_TRUE(screen->project());
    EXPECT_FALSE(screen->hasLeftSong());
    EXPECT_FALSE(said->isVisible());
    // The first load never ran, so this one is the only call of the loader.
    EXPECT_EQ(loads, 1);
}

// Catches: an "audio" link in the song's folder that leads nowhere failing the load with the file
// system's bare "File exists", or one that leads out of the song being written through. The load
// stops with the reason, in the log and on screen, and neither the link nor what it names is touched.
TEST_F(Screen, AnAudioLinkLeadingNowhereOrOutOfTheSongStopsTheLoadWithTheReason) {
    // Each case rebuilds the song folder with an "audio" directory link. The first link points at
    // a missing path inside the folder; the second points at an existing directory outside it.
    const fs::path folder = folders.sharedSongFolder("reader", "owner", info.songID);
    const fs::path outside = root.path() / "elsewhere";
    fs::create_directories(outside);
    const struct {
        const char* name;
        fs::path target;
        std::string reason;
    } cases[] = {
        {"leading nowhere", folder / "gone", "The path " + (folder / "audio").string() + " is a link that leads nowhere."},
        {"leading out of the song", outside, "The path " + fs::canonical(outside).string() + " lies outside "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        fs::create_directory_symlink(c.target, folder / "audio");
        std::unique_ptr<SharedSongScreen> screen;
        // Stdout is captured to check that the error is also logged.
        const std::string log = test::captureStdout([&] {
            screen = open(info);
            settled(*screen);
        });
        ASSERT_FALSE(screen->isLoading());
        ASSERT_TRUE(screen->loadError()) << log;
        // rfind with position 0 equals 0 only when the error starts with the expected reason.
        EXPECT_EQ(screen->loadError()->rfind(c.reason, 0), 0u) << *screen->loadError();
        // The log line is "ERROR: " followed by exactly the text the screen shows.
        EXPECT_NE(log.find("ERROR: " + *screen->loadError() + "\n"), std::string::npos) << log;
        auto* text = screen->findChild<QLabel*>("sharedSongLoadError");
        ASSERT_TRUE(text && text->isVisible());
        EXPECT_EQ(text->text().toStdString(), *screen->loadError());
        // The link is left in place, its missing target is not created, and nothing is written
        // into the outside directory.
        EXPECT_TRUE(fs::is_symlink(folder / "audio"));
        EXPECT_FALSE(fs::exists(folder / "gone"));
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST_F(Screen, SavesGoToTheLoadedFolderEvenAfterSignOut) {
    auto screen = open(info);
    ASSERT_TRUE(settled(*screen));
    ASSERT_TRUE(screen->project());
    // Signing out after the load must not change where saves go.
    auth.profile.reset();
    std::vector<fs::path> savedTo;
    screen->setSaver([&](const SongProject&, const fs::path& folder) { savedTo.push_back(folder); });
    screen->saveSharedSong(screen->project());
    ASSERT_EQ(savedTo.size(), 1u);
    EXPECT_EQ(savedTo[0], folders.sharedSongFolder("reader", "owner", info.songID));
    // No folder is created for an unknown user, showing the save path did not come from the
    // signed-out session.
    EXPECT_FALSE(fs::exists(root.path() / "users" / "unknown"));

    // A saver that throws StorageError must show its message in the save error label instead of
    // failing silently.
    screen->setSaver([](const SongProject&, const fs::path&) { throw StorageError("disk full"); });
    screen->saveSharedSong(screen->project());
    auto* error = screen->findChild<QLabel*>("sharedSongSaveError");
    ASSERT_TRUE(error && error->isVisible());
    EXPECT_EQ(error->text(), "The song could not be saved: disk full");
}

} // namespace
} // namespace qv
