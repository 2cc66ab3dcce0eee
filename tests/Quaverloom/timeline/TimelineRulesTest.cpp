// Tables of the timeline's Qt-free rules: geometry, zoom, ruler marks, texts, the tempo parser and the
// gesture state machines.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "timeline/TimelineGeometry.h"
#include "timeline/TimelineGestures.h"
#include "timeline/TimelineText.h"

using namespace qv;
using namespace qv::timeline;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
} // namespace

// Fault: a bad synced tempo or length hangs or empties the canvas, or recording does not extend it.
TEST(TimelineGeometry, CanvasDurationTable) {
    struct Case { double content; bool recording; double position; double tempo; double expected; };
    const std::vector<Case> cases{
        {0, false, 0, 120, 256},       {0, false, 0, 60, 512},         {0, false, 0, 240, 128},
        {300, false, 0, 120, 310},     {300, true, 400, 120, 410},     {300, false, 400, 120, 310},
        {300, true, 100, 120, 310},    {0, false, 0, 0, 256},          {0, false, 0, -5, 256},
        {0, false, 0, kNaN, 256},      {0, false, 0, kInf, 256},       {1e12, false, 0, 120, 86400},
        {kInf, false, 0, 120, 256},    {kNaN, false, 0, 120, 256},     {0, false, 0, 1e-300, 86400},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(canvasDuration(c.content, c.recording, c.position, c.tempo), c.expected)
            << c.content << " rec " << c.recording << " pos " << c.position << " tempo " << c.tempo;
}

// Fault: zoom steps leave their limits or snap to multiples of 0.25.
TEST(TimelineGeometry, ZoomButtonsStayInsideTheirLimits) {
    EXPECT_DOUBLE_EQ(zoomInHorizontal(4.0), 4.0);
    EXPECT_DOUBLE_EQ(zoomOutHorizontal(0.3), 0.25);
    EXPECT_DOUBLE_EQ(zoomInHorizontal(1.1), 1.35);
    EXPECT_DOUBLE_EQ(zoomOutVertical(0.6), 0.5);
    EXPECT_DOUBLE_EQ(zoomInVertical(1.9), 2.0);
}

// Fault: the pinch is not damped, hits the wrong axis after the modifier changes mid-gesture, or
// keeps its last magnification into the next gesture.
TEST(TimelineGeometry, PinchDampingFollowsTheModifierPerEvent) {
    PinchDamper pinch;
    double h = 1.0, v = 1.0;
    pinch.change(1.5, false, h, v);
    EXPECT_DOUBLE_EQ(h, 1.2);
    EXPECT_DOUBLE_EQ(v, 1.0);
    pinch.change(2.25, true, h, v); // +50 % again, now with the modifier held
    EXPECT_DOUBLE_EQ(h, 1.2);
    EXPECT_DOUBLE_EQ(v, 1.2);
    pinch.change(2.25, false, h, v); // no step
    EXPECT_DOUBLE_EQ(h, 1.2);
    for (int i = 0; i < 40; ++i)
        pinch.change(2.25 * std::pow(2.0, i + 1), false, h, v);
    EXPECT_DOUBLE_EQ(h, 4.0);
    pinch.end();
    EXPECT_DOUBLE_EQ(pinch.lastMagnification(), 1.0);
    pinch.change(0.5, true, h, v); // −50 % damped to −20 %
    EXPECT_DOUBLE_EQ(v, 1.2 * 0.8);
}

// Fault: equal orders fall back to the dictionary's order, or deleted tracks are shown.
TEST(TimelineGeometry, DisplayOrderIsOrderThenIdText) {
    ProjectState state;
    auto track = [&](const char* id, std::int64_t order, bool deleted = false) {
        ProjectState::Track t;
        t.id = *Uuid::fromString(id);
        t.order = order;
        if (deleted) t.deletedAt = Date{1};
        state.tracks[t.id] = t;
    };
    track("BBBBBBBB-0000-0000-0000-000000000000", 1);
    track("AAAAAAAA-0000-0000-0000-000000000000", 1);
    track("CCCCCCCC-0000-0000-0000-000000000000", 0);
    track("00000000-0000-0000-0000-000000000001", 0, true);
    const auto shown = displayedTracks(state);
    ASSERT_EQ(shown.size(), 3u);
    EXPECT_EQ(shown[0].id.toString(), "CCCCCCCC-0000-0000-0000-000000000000");
    EXPECT_EQ(shown[1].id.toString(), "AAAAAAAA-0000-0000-0000-000000000000");
    EXPECT_EQ(shown[2].id.toString(), "BBBBBBBB-0000-0000-0000-000000000000");
}

// Fault: the ruler draws marks for the whole canvas, or misses the first and last seconds.
TEST(TimelineGeometry, RulerMarksOfVisibleSecondsOnly) {
    const auto all = visibleSeconds(256, 50, 0, 256 * 50 + 1);
    EXPECT_EQ(all.count(), 257);
    EXPECT_EQ(labelCount(all), 52);
    // A 1000-point window of a day-long canvas at zoom 4: about 5 seconds, whatever the song's length.
    const auto window = visibleSeconds(86400, 200, 1'000'000, 1'001'000, 40);
    EXPECT_LE(window.count(), 7);
    EXPECT_GE(window.first, 4999);
    EXPECT_EQ(visibleSeconds(kNaN, 50, 0, 100).count(), 0);
    EXPECT_EQ(visibleSeconds(10, 0, 0, 100).count(), 0);
    EXPECT_EQ(rulerLabel(0), "0:00");
    EXPECT_EQ(rulerLabel(60), "1:00");
    EXPECT_EQ(rulerLabel(605), "10:05");
}

// Fault: a seek past either end leaves the canvas, or NaN reaches the project.
TEST(TimelineGeometry, SeekTimeIsClamped) {
    EXPECT_DOUBLE_EQ(rulerTime(100, 50, 256), 2.0);
    EXPECT_DOUBLE_EQ(rulerTime(-40, 50, 256), 0.0);
    EXPECT_DOUBLE_EQ(rulerTime(1e9, 50, 256), 256.0);
    EXPECT_DOUBLE_EQ(rulerTime(kNaN, 50, 256), 0.0);
}

// Fault: the playhead shows what is scheduled instead of what is heard, or goes below 0.
TEST(TimelineGeometry, PlayheadFollowsTheOutputLatency) {
    EXPECT_DOUBLE_EQ(shownPlayheadTime(0.005, 0.01), 0.0);
    EXPECT_DOUBLE_EQ(shownPlayheadTime(0.01, 0.02), 0.0);
    EXPECT_DOUBLE_EQ(shownPlayheadTime(5.0, 0.0), 5.0);
    EXPECT_DOUBLE_EQ(shownPlayheadTime(5.0, kNaN), 5.0);
    EXPECT_DOUBLE_EQ(shownPlayheadTime(kNaN, 0.0), 0.0);
    EXPECT_EQ(playheadColumn(2.0, 50, 40), 60);
    EXPECT_EQ(playheadColumn(1e300, 50, 0), 1000000);
}

// Fault: binary error shows 0.29 s as 00:00.28, or minutes wrap or overflow.
TEST(TimelineText, ClockTexts) {
    struct Case { double position; double tempo; const char* time; const char* bar; };
    const std::vector<Case> cases{
        {0, 120, "00:00.00", "1.1"},     {0.29, 120, "00:00.29", "1.1"}, {65.43, 120, "01:05.43", "33.3"},
        {3600, 120, "60:00.00", "1801.1"}, {6000, 120, "100:00.00", "3001.1"}, {0.5, 120, "00:00.50", "1.2"},
        {2.0, 120, "00:02.00", "2.1"},   {2.9, 120, "00:02.90", "2.2"},   {2.7, 90, "00:02.70", "2.1"},
        {kNaN, 120, "00:00.00", "1.1"},  {1.0, 0, "00:01.00", "1.3"},     {0.999, 120, "00:00.99", "1.2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clockTimeText(c.position), c.time) << c.position;
        EXPECT_EQ(barBeatText(c.position, c.tempo), c.bar) << c.position << " at " << c.tempo;
    }
    EXPECT_EQ(clockTimeText(1e13), "166666666666:40.00"); // 64-bit minutes
}

// Fault: the tempo field reads partial text, spaces, NaN or values out of range.
TEST(TimelineText, TempoParsing) {
    struct Case { const char* text; std::optional<double> expected; };
    const std::vector<Case> cases{
        {"95.5", 95.5}, {"19", std::nullopt}, {"301", std::nullopt}, {" 120", std::nullopt},
        {"120 ", std::nullopt}, {"abc", std::nullopt}, {"nan", std::nullopt}, {"inf", std::nullopt},
        {"1e2", 100.0}, {"20", 20.0}, {"300", 300.0}, {"", std::nullopt}, {"12a", std::nullopt},
        {"95,5", std::nullopt}, {"-120", std::nullopt}, {"0x78", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseTempo(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(tempoText(120.7), "120");
}

// Fault: tenths are rounded or carry binary error; durations cross the minute wrongly.
TEST(TimelineText, ClipTexts) {
    EXPECT_EQ(clipStartText(0), "0:00.0");
    EXPECT_EQ(clipStartText(1.25), "0:01.2");
    EXPECT_EQ(clipStartText(2.3), "0:02.3");
    EXPECT_EQ(clipStartText(9.99), "0:09.9");
    EXPECT_EQ(clipStartText(60), "1:00.0");
    EXPECT_EQ(clipStartText(65.37), "1:05.3");
    EXPECT_EQ(clipStartText(3725), "62:05.0");
    EXPECT_EQ(clipStartText(3725.5), "62:05.5");
    EXPECT_EQ(clipStartText(kNaN), "-:--.-");
    EXPECT_EQ(oneDecimalText(2.46), "2.5");
    EXPECT_EQ(oneDecimalText(8), "8.0");
    EXPECT_EQ(formatClipDuration(59.96), "60.0s");
    EXPECT_EQ(formatClipDuration(60), "1:00");
    EXPECT_EQ(formatClipDuration(125.7), "2:05");
    EXPECT_EQ(formatClipDuration(125.9), "2:05");
    EXPECT_EQ(formatClipDuration(kInf), "--");
    EXPECT_EQ(noteCountText(1), "1 notes");
}

// Fault: levels convert wrongly at the ends, or the readout is not printf's.
TEST(TimelineText, LevelsAndLabels) {
    EXPECT_DOUBLE_EQ(decibelsFromGain(0.001), -60);
    EXPECT_DOUBLE_EQ(decibelsFromGain(kNaN), -60);
    EXPECT_DOUBLE_EQ(decibelsFromGain(10), 6);
    EXPECT_DOUBLE_EQ(gainFromDecibels(-60), 0);
    EXPECT_NEAR(gainFromDecibels(-6), std::pow(10, -0.3), 1e-12);
    EXPECT_EQ(volumeText(-60), "-\u221E");
    EXPECT_EQ(volumeText(6), "6");
    EXPECT_EQ(volumeText(-0.4), "-0");
    EXPECT_EQ(zoomPercentText(1.15), "114%");
    EXPECT_EQ(zoomPercentText(0.25), "25%");
    EXPECT_EQ(instrumentLabel(0, std::nullopt, false), "GM: Acoustic Grand Piano");
    EXPECT_EQ(instrumentLabel(129, std::nullopt, false), "GM: Program 130");
    EXPECT_EQ(instrumentLabel(255, std::nullopt, false), "GM: Program 256");
    EXPECT_EQ(instrumentLabel(3, std::string("Synth <b>"), true), "\u26A0 Synth <b>");
    EXPECT_EQ(channelBadgeText(0), "Ch 1");
    EXPECT_EQ(channelBadgeText(15), "Ch 16");
    EXPECT_EQ(channelBadgeText(255), "Ch 256");
    EXPECT_EQ(chainLabel({}), "FX");
    EXPECT_EQ(chainLabel({"Delay"}), "Delay");
    EXPECT_EQ(chainLabel({"a", "b", "c"}), "3 FX");
    EXPECT_EQ(isolationLabel(true, 0.429), "Isolating vocals (42%)");
    EXPECT_EQ(restoreTooltip(2), "Restore deleted clips (2)");
}

// Fault: renames commit blanks, unchanged names in another normal form, or keep surrounding blanks.
TEST(TimelineText, RenameWithNFCAndNFD) {
    const std::string nfc = "Caf\u00E9", nfd = "Cafe\u0301";
    EXPECT_EQ(renamedTrackName("   ", "Bass"), std::nullopt);
    EXPECT_EQ(renamedTrackName(" Bass\n", "Bass"), std::nullopt);
    EXPECT_EQ(renamedTrackName(nfd, nfc), std::nullopt);
    EXPECT_EQ(renamedTrackName(" " + nfc + " ", nfd), std::nullopt);
    EXPECT_EQ(renamedTrackName("  Lead  ", "Bass"), "Lead");
}

// Fault: the vertical threshold, the lane rounding, the clamp, the MIDI refusal or the return
// within 50 points are wrong.
TEST(TimelineGestures, AudioClipDragEnds) {
    enum class O { none, time, track, refused };
    struct Case { double height; double ty; std::vector<bool> midi; int from; O outcome; int target; };
    const std::vector<bool> four{false, false, false, false};
    const std::vector<Case> cases{
        {120, 49, four, 1, O::time, 1},    {120, 50, four, 1, O::time, 1},    {120, 109, four, 1, O::time, 1},
        {120, 110, four, 1, O::track, 2},  {120, -110, four, 1, O::track, 0}, {120, 230, four, 1, O::track, 3},
        {120, 5000, four, 1, O::track, 3}, {120, -5000, four, 1, O::track, 0},
        {60, 49, four, 1, O::time, 1},     {60, 79, four, 1, O::time, 1},     {60, 80, four, 1, O::track, 2},
        {60, 110, four, 1, O::track, 2},   {60, 230, four, 0, O::track, 3},   {60, -110, four, 2, O::track, 1},
        {120, 110, {false, false, true}, 1, O::refused, 2},
    };
    for (const auto& c : cases) {
        AudioClipDrag drag({c.from, c.midi, c.height, 50});
        drag.change(100, c.ty);
        const auto r = drag.end(2.0, 100, c.ty);
        const O got = r.outcome == AudioClipDrag::Outcome::moveInTime    ? O::time
                      : r.outcome == AudioClipDrag::Outcome::moveToTrack ? O::track
                      : r.outcome == AudioClipDrag::Outcome::refused     ? O::refused
                                                                         : O::none;
        EXPECT_EQ(got, c.outcome) << "height " << c.height << " ty " << c.ty;
        EXPECT_EQ(r.targetIndex, c.target) << "height " << c.height << " ty " << c.ty;
        EXPECT_DOUBLE_EQ(r.newStart, 4.0);
    }
}

// Fault (decision on the return within 50 points): after the vertical mode engaged, a release back
// near the lane jumps to the opposite neighbour on short lanes.
TEST(TimelineGestures, AudioClipDragBackWithin50StaysOnItsTrack) {
    for (double height : {120.0, 100.0, 60.0})
        for (double back : {0.0, -30.0, 20.0, 49.0}) {
            AudioClipDrag drag({1, {false, false, false}, height, 50});
            drag.change(0, 200);
            EXPECT_TRUE(drag.isVerticalEngaged());
            drag.change(0, back);
            EXPECT_DOUBLE_EQ(drag.offsetY(), 0.0);
            const auto r = drag.end(3.0, 15, back);
            EXPECT_EQ(r.outcome, AudioClipDrag::Outcome::moveInTime) << height << " back to " << back;
            EXPECT_EQ(r.targetIndex, 1) << height << " back to " << back;
        }
}

// Fault: a short press commits a move, a drag left goes below 0, or the live offsets are wrong.
TEST(TimelineGestures, AudioClipDragThresholdAndClamp) {
    AudioClipDrag press({0, {false}, 120, 50});
    EXPECT_FALSE(press.change(3, 4));
    EXPECT_EQ(press.end(2.0, 3, 4).outcome, AudioClipDrag::Outcome::none);
    AudioClipDrag left({0, {false}, 120, 50});
    EXPECT_TRUE(left.change(-200, 0));
    EXPECT_DOUBLE_EQ(left.offsetX(), -200);
    const auto r = left.end(2.0, -200, 0);
    EXPECT_EQ(r.outcome, AudioClipDrag::Outcome::moveInTime);
    EXPECT_DOUBLE_EQ(r.newStart, 0.0);
    AudioClipDrag down({0, {false, false}, 120, 50});
    down.change(0, 70);
    EXPECT_DOUBLE_EQ(down.offsetY(), 20);
    down.change(0, -70);
    EXPECT_DOUBLE_EQ(down.offsetY(), -20);
}

// Fault: beats and seconds are converted the wrong way round or with the wrong tempo.
TEST(TimelineGestures, MIDIConversionsAtTempo120And90) {
    EXPECT_DOUBLE_EQ(beatAtX(100, 50, 120), 4.0);
    EXPECT_DOUBLE_EQ(beatAtX(100, 50, 90), 3.0);
    EXPECT_DOUBLE_EQ(beatAtTime(1.5, 120), 3.0);
    EXPECT_DOUBLE_EQ(beatAtX(100, 50, 0), 4.0); // a tempo of 0 lays out at 120
    struct Case { MIDIClipDrag::Mode mode; double tempo; double tx; std::optional<double> expected; };
    const std::vector<Case> cases{
        {MIDIClipDrag::Mode::move, 120, 100, 8.0},   {MIDIClipDrag::Mode::move, 90, 100, 7.0},
        {MIDIClipDrag::Mode::move, 120, -1000, 0.0}, {MIDIClipDrag::Mode::move, 120, 5, std::nullopt},
        {MIDIClipDrag::Mode::resize, 120, 50, 6.0},  {MIDIClipDrag::Mode::resize, 90, 50, 5.5},
        {MIDIClipDrag::Mode::resize, 120, -1000, -36.0},
    };
    for (const auto& c : cases) {
        MIDIClipDrag drag(c.mode, 50, c.tempo);
        drag.change(c.tx);
        EXPECT_EQ(drag.end(4.0, 4.0, c.tx), c.expected) << c.tx << " at " << c.tempo;
    }
}

// Fault: a click does not seek, the start comes after the change, or the end is not clamped.
TEST(TimelineGestures, RulerSeekOrder) {
    std::vector<std::string> calls;
    RulerSeek seek;
    seek.onSeekStart = [&] { calls.push_back("start"); };
    seek.onSeekChange = [&](double t) { calls.push_back("change " + std::to_string(t)); };
    seek.onSeekEnd = [&](double t) { calls.push_back("end " + std::to_string(t)); };
    seek.change(100, 50, 256);
    seek.change(-50, 50, 256);
    seek.end(99999, 50, 256);
    EXPECT_EQ(calls, (std::vector<std::string>{"start", "change 2.000000", "change 0.000000", "end 256.000000"}));
    EXPECT_FALSE(seek.isDragging());
}

// Fault: a slider moved by wheel or keyboard only previews and its edit is lost, a drag commits more
// than once, or an unchanged release commits.
TEST(TimelineGestures, SliderCommitsByDragWheelAndKeyboard) {
    double committed = 1.0;
    std::vector<double> previews, commits;
    SliderCommit slider(committed);
    slider.preview = [&](double v) { previews.push_back(v); };
    slider.commit = [&](double v) { commits.push_back(v); };
    // Drag: previews every value, commits once on release.
    slider.press();
    EXPECT_FALSE(slider.valueChanged(0.9));
    EXPECT_FALSE(slider.valueChanged(0.5));
    slider.debounceElapsed(0.5, committed); // a stale timer during a drag commits nothing
    EXPECT_TRUE(commits.empty());
    slider.release(0.5, committed);
    EXPECT_EQ(commits, std::vector<double>{0.5});
    committed = 0.5;
    // Wheel or keyboard: no press, the debounce commits.
    EXPECT_TRUE(slider.valueChanged(0.7));
    slider.debounceElapsed(0.7, committed);
    EXPECT_EQ(commits, (std::vector<double>{0.5, 0.7}));
    committed = 0.7;
    // Release without change, or within 0.001: nothing.
    slider.press();
    slider.release(0.7005, committed);
    EXPECT_EQ(commits.size(), 2u);
    // A committed value changed elsewhere moves the slider and previews it; close ones do not.
    previews.clear();
    slider.committedChanged(0.2);
    EXPECT_DOUBLE_EQ(slider.value(), 0.2);
    EXPECT_EQ(previews, std::vector<double>{0.2});
    slider.committedChanged(0.2005);
    EXPECT_EQ(previews.size(), 1u);
}
