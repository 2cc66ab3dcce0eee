/*
 * Helpers for separation tests: writeInput stores sines from tone as a float WAV, expectedChunk
 * predicts the test graph's stem for one chunk by running reconstructStereo on the same padded
 * samples, and readStem with expectStemMatches reads a stem and its bit depth back and compares it
 * within one 16-bit step.
 */
#pragma once

// Test audio and what the test graph's stem must hold for it.

#include "audio/AudioFile.h"
#include "audio/AudioFileWriter.h"
#include "separation/StemReconstruction.h"
#include "separation/VocalSeparationService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qv::test::stem {

using namespace qv::separation;
namespace fs = std::filesystem;

constexpr std::int64_t chunk = VocalSeparationService::chunkSize;

// Interleaved test audio: a different sine on each channel.
inline std::vector<float> tone(std::int64_t frames, int channels, int rate, float gain = 0.9f) {
    std::vector<float> out(static_cast<std::size_t>(frames * channels));
    // Channel c plays 220 + 110·c Hz, so stereo gives 220 Hz left and 330 Hz right; frame i of
    // channel c sits at index i * channels + c.
    for (std::int64_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            out[static_cast<std::size_t>(i * channels + c)] =
                gain * static_cast<float>(std::sin(2 * M_PI * (220.0 + 110 * c) * static_cast<double>(i) / rate));
    return out;
}

inline fs::path writeInput(const fs::path& path, const std::vector<float>& samples, int channels, int rate) {
    AudioFileWriter writer(path, {AudioContainer::wav, SampleFormat::float32, {rate, channels}});
    writer.write(samples);
    writer.close();
    return path;
}

// What the test graph answers for one chunk of stereo samples, rebuilt as the stem should hold it.
inline StereoSignal expectedChunk(const std::vector<float>& left, const std::vector<float>& right, std::int64_t frames) {
    std::vector<float> l(left), r(right);
    l.resize(chunk, 0.0f), r.resize(chunk, 0.0f);
    // Requires frames * numFreqBins <= chunk: the eight planes take real parts from the first span
    // samples and imaginary parts from the last span, even planes from the left channel and odd
    // ones from the right.
    const std::size_t span = static_cast<std::size_t>(frames) * numFreqBins;
    std::vector<std::vector<float>> re, im;
    for (int c = 0; c < 8; ++c) {
        const auto& side = c % 2 ? r : l;
        re.emplace_back(side.begin(), side.begin() + static_cast<std::ptrdiff_t>(span));
        im.emplace_back(side.end() - static_cast<std::ptrdiff_t>(span), side.end());
    }
    auto out = reconstructStereo(re, im, static_cast<int>(frames), left.size());
    out.left.resize(left.size(), 0.0f), out.right.resize(left.size(), 0.0f);
    for (auto* side : {&out.left, &out.right})
        for (auto& v : *side) v = std::clamp(v, -1.0f, 1.0f);
    return out;
}

struct Stem {
    std::vector<float> samples; // interleaved stereo
    int channels = 0, rate = 0, bits = 0;
};

inline Stem readStem(const fs::path& path) {
    Stem stem;
    auto file = AudioFile::open(path);
    stem.channels = file.channels();
    stem.rate = file.sampleRate();
    stem.samples = file.readRange().samples;
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    const auto fmt = bytes.find("fmt ");
    // In a WAV fmt chunk the bits-per-sample field starts 22 bytes after the tag (tag 4, size 4,
    // format 2, channels 2, rate 4, byte rate 4, block align 2); bits stays 0 when no fmt chunk is
    // found.
    if (fmt != std::string::npos) stem.bits = static_cast<unsigned char>(bytes[fmt + 22]);
    return stem;
}

inline void expectStemMatches(const Stem& stem, std::int64_t at, const StereoSignal& want) {
    double worst = 0;
    for (std::size_t i = 0; i < want.left.size(); ++i) {
        const std::size_t f = static_cast<std::size_t>(at) + i;
        // Stem frames are interleaved, left at 2f and right at 2f + 1; the stem must hold at least
        // at + want.left.size() frames.
        worst = std::max({worst, double(std::abs(stem.samples[2 * f] - want.left[i])), double(std::abs(stem.samples[2 * f + 1] - want.right[i]))});
    }
    EXPECT_LE(worst, 1.0 / 32768 + 1e-6);
}

} // namespace qv::test::stem
