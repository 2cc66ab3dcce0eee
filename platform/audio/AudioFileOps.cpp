#include "audio/AudioFileOps.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFileError.h"

#include <algorithm>
#include <span>
#include <tuple>
#include <vector>

namespace qv {

using audio_detail::displayName;
using audio_detail::formatInt;

namespace {

// Frames streamed per step: 65536, fewer for files with very many channels (scratch stays under 4 MB).
std::int64_t chunkFrames(int channels) {
    return std::max<std::int64_t>(
        1, std::min<std::int64_t>(65536, (std::int64_t{1} << 20) / std::max(channels, 1)));
}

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

// Streams `count` frames from `start`, converted by `converter` when given, into `writer`; the
// output is trimmed or padded with silence to exactly `outputFrames`.
void streamFrames(AudioFile& file, std::int64_t start, std::int64_t count, AudioConverter* converter,
                  std::int64_t outputFrames, AudioFileWriter& writer) {
    const auto inChannels = static_cast<std::size_t>(file.channels());
    const auto outChannels = static_cast<std::size_t>(writer.format().format.channels);
    const std::int64_t chunk = chunkFrames(std::max(file.channels(), writer.format().format.channels));
    std::vector<float> input(static_cast<std::size_t>(chunk) * inChannels);
    std::vector<float> output;
    std::int64_t written = 0;
    auto emit = [&](const float* samples, std::int64_t frames) {
        frames = std::min(frames, outputFrames - written);
        if (frames <= 0) return;
        writer.write(std::span<const float>(samples, static_cast<std::size_t>(frames) * outChannels));
        written += frames;
    };
    std::int64_t done = 0;
    do {
        const std::int64_t n = std::min(chunk, count - done);
        if (n > 0)
            file.read(start + done, std::span<float>(input.data(), static_cast<std::size_t>(n) * inChannels));
        done += n;
        if (converter) {
            output.clear();
            converter->process(input.data(), n, done == count, output);
            emit(output.data(), static_cast<std::int64_t>(output.size() / outChannels));
        } else {
            emit(input.data(), n);
        }
    } while (done < count);
    if (written < outputFrames) {
        const std::vector<float> silence(static_cast<std::size_t>(chunk) * outChannels);
        while (written < outputFrames)
            emit(silence.data(), chunk);
    }
}

} // namespace

AudioBuffer loadAudio(const std::filesystem::path& path, std::optional<AudioFormat> target,
                      const FrameRange& range) {
    AudioFile file = AudioFile::open(path);
    const FrameRange clamped = file.clamp(range);
    if (!target || *target == file.info().format) return file.readRange(clamped);

    const std::int64_t count = *clamped.count;
    const std::int64_t expected = convertedFrameCount(count, file.sampleRate(), target->sampleRate);
    AudioBuffer result = AudioBuffer::silence(*target, 0);
    if (expected > kMaxBufferSamples / target->channels || count > kMaxBufferSamples / file.channels())
        throw AudioFileError(AudioFileError::Kind::invalidArgument, "Audio file " + displayName(path) +
                                                                        " is too long to load at once (" +
                                                                        formatInt(count) + " frames)");
    if (count == 0) return result;
    AudioConverter converter(file.info().format, *target);
    const auto inChannels = static_cast<std::size_t>(file.channels());
    std::vector<float> input;
    for (std::int64_t done = 0; done < count;) {
        const std::int64_t n = std::min(chunkFrames(file.channels()), count - done);
        input.resize(static_cast<std::size_t>(n) * inChannels);
        file.read(clamped.start + done, input);
        done += n;
        converter.process(input.data(), n, done == count, result.samples);
    }
    result.samples.resize(static_cast<std::size_t>(expected) * static_cast<std::size_t>(target->channels),
                          0.0f);
    return result;
}

ConversionResult convertAudioFile(const std::filesystem::path& source, const std::filesystem::path& target,
                                  const ConversionTarget& format) {
    AudioFile file = AudioFile::open(source);
    if (sameFile(source, target))
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Cannot convert audio file " + displayName(source) + " onto itself");
    const AudioFormat out{format.sampleRate.value_or(file.sampleRate()),
                          format.channels.value_or(file.channels())};
    std::optional<AudioConverter> converter;
    if (!(out == file.info().format)) converter.emplace(file.info().format, out);
    const std::int64_t outputFrames = convertedFrameCount(file.frames(), file.sampleRate(), out.sampleRate);

    AudioFileWriter writer(target, {format.container, format.sampleFormat, out});
    try {
        streamFrames(file, 0, file.frames(), converter ? &*converter : nullptr, outputFrames, writer);
        writer.close();
    } catch (...) {
        writer = AudioFileWriter();
        std::error_code ec;
        std::filesystem::remove(target, ec);
        throw;
    }
    return {file.info(), {outputFrames, out}};
}

SplitResult splitAudioFile(const std::filesystem::path& source, std::int64_t splitFrame,
                           const std::filesystem::path& left, const std::filesystem::path& right) {
    AudioFile file = AudioFile::open(source);
    return splitAudioFile(file, splitFrame, left, right);
}

SplitResult splitAudioFile(AudioFile& file, std::int64_t splitFrame, const std::filesystem::path& left,
                           const std::filesystem::path& right) {
    const std::filesystem::path& source = file.path();
    const std::int64_t length = file.frames();
    if (splitFrame <= 0 || splitFrame >= length)
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "Split frame " + formatInt(splitFrame) + " is out of range (0..<" +
                                 formatInt(length) + ") for " + displayName(source));
    if (sameFile(left, source) || sameFile(right, source) || sameFile(left, right))
        throw AudioFileError(AudioFileError::Kind::invalidArgument,
                             "The parts of " + displayName(source) + " need two new file names");
    const AudioWriteFormat leftFormat{containerForPath(left), SampleFormat::float32, file.info().format};
    const AudioWriteFormat rightFormat{containerForPath(right), SampleFormat::float32, file.info().format};
    for (const auto* f : {&leftFormat, &rightFormat})
        if (f->container == AudioContainer::flac)
            throw AudioFileError(AudioFileError::Kind::unsupported,
                                 "Cannot write 32-bit float samples into the FLAC file " +
                                     displayName(f == &leftFormat ? left : right));

    std::vector<std::filesystem::path> created;
    try {
        for (const auto& [path, format, start, count] :
             {std::tuple{left, leftFormat, std::int64_t{0}, splitFrame},
              std::tuple{right, rightFormat, splitFrame, length - splitFrame}}) {
            AudioFileWriter writer(path, format);
            created.push_back(path);
            streamFrames(file, start, count, nullptr, count, writer);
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
