/*
 * Mixes every registered AudioGraph into one device stream. ensureOpen tries the factories in
 * order until one device opens and starts; that device then calls process on its real-time thread.
 * Each block is stamped with its frame and device time under a sequence lock, every published
 * graph renders into the output planes, and the frame clock advances. The main thread changes the
 * graph list by publishing a fresh copy through a plan slot, and removeGraph waits until the
 * real-time side has let go of older copies.
 */
#include "audio/engine/AudioOutput.h"

#include "audio/engine/Realtime.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qv {

namespace {
// Set on the main thread, read by an open on any thread.
std::mutex backendMutex;
// A function-local static, so the string exists by the first call whatever the order of static
// initialization.
std::string& preferredBackend() {
    static std::string backend;
    return backend;
}
} // namespace

AudioOutput::AudioOutput(std::vector<DeviceFactory> factories, DeviceConfig config)
    : factories_(std::move(factories))
    , config_(config) {
    // An empty list is published up front, so the real-time side finds a list from its first block
    // on.
    published_.publish(std::make_unique<std::vector<AudioGraph*>>());
}

AudioOutput::AudioOutput(std::unique_ptr<AudioDevice> device, DeviceConfig config)
    : config_(config) {
    auto shared = std::make_shared<std::unique_ptr<AudioDevice>>(std::move(device));
    // The device sits in a shared_ptr because std::function needs a copyable callable; the first
    // call moves it out, and any later call would yield null, which ensureOpen skips.
    factories_.push_back([shared] { return std::move(*shared); });
    published_.publish(std::make_unique<std::vector<AudioGraph*>>());
}

AudioOutput::~AudioOutput() {
    if (device_) device_->close();
}

AudioOutput& AudioOutput::shared() {
    static AudioOutput output({[] {
                                   std::string backend;
                                   {
                                       std::lock_guard lock(backendMutex);
                                       backend = preferredBackend();
                                   }
                                   return std::make_unique<RtAudioDevice>(std::move(backend));
                               },
                               [] { return std::make_unique<NullAudioDevice>(); }});
    return output;
}

void AudioOutput::setPreferredBackend(std::string backend) {
    std::lock_guard lock(backendMutex);
    preferredBackend() = std::move(backend);
}

std::vector<std::string> AudioOutput::ensureOpen() {
    std::vector<std::string> failures;
    std::lock_guard lock(openMutex_);
    // Only the first call tries the factories; a failed open is not retried, and later callers get
    // an empty list.
    if (triedOpen_) return failures;
    triedOpen_ = true;
    for (auto& factory : factories_) {
        auto device = factory();
        if (!device) continue;
        std::string error = device->open(config_, this);
        if (error.empty()) {
            // At least 8192 frames of scratch, doubled, so the mono path can borrow a right plane
            // for any block that fits.
            scratch_.assign(std::max<std::size_t>(device->blockFrames(), 8192) * 2, 0.0f);
            error = device->start();
        }
        if (error.empty()) {
            device_ = std::move(device);
            // Set only once the device has started; blocks rendered before that find null and
            // leave the stamp alone.
            open_.store(device_.get(), std::memory_order_release);
            return failures;
        }
        device->close();
        failures.push_back(device->name() + ": " + error);
    }
    return failures;
}

void AudioOutput::addGraph(AudioGraph* graph) {
    if (std::find(graphs_.begin(), graphs_.end(), graph) != graphs_.end()) return;
    graphs_.push_back(graph);
    publishGraphs();
}

void AudioOutput::removeGraph(AudioGraph* graph) {
    const auto it = std::find(graphs_.begin(), graphs_.end(), graph);
    if (it == graphs_.end()) return;
    graphs_.erase(it);
    publishGraphs();
    // Wait out the block that may still render the graph (a stalled device is given up on).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Polls every millisecond while collect reports old lists still held, for at most two seconds.
    while (published_.collect() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AudioOutput::publishGraphs() {
    published_.publish(std::make_unique<std::vector<AudioGraph*>>(graphs_));
}

void AudioOutput::process(const float* const*, int, float* const* output, int outputChannels,
                          std::uint32_t frames) noexcept {
    RealtimeScope realtime;
    const std::int64_t now = frameTime_.load(std::memory_order_relaxed);
    // None for the blocks a device renders as it starts, before the open has ended.
    if (AudioDevice* device = open_.load(std::memory_order_acquire)) {
        // The sequence goes odd while the three values change and even again after, for example 4,
        // then 5, then 6; a reader retries on an odd or changed value.
        const std::uint32_t seq = stampSequence_.load(std::memory_order_relaxed);
        stampSequence_.store(seq + 1, std::memory_order_release);
        stampFrame_.store(now, std::memory_order_release);
        stampTime_.store(device->clockTime(), std::memory_order_release);
        stampSequence_.store(seq + 2, std::memory_order_release);
    }
    float* left = outputChannels > 0 ? output[0] : nullptr;
    float* right = outputChannels > 1 ? output[1] : nullptr;
    if (!left) return;
    // A mono device gets the sum of both sides in its one channel.
    const bool mono = right == nullptr;
    if (mono) {
        if (scratch_.size() < frames) return;
        // The graphs add into this zeroed plane as into a real right channel; it is summed into
        // left afterwards.
        right = scratch_.data();
        std::fill_n(right, frames, 0.0f);
    }
    auto* graphs = published_.acquire();
    if (graphs)
        for (AudioGraph* g : *graphs) g->render(left, right, frames, now);
    published_.release();
    if (mono)
        for (std::uint32_t i = 0; i < frames; ++i) left[i] += right[i];
    // Advanced only after rendering, so each graph saw `now` as the block's first frame.
    frameTime_.store(now + frames, std::memory_order_release);
}

std::optional<double> AudioOutput::timeOfFrame(std::int64_t frame) const {
    for (;;) {
        const std::uint32_t before = stampSequence_.load(std::memory_order_acquire);
        if (before & 1u) continue;
        const std::int64_t stampFrame = stampFrame_.load(std::memory_order_acquire);
        const double stampTime = stampTime_.load(std::memory_order_acquire);
        if (stampSequence_.load(std::memory_order_acquire) != before) continue;
        // stampFrame_ starts at -1, so no time exists before the first stamped block.
        if (stampFrame < 0) return std::nullopt;
        return stampTime + framesToSeconds(frame - stampFrame, sampleRate());
    }
}

} // namespace qv
