#pragma once

#include "audio/AudioBuffer.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

struct sf_private_tag;

namespace qv {

enum class AudioContainer { wav, aiff, caf, flac };
enum class SampleFormat { pcm16, pcm24, float32 };

struct AudioWriteFormat {
    AudioContainer container = AudioContainer::wav;
    SampleFormat sampleFormat = SampleFormat::float32;
    AudioFormat format;
    // WAV of more than two channels: the speakers named in the file (WAVE_FORMAT_EXTENSIBLE), as
    // AudioFileInfo::channelMask; 0 or a mask of another channel count gives WAV's default.
    std::uint64_t channelMask = 0;

    friend bool operator==(const AudioWriteFormat&, const AudioWriteFormat&) = default;
};

// The container a file name asks for, by its extension (any letter case): .wav/.wave, .aif/.aiff/
// .aifc, .caf, .flac. Throws AudioFileError (unsupported) for any other extension or none.
AudioContainer containerForPath(const std::filesystem::path& path);

// Writes interleaved float frames into a new file, replacing one already there. Integer formats
// take x * 2^(bits-1), rounded to nearest and clipped (0.5 gives 2^22 in 24 bits, -1.0 the most
// negative value), so integer audio read by AudioFile is written back bit for bit. Not thread-safe.
class AudioFileWriter {
public:
    // Throws AudioFileError: unsupported (FLAC holds no float samples), invalidArgument (a rate or
    // channel count out of range), writeFailed (the file cannot be created).
    AudioFileWriter(const std::filesystem::path& path, const AudioWriteFormat& format);
    AudioFileWriter() = default; // a closed writer
    AudioFileWriter(AudioFileWriter&&) noexcept;
    AudioFileWriter& operator=(AudioFileWriter&&) noexcept;
    ~AudioFileWriter(); // closes quietly; call close() to learn of a failure

    const std::filesystem::path& path() const { return path_; }
    const AudioWriteFormat& format() const { return format_; }
    std::int64_t framesWritten() const { return framesWritten_; }
    // Integer formats: the samples beyond full scale (magnitude over 1.0) that were clipped.
    std::int64_t clippedSamples() const { return clippedSamples_; }

    // `samples` holds whole interleaved frames of the writer's channel count. Throws writeFailed.
    void write(std::span<const float> samples);
    void write(const AudioBuffer& buffer); // its format must be the writer's
    // Finishes the header and closes the file. Throws writeFailed.
    void close();

private:
    void closeQuietly() noexcept;

    std::filesystem::path path_;
    AudioWriteFormat format_;
    sf_private_tag* file_ = nullptr;
    std::int64_t framesWritten_ = 0;
    std::int64_t clippedSamples_ = 0;
    void pack(std::span<const float> samples); // into raw_

    static constexpr std::size_t kRawPieceBytes = 1 << 19;

    float scale_ = 0.0f; // integer formats: full scale
    std::vector<std::int32_t> scaled_;
    // Integer samples the writer packs itself: bytes per sample (0: libsndfile packs them).
    std::size_t sampleBytes_ = 0;
    bool bigEndian_ = false;
    std::vector<unsigned char> raw_;
    // The same file opened again, only to start writing it back to disk as it grows: the sync at
    // close then waits for the tail alone, not for the whole file.
    int writeback_ = -1;
    std::int64_t bytesSinceWriteback_ = 0;
};

// Writes a whole buffer; on failure no file is left at `path`.
void writeAudioFile(const std::filesystem::path& path, const AudioBuffer& buffer, AudioContainer container,
                    SampleFormat sampleFormat);

} // namespace qv
