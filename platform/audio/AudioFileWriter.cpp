/*
 * Writes float audio into WAV, AIFF, CAF or FLAC files through libsndfile. The constructor checks
 * the format, creates the file, sets a speaker map for multi-channel WAV, and picks one of three
 * write paths: float samples go straight to libsndfile, integer FLAC receives left-justified
 * 32-bit integers, and other integer PCM is packed here into raw bytes in the file's byte order.
 * toIntegers does the rounding, clipping and counting of overs for both integer paths. A second
 * read-only descriptor on the file lets write() start kernel writeback every 8 MB. close() syncs
 * and reports errors, while destruction and move assignment close quietly; writeAudioFile removes
 * its file when any step fails.
 */
#include "audio/AudioFileWriter.h"

#include "audio/AudioFileError.h"
#include "audio/Decoder.h"

#include <sndfile.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <utility>

namespace qv {

using audio_detail::displayName;
using audio_detail::formatInt;

namespace {

// The constructor refuses channel counts and rates above these before creating any file.
constexpr int kMaxChannels = 256;
constexpr int kMaxSampleRate = 1'000'000;

int sndfileFormat(const AudioWriteFormat& format, const std::filesystem::path& path) {
    int major = 0;
    switch (format.container) {
    case AudioContainer::wav:
        // WAV files with more than two channels are written as WAVEX, which can carry the speaker
        // map set in the constructor.
        major = format.format.channels > 2 ? SF_FORMAT_WAVEX : SF_FORMAT_WAV;
        break;
    case AudioContainer::aiff:
        major = SF_FORMAT_AIFF;
        break;
    case AudioContainer::caf:
        major = SF_FORMAT_CAF;
        break;
    case AudioContainer::flac:
        major = SF_FORMAT_FLAC;
        break;
    }
    if (format.container == AudioContainer::flac && format.sampleFormat == SampleFormat::float32)
        throw AudioFileError(AudioFileError::Kind::unsupported,
                             "Cannot write 32-bit float samples into the FLAC file " + displayName(path));
    switch (format.sampleFormat) {
    case SampleFormat::pcm16:
        return major | SF_FORMAT_PCM_16;
    case SampleFormat::pcm24:
        return major | SF_FORMAT_PCM_24;
    case SampleFormat::float32:
        return major | SF_FORMAT_FLOAT;
    }
    return major;
}

// Samples times `scale`, rounded to nearest (ties to even) and clipped to [-scale, scale - 1]; NaN
// becomes silence. Returns how many were beyond full scale. Kept to 32-bit lanes and free of
// branches so that it runs several samples per instruction.
template <bool sixteenBits>
std::int64_t toIntegers(std::span<const float> samples, std::int32_t* out, float scale) {
    // For example, a scale of 32768 gives the range -32768..32767.
    const float top = scale - 1.0f;
    std::int64_t clipped = 0;
    // Works in blocks of 2^20 samples, so the per-block count of overs fits its 32-bit counter.
    for (std::size_t at = 0; at < samples.size(); at += 1 << 20) {
        const std::size_t n = std::min<std::size_t>(samples.size() - at, 1 << 20);
        const float* in = samples.data() + at;
        std::int32_t* to = out + at;
        std::int32_t over = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float v = in[i] * scale;
            // Tested before clipping. A sample of exactly ±1.0 is not counted as over, although
            // +1.0 is stored as scale - 1.
            over += std::fabs(v) > scale;
            // Only NaN compares unequal to itself.
            const float c = std::min(std::max(v == v ? v : 0.0f, -scale), top);
            if constexpr (sixteenBits) {
                // Adding 1.5 * 2^23 leaves no fraction in a float, and rounds ties to even.
                constexpr float round = 12582912.0f;
                // For example, 2.5 + 12582912 = 12582914.5, which rounds to the even 12582914,
                // giving 2; 3.5 rounds up to 4. Float spacing at that magnitude is 1.
                to[i] = static_cast<std::int32_t>((c + round) - round);
            } else {
                // Too large for that: truncated, then the exact remainder decides.
                const auto t = static_cast<std::int32_t>(c);
                const float f = c - static_cast<float>(t);
                const std::int32_t odd = t & 1;
                const std::int32_t up = (f > 0.5f) | ((f == 0.5f) & odd);
                const std::int32_t down = (f < -0.5f) | ((f == -0.5f) & odd);
                to[i] = t + up - down;
            }
        }
        clipped += over;
    }
    return clipped;
}

std::int64_t toIntegers(std::span<const float> samples, std::int32_t* out, float scale) {
    // Only the 16-bit scale takes the rounding-constant path; 24-bit values reach 2^23, beyond
    // that trick's range.
    return scale == 32768.0f ? toIntegers<true>(samples, out, scale) : toIntegers<false>(samples, out, scale);
}

} // namespace

