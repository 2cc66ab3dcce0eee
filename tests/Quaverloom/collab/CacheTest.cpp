/*
 * Tests SharedSongsCache and SharedSongsClient against a temporary data directory and the loopback
 * collab server. The Cache fixture points QUAVERLOOM_DATA_DIR at a fresh TempDir for each test. It
 * builds the cache over a SongFolderProvider whose clock reads the mutable `now` field, and it
 * fakes a download by writing a song folder with a database file and metadata. Tests merge server
 * lists into the cache, then check three things: the in-memory entries, the per-user cache file on
 * disk, and what loadCachedSongs returns, including from a fresh cache that reads the file back.
 */
#include "CollabFixture.h"

#include <sys/stat.h>

#include <algorithm>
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

// Dereferences the parse result unchecked, so callers pass only well-formed RFC 3339 literals.
Date at(const char* text) {
    return *net::parseRfc3339(text);
}

// Builds a read-only share with the three optional fields empty; `sharedAt` is what the
// newest-first ordering checked below sorts on.
SharedSongInfo info(const char* id, const char* name, const char* owner, const char* sharedAt) {
    return SharedSongInfo{*Uuid::fromString(id), name, owner, std::nullopt, std::nullopt, std::nullopt,
                          AccessLevel::read, at(sharedAt)};
}

// Two fixed IDs that differ in their first group, so entries keyed by Uuid never collide.
const char* idA = "AAAAAAAA-0000-4000-8000-000000000001";
const char* idB = "BBBBBBBB-0000-4000-8000-000000000002";

struct Cache : test::CollabFixture {
    test::TempDir root;
    SongFolderProvider folders;
    // The clock the cache reads through the lambda below; tests move it forward to see
    // lastSyncedAt and lastFetchDate follow it.
    Date now = at("2026-03-02T08:00:00Z");
    // Declared after `folders` and `now` so both exist when the cache is built and outlive it,
    // since the cache holds a pointer to one and a lambda reading the other.
    SharedSongsCache cache{&folders, [this] { return now; }};

    // The variable is set in the body, after the members are built; every path the tests check is
    // asked for later.
    Cache() { ::setenv("QUAVERLOOM_DATA_DIR", root.path().c_str(), 1); }
    // Unset so a later test never inherits this test's temporary directory.
    ~Cache() override { ::unsetenv("QUAVERLOOM_DATA_DIR"); }

    // Creates the folder the provider names for this user, owner and ID, with a placeholder
    // database and metadata, which the cache's scan counts as downloaded; returns it so a test can
    // add files.
    fs::path downloaded(const std::string& user, const std::string& owner, const char* id, const char* name) {
        const auto folder = folders.sharedSongFolder(user, owner, *Uuid::fromString(id));
        fs::create_directories(folder);
        std::ofstream(folder / "song.sqlite") << "db";
        writeSongMetadata(folder / "metadata.json", SongMetadata::make(*Uuid::fromString(id), name, at("2025-01-01T00:00:00Z")));
        return folder;
    }
    // Raw file text, so the encoder's exact spacing can be compared.
    std::string fileOf(const std::string& user) { return readWholeFile(cache.cacheFileURL(user)); }
};

