/*
 * Opens audio files through libsndfile and serves their frames as interleaved floats through the
 * Decoder interface. openSndfile checks the header and builds a SndfileDecoder. The decoder counts
 * frames for streams that state no length, works out a permutation that puts channels in WAV mask
 * order, and picks a byte-level read path for 16- and 24-bit integer PCM in uncompressed
 * containers. Each read fills `out` by one of the two paths, advances the position and applies the
 * permutation in place. channelMapOfMask and defaultChannelMask convert between mask bits and
 * libsndfile speaker positions.
 */
#include "audio/AudioFileError.h"
#include "audio/Decoder.h"

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <bit>
#include <numeric>
#include <vector>

namespace qv::audio_detail {

namespace {

// libsndfile's speaker positions and their bits in a WAV channel mask: one position per bit in
// mask order (the names libsndfile's WAV writer takes), then the other names it reads for them.
constexpr std::array<std::pair<int, std::uint64_t>, 22> kPositions{{
    {SF_CHANNEL_MAP_LEFT, 0x1},
    {SF_CHANNEL_MAP_RIGHT, 0x2},
    {SF_CHANNEL_MAP_CENTER, 0x4},
    {SF_CHANNEL_MAP_LFE, 0x8},
    {SF_CHANNEL_MAP_REAR_LEFT, 0x10},
    {SF_CHANNEL_MAP_REAR_RIGHT, 0x20},
    {SF_CHANNEL_MAP_FRONT_LEFT_OF_CENTER, 0x40},
    {SF_CHANNEL_MAP_FRONT_RIGHT_OF_CENTER, 0x80},
    {SF_CHANNEL_MAP_REAR_CENTER, 0x100},
    {SF_CHANNEL_MAP_SIDE_LEFT, 0x200},
    {SF_CHANNEL_MAP_SIDE_RIGHT, 0x400},
    {SF_CHANNEL_MAP_TOP_CENTER, 0x800},
    {SF_CHANNEL_MAP_TOP_FRONT_LEFT, 0x1000},
    {SF_CHANNEL_MAP_TOP_FRONT_CENTER, 0x2000},
    {SF_CHANNEL_MAP_TOP_FRONT_RIGHT, 0x4000},
    {SF_CHANNEL_MAP_TOP_REAR_LEFT, 0x8000},
    {SF_CHANNEL_MAP_TOP_REAR_CENTER, 0x10000},
    {SF_CHANNEL_MAP_TOP_REAR_RIGHT, 0x20000},
    {SF_CHANNEL_MAP_FRONT_LEFT, 0x1},
    {SF_CHANNEL_MAP_FRONT_RIGHT, 0x2},
    {SF_CHANNEL_MAP_FRONT_CENTER, 0x4},
    {SF_CHANNEL_MAP_MONO, 0x4},
}};

// Linear search where the first match wins, so the alias names listed after the mask-order names
// give the same bit. A position with no mask bit returns 0, which learnChannelOrder treats as an
// unnamed speaker.
std::uint64_t positionBit(int position) {
    for (const auto& [p, bit] : kPositions)
        if (p == position) return bit;
    return 0;
}

// Vorbis and Opus order channels front left, centre, front right, rears, LFE last; the source
// channel for each WAV-ordered output channel, for 3 to 8 channels.
const std::vector<int>* vorbisOrder(int channels) {
    // Rows are indexed by channel count minus 3. Example: with 3 channels, {0, 2, 1} makes output
    // 1 take source 2 (front right) and output 2 take source 1 (centre). With 6 channels, output 3
    // takes source 5, where Vorbis stores the LFE.
    static const std::vector<int> orders[] = {
        {0, 2, 1},          {0, 1, 2, 3},          {0, 2, 1, 3, 4},
        {0, 2, 1, 5, 3, 4}, {0, 2, 1, 6, 5, 3, 4}, {0, 2, 1, 7, 5, 6, 3, 4},
    };
    // Counts outside 3 to 8 get no permutation, so the file's own order is kept.
    return channels >= 3 && channels <= 8 ? &orders[channels - 3] : nullptr;
}

class SndfileDecoder final : public Decoder {
public:
    // Takes ownership of `file`: the destructor closes it, so the caller must not close it once
    // the decoder exists.
    explicit SndfileDecoder(SNDFILE* file, const SF_INFO& sfInfo, const std::filesystem::path& path)
        : path_(path)
        , file_(file) {
        info_.format = {sfInfo.samplerate, sfInfo.channels};
        info_.frames = sfInfo.frames;
        // Some streams cannot state their length: count it once.
        if (info_.frames < 0 || info_.frames == SF_COUNT_MAX) info_.frames = countFrames();
        // info_.channelMask is set only by learnChannelOrder, and only when every speaker has its
        // own named bit.
        learnChannelOrder(sfInfo);
        learnRawLayout(sfInfo);
    }

