/*
 * Mixes the tracks of the current graph plan into stereo output on the audio thread, and controls
 * runs (playback from a start frame) through a command queue and an atomic run state. The control
 * thread calls start and stop. render drains the commands, then claims each block's frames for the
 * current run with a compare-exchange, so a stop racing it learns the last frame that will sound.
 * It then renders in pieces of at most maxBlockFrames_. Each piece pulls player feeds, adds the
 * fade-out tails that keepTails saved, runs instruments and effect chains, ramps gains, meters the
 * result and feeds onset detection, the spectrum window and the master chain.
 */
#include "audio/engine/AudioGraph.h"

#include "audio/engine/Realtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

namespace qv {

namespace {
// -50 dBFS: the first block louder than this counts as audible.
const float kOnsetThreshold = std::pow(10.0f, -50.0f / 20.0f);
} // namespace

// Independent lanes let the compiler keep several vector sums in flight; the AVX2 clone is picked
// at load time where the processor has it. Sanitizer builds go without: their runtime is not up yet
// when the loader picks the clone.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define QV_VECTOR_CLONES
#else
#define QV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#endif
// Sums squares and tracks peaks in 16 independent lanes, then folds the lanes together. Frames
// left over after the last full group of 16 go into lane 0. Each side's RMS is sqrt(sum of squares
// / frames); zero frames return a default meter.
QV_VECTOR_CLONES StereoMeter measureStereo(const float* left, const float* right,
                                                                          std::uint32_t frames) noexcept {
    StereoMeter m;
    if (frames == 0) return m;
    constexpr std::size_t kLanes = 16;
    float sl[kLanes] = {}, sr[kLanes] = {}, pl[kLanes] = {}, pr[kLanes] = {};
    std::size_t i = 0;
    for (; i + kLanes <= frames; i += kLanes) {
        const float* l = left + i;
        const float* r = right + i;
        for (std::size_t k = 0; k < kLanes; ++k) {
            const float a = l[k], b = r[k];
            sl[k] += a * a;
            sr[k] += b * b;
            const float fa = std::fabs(a), fb = std::fabs(b);
            pl[k] = pl[k] > fa ? pl[k] : fa;
            pr[k] = pr[k] > fb ? pr[k] : fb;
        }
    }
    for (; i < frames; ++i) {
        sl[0] += left[i] * left[i];
        sr[0] += right[i] * right[i];
        pl[0] = std::max(pl[0], std::fabs(left[i]));
        pr[0] = std::max(pr[0], std::fabs(right[i]));
    }
    float suml = 0.0f, sumr = 0.0f;
    for (std::size_t k = 0; k < kLanes; ++k) {
        suml += sl[k];
        sumr += sr[k];
        m.leftPeak = std::max(m.leftPeak, pl[k]);
        m.rightPeak = std::max(m.rightPeak, pr[k]);
    }
    m.leftRMS = std::sqrt(suml / static_cast<float>(frames));
    m.rightRMS = std::sqrt(sumr / static_cast<float>(frames));
    return m;
}

TrackMeter trackMeterOf(const StereoMeter& s) noexcept {
    // The combined RMS is the power mean of the two sides. Example: a left RMS of 1 and a right
    // RMS of 0 give sqrt(0.5) ≈ 0.707. The peak is the louder side's.
    return {std::sqrt(0.5f * (s.leftRMS * s.leftRMS + s.rightRMS * s.rightRMS)), std::max(s.leftPeak, s.rightPeak)};
}

PanGains panGains(float volume, float pan) noexcept {
    // A pan in -1..1 attenuates only the far side. Example: pan 0.5 at volume 1 gives left 0.5 and
    // right 1; pan 0 gives both sides the full volume.
    return {std::min(1.0f, 1.0f - pan) * volume, std::min(1.0f, 1.0f + pan) * volume};
}

std::uint32_t runFadeFrames(int sampleRate) noexcept {
    const double frames = std::round(kRunFadeSeconds * sampleRate);
    // The negated test also catches NaN, so non-positive or invalid rates give a fade of 1 frame.
    if (!(frames >= 1.0)) return 1;
    return frames >= kMaxRunFadeFrames ? kMaxRunFadeFrames : static_cast<std::uint32_t>(frames);
}

namespace {
// A gain change moves linearly across the block, from the gain the last one ended on to the new one
// on its last frame: a fader stepping once per block would be heard as zipper noise. Returns the
// per-frame gain at frame `i`.
struct GainRamp {
    float to, delta, perFrame;
    GainRamp(float from, float target, std::uint32_t frames) noexcept
        : to(target)
        , delta(target - from)
        , perFrame(1.0f / static_cast<float>(frames)) {}
    float at(std::uint32_t i, std::uint32_t frames) const noexcept {
        // Example: from 0 to 1 over 4 frames gives 0.25, 0.5, 0.75, 1.0. The last frame reaches
        // the target, and the first is already one step past the old gain.
        return to - delta * (static_cast<float>(frames - 1 - i) * perFrame);
    }
};
} // namespace

// Empty and bypassed slots add nothing. Bypass is read as it stands at the call, so the sum can
// change between calls.
std::uint32_t activeLatencyFrames(const std::vector<EffectSlot>& chain) noexcept {
    std::uint32_t sum = 0;
    for (const auto& slot : chain)
        if (slot.processor && !(slot.bypassed && slot.bypassed->load())) sum += slot.processor->latencyFrames();
    return sum;
}

// Scratch buffers are sized once for maxBlockFrames_ (at least 1), so render only has to split
// longer blocks.
AudioGraph::AudioGraph(int sampleRate, std::uint32_t maxBlockFrames)
    : sampleRate_(sampleRate)
    , maxBlockFrames_(std::max<std::uint32_t>(1, maxBlockFrames))
    , fadeFrames_(runFadeFrames(sampleRate))
    , mixL_(maxBlockFrames_)
    , mixR_(maxBlockFrames_)
    , trackL_(maxBlockFrames_)
    , trackR_(maxBlockFrames_)
    , interleaved_(std::size_t{maxBlockFrames_} * 2)
    , extraPlanes_(kMaxEffectChannels, std::vector<float>(maxBlockFrames_)) {}

// Each arming gets a new number. renderBlock clears onsetArming_ when it reports, so only the
// latest arming is answered, and only once.
std::uint64_t AudioGraph::armOnset() {
    const std::uint64_t arming = ++onsetArmings_;
    onsetArming_.store(arming);
    return arming;
}

namespace {
constexpr std::uint64_t kPlaying = 1, kFading = 2, kSounded = 4;
// Packs the claimed frame above three flag bits. Example: frame 1000, playing and sounded, is
// (1000 << 3) | 5 = 8005.
constexpr std::uint64_t runState(std::int64_t frame, std::uint64_t flags) noexcept {
    return (static_cast<std::uint64_t>(frame) << 3) | flags;
}
constexpr std::int64_t claimedFrame(std::uint64_t state) noexcept {
    return static_cast<std::int64_t>(state >> 3);
}
} // namespace

std::uint64_t AudioGraph::start(std::int64_t frame, bool fadeIn) {
    const std::uint64_t run = runsStarted_ + 1;
    // The run number is used up only once the command is queued; a full queue returns 0.
    if (!commands_.push({Command::start, fadeIn, run, frame})) return 0;
    runsStarted_ = run;
    return run;
}

std::optional<std::int64_t> AudioGraph::stop(bool fadeOut) {
    std::uint64_t state = runState_.load(std::memory_order_acquire);
    std::optional<std::int64_t> reached;
    // The loop clears the playing flag once. If render claims further frames in the meantime, the
    // compare fails and the loop retries with the newer claimed frame. When no run is playing,
    // reached stays empty.
    while (state & kPlaying) {
        const std::uint64_t stopped = (state & ~(kPlaying | kFading)) | (fadeOut ? kFading : 0);
        if (runState_.compare_exchange_weak(state, stopped, std::memory_order_acq_rel)) {
            // The fade plays on after the frames claimed, once the run has sounded at all.
            reached = claimedFrame(state) + (fadeOut && (state & kSounded) ? fadeFrames_ : 0);
            // quietFrame_ keeps the furthest frame any stop has promised to sound up to.
            quietFrame_ = std::max(quietFrame_, *reached);
            break;
        }
    }
    // A start not taken up yet is cancelled by the command behind it.
    commands_.push({Command::stop, false, 0, 0});
    return reached;
}

std::int64_t AudioGraph::runEndFrame(std::uint64_t run) const noexcept {
    // A later run, or the one still playing, has no end yet (max). A run older than the current
    // one ended at an earlier, unrecorded frame (min).
    if (run > run_ || (run == run_ && playing_)) return std::numeric_limits<std::int64_t>::max();
    return run == run_ ? runEnd_ : std::numeric_limits<std::int64_t>::min();
}

void AudioGraph::endRun() noexcept {
    if (!playing_) return;
    playing_ = false;
    runEnd_ = claimed_;
    // Only a stop's claim fades (its state then holds the claimed frame); a run replaced by a start
    // or stopped before any block took it up ends where it is.
    const std::uint64_t state = runState_.load(std::memory_order_acquire);
    if (!(state & kPlaying) && (state & kFading) && (state & kSounded)) {
        fadeOutFrom_ = claimed_;
        fadeOutTo_ = runEnd_ = claimed_ + fadeFrames_;
        // The instruments fade along with the tail and are reset at its last frame.
        resetInstrumentsAt_ = fadeOutTo_;
    }
}

void AudioGraph::render(float* left, float* right, std::uint32_t frames, std::int64_t frameTime) noexcept {
    RealtimeScope realtime;
    // Commands first: a plan published before a start command is then the one that starts.
    Command command;
    while (commands_.pop(command)) {
        // Every command first ends the current run. A start that replaces a playing run therefore
        // finds kPlaying still set and ends it without a fade.
        endRun();
        if (command.kind == Command::start) {
            playing_ = true;
            run_ = command.run;
            // claimed_ starts at the start frame, so a stop that comes before any block has
            // claimed returns the start frame.
            runStart_ = claimed_ = command.frame;
            fadeIn_ = command.fadeIn;
            resetPending_ = true;
            // A run starting before the last one's fade-out is over cuts the instruments' part there.
            if (resetInstrumentsAt_ > runStart_) resetInstrumentsAt_ = runStart_;
            runState_.store(runState(runStart_, kPlaying), std::memory_order_release);
        } else {
            runState_.store(runState(0, 0), std::memory_order_release);
        }
    }
    if (playing_) {
        // This block's frames belong to the run only if no stop claimed the run first.
        std::uint64_t state = runState_.load(std::memory_order_acquire);
        const std::int64_t end = frameTime + frames;
        // The claim reaches the end of this block but never falls before the run's start, so a run
        // that starts in a later block claims its start frame. Example: with runStart_ 1000 and a
        // block covering 512..1024, end is 1024, which is past 1000, so 1024 is claimed with
        // kSounded set.
        const std::int64_t claim = std::max(runStart_, end);
        const std::uint64_t next = runState(claim, kPlaying | (end > runStart_ ? kSounded : 0));
        // If a stop got in first, the state lacks kPlaying and the run ends at the frame the
        // previous block claimed.
        if ((state & kPlaying) && runState_.compare_exchange_strong(state, next, std::memory_order_acq_rel))
            claimed_ = claim;
        else
            endRun();
    }
    GraphPlan* plan = plans_.acquire();
    // The chains start the run empty; a fade-out still passing through them is let through first,
    // unless the run starts in this block.
    if (resetPending_ && (frameTime >= fadeOutTo_ || frameTime + frames > runStart_)) {
        if (plan) resetChains(plan);
        resetPending_ = false;
    }
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t n = std::min(frames - done, maxBlockFrames_);
        renderBlock(plan, left + done, right + done, n, frameTime + done);
        done += n;
    }
    // Tails are refreshed after each block that has claimed past the start, so a later stop can
    // fade out the next frames without reading the feeds again.
    if (plan && playing_ && claimed_ > runStart_) keepTails(plan);
    plans_.release();
    renderedFrame_.store(frameTime + frames, std::memory_order_release);
}