TEST_F(Cache, MergeKeepsDownloadStateAndReplacesTheList) {
    // A's folder exists before its entry is first created, so the new entry reads its download
    // state from disk.
    downloaded("me", "o", idA, "A");
    cache.mergeServerSongs("me", {info(idA, "A", "o", "2025-03-01T00:00:00Z"), info(idB, "B", "o", "2025-03-05T00:00:00Z")});
    ASSERT_EQ(cache.entries().size(), 2u);
    EXPECT_TRUE(cache.entries().at(*Uuid::fromString(idA)).isDownloaded) << "new entries test the folder";
    EXPECT_FALSE(cache.entries().at(*Uuid::fromString(idB)).isDownloaded);

    // B's folder appears only after its entry exists.
    downloaded("me", "o", idB, "B");
    now = at("2026-03-03T08:00:00Z");
    // The second list holds only B with a new name: A's entry is dropped, B keeps its old download
    // flag but gets the new info and the current clock as lastSyncedAt.
    cache.mergeServerSongs("me", {info(idB, "B2", "o", "2025-03-05T00:00:00Z")});
    const auto& b = cache.entries().at(*Uuid::fromString(idB));
    EXPECT_FALSE(b.isDownloaded) << "a known entry keeps its state until the next scan";
    EXPECT_EQ(b.info.songName, "B2");
    EXPECT_EQ(b.lastSyncedAt, now);
    EXPECT_EQ(cache.entries().size(), 1u);
    EXPECT_EQ(cache.loadCachedSongs("me").size(), 1u) << "A's folder left on disk does not list it again";
    EXPECT_TRUE(cache.entries().at(*Uuid::fromString(idB)).isDownloaded) << "the scan marks B downloaded";

    // The cache file must be readable and writable by its owner only (mode 0600).
    struct stat st {};
    ASSERT_EQ(::stat(cache.cacheFileURL("me").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An empty server list empties `songs` but still stamps lastFetchDate with the clock moved
    // forward above.
    cache.mergeServerSongs("me", {});
    EXPECT_EQ(fileOf("me"), "{\n  \"lastFetchDate\" : \"2026-03-03T08:00:00Z\",\n  \"songs\" : []\n}");
}

TEST_F(Cache, EachUserSeesOnlyTheirOwnEntries) {
    cache.mergeServerSongs("alice", {info(idA, "Alice's", "o", "2025-03-01T00:00:00Z")});
    EXPECT_TRUE(cache.loadCachedSongs("bob").empty());
    // Bob has no entries, so marking a song downloaded for him writes no file for him.
    cache.markDownloaded("bob", *Uuid::fromString(idA));
    EXPECT_FALSE(fs::exists(root.path() / "users" / "bob" / "shared_songs_cache.json"))
        << "alice's entries never reach bob's file";
    EXPECT_EQ(cache.loadCachedSongs("alice").size(), 1u) << "alice's list comes back from her file";
}

// Catches: the cache listing every shared-song folder left on disk, so that a song whose share ended
// or whose owner deleted it comes back under "Shared with Me" (and opens editable) whenever the
// shared-songs request fails: from the folders, and from entries an earlier version's scan wrote.
TEST_F(Cache, OnlyTheServersLastListIsListedWhateverFoldersAreOnDisk) {
    // A third song whose share has ended; its folder is left on disk.
    const char* idC = "CCCCCCCC-0000-4000-8000-000000000003";
    downloaded("me", "o", idA, "A");
    const auto left = downloaded("me", "o", idC, "Share ended");
    // The leftover folder even carries read-write shared metadata, and must still not be listed.
    std::ofstream(left / "shared_metadata.json")
        << encodeSharedMetadata(SharedSongInfo{*Uuid::fromString(idC), "Share ended", "o", std::nullopt, std::nullopt,
                                               std::nullopt, AccessLevel::readWrite, at("2025-03-09T00:00:00Z")});
    // The server lists B first although A was shared earlier, so the sort is checked, not the
    // input order.
    cache.mergeServerSongs("me", {info(idB, "B", "o", "2025-03-05T00:00:00Z"),
                                  info(idA, "A", "o", "2025-03-01T00:00:00Z")});
    EXPECT_FALSE(cache.entries().at(*Uuid::fromString(idB)).isDownloaded);
    downloaded("me", "o", idB, "B"); // opened since the list came

    // Runs the same checks on the cache that merged and on a fresh one that must rebuild the same
    // state from the file alone.
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "from the file" : "in memory");
        SharedSongsCache fresh{&folders, [this] { return now; }};
        auto& c = restarted ? fresh : cache;
        const auto songs = c.loadCachedSongs("me");
        ASSERT_EQ(songs.size(), 2u);
        // B's share time is later than A's, so B comes first.
        EXPECT_EQ(songs[0].songID, *Uuid::fromString(idB)) << "newest share first";
        EXPECT_EQ(songs[1].songID, *Uuid::fromString(idA));
        EXPECT_FALSE(c.entries().contains(*Uuid::fromString(idC)));
        EXPECT_TRUE(c.entries().at(*Uuid::fromString(idB)).isDownloaded) << "a listed song's folder still counts";
    }
    EXPECT_EQ(decodeSharedSongsCache(fileOf("me")).songs.size(), 2u);

    // A file an earlier version wrote, holding an entry its folder scan added (no server ever
    // confirmed it, so it has no lastSyncedAt): still read, that entry not listed.
    SharedSongsCacheData old = decodeSharedSongsCache(fileOf("me"));
    // Appends an entry with isDownloaded true and no lastSyncedAt, the shape a scan-added entry
    // had.
    old.songs.push_back({SharedSongInfo{*Uuid::fromString(idC), "Share ended", "o", std::nullopt, std::nullopt,
                                        std::nullopt, AccessLevel::readWrite, at("2025-03-09T00:00:00Z")},
                         true, std::nullopt});
    // Written with the same private atomic writer the cache uses, so only the content differs from
    // a normal save.
    writePrivateFileAtomically(cache.cacheFileURL("me"), encodeSharedSongsCache(old));
    SharedSongsCache later{&folders, [this] { return now; }};
    const auto songs = later.loadCachedSongs("me");
    ASSERT_EQ(songs.size(), 2u);
    EXPECT_TRUE(std::none_of(songs.begin(), songs.end(),
                             [&](const SharedSongInfo& s) { return s.songID == *Uuid::fromString(idC); }));
}

TEST_F(Cache, ServiceFallsBackToTheCacheAndSavesMetadata) {
    auto api = client();
    SharedSongsClient service(api.get(), &cache, &folders);
    // Every request now authenticates as the read-only user, who is shared exactly one song.
    token = "tok-r";
    const auto fresh = test::await(service.fetchSharedSongs("reader"));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].accessLevel, AccessLevel::read);
    // The owner's display name comes from the server's users map, not from the song.
    EXPECT_EQ(fresh[0].ownerName, "Olivia");

    // Saving puts shared_metadata.json in the folder keyed by owner ID and also flips the cache
    // entry to downloaded.
    service.saveSharedMetadata("reader", fresh[0]);
    const auto folder = folders.sharedSongFolder("reader", "owner", fresh[0].songID);
    EXPECT_EQ(decodeSharedMetadata(readWholeFile(folder / "shared_metadata.json")), fresh[0]);
    EXPECT_TRUE(cache.entries().at(fresh[0].songID).isDownloaded);

    // From here every request is refused with 401.
    server.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        return true;
    };
    EXPECT_EQ(test::await(service.fetchSharedSongs("reader")), fresh) << "a refusal falls back to the cache";
    // The cache has nothing for this user key, so the refusal surfaces as the client's error
    // instead.
    EXPECT_EQ(test::outcome(service.fetchSharedSongs("nobody")), "api notAuthenticated")
        << "with nothing cached the error comes through";
    // A 200 answer whose only song lacks required fields fails to decode.
    server.intercept = [](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content(R"({"songs":[{"songID":"x"}]})", "application/json");
        return true;
    };
    EXPECT_EQ(test::await(service.fetchSharedSongs("reader")), fresh) << "a malformed list falls back too";
    // Neither failed fetch changed the cached entries.
    EXPECT_EQ(cache.entries().size(), 1u);
}

} // namespace
} // namespace qv
