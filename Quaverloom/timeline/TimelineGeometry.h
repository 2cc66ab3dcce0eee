#pragma once

// What every part of the timeline agrees on: units, canvas length, zoom steps, display order and the
// ruler's marks. Qt-free, so the rules are tested as tables.

#include <cstdint>
#include <optional>
#include <vector>

#include "model/ProjectState.h"

namespace qv::timeline {

inline constexpr double kHeaderWidth = 200.0;
inline constexpr double kRulerHeight = 30.0;
inline constexpr double kDivider = 1.0;
inline constexpr double kBasePixelsPerSecond = 50.0;
inline constexpr double kBaseTrackHeight = 120.0;
inline constexpr double kClipTopInset = 16.0; // a clip box spans from 16 below the lane top to its bottom
inline constexpr double kMinClipWidth = 10.0;
// Synced data may claim any length; the canvas never grows past a day.
inline constexpr double kMaxCanvasDuration = 24.0 * 3600.0;

inline constexpr double kMinHorizontalZoom = 0.25, kMaxHorizontalZoom = 4.0;
inline constexpr double kMinVerticalZoom = 0.5, kMaxVerticalZoom = 2.0;

inline double pixelsPerSecond(double horizontalZoom) { return kBasePixelsPerSecond * horizontalZoom; }
inline double trackHeight(double verticalZoom) { return kBaseTrackHeight * verticalZoom; }
// Rows in the header column and in the lanes are a track height plus a one-point divider apart.
inline double rowPitch(double trackHeight) { return trackHeight + kDivider; }

// The tempo used for layout: one that is not finite or not positive counts as 120.
double layoutTempo(double tempo);

// The canvas length in seconds: the content (or, while recording, the playhead) plus 10 s, at least
// 128 bars of four beats, at most a day. A content length that is not finite counts as 0.
double canvasDuration(double contentDuration, bool isRecording, double playbackPosition, double tempo);

// The tracks without a deletion date, by `order`, equal orders by the upper-case id text.
std::vector<ProjectState::Track> displayedTracks(const ProjectState& state);

// Zoom buttons: steps of 0.25 within the limits, not snapped to multiples.
double zoomInHorizontal(double h);
double zoomOutHorizontal(double h);
double zoomInVertical(double v);
double zoomOutVertical(double v);
double clampHorizontalZoom(double h); // NaN gives 1
double clampVerticalZoom(double v);

// A pinch: each change reports the total magnification since the gesture began; the step between two
// reports is damped to 40 % and applied to the axis the modifier selects at that event.
class PinchDamper {
public:
    // Applies one report; returns true when a zoom changed.
    bool change(double magnification, bool modifierHeld, double& horizontalZoom, double& verticalZoom);
    void end() { last_ = 1.0; }
    double lastMagnification() const { return last_; }

private:
    double last_ = 1.0;
};

// The time the playhead shows: what is heard, the position less the output latency, never below 0.
double shownPlayheadTime(double position, double latency);
// Its column in a view scrolled by `scroll` points, kept within an int's reach.
int playheadColumn(double shownTime, double pixelsPerSecond, double scroll);

// Time under a ruler position, within the canvas; NaN gives 0.
double rulerTime(double x, double pixelsPerSecond, double duration);

// The whole seconds whose tick or label can reach [left, right) points: ticks at i × pps, labels from
// i × pps − 15 over `labelWidth`. Empty (first > last) when nothing is visible.
struct SecondRange {
    std::int64_t first = 0;
    std::int64_t last = -1;
    std::int64_t count() const { return last >= first ? last - first + 1 : 0; }
};
SecondRange visibleSeconds(double duration, double pixelsPerSecond, double left, double right,
                           double labelWidth = 0.0);
// How many multiples of 5 lie in a range.
std::int64_t labelCount(SecondRange range);

// The lane index a vertical offset points at: rounded, halves away from zero, clamped to the lanes.
int targetTrackIndex(int trackIndex, double dy, double trackHeight, int trackCount);

} // namespace qv::timeline
