#include "audio/AudioFileError.h"
#include "audio/Decoder.h"

#include <sndfile.h>

#include <vector>

namespace qv::audio_detail {
namespace {

class SndfileDecoder final : public Decoder {
public:
    SndfileDecoder(const std::filesystem::path& path)
        : path_(path) {
        SF_INFO sfInfo{};
        file_ = sf_open(path.c_str(), SFM_READ, &sfInfo);
        if (!file_)
            throw AudioFileError(AudioFileError::Kind::unreadable, "Could not open audio file " +
                                                                       displayName(path) + ": " +
                                                                       sf_strerror(nullptr));
        if (sfInfo.samplerate <= 0 || sfInfo.channels <= 0) {
            sf_close(file_);
            throw AudioFileError(AudioFileError::Kind::unreadable,
                                 "Could not open audio file " + displayName(path) + ": invalid format");
        }
        info_.format = {sfInfo.samplerate, sfInfo.channels};
        info_.frames = sfInfo.frames;
        // Some streams (MP3 without a length header) cannot state their length: count it once.
        if (info_.frames < 0 || info_.frames == SF_COUNT_MAX) info_.frames = countFrames();
    }

    ~SndfileDecoder() override { sf_close(file_); }

    AudioFileInfo info() const override { return info_; }

    void seek(std::int64_t frame) override {
        if (frame == position_) return;
        if (sf_seek(file_, frame, SEEK_SET) < 0)
            throw AudioFileError(AudioFileError::Kind::readFailed,
                                 "Could not read audio file " + displayName(path_) +
                                     ": cannot seek to frame " + formatInt(frame));
        position_ = frame;
    }

    std::int64_t read(float* out, std::int64_t frames) override {
        const sf_count_t got = sf_readf_float(file_, out, frames);
        if (got < 0) failRead();
        position_ += got;
        return got;
    }

private:
    [[noreturn]] void failRead() {
        throw AudioFileError(AudioFileError::Kind::readFailed,
                             "Could not read audio file " + displayName(path_) + ": " + sf_strerror(file_));
    }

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

    std::filesystem::path path_;
    SNDFILE* file_ = nullptr;
    AudioFileInfo info_;
    std::int64_t position_ = 0;
};

} // namespace

std::unique_ptr<Decoder> openSndfile(const std::filesystem::path& path) {
    return std::make_unique<SndfileDecoder>(path);
}

} // namespace qv::audio_detail
