#pragma once

// Audio devices: the real one (RtAudio), a null device that paces blocks on the monotonic clock,
// and a manual device whose blocks the caller renders (tests, offline work). Errors come back as
// texts; nothing here logs.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qv {

// Frames of a device time in seconds, for clocks built on a device.
inline double framesToSeconds(std::int64_t frames, int rate) {
    return rate > 0 ? static_cast<double>(frames) / rate : 0.0;
}

// Called on the device's real-time thread for every block; planes are non-interleaved.
class AudioCallback {
public:
    virtual ~AudioCallback() = default;
    virtual void process(const float* const* input, int inputChannels, float* const* output, int outputChannels,
                         std::uint32_t frames) noexcept = 0;
};

struct DeviceConfig {
    int sampleRate = 48000;
    std::uint32_t blockFrames = 256;
    int outputChannels = 2;
    int inputChannels = 0;
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    // Each returns an empty text on success, else what went wrong.
    virtual std::string open(const DeviceConfig& config, AudioCallback* callback) = 0;
    virtual std::string start() = 0;
    virtual void stop() = 0;
    virtual void close() = 0;

    virtual bool isRunning() const = 0;
    virtual int sampleRate() const = 0;
    virtual std::uint32_t blockFrames() const = 0;
    virtual std::uint32_t outputLatencyFrames() const = 0;
    virtual std::uint32_t inputLatencyFrames() const = 0;
    // True once the stream broke while running (server gone, device unplugged).
    virtual bool hasFailed() const { return false; }
    virtual std::string name() const = 0;
    // Blocks come only when the caller renders them (offline and test devices).
    virtual bool isManual() const { return false; }
    // Device time in seconds of the block being processed, read inside the callback: the monotonic
    // clock for devices that run in real time, the count of rendered frames for manual ones. Capture
    // and output streams share it, so a captured frame can be matched with the output frame heard.
    virtual double clockTime() const;
};

// Renders blocks on request. Input planes can be supplied to stand in for a capture device.
class ManualAudioDevice final : public AudioDevice {
public:
    explicit ManualAudioDevice(std::uint32_t outputLatency = 0, std::uint32_t inputLatency = 0)
        : outputLatency_(outputLatency)
        , inputLatency_(inputLatency) {}

    std::string open(const DeviceConfig& config, AudioCallback* callback) override;
    std::string start() override;
    void stop() override { running_ = false; }
    void close() override;
    bool isRunning() const override { return running_; }
    int sampleRate() const override { return config_.sampleRate; }
    std::uint32_t blockFrames() const override { return config_.blockFrames; }
    std::uint32_t outputLatencyFrames() const override { return outputLatency_; }
    std::uint32_t inputLatencyFrames() const override { return inputLatency_; }
    bool hasFailed() const override { return failed_; }
    std::string name() const override { return "Manual"; }
    bool isManual() const override { return true; }
    // Frames rendered before the current block (running or not), as seconds.
    double clockTime() const override { return clockOrigin_ + framesToSeconds(renderedFrames_, config_.sampleRate); }
    // Where the clock starts, so manual devices made at different times can share one time line.
    void setClockOrigin(double seconds) { clockOrigin_ = seconds; }

    // Runs hooks, then one block of `frames` frames through the callback when running. `input`
    // holds one plane per input channel (missing planes or frames read as silence). Returns the
    // output planes of the block.
    const std::vector<std::vector<float>>& render(std::uint32_t frames,
                                                  const std::vector<std::vector<float>>* input = nullptr);
    // Work to do before each block (e.g. pumping file readers), on the rendering thread.
    void addBlockHook(std::function<void()> hook) { hooks_.push_back(std::move(hook)); }
    // Simulates a stream that breaks.
    void fail() { failed_ = true; }

private:
    DeviceConfig config_;
    AudioCallback* callback_ = nullptr;
    bool running_ = false;
    bool failed_ = false;
    std::uint32_t outputLatency_, inputLatency_;
    std::vector<std::vector<float>> output_, input_;
    std::vector<std::function<void()>> hooks_;
    std::int64_t renderedFrames_ = 0;
    double clockOrigin_ = 0.0;
};

// No hardware: a thread runs one block per period, paced on the monotonic clock.
class NullAudioDevice final : public AudioDevice {
public:
    NullAudioDevice() = default;
    ~NullAudioDevice() override;

    std::string open(const DeviceConfig& config, AudioCallback* callback) override;
    std::string start() override;
    void stop() override;
    void close() override;
    bool isRunning() const override { return running_.load(); }
    int sampleRate() const override { return config_.sampleRate; }
    std::uint32_t blockFrames() const override { return config_.blockFrames; }
    std::uint32_t outputLatencyFrames() const override { return 0; }
    std::uint32_t inputLatencyFrames() const override { return 0; }
    std::string name() const override { return "Null"; }

private:
    void run();

    DeviceConfig config_;
    AudioCallback* callback_ = nullptr;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

// The system's audio through RtAudio: JACK when a server runs, else PulseAudio (served by
// PipeWire where present), else ALSA; a named backend ("jack", "pulse", "alsa") is tried first.
class RtAudioDevice final : public AudioDevice {
public:
    // With `onlyPreferred`, no other backend is tried.
    explicit RtAudioDevice(std::string preferredBackend = {}, bool onlyPreferred = false);
    ~RtAudioDevice() override;

    std::string open(const DeviceConfig& config, AudioCallback* callback) override;
    std::string start() override;
    void stop() override;
    void close() override;
    bool isRunning() const override;
    int sampleRate() const override { return sampleRate_; }
    std::uint32_t blockFrames() const override { return blockFrames_; }
    std::uint32_t outputLatencyFrames() const override { return outputLatency_; }
    std::uint32_t inputLatencyFrames() const override { return inputLatency_; }
    bool hasFailed() const override;
    std::string name() const override { return name_; }
    // The backend in use ("jack", "pulse", "alsa"), empty before open.
    const std::string& backend() const { return backend_; }

    struct InputInfo {
        std::string deviceName;
        int channels = 0;
    };
    // The default input device of the first backend that has one; none when no input exists.
    static std::optional<InputInfo> defaultInput(const std::string& preferredBackend = {});

    struct Impl; // the stream's state, shared with its callback

private:
    // With the backends' control lock held.
    void stopLocked();
    void closeLocked();

    std::unique_ptr<Impl> impl_;
    std::string preferred_, backend_, name_;
    bool onlyPreferred_ = false;
    int sampleRate_ = 0;
    std::uint32_t blockFrames_ = 0, outputLatency_ = 0, inputLatency_ = 0;
};


} // namespace qv
