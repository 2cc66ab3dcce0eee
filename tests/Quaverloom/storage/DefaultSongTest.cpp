/*
 * Tests the seeding of a bundled default song into a user's songs folder. The fixture points the
 * resource lookup at a folder given at build time and calls
 * DatabaseManager::seedDefaultSongIfNeeded directly. Each test then checks the listed songs, the
 * written record, the per-installation flag in defaults and the audio files. SetUp sets the
 * override after the base setup, and TearDown clears it before the base teardown, so an override
 * set inside one test does not reach the next. The failure cases damage a copy of the resource and
 * expect an Error with nothing left behind.
 */
#include <cmath>

#include "StorageFixtures.h"
#include "storage/DatabaseManager.h"

namespace qv::test {
namespace {

class DefaultSong : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        // Seeding reads this resource folder. Tests that need a missing or damaged resource
        // replace it with a later call.
        setDefaultSongResourceOverride(fs::path(QV_DEFAULT_SONG_DIR));
    }
    void TearDown() override {
        // Clearing the override before the base teardown keeps a resource path set in one test out
        // of the next.
        setDefaultSongResourceOverride(std::nullopt);
        StorageTest::TearDown();
    }
    // Seeds with the shared connection provider. Some tests call this twice to check that seeding
    // happens only once.
    void seed() {
        DatabaseManager::seedDefaultSongIfNeeded(user, folders, DatabaseConnectionProvider::shared());
    }
    // Lists what lies below the user's songs folder through treeOf, so an empty result means
    // seeding left nothing there.
    std::vector<std::string> songFolders() { return treeOf(folders.songsFolder(user.id)); }

    const UserProfile user{"device-6E1B8C8A-2C3B-4F55-9A9B-0B1E7C2D3F40"};
};

// RMS of a 16-bit mono PCM WAV's samples, or a negative value when the file is not one.
double wavLevel(const fs::path& file) {
    // The check expects a 44-byte header with "RIFF" at 0, "WAVEfmt " at 8 and the "data" id at
    // 36. A file with other chunks before the data gives -1.
    const std::string bytes = readText(file);
    if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 8, "WAVEfmt ") != 0 ||
        bytes.compare(36, 4, "data") != 0)
        return -1;
    double sum = 0;
    // Samples are 16-bit pairs after the header, and an odd trailing byte is dropped. For example,
    // 49 bytes give (49 - 44) / 2 = 2 samples.
    const std::size_t count = (bytes.size() - 44) / 2;
    for (std::size_t i = 0; i < count; ++i) {
        // Low byte, then high byte shifted by 8, cast to int16_t so that values above 32767 turn
        // negative. For example, bytes 0x00 0x80 give -32768.
        const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(bytes[44 + 2 * i]) |
                                                 static_cast<unsigned char>(bytes[45 + 2 * i]) << 8);
        // Scaling by 32768 puts each sample in [-1, 1) before squaring, so a full-scale -32768
        // adds exactly 1.
        sum += (s / 32768.0) * (s / 32768.0);
    }
    // A header with no samples gives 0 rather than dividing by zero. The caller's 0.01 threshold
    // then rejects it like silent audio.
    return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

