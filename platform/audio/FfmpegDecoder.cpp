#include "audio/AudioFileError.h"
#include "audio/Decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qv::audio_detail {
namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

struct FormatCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFreer {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFreer {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrFreer {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// The speakers of a layout as a channel mask, when each is a distinct WAV speaker; 0 otherwise (the
// decoder's order is kept). A layout without speakers gets FFmpeg's default for its count.
std::uint64_t wavOrderMask(const AVChannelLayout& layout) {
    AVChannelLayout named{};
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        av_channel_layout_default(&named, layout.nb_channels);
    else
        av_channel_layout_copy(&named, &layout);
    std::uint64_t mask = 0;
    for (int c = 0; c < named.nb_channels; ++c) {
        const AVChannel speaker = av_channel_layout_channel_from_index(&named, static_cast<unsigned>(c));
        // WAV's mask names the first 18 speakers, and FFmpeg numbers them the same way.
        if (speaker < 0 || speaker >= 18 || (mask & (std::uint64_t{1} << speaker))) {
            mask = 0;
            break;
        }
        mask |= std::uint64_t{1} << speaker;
    }
    av_channel_layout_uninit(&named);
    return mask;
}

// One decoding pass over the file's best audio stream, from its first sample.
class FfmpegStream {
public:
    FfmpegStream(const std::filesystem::path& path, FfmpegContainer container)
        : path_(path) {
        static std::once_flag quiet;
        std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); }); // failures surface as exceptions

        // Only the one demuxer asked for and only the file protocol: no other parser ever sees the
        // bytes, and no name can turn into a network address.
        const AVInputFormat* demuxer =
            av_find_input_format(container == FfmpegContainer::mp4 ? "mov" : "mp3");
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        const std::string url = "file:" + std::filesystem::absolute(path).string();
        AVFormatContext* rawFormat = nullptr;
        int rc = avformat_open_input(&rawFormat, url.c_str(), demuxer, &options);
        av_dict_free(&options);
        if (rc < 0) fail(AudioFileError::Kind::unreadable, rc);
        format_.reset(rawFormat);
        if ((rc = avformat_find_stream_info(format_.get(), nullptr)) < 0)
            fail(AudioFileError::Kind::unreadable, rc);

        const AVCodec* codec = nullptr;
        streamIndex_ = av_find_best_stream(format_.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (streamIndex_ < 0 || !codec)
            throw AudioFileError(AudioFileError::Kind::unreadable, "Could not open audio file " +
                                                                       displayName(path_) +
                                                                       ": no audio stream to decode");
        const AVCodecParameters* parameters = format_->streams[streamIndex_]->codecpar;
        codec_.reset(avcodec_alloc_context3(codec));
        if (!codec_) fail(AudioFileError::Kind::unreadable, AVERROR(ENOMEM));
        if ((rc = avcodec_parameters_to_context(codec_.get(), parameters)) < 0 ||
            (rc = avcodec_open2(codec_.get(), codec, nullptr)) < 0)
            fail(AudioFileError::Kind::unreadable, rc);
        audioFormat_ = {codec_->sample_rate, codec_->ch_layout.nb_channels};
        channelMask_ = wavOrderMask(codec_->ch_layout);
        if (audioFormat_.sampleRate <= 0 || audioFormat_.channels <= 0)
            throw AudioFileError(AudioFileError::Kind::unreadable,
                                 "Could not open audio file " + displayName(path_) + ": invalid format");
        packet_.reset(av_packet_alloc());
        frame_.reset(av_frame_alloc());
        if (!packet_ || !frame_) fail(AudioFileError::Kind::unreadable, AVERROR(ENOMEM));
    }

    AudioFormat format() const { return audioFormat_; }
    std::uint64_t channelMask() const { return audioFormat_.channels > 2 ? channelMask_ : 0; }

    // The length the container states after its edit list, in frames; the decoder removes the
    // encoder's priming but not its padding at the end, which this cuts off.
    std::optional<std::int64_t> statedFrames() const {
        const AVStream* stream = format_->streams[streamIndex_];
        if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return std::nullopt;
        return av_rescale_q(stream->duration, stream->time_base, AVRational{1, audioFormat_.sampleRate});
    }

