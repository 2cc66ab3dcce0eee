#include "audio/engine/AudioGraph.h"

#include "audio/engine/Realtime.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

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
    return {std::sqrt(0.5f * (s.leftRMS * s.leftRMS + s.rightRMS * s.rightRMS)), std::max(s.leftPeak, s.rightPeak)};
}

PanGains panGains(float volume, float pan) noexcept {
    return {std::min(1.0f, 1.0f - pan) * volume, std::min(1.0f, 1.0f + pan) * volume};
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
        return to - delta * (static_cast<float>(frames - 1 - i) * perFrame);
    }
};
} // namespace

std::uint32_t activeLatencyFrames(const std::vector<EffectSlot>& chain) noexcept {
    std::uint32_t sum = 0;
    for (const auto& slot : chain)
        if (slot.processor && !(slot.bypassed && slot.bypassed->load())) sum += slot.processor->latencyFrames();
    return sum;
}

AudioGraph::AudioGraph(int sampleRate, std::uint32_t maxBlockFrames)
    : sampleRate_(sampleRate)
    , maxBlockFrames_(std::max<std::uint32_t>(1, maxBlockFrames))
    , mixL_(maxBlockFrames_)
    , mixR_(maxBlockFrames_)
    , trackL_(maxBlockFrames_)
    , trackR_(maxBlockFrames_)
    , interleaved_(std::size_t{maxBlockFrames_} * 2)
    , extraPlanes_(kMaxEffectChannels, std::vector<float>(maxBlockFrames_)) {}

std::uint64_t AudioGraph::armOnset() {
    const std::uint64_t arming = ++onsetArmings_;
    onsetArming_.store(arming);
    return arming;
}

namespace {
constexpr std::uint64_t runState(std::int64_t frame, bool playing) noexcept {
    return (static_cast<std::uint64_t>(frame) << 1) | (playing ? 1u : 0u);
}
} // namespace

std::optional<std::int64_t> AudioGraph::stop() {
    std::uint64_t state = runState_.load(std::memory_order_acquire);
    std::optional<std::int64_t> reached;
    while (state & 1u) {
        if (runState_.compare_exchange_weak(state, state & ~std::uint64_t{1}, std::memory_order_acq_rel)) {
            reached = static_cast<std::int64_t>(state >> 1);
            break;
        }
    }
    // A start not taken up yet is cancelled by the command behind it.
    commands_.push({Command::stop, 0});
    return reached;
}

void AudioGraph::render(float* left, float* right, std::uint32_t frames, std::int64_t frameTime) noexcept {
    RealtimeScope realtime;
    // Commands first: a plan published before a start command is then the one that starts.
    Command command;
    while (commands_.pop(command)) {
        if (command.kind == Command::start) {
            playing_ = true;
            runStart_ = command.frame;
            resetPending_ = true;
            runState_.store(runState(runStart_, true), std::memory_order_release);
        } else {
            playing_ = false;
            runState_.store(runState(0, false), std::memory_order_release);
        }
    }
    if (playing_) {
        // This block's frames belong to the run only if no stop claimed the run first.
        std::uint64_t state = runState_.load(std::memory_order_acquire);
        const std::uint64_t next = runState(std::max(runStart_, frameTime + frames), true);
        playing_ = (state & 1u) && runState_.compare_exchange_strong(state, next, std::memory_order_acq_rel);
    }
    GraphPlan* plan = plans_.acquire();
    if (plan && resetPending_) resetChains(plan);
    resetPending_ = false;
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t n = std::min(frames - done, maxBlockFrames_);
        renderBlock(plan, left + done, right + done, n, frameTime + done);
        done += n;
    }
    plans_.release();
    renderedFrame_.store(frameTime + frames, std::memory_order_release);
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
        const auto dropped = feed.ring.read(nullptr, static_cast<std::size_t>(feed.debtFrames) * 2) / 2;
        feed.debtFrames -= static_cast<std::int64_t>(dropped);
    }
    std::size_t got = 0;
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
        if (channels == 0 || channels > kMaxEffectChannels) continue;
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
                for (std::uint32_t c = 2; c < channels; ++c) {
                    std::fill_n(extraPlanes_[c].data(), n, 0.0f);
                    planes[c] = extraPlanes_[c].data();
                }
            }
            p->process(planes, n, {});
            if (channels == 1) std::memcpy(r + off, l + off, n * sizeof(float));
        }
    }
}

