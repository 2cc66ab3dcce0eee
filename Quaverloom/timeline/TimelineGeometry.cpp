/*
 * Turns tempo, zoom, scroll and song state into the numbers the canvas lays out and paints with.
 * Each function is pure, except PinchDamper, which keeps the previous magnification between
 * reports. Values that are NaN or infinite are mapped to a fallback before they reach a layout
 * result.
 */
#include "TimelineGeometry.h"

#include <algorithm>
#include <cmath>

namespace qv::timeline {

double layoutTempo(double tempo) {
    return std::isfinite(tempo) && tempo > 0 ? tempo : 120.0;
}

double canvasDuration(double contentDuration, bool isRecording, double playbackPosition, double tempo) {
    double base = std::isfinite(contentDuration) ? std::max(0.0, contentDuration) : 0.0;
    if (isRecording && std::isfinite(playbackPosition)) base = std::max(base, playbackPosition);
    // 128 bars of four beats. At 120 bpm that is 0.5 s × 4 × 128 = 256 s, so a 30 s song still
    // gets a 256 s canvas, while a 300 s song gets 310 s.
    const double minimum = 60.0 / layoutTempo(tempo) * 4.0 * 128.0;
    return std::min(kMaxCanvasDuration, std::max(base + 10.0, minimum));
}

std::vector<ProjectState::Track> displayedTracks(const ProjectState& state) {
    std::vector<ProjectState::Track> tracks;
    tracks.reserve(state.tracks.size());
    for (const auto& [id, track] : state.tracks)
        if (track.isActive()) tracks.push_back(track);
    // Equal orders fall back to the id text, so the order stays the same from one call to the
    // next.
    std::sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
        if (a.order != b.order) return a.order < b.order;
        return a.id.toString() < b.id.toString();
    });
    return tracks;
}

double clampHorizontalZoom(double h) {
    return std::isnan(h) ? 1.0 : std::clamp(h, kMinHorizontalZoom, kMaxHorizontalZoom);
}
double clampVerticalZoom(double v) {
    return std::isnan(v) ? 1.0 : std::clamp(v, kMinVerticalZoom, kMaxVerticalZoom);
}
double zoomInHorizontal(double h) { return std::min(kMaxHorizontalZoom, h + 0.25); }
double zoomOutHorizontal(double h) { return std::max(kMinHorizontalZoom, h - 0.25); }
double zoomInVertical(double v) { return std::min(kMaxVerticalZoom, v + 0.25); }
double zoomOutVertical(double v) { return std::max(kMinVerticalZoom, v - 0.25); }

bool PinchDamper::change(double magnification, bool modifierHeld, double& horizontalZoom,
                         double& verticalZoom) {
    if (!std::isfinite(magnification) || magnification <= 0) return false;
    // Reports are totals since the gesture began, so the step is the ratio to the previous report.
    // Reports of 1.1 then 1.21 are two steps of 1.1, each damped to a factor of 1.04, taking zoom
    // 1 to 1.04 and then 1.0816.
    const double step = magnification / last_;
    last_ = magnification;
    const double factor = (step - 1.0) * 0.4 + 1.0;
    double& zoom = modifierHeld ? verticalZoom : horizontalZoom;
    const double before = zoom;
    zoom = modifierHeld ? clampVerticalZoom(zoom * factor) : clampHorizontalZoom(zoom * factor);
    // Already at a limit, the clamp leaves the zoom as it was and no change is reported.
    return zoom != before;
}

double shownPlayheadTime(double position, double latency) {
    const double t = position - (std::isfinite(latency) ? latency : 0.0);
    return std::isfinite(t) ? std::max(0.0, t) : 0.0;
}

int playheadColumn(double shownTime, double pixelsPerSecond, double scroll) {
    const double x = shownTime * pixelsPerSecond - scroll;
    // Clamping before the floor keeps the cast to int defined for far-off times.
    return std::isfinite(x) ? static_cast<int>(std::floor(std::clamp(x, -1e6, 1e6))) : 0;
}

double rulerTime(double x, double pixelsPerSecond, double duration) {
    const double t = x / pixelsPerSecond;
    // A pixelsPerSecond of 0 with x 0 gives NaN here; infinities are caught by the clamp below.
    if (std::isnan(t)) return 0.0;
    return std::max(0.0, std::min(duration, t));
}

SecondRange visibleSeconds(double duration, double pixelsPerSecond, double left, double right,
                           double labelWidth) {
    if (!(pixelsPerSecond > 0) || !std::isfinite(duration) || duration < 0 || !(right > left)) return {};
    const double lastSecond = std::floor(std::min(duration, kMaxCanvasDuration));
    // A mark at i reaches from i·pps − 15 (label start) to i·pps + max(1, labelWidth − 15).
    const double reachRight = std::max(1.0, labelWidth - 15.0);
    const double reachLeft = labelWidth > 0 ? 15.0 : 0.0;
    // For example, with pps 50, left 100, right 400 and labelWidth 40, reachRight is 25, so first
    // = ceil(75 / 50) = 2 and last = floor(415 / 50) = 8.
    const double first = std::max(0.0, std::ceil((left - reachRight) / pixelsPerSecond));
    const double last = std::min(lastSecond, std::floor((right + reachLeft) / pixelsPerSecond));
    if (last < first) return {};
    return {static_cast<std::int64_t>(first), static_cast<std::int64_t>(last)};
}

std::int64_t labelCount(SecondRange range) {
    if (range.count() == 0) return 0;
    // Rounds first up to a multiple of 5. For the range 3..12 that gives 5, then (12 − 5) / 5 + 1
    // = 2 labels, at 5 and 10.
    const auto firstMultiple = (range.first + 4) / 5 * 5;
    return firstMultiple > range.last ? 0 : (range.last - firstMultiple) / 5 + 1;
}

int targetTrackIndex(int trackIndex, double dy, double trackHeight, int trackCount) {
    if (trackCount <= 0) return 0;
    // A zero track height makes lanes NaN or infinite, which leaves the index unchanged.
    const double lanes = std::round(dy / trackHeight); // halves away from zero
    double target = trackIndex + (std::isfinite(lanes) ? lanes : 0.0);
    target = std::clamp(target, 0.0, static_cast<double>(trackCount - 1));
    return static_cast<int>(target);
}

} // namespace qv::timeline
