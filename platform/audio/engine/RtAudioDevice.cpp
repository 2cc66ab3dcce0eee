/*
 * Implements AudioDevice over RtAudio. `open` tries backends with the preferred one first, then
 * jack, pulse, alsa, keeping those compiled in. It uses the default devices in non-interleaved
 * float32 and keeps the first stream that opens. `rtCallback` turns each buffer into per-channel
 * plane pointers and calls the AudioCallback. Each open device holds one of eight error slots
 * whose callback flags non-warning errors for `hasFailed`. Control calls take `controlMutex`; the
 * `Locked` variants are for callers already holding it.
 */
#include "audio/engine/AudioDevice.h"

#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <utility>
#include <mutex>

namespace qv {

namespace {

// RtAudio reports stream errors through a plain function without context. Each open stream gets
// a slot of its own, with a function of its own, so an error of the capture stream never stops
// the output and opening one stream never clears the other's error.
constexpr std::size_t kErrorSlots = 8;
std::atomic<bool> slotError[kErrorSlots];
std::atomic<bool> slotTaken[kErrorSlots];

// Each N is a distinct function, so an error reaches the flag of the slot it was registered for.
template <std::size_t N> void onRtError(RtAudioError::Type type, const std::string&) {
    if (type != RtAudioError::WARNING && type != RtAudioError::DEBUG_WARNING) slotError[N].store(true);
}

// Builds the table of eight function pointers at compile time.
template <std::size_t... N> constexpr std::array<RtAudioErrorCallback, kErrorSlots> errorCallbacks(std::index_sequence<N...>) {
    return {&onRtError<N>...};
}
constexpr auto kErrorCallbacks = errorCallbacks(std::make_index_sequence<kErrorSlots>{});

// A free slot, its error cleared; none when every slot is taken.
std::optional<std::size_t> takeErrorSlot() {
    for (std::size_t i = 0; i < kErrorSlots; ++i) {
        bool free = false;
        // Compare-and-swap, so two devices opening at once never take the same slot.
        if (slotTaken[i].compare_exchange_strong(free, true)) {
            slotError[i].store(false);
            return i;
        }
    }
    return std::nullopt;
}

struct Backend {
    RtAudio::Api api;
    const char* name;
};

// An unknown preferred name keeps the default order; backends not compiled in are dropped.
std::vector<Backend> backendOrder(const std::string& preferred) {
    std::vector<Backend> all{{RtAudio::UNIX_JACK, "jack"}, {RtAudio::LINUX_PULSE, "pulse"}, {RtAudio::LINUX_ALSA, "alsa"}};
    std::vector<RtAudio::Api> compiled;
    RtAudio::getCompiledApi(compiled);
    std::vector<Backend> order;
    for (const auto& b : all)
        if (preferred == b.name) order.push_back(b);
    for (const auto& b : all)
        if (preferred != b.name) order.push_back(b);
    std::erase_if(order, [&](const Backend& b) { return std::find(compiled.begin(), compiled.end(), b.api) == compiled.end(); });
    return order;
}

int rtCallback(void* outputBuffer, void* inputBuffer, unsigned int frames, double, RtAudioStreamStatus, void* user);

// The JACK library deadlocks when two threads of one process open or close clients at once (the
// output opening on the playback preparation's thread while the main thread asked for the default
// input hung the program for good), and RtAudio opens and closes one for every device query. So
// every call that reaches a backend's control side takes this, one at a time; the audio callbacks
// never do.
std::mutex& controlMutex() {
    static std::mutex mutex;
    return mutex;
}

} // namespace

struct RtAudioDevice::Impl {
    std::unique_ptr<RtAudio> rt;
    AudioCallback* callback = nullptr;
    int outChannels = 0, inChannels = 0;
    std::vector<float*> out;
    std::vector<const float*> in;
    bool running = false;
    std::optional<std::size_t> errorSlot;
    ~Impl() { releaseErrorSlot(); }
    void releaseErrorSlot() {
        if (errorSlot) slotTaken[*errorSlot].store(false);
        errorSlot.reset();
    }
};

namespace {
int rtCallback(void* outputBuffer, void* inputBuffer, unsigned int frames, double, RtAudioStreamStatus, void* user) {
    auto* impl = static_cast<RtAudioDevice::Impl*>(user);
    auto* outBase = static_cast<float*>(outputBuffer);
    auto* inBase = static_cast<const float*>(inputBuffer);
    // Non-interleaved: channel c starts c * frames into the buffer. The plane tables were sized at
    // open for the largest block RtAudio may hand over.
    for (int c = 0; c < impl->outChannels; ++c) {
        // Plane pointers are recomputed each call because `frames` can vary; outputs are zeroed so
        // a processor that writes nothing leaves silence.
        impl->out[static_cast<std::size_t>(c)] = outBase + static_cast<std::size_t>(c) * frames;
        std::fill_n(impl->out[static_cast<std::size_t>(c)], frames, 0.0f);
    }
    for (int c = 0; c < impl->inChannels; ++c)
        impl->in[static_cast<std::size_t>(c)] = inBase + static_cast<std::size_t>(c) * frames;
    impl->callback->process(impl->in.data(), impl->inChannels, impl->out.data(), impl->outChannels, frames);
    return 0;
}
} // namespace

RtAudioDevice::RtAudioDevice(std::string preferredBackend, bool onlyPreferred)
    : impl_(std::make_unique<Impl>())
    , preferred_(std::move(preferredBackend))
    , onlyPreferred_(onlyPreferred) {}

RtAudioDevice::~RtAudioDevice() {
    close();
}

std::string RtAudioDevice::open(const DeviceConfig& config, AudioCallback* callback) {
    std::lock_guard lock(controlMutex());
    // Opening again first closes any stream this device holds.
    closeLocked();
    std::string lastError = "No audio backend is available";
    for (const auto& backend : backendOrder(preferred_)) {
        // With `onlyPreferred_` set and that backend not compiled in, no backend is tried and the
        // default error is returned.
        if (onlyPreferred_ && preferred_ != backend.name) continue;
        try {
            auto rt = std::make_unique<RtAudio>(backend.api);
            rt->showWarnings(false);
            if (rt->getDeviceCount() == 0) {
                lastError = std::string("No device on ") + backend.name;
                continue;
            }
            RtAudio::StreamParameters outParams, inParams;
            if (config.outputChannels > 0) {
                outParams.deviceId = rt->getDefaultOutputDevice();
                outParams.nChannels = static_cast<unsigned>(config.outputChannels);
            }
            if (config.inputChannels > 0) {
                inParams.deviceId = rt->getDefaultInputDevice();
                inParams.nChannels = static_cast<unsigned>(config.inputChannels);
            }
            RtAudio::StreamOptions options;
            options.flags = RTAUDIO_NONINTERLEAVED;
            options.streamName = "Quaverloom";
            unsigned int frames = config.blockFrames;
            unsigned int rate = static_cast<unsigned>(config.sampleRate);
            // Device info comes from the output device when there are outputs, else from the
            // input.
            const auto info = rt->getDeviceInfo(config.outputChannels > 0 ? outParams.deviceId : inParams.deviceId);
            // A JACK server runs at its own rate; ask for that one.
            if (backend.api == RtAudio::UNIX_JACK && info.preferredSampleRate > 0) rate = info.preferredSampleRate;
            impl_->callback = callback;
            impl_->outChannels = config.outputChannels;
            impl_->inChannels = config.inputChannels;
            impl_->out.assign(static_cast<std::size_t>(config.outputChannels), nullptr);
            impl_->in.assign(static_cast<std::size_t>(config.inputChannels), nullptr);
            // The slot is kept across backend attempts and reused when the device is opened again.
            if (!impl_->errorSlot) impl_->errorSlot = takeErrorSlot();
            if (!impl_->errorSlot) return "Too many audio streams are open";
            // Cleared so an error from an earlier stream on this slot does not count.
            slotError[*impl_->errorSlot].store(false);
            rt->openStream(config.outputChannels > 0 ? &outParams : nullptr,
                           config.inputChannels > 0 ? &inParams : nullptr, RTAUDIO_FLOAT32, rate, &frames, &rtCallback,
                           impl_.get(), &options, kErrorCallbacks[*impl_->errorSlot]);
            if (!rt->isStreamOpen()) {
                lastError = std::string("Could not open a stream on ") + backend.name;
                continue;
            }
            // `openStream` may change the block size, so the value it wrote back is stored.
            sampleRate_ = static_cast<int>(rt->getStreamSampleRate());
            blockFrames_ = frames;
            const long latency = rt->getStreamLatency();
            (config.outputChannels > 0 ? outputLatency_ : inputLatency_) =
                latency > 0 ? static_cast<std::uint32_t>(latency) : 0;
            backend_ = backend.name;
            name_ = info.name;
            impl_->rt = std::move(rt);
            return {};
        } catch (const RtAudioError& e) {
            lastError = e.getMessage();
        }
    }
    // Every backend failed: the slot is returned and the last error reported.
    impl_->releaseErrorSlot();
    return lastError;
}

std::string RtAudioDevice::start() {
    std::lock_guard lock(controlMutex());
    if (!impl_->rt) return "The device is not open";
    try {
        impl_->rt->startStream();
        // Lets `hasFailed` notice a stream that stopped without `stop` being called.
        impl_->running = true;
        return {};
    } catch (const RtAudioError& e) {
        return e.getMessage();
    }
}

void RtAudioDevice::stop() {
    std::lock_guard lock(controlMutex());
    stopLocked();
}

void RtAudioDevice::stopLocked() {
    if (!impl_->rt) return;
    try {
        // Errors while stopping are ignored; the device counts as stopped either way.
        if (impl_->rt->isStreamRunning()) impl_->rt->stopStream();
    } catch (const RtAudioError&) {
    }
    impl_->running = false;
}

void RtAudioDevice::close() {
    std::lock_guard lock(controlMutex());
    closeLocked();
}

void RtAudioDevice::closeLocked() {
    if (!impl_->rt) {
        // Without a stream, only a slot still held is returned.
        impl_->releaseErrorSlot();
        return;
    }
    stopLocked();
    try {
        if (impl_->rt->isStreamOpen()) impl_->rt->closeStream();
    } catch (const RtAudioError&) {
    }
    impl_->rt.reset();
    impl_->releaseErrorSlot();
}

bool RtAudioDevice::isRunning() const {
    return impl_->rt && impl_->rt->isStreamRunning();
}

bool RtAudioDevice::hasFailed() const {
    // Failed when a non-warning error was flagged, or when the stream was started and has since
    // stopped.
    return (impl_->errorSlot && slotError[*impl_->errorSlot].load()) || (impl_->running && !isRunning());
}

std::optional<RtAudioDevice::InputInfo> RtAudioDevice::defaultInput(const std::string& preferredBackend) {
    std::lock_guard lock(controlMutex());
    for (const auto& backend : backendOrder(preferredBackend)) {
        try {
            RtAudio rt(backend.api);
            rt.showWarnings(false);
            if (rt.getDeviceCount() == 0) continue;
            const auto info = rt.getDeviceInfo(rt.getDefaultInputDevice());
            // Skips backends whose default input was not probed or has no input channels.
            if (!info.probed || info.inputChannels == 0) continue;
            return InputInfo{info.name, static_cast<int>(info.inputChannels)};
        } catch (const RtAudioError&) {
        }
    }
    return std::nullopt;
}

} // namespace qv
