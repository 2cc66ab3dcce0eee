#include <gtest/gtest.h>

#include <optional>

#include <cmath>
#include <limits>
#include <set>

#include "song/SongScreenRules.h"

namespace qv {
namespace {

enum class Phase { notLoaded, stopped, playing, paused, countingIn, recording };

TransportInputs inputs(Phase phase, bool armed, bool readOnly) {
    TransportInputs in;
    in.isLoaded = phase != Phase::notLoaded;
    in.isPlaying = phase == Phase::playing;
    in.isPaused = phase == Phase::paused;
    in.isCountingIn = phase == Phase::countingIn;
    in.isRecording = phase == Phase::recording;
    in.hasContent = true;
    in.hasArmedTracks = armed;
    in.hasActiveTracks = true;
    in.isEditingRestricted = readOnly;
    return in;
}

// Catches: a transport button enabled in a state where its action is refused or harmful (Stop
// during a recording, Record while playing, Play before the song loaded, Record on a read-only song).
TEST(TransportRules, EnablingOverEveryStateArmingAndReadOnly) {
    struct Row {
        Phase phase;
        bool stop, play, recordWhenArmed, recordUnarmed, compactStop;
        PlayAction space;
    };
    const Row rows[] = {
        {Phase::notLoaded, true, false, true, false, false, PlayAction::none},
        {Phase::stopped, true, true, true, false, true, PlayAction::play},
        {Phase::playing, true, true, false, false, true, PlayAction::pause},
        {Phase::paused, true, true, true, false, true, PlayAction::resume},
        {Phase::countingIn, false, false, true, true, false, PlayAction::none},
        {Phase::recording, false, false, true, true, false, PlayAction::none},
    };
    for (const auto& row : rows)
        for (const bool armed : {false, true})
            for (const bool readOnly : {false, true}) {
                SCOPED_TRACE(testing::Message() << "phase " << static_cast<int>(row.phase) << " armed " << armed
                                                << " readOnly " << readOnly);
                const auto in = inputs(row.phase, armed, readOnly);
                const auto full = transportButtons(in);
                const auto compact = compactTransportButtons(in);
                EXPECT_EQ(full.stopEnabled, row.stop);
                EXPECT_EQ(compact.stopEnabled, row.compactStop);
                EXPECT_EQ(full.playEnabled, row.play);
                EXPECT_EQ(compact.playEnabled, row.play);
                const bool record = !readOnly && (armed ? row.recordWhenArmed : row.recordUnarmed);
                EXPECT_EQ(full.recordEnabled, record);
                EXPECT_EQ(compact.recordEnabled, record);
                EXPECT_EQ(full.recordShown, !readOnly);
                EXPECT_EQ(full.showArmHint, !readOnly && !armed);
                EXPECT_FALSE(compact.showArmHint);
                EXPECT_EQ(spaceBarAction(in), row.space);
            }
}

// Catches: Play or the space bar starting a song with nothing to play, or the arm hint shown for a
// song without tracks.
TEST(TransportRules, NoContentDisablesPlayAndNoTracksHidesTheHint) {
    auto in = inputs(Phase::stopped, false, false);
    in.hasContent = false;
    in.hasActiveTracks = false;
    EXPECT_FALSE(transportButtons(in).playEnabled);
    EXPECT_EQ(spaceBarAction(in), PlayAction::none);
    EXPECT_FALSE(transportButtons(in).showArmHint);
}

// Catches: a shared song's older commit left editable (edits on a head the user does not see),
// protection applied to own songs, or the rules evaluated in the wrong order.
TEST(ReadOnlyRule, RulesAndBannersInOrder) {
    struct Row {
        const char* name;
        ReadOnlyInputs in;
        bool restricted;
        Banner banner;
    };
    const auto shared = [](AccessLevel level, bool checkedOut, bool isProtected, const char* creator) {
        ReadOnlyInputs in;
        in.sharedAccess = level;
        in.hasCheckedOutCommit = checkedOut;
        in.isMainBranchProtected = isProtected;
        in.currentBranchCreatorID = creator;
        in.userID = "me";
        return in;
    };
    ReadOnlyInputs own;
    own.userID = "me";
    own.currentBranchCreatorID = "someone";
    ReadOnlyInputs ownOld = own;
    ownOld.hasCheckedOutCommit = true;
    ReadOnlyInputs ownProtected = own;
    ownProtected.isMainBranchProtected = true;
    ReadOnlyInputs unknown = shared(AccessLevel::owner, false, false, "me");
    unknown.hasUnknownEvents = true;
    ReadOnlyInputs noBranch = shared(AccessLevel::readWrite, false, true, "x");
    noBranch.currentBranchCreatorID.reset();
    const Row rows[] = {
        {"own at head", own, false, Banner::none},
        {"own older commit", ownOld, true, Banner::olderVersion},
        {"own protected never counts", ownProtected, false, Banner::none},
        {"unknown events", unknown, true, Banner::none},
        // A reader is offered nothing the server refuses: no branch, wherever it stands.
        {"shared read", shared(AccessLevel::read, false, false, "me"), true, Banner::readOnly},
        {"shared read, protected, other creator", shared(AccessLevel::read, false, true, "x"), true, Banner::readOnly},
        {"shared read, older commit", shared(AccessLevel::read, true, false, "me"), true, Banner::readOnly},
        {"shared read_write", shared(AccessLevel::readWrite, false, false, "x"), false, Banner::none},
        {"shared protected, other creator", shared(AccessLevel::readWrite, false, true, "x"), true,
         Banner::protectedBranch},
        {"shared protected, own branch", shared(AccessLevel::readWrite, false, true, "me"), false, Banner::none},
        {"shared protected, no branch", noBranch, false, Banner::none},
        {"shared owner, older commit", shared(AccessLevel::owner, true, false, "me"), true, Banner::olderVersion},
        {"shared older commit on protected branch", shared(AccessLevel::readWrite, true, true, "x"), true,
         Banner::olderVersion},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isEditingRestricted(row.in), row.restricted) << row.name;
        EXPECT_EQ(bannerFor(row.in), row.banner) << row.name;
    }
}

// Catches: meters that fill on silence, miss NaN, or colour the peak at the wrong thresholds.
TEST(MeterRules, RatiosAndPeakColours) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(meterRatio(-inf), 0.0);
    EXPECT_EQ(meterRatio(-60.f), 0.0);
    EXPECT_EQ(meterRatio(-90.f), 0.0);
    EXPECT_NEAR(meterRatio(-59.f), 1.0 / 60.0, 1e-12);
    EXPECT_NEAR(meterRatio(-30.f), 0.5, 1e-12);
    EXPECT_EQ(meterRatio(3.f), 1.0);
    EXPECT_EQ(meterRatio(nan), 1.0);
    EXPECT_EQ(peakColor(0.0), PeakColor::none);
    EXPECT_EQ(peakColor(0.01), PeakColor::none);
    EXPECT_EQ(peakColor(meterRatio(-59.f)), PeakColor::green);
    EXPECT_EQ(peakColor(meterRatio(-18.f)), PeakColor::green);
    EXPECT_EQ(peakColor(meterRatio(-17.f)), PeakColor::yellow);
    EXPECT_EQ(peakColor(meterRatio(-6.f)), PeakColor::yellow);
    EXPECT_EQ(peakColor(meterRatio(-5.f)), PeakColor::red);
    EXPECT_EQ(peakColor(meterRatio(nan)), PeakColor::red);
}

