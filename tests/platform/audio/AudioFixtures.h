#pragma once

// Test fixtures: audio synthesised in memory, written with libsndfile or the ffmpeg tool, and
// measured physically.

#include "audio/AudioBuffer.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

#include "TempDir.h"

namespace qv::test {

// One sine per channel: channel c has frequency hz[c] and amplitude amp[c] (the last entry
// repeats for further channels); silent before `onsetFrame`.
inline AudioBuffer sine(AudioFormat format, std::int64_t frames, std::vector<double> hz,
                        std::vector<double> amp, std::int64_t onsetFrame = 0) {
    AudioBuffer b = AudioBuffer::silence(format, frames);
    for (int c = 0; c < format.channels; ++c) {
        const double f = hz[std::min<std::size_t>(c, hz.size() - 1)];
        const double a = amp[std::min<std::size_t>(c, amp.size() - 1)];
        for (std::int64_t n = onsetFrame; n < frames; ++n)
            b.at(n, c) =
                static_cast<float>(a * std::sin(2.0 * std::numbers::pi * f *
                                                static_cast<double>(n - onsetFrame) / format.sampleRate));
    }
    return b;
}

// Every sample distinct and exactly representable in 16 bits, so any misplaced frame shows.
inline AudioBuffer ramp(AudioFormat format, std::int64_t frames) {
    AudioBuffer b = AudioBuffer::silence(format, frames);
    for (std::int64_t n = 0; n < frames; ++n)
        for (int c = 0; c < format.channels; ++c)
            b.at(n, c) = static_cast<float>(((n * format.channels + c) % 65536) - 32768) / 32768.0f;
    return b;
}

// Amplitude of the component at `hz` in one channel over frames [from, to).
inline double toneAmplitude(const AudioBuffer& b, int channel, double hz, std::int64_t from,
                            std::int64_t to) {
    double re = 0, im = 0;
    for (std::int64_t n = from; n < to; ++n) {
        const double phase = 2.0 * std::numbers::pi * hz * static_cast<double>(n) / b.format.sampleRate;
        re += b.at(n, channel) * std::cos(phase);
        im += b.at(n, channel) * std::sin(phase);
    }
    return 2.0 * std::hypot(re, im) / static_cast<double>(to - from);
}

// Writes with libsndfile directly (any of its formats, lossy ones included); returns the frames written.
inline std::int64_t writeWithSndfile(const std::filesystem::path& path, const AudioBuffer& b, int sfFormat) {
    SF_INFO info{};
    info.samplerate = b.format.sampleRate;
    info.channels = b.format.channels;
    info.format = sfFormat;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error(std::string("fixture: ") + sf_strerror(nullptr));
    const sf_count_t n = sf_writef_float(f, b.samples.data(), b.frames());
    sf_close(f);
    return n;
}

// The format libsndfile reports for a file, to check what a writer produced.
inline SF_INFO sndfileInfo(const std::filesystem::path& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (f) sf_close(f);
    return info;
}

inline std::optional<std::filesystem::path> findTool(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string paths = env ? env : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= paths.size();) {
        const std::size_t end = std::min(paths.find(':', start), paths.size());
        const std::filesystem::path candidate =
            std::filesystem::path(paths.substr(start, end - start)) / name;
        if (!candidate.parent_path().empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

// Runs a program with arguments (no shell); true when it exits with 0.
inline bool run(const std::filesystem::path& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    args.insert(args.begin(), program.string());
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool makeM4a(const std::filesystem::path& ffmpeg, const std::filesystem::path& wav,
                    const std::filesystem::path& m4a, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"-nostdin",   "-hide_banner", "-loglevel", "error", "-y",  "-i",
                                  wav.string(), "-c:a",         "aac",       "-b:a",  "192k"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(m4a.string());
    return run(ffmpeg, args);
}

inline constexpr const char* kNoFfmpeg =
    "the ffmpeg tool (Debian package ffmpeg) is not installed: no M4A fixture";

// One source format for the per-format tests; sfFormat 0 is an M4A made by the ffmpeg tool.
struct FormatCase {
    const char* name;
    const char* fileName;
    int sfFormat;
    AudioFormat format;
    double tolerance; // largest sample error; negative for lossy codecs, checked by tone level
    std::int64_t frameSlack = 0;
};

inline const FormatCase kFormats[] = {
    {"wav16", "a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, {44100, 2}, 1.0 / 32768},
    {"wavFloat", "a.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, {48000, 1}, 0},
    {"aiff24", "a.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_24, {96000, 2}, 1.0 / 8388608},
    {"flac", "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, {44100, 2}, 1.0 / 32768},
    {"cafFloat", "a.caf", SF_FORMAT_CAF | SF_FORMAT_FLOAT, {22050, 3}, 0},
    {"oggVorbis", "a.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, {44100, 2}, -1},
    {"mp3", "a.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, {44100, 2}, -1},
    // Debian's ffmpeg 5.1 AAC encoder states the length in the container only to within a few
    // dozen frames (72017 written gives 72000, 73000 gives 73008); the file's stated length holds.
    {"m4aAac", "a.m4a", 0, {48000, 2}, -1, 64},
};

inline std::string formatName(const ::testing::TestParamInfo<FormatCase>& info) {
    return info.param.name;
}

// Writes `audio` in the case's format at dir/fileName; false (the caller skips) when the M4A
// fixture cannot be made for want of the ffmpeg tool.
inline bool makeFixture(const std::filesystem::path& dir, const FormatCase& fc, const AudioBuffer& audio) {
    const auto path = dir / fc.fileName;
    if (fc.sfFormat != 0) {
        if (writeWithSndfile(path, audio, fc.sfFormat) != audio.frames())
            throw std::runtime_error("fixture short");
        return true;
    }
    const auto ffmpeg = findTool("ffmpeg");
    if (!ffmpeg) return false;
    const auto wav = dir / "m4a-source.wav";
    writeWithSndfile(wav, audio, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    if (!makeM4a(*ffmpeg, wav, path)) throw std::runtime_error("ffmpeg failed");
    std::filesystem::remove(wav);
    return true;
}

inline void truncateFile(const std::filesystem::path& path, std::uintmax_t size) {
    std::filesystem::resize_file(path, size);
}

inline void writeText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace qv::test
