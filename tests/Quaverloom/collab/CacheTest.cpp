#include "CollabFixture.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "CaptureStdout.h"
#include "TempDir.h"
#include "collab/SharedSongsCache.h"
#include "collab/SharedSongsClient.h"
#include "storage/SongFolderProvider.h"
#include "storage/SongMetadataFile.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

Date at(const char* text) {
    return *net::parseRfc3339(text);
}

SharedSongInfo info(const char* id, const char* name, const char* owner, const char* sharedAt) {
    return SharedSongInfo{*Uuid::fromString(id), name, owner, std::nullopt, std::nullopt, std::nullopt,
                          AccessLevel::read, at(sharedAt)};
}

const char* idA = "AAAAAAAA-0000-4000-8000-000000000001";
const char* idB = "BBBBBBBB-0000-4000-8000-000000000002";

struct Cache : test::CollabFixture {
    test::TempDir root;
    SongFolderProvider folders;
    Date now = at("2026-03-02T08:00:00Z");
    SharedSongsCache cache{&folders, [this] { return now; }};

    Cache() { ::setenv("QUAVERLOOM_DATA_DIR", root.path().c_str(), 1); }
    ~Cache() override { ::unsetenv("QUAVERLOOM_DATA_DIR"); }

    fs::path downloaded(const std::string& user, const std::string& owner, const char* id, const char* name) {
        const auto folder = folders.sharedSongFolder(user, owner, *Uuid::fromString(id));
        fs::create_directories(folder);
        std::ofstream(folder / "song.sqlite") << "db";
        writeSongMetadata(folder / "metadata.json", SongMetadata::make(*Uuid::fromString(id), name, at("2025-01-01T00:00:00Z")));
        return folder;
    }
    std::string fileOf(const std::string& user) { return readWholeFile(cache.cacheFileURL(user)); }
};

TEST_F(Cache, MergeKeepsDownloadStateAndReplacesTheList) {
    downloaded("me", "o", idA, "A");
    cache.mergeServerSongs("me", {info(idA, "A", "o", "2025-03-01T00:00:00Z"), info(idB, "B", "o", "2025-03-05T00:00:00Z")});
    ASSERT_EQ(cache.entries().size(), 2u);
    EXPECT_TRUE(cache.entries().at(*Uuid::fromString(idA)).isDownloaded) << "new entries test the folder";
    EXPECT_FALSE(cache.entries().at(*Uuid::fromString(idB)).isDownloaded);

    downloaded("me", "o", idB, "B");
    now = at("2026-03-03T08:00:00Z");
    cache.mergeServerSongs("me", {info(idB, "B2", "o", "2025-03-05T00:00:00Z")});
    const auto& b = cache.entries().at(*Uuid::fromString(idB));
    EXPECT_FALSE(b.isDownloaded) << "a known entry keeps its state until the next scan";
    EXPECT_EQ(b.info.songName, "B2");
    EXPECT_EQ(b.lastSyncedAt, now);
    EXPECT_EQ(cache.entries().size(), 1u);
    EXPECT_TRUE(cache.loadCachedSongs("me").size() == 2u) << "the scan finds A again from its folder";
    EXPECT_TRUE(cache.entries().at(*Uuid::fromString(idB)).isDownloaded);

    struct stat st {};
    ASSERT_EQ(::stat(cache.cacheFileURL("me").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    cache.mergeServerSongs("me", {});
    EXPECT_EQ(fileOf("me"), "{\n  \"lastFetchDate\" : \"2026-03-03T08:00:00Z\",\n  \"songs\" : []\n}");
}

TEST_F(Cache, EachUserSeesOnlyTheirOwnEntries) {
    cache.mergeServerSongs("alice", {info(idA, "Alice's", "o", "2025-03-01T00:00:00Z")});
    EXPECT_TRUE(cache.loadCachedSongs("bob").empty());
    cache.markDownloaded("bob", *Uuid::fromString(idA));
    EXPECT_FALSE(fs::exists(root.path() / "users" / "bob" / "shared_songs_cache.json"))
        << "alice's entries never reach bob's file";
    EXPECT_EQ(cache.loadCachedSongs("alice").size(), 1u) << "alice's list comes back from her file";
}

TEST_F(Cache, FolderScanReadsWhatIsThereAndIgnoresTheRest) {
    const auto a = downloaded("me", "o", idA, "From metadata");
    // B's extended record names another song: it is ignored, metadata.json speaks instead.
    const auto b = downloaded("me", "o", idB, "B basic");
    std::ofstream(b / "shared_metadata.json") << encodeSharedMetadata(info(idA, "Hijack", "o", "2025-03-09T00:00:00Z"));
    const auto owner = a.parent_path();
    fs::create_directories(owner / "not-a-uuid");
    std::ofstream(owner / "not-a-uuid" / "song.sqlite") << "x";
    fs::create_directories(owner / "CCCCCCCC-0000-4000-8000-000000000003"); // no database
    fs::create_directories(owner / ".DDDDDDDD-0000-4000-8000-000000000004");
    std::ofstream(owner / "EEEEEEEE-0000-4000-8000-000000000005") << "plain file";
    // A corrupt extended record falls back to metadata.json after one ERROR line.
    std::ofstream(a / "shared_metadata.json") << "{not json";

    std::vector<SharedSongInfo> songs;
    const std::string log = test::captureStdout([&] { songs = cache.loadCachedSongs("me"); });
    ASSERT_EQ(songs.size(), 2u);
    for (const auto& s : songs) {
        EXPECT_EQ(s.accessLevel, AccessLevel::read);
        EXPECT_EQ(s.ownerID, "o");
        EXPECT_EQ(s.sharedAt, at("2025-01-01T00:00:00Z"));
    }
    EXPECT_NE(log.find("[SharedSongsCache] ERROR: Failed to load extended metadata: "), std::string::npos);
    EXPECT_FALSE(cache.entries().at(*Uuid::fromString(idA)).lastSyncedAt);
}

TEST_F(Cache, ServiceFallsBackToTheCacheAndSavesMetadata) {
    auto api = client();
    SharedSongsClient service(api.get(), &cache, &folders);
    token = "tok-r";
    const auto fresh = test::await(service.fetchSharedSongs("reader"));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].accessLevel, AccessLevel::read);
    EXPECT_EQ(fresh[0].ownerName, "Olivia");

    service.saveSharedMetadata("reader", fresh[0]);
    const auto folder = folders.sharedSongFolder("reader", "owner", fresh[0].songID);
    EXPECT_EQ(decodeSharedMetadata(readWholeFile(folder / "shared_metadata.json")), fresh[0]);
    EXPECT_TRUE(cache.entries().at(fresh[0].songID).isDownloaded);

    server.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        return true;
    };
    EXPECT_EQ(test::await(service.fetchSharedSongs("reader")), fresh) << "a refusal falls back to the cache";
    EXPECT_EQ(test::outcome(service.fetchSharedSongs("nobody")), "api notAuthenticated")
        << "with nothing cached the error comes through";
    server.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(R"({"songs":[{"songID":"x"}]})", "application/json");
        return true;
    };
    EXPECT_EQ(test::await(service.fetchSharedSongs("reader")), fresh) << "a malformed list falls back too";
    EXPECT_EQ(cache.entries().size(), 1u);
}

} // namespace
} // namespace qv