// Catches: a fader that cannot reach silence, exceeds +6 dB, or prints the readout wrongly.
TEST(FaderRules, DecibelGainMappingAndReadout) {
    EXPECT_EQ(gainToDB(0.0), -60.0);
    EXPECT_EQ(gainToDB(0.001), -60.0);
    EXPECT_NEAR(gainToDB(1.0), 0.0, 1e-12);
    EXPECT_EQ(gainToDB(3.0), 6.0);
    EXPECT_EQ(gainToDB(std::numeric_limits<double>::quiet_NaN()), -60.0);
    EXPECT_EQ(dbToGain(-60.0), 0.0);
    EXPECT_EQ(dbToGain(-70.0), 0.0);
    EXPECT_NEAR(dbToGain(6.0), 1.99526, 1e-5);
    EXPECT_NEAR(dbToGain(gainToDB(0.5)), 0.5, 1e-12);
    EXPECT_EQ(faderReadout(-60.0), "-\u221e dB");
    EXPECT_EQ(faderReadout(0.0), "0 dB");
    EXPECT_EQ(faderReadout(-0.3), "-0 dB");
    EXPECT_EQ(faderReadout(6.0), "6 dB");
    const auto bottom = faderGeometry(-60.0, 120), top = faderGeometry(6.0, 120);
    EXPECT_DOUBLE_EQ(bottom.knobCentreY, 112.0);
    EXPECT_DOUBLE_EQ(top.knobCentreY, 8.0);
    EXPECT_DOUBLE_EQ(top.levelHeight - bottom.levelHeight, 104.0);
}

