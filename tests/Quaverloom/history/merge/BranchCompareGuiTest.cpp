#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "../../audio/AudioTestSupport.h"
#include "MergeFixtures.h"
#include "Screenshot.h"
#include "audio/engine/AudioDevice.h"
#include "history/merge/BranchCompareViews.h"

namespace qv::test {
namespace {

// Catches a picker shown without its action (or the reverse), a picker whose entries are read as
// markup, and a pick that reports another name than the entry's.
TEST(BranchCompare, PaneHeaders) {
    std::vector<std::string> picked;
    const std::vector<Branch> branches = {Branch{"<b>x</b> %1"}, Branch{"idea"}};
    BranchPaneHeader withPicker("idea", false, branches, [&](const std::string& n) { picked.push_back(n); });
    auto* picker = withPicker.findChild<QComboBox*>(QStringLiteral("branchPicker"));
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->currentText(), QStringLiteral("idea"));
    EXPECT_EQ(picker->itemText(0), QStringLiteral("<b>x</b> %1"));
    picker->activated(0);
    EXPECT_EQ(picked, std::vector<std::string>{"<b>x</b> %1"});
    EXPECT_EQ(withPicker.findChild<QLabel*>(QStringLiteral("badgeText"))->text(), QStringLiteral("Read-only"));

    BranchPaneHeader listOnly("main", true, branches);
    EXPECT_EQ(listOnly.findChild<QComboBox*>(), nullptr);
    EXPECT_EQ(listOnly.findChild<QLabel*>(QStringLiteral("badgeText"))->text(), QStringLiteral("Editable"));
    BranchPaneHeader actionOnly("main", true, std::nullopt, [&](const std::string&) {});
    EXPECT_EQ(actionOnly.findChild<QComboBox*>(), nullptr);
}

S compareState(const std::string& file) {
    return stateOf({E::songCreated{songID, "user", "Idea", 96}, track(1, "Gtr", 0.75, 1, 0), track(2, "Keys", 0.29, 2, 1),
                    E::trackMuted{id(1), true}, take(10, 1), clip(20, 10, 0.2, 0.3), fragment(30, 20, file),
                    take(11, 2), clip(21, 11, 1.0, 2.0), E::clipMuted{id(21), true}});
}

QString textOf(QWidget& root, const char* name) {
    auto* label = root.findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QStringLiteral("<missing>");
}

// Catches a preview that never ends (the view waiting forever on the player), one that does not
// return to 0:00.0 at the end, a muted track left silent, and "nothing to play" not said.
TEST(BranchCompare, PreviewPlaysThroughTheNullDeviceAndReturnsToZero) {
    SongFolder song;
    // 0.3 s of audio at 0.2 s: the take ends at half a second.
    writeSignal(song.file("gtr.wav"), 48000, 48000 * 3 / 10, noise);
    AudioOutput output(std::make_unique<NullAudioDevice>(), {48000, 256, 2, 0});
    ASSERT_TRUE(output.ensureOpen().empty());
    BranchPreviewDetailView view(compareState("gtr.wav"), 96, song.dir.path(), output);
    view.resize(640, 640);
    view.show();
    waitUntil([] { return false; }, 50);
    EXPECT_EQ(textOf(view, "previewTitle"), QStringLiteral("Idea"));
    EXPECT_EQ(textOf(view, "previewTempo"), QStringLiteral("96 BPM"));
    EXPECT_EQ(textOf(view, "previewTracksHeader"), QStringLiteral("Tracks (2)"));
    EXPECT_EQ(textOf(view, "previewPosition"), QStringLiteral("0:00.0"));

    auto* play = view.findChild<QPushButton*>(QStringLiteral("previewPlayPause"));
    ASSERT_TRUE(play && play->isEnabled());
    play->click();
    ASSERT_TRUE(view.isPlaying()) << (view.playbackError() ? *view.playbackError() : "");
    ASSERT_TRUE(waitUntil([&] { return view.playbackPosition() > 0.1; }, 3000)) << "the muted track is heard";
    qv::test::screenshot(view, "branch_preview_playing");
    ASSERT_TRUE(waitUntil([&] { return !view.isPlaying(); }, 5000)) << "ends after the last fragment";
    EXPECT_EQ(view.playbackPosition(), 0);
    EXPECT_EQ(textOf(view, "previewPosition"), QStringLiteral("0:00.0"));

    // Play, pause, play again: the second start is from the song's start.
    play->click();
    ASSERT_TRUE(waitUntil([&] { return view.playbackPosition() > 0.25; }, 3000));
    play->click();
    EXPECT_FALSE(view.isPlaying());
    EXPECT_GT(view.playbackPosition(), 0.25) << "a pause keeps the position";
    const double paused = view.playbackPosition();
    const std::int64_t clicked = output.frameTime();
    play->click();
    ASSERT_TRUE(view.isPlaying());
    ASSERT_TRUE(waitUntil([&] { return view.playbackPosition() != paused; }, 5000));
    // From the start: no further in than the device has played since the click (its start lead and
    // one block aside); resumed, it would be the pause's position further.
    const double position = view.playbackPosition();
    EXPECT_LT(position, static_cast<double>(output.frameTime() - clicked) / 48000 + 0.02)
        << "paused at " << paused;
    view.findChild<QPushButton*>(QStringLiteral("previewStop"))->click();
    EXPECT_FALSE(view.isPlaying());
    EXPECT_EQ(textOf(view, "previewPosition"), QStringLiteral("0:00.0"));

    // Nothing audible: the tracks' only fragment is gone from the state.
    S silent = compareState("gtr.wav");
    silent.fragments.clear();
    silent.midiNotes.emplace(id(50), MIDINote{id(50), id(99), 60, 100, 0, 1, 0});
    view.setInputs(silent, 96);
    play = view.findChild<QPushButton*>(QStringLiteral("previewPlayPause"));
    ASSERT_TRUE(play->isEnabled()) << "a note is material, though not audio";
    play->click();
    EXPECT_EQ(view.playbackError(), std::optional<std::string>("No audio to play"));
    EXPECT_FALSE(view.isPlaying());
    qv::test::screenshot(view, "branch_preview_no_audio");

    view.setInputs(S{}, 120);
    EXPECT_EQ(textOf(view, "previewTitle"), QStringLiteral("Branch Preview"));
    EXPECT_EQ(textOf(view, "previewTracksHeader"), QStringLiteral("Tracks (0)"));
    EXPECT_NE(view.findChild<QLabel*>(QStringLiteral("noPreviewTracks")), nullptr);
    EXPECT_FALSE(view.findChild<QPushButton*>(QStringLiteral("previewPlayPause"))->isEnabled());
}

} // namespace
} // namespace qv::test