AudioContainer containerForPath(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // Case is folded, so ".WAV" and ".Aiff" are accepted too; any other extension throws
    // unsupported.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == ".wav" || ext == ".wave") return AudioContainer::wav;
    if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return AudioContainer::aiff;
    if (ext == ".caf") return AudioContainer::caf;
    if (ext == ".flac") return AudioContainer::flac;
    throw AudioFileError(AudioFileError::Kind::unsupported,
                         "Cannot write audio files of this type: " + displayName(path));
}

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, const AudioWriteFormat& format)
    : path_(path)
    , format_(format) {
    const AudioFormat f = format.format;
    // For example, 0 Hz or 300 channels is refused before any file is created.
    if (f.sampleRate <= 0 || f.sampleRate > kMaxSampleRate || f.channels <= 0 || f.channels > kMaxChannels)
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Cannot write audio at " + formatInt(f.sampleRate) + " Hz with " +
                                 formatInt(f.channels) + " channels to " + displayName(path));
    SF_INFO info{};
    info.samplerate = f.sampleRate;
    info.channels = f.channels;
    info.format = sndfileFormat(format, path);
    // Rejects combinations libsndfile cannot write, still before the file exists.
    if (!sf_format_check(&info))
        throw AudioFileError(AudioFileError::Kind::unsupported,
                             "Cannot write this audio format to " + displayName(path));
    file_ = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file_)
        throw AudioFileError(AudioFileError::Kind::writeFailed, "Could not create audio file " +
                                                                    displayName(path) + ": " +
                                                                    sf_strerror(nullptr));
    if (format.container == AudioContainer::wav && f.channels > 2) {
        std::uint64_t mask = format.channelMask;
        // A mask whose bit count does not match the channel count is replaced by the default mask.
        // The map is set only when its length matches.
        if (std::popcount(mask) != f.channels) mask = audio_detail::defaultChannelMask(f.channels);
        std::vector<int> map = audio_detail::channelMapOfMask(mask);
        if (static_cast<int>(map.size()) == f.channels)
            sf_command(file_, SFC_SET_CHANNEL_MAP_INFO, map.data(),
                       static_cast<int>(map.size() * sizeof(int)));
    }
    // Used only for sync_file_range. When it fails to open, it stays -1 and write() skips the
    // periodic writeback.
    writeback_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC); // none: the sync at close does it all
    // Overs clip at full scale instead of wrapping round to the opposite sign.
    sf_command(file_, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Integers are scaled here by 2^(bits-1), the inverse of how they are read, so integer audio
    // passes through unchanged (libsndfile's own scale is 2^(bits-1) - 1).
    if (format.sampleFormat != SampleFormat::float32) {
        scale_ = format.sampleFormat == SampleFormat::pcm16 ? 32768.0f : 8388608.0f;
        // Uncompressed containers store the samples as they are, in the file's byte order.
        if (format.container != AudioContainer::flac) {
            // A nonzero sampleBytes_ selects the raw-bytes path in write(); integer FLAC keeps it
            // 0.
            sampleBytes_ = format.sampleFormat == SampleFormat::pcm16 ? 2 : 3;
            const bool swapped = sf_command(file_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
            // The file's byte order: for example, a little-endian host writing AIFF is told to
            // swap, so the samples are packed big-endian.
            bigEndian_ = (std::endian::native == std::endian::big) != swapped;
        }
    }
}

// The source is left with no file and descriptor -1, so its destructor releases nothing. The
// scratch vectors are not taken; they are resized before each use.
AudioFileWriter::AudioFileWriter(AudioFileWriter&& other) noexcept
    : path_(std::move(other.path_))
    , format_(other.format_)
    , file_(std::exchange(other.file_, nullptr))
    , framesWritten_(other.framesWritten_)
    , clippedSamples_(other.clippedSamples_)
    , scale_(other.scale_)
    , sampleBytes_(other.sampleBytes_)
    , bigEndian_(other.bigEndian_)
    , writeback_(std::exchange(other.writeback_, -1))
    , bytesSinceWriteback_(other.bytesSinceWriteback_) {}

AudioFileWriter& AudioFileWriter::operator=(AudioFileWriter&& other) noexcept {
    if (this != &other) {
        // The file this writer held is closed without reporting errors.
        closeQuietly();
        path_ = std::move(other.path_);
        format_ = other.format_;
        file_ = std::exchange(other.file_, nullptr);
        framesWritten_ = other.framesWritten_;
        clippedSamples_ = other.clippedSamples_;
        scale_ = other.scale_;
        sampleBytes_ = other.sampleBytes_;
        bigEndian_ = other.bigEndian_;
        writeback_ = std::exchange(other.writeback_, -1);
        bytesSinceWriteback_ = other.bytesSinceWriteback_;
    }
    return *this;
}

AudioFileWriter::~AudioFileWriter() {
    closeQuietly();
}

void AudioFileWriter::closeQuietly() noexcept {
    if (file_) sf_close(file_);
    file_ = nullptr;
    if (writeback_ >= 0) ::close(writeback_);
    writeback_ = -1;
}

void AudioFileWriter::write(std::span<const float> samples) {
    const auto channels = static_cast<std::size_t>(format_.format.channels);
    // A writer that was closed or moved from refuses to write.
    if (!file_)
        throw AudioFileError(AudioFileError::Kind::writeFailed,
                             "Could not write audio file " + displayName(path_) + ": it is closed");
    // For example, 5 samples for a stereo file are rejected.
    if (samples.size() % channels != 0)
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Audio for " + displayName(path_) + " does not hold whole frames");
    const auto frames = static_cast<sf_count_t>(samples.size() / channels);
    if (frames == 0) return;
    sf_count_t written = 0;
    if (scale_ == 0.0f) {
        written = sf_writef_float(file_, samples.data(), frames);
    } else if (sampleBytes_ == 0) {
        // Handed over as left-justified 32-bit integers, which libsndfile stores as they are.
        scaled_.resize(samples.size());
        clippedSamples_ += toIntegers(samples, scaled_.data(), scale_);
        // Places 16-bit values in the top 16 bits and 24-bit values in the top 24. The shift is
        // done on unsigned values so negative samples shift with defined results.
        const int shift = scale_ == 32768.0f ? 16 : 8;
        for (auto& v : scaled_)
            v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) << shift);
        written = sf_writef_int(file_, scaled_.data(), frames);
    } else {
        // Packed here and handed over as raw bytes in large pieces: libsndfile's own integer path
        // would convert once more and write the file 8 KB at a time.
        const std::size_t frameBytes = sampleBytes_ * channels;
        // Each piece holds whole frames, at least one.
        const std::size_t step = std::max<std::size_t>(kRawPieceBytes / frameBytes, 1) * channels;
        for (std::size_t at = 0; at < samples.size(); at += step) {
            const auto piece = samples.subspan(at, std::min(step, samples.size() - at));
            pack(piece);
            const auto bytes = static_cast<sf_count_t>(piece.size() * sampleBytes_);
            const sf_count_t done = sf_write_raw(file_, raw_.data(), bytes);
            // Bytes are counted in whole frames, and the first short write stops the loop; the
            // check below then throws.
            if (done > 0) written += done / static_cast<sf_count_t>(frameBytes);
            if (done != bytes) break;
        }
    }
    if (written > 0) {
        framesWritten_ += written;
        // Every 8 MB of samples: a 16-bit import finished sooner than with 16 MB, whose tail the
        // sync at close waits for.
        bytesSinceWriteback_ += written * format_.format.channels * (sampleBytes_ ? sampleBytes_ : 4);
        if (writeback_ >= 0 && bytesSinceWriteback_ >= (8 << 20)) {
            bytesSinceWriteback_ = 0;
            ::sync_file_range(writeback_, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }
    // Frames that did land are already counted when this throws.
    if (written != frames)
        throw AudioFileError(AudioFileError::Kind::writeFailed,
                             "Could not write audio file " + displayName(path_) + ": " + sf_strerror(file_));
}

void AudioFileWriter::pack(std::span<const float> samples) {
    scaled_.resize(samples.size());
    clippedSamples_ += toIntegers(samples, scaled_.data(), scale_);
    raw_.resize(samples.size() * sampleBytes_);
    unsigned char* out = raw_.data();
    const std::size_t n = samples.size();
    const std::int32_t* in = scaled_.data();
    if (sampleBytes_ == 2) {
        if (bigEndian_)
            for (std::size_t i = 0; i < n; ++i) {
                // 16-bit samples: high byte then low byte when big-endian, low then high
                // otherwise.
                out[2 * i] = static_cast<unsigned char>(in[i] >> 8);
                out[2 * i + 1] = static_cast<unsigned char>(in[i]);
            }
        else
            for (std::size_t i = 0; i < n; ++i) {
                out[2 * i] = static_cast<unsigned char>(in[i]);
                out[2 * i + 1] = static_cast<unsigned char>(in[i] >> 8);
            }
    } else {
        // 24-bit samples: bytes shifted by 16, 8, 0 when big-endian, or by 0, 8, 16 otherwise.
        const int first = bigEndian_ ? 16 : 0, step = bigEndian_ ? -8 : 8;
        for (std::size_t i = 0; i < n; ++i)
            for (int b = 0; b < 3; ++b)
                out[3 * i + static_cast<std::size_t>(b)] = static_cast<unsigned char>(in[i] >> (first + b * step));
    }
}

void AudioFileWriter::write(const AudioBuffer& buffer) {
    // The rate and the channel count must both match the file's.
    if (!(buffer.format == format_.format))
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Audio for " + displayName(path_) + " is not in the file's format");
    write(std::span<const float>(buffer.samples));
}

void AudioFileWriter::close() {
    // Closing twice, or closing a moved-from writer, does nothing.
    if (!file_) return;
    sf_write_sync(file_);
    // An error libsndfile recorded during earlier writes is read before sf_close, so it is
    // reported too.
    const int error = sf_error(file_);
    const int closeError = sf_close(file_);
    // Cleared before any throw, so the destructor does not close the file again.
    file_ = nullptr;
    if (writeback_ >= 0) ::close(writeback_);
    writeback_ = -1;
    if (error != SF_ERR_NO_ERROR || closeError != 0)
        throw AudioFileError(AudioFileError::Kind::writeFailed,
                             "Could not write audio file " + displayName(path_) + ": " +
                                 sf_error_number(error != SF_ERR_NO_ERROR ? error : closeError));
}

void writeAudioFile(const std::filesystem::path& path, const AudioBuffer& buffer, AudioContainer container,
                    SampleFormat sampleFormat) {
    AudioFileWriter writer(path, {container, sampleFormat, buffer.format});
    try {
        writer.write(buffer);
        writer.close();
    } catch (...) {
        writer = AudioFileWriter(); // closes it before the file goes
        std::error_code ec;
        // Removal errors are ignored, so the original error is the one that reaches the caller.
        std::filesystem::remove(path, ec);
        throw;
    }
}

} // namespace qv