void AudioGraph::keepTails(GraphPlan* plan) noexcept {
    const std::int64_t runFrame = claimed_ - runStart_; // of the players' next frame
    for (auto& track : plan->tracks) {
        TrackControls& controls = *track.controls;
        // tailFrame tags the tail with the frame it begins at, and addFadeOutTail plays it only
        // when that equals fadeOutFrom_.
        controls.tailFrame = claimed_;
        controls.tailFrames = 0;
        if (!track.feed) continue;
        PlayerFeed& feed = *track.feed;
        // At most one fade length is kept, and none past the feed's end. Example: with endFrame
        // 10000, runFrame 9900 and a fade of 480, 100 frames are kept.
        const auto wanted = std::clamp<std::int64_t>(feed.endFrame - runFrame, 0, fadeFrames_);
        // Frames owed after an underrun are dropped before the next ones play.
        const std::size_t got =
            feed.ring.peek(controls.tail.data(), static_cast<std::size_t>(feed.debtFrames) * 2,
                           static_cast<std::size_t>(wanted) * 2);
        controls.tailFrames = static_cast<std::uint32_t>(got / 2);
        // A run stopped while it still fades in fades out from where its fade-in had got to.
        if (fadeIn_)
            for (std::int64_t i = 0; i < std::min<std::int64_t>(controls.tailFrames, fadeFrames_ - runFrame);
                 ++i) {
                const float g = fadeInGain(runFrame + i, fadeFrames_);
                controls.tail[static_cast<std::size_t>(2 * i)] *= g;
                controls.tail[static_cast<std::size_t>(2 * i + 1)] *= g;
            }
    }
}

