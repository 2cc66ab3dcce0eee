/*
 * Loads, converts and splits audio files by reading them through AudioFile::read in bounded
 * chunks, so no whole file has to sit in memory. loadAudio reads straight into a buffer when no
 * conversion is needed; otherwise it feeds each chunk through an AudioConverter into the result
 * and then trims or pads it to the exact converted length. convertAudioFile and splitAudioFile
 * share streamFrames, which reads, converts when asked, and hands samples to any writer that has
 * format() and write(). convertAudioFile's writer is PieceWriter, which cuts the output into files
 * by frame count. On failure, every output made so far is removed before the error is rethrown.
 */
#include "audio/AudioFileOps.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFileError.h"

#include <algorithm>
#include <limits>
#include <span>
#include <tuple>
#include <vector>

namespace qv {

using audio_detail::displayName;
using audio_detail::formatInt;

namespace {

// Frames streamed per step: 65536, fewer for files with very many channels (scratch stays under 4 MB).
std::int64_t chunkFrames(int channels) {
    // Caps the interleaved samples per chunk at 2^20 (4 MB of floats). For example, 2 channels
    // give 65536 frames, 32 channels give 32768, and 3000 give 349. A channel count of 0 or less
    // counts as 1, and the result is at least 1.
    return std::max<std::int64_t>(
        1, std::min<std::int64_t>(65536, (std::int64_t{1} << 20) / std::max(channels, 1)));
}

// The filesystem check works only when both paths exist and reports false on error. A target not
// yet created is then compared by resolved paths, or, when resolving fails, by normalised absolute
// paths, so the same file spelled two ways still matches.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec)) return true;
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(a, ea);
    const auto cb = std::filesystem::weakly_canonical(b, eb);
    if (!ea && !eb) return ca == cb;
    return std::filesystem::absolute(a, ea).lexically_normal() ==
           std::filesystem::absolute(b, eb).lexically_normal();
}

// Streams `count` frames from `start` (to the end of the file when absent), converted by
// `converter` when given, into `writer`; the output is trimmed or padded with silence to exactly
// convertedFrameCount of the frames read. `onRead` hears the frames read so far after each step.
// Returns the frames read.
template <class Writer>
std::int64_t streamFrames(AudioFile& file, std::int64_t start, std::optional<std::int64_t> count,
                          AudioConverter* converter, Writer& writer,
                          const std::function<void(std::int64_t)>& onRead = {}) {
    const auto inChannels = static_cast<std::size_t>(file.channels());
    const auto outChannels = static_cast<std::size_t>(writer.format().format.channels);
    const int inRate = file.sampleRate(), outRate = writer.format().format.sampleRate;
    // The chunk is sized for the wider side, so both the input and the output scratch stay under
    // the cap.
    const std::int64_t chunk = chunkFrames(std::max(file.channels(), writer.format().format.channels));
    std::vector<float> input(static_cast<std::size_t>(chunk) * inChannels);
    // Converted frames can carry over from one step to the next, because emit holds back whatever
    // lies past its limit.
    std::vector<float> output; // converted, not yet written
    std::int64_t read = 0, written = 0;
    // Writes what the converter gave, up to `until` output frames in all: while input remains, no
    // further than the input so far can fill, so the tail is never written past the exact length.
    auto emit = [&](std::int64_t until) {
        const std::int64_t frames =
            std::min(static_cast<std::int64_t>(output.size() / outChannels), until - written);
        if (frames <= 0) return;
        const std::size_t n = static_cast<std::size_t>(frames) * outChannels;
        writer.write(std::span<const float>(output.data(), n));
        output.erase(output.begin(), output.begin() + static_cast<std::ptrdiff_t>(n));
        written += frames;
    };
    for (bool end = false; !end;) {
        // When a bounded count is used up, want is 0 and nothing is read. A count of 0 therefore
        // ends after one pass without calling file.read.
        const std::int64_t want = count ? std::min(chunk, *count - read) : chunk;
        const std::int64_t got =
            want > 0 ? file.read(start + read,
                                 std::span<float>(input.data(), static_cast<std::size_t>(want) * inChannels))
                     : 0;
        read += got;
        // A short read marks the end of the file. Reaching the count ends a bounded stream even
        // though the file goes on.
        end = got < want || (count && read == *count);
        if (converter) {
            // The end flag lets the converter flush its tail on the last step.
            converter->process(input.data(), got, end, output);
            emit(convertedFrameCount(read, inRate, outRate));
        } else if (got > 0) {
            writer.write(std::span<const float>(input.data(), static_cast<std::size_t>(got) * inChannels));
            written += got;
        }
        // onRead is skipped on the last step, so the caller's own final report is the only one for
        // the end.
        if (onRead && !end) onRead(read);
    }
    // Silence, when the converter gave fewer; anything past the exact length is dropped.
    output.clear();
    // Writes zero-filled chunks until the exact total is reached; emit's limit trims the last
    // chunk. This is how a converter that gave too few frames is padded with silence.
    for (const std::int64_t total = convertedFrameCount(read, inRate, outRate); written < total;) {
        if (output.empty()) output.assign(static_cast<std::size_t>(chunk) * outChannels, 0.0f);
        emit(total);
    }
    // Frames read from the source, not frames written; callers derive the output length with
    // convertedFrameCount.
    return read;
}

// Room left in each piece for the container's header and chunks around the samples.
constexpr std::int64_t kPieceHeaderBytes = 4096;

// Sizes the pieces of a cut conversion; any format not listed counts as 4 bytes.
std::int64_t bytesPerSample(SampleFormat format) {
    switch (format) {
    case SampleFormat::pcm16:
        return 2;
    case SampleFormat::pcm24:
        return 3;
    case SampleFormat::float32:
        return 4;
    }
    return 4;
}

// The output of one conversion, cut into consecutive files of at most `framesPerFile` frames. A file
// is opened only for frames to write, but the first one always: an empty output is one empty file.
class PieceWriter {
public:
    PieceWriter(std::filesystem::path target, AudioWriteFormat format, std::optional<std::int64_t> framesPerFile)
        : target_(std::move(target))
        , format_(format)
        , framesPerFile_(framesPerFile) {
        // The first file is opened at once, so even an empty output leaves one file at the target.
        next();
    }
    const AudioWriteFormat& format() const { return format_; }
    void write(std::span<const float> samples) {
        const auto channels = static_cast<std::size_t>(format_.format.channels);
        while (!samples.empty()) {
            // A new file opens only when the current one is full and samples remain, so output
            // that is an exact multiple leaves no empty trailing file.
            if (framesPerFile_ && inFile_ == *framesPerFile_) next();
            std::int64_t frames = static_cast<std::int64_t>(samples.size() / channels);
            // For example, with 1000 frames per file, 900 already in the current file and 300
            // given: 100 are written, the next file opens, and the remaining 200 go there.
            if (framesPerFile_) frames = std::min(frames, *framesPerFile_ - inFile_);
            const std::size_t n = static_cast<std::size_t>(frames) * channels;
            writer_.write(samples.first(n));
            samples = samples.subspan(n);
            inFile_ += frames;
            written_ += frames;
            pieces_.back().frames += frames;
        }
    }
    void close() { finishFile(); }
    // Every file made so far goes.
    void discard() noexcept {
        // Replacing the writer closes the open file before the pieces are removed; removal errors
        // are ignored.
        writer_ = AudioFileWriter();
        std::error_code ec;
        for (const ConversionPiece& piece : pieces_)
            std::filesystem::remove(piece.path, ec);
    }
    // Counts from finished files plus the one still open.
    std::int64_t clippedSamples() const { return clipped_ + writer_.clippedSamples(); }
    const std::vector<ConversionPiece>& pieces() const { return pieces_; }

private:
    void finishFile() {
        // Read before the writer is replaced, since the new empty writer starts its count again.
        clipped_ += writer_.clippedSamples();
        writer_.close();
        writer_ = AudioFileWriter();
    }
    void next() {
        if (!pieces_.empty()) finishFile();
        // The piece's index is the number of pieces so far, so the first lands at the target
        // itself. Its start is the total of frames written before it.
        pieces_.push_back({conversionPiecePath(target_, pieces_.size()), written_, 0});
        writer_ = AudioFileWriter(pieces_.back().path, format_);
        inFile_ = 0;
    }

