#pragma once

// The timeline's gestures as Qt-free state machines fed with pointer translations, so every
// threshold and conversion is tested in tables. The widgets only translate events and commit.

#include <functional>
#include <optional>
#include <vector>

namespace qv::timeline {

inline constexpr double kDragThreshold = 10.0;         // points before a press becomes a drag
inline constexpr double kVerticalDragThreshold = 50.0; // points before a clip drag targets other lanes

// Moving an audio clip in time or onto another audio lane.
class AudioClipDrag {
public:
    struct Lanes {
        int trackIndex = 0;
        std::vector<bool> isMIDI; // per displayed track
        double trackHeight = 120.0;
        double pixelsPerSecond = 50.0;
    };
    enum class Outcome { none, moveInTime, moveToTrack, refused };
    struct Result {
        Outcome outcome = Outcome::none;
        double newStart = 0.0;
        int targetIndex = 0;
    };

    explicit AudioClipDrag(Lanes lanes) : lanes_(std::move(lanes)) {}

    // A pointer translation since the press; returns whether the drag is recognised.
    bool change(double tx, double ty);
    // The release: a press that never travelled 10 points commits nothing.
    Result end(double clipStart, double tx, double ty);

    bool isDragging() const { return dragging_; }
    bool isVerticalEngaged() const { return verticalEngaged_; }
    double offsetX() const { return offsetX_; }
    double offsetY() const { return offsetY_; }

private:
    Lanes lanes_;
    bool dragging_ = false;
    bool verticalEngaged_ = false;
    double offsetX_ = 0.0, offsetY_ = 0.0;
};

// Moving or resizing a MIDI clip: beats on the song, seconds on the canvas.
class MIDIClipDrag {
public:
    enum class Mode { move, resize };
    MIDIClipDrag(Mode mode, double pixelsPerSecond, double tempo)
        : mode_(mode), pps_(pixelsPerSecond), tempo_(tempo) {}

    bool change(double tx);
    // The new start beat (move, at least 0) or the new length in beats (resize, unclamped: the project
    // raises it to a quarter beat); none when the press never became a drag.
    std::optional<double> end(double startBeat, double durationBeats, double tx);

    Mode mode() const { return mode_; }
    bool isActive() const { return active_; }
    double offsetX() const { return offset_; }

private:
    Mode mode_;
    double pps_, tempo_;
    bool active_ = false;
    double offset_ = 0.0;
};

// Beats and canvas positions.
double beatAtX(double x, double pixelsPerSecond, double tempo);
double beatAtTime(double seconds, double tempo);
double secondsOfBeats(double beats, double tempo);

// A drag on the ruler: a click is a drag of length 0.
class RulerSeek {
public:
    std::function<void()> onSeekStart;
    std::function<void(double)> onSeekChange;
    std::function<void(double)> onSeekEnd;

    void change(double x, double pixelsPerSecond, double duration);
    void end(double x, double pixelsPerSecond, double duration);
    bool isDragging() const { return dragging_; }
    double dragPosition() const { return position_; }

private:
    bool dragging_ = false;
    double position_ = 0.0;
};

// A slider that previews every value and commits once: on release of a mouse drag, or a while after
// a wheel or key change (no release comes then). A commit happens only when the value is more than
// 0.001 away from the committed one; a committed value that changes elsewhere moves the slider.
class SliderCommit {
public:
    std::function<void(double)> preview;
    std::function<void(double)> commit;

    explicit SliderCommit(double committed) : local_(committed) {}

    void press() { pressed_ = true; }
    // A value from the control; returns true when a debounced commit is due (no mouse held).
    bool valueChanged(double value);
    // The control's value at that moment is what is committed (a committed value outside the control's
    // range is then brought into it).
    void release(double controlValue, double committed);
    void debounceElapsed(double controlValue, double committed);
    // The committed value as it now stands in the song.
    void committedChanged(double committed);
    double value() const { return local_; }
    bool isPressed() const { return pressed_; }

private:
    void commitIfChanged(double committed);
    double local_;
    bool pressed_ = false;
};

inline bool differs(double a, double b) { return !(std::abs(a - b) <= 0.001); }

} // namespace qv::timeline