void AudioGraph::addFadeOutTail(TrackControls& controls, float* l, float* r, std::uint32_t frames,
                                std::int64_t frameTime) const noexcept {
    // Only a tail kept at the frame where the fade begins is played, and nothing is played past
    // fadeOutTo_.
    if (controls.tailFrame != fadeOutFrom_ || fadeOutTo_ <= frameTime) return;
    const std::int64_t from = std::max(frameTime, fadeOutFrom_);
    // The tail stops at whichever comes first: the block's end, the fade's end or the end of the
    // kept tail.
    const std::int64_t to = std::min({frameTime + frames, fadeOutTo_, fadeOutFrom_ + controls.tailFrames});
    for (std::int64_t d = from; d < to; ++d) {
        const std::int64_t i = d - fadeOutFrom_;
        const float g = fadeOutGain(i, fadeFrames_);
        l[d - frameTime] += controls.tail[static_cast<std::size_t>(2 * i)] * g;
        r[d - frameTime] += controls.tail[static_cast<std::size_t>(2 * i + 1)] * g;
    }
}

void AudioGraph::fadeOutInstrument(float* l, float* r, std::uint32_t frames,
                                   std::int64_t frameTime) const noexcept {
    // A negative value means no instrument reset is pending.
    if (resetInstrumentsAt_ < 0) return;
    // Instrument output fades from fadeOutFrom_ up to the reset frame. A start that pulled
    // resetInstrumentsAt_ earlier cuts the fade short there.
    for (std::int64_t d = std::max(fadeOutFrom_, frameTime);
         d < std::min(resetInstrumentsAt_, frameTime + frames); ++d) {
        const float g = fadeOutGain(d - fadeOutFrom_, fadeFrames_);
        l[d - frameTime] *= g;
        r[d - frameTime] *= g;
    }
}