    ~SndfileDecoder() override { sf_close(file_); }

    AudioFileInfo info() const override { return info_; }
    // The length is either stated by the header or counted by reading the whole stream, so it is
    // reported as exact.
    bool lengthExact() const override { return true; }
    std::int64_t position() const override { return position_; }

    void seek(std::int64_t frame) override {
        // A seek past the end is clamped to the frame count. Seeking to the current position skips
        // the library call.
        frame = std::min(frame, info_.frames);
        if (frame == position_) return;
        if (sf_seek(file_, frame, SEEK_SET) < 0)
            throw AudioFileError(AudioFileError::Kind::readFailed,
                                 "Could not read audio file " + displayName(path_) +
                                     ": cannot seek to frame " + formatInt(frame));
        position_ = frame;
    }

    std::int64_t read(float* out, std::int64_t frames) override {
        // Both paths return whole frames read, or a negative value on a library error.
        const sf_count_t got = sampleBytes_ ? readRaw(out, frames) : sf_readf_float(file_, out, frames);
        if (got < 0) failRead();
        position_ += got;
        // The permutation runs only over the `got` frames actually filled.
        if (!order_.empty()) reorder(out, got);
        return got;
    }

private:
    [[noreturn]] void failRead() {
        throw AudioFileError(AudioFileError::Kind::readFailed,
                             "Could not read audio file " + displayName(path_) + ": " + sf_strerror(file_));
    }

    // Reads in chunks of 4096 frames into a scratch buffer sized for all channels, and stops at
    // the first zero or negative return. It then rewinds to frame 0 so decoding starts at the
    // beginning; a failed rewind throws.
    std::int64_t countFrames() {
        std::vector<float> scratch(static_cast<std::size_t>(4096) *
                                   static_cast<std::size_t>(info_.format.channels));
        std::int64_t total = 0;
        for (;;) {
            const sf_count_t got = sf_readf_float(file_, scratch.data(), 4096);
            if (got <= 0) break;
            total += got;
        }
        if (sf_seek(file_, 0, SEEK_SET) < 0) failRead();
        return total;
    }

