#pragma once

// The process's one output stream: every bus (each song's playback, previews, instruments) adds
// into it, so all share one clock and one device.

#include "audio/engine/AudioDevice.h"
#include "audio/engine/AudioGraph.h"
#include "audio/engine/LockFree.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qv {

class AudioOutput final : private AudioCallback {
public:
    // Opens devices with `factory` (the real device first, then the null device).
    using DeviceFactory = std::function<std::unique_ptr<AudioDevice>()>;

    explicit AudioOutput(std::vector<DeviceFactory> factories, DeviceConfig config = {});
    // A fixed device (tests, offline work).
    explicit AudioOutput(std::unique_ptr<AudioDevice> device, DeviceConfig config = {});
    ~AudioOutput() override;

    // The program's output: RtAudio with the given backend preference, else the null device.
    static AudioOutput& shared();
    static void setPreferredBackend(std::string backend);

    // Opens and starts the stream the first time; later calls do nothing. Returns the texts of the
    // devices that failed before one opened (empty when the first one did). Any thread: a device
    // may take its time to open, and a caller on another thread waits for the open under way.
    std::vector<std::string> ensureOpen();
    bool isOpen() const { return device() != nullptr && device()->isRunning(); }
    AudioDevice* device() const { return open_.load(std::memory_order_acquire); }
    int sampleRate() const { return device() ? device()->sampleRate() : config_.sampleRate; }
    // Device frame after the last rendered block.
    std::int64_t frameTime() const { return frameTime_.load(std::memory_order_acquire); }
    bool hasFailed() const { return device() && device()->hasFailed(); }
    // The device time (AudioDevice::clockTime) at which output frame `frame` is rendered, from the
    // last block's stamp; none before the first block.
    std::optional<double> timeOfFrame(std::int64_t frame) const;

    // Main thread. A removed graph may be destroyed once removeGraph returns.
    void addGraph(AudioGraph* graph);
    void removeGraph(AudioGraph* graph);

private:
    void process(const float* const* input, int inputChannels, float* const* output, int outputChannels,
                 std::uint32_t frames) noexcept override;
    void publishGraphs();

    std::vector<DeviceFactory> factories_;
    DeviceConfig config_;
    std::mutex openMutex_;
    std::unique_ptr<AudioDevice> device_; // set once, under openMutex_
    std::atomic<AudioDevice*> open_{nullptr}; // device_, for every thread once it runs
    bool triedOpen_ = false;
    std::vector<AudioGraph*> graphs_; // main side
    PlanSlot<std::vector<AudioGraph*>> published_;
    std::atomic<std::int64_t> frameTime_{0};
    // The last block's (frame, device time), written as a sequence lock: odd while being written.
    std::atomic<std::uint32_t> stampSequence_{0};
    std::atomic<std::int64_t> stampFrame_{-1};
    std::atomic<double> stampTime_{0.0};
    std::vector<float> scratch_;
};

} // namespace qv