TEST_F(DefaultSong, TheFirstLoadSeedsACompleteSongOwnedByTheUser) {
    // Taken before seeding so the record's update time can be shown to come from this seeding and
    // not from the resource.
    const Date before = Date::now();
    seed();
    EXPECT_TRUE(defaults.boolValue("defaultSongSeeded_v0"));
    const auto listed = service.loadProjects(user);
    ASSERT_EQ(listed.size(), 1u);
    const StoredSong& song = listed[0];
    // treeOf counts nested entries, so a songs folder holding only this song folder has exactly
    // one entry more than the song folder itself.
    EXPECT_EQ(songFolders().size(), treeOf(song.folder).size() + 1); // nothing beside the one song folder

    const SongMetadata resource = readSongMetadata(fs::path(QV_DEFAULT_SONG_DIR) / "metadata.json");
    const SongMetadata record = readSongMetadata(folders.metadataURL(song.folder));
    EXPECT_EQ(record.id, song.id);
    // The seeded song gets a fresh id. Name, creation time and fragment file names are carried
    // over unchanged.
    EXPECT_NE(record.id, resource.id);
    EXPECT_EQ(record.name, resource.name);
    EXPECT_EQ(record.createdAt, resource.createdAt);
    EXPECT_EQ(record.fragmentFileNames, resource.fragmentFileNames);
    // Comparing against the whole second allows for a record date stored without its fraction.
    EXPECT_GE(record.updatedAt.secondsSince2001, std::floor(before.secondsSince2001));
    EXPECT_EQ(song.folder, folders.songFolder(user.id, song.id));

    // Every commit and every branch is reassigned to the seeding user.
    for (const auto& [id, commit] : song.history.commits)
        EXPECT_EQ(commit.authorID, user.id);
    for (const auto& [name, branch] : song.history.branches)
        EXPECT_EQ(branch.creatorID, user.id);
    // The snapshot is looked up at the current branch's head, so the resource must hold a snapshot
    // there.
    const auto& head = song.history.branches.at(song.currentBranchName).headCommitID;
    const ProjectState& state = song.history.snapshots.at(head).state;
    ASSERT_TRUE(state.song);
    EXPECT_EQ(state.tracks.size(), 3u);
    ASSERT_EQ(state.fragments.size(), 3u);
    for (const auto& [id, fragment] : state.fragments) {
        // Each fragment's file must be a plain WAV with audible content. The -1 that wavLevel
        // returns for anything else also fails this check.
        EXPECT_GT(wavLevel(fragmentFilePath(song.folder, fragment.audioFileURL)), 0.01)
            << fragment.audioFileURL;
        // The record's map is keyed by the fragment id in string form and gives the same file name
        // as the snapshot.
        EXPECT_EQ(record.fragmentFileNames->at(id.toString()), fragment.audioFileURL);
    }
}

TEST_F(DefaultSong, SeedingHappensOncePerInstallation) {
    seed();
    const auto first = service.loadProjects(user);
    ASSERT_EQ(first.size(), 1u);
    service.deleteProject(user.id, first[0].id);
    // The flag is already set, so this second call adds nothing back after the deletion.
    seed();
    EXPECT_TRUE(service.loadProjects(user).empty());
    EXPECT_TRUE(songFolders().empty());
}

TEST_F(DefaultSong, WithoutTheResourceNothingHappensAndTheNextLoadTriesAgain) {
    // A path that does not exist acts as a missing resource. Seeding returns quietly without the
    // flag, so a later load tries again.
    setDefaultSongResourceOverride(root / "missing");
    seed();
    // contains, rather than boolValue, shows that the flag was never written, not merely written
    // as false.
    EXPECT_FALSE(defaults.contains("defaultSongSeeded_v0"));
    EXPECT_TRUE(songFolders().empty());
}

TEST_F(DefaultSong, AFailedSeedingLeavesNothingBehind) {
    struct Case {
        const char* what;
        void (*damage)(const fs::path& resource);
    };
    // Three kinds of damage: a record lacking required fields, a database without its commits
    // table, and no database at all.
    const std::vector<Case> cases = {
        {"undecodable record", [](const fs::path& r) { writeText(r / "metadata.json", "{\"id\": 1}"); }},
        {"database without commits",
         [](const fs::path& r) {
             SQLite::Database(r / "song.sqlite", SQLite::OPEN_READWRITE).exec("DROP TABLE commits");
         }},
        {"no database", [](const fs::path& r) { fs::remove(r / "song.sqlite"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path resource = root / "resource";
        // Each case starts from a fresh copy, so damage from one case cannot leak into the next.
        fs::remove_all(resource);
        fs::copy(QV_DEFAULT_SONG_DIR, resource, fs::copy_options::recursive);
        c.damage(resource);
        setDefaultSongResourceOverride(resource);
        // Each failure throws and leaves neither a song folder nor the flag, so a later seeding
        // can try again.
        EXPECT_THROW(seed(), Error);
        EXPECT_TRUE(songFolders().empty());
        EXPECT_FALSE(defaults.boolValue("defaultSongSeeded_v0"));
    }
    // A copy left by a killed seeding is cleared by the next one.
    fs::create_directories(folders.songsFolder(user.id) / ".seeding-left-over" / "audio");
    // With the intact resource back, the same call must clear the leftover folder as well as add
    // the song.
    setDefaultSongResourceOverride(fs::path(QV_DEFAULT_SONG_DIR));
    seed();
    EXPECT_EQ(service.loadProjects(user).size(), 1u);
    // No entry anywhere below the songs folder may keep the temporary seeding prefix.
    for (const auto& entry : songFolders())
        EXPECT_EQ(entry.find(".seeding"), std::string::npos) << entry;
}

} // namespace
} // namespace qv::test