void AudioGraph::resetChains(GraphPlan* plan) noexcept {
    for (auto& track : plan->tracks)
        for (auto& slot : track.chain)
            if (slot.processor) slot.processor->reset();
    for (auto& slot : plan->masterChain)
        if (slot.processor) slot.processor->reset();
}

void AudioGraph::pullFeed(PlayerFeed& feed, float* l, float* r, std::uint32_t frames) noexcept {
    if (feed.debtFrames > 0) {
        // Reading into nullptr discards samples. If the ring holds fewer than the debt, only part
        // of it is paid now.
        const auto dropped = feed.ring.read(nullptr, static_cast<std::size_t>(feed.debtFrames) * 2) / 2;
        feed.debtFrames -= static_cast<std::int64_t>(dropped);
    }
    std::size_t got = 0;
    // Nothing plays until the whole debt is paid; the ring holds interleaved left/right pairs.
    if (feed.debtFrames == 0) got = feed.ring.read(interleaved_.data(), std::size_t{frames} * 2) / 2;
    for (std::size_t i = 0; i < got; ++i) {
        l[i] = interleaved_[2 * i];
        r[i] = interleaved_[2 * i + 1];
    }
    if (got < frames) {
        // The reader lagged: play silence now and drop the same frames when they arrive, so the
        // track stays in time with the others.
        const auto missing = static_cast<std::int64_t>(frames - got);
        feed.debtFrames += missing;
        feed.underruns.fetch_add(missing, std::memory_order_relaxed);
    }
}