void AudioGraph::runInstrument(Processor& instrument, const MidiEventBlock* events, float* l, float* r,
                               std::uint32_t frames) noexcept {
    if (instrument.channelCount() != 2) return;
    const std::span<const MidiEvent> all = events ? events->view() : std::span<const MidiEvent>{};
    const std::uint32_t step = std::max<std::uint32_t>(1, instrument.maxBlockFrames());
    std::size_t next = 0;
    for (std::uint32_t off = 0; off < frames; off += step) {
        const std::uint32_t n = std::min(step, frames - off);
        // The events of this piece, their frames made relative to it.
        std::size_t count = 0;
        while (next < all.size() && all[next].frame < off + n) {
            eventScratch_[count] = all[next++];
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
    if (plan && plan->eventSource) plan->eventSource->prepareBlock(*plan, frameTime, frames);
    if (plan) {
        for (auto& track : plan->tracks) {
            float* l = trackL_.data();
            float* r = trackR_.data();
            std::fill_n(l, frames, 0.0f);
            std::fill_n(r, frames, 0.0f);
            if (playing_ && track.feed) {
                const std::int64_t first = std::max<std::int64_t>(0, runStart_ - frameTime);
                if (first < frames) {
                    const std::int64_t runPos = frameTime + first - runStart_;
                    const std::int64_t count =
                        std::clamp<std::int64_t>(track.feed->endFrame - runPos, 0, frames - first);
                    if (count > 0) pullFeed(*track.feed, l + first, r + first, static_cast<std::uint32_t>(count));
                }
            }
            if (track.instrument) runInstrument(*track.instrument, track.events.get(), l, r, frames);
            runChain(track.chain, l, r, frames);
            TrackControls& controls = *track.controls;
            const PanGains g = panGains(controls.volume.load(std::memory_order_relaxed),
                                        controls.pan.load(std::memory_order_relaxed));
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
            controls.meter.write(trackMeterOf(measureStereo(l, r, frames)));
        }
    }

    if (plan)
        for (const auto& input : plan->inputs) input->render(mixL_.data(), mixR_.data(), frames, frameTime);

    // The master reading is taken at the main mixer, ahead of the master chain.
    const StereoMeter m = measureStereo(mixL_.data(), mixR_.data(), frames);
    masterMeter_.write(m);

    const std::uint64_t arming = onsetArming_.load(std::memory_order_relaxed);
    if (arming != 0 && playing_ && (m.leftPeak > kOnsetThreshold || m.rightPeak > kOnsetThreshold)) {
        std::uint64_t expected = arming;
        if (onsetArming_.compare_exchange_strong(expected, 0)) {
            const auto now = std::chrono::steady_clock::now().time_since_epoch();
            onset_.write({arming, m.leftPeak, m.rightPeak,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()});
        }
    }

    if (spectrumWanted_.load(std::memory_order_relaxed)) {
        for (std::uint32_t i = 0; i < frames; ++i) {
            window_.samples[windowPos_] = 0.5f * (mixL_[i] + mixR_[i]);
            windowPos_ = (windowPos_ + 1) % kSpectrumWindowFrames;
        }
        const std::size_t tail = kSpectrumWindowFrames - windowPos_;
        std::memcpy(windowOut_.samples.data(), window_.samples.data() + windowPos_, tail * sizeof(float));
        std::memcpy(windowOut_.samples.data() + tail, window_.samples.data(), windowPos_ * sizeof(float));
        windowOut_.endFrame = frameTime + frames;
        spectrum_.write(windowOut_);
    }

    if (plan) runChain(plan->masterChain, mixL_.data(), mixR_.data(), frames);
    const float gain = masterVolume_.load(std::memory_order_relaxed);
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
