/*
 * State machines for the timeline's pointer gestures. Each keeps flags across a stream of change
 * calls; the end call reports the outcome and clears those flags for the next gesture.
 * Translations that are not finite count as 0. SliderCommit separates a slider's live preview from
 * its commit, which happens on release or after a debounce while not pressed, and only when the
 * value differs.
 */
#include "TimelineGestures.h"

#include <cmath>

#include "TimelineGeometry.h"

namespace qv::timeline {

namespace {
bool travelled(double tx, double ty) {
    return std::hypot(tx, ty) >= kDragThreshold;
}
double finiteOr0(double v) {
    return std::isfinite(v) ? v : 0.0;
}
} // namespace

bool AudioClipDrag::change(double tx, double ty) {
    tx = finiteOr0(tx);
    ty = finiteOr0(ty);
    // Once past the threshold, the drag stays live even if the pointer comes back near its start.
    if (!dragging_ && !travelled(tx, ty)) return false;
    dragging_ = true;
    offsetX_ = tx;
    if (std::fabs(ty) >= kVerticalDragThreshold) {
        verticalEngaged_ = true;
        // The vertical offset is measured beyond the threshold, keeping its sign, so the clip does
        // not jump when vertical movement engages.
        offsetY_ = std::copysign(std::fabs(ty) - kVerticalDragThreshold, ty);
    } else {
        offsetY_ = 0.0;
    }
    return true;
}

AudioClipDrag::Result AudioClipDrag::end(double clipStart, double tx, double ty) {
    tx = finiteOr0(tx);
    ty = finiteOr0(ty);
    // A release that travelled far enough counts as a drag even if no change call preceded it.
    const bool wasDragging = dragging_ || travelled(tx, ty);
    if (wasDragging && std::fabs(ty) >= kVerticalDragThreshold) verticalEngaged_ = true;
    Result result;
    result.targetIndex = lanes_.trackIndex;
    if (wasDragging) {
        result.newStart = std::max(0.0, clipStart + tx / lanes_.pixelsPerSecond);
        // A pixelsPerSecond of 0 makes the new start non-finite; the clip then keeps its own
        // start.
        if (!std::isfinite(result.newStart)) result.newStart = std::max(0.0, finiteOr0(clipStart));
        result.outcome = Outcome::moveInTime;
        // Brought back within 50 points, the clip stays on its own lane: the offset then points
        // nowhere, however far the drag went before.
        if (verticalEngaged_ && std::fabs(ty) >= kVerticalDragThreshold) {
            const double effective = std::copysign(std::fabs(ty) - kVerticalDragThreshold, ty);
            const int target = targetTrackIndex(lanes_.trackIndex, effective, lanes_.trackHeight,
                                                static_cast<int>(lanes_.isMIDI.size()));
            if (target != lanes_.trackIndex) {
                result.targetIndex = target;
                // The lane count is the size of isMIDI; an audio clip dropped on a MIDI lane is
                // refused rather than moved.
                result.outcome = lanes_.isMIDI[static_cast<std::size_t>(target)] ? Outcome::refused
                                                                                   : Outcome::moveToTrack;
            }
        }
    }
    dragging_ = verticalEngaged_ = false;
    offsetX_ = offsetY_ = 0.0;
    return result;
}

bool MIDIClipDrag::change(double tx) {
    tx = finiteOr0(tx);
    if (!active_ && std::fabs(tx) < kDragThreshold) return false;
    active_ = true;
    offset_ = tx;
    return true;
}

std::optional<double> MIDIClipDrag::end(double startBeat, double durationBeats, double tx) {
    tx = finiteOr0(tx);
    const bool recognised = active_ || std::fabs(tx) >= kDragThreshold;
    active_ = false;
    offset_ = 0.0;
    // A release under the threshold is a click, not a drag.
    if (!recognised) return std::nullopt;
    const double beats = beatAtX(tx, pps_, tempo_);
    if (mode_ == Mode::move) return std::max(0.0, startBeat + beats);
    // In move mode the new start is clamped at 0. Otherwise the offset changes the duration, and
    // that result is not clamped.
    return durationBeats + beats;
}

double beatAtX(double x, double pixelsPerSecond, double tempo) {
    return beatAtTime(x / pixelsPerSecond, tempo);
}
double beatAtTime(double seconds, double tempo) {
    // A beat lasts 60 / tempo seconds. At 120 bpm and 50 pps, x = 100 is 2 s, which is 4 beats.
    const double beats = seconds / (60.0 / layoutTempo(tempo));
    return std::isfinite(beats) ? beats : 0.0;
}
double secondsOfBeats(double beats, double tempo) {
    return beats * (60.0 / layoutTempo(tempo));
}

void RulerSeek::change(double x, double pixelsPerSecond, double duration) {
    const double t = rulerTime(x, pixelsPerSecond, duration);
    // onSeekStart fires once per drag, before the first onSeekChange.
    if (!dragging_) {
        dragging_ = true;
        if (onSeekStart) onSeekStart();
    }
    position_ = t;
    if (onSeekChange) onSeekChange(t);
}

void RulerSeek::end(double x, double pixelsPerSecond, double duration) {
    dragging_ = false;
    // The end position is computed again from x rather than taken from position_.
    if (onSeekEnd) onSeekEnd(rulerTime(x, pixelsPerSecond, duration));
}

bool SliderCommit::valueChanged(double value) {
    local_ = value;
    if (preview) preview(value);
    // Returns true only when the control is not pressed.
    return !pressed_;
}

void SliderCommit::release(double controlValue, double committed) {
    pressed_ = false;
    local_ = controlValue;
    commitIfChanged(committed);
}

void SliderCommit::debounceElapsed(double controlValue, double committed) {
    if (pressed_) return;
    local_ = controlValue;
    commitIfChanged(committed);
}

void SliderCommit::committedChanged(double committed) {
    // An outside change to the committed value is shown through valueChanged, and so previewed,
    // only when it differs from the local value.
    if (differs(committed, local_)) valueChanged(committed);
}

void SliderCommit::commitIfChanged(double committed) {
    if (differs(local_, committed) && commit) commit(local_);
}

} // namespace qv::timeline