void AudioGraph::runChain(const std::vector<EffectSlot>& chain, float* l, float* r, std::uint32_t frames) noexcept {
    for (const auto& slot : chain) {
        Processor* p = slot.processor.get();
        if (!p || (slot.bypassed && slot.bypassed->load(std::memory_order_relaxed))) continue;
        const std::uint32_t channels = p->channelCount();
        // A processor reporting zero channels or more than kMaxEffectChannels is skipped.
        if (channels == 0 || channels > kMaxEffectChannels) continue;
        // Long blocks are fed in pieces no larger than the processor accepts.
        const std::uint32_t step = std::max<std::uint32_t>(1, p->maxBlockFrames());
        for (std::uint32_t off = 0; off < frames; off += step) {
            const std::uint32_t n = std::min(step, frames - off);
            float* planes[kMaxEffectChannels];
            if (channels == 1) {
                // A mono effect hears the mid signal and feeds both sides.
                for (std::uint32_t i = 0; i < n; ++i) l[off + i] = 0.5f * (l[off + i] + r[off + i]);
                planes[0] = l + off;
            } else {
                planes[0] = l + off;
                planes[1] = r + off;
                // Channels past the second get zeroed scratch planes, and whatever the processor
                // writes to them is dropped.
                for (std::uint32_t c = 2; c < channels; ++c) {
                    std::fill_n(extraPlanes_[c].data(), n, 0.0f);
                    planes[c] = extraPlanes_[c].data();
                }
            }
            p->process(planes, n, {});
            // The mono result is copied to the right side.
            if (channels == 1) std::memcpy(r + off, l + off, n * sizeof(float));
        }
    }
}

void AudioGraph::runInstrument(Processor& instrument, const MidiEventBlock* events, float* l, float* r,
                               std::uint32_t frames, std::int64_t resetAt) noexcept {
    // Only stereo instruments are run; others leave the track silent.
    if (instrument.channelCount() != 2) return;
    const std::span<const MidiEvent> all = events ? events->view() : std::span<const MidiEvent>{};
    const std::uint32_t step = std::max<std::uint32_t>(1, instrument.maxBlockFrames());
    std::size_t next = 0;
    for (std::uint32_t off = 0, n = 0; off < frames; off += n) {
        // The reset falls between two pieces: the events at its frame and after it sound after it.
        if (resetAt == off) instrument.reset();
        n = std::min(step, frames - off);
        // The piece is cut at the reset frame. Example: with 256 frames, a step of 512 and resetAt
        // 100, the first piece is frames 0..100, the reset runs at offset 100, and the second
        // piece is frames 100..256.
        if (resetAt > off && resetAt < off + n) n = static_cast<std::uint32_t>(resetAt) - off;
        // The events of this piece, their frames made relative to it.
        std::size_t count = 0;
        while (next < all.size() && all[next].frame < off + n) {
            eventScratch_[count] = all[next++];
            // Events dated before the piece's start play at its frame 0.
            eventScratch_[count].frame = eventScratch_[count].frame > off ? eventScratch_[count].frame - off : 0;
            ++count;
        }
        float* planes[2] = {l + off, r + off};
        instrument.process(planes, n, {eventScratch_.data(), count});
    }
}

