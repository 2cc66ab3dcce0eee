#pragma once

// The engine graph of one bus: per track a player fed from a ring (or an instrument), an effect chain
// and a mixer (volume, pan, meter), summed into the bus's main mixer, then the master chain and master
// gain. The main thread describes the graph as an immutable plan and publishes it with one atomic swap;
// transport commands travel through a lock-free queue; meters, the onset and the spectrum window
// come back as latest values. The real-time side never allocates, locks or logs.
//
// A run (players started at a device frame) is never cut dead: a stop lets it play on for a short
// fade-out, and a run that plays on from a pause fades in. The fades are part of the run's timeline:
// a stop reports the frame after the fade, and a run started from there repeats nothing.

#include "audio/Processor.h"
#include "audio/engine/LockFree.h"
#include "audio/engine/MidiEventBlock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

// Linear levels of one block (the dB figures are made on the main thread).
struct TrackMeter {
    float rms = 0.0f;
    float peak = 0.0f;
};
struct StereoMeter {
    float leftRMS = 0.0f;
    float leftPeak = 0.0f;
    float rightRMS = 0.0f;
    float rightPeak = 0.0f;
};

// The first loud master block after an arming: its peaks and when it was rendered.
struct OnsetReport {
    std::uint64_t arming = 0;
    float leftPeak = 0.0f;
    float rightPeak = 0.0f;
    std::int64_t steadyNanos = 0;
};

inline constexpr std::size_t kSpectrumWindowFrames = 1024;
// The latest kSpectrumWindowFrames frames of the main mix, averaged over its channels, oldest first.
struct SpectrumWindow {
    std::array<float, kSpectrumWindowFrames> samples{};
    std::int64_t endFrame = 0;
};

// Levels of one stereo block in one pass.
StereoMeter measureStereo(const float* left, const float* right, std::uint32_t frames) noexcept;
// The same block as one track reading: the mean square over both channels, the larger peak.
TrackMeter trackMeterOf(const StereoMeter& stereo) noexcept;

// Gains of one mixer: left = min(1, 1 - pan) * volume, right = min(1, 1 + pan) * volume. The one
// pan law of playback and export.
struct PanGains {
    float left;
    float right;
};
PanGains panGains(float volume, float pan) noexcept;

// The run fades: a few milliseconds, long enough that a sound stopped mid-wave does not click.
inline constexpr double kRunFadeSeconds = 0.005;
inline constexpr std::uint32_t kMaxRunFadeFrames = 1024;
// Frames of a run fade at `sampleRate`: kRunFadeSeconds, at least one frame, at most kMaxRunFadeFrames.
std::uint32_t runFadeFrames(int sampleRate) noexcept;
// Gain of frame `i` (from 0) of a fade of `frames` frames: in, rising from 1 / (frames + 1) to
// frames / (frames + 1); out, the same falling. Frames next to each other differ by 1 / (frames + 1),
// from the unfaded frame before a fade to the silence after one.
inline float fadeInGain(std::int64_t i, std::uint32_t frames) noexcept {
    return static_cast<float>(i + 1) / static_cast<float>(frames + 1);
}
inline float fadeOutGain(std::int64_t i, std::uint32_t frames) noexcept {
    return static_cast<float>(static_cast<std::int64_t>(frames) - i) / static_cast<float>(frames + 1);
}

// Live controls of one track: written by the main thread, read by every block.
struct TrackControls {
    std::atomic<float> volume{1.0f};
    std::atomic<float> pan{0.0f};
    LatestValue<TrackMeter> meter;
    // Real-time side: the gains the last block ended on, from which the next one ramps.
    PanGains renderedGains{1.0f, 1.0f};
    bool hasRendered = false;
    // Real-time side: the player's next frames after the last block a run played (interleaved
    // stereo, `tailFrames` of them, the rest silence), from device frame `tailFrame` on. A stop
    // fades out from them, whatever plan the main thread has published since.
    std::array<float, 2 * kMaxRunFadeFrames> tail{};
    std::int64_t tailFrame = -1;
    std::uint32_t tailFrames = 0;
};

// One effect of a chain; the bypass flag can change while the plan stands.
struct EffectSlot {
    std::shared_ptr<Processor> processor;
    std::shared_ptr<std::atomic<bool>> bypassed;
};

