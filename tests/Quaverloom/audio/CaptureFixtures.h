#pragma once

// Captures as a crash leaves them: the recorder's 32-bit float WAV, all channels interleaved, whose
// header still says what it said when the file was opened.

#include "audio/AudioFile.h"
#include "audio/AudioFileWriter.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace qv::test {

// Exactly representable in 24 bits, distinct per frame over 2^20 frames and per channel.
inline float captureSample(std::int64_t frame, int channel) {
    return static_cast<float>(((frame * 7 + channel * 3001) % 1048576) - 524288) / 8388608.0f;
}

// What the header's size fields say: what libsndfile writes when it opens the file (RIFF 8, data
// 0), a number past the end of the file, a number short of the samples, or the true sizes.
enum class HeaderSizes { unfinished, pastTheEnd, short_, exact };

inline std::vector<unsigned char> fileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void putBytes(const std::filesystem::path& file, const std::vector<unsigned char>& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
}

// Offset of the data chunk's size field.
inline std::size_t dataSizeField(const std::vector<unsigned char>& bytes) {
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::uint32_t{bytes[at + 7]} << 24;
        if (std::memcmp(bytes.data() + at, "data", 4) == 0) return at + 4;
        at += 8 + size + (size & 1);
    }
    return 0;
}

// `frames` frames of captureSample through the recorder's writer, the header's sizes set as
// `sizes` says, and `extraBytes` of a frame the crash cut off.
inline void writeCapture(const std::filesystem::path& file, int channels, std::int64_t frames,
                         HeaderSizes sizes = HeaderSizes::unfinished, int extraBytes = 0, int rate = 48000) {
    {
        AudioFileWriter writer(file, {AudioContainer::wav, SampleFormat::float32, {rate, channels}});
        std::vector<float> samples(static_cast<std::size_t>(frames * channels));
        for (std::int64_t f = 0; f < frames; ++f)
            for (int c = 0; c < channels; ++c) samples[static_cast<std::size_t>(f * channels + c)] = captureSample(f, c);
        writer.write(samples);
        writer.close();
    }
    auto bytes = fileBytes(file);
    const std::size_t field = dataSizeField(bytes);
    const auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (8 * i));
    };
    switch (sizes) {
    case HeaderSizes::unfinished:
        put(4, 8);
        put(field, 0);
        break;
    case HeaderSizes::pastTheEnd:
        put(field, 0xFFFFFFF0u);
        break;
    case HeaderSizes::short_:
        put(field, static_cast<std::uint32_t>(4 * channels));
        break;
    case HeaderSizes::exact:
        break;
    }
    for (int i = 0; i < extraBytes; ++i) bytes.push_back(0x7F);
    putBytes(file, bytes);
}

inline std::vector<float> monoSamples(const std::filesystem::path& file) {
    AudioFile audio = AudioFile::open(file);
    std::vector<float> out(static_cast<std::size_t>(audio.frames()));
    audio.read(0, out);
    return out;
}

} // namespace qv::test
