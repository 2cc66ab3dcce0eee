// Plug-in chain edits: their commits, their guards and what they do to a running transport.

#include <gmock/gmock.h>

#include "SoundDoubles.h"

namespace qv::test {
namespace {

using ::testing::ElementsAre;

// Display names in chain order, so whole chains can be compared in one expectation.
std::vector<std::string> names(const std::vector<Plugin>& chain) {
    std::vector<std::string> out;
    for (const auto& p : chain)
        out.push_back(p.displayName);
    return out;
}

// Gathers track and master reorder events alike, as (plugin id, new order) in commit order, so one
// check covers both chains.
std::vector<std::pair<Uuid, std::int64_t>> reorders(const Commit& c) {
    std::vector<std::pair<Uuid, std::int64_t>> out;
    for (const auto& e : c.events) {
        if (const auto* r = e.get<DAWEvent::pluginReordered>()) out.emplace_back(r->id, r->newOrder);
        if (const auto* r = e.get<DAWEvent::masterPluginReordered>()) out.emplace_back(r->id, r->newOrder);
    }
    return out;
}

// Plays from 3.25 and then adds a plug-in. The engine is prepared a second time with the new
// chain, stopped once and sought back to the playhead, and keeps playing.
TEST(ChainEdits, AddWhilePlayingRestartsAtThePlayheadWhilePausedStaysStopped) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->startPlayback();
    p->playbackPositionDidChange(3.25);
    p->addPlugin(ids::audioTrack, 1, 2, 3, "Reverb");
    EXPECT_EQ(head(*p).message, "Add plugin: Reverb");
    EXPECT_TRUE(p->isPlaying());
    EXPECT_EQ(d.engine.prepares, 2) << "the engine is rebuilt with the new chain";
    EXPECT_EQ(d.engine.preparedTracks.at(ids::audioTrack).plugins.size(), 1u);
    EXPECT_EQ(d.engine.seeks.back(), 3.25);
    EXPECT_EQ(d.engine.stops, 1);

    // Once paused, a chain edit does not resume playback: the transport ends stopped and back at
    // 0, not at 4.0.
    p->pausePlayback();
    p->playbackPositionDidChange(4.0);
    p->addMasterPlugin(4, 5, 6, "Limiter");
    EXPECT_EQ(head(*p).message, "Add master plugin: Limiter");
    EXPECT_FALSE(p->isPlaying());
    EXPECT_FALSE(d.engine.isPaused());
    EXPECT_EQ(p->playbackPosition(), 0.0) << "a paused transport is left stopped at 0";
}

TEST(ChainEdits, BypassTogglesWithTwoCommits) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->addPlugin(ids::audioTrack, 1, 2, 3, "EQ");
    const Uuid id = p->getPlugins(ids::audioTrack).at(0).id;
    p->togglePluginBypass(id);
    EXPECT_EQ(head(*p).message, "Bypass plugin: EQ");
    EXPECT_TRUE(p->currentState().plugins.at(id).isBypassed);
    p->togglePluginBypass(id);
    EXPECT_EQ(head(*p).message, "Enable plugin: EQ");
    EXPECT_FALSE(p->currentState().plugins.at(id).isBypassed);
}

// Removing A (order 0) leaves B at 1 and C at 2. D takes one past the largest order, 3, not the
// plug-in count, which would give a second 2.
TEST(ChainEdits, ANewPluginGoesAfterTheLastWhateverTheGaps) {
    SoundDoubles d;
    auto p = loadedSong(d);
    for (const char* name : {"A", "B", "C"})
        p->addPlugin(ids::audioTrack, 1, 2, 3, name);
    p->removePlugin(p->getPlugins(ids::audioTrack).at(0).id);
    p->addPlugin(ids::audioTrack, 1, 2, 3, "D");
    EXPECT_EQ(p->currentState().plugins.at(head(*p).events[0].get<DAWEvent::pluginAdded>()->id).order, 3)
        << "after B(1) and C(2), not a second 2";
    EXPECT_THAT(names(p->getPlugins(ids::audioTrack)), ElementsAre("B", "C", "D"));
    p->addMasterPlugin(1, 1, 1, "M1");
    p->addMasterPlugin(1, 1, 1, "M2");
    EXPECT_THAT(names(p->currentState().masterPlugins()), ElementsAre("M1", "M2"));
}