    std::filesystem::path target_;
    AudioWriteFormat format_;
    std::optional<std::int64_t> framesPerFile_;
    AudioFileWriter writer_;
    std::vector<ConversionPiece> pieces_;
    std::int64_t inFile_ = 0, written_ = 0, clipped_ = 0;
};

} // namespace

std::filesystem::path conversionPiecePath(const std::filesystem::path& target, std::size_t index) {
    if (index == 0) return target;
    std::filesystem::path piece = target;
    // A target without an extension just gains the suffix: "take" becomes "take_2".
    piece.replace_filename(target.stem().string() + "_" + std::to_string(index + 1) + target.extension().string());
    return piece;
}

AudioBuffer loadAudio(const std::filesystem::path& path, std::optional<AudioFormat> target,
                      const FrameRange& range) {
    AudioFile file = AudioFile::open(path);
    // No target, or the file's own format: the whole job is readRange's.
    if (!target || *target == file.format()) return file.readRange(range);

    // Read as it decodes (the length of an MP3 or M4A is learnt on the way), converted chunk by chunk.
    const FrameRange clamped = file.lengthKnown()
                                   ? file.clamp(range)
                                   : FrameRange{std::max<std::int64_t>(range.start, 0), range.count};
    // An absent count is taken as unbounded, and a negative one as 0.
    const std::int64_t count =
        clamped.count ? std::max<std::int64_t>(*clamped.count, 0) : std::numeric_limits<std::int64_t>::max();
    // Both the source frames and the converted frames must fit kMaxBufferSamples. Dividing the
    // limit by the channel count avoids multiplying frames by channels.
    const auto fits = [&](std::int64_t frames) {
        return frames <= kMaxBufferSamples / file.channels() &&
               convertedFrameCount(frames, file.sampleRate(), target->sampleRate) <=
                   kMaxBufferSamples / target->channels;
    };
    // A known count is checked before anything is decoded; an unbounded read is checked before
    // each chunk instead.
    if (clamped.count && !fits(count)) throw audio_detail::tooLongToLoad(path, count);
    AudioBuffer result = AudioBuffer::silence(*target, 0);
    // A count of 0 returns an empty buffer in the target format, without building a converter.
    if (count == 0) return result;
    AudioConverter converter(file.format(), *target);
    const auto inChannels = static_cast<std::size_t>(file.channels());
    const std::int64_t chunk = chunkFrames(file.channels());
    std::vector<float> input(static_cast<std::size_t>(chunk) * inChannels);
    std::int64_t done = 0;
    for (bool end = false; !end;) {
        const std::int64_t want = std::min(chunk, count - done);
        if (!fits(done + want)) throw audio_detail::tooLongToLoad(path, done + want);
        const std::int64_t got =
            file.read(clamped.start + done,
                      std::span<float>(input.data(), static_cast<std::size_t>(want) * inChannels));
        done += got;
        end = got < want || done == count;
        converter.process(input.data(), got, end, result.samples);
    }
    // The result is trimmed or padded with silence to exactly the converted length of the frames
    // read.
    const std::int64_t expected = convertedFrameCount(done, file.sampleRate(), target->sampleRate);
    result.samples.resize(static_cast<std::size_t>(expected) * static_cast<std::size_t>(target->channels),
                          0.0f);
    return result;
}

