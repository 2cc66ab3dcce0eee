/*
 * Writes test audio and builds the reference peaks that loader results are compared against.
 * writeFragment saves float32 samples as a WAV file and returns a fragment record with a fresh id.
 * plainPeaks takes the clip's duration as the latest fragment end. It copies each readable file's
 * channel-averaged samples into one array at the fragment's offset, with later fragments
 * overwriting earlier ones and gaps left at zero, then reduces the array with computePeaks.
 */
#pragma once

// Fragment files for waveform tests, and the plain reading of the peaks: every fragment copied
// sample by sample into one whole-clip array, then reduced. The loader must agree with it.

#include "audio/AudioFile.h"
#include "audio/AudioFileWriter.h"
#include "visual/WaveformData.h"

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// Writes `frames` of 32-bit float audio (exact on reading back) and returns the fragment record.
inline ProjectState::Fragment writeFragment(const std::filesystem::path& folder, const std::string& name,
                                            int rate, int channels, const std::vector<float>& interleaved,
                                            double offset, const Uuid& clipID = {}) {
    AudioBuffer buffer;
    buffer.format = {rate, channels};
    buffer.samples = interleaved;
    writeAudioFile(folder / name, buffer, AudioContainer::wav, SampleFormat::float32);
    return {Uuid::random(), clipID, name, offset, buffer.duration()};
}

inline WaveformData plainPeaks(const Uuid& clipID, const std::vector<ProjectState::Fragment>& fragments,
                               const std::filesystem::path& folder, int target) {
    WaveformData out;
    out.id = waveformDataID(clipID, target);
    for (const auto& f : fragments) {
        try {
            // A fragment ends at its offset plus the file's duration, or plus its recorded
            // duration when opening throws. A missing 3 s record at 5 s therefore gives 8 s.
            out.duration = std::max(out.duration, AudioFile::open(folder / f.audioFileURL).duration() + f.offsetInClip);
        } catch (const std::exception&) {
            out.duration = std::max(out.duration, f.offsetInClip + f.duration);
        }
    }
    std::vector<float> samples;
    for (const auto& f : fragments) {
        try {
            auto file = AudioFile::open(folder / f.audioFileURL);
            // sampleRate ends as the rate of the last file that opened, even one with no frames or
            // one whose read then fails.
            out.sampleRate = file.sampleRate();
            if (file.frames() == 0) continue;
            // A read that throws skips the fragment before any sample is written, so a file
            // failing midway is left out whole.
            const AudioBuffer b = file.readRange();
            // The start is the offset times this file's rate, truncated: 0.05 s at 1000 Hz is
            // sample 50.
            const auto start = static_cast<std::size_t>(f.offsetInClip * out.sampleRate);
            if (start + static_cast<std::size_t>(b.frames()) > samples.size())
                samples.resize(start + static_cast<std::size_t>(b.frames()), 0.0f);
            for (std::int64_t j = 0; j < b.frames(); ++j) {
                float v = b.at(j, 0);
                if (b.format.channels > 1) {
                    for (int c = 1; c < b.format.channels; ++c)
                        v += b.at(j, c);
                    v /= static_cast<float>(b.format.channels);
                }
                samples[start + static_cast<std::size_t>(j)] = v;
            }
        } catch (const std::exception&) {
        }
    }
    if (!samples.empty()) {
        out.peaks = computePeaks(samples, target);
        // This is floor(size / target), at least 1, with the target clamped to 1. For example, 100
        // samples at target 32768 give 1.
        out.samplesPerPeak = std::max<std::int64_t>(1, static_cast<std::int64_t>(samples.size()) / std::max(1, target));
    }
    return out;
}

} // namespace qv::test