    // A file that names its speakers (WAV's mask, CAF's layout) is put in mask order; Vorbis and
    // Opus, which name none, have a fixed order of their own for 3 to 8 channels.
    void learnChannelOrder(const SF_INFO& sfInfo) {
        const int channels = sfInfo.channels;
        // Mono and stereo keep the order they come in.
        if (channels <= 2) return;
        const int subtype = sfInfo.format & SF_FORMAT_SUBMASK;
        if ((sfInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG &&
            (subtype == SF_FORMAT_VORBIS || subtype == SF_FORMAT_OPUS)) {
            if (const auto* order = vorbisOrder(channels)) order_ = *order;
            return;
        }
        // SFC_GET_CHANNEL_MAP_INFO returns false when the file states no map. The order then stays
        // as the file has it and no mask is recorded.
        std::vector<int> map(static_cast<std::size_t>(channels));
        if (!sf_command(file_, SFC_GET_CHANNEL_MAP_INFO, map.data(),
                        static_cast<int>(map.size() * sizeof(int))))
            return;
        std::vector<std::uint64_t> bits;
        std::uint64_t mask = 0;
        for (const int position : map) {
            const std::uint64_t bit = positionBit(position);
            if (bit == 0 || (mask & bit)) return; // unnamed or repeated speakers: keep the file's order
            bits.push_back(bit);
            mask |= bit;
        }
        // The mask is recorded even when no reordering is needed, so it still reports the speaker
        // layout.
        info_.channelMask = mask;
        std::vector<int> order(static_cast<std::size_t>(channels));
        std::iota(order.begin(), order.end(), 0);
        // Sorts channel indices by their bit. Example: a map of FL, FR, LFE, FC has bits 0x1, 0x2,
        // 0x8, 0x4, which gives the order {0, 1, 3, 2}, so output 2 takes source 3 (the centre).
        // When the bits already ascend, order_ stays empty and read skips reorder.
        std::sort(order.begin(), order.end(), [&](int a, int b) { return bits[a] < bits[b]; });
        if (!std::is_sorted(bits.begin(), bits.end())) order_ = std::move(order);
    }

    // Integer PCM in an uncompressed container is read as bytes and converted here, scaled by
    // 2^-(bits-1) as libsndfile does: its own path reads the file 8 KB at a time.
    void learnRawLayout(const SF_INFO& sfInfo) {
        // Only uncompressed containers qualify; every other type keeps libsndfile's float
        // conversion.
        switch (sfInfo.format & SF_FORMAT_TYPEMASK) {
        case SF_FORMAT_WAV:
        case SF_FORMAT_WAVEX:
        case SF_FORMAT_W64:
        case SF_FORMAT_RF64:
        case SF_FORMAT_AIFF:
        case SF_FORMAT_CAF:
            break;
        default:
            return;
        }
        const int subtype = sfInfo.format & SF_FORMAT_SUBMASK;
        if (subtype != SF_FORMAT_PCM_16 && subtype != SF_FORMAT_PCM_24) return;
        // bigEndian_ describes the bytes as stored in the file: native order when libsndfile
        // reports no swap is needed, the opposite otherwise.
        const bool swapped = sf_command(file_, SFC_RAW_DATA_NEEDS_ENDSWAP, nullptr, 0) == SF_TRUE;
        bigEndian_ = (std::endian::native == std::endian::big) != swapped;
        // A nonzero sampleBytes_ switches read over to readRaw.
        sampleBytes_ = subtype == SF_FORMAT_PCM_16 ? 2 : 3;
    }

    std::int64_t readRaw(float* out, std::int64_t frames) {
        const auto channels = static_cast<std::size_t>(info_.format.channels);
        const std::size_t frameBytes = sampleBytes_ * channels;
        // Each pass reads at most 512 KiB, rounded down to whole frames but never less than one
        // frame. Example: 24-bit stereo has 6-byte frames, so one pass holds 87381 frames (524286
        // bytes).
        const auto piece = static_cast<std::int64_t>(std::max<std::size_t>((1 << 19) / frameBytes, 1));
        std::int64_t done = 0;
        while (done < frames) {
            const std::int64_t want = std::min(piece, frames - done);
            // raw_ keeps its capacity between passes and reads, so it grows only to the largest
            // pass asked for.
            raw_.resize(static_cast<std::size_t>(want) * frameBytes);
            const sf_count_t bytes = sf_read_raw(file_, raw_.data(), static_cast<sf_count_t>(raw_.size()));
            // A negative byte count goes straight back to read, which throws.
            if (bytes < 0) return bytes;
            // Only whole frames are converted. The first pass that comes back short ends the loop.
            const std::int64_t got = bytes / static_cast<sf_count_t>(frameBytes);
            unpack(out + static_cast<std::size_t>(done) * channels, static_cast<std::size_t>(got) * channels);
            done += got;
            if (got < want) break;
        }
        return done;
    }

    void unpack(float* out, std::size_t samples) const {
        const unsigned char* in = raw_.data();
        if (sampleBytes_ == 2) {
            // hi and lo are the indices of the most and least significant byte of each sample:
            // index 0 is most significant in big-endian data, index 1 in little-endian data.
            const int hi = bigEndian_ ? 0 : 1, lo = 1 - hi;
            for (std::size_t i = 0; i < samples; ++i) {
                // Example: the little-endian bytes 0x00 0x80 give 0x8000, which reads as -32768
                // and scales to -1.0.
                const auto v = static_cast<std::int16_t>((in[2 * i + hi] << 8) | in[2 * i + lo]);
                out[i] = static_cast<float>(v) * (1.0f / 32768.0f);
            }
        } else {
            const int hi = bigEndian_ ? 0 : 2, lo = 2 - hi;
            for (std::size_t i = 0; i < samples; ++i) {
                // The three bytes fill the top 24 bits of a 32-bit word, and the signed shift
                // right by 8 sign-extends them. The middle byte sits at index 1 in either byte
                // order. Example: the little-endian bytes FF FF 7F give 0x7FFFFF00 >> 8 = 8388607,
                // just under 1.0.
                const auto v = static_cast<std::int32_t>((static_cast<std::uint32_t>(in[3 * i + hi]) << 24) |
                                                         (static_cast<std::uint32_t>(in[3 * i + 1]) << 16) |
                                                         (static_cast<std::uint32_t>(in[3 * i + lo]) << 8)) >>
                              8;
                out[i] = static_cast<float>(v) * (1.0f / 8388608.0f);
            }
        }
    }

    // Each interleaved frame is copied into frame_ and written back so that output channel c takes
    // source channel order_[c].
    void reorder(float* samples, std::int64_t frames) {
        const std::size_t channels = order_.size();
        frame_.resize(channels);
        for (std::int64_t f = 0; f < frames; ++f, samples += channels) {
            std::copy(samples, samples + channels, frame_.begin());
            for (std::size_t c = 0; c < channels; ++c)
                samples[c] = frame_[static_cast<std::size_t>(order_[c])];
        }
    }

    std::filesystem::path path_;
    SNDFILE* file_ = nullptr;
    AudioFileInfo info_;
    std::int64_t position_ = 0;
    std::vector<int> order_; // source channel of each output channel; empty when already in order
    std::vector<float> frame_;
    std::size_t sampleBytes_ = 0; // integer PCM read as bytes: bytes per sample; 0 otherwise
    bool bigEndian_ = false;
    std::vector<unsigned char> raw_;
};

} // namespace

// Walks kPositions in table order and takes the first name for each set bit. Clearing the bit
// keeps the alias names further down from adding it again, so speakers come out in mask-bit order.
// Any bit left over has no name in the table and yields an empty map; a mask of zero also gives an
// empty map.
std::vector<int> channelMapOfMask(std::uint64_t mask) {
    std::vector<int> map;
    for (const auto& [position, bit] : kPositions)
        if (mask & bit) {
            map.push_back(position);
            mask &= ~bit;
        }
    if (mask != 0) return {}; // a speaker libsndfile cannot name
    return map;
}

// Supplies a speaker mask from the channel count alone; counts outside 3 to 8 give 0.
std::uint64_t defaultChannelMask(int channels) {
    switch (channels) {
    case 3:
        return 0x7; // FL FR FC
    case 4:
        return 0x33; // FL FR BL BR
    case 5:
        return 0x37; // FL FR FC BL BR
    case 6:
        return 0x3F; // 5.1
    case 7:
        return 0x70F; // FL FR FC LFE BC SL SR
    case 8:
        return 0x63F; // 7.1
    default:
        return 0;
    }
}

// MPEG streams are closed and answered with nullptr rather than an error. A failed open throws
// with the text of sf_strerror(nullptr), which reports the error of the last failed open.
std::unique_ptr<Decoder> openSndfile(const std::filesystem::path& path) {
    SF_INFO sfInfo{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &sfInfo);
    if (!file)
        throw AudioFileError(AudioFileError::Kind::unreadable,
                             "Could not open audio file " + displayName(path) + ": " + sf_strerror(nullptr));
    // A header with no sample rate or no channels is rejected before construction, because the
    // decoder sizes its buffers by the channel count.
    if (sfInfo.samplerate <= 0 || sfInfo.channels <= 0) {
        sf_close(file);
        throw AudioFileError(AudioFileError::Kind::unreadable,
                             "Could not open audio file " + displayName(path) + ": invalid format");
    }
    if ((sfInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG) {
        sf_close(file);
        return nullptr;
    }
    return std::make_unique<SndfileDecoder>(file, sfInfo, path);
}

} // namespace qv::audio_detail