    // Decodes the next frame of audio; appends it to `out` as interleaved float when given.
    // Returns the frames decoded, 0 at the end of the stream.
    std::int64_t next(std::vector<float>* out) {
        for (;;) {
            int rc = avcodec_receive_frame(codec_.get(), frame_.get());
            if (rc == 0) {
                const std::int64_t frames = frame_->nb_samples;
                if (out) convert(*out);
                av_frame_unref(frame_.get());
                if (frames > 0) return frames;
                continue;
            }
            if (rc == AVERROR_EOF) return 0;
            if (rc != AVERROR(EAGAIN)) fail(AudioFileError::Kind::readFailed, rc);
            if (flushed_) return 0;
            rc = av_read_frame(format_.get(), packet_.get());
            if (rc == AVERROR_EOF) {
                avcodec_send_packet(codec_.get(), nullptr);
                flushed_ = true;
                continue;
            }
            if (rc < 0) fail(AudioFileError::Kind::readFailed, rc);
            if (packet_->stream_index == streamIndex_) rc = avcodec_send_packet(codec_.get(), packet_.get());
            av_packet_unref(packet_.get());
            if (rc < 0) fail(AudioFileError::Kind::readFailed, rc);
        }
    }

private:
    [[noreturn]] void fail(AudioFileError::Kind kind, int code) const {
        const char* verb = kind == AudioFileError::Kind::readFailed ? "Could not read audio file "
                                                                    : "Could not open audio file ";
        throw AudioFileError(kind, verb + displayName(path_) + ": " + avError(code));
    }

    void convert(std::vector<float>& out) {
        const AVFrame& f = *frame_;
        if (f.sample_rate != audioFormat_.sampleRate || f.ch_layout.nb_channels != audioFormat_.channels)
            throw AudioFileError(AudioFileError::Kind::readFailed, "Could not read audio file " +
                                                                       displayName(path_) +
                                                                       ": the format changes mid-stream");
        if (!swr_) {
            // In: the frame's own order; out: the same speakers in mask order, which is WAV's.
            AVChannelLayout in{}, out{};
            if (f.ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
                av_channel_layout_default(&in, f.ch_layout.nb_channels);
            else
                av_channel_layout_copy(&in, &f.ch_layout);
            const std::uint64_t mask = wavOrderMask(in);
            if (mask != 0)
                av_channel_layout_from_mask(&out, mask);
            else
                av_channel_layout_copy(&out, &in);
            SwrContext* raw = nullptr;
            int rc = swr_alloc_set_opts2(&raw, &out, AV_SAMPLE_FMT_FLT, f.sample_rate, &in,
                                         static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
            av_channel_layout_uninit(&in);
            av_channel_layout_uninit(&out);
            swr_.reset(raw);
            if (rc < 0 || (rc = swr_init(swr_.get())) < 0) fail(AudioFileError::Kind::readFailed, rc);
            sampleFormat_ = f.format;
        } else if (f.format != sampleFormat_) {
            throw AudioFileError(AudioFileError::Kind::readFailed, "Could not read audio file " +
                                                                       displayName(path_) +
                                                                       ": the format changes mid-stream");
        }
        const std::size_t channels = static_cast<std::size_t>(audioFormat_.channels);
        const std::size_t old = out.size();
        const int capacity = f.nb_samples + 64;
        out.resize(old + static_cast<std::size_t>(capacity) * channels);
        auto* target = reinterpret_cast<std::uint8_t*>(out.data() + old);
        const int got = swr_convert(swr_.get(), &target, capacity,
                                    const_cast<const std::uint8_t**>(f.extended_data), f.nb_samples);
        if (got < 0) {
            out.resize(old);
            fail(AudioFileError::Kind::readFailed, got);
        }
        out.resize(old + static_cast<std::size_t>(got) * channels);
    }

    std::filesystem::path path_;
    std::unique_ptr<AVFormatContext, FormatCloser> format_;
    std::unique_ptr<AVCodecContext, CodecFreer> codec_;
    std::unique_ptr<AVPacket, PacketFreer> packet_;
    std::unique_ptr<AVFrame, FrameFreer> frame_;
    std::unique_ptr<SwrContext, SwrFreer> swr_;
    int sampleFormat_ = -1;
    int streamIndex_ = -1;
    bool flushed_ = false;
    AudioFormat audioFormat_;
    std::uint64_t channelMask_ = 0;
};

// Decodes a stream on a thread of its own, a few blocks ahead of the reader, so decoding overlaps
// whatever the reader does with the audio (an import writes it). Errors reach the reader in order.
class DecodeAhead {
public:
    explicit DecodeAhead(std::unique_ptr<FfmpegStream> stream)
        : stream_(std::move(stream))
        , worker_([this] { run(); }) {}

    ~DecodeAhead() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        worker_.join();
    }

    // The next block of interleaved frames into `out`; false at the end. Rethrows a decoding error.
    bool next(std::vector<float>& out) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
        if (ready_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return false;
        }
        out.swap(ready_.front());
        ready_.pop_front();
        changed_.notify_all();
        return true;
    }

private:
    static constexpr std::size_t kBlocks = 4;
    static constexpr std::size_t kBlockFrames = 16384;

