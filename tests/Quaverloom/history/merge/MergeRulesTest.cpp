/*
 * Tests how a merge preview becomes titled sections of row texts, how numbers are formatted, and
 * how the panel model keeps its selection. fork builds one base state, and previewWith replays the
 * given events on top of it to make the source, using base for the other two states. Each expected
 * row therefore comes from exactly the events listed in a case. The tests reach sections by title
 * or by their index in the panel order. The model's selection is changed only through setChosen,
 * setFlag, selectAll and deselectAll.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "MergeFixtures.h"
#include "history/merge/MergeDiffPreviewModel.h"

namespace qv::test {
namespace {

// Gtr (1, volume 0.5, position 2) and Drums (2, pan -0.5) with take 10 holding clip 20 at 1.0 s for
// 4 s, a second take 11 on Gtr, and a MIDI track (4) whose clip 40 starts at beat 4 for 4 beats.
S fork() {
    return stateOf({E::songCreated{songID, "user", "Song", 120}, track(1, "Gtr", 0.5, 1, 2), track(2, "Drums", 0.8, 2, 1),
                    E::trackPanChanged{id(2), -0.5}, take(10, 1), take(11, 1, "Take 2"), clip(20, 10, 1.0, 4.0),
                    E::midiTrackAdded{id(4), songID, "Synth", 3, 0.8, 0, 0, Date{4}, TrackColor::pink},
                    take(12, 4), midiClip(40, 12, 4.0, 4.0), note(50, 40)});
}

// With no events, the source equals base, giving a preview without changes. Every section list
// built from it is empty.
MergePreview previewWith(const std::vector<DAWEvent>& sourceEvents) {
    const S base = fork();
    return previewOf(stateOf(sourceEvents, base), base, base);
}

// The returned pointer points into the given vector and lives only as long as it. It is nullptr
// when no section has the title, which callers check before using it.
const MergeSection* sectionTitled(const std::vector<MergeSection>& sections, const std::string& title) {
    for (const auto& s : sections)
        if (s.title == title) return &s;
    return nullptr;
}

struct RowCase {
    std::string name;
    std::vector<DAWEvent> source;
    std::string section;
    // It is empty for sections whose rows put the track name inside the text, such as pan or mute
    // rows.
    std::string rowName; // the bare track name of the track layouts
    std::vector<std::string> texts;
};

// Catches a row text built from the wrong member of a pair, a percentage rounded instead of cut, a
// "%.1f" rounded the wrong way, a missing or extra piece of a modified-track row.
TEST(MergeSections, RowTextsReadTargetThenSource) {
    // Worked numbers: 0.57 is stored just below 0.57, so 0.57 × 100 gives 56.99…, which is cut to
    // 56. A change of 0.5 to 0.5009 differs by under 0.001, so no volume line appears. 12.25 is
    // exact in binary, so one decimal with ties to even gives 12.2. A muted track's row uses the
    // target's name "Gtr", not the source's "Gtr 2". A move to another take is listed even though
    // the time stays at 1.0 s.
    const std::vector<RowCase> cases = {
        {"added track", {track(5, "Bass", 0.8, 5)}, "Tracks to add", "Bass", {"80% vol"}},
        {"name and volume", {E::trackRenamed{id(1), "Lead"}, E::trackVolumeChanged{id(1), 0.75}}, "Modified tracks",
         "Gtr", {"Name: Gtr \u2192 Lead", "Volume: 50% \u2192 75%"}},
        {"volume cut toward zero", {E::trackVolumeChanged{id(1), 0.57}}, "Modified tracks", "Gtr",
         {"Volume: 50% \u2192 56%"}},
        {"volume within 0.001 not shown", {E::trackRenamed{id(1), "Lead"}, E::trackVolumeChanged{id(1), 0.5009}},
         "Modified tracks", "Gtr", {"Name: Gtr \u2192 Lead"}},
        {"negative pan", {E::trackPanChanged{id(2), 0.25}}, "Pan changes", "", {"Drums: -50% \u2192 25%"}},
        {"moved clip", {E::clipMoved{id(20), 3.5}}, "Moved clips", "", {"Clip moved: 1.0s \u2192 3.5s"}},
        {"clip to another take", {E::clipMovedToTake{id(20), id(11), 1.0}}, "Moved clips", "",
         {"Clip moved: 1.0s \u2192 1.0s"}},
        {"moved MIDI clip", {E::midiClipMoved{id(40), 8}}, "Moved MIDI clips", "",
         {"MIDI clip moved: beat 4.0 \u2192 8.0"}},
        {"resized MIDI clip", {E::midiClipResized{id(40), 2}}, "Resized MIDI clips", "",
         {"Duration: 4.0 beats \u2192 2.0 beats"}},
        {"trimmed clip, half to even", {E::clipTrimmed{id(20), 1.0, 12.25}}, "Trimmed clips", "",
         {"Duration: 4.0s \u2192 12.2s"}},
        {"muted clip", {E::clipMuted{id(20), true}}, "Clip mute changes", "", {"Clip muted"}},
        {"track muted, target's name", {E::trackRenamed{id(1), "Gtr 2"}, E::trackMuted{id(1), true}},
         "Track mute changes", "", {"Gtr: muted"}},
        {"soloed", {E::trackSoloed{id(2), true}}, "Track solo changes", "", {"Drums: soloed"}},
        {"order", {E::trackOrderChanged{id(1), 0}}, "Track order changes", "", {"Gtr: position 2 \u2192 0"}},
        {"deleted track", {E::trackDeleted{id(2), Date{9}}}, "Deleted tracks", "", {"Track: Drums"}},
        {"deleted clip", {E::clipDeleted{id(20), Date{9}}}, "Deleted clips", "", {"Clip at 1.0s"}},
        {"deleted MIDI clip", {E::midiClipDeleted{id(40), Date{9}}}, "Deleted MIDI clips", "",
         {"MIDI clip at beat 4.0"}},
        {"renamed take", {E::takeRenamed{id(10), "Best"}}, "Renamed takes", "", {"Take 1 \u2192 Best"}},
        {"added clip", {clip(21, 10, 6.0, 2.0)}, "Clips to add", "", {"Clip at 6.0s on Gtr, 2.0s long"}},
        {"added MIDI clip", {midiClip(41, 12, 16.0, 8.0)}, "MIDI clips to add", "",
         {"MIDI clip at beat 16.0 on Synth, 8.0 beats long"}},
        {"format sequences stay text", {track(6, "<b>x</b> %1 %s", 0.8, 6)}, "Tracks to add", "<b>x</b> %1 %s",
         {"80% vol"}},
    };
    // Each case must produce exactly one row in its section, so extra or split rows fail as well
    // as wrong texts.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sections = mergeSections(previewWith(c.source));
        const MergeSection* s = sectionTitled(sections, c.section);
        ASSERT_NE(s, nullptr);
        ASSERT_EQ(s->rows.size(), 1u);
        EXPECT_EQ(s->rows[0].name, c.rowName);
        EXPECT_EQ(s->rows[0].texts, c.texts);
    }
}

// Catches sections out of the panel's order, a heading shown for an empty list, flags and tempo
// bound to the wrong selection field, and a tempo rounded instead of cut.
TEST(MergeSections, OnlyNonEmptyCategoriesInPanelOrder) {
    // The events come in a different order from the expected titles, so the order must come from
    // the panel's fixed category order and not from the event order. Three notes make the title
    // "Added MIDI notes (3)". A tempo of 96.5 must be cut to 96.
    const auto p = previewWith({E::tempoChanged{96.5}, E::takeRenamed{id(10), "Best"}, note(51, 40), note(52, 40),
                                note(53, 40), E::trackOrderChanged{id(1), 0}, E::clipMuted{id(20), true},
                                E::clipMoved{id(20), 2.0}, E::trackRenamed{id(1), "Lead"}, track(5, "Bass")});
    const auto sections = mergeSections(p);
    std::vector<std::string> titles;
    for (const auto& s : sections)
        titles.push_back(s.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Tracks to add", "Modified tracks", "Moved clips", "Clip mute changes",
                                                "Track order changes", "Added MIDI notes (3)", "Renamed takes",
                                                "Tempo change"}));
    // This index is the MIDI-note section, by the title list just checked.
    const auto& notes = sections[5];
    EXPECT_EQ(notes.form, SectionForm::flag);
    // Sections point at a MIDI-note or tempo flag or at an id set of MergeSelection through
    // pointers to members. Comparing those pointers checks which selection field each heading
    // drives.
    EXPECT_EQ(notes.flag, &MergeSelection::selectedAddedMidiNotes);
    const auto& tempo = sections.back();
    EXPECT_EQ(tempo.form, SectionForm::tempo);
    EXPECT_EQ(tempo.flag, &MergeSelection::selectedTempoChange);
    EXPECT_EQ(tempo.detail, "120 BPM \u2192 96 BPM");
    EXPECT_EQ(sections[0].set, &MergeSelection::selectedTrackIDs);
    EXPECT_EQ(sections[1].set, &MergeSelection::selectedModifiedTrackIDs);

    EXPECT_TRUE(mergeSections(previewWith({})).empty());
}

// Catches a conversion of an out-of-range double to an integer (undefined behaviour, garbage on
// screen) and locale- or rounding-dependent digits.
TEST(MergeSections, NumberTexts) {
    // Each row gives the expected percent (value × 100 as a whole number), whole-number and
    // one-decimal texts. 1e17 × 100 = 1e19 is past the largest signed 64-bit value (about
    // 9.22e18), so percent is "?", while 1e17 itself converts. 9.3e18 is past that limit, so only
    // the one-decimal text is printed. -2^63 is the smallest 64-bit value and converts, but times
    // 100 it does not. 0.96 gives 0 whole but "1.0" with one decimal.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        std::string percent, whole, oneDecimal;
    } cases[] = {
        {0.8, "80", "0", "0.8"},
        {0.57, "56", "0", "0.6"},
        {-0.5, "-50", "0", "-0.5"},
        {3, "300", "3", "3.0"},
        {12.25, "1225", "12", "12.2"},
        {0.96, "96", "0", "1.0"},
        {96.5, "9650", "96", "96.5"},
        {-96.5, "-9650", "-96", "-96.5"},
        {nan, "?", "?", "?"},
        {inf, "?", "?", "?"},
        {-inf, "?", "?", "?"},
        {1e17, "?", "100000000000000000", "100000000000000000.0"},
        {9.3e18, "?", "?", "9300000000000000000.0"},
        {-9223372036854775808.0, "?", "-9223372036854775808", "-9223372036854775808.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(percentText(c.value), c.percent);
        EXPECT_EQ(wholeText(c.value), c.whole);
        EXPECT_EQ(oneDecimalText(c.value), c.oneDecimal);
    }
}

// Catches non-finite values from a peer's history reaching an integer conversion.
TEST(MergeSections, NotFiniteValuesOfAPeerReadAsQuestionMarks) {
    auto p = previewWith({E::trackRenamed{id(1), "Lead"}, E::trackPanChanged{id(2), 0.25}, E::tempoChanged{90}});
    // The values are overwritten after the preview is built, to stand for odd numbers in a peer's
    // history. Rows still appear because infinity differs from 0.5 and from -0.5.
    p.sourceState.tracks.at(id(1)).volume = std::numeric_limits<double>::infinity();
    p.sourceState.tracks.at(id(2)).pan = -std::numeric_limits<double>::infinity();
    // 1e300 is finite but far beyond any integer, so the tempo text must take the same "?" path as
    // the infinities.
    p.sourceState.song->tempo = 1e300;
    const auto sections = mergeSections(p);
    const MergeSection* modified = sectionTitled(sections, "Modified tracks");
    ASSERT_NE(modified, nullptr);
    EXPECT_EQ(modified->rows.at(0).texts,
              (std::vector<std::string>{"Name: Gtr \u2192 Lead", "Volume: 50% \u2192 ?%"}));
    const MergeSection* pan = sectionTitled(sections, "Pan changes");
    ASSERT_NE(pan, nullptr);
    EXPECT_EQ(pan->rows.at(0).texts, (std::vector<std::string>{"Drums: -50% \u2192 ?%"}));
    ASSERT_NE(sectionTitled(sections, "Tempo change"), nullptr);
    EXPECT_EQ(sectionTitled(sections, "Tempo change")->detail, "120 BPM \u2192 ? BPM");
}

TEST(MergeSections, MergingText) {
    MergePreview p;
    p.sourceBranch = "chorus-idea";
    p.targetBranch = "main";
    // The source branch comes first and the target second, each in single quotes.
    EXPECT_EQ(mergingText(p), "Merging 'chorus-idea' into 'main'");
}

// Catches a panel that starts from the default selection (four flags on, nothing else), one that
// leaves flags on for lists that are empty, and row toggles that touch more than their own id.
TEST(MergePanelModel, StartsWithEverythingShownAndTogglesOneIdAtATime) {
    // A single clip that is both moved and trimmed appears in two sections, under the same id.
    const MergeDiffPreviewModel model(previewWith({track(5, "Bass"), E::clipMoved{id(20), 2.0}, E::clipTrimmed{id(20), 2.0, 1.0}}));
    const MergeSelection& s = model.selection();
    EXPECT_EQ(s.selectedTrackIDs, UuidSet{id(5)});
    EXPECT_EQ(s.selectedModifiedClipIDs, UuidSet{id(20)});
    EXPECT_EQ(s.selectedTrimmedClipIDs, UuidSet{id(20)});
    EXPECT_FALSE(s.selectedAddedMidiNotes || s.selectedModifiedMidiNotes || s.selectedDeletedMidiNotes ||
                 s.selectedTempoChange)
        << "flags of empty lists are off, never the default's four true Booleans";

    // A copy, so the const model keeps its starting selection. The sections are 0 tracks to add, 1
    // moved clips and 2 trimmed clips, and setChosen takes a section index first.
    MergeDiffPreviewModel edited = model;
    const auto& sections = edited.sections();
    ASSERT_EQ(sections.size(), 3u);
    ASSERT_EQ(sections[1].title, "Moved clips");
    edited.setChosen(1, id(20), false);
    EXPECT_FALSE(edited.isChosen(1, id(20)));
    EXPECT_TRUE(edited.isChosen(2, id(20))) << "the same clip's trim row is independent";
    EXPECT_EQ(edited.selection().selectedTrackIDs, UuidSet{id(5)});
    edited.setChosen(1, id(20), true);
    EXPECT_EQ(edited.selection().selectedModifiedClipIDs, UuidSet{id(20)});

    // One chosen id is enough for canApply, and clearing it again turns canApply off. selectAll
    // restores every listed id, including ones cleared through other sections.
    edited.deselectAll();
    EXPECT_FALSE(edited.canApply());
    edited.setChosen(0, id(5), true);
    EXPECT_TRUE(edited.canApply());
    edited.setChosen(0, id(5), false);
    EXPECT_FALSE(edited.canApply());
    edited.selectAll();
    EXPECT_EQ(edited.selection().selectedTrimmedClipIDs, UuidSet{id(20)});
    EXPECT_TRUE(edited.isChosen(1, id(20)));
}

TEST(MergePanelModel, EmptyAndTempoOnlyPreviews) {
    MergeDiffPreviewModel empty(previewWith({}));
    EXPECT_FALSE(empty.hasChanges());
    EXPECT_FALSE(empty.canApply());
    // selectAll has nothing to turn on here, so canApply stays false.
    empty.selectAll();
    EXPECT_FALSE(empty.canApply()) << "All on a preview without changes chooses nothing";

    MergeDiffPreviewModel tempo(previewWith({E::tempoChanged{96}}));
    ASSERT_EQ(tempo.sections().size(), 1u);
    // The only section is the tempo flag, which starts on because the preview has a tempo change.
    EXPECT_TRUE(tempo.flag(0));
    EXPECT_TRUE(tempo.canApply());
    tempo.setFlag(0, false);
    EXPECT_FALSE(tempo.selection().selectedTempoChange);
    EXPECT_FALSE(tempo.canApply());
}

// Catches a screen rebuild mistaking a different preview for the one its panel was built for
// (keeping a stale selection) or a rebuild of the same one for a new panel (re-ticking all).
TEST(MergePanelModel, IsForTheSameBranchesHeadsAndAncestor) {
    // Changing only the source head, or only the source branch, must make isFor false; an
    // unchanged preview must give true.
    MergePreview p = previewWith({track(5, "Bass")});
    p.sourceHead = CommitID{"a"};
    p.targetHead = CommitID{"b"};
    const MergeDiffPreviewModel model(p);
    EXPECT_TRUE(model.isFor(p));
    MergePreview moved = p;
    moved.sourceHead = CommitID{"c"};
    EXPECT_FALSE(model.isFor(moved));
    MergePreview other = p;
    other.sourceBranch = "other";
    EXPECT_FALSE(model.isFor(other));
}

} // namespace
} // namespace qv::test
