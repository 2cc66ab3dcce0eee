/*
 * Records the device's input into a WAV file. `open` starts an input-only stream and sizes the
 * ring. `start` creates the file, resets the state shared with the audio thread and launches the
 * writer thread. On the audio thread, `process` interleaves each block into the ring; when the
 * ring is full it records the lost frames as a gap, handed over through `gaps_`. `writerLoop`
 * drains the ring and writes silence at each gap's stream position. `stop` joins the writer and
 * returns `result_`, so calls go `open`, `start`, `stop`, `close`.
 */
#include "audio/engine/CaptureRecorder.h"

#include "audio/AudioFileWriter.h"
#include "audio/engine/Realtime.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <system_error>

namespace qv {

CaptureRecorder::CaptureRecorder(std::unique_ptr<AudioDevice> device)
    : device_(std::move(device)) {}

CaptureRecorder::~CaptureRecorder() {
    close();
}

// The ring is sized from the rate the device actually opened at, e.g. 2.0 s at 48000 Hz with 2
// channels gives 96000 frames, 192000 samples. `interleaved_` holds 8192 frames, so larger device
// blocks are converted in pieces with no allocation.
std::string CaptureRecorder::open(int channels, int sampleRate, double ringSeconds) {
    channels_ = channels;
    DeviceConfig config;
    config.sampleRate = sampleRate;
    config.outputChannels = 0;
    config.inputChannels = channels;
    config.blockFrames = 256;
    std::string error = device_->open(config, this);
    if (!error.empty()) return error;
    const double ringFrames = std::clamp(ringSeconds, 0.001, 60.0) * device_->sampleRate();
    ring_ = std::make_unique<SampleRing>(static_cast<std::size_t>(ringFrames) * static_cast<std::size_t>(channels));
    interleaved_.assign(std::size_t{8192} * static_cast<std::size_t>(channels), 0.0f);
    return device_->start();
}

std::string CaptureRecorder::start(const std::filesystem::path& file) {
    if (!ring_) return "The capture stream is not open";
    // A second `start` while a writer runs returns success and keeps writing the first file.
    if (writer_.joinable()) return {};
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // With O_EXCL an existing file fails here, and the errno text with the file name is returned.
    if (fd < 0) return std::error_code(errno, std::generic_category()).message() + ": " + file.filename().string();
    // Created a moment ago and empty: nothing else holds it.
    ::flock(fd, LOCK_EX | LOCK_NB);
    lockFd_ = fd;
    {
        std::lock_guard lock(resultMutex_);
        result_ = Result{file, 0, {}};
    }
    overrun_.store(false);
    stamped_.store(false);
    streamFrames_ = 0;
    pendingGap_ = {};
    // Empties the gap queue of anything left from the previous take.
    for (Gap g; gaps_.pop(g);) {
    }
    writerQuit_.store(false);
    // Drop whatever the ring held before the start.
    ring_->read(nullptr, ring_->readable());
    writer_ = std::thread([this, file] { writerLoop(file); });
    // Set after every reset and after the writer exists, so the audio thread writes into the ring
    // only once `streamFrames_`, `pendingGap_` and the queue are cleared.
    recording_.store(true);
    return {};
}

CaptureRecorder::Result CaptureRecorder::stop() {
    // With no writer running, the result has an empty `file`.
    if (!writer_.joinable()) return {};
    // The audio thread stops feeding the ring before the writer is told to quit; the writer then
    // drains what remains and leaves.
    recording_.store(false);
    writerQuit_.store(true);
    writer_.join();
    // Closing the descriptor releases the flock.
    if (lockFd_ >= 0) ::close(lockFd_);
    lockFd_ = -1;
    std::lock_guard lock(resultMutex_);
    Result result = result_;
    // A write error takes precedence over the overrun message.
    if (result.error.empty() && overrun_.load()) result.error = "The recording fell behind the input and lost audio";
    result.firstFrameTime = firstFrameTime();
    result.inputLatency = inputLatency();
    return result;
}

double CaptureRecorder::inputLatency() const {
    const int rate = device_->sampleRate();
    return rate > 0 ? static_cast<double>(device_->inputLatencyFrames()) / rate : 0.0;
}

void CaptureRecorder::close() {
    // `stop` comes first so the writer thread is joined before the device goes away.
    stop();
    device_->close();
}

void CaptureRecorder::process(const float* const* input, int inputChannels, float* const*, int,
                              std::uint32_t frames) noexcept {
    RealtimeScope realtime;
    if (!recording_.load(std::memory_order_acquire) || !ring_) return;
    // Only the first block after `start` is stamped; the release store pairs with the acquire load
    // in `firstFrameTime`.
    if (!stamped_.load(std::memory_order_relaxed)) {
        firstFrameTime_.store(device_->clockTime(), std::memory_order_relaxed);
        stamped_.store(true, std::memory_order_release);
    }
    const std::size_t channels = static_cast<std::size_t>(channels_);
    std::uint32_t done = 0;
    while (done < frames) {
        // `n` is capped by the scratch buffer, e.g. a 10000-frame block with 8192 frames of room
        // runs as 8192 then 1808.
        const std::uint32_t n = std::min<std::uint32_t>(frames - done, static_cast<std::uint32_t>(interleaved_.size() / channels));
        for (std::uint32_t i = 0; i < n; ++i)
            for (std::size_t c = 0; c < channels; ++c)
                interleaved_[i * channels + c] =
                    static_cast<int>(c) < inputChannels && input[c] ? input[c][done + i] : 0.0f;
        const std::size_t want = std::size_t{n} * channels;
        // Frames after a gap go in only once the writer can know where the gap is.
        if (pendingGap_.frames > 0 && ring_->writable() >= want && gaps_.push(pendingGap_)) pendingGap_ = {};
        // While a gap is pending, frames extend it even if the ring has room, keeping order. E.g.
        // a full ring at stream frame 1000 with n = 256 gives {1000, 256}; a second failing piece
        // makes it {1000, 512}.
        if (pendingGap_.frames > 0 || ring_->writable() < want) {
            overrun_.store(true);
            if (pendingGap_.frames == 0) pendingGap_.position = streamFrames_;
            pendingGap_.frames += n;
        } else {
            ring_->write(interleaved_.data(), want);
        }
        // Lost frames are counted too, so gap positions match frame positions in the file.
        streamFrames_ += n;
        done += n;
    }
}

void CaptureRecorder::writerLoop(std::filesystem::path file) {
    std::string error;
    std::int64_t frames = 0;
    try {
        // Opening and writing happen on this thread; any exception lands in the catch below.
        AudioFileWriter writer(file, {AudioContainer::wav, SampleFormat::float32, {device_->sampleRate(), channels_}});
        std::vector<float> chunk(std::size_t{4096} * static_cast<std::size_t>(channels_));
        const std::size_t frameSamples = static_cast<std::size_t>(channels_);
        std::optional<Gap> gap;
        for (;;) {
            const bool quitting = writerQuit_.load();
            // A gap is known before the frames after it reach the ring.
            if (!gap) {
                Gap g;
                if (gaps_.pop(g)) gap = g;
            }
            // The gap is reached once the frames written equal its position; its length is written
            // as zeros in chunk-sized pieces.
            if (gap && gap->position == frames) {
                std::fill(chunk.begin(), chunk.end(), 0.0f);
                for (std::int64_t left = gap->frames; left > 0;) {
                    const auto n = std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size() / frameSamples));
                    writer.write(std::span<const float>(chunk.data(), static_cast<std::size_t>(n) * frameSamples));
                    left -= n;
                }
                frames += gap->frames;
                gap.reset();
                continue;
            }
            std::size_t readable = ring_->readable() / frameSamples * frameSamples;
            // Reading stops at the gap's position, e.g. with 1000 frames written, a gap at 1200
            // and 2 channels, at most 400 samples are read.
            if (gap) readable = std::min(readable, static_cast<std::size_t>(gap->position - frames) * frameSamples);
            const std::size_t n = ring_->read(chunk.data(), std::min(readable, chunk.size()));
            if (n > 0) {
                writer.write(std::span<const float>(chunk.data(), n));
                frames += static_cast<std::int64_t>(n / frameSamples);
                continue;
            }
            // Quitting only takes effect on a pass that found nothing to read or fill.
            if (quitting) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        writer.close();
    } catch (const std::exception& e) {
        error = e.what();
        // Cleared so the audio thread stops filling a ring no one drains.
        recording_.store(false);
    }
    std::lock_guard lock(resultMutex_);
    result_.frames = frames;
    result_.error = error;
}

} // namespace qv