ConversionResult convertAudioFile(const std::filesystem::path& source, const std::filesystem::path& target,
                                  const ConversionTarget& format, const ConversionProgress& progress) {
    // The source is opened before the same-file check, so a missing source is reported as
    // notFound.
    AudioFile file = AudioFile::open(source);
    if (sameFile(source, target))
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Cannot convert audio file " + displayName(source) + " onto itself");
    const AudioFormat out{format.sampleRate.value_or(file.sampleRate()),
                          format.channels.value_or(file.channels())};
    std::optional<AudioConverter> converter;
    // A converter is built only when the rate or the channel count differs.
    if (!(out == file.format())) converter.emplace(file.format(), out);
    // The source's speaker mask is kept only when the channel count is unchanged. Otherwise 0 is
    // passed, and the writer uses the default mask for the count.
    const std::uint64_t mask = out.channels == file.channels() ? file.channelMask() : 0;

    std::optional<std::int64_t> framesPerFile;
    if (format.maxFileBytes) {
        // For example, a 1,000,000-byte limit on stereo pcm16 gives frameBytes 4 and room 995,904,
        // so 248,976 frames per file.
        const std::int64_t frameBytes = out.channels * bytesPerSample(format.sampleFormat);
        const std::int64_t room = *format.maxFileBytes - kPieceHeaderBytes;
        // This also catches limits at or below the header allowance, where room is zero or
        // negative.
        if (room < frameBytes)
            throw AudioFileError(AudioFileError::Kind::invalidArgument,
                                 "Files of " + formatInt(*format.maxFileBytes) + " bytes cannot hold the audio of " +
                                     displayName(source));
        framesPerFile = room / frameBytes;
    }
    PieceWriter writer(target, {format.container, format.sampleFormat, out, mask}, framesPerFile);
    std::int64_t outputFrames = 0;
    try {
        std::function<void(std::int64_t)> onRead;
        if (progress)
            onRead = [&](std::int64_t read) {
                // A length still being learnt (a decoded stream) is an estimate: never report the end early.
                const std::int64_t total = file.frames();
                // The total can be 0 before a decoded stream's length is known, and then 0 is
                // reported. Fractions are capped at 0.99, so only the explicit 1.0 after closing
                // signals completion.
                progress(total > 0 ? std::min(static_cast<double>(read) / static_cast<double>(total), 0.99) : 0.0);
            };
        const std::int64_t read =
            streamFrames(file, 0, std::nullopt, converter ? &*converter : nullptr, writer, onRead);
        outputFrames = convertedFrameCount(read, file.sampleRate(), out.sampleRate);
        writer.close();
        if (progress) progress(1.0);
    } catch (...) {
        // Covers failures from reading, writing, closing and the progress callback alike.
        writer.discard();
        throw;
    }
    return {file.info(), {outputFrames, out, mask}, writer.clippedSamples(), writer.pieces()};
}

