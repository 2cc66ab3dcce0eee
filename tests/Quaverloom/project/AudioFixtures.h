/*
 * Makes and inspects audio for tests. sine builds interleaved float samples, writeSndfile writes
 * them in any libsndfile format, readSndfile loads a whole file back with its SF_INFO, and
 * crossingsPerSecond measures the pitch of what was read. M4A has its own path: findFfmpeg looks
 * for an executable ffmpeg in three fixed folders, and makeM4a spawns it on a WAV, so a WAV must
 * be written first.
 */
#pragma once

// Audio files synthesised for the tests: written with libsndfile, or with the ffmpeg tool for M4A.

#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// Declared here so posix_spawn can hand the test's own environment to the ffmpeg child.
extern char** environ;

namespace qv::test {

// A sine of `hz` on every channel.
inline std::vector<float> sine(int rate, int channels, std::int64_t frames, double hz, double amp = 0.5) {
    // Samples are interleaved: frame n, channel c sits at n * channels + c, so 2 channels and 3
    // frames give 6 floats.
    std::vector<float> s(static_cast<std::size_t>(frames * channels));
    for (std::int64_t n = 0; n < frames; ++n)
        for (int c = 0; c < channels; ++c)
            s[static_cast<std::size_t>(n * channels + c)] = static_cast<float>(
                amp * std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(n) / rate));
    return s;
}

// Returns the frames written.
inline std::int64_t writeSndfile(const std::filesystem::path& path, int sfFormat, int rate, int channels,
                                 const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = sfFormat;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    // With a null handle, sf_strerror reports the error of the failed sf_open.
    if (!f) throw std::runtime_error(std::string("fixture: ") + sf_strerror(nullptr));
    // The frame count is the sample count over channels; integer division drops a trailing partial
    // frame. The count libsndfile actually wrote is returned, so callers can compare it with what
    // they asked for.
    const sf_count_t n =
        sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size()) / channels);
    sf_close(f);
    return n;
}

struct SoundFile {
    SF_INFO info{};
    std::vector<float> samples;
};

inline SoundFile readSndfile(const std::filesystem::path& path) {
    SoundFile out;
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &out.info);
    if (!f) throw std::runtime_error("cannot read " + path.string());
    // The buffer is sized from the header's frame and channel counts before the single read fills
    // it.
    out.samples.resize(static_cast<std::size_t>(out.info.frames * out.info.channels));
    sf_readf_float(f, out.samples.data(), out.info.frames);
    sf_close(f);
    return out;
}

// Zero crossings per second of one channel over a frame range: twice the frequency of a sine.
inline double crossingsPerSecond(const SoundFile& s, int channel, std::int64_t from, std::int64_t to) {
    int crossings = 0;
    const int ch = s.info.channels;
    // Starting at from + 1 keeps each compared pair (n - 1, n) inside the range; a sample of
    // exactly 0 counts as non-negative.
    for (std::int64_t n = from + 1; n < to; ++n) {
        const float a = s.samples[static_cast<std::size_t>((n - 1) * ch + channel)];
        const float b = s.samples[static_cast<std::size_t>(n * ch + channel)];
        if ((a < 0) != (b < 0)) ++crossings;
    }
    // Crossings are scaled by rate over range length. For example, a 220 Hz sine over 44100 frames
    // at 44100 Hz crosses about 440 times, giving about 440 per second.
    return crossings * static_cast<double>(s.info.samplerate) / static_cast<double>(to - from);
}

inline std::optional<std::filesystem::path> findFfmpeg() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::filesystem::path p = std::filesystem::path(dir) / "ffmpeg";
        // The first folder holding an executable ffmpeg wins; none found gives nullopt.
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return std::nullopt;
}

// Encodes a WAV into AAC in an M4A container with the ffmpeg tool; false when that fails.
inline bool makeM4a(const std::filesystem::path& ffmpeg, const std::filesystem::path& wav,
                    const std::filesystem::path& m4a) {
    std::vector<std::string> args{
        ffmpeg.string(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y",        "-i",
        wav.string(),    "-c:a",     "aac",          "-b:a",      "192k",  m4a.string()};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The path is used as given, with no PATH search; a spawn failure returns false before any
    // wait.
    if (posix_spawn(&pid, ffmpeg.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    // Success needs the child to exit normally with status 0; a child killed by a signal counts as
    // a failure.
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace qv::test