// A player's audio for one run: interleaved stereo frames from the run's start frame on, written
// by a reader, consumed by the blocks. The track has nothing more to play from `endFrame` on.
struct PlayerFeed {
    PlayerFeed(std::size_t capacityFrames, std::int64_t end)
        : ring(capacityFrames * 2)
        , endFrame(end) {}
    SampleRing ring;
    std::int64_t endFrame;
    std::int64_t debtFrames = 0;           // real-time side: frames owed after an underrun
    std::atomic<std::int64_t> underruns{0}; // frames played as silence because the reader lagged
};

class AudioGraph;

struct GraphTrack {
    std::shared_ptr<TrackControls> controls;
    std::shared_ptr<PlayerFeed> feed; // none when the track plays nothing in this plan
    std::vector<EffectSlot> chain;
    // A MIDI track: its instrument renders the block's events ahead of the chain.
    std::shared_ptr<Processor> instrument;
    std::shared_ptr<MidiEventBlock> events;
};

struct GraphPlan {
    std::vector<GraphTrack> tracks;
    std::vector<EffectSlot> masterChain;
    // Fills the instrument tracks' events before each block; none without MIDI.
    std::shared_ptr<BlockEventSource> eventSource;
    // Buses summed into the main mixer ahead of the master chain, rendered on this bus's clock (a
    // song's MIDI engine); each adds its output at its own master gain.
    std::vector<std::shared_ptr<AudioGraph>> inputs;
};

// Sum of the latencies of the effects not bypassed, in frames.
std::uint32_t activeLatencyFrames(const std::vector<EffectSlot>& chain) noexcept;

class AudioGraph {
public:
    static constexpr std::size_t kMaxEffectChannels = 8;

    AudioGraph(int sampleRate, std::uint32_t maxBlockFrames);
    AudioGraph(const AudioGraph&) = delete;
    AudioGraph& operator=(const AudioGraph&) = delete;

    int sampleRate() const { return sampleRate_; }
    std::uint32_t maxBlockFrames() const { return maxBlockFrames_; }

    // Main thread.
    void publish(std::unique_ptr<GraphPlan> plan) { plans_.publish(std::move(plan)); }
    std::size_t collect() { return plans_.collect(); }
    const GraphPlan* currentPlan() const { return plans_.peek(); }
    // Players of the plan start at device frame `frame` (the first frame of their feeds); with
    // `fadeIn` they fade in over its first runFadeFrames() frames. (Instruments need none: a run
    // strikes no note begun before it, and the last fade-out ended by resetting them.) Returns the
    // run's number (counted from 1), 0 when the queue is full.
    std::uint64_t start(std::int64_t frame, bool fadeIn = false);
    // Ends the run at the boundary of the blocks taken up so far, whatever the audio thread is
    // doing. With `fadeOut`, a run that has sounded plays on for runFadeFrames() frames fading out
    // (the players from the frames they held then, the instruments live; the instruments are reset
    // once the fade is over). Returns the device frame the run's sound reached (the first one not
    // played, after the fade), none when no block has taken the run up yet.
    std::optional<std::int64_t> stop(bool fadeOut = true);
    // The device frame from which the last stopped run is silent: a run started there or later
    // does not overlap its fade.
    std::int64_t quietFrame() const { return quietFrame_; }
    std::uint32_t fadeFrames() const { return fadeFrames_; }
    void setMasterVolume(float volume) { masterVolume_.store(volume); }
    float masterVolume() const { return masterVolume_.load(); }
    // Device frame after the last rendered block (the render clock).
    std::int64_t renderedFrame() const { return renderedFrame_.load(std::memory_order_acquire); }
    bool readMasterMeter(StereoMeter& meter) { return masterMeter_.read(meter); }
    // The onset check looks for the first master block above -50 dBFS once armed while playing.
    std::uint64_t armOnset();
    void disarmOnset() { onsetArming_.store(0); }
    bool readOnset(OnsetReport& report) { return onset_.read(report); }
    void setSpectrumWanted(bool wanted) { spectrumWanted_.store(wanted); }
    bool readSpectrumWindow(SpectrumWindow& window) { return spectrum_.read(window); }