// Catches: a drag that commits on every movement, commits twice, writes nothing on a plain click,
// or reacts while disabled.
TEST(FaderRules, DragPreviewsThenWritesAndCommitsOnce) {
    std::vector<std::string> calls;
    FaderDrag drag;
    drag.onPreview = [&](double g) { calls.push_back("preview " + std::to_string(g)); };
    drag.write = [&](double g) { calls.push_back("write " + std::to_string(g)); };
    drag.onCommit = [&] { calls.push_back("commit"); };
    drag.move(60, 120);
    drag.move(0, 120);
    drag.move(-40, 120);
    EXPECT_TRUE(drag.isDragging());
    EXPECT_EQ(drag.currentDB(0.0), 6.0);
    drag.end();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "preview " + std::to_string(dbToGain(-27.0)));
    EXPECT_EQ(calls[3], "write " + std::to_string(dbToGain(6.0)));
    EXPECT_EQ(calls[4], "commit");
    EXPECT_FALSE(drag.isDragging());

    calls.clear();
    drag.move(120, 120); // a click at the bottom: exactly silence
    drag.end();
    EXPECT_EQ(calls, (std::vector<std::string>{"preview 0.000000", "write 0.000000", "commit"}));

    calls.clear();
    drag.isDisabled = true;
    drag.move(10, 120);
    drag.end();
    EXPECT_TRUE(calls.empty());
}

// Catches: key steps that drift off whole decibels, leave the fader's range, start a drag (and so a
// commit) where the fader cannot move, or react while disabled.
TEST(FaderRules, KeyStepsGoByWholeDecibelsWithinTheRange) {
    const struct {
        double fromDB;
        std::vector<int> steps;
        std::optional<double> endsAt; // none: no drag started
    } cases[] = {
        {0, {1}, 1},
        {3, {-1}, 2}, // whole decibels stored as gains read back a hair off them
        {-3, {-1}, -4},
        {-7, {1}, -6},
        {-17, {-1}, -18},
        {3.5, {1}, 4},
        {3.5, {-1}, 3},
        {-1.94, {-1, -1, -1}, -4},
        {5.2, {6}, 6},
        {6, {1}, std::nullopt},
        {-60, {-6}, std::nullopt},
        {-60, {1}, -59},
        {-59.5, {-1}, -60},
    };
    for (const auto& c : cases) {
        std::vector<double> previews;
        int writes = 0;
        FaderDrag drag;
        drag.onPreview = [&](double g) { previews.push_back(g); };
        drag.write = [&](double) { ++writes; };
        const double gain = dbToGain(c.fromDB);
        for (const int s : c.steps)
            drag.step(s, gain);
        EXPECT_EQ(drag.isDragging(), c.endsAt.has_value()) << c.fromDB;
        if (!c.endsAt) {
            EXPECT_TRUE(previews.empty());
            continue;
        }
        EXPECT_EQ(drag.dragDB(), *c.endsAt) << c.fromDB;
        EXPECT_EQ(previews.size(), c.steps.size()) << "one preview a key press";
        EXPECT_EQ(writes, 0) << "written only when the keys end";
        drag.end();
        EXPECT_EQ(writes, 1);
    }
    FaderDrag disabled;
    disabled.isDisabled = true;
    disabled.step(1, 1.0);
    EXPECT_FALSE(disabled.isDragging());
}

