#pragma once

// Records a capture stream: the device's blocks go through a ring to a writer thread that writes
// them, all channels, as 32-bit float into one temporary WAV file. The first block is stamped with
// its device time, so the take can be lined up with what the output played.

#include "audio/engine/AudioDevice.h"
#include "audio/engine/LockFree.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv {

class CaptureRecorder final : private AudioCallback {
public:
    explicit CaptureRecorder(std::unique_ptr<AudioDevice> device);
    ~CaptureRecorder() override;

    // Opens and starts the capture stream with `channels` input channels; blocks are dropped until
    // `start`. Returns an error text, empty on success.
    // `ringSeconds` is how far the writer may fall behind before frames are lost.
    std::string open(int channels, int sampleRate = 48000, double ringSeconds = 2.0);
    AudioDevice& device() { return *device_; }
    int sampleRate() const { return device_->sampleRate(); }
    int channels() const { return channels_; }

    // Blocks from now on are written to `file`, which must not exist yet (it is created
    // exclusively). Returns an error text, empty on success. The file is held under an exclusive
    // flock(2) until `stop`, so a look for captures cut off by a crash passes over it.
    std::string start(const std::filesystem::path& file);
    // Device time of the first frame written since `start`; none until a block came.
    std::optional<double> firstFrameTime() const {
        if (!stamped_.load(std::memory_order_acquire)) return std::nullopt;
        return firstFrameTime_.load();
    }
    double inputLatency() const;

    struct Result {
        std::filesystem::path file; // empty when nothing was started
        std::int64_t frames = 0;
        // A write failure, or a ring overrun: frames were lost, and silence stands in their place
        // so the rest of the take keeps its time.
        std::string error;
        // Device time (AudioDevice::clockTime) of the file's first frame; none when no block came.
        std::optional<double> firstFrameTime;
        // The capture device's reported input latency in seconds.
        double inputLatency = 0.0;
    };
    // Frames captured and not yet written.
    std::size_t backlogFrames() const { return ring_ && channels_ > 0 ? ring_->readable() / static_cast<std::size_t>(channels_) : 0; }
    // Stops writing and closes the file; the stream keeps running until `close`.
    Result stop();
    void close();

private:
    void process(const float* const* input, int inputChannels, float* const* output, int outputChannels,
                 std::uint32_t frames) noexcept override;
    void writerLoop(std::filesystem::path file);

    // Frames the ring could not take, at their place in the stream (frames before them).
    struct Gap {
        std::int64_t position = 0;
        std::int64_t frames = 0;
    };

    std::unique_ptr<AudioDevice> device_;
    int channels_ = 0;
    // Audio thread: frames of the stream so far, lost ones included, and a gap not yet handed over.
    std::int64_t streamFrames_ = 0;
    Gap pendingGap_;
    SpscQueue<Gap, 64> gaps_;
    std::unique_ptr<SampleRing> ring_;
    std::vector<float> interleaved_;
    std::atomic<bool> recording_{false};
    std::atomic<bool> overrun_{false};
    std::atomic<bool> stamped_{false};
    std::atomic<double> firstFrameTime_{0.0};
    std::atomic<bool> writerQuit_{false};
    std::thread writer_;
    int lockFd_ = -1; // holds the flock on the file being written
    std::mutex resultMutex_;
    Result result_;
};

} // namespace qv