    void run() {
        try {
            const std::size_t blockSamples =
                kBlockFrames * static_cast<std::size_t>(stream_->format().channels);
            for (bool end = false; !end;) {
                std::vector<float> block;
                while (block.size() < blockSamples && !end)
                    end = stream_->next(&block) == 0;
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return ready_.size() < kBlocks || stop_; });
                if (stop_) return;
                if (!block.empty()) ready_.push_back(std::move(block));
                finished_ = end;
                changed_.notify_all();
            }
        } catch (...) {
            std::lock_guard lock(mutex_);
            error_ = std::current_exception();
            finished_ = true;
            changed_.notify_all();
        }
    }

    std::unique_ptr<FfmpegStream> stream_; // the worker's alone once it runs
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<float>> ready_;
    bool finished_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread worker_; // last: starts once the rest is built
};

// One pass from the start: nothing is decoded to learn the length, which is wherever the decoder
// ends, cut to the length an MP4 container states (its end holds the encoder's padding). A seek
// backwards starts a new pass.
class FfmpegDecoder final : public Decoder {
public:
    FfmpegDecoder(const std::filesystem::path& path, FfmpegContainer container)
        : path_(path)
        , container_(container) {
        auto stream = std::make_unique<FfmpegStream>(path, container); // open errors surface here
        info_.format = stream->format();
        info_.channelMask = stream->channelMask();
        // An MP3's stated length is an estimate from its first frame's bit rate: it is not a limit.
        if (container == FfmpegContainer::mp4) stated_ = stream->statedFrames();
        info_.frames = stated_.value_or(0);
        limit_ = stated_.value_or(std::int64_t{24} * 3600 * info_.format.sampleRate);
        stream_ = std::make_unique<DecodeAhead>(std::move(stream));
    }

    AudioFileInfo info() const override { return info_; }
    bool lengthExact() const override { return false; }
    std::int64_t position() const override { return position_; }

    void seek(std::int64_t frame) override {
        if (frame < position_) {
            stream_.reset(); // its thread ends before the new stream opens
            stream_ = std::make_unique<DecodeAhead>(std::make_unique<FfmpegStream>(path_, container_));
            pending_.clear();
            pendingOffset_ = 0;
            position_ = 0;
        }
        std::vector<float> scratch;
        while (position_ < frame) {
            const std::int64_t want = std::min<std::int64_t>(frame - position_, 8192);
            scratch.resize(static_cast<std::size_t>(want * info_.format.channels));
            if (read(scratch.data(), want) == 0) break;
        }
    }

    std::int64_t read(float* out, std::int64_t frames) override {
        const std::size_t channels = static_cast<std::size_t>(info_.format.channels);
        frames = std::min(frames, limit_ - position_);
        std::int64_t done = 0;
        while (done < frames) {
            const std::int64_t available = bufferedFrames();
            if (available == 0) {
                if (!decodeMore()) break;
                continue;
            }
            const std::int64_t take = std::min(available, frames - done);
            std::memcpy(out + static_cast<std::size_t>(done) * channels,
                        pending_.data() + static_cast<std::size_t>(pendingOffset_) * channels,
                        static_cast<std::size_t>(take) * channels * sizeof(float));
            pendingOffset_ += take;
            done += take;
        }
        position_ += done;
        // A stream without a stated length is decoded to its end, but not without bound.
        if (!stated_ && position_ == limit_ && (bufferedFrames() > 0 || decodeMore()))
            throw AudioFileError(AudioFileError::Kind::readFailed, "Could not read audio file " +
                                                                       displayName(path_) +
                                                                       ": it is longer than 24 hours");
        return done;
    }

private:
    std::int64_t bufferedFrames() const {
        return static_cast<std::int64_t>(pending_.size() / static_cast<std::size_t>(info_.format.channels)) -
               pendingOffset_;
    }

    bool decodeMore() {
        pending_.clear();
        pendingOffset_ = 0;
        return stream_->next(pending_);
    }

    std::filesystem::path path_;
    FfmpegContainer container_;
    std::unique_ptr<DecodeAhead> stream_;
    AudioFileInfo info_;
    std::optional<std::int64_t> stated_;
    std::int64_t limit_ = 0;
    std::vector<float> pending_;
    std::int64_t pendingOffset_ = 0;
    std::int64_t position_ = 0;
};

} // namespace

std::unique_ptr<Decoder> openFfmpeg(const std::filesystem::path& path, FfmpegContainer container) {
    return std::make_unique<FfmpegDecoder>(path, container);
}

} // namespace qv::audio_detail