// Catches: a deleted track's date shown in long units, in the wrong direction, or for no date.
TEST(DeletedTracks, RelativeTimeInShortUnits) {
    const Date now{1000000};
    EXPECT_EQ(deletedTimeText(std::nullopt, now, "en_US"), "");
    EXPECT_EQ(deletedTimeText(Date{now.secondsSince2001 - 5 * 60}, now, "en_US"), "5 min. ago");
    EXPECT_EQ(deletedTimeText(Date{now.secondsSince2001 - 3 * 3600}, now, "en_US"), "3 hr. ago");
    EXPECT_EQ(deletedTimeText(Date{now.secondsSince2001 - 2 * 86400}, now, "en_US"), "2 days ago");
    EXPECT_EQ(deletedTimeText(Date{now.secondsSince2001 - 20}, now, "en_US"), "20 sec. ago");
}

// Catches: deleted tracks listed oldest first, or active tracks listed among them.
TEST(DeletedTracks, NewestFirst) {
    ProjectState state;
    auto add = [&](const char* name, std::optional<Date> deleted) {
        ProjectState::Track t;
        t.id = Uuid::random();
        t.name = name;
        t.deletedAt = deleted;
        state.tracks[t.id] = t;
    };
    add("old", Date{10});
    add("new", Date{30});
    add("middle", Date{20});
    add("active", std::nullopt);
    std::vector<std::string> names;
    for (const auto& t : deletedTracksNewestFirst(state))
        names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"new", "middle", "old"}));
}

// Catches: instruments and effects mixed up, master plug-ins without "Master", or plug-ins of
// stale ids listed.
TEST(MissingPlugins, GroupedWithTrackLabels) {
    ProjectState state;
    ProjectState::Track drums;
    drums.id = Uuid::random();
    drums.name = "Drums";
    state.tracks[drums.id] = drums;
    auto plugin = [&](const char* name, Uuid track, std::int64_t order) {
        Plugin p;
        p.id = Uuid::random();
        p.trackID = track;
        p.order = order;
        p.displayName = name;
        state.plugins[p.id] = p;
        return p.id;
    };
    const auto synth = plugin("Synth", drums.id, -1);
    const auto reverb = plugin("Reverb", Plugin::masterTrackID, 0);
    const auto orphan = plugin("Orphan", Uuid::random(), 2);
    const auto groups = groupMissingPlugins({synth, reverb, orphan, Uuid::random()}, state);
    ASSERT_EQ(groups.instruments.size(), 1u);
    EXPECT_EQ(groups.instruments[0].trackLabel, "Drums");
    ASSERT_EQ(groups.effects.size(), 2u);
    for (const auto& e : groups.effects) {
        if (e.plugin.id == reverb) { EXPECT_EQ(e.trackLabel, "Master"); }
        if (e.plugin.id == orphan) { EXPECT_FALSE(e.trackLabel); }
    }
    EXPECT_TRUE(opensMissingPluginsSheet(true, false));
    EXPECT_FALSE(opensMissingPluginsSheet(false, false));
    EXPECT_FALSE(opensMissingPluginsSheet(true, true));
}