SplitResult splitAudioFile(const std::filesystem::path& source, std::int64_t splitFrame,
                           const std::filesystem::path& left, const std::filesystem::path& right) {
    AudioFile file = AudioFile::open(source);
    return splitAudioFile(file, splitFrame, left, right);
}

SplitResult splitAudioFile(AudioFile& file, std::int64_t splitFrame, const std::filesystem::path& left,
                           const std::filesystem::path& right) {
    const std::filesystem::path& source = file.path();
    // For a stream measured by decoding, this decodes to its end once before the check.
    const std::int64_t length = file.frames();
    // Both halves must be non-empty, so the split must lie in 1..length-1.
    if (splitFrame <= 0 || splitFrame >= length)
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Split frame " + formatInt(splitFrame) + " is out of range (0..<" +
                                 formatInt(length) + ") for " + displayName(source));
    if (sameFile(left, source) || sameFile(right, source) || sameFile(left, right))
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "The parts of " + displayName(source) + " need two new file names");
    const AudioWriteFormat leftFormat{containerForPath(left), SampleFormat::float32, file.info().format};
    const AudioWriteFormat rightFormat{containerForPath(right), SampleFormat::float32, file.info().format};
    // Checked before any file is created, even though a FLAC writer would refuse the float format
    // itself.
    for (const auto* f : {&leftFormat, &rightFormat})
        if (f->container == AudioContainer::flac)
            throw AudioFileError(AudioFileError::Kind::unsupported,
                                 "Cannot write 32-bit float samples into the FLAC file " +
                                     displayName(f == &leftFormat ? left : right));

    std::vector<std::filesystem::path> created;
    try {
        // Left, then right, both read from the same open file. Each path is recorded right after
        // its writer is made, so the catch can remove it; the writer is destroyed, closing its
        // file, before the catch runs.
        for (const auto& [path, format, start, count] :
             {std::tuple{left, leftFormat, std::int64_t{0}, splitFrame},
              std::tuple{right, rightFormat, splitFrame, length - splitFrame}}) {
            AudioFileWriter writer(path, format);
            created.push_back(path);
            streamFrames(file, start, count, nullptr, writer);
            writer.close();
        }
    } catch (...) {
        std::error_code ec;
        for (const auto& path : created)
            std::filesystem::remove(path, ec);
        throw;
    }
    return {file.info(), splitFrame, length - splitFrame};
}

} // namespace qv
