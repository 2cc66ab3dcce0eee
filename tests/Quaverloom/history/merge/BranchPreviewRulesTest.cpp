#include <gtest/gtest.h>

#include <limits>

#include "MergeFixtures.h"
#include "history/merge/BranchPreviewRules.h"

namespace qv::test {
namespace {

TEST(BranchPreview, FormatPreviewTime) {
    const struct {
        double seconds;
        std::string text;
    } cases[] = {{0, "0:00.0"},       {65.37, "1:05.3"},  {3725.9, "62:05.9"}, {59.99, "0:59.9"},
                 {60, "1:00.0"},      {-1, "0:00.0"},     {std::numeric_limits<double>::quiet_NaN(), "0:00.0"},
                 {std::numeric_limits<double>::infinity(), "0:00.0"}};
    for (const auto& c : cases)
        EXPECT_EQ(formatPreviewTime(c.seconds), c.text) << c.seconds;
}

// Gtr (1) with takes "Take 2" (10) and "Take 10" (11); Drums (2) muted; Synth (4), a MIDI track; a
// deleted track (3). Equal orders for Gtr and Drums: lanes fall back to the ids.
S branchState() {
    return stateOf({E::songCreated{songID, "user", "Song", 120}, track(2, "Drums", 0.29, 2, 0), track(1, "Gtr", 1.0, 1, 0),
                    track(3, "Old", 0.8, 3, 1), E::trackDeleted{id(3), Date{9}},
                    E::trackPanChanged{id(2), -0.5}, E::trackMuted{id(2), true},
                    take(10, 1, "Take 2"), take(11, 1, "Take 10"), take(12, 2),
                    clip(20, 10, 0.0, 4.0), fragment(30, 20, "take2.wav"),
                    clip(21, 11, 2.5, 10.0), fragment(31, 21, "b.wav"), clip(22, 11, 0.5, 0.2),
                    fragment(32, 22, "a.wav"), clip(23, 11, 20.0, 1.0), E::clipMuted{id(23), true},
                    fragment(33, 23, "muted.wav"), clip(24, 11, 30.0, 1.0), E::clipDeleted{id(24), Date{9}},
                    clip(25, 12, 1.0, 2.0), fragment(34, 25, "../escape.wav"), fragment(35, 25, "drums.wav"),
                    E::midiTrackAdded{id(4), songID, "Synth", 3, 0.8, 0, 0, Date{4}, TrackColor::pink},
                    take(13, 4), midiClip(40, 13), note(50, 40)});
}

// Catches lanes out of order or unstable for equal orders, the wrong take drawn, deleted material
// drawn, and geometry off the 80-point lane grid or under the 10-point minimum width.
TEST(BranchPreview, LanesTakesAndClipGeometry) {
    const auto lanes = previewLanes(branchState(), 40);
    ASSERT_EQ(lanes.size(), 3u);
    EXPECT_EQ(lanes[0].track.name, "Gtr") << "equal orders by id: id(1) before id(2)";
    EXPECT_EQ(lanes[1].track.name, "Drums");
    EXPECT_EQ(lanes[2].track.name, "Synth");
    EXPECT_EQ(lanes[0].y, 30);
    EXPECT_EQ(lanes[1].y, 110);
    EXPECT_EQ(lanes[2].y, 190);
    ASSERT_TRUE(lanes[0].take);
    EXPECT_EQ(lanes[0].take->name, "Take 10") << "first by name, character by character";
    ASSERT_EQ(lanes[0].clips.size(), 3u) << "muted drawn, deleted not";
    EXPECT_EQ(lanes[0].clips[0].clip.id, id(22));
    EXPECT_EQ(lanes[0].clips[0].width, 10) << "0.2 s at 40 points is drawn 10 wide";
    EXPECT_EQ(lanes[0].clips[1].x, 100);
    EXPECT_EQ(lanes[0].clips[1].width, 400);
    EXPECT_EQ(lanes[0].clips[1].y, 54);
    EXPECT_EQ(lanes[0].clips[1].height, 42);
    EXPECT_TRUE(lanes[0].clips[2].clip.isMuted);
    EXPECT_TRUE(lanes[2].clips.empty()) << "MIDI clips are never drawn";
    EXPECT_EQ(previewAreaHeight(1), 150);
    EXPECT_EQ(previewAreaHeight(2), 190);
    EXPECT_EQ(previewAreaHeight(3), 270);
}

// Catches the preview playing another take than the one drawn, a muted clip heard, a muted track
// left silent, fragments out of time order, and a fragment name that leaves the song's folder.
TEST(BranchPreview, PlaysTheTakeItDraws) {
    const auto tracks = previewTracks(branchState());
    ASSERT_EQ(tracks.size(), 2u);
    const auto& gtr = tracks.at(id(1));
    ASSERT_EQ(gtr.fragments.size(), 2u);
    EXPECT_EQ(gtr.fragments[0], (ScheduledFragment{"a.wav", 0.5, 4.0}));
    EXPECT_EQ(gtr.fragments[1], (ScheduledFragment{"b.wav", 2.5, 4.0}));
    EXPECT_EQ(gtr.volume, 1.0);
    EXPECT_TRUE(gtr.plugins.empty());
    const auto& drums = tracks.at(id(2));
    EXPECT_EQ(drums.fragments, (std::vector<ScheduledFragment>{{"drums.wav", 1.0, 4.0}}));
    EXPECT_EQ(drums.volume, 0.29);
    EXPECT_EQ(drums.pan, -0.5);

    EXPECT_TRUE(hasPreviewMaterial(branchState()));
    const S midiOnly = stateOf({E::midiTrackAdded{id(4), songID, "Synth", 0, 0.8, 0, 0, Date{4}, TrackColor::pink},
                                take(13, 4), midiClip(40, 13), note(50, 40)});
    EXPECT_TRUE(hasPreviewMaterial(midiOnly));
    EXPECT_TRUE(previewTracks(midiOnly).empty()) << "nothing to play: the view says so";
    EXPECT_FALSE(hasPreviewMaterial(S{}));
}

TEST(BranchPreview, TrackRowTexts) {
    const auto lanes = previewLanes(branchState(), 40);
    EXPECT_EQ(previewTrackNumber(lanes[0].track), "1.");
    EXPECT_EQ(previewVolumeText(lanes[0].track), "100%");
    EXPECT_EQ(previewVolumeText(lanes[1].track), "28%");
}

} // namespace
} // namespace qv::test
