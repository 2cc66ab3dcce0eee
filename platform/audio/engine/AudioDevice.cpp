/*
 * Implements the manual and null devices and the base device clock. ManualAudioDevice runs the
 * callback only inside render, on the caller's thread. NullAudioDevice runs it from its own thread
 * at the pace that the block size and sample rate imply. Both need open before start, and close
 * drops the callback; the null device first joins its thread.
 */
#include "audio/engine/AudioDevice.h"

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace qv {

std::string ManualAudioDevice::open(const DeviceConfig& config, AudioCallback* callback) {
    config_ = config;
    callback_ = callback;
    // Reopening the device clears a simulated failure.
    failed_ = false;
    return {};
}

std::string ManualAudioDevice::start() {
    if (!callback_) return "The device is not open";
    running_ = true;
    return {};
}

void ManualAudioDevice::close() {
    running_ = false;
    callback_ = nullptr;
}

const std::vector<std::vector<float>>& ManualAudioDevice::render(std::uint32_t frames,
                                                                 const std::vector<std::vector<float>>* input) {
    for (auto& hook : hooks_) hook();
    // Planes are reassigned on every block, so they always hold `frames` zeroed samples. A stopped
    // or failed device returns silence.
    output_.assign(static_cast<std::size_t>(config_.outputChannels), std::vector<float>(frames, 0.0f));
    input_.assign(static_cast<std::size_t>(config_.inputChannels), std::vector<float>(frames, 0.0f));
    if (input)
        for (std::size_t c = 0; c < input_.size() && c < input->size(); ++c)
            std::copy_n((*input)[c].begin(), std::min<std::size_t>(frames, (*input)[c].size()), input_[c].begin());
    if (running_ && callback_ && !failed_) {
        std::vector<float*> out;
        std::vector<const float*> in;
        for (auto& p : output_) out.push_back(p.data());
        for (auto& p : input_) in.push_back(p.data());
        callback_->process(in.data(), config_.inputChannels, out.data(), config_.outputChannels, frames);
    }
    // The frame count advances even when no callback ran, so clockTime moves forward with every
    // render.
    renderedFrames_ += frames;
    return output_;
}

double AudioDevice::clockTime() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

NullAudioDevice::~NullAudioDevice() {
    close();
}

std::string NullAudioDevice::open(const DeviceConfig& config, AudioCallback* callback) {
    // Stopping and joining any running thread first keeps it from reading a config and callback
    // that are being replaced.
    close();
    config_ = config;
    callback_ = callback;
    return {};
}

std::string NullAudioDevice::start() {
    if (!callback_) return "The device is not open";
    // exchange makes a second start a no-op while the thread is already running.
    if (running_.exchange(true)) return {};
    thread_ = std::thread([this] { run(); });
    return {};
}

void NullAudioDevice::stop() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

void NullAudioDevice::close() {
    stop();
    callback_ = nullptr;
}

void NullAudioDevice::run() {
    const std::size_t frames = config_.blockFrames;
    std::vector<std::vector<float>> out(static_cast<std::size_t>(config_.outputChannels), std::vector<float>(frames));
    // Input planes are never filled, so the callback always receives zeroed input.
    std::vector<std::vector<float>> in(static_cast<std::size_t>(config_.inputChannels), std::vector<float>(frames));
    std::vector<float*> outPlanes;
    std::vector<const float*> inPlanes;
    for (auto& p : out) outPlanes.push_back(p.data());
    for (auto& p : in) inPlanes.push_back(p.data());
    // Period of one block in nanoseconds. Example: 256 frames at 48000 Hz gives 5333333 ns. A
    // sample rate of zero or less is taken as 1 so the division stays defined.
    const long long periodNs = static_cast<long long>(frames) * 1'000'000'000LL / std::max(1, config_.sampleRate);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (running_.load()) {
        for (auto& p : out) std::fill(p.begin(), p.end(), 0.0f);
        callback_->process(inPlanes.data(), config_.inputChannels, outPlanes.data(), config_.outputChannels,
                           static_cast<std::uint32_t>(frames));
        // Each deadline advances from the previous deadline rather than from the current time, so
        // the time the callback takes does not drift the pace. The carry into tv_sec keeps tv_nsec
        // below one second.
        long long ns = next.tv_nsec + periodNs;
        next.tv_sec += static_cast<time_t>(ns / 1'000'000'000LL);
        next.tv_nsec = static_cast<long>(ns % 1'000'000'000LL);
        // Sleeps to an absolute deadline, retrying after signal interruptions.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
        }
    }
}

} // namespace qv