void AudioGraph::renderBlock(GraphPlan* plan, float* left, float* right, std::uint32_t frames,
                             std::int64_t frameTime) noexcept {
    std::fill_n(mixL_.data(), frames, 0.0f);
    std::fill_n(mixR_.data(), frames, 0.0f);
    // The event source fills the tracks' events before any instrument reads them.
    if (plan && plan->eventSource) plan->eventSource->prepareBlock(*plan, *this, frameTime, frames);
    // The instruments are reset where the last run's fade-out ends (at once when that was missed).
    const std::int64_t resetOffset = resetInstrumentsAt_ >= 0 && resetInstrumentsAt_ < frameTime + frames
                                         ? std::max<std::int64_t>(0, resetInstrumentsAt_ - frameTime)
                                         : -1;
    if (plan) {
        for (auto& track : plan->tracks) {
            float* l = trackL_.data();
            float* r = trackR_.data();
            std::fill_n(l, frames, 0.0f);
            std::fill_n(r, frames, 0.0f);
            TrackControls& controls = *track.controls;
            if (playing_ && track.feed) {
                // first is the block offset where the run begins, and count stops at the feed's
                // end. Example: with runStart_ 1000, frameTime 768 and 512 frames, first is 232
                // and runPos is 0.
                const std::int64_t first = std::max<std::int64_t>(0, runStart_ - frameTime);
                if (first < frames) {
                    const std::int64_t runPos = frameTime + first - runStart_;
                    const std::int64_t count =
                        std::clamp<std::int64_t>(track.feed->endFrame - runPos, 0, frames - first);
                    if (count > 0) pullFeed(*track.feed, l + first, r + first, static_cast<std::uint32_t>(count));
                    // The fade-in covers only the run's first fadeFrames_ frames.
                    if (fadeIn_)
                        for (std::int64_t i = 0; i < std::min<std::int64_t>(count, fadeFrames_ - runPos);
                             ++i) {
                            const float g = fadeInGain(runPos + i, fadeFrames_);
                            l[first + i] *= g;
                            r[first + i] *= g;
                        }
                }
            }
            addFadeOutTail(controls, l, r, frames, frameTime);
            if (track.instrument) {
                runInstrument(*track.instrument, track.events.get(), l, r, frames, resetOffset);
                fadeOutInstrument(l, r, frames, frameTime);
            }
            runChain(track.chain, l, r, frames);
            const PanGains g = panGains(controls.volume.load(std::memory_order_relaxed),
                                        controls.pan.load(std::memory_order_relaxed));
            // A track's first rendered block takes its gain at once, with no ramp.
            const PanGains from = controls.hasRendered ? controls.renderedGains : g;
            controls.renderedGains = g;
            controls.hasRendered = true;
            const GainRamp rampL(from.left, g.left, frames), rampR(from.right, g.right, frames);
            for (std::uint32_t i = 0; i < frames; ++i) {
                l[i] *= rampL.at(i, frames);
                r[i] *= rampR.at(i, frames);
                mixL_[i] += l[i];
                mixR_[i] += r[i];
            }
            // The track meter reads after the fader and pan.
            controls.meter.write(trackMeterOf(measureStereo(l, r, frames)));
        }
    }
    // Every track has been reset within this block, so the pending reset is cleared after the
    // loop.
    if (resetOffset >= 0) resetInstrumentsAt_ = -1;

    if (plan)
        for (const auto& input : plan->inputs) input->render(mixL_.data(), mixR_.data(), frames, frameTime);

    // The master reading is taken at the main mixer, ahead of the master chain.
    const StereoMeter m = measureStereo(mixL_.data(), mixR_.data(), frames);
    masterMeter_.write(m);

    const std::uint64_t arming = onsetArming_.load(std::memory_order_relaxed);
    // An onset counts only while a run is playing.
    if (arming != 0 && playing_ && (m.leftPeak > kOnsetThreshold || m.rightPeak > kOnsetThreshold)) {
        std::uint64_t expected = arming;
        // If armOnset has replaced the value since it was loaded, the compare fails and this
        // reading is not reported for the older arming.
        if (onsetArming_.compare_exchange_strong(expected, 0)) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            onset_.write({arming, m.leftPeak, m.rightPeak,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()});
        }
    }

    if (spectrumWanted_.load(std::memory_order_relaxed)) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            // The window is a ring of mono samples, the mean of the two sides.
            window_.samples[windowPos_] = 0.5f * (mixL_[i] + mixR_[i]);
            windowPos_ = (windowPos_ + 1) % kSpectrumWindowFrames;
        }
        // The window is copied out oldest first: from windowPos_ to the end, then from the start.
        const std::size_t tail = kSpectrumWindowFrames - windowPos_;
        std::memcpy(windowOut_.samples.data(), window_.samples.data() + windowPos_, tail * sizeof(float));
        std::memcpy(windowOut_.samples.data() + tail, window_.samples.data(), windowPos_ * sizeof(float));
        windowOut_.endFrame = frameTime + frames;
        spectrum_.write(windowOut_);
    }

    // The master chain runs after the meter and the spectrum have read the mix.
    if (plan) runChain(plan->masterChain, mixL_.data(), mixR_.data(), frames);
    const float gain = masterVolume_.load(std::memory_order_relaxed);
    // The master volume ramps from the last block's gain like the track faders, and the result is
    // added to what `left` and `right` already hold.
    const GainRamp ramp(hasRenderedMaster_ ? renderedMasterGain_ : gain, gain, frames);
    renderedMasterGain_ = gain;
    hasRenderedMaster_ = true;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float g = ramp.at(i, frames);
        left[i] += mixL_[i] * g;
        right[i] += mixR_[i] * g;
    }
}

} // namespace qv