// Catches: a decomposed accent refused, or trimming/case folding that deletes a song whose name
// was not typed exactly.
TEST(DeleteConfirmation, CanonicalEquivalenceWithoutTrimmingOrCaseFolding) {
    const std::string composed = "Caf\u00e9 Song";
    const std::string decomposed = "Cafe\u0301 Song";
    EXPECT_TRUE(deleteNameMatches(decomposed, composed));
    EXPECT_TRUE(deleteNameMatches(composed, decomposed));
    EXPECT_FALSE(deleteNameMatches("caf\u00e9 song", composed));
    EXPECT_FALSE(deleteNameMatches(composed + " ", composed));
    EXPECT_FALSE(deleteNameMatches(" " + composed, composed));
    EXPECT_FALSE(showsDeleteMismatch("", composed));
    EXPECT_TRUE(showsDeleteMismatch("Caf", composed));
    EXPECT_FALSE(showsDeleteMismatch(decomposed, composed));
}

// Catches: a division by a zero total, truncation that rounds, labels for the wrong counts.
TEST(ScreenTexts, ProgressLabelsAndNames) {
    EXPECT_EQ(exportFraction(3, 0), 0.0);
    EXPECT_EQ(exportFraction(1, 4), 0.25);
    EXPECT_EQ(isolationProgressText(0.0), "Isolating vocals 0%");
    EXPECT_EQ(isolationProgressText(0.425), "Isolating vocals 42%");
    EXPECT_EQ(isolationProgressText(0.999), "Isolating vocals 99%");
    EXPECT_EQ(isolationProgressText(1.0), "Isolating vocals 100%");
    Plugin one;
    one.displayName = "Plate";
    EXPECT_EQ(effectsLabel({}), "FX");
    EXPECT_EQ(effectsLabel({one}), "Plate");
    EXPECT_EQ(effectsLabel({one, one}), "2 FX");
    EXPECT_EQ(songTempoText(119.6), "120 BPM");
    EXPECT_EQ(songTempoText(99.4), "99 BPM");
    EXPECT_EQ(defaultTrackName(true, 3), "MIDI 3");
    SharedSongInfo info;
    EXPECT_EQ(sharedByText(info), "Shared by Unknown");
    info.ownerEmail = "a@b.c";
    EXPECT_EQ(sharedByText(info), "Shared by a@b.c");
    info.ownerName = "Ann";
    EXPECT_EQ(sharedByText(info), "Shared by Ann");
}

// Catches: a refused merge shown with an error's enum name ("branchNotFound") instead of words, or
// two refusals sharing one text that tells neither.
TEST(ScreenTexts, MergeFailuresInWords) {
    const MergeError all[] = {MergeError::branchNotFound,      MergeError::noCurrentBranch,
                              MergeError::noCommonAncestor,    MergeError::unresolvedConflicts,
                              MergeError::staleConflictSet,    MergeError::recordingInProgress};
    std::set<std::string> texts;
    for (const MergeError error : all) {
        const std::string text = mergeFailedText(error);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.rfind("Merge failed: ", 0), 0u);
        EXPECT_EQ(text.find(toString(error)), std::string::npos);
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(all));
    EXPECT_EQ(mergeFailedText(MergeError::recordingInProgress), "Merge failed: stop the recording first");
    EXPECT_EQ(mergeFailedText(MergeError::branchNotFound), "Merge failed: the branch was not found");
}

// Catches: mixer strips in map order instead of track order.
TEST(MixerRules, StripsByOrder) {
    ProjectState state;
    for (int order : {2, 0, 1}) {
        ProjectState::Track t;
        t.id = Uuid::random();
        t.order = order;
        t.name = std::to_string(order);
        state.tracks[t.id] = t;
    }
    std::vector<std::string> names;
    for (const auto& t : mixerOrder(state))
        names.push_back(t.name);
    EXPECT_EQ(names, (std::vector<std::string>{"0", "1", "2"}));
}

} // namespace
} // namespace qv
