/*
 * Tests the user-defaults stores, the process-wide defaults switch, and the per-track
 * input-channel store with its labels. The same typed-value checks run on the in-memory store and
 * the settings-file store, and the file store is then reopened to show its values persist. The
 * input-channel store is a QObject whose change signal is recorded through a lambda, and the store
 * is reopened from its file to show the records outlive it.
 */
#include <QObject>

#include "StorageFixtures.h"
#include "storage/TrackInputSettings.h"

namespace qv::test {
namespace {

using Settings = StorageTest;

// Both kinds of user defaults keep typed values by key; a missing flag reads false.
void exercise(UserDefaults& d) {
    EXPECT_FALSE(d.boolValue("defaultSongSeeded_v0"));
    EXPECT_FALSE(d.contains("defaultSongSeeded_v0"));
    d.setBool("defaultSongSeeded_v0", true);
    d.setString("lastOpenedSongID", "6E1B8C8A-2C3B-4F55-9A9B-0B1E7C2D3F40");
    d.setStringList("SyncService.syncedFragments", {"A", "B"});
    // The one-element and empty lists are checked separately, and each must come back as a list of
    // the same size.
    d.setStringList("one", {"only"});
    d.setStringList("none", {});
    // This value lies outside the 32-bit range, so the stores must keep integers as 64-bit.
    d.setInt("count", -9000000000);
    d.setDouble("ratio", 0.25);
    EXPECT_TRUE(d.boolValue("defaultSongSeeded_v0"));
    EXPECT_EQ(d.stringValue("lastOpenedSongID"), "6E1B8C8A-2C3B-4F55-9A9B-0B1E7C2D3F40");
    EXPECT_EQ(d.stringList("SyncService.syncedFragments"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(d.stringList("one"), std::vector<std::string>{"only"});
    EXPECT_EQ(d.stringList("none"), std::vector<std::string>{});
    EXPECT_EQ(d.intValue("count"), -9000000000);
    EXPECT_EQ(d.doubleValue("ratio"), 0.25);
    EXPECT_FALSE(d.stringValue("missing"));
    d.remove("lastOpenedSongID");
    EXPECT_FALSE(d.contains("lastOpenedSongID"));
}

TEST_F(Settings, UserDefaultsKeepTypedValuesAndThePlatformStoreKeepsThemAcrossRuns) {
    InMemoryUserDefaults memory;
    exercise(memory);

    const fs::path file = root / "settings.ini";
    {
        QSettingsUserDefaults platform(file);
        exercise(platform);
    }
    QSettingsUserDefaults reopened(file);
    EXPECT_TRUE(reopened.boolValue("defaultSongSeeded_v0"));
    EXPECT_EQ(reopened.stringList("SyncService.syncedFragments"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(reopened.stringList("one"), std::vector<std::string>{"only"});
    EXPECT_EQ(reopened.intValue("count"), -9000000000);
    EXPECT_FALSE(reopened.contains("lastOpenedSongID"));
}

TEST_F(Settings, TheProcessWideDefaultsCanBeReplaced) {
    InMemoryUserDefaults other;
    // setUserDefaults swaps what userDefaults() returns; writes then reach the replacement and
    // leave the fixture's defaults untouched.
    setUserDefaults(&other);
    userDefaults().setBool("x", true);
    EXPECT_TRUE(other.boolValue("x"));
    EXPECT_FALSE(defaults.contains("x"));
}

TEST_F(Settings, TrackInputSettingsHoldOneRecordPerTrackAndOutliveTheStore) {
    const Uuid guitar = Uuid::random(), vocals = Uuid::random(), keys = Uuid::random();
    const fs::path file = root / "store" / "TrackInputSettings.sqlite";
    {
        TrackInputSettingsStore store(file);
        std::vector<std::pair<Uuid, qint64>> notified;
        QObject::connect(&store, &TrackInputSettingsStore::inputChannelChanged,
                         [&](const Uuid& id, qint64 channel) { notified.emplace_back(id, channel); });
        EXPECT_EQ(store.inputChannel(guitar), 0);
        EXPECT_EQ(store.recordingInputChannel({}), 0);
        // Setting the same channel twice still counts: three calls give three notifications, while
        // all() keeps only one record per track.
        store.setInputChannel(guitar, 2);
        store.setInputChannel(guitar, 2);
        store.setInputChannel(vocals, 5);
        EXPECT_EQ(store.all().size(), 2u);
        EXPECT_EQ(store.record(guitar), (TrackInputSettings{guitar, 2}));
        EXPECT_EQ(notified.size(), 3u);
        EXPECT_EQ(notified.back(), (std::pair<Uuid, qint64>{vocals, 5}));
        // The recording takes the channel of the first armed track it is given.
        EXPECT_EQ(store.recordingInputChannel({vocals, guitar}), 5);
        // Only the first track in the list is consulted: keys has no record, so the result is 0
        // even though vocals has channel 5; an empty list also gives 0.
        EXPECT_EQ(store.recordingInputChannel({keys, vocals}), 0);
    }
    TrackInputSettingsStore reopened(file);
    EXPECT_EQ(reopened.inputChannel(guitar), 2);
    EXPECT_EQ(reopened.inputChannel(vocals), 5);

    // The temporary store starts empty, with no records from the file used above.
    auto temporary = TrackInputSettingsStore::temporary();
    EXPECT_TRUE(temporary->all().empty());
}

TEST(InputChannelLabel, NamesTheDevicesChannelOrCountsFromOne) {
    const std::vector<std::string> names{"Mic 1", "Mic 2", "Line"};
    // An index within the device's names gives that name; otherwise the label counts from one, so
    // 3 gives Input 4 and -1 gives Input 0.
    EXPECT_EQ(inputChannelLabel(0, names), "Mic 1");
    EXPECT_EQ(inputChannelLabel(2, names), "Line");
    EXPECT_EQ(inputChannelLabel(3, names), "Input 4");
    EXPECT_EQ(inputChannelLabel(0, {}), "Input 1");
    EXPECT_EQ(inputChannelLabel(-1, names), "Input 0");
}

TEST(TrackInputSettingsStoreFailure, AStoreThatCannotBeCreatedIsAnError) {
    // The constructor fails with StorageError when the file cannot be created at the given path.
    EXPECT_THROW(TrackInputSettingsStore(fs::path("/proc/self/no/such/TrackInputSettings.sqlite")),
                 StorageError);
}

} // namespace
} // namespace qv::test