    // Real-time thread: renders `frames` frames starting at device frame `frameTime` and adds
    // them into the two output planes.
    void render(float* left, float* right, std::uint32_t frames, std::int64_t frameTime) noexcept;
    // Real-time thread (an event source, inside a block): the device frame from which run `run`
    // plays nothing more: none while it plays or has not been taken up yet, the end of its fade once
    // stopped, the past for a run that a later one replaced.
    std::int64_t runEndFrame(std::uint64_t run) const noexcept;

private:
    struct Command {
        enum Kind : std::uint8_t { start, stop } kind;
        bool fadeIn;
        std::uint64_t run;
        std::int64_t frame;
    };

    void renderBlock(GraphPlan* plan, float* left, float* right, std::uint32_t frames, std::int64_t frameTime) noexcept;
    void pullFeed(PlayerFeed& feed, float* l, float* r, std::uint32_t frames) noexcept;
    void runChain(const std::vector<EffectSlot>& chain, float* l, float* r, std::uint32_t frames) noexcept;
    // `resetAt`: the frame of the block at which the instrument is reset (its fade-out over), or -1.
    void runInstrument(Processor& instrument, const MidiEventBlock* events, float* l, float* r,
                       std::uint32_t frames, std::int64_t resetAt) noexcept;
    void resetChains(GraphPlan* plan) noexcept;
    // The run ends at the frame its claims reached, fading out when the stop asked for it.
    void endRun() noexcept;
    // Keeps the players' next frames, as they would sound, in their tracks' controls for a fade-out.
    void keepTails(GraphPlan* plan) noexcept;
    void addFadeOutTail(TrackControls& controls, float* l, float* r, std::uint32_t frames,
                        std::int64_t frameTime) const noexcept;
    // The stopped run's fade-out on an instrument's output over this block, up to its reset.
    void fadeOutInstrument(float* l, float* r, std::uint32_t frames, std::int64_t frameTime) const noexcept;

    const int sampleRate_;
    const std::uint32_t maxBlockFrames_;
    const std::uint32_t fadeFrames_;
    PlanSlot<GraphPlan> plans_;
    SpscQueue<Command, 64> commands_;
    std::atomic<float> masterVolume_{1.0f};
    std::atomic<std::int64_t> renderedFrame_{0};
    // The run as the blocks took it up: (frame << 3) | (sounded << 2) | (fade << 1) | playing, where
    // frame is the device frame the run's claims reach once the block being rendered is done and
    // sounded tells that some of its frames were played. Each block claims its frames with a
    // compare-and-swap; stop claims the state first (setting `fade` when the run fades out), so no
    // block plays on past the frame it saw but for the fade.
    std::atomic<std::uint64_t> runState_{0};
    // Main side: the runs started and where the last stopped one's sound ends.
    std::uint64_t runsStarted_ = 0;
    std::int64_t quietFrame_ = 0;
    LatestValue<StereoMeter> masterMeter_;
    std::atomic<std::uint64_t> onsetArming_{0};
    std::uint64_t onsetArmings_ = 0; // main side
    LatestValue<OnsetReport> onset_;
    std::atomic<bool> spectrumWanted_{false};
    LatestValue<SpectrumWindow> spectrum_;

    // Real-time side only.
    bool playing_ = false;
    float renderedMasterGain_ = 1.0f; // the gain the last block ended on
    bool hasRenderedMaster_ = false;
    std::uint64_t run_ = 0; // the run playing, or the last one taken up
    std::int64_t runStart_ = 0;
    std::int64_t claimed_ = 0;                     // the frame the run's claims reached
    bool fadeIn_ = false;                          // the players fade in from runStart_
    std::int64_t runEnd_ = 0;                      // once stopped: from where the run is silent
    std::int64_t fadeOutFrom_ = 0, fadeOutTo_ = 0; // the last run's fade-out, in device frames
    std::int64_t resetInstrumentsAt_ = -1;         // the device frame the fade-out ends on; -1: none due
    bool resetPending_ = false;
    std::vector<float> mixL_, mixR_, trackL_, trackR_, interleaved_;
    std::vector<std::vector<float>> extraPlanes_;
    std::array<MidiEvent, MidiEventBlock::kCapacity> eventScratch_{};
    SpectrumWindow window_;
    std::size_t windowPos_ = 0;
    SpectrumWindow windowOut_;
};

} // namespace qv