// Only plug-ins whose index changes get a reorder event. Moving index 0 to 2 turns A, B, C into B,
// C, A: B gets 0, C gets 1 and A gets 2. Moving 2 to 1 gives A, C, B: C gets 1 and B gets 2, and A
// gets no event.
TEST(ChainEdits, ReorderRenumbersOnlyWhatMoves) {
    struct Case {
        std::ptrdiff_t from, to;
        std::vector<std::string> order;
        std::vector<int> events; // indexes into A, B, C with their new orders as pairs
    };
    for (const bool master : {false, true}) {
        for (const Case& c : {Case{0, 2, {"B", "C", "A"}, {1, 0, 2, 1, 0, 2}}, Case{2, 1, {"A", "C", "B"}, {2, 1, 1, 2}}}) {
            SoundDoubles d;
            auto p = loadedSong(d);
            for (const char* name : {"A", "B", "C"})
                master ? p->addMasterPlugin(1, 2, 3, name) : p->addPlugin(ids::audioTrack, 1, 2, 3, name);
            const auto before = master ? p->currentState().masterPlugins() : p->getPlugins(ids::audioTrack);
            master ? p->reorderMasterPlugins(c.from, c.to) : p->reorderPlugins(ids::audioTrack, c.from, c.to);
            EXPECT_EQ(head(*p).message, master ? "Reorder master plugins" : "Reorder plugins");
            std::vector<std::pair<Uuid, std::int64_t>> expected;
            for (std::size_t i = 0; i < c.events.size(); i += 2)
                expected.emplace_back(before[static_cast<std::size_t>(c.events[i])].id, c.events[i + 1]);
            EXPECT_EQ(reorders(head(*p)), expected) << master << c.from << c.to;
            EXPECT_EQ(names(master ? p->currentState().masterPlugins() : p->getPlugins(ids::audioTrack)), c.order);
        }
    }
}

// Each call below hits a guard and must commit nothing: a same-index move, a negative index, an
// index past the two track plug-ins, a master move past its single plug-in, master operations on a
// track plug-in, a missing track or plug-in, and instrument operations on a track with no
// instrument.
TEST(ChainEdits, GuardsCommitNothing) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->addPlugin(ids::audioTrack, 1, 2, 3, "A");
    p->addPlugin(ids::audioTrack, 1, 2, 3, "B");
    p->addMasterPlugin(1, 2, 3, "M");
    const Uuid trackPlugin = p->getPlugins(ids::audioTrack).at(0).id;
    const auto commits = commitCount(*p);
    p->reorderPlugins(ids::audioTrack, 1, 1);
    p->reorderPlugins(ids::audioTrack, -1, 0);
    p->reorderPlugins(ids::audioTrack, 0, 2);
    p->reorderMasterPlugins(0, 1);
    p->removeMasterPlugin(trackPlugin);
    p->toggleMasterPluginBypass(trackPlugin);
    p->saveMasterPluginPreset(trackPlugin, {1, 2});
    p->addPlugin(ids::missing, 1, 2, 3, "X");
    p->removePlugin(ids::missing);
    p->removeInstrumentPlugin(ids::midiTrack);
    p->saveInstrumentPreset(ids::midiTrack, {1});
    EXPECT_EQ(commitCount(*p), commits);

    // The guards are one-sided: removePlugin accepts a master plug-in.
    const Uuid masterPlugin = p->currentState().masterPlugins().at(0).id;
    p->removePlugin(masterPlugin);
    EXPECT_EQ(head(*p).message, "Remove plugin: M") << "the track operation takes any plug-in";
}

// Setting an instrument where one exists commits a removal and then the set. The removal's parent
// is the first set, and playback restarts only once, after both commits, at the playhead of 1.5.
TEST(ChainEdits, ReplacingAnInstrumentIsTwoCommitsAndOneRestart) {
    SoundDoubles d;
    auto p = loadedSong(d);
    p->setInstrumentPlugin(ids::midiTrack, 1, 2, 3, "Piano");
    EXPECT_EQ(head(*p).message, "Set instrument: Piano");
    const auto first = head(*p).id;
    p->startPlayback();
    p->playbackPositionDidChange(1.5);
    const int plays = d.engine.plays;
    p->setInstrumentPlugin(ids::midiTrack, 4, 5, 6, "Organ");
    const Commit set = head(*p);
    EXPECT_EQ(set.message, "Set instrument: Organ");
    const Commit removal = *p->dag().getCommit(set.parentIDs.at(0));
    EXPECT_EQ(removal.message, "Remove instrument plugin");
    EXPECT_EQ(removal.parentIDs.at(0), first);
    EXPECT_EQ(d.engine.plays, plays + 1) << "one restart after both commits";
    EXPECT_EQ(d.midiEngine.lastPosition, 1.5);
    ASSERT_TRUE(p->currentState().tracks.at(ids::midiTrack).instrumentPluginID);
    const Uuid instrument = *p->currentState().tracks.at(ids::midiTrack).instrumentPluginID;
    EXPECT_EQ(p->currentState().plugins.at(instrument).displayName, "Organ");
    // The instrument lives in the track's instrumentPluginID, not in the effect chain that
    // getPlugins returns.
    EXPECT_TRUE(p->getPlugins(ids::midiTrack).empty()) << "the instrument is not in the effect chain";

    p->saveInstrumentPreset(ids::midiTrack, {9, 8});
    EXPECT_EQ(head(*p).message, "Save instrument preset");
    EXPECT_EQ(p->currentState().plugins.at(instrument).presetData, (Bytes{9, 8}));
}

} // namespace
} // namespace qv::test
