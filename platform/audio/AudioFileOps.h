#pragma once

#include "audio/AudioBuffer.h"
#include "audio/AudioFile.h"
#include "audio/AudioFileWriter.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

// Reads the clamped range of a file, converted to `target` (its own format when absent). The result
// has exactly convertedFrameCount(clamped count, file rate, target rate) frames. Throws
// AudioFileError.
AudioBuffer loadAudio(const std::filesystem::path& path, std::optional<AudioFormat> target = std::nullopt,
                      const FrameRange& range = {});

// The output of convertAudioFile: a container and sample format, and optionally another rate or
// channel count (the source's when absent).
struct ConversionTarget {
    AudioContainer container = AudioContainer::wav;
    SampleFormat sampleFormat = SampleFormat::pcm16;
    std::optional<int> sampleRate;
    std::optional<int> channels;
    // The output cut into consecutive files of whole frames, none of more than this many bytes
    // (uncompressed containers): the first at the target, the next at conversionPiecePath(target, 1)
    // and on. None: one file, whatever its size.
    std::optional<std::int64_t> maxFileBytes;
};

// One file of a conversion's output: its frames [startFrame, startFrame + frames) of the whole.
struct ConversionPiece {
    std::filesystem::path path;
    std::int64_t startFrame = 0;
    std::int64_t frames = 0;
    friend bool operator==(const ConversionPiece&, const ConversionPiece&) = default;
};

struct ConversionResult {
    AudioFileInfo source;            // the file that was read
    AudioFileInfo output;            // what was written, all pieces together
    std::int64_t clippedSamples = 0; // integer output: samples beyond full scale, clipped
    std::vector<ConversionPiece> pieces; // in order; one (the target) unless the output was cut

    double duration() const { return output.duration(); }
};

// Where piece `index` (from 0) of a conversion into `target` goes: the target itself for 0, else the
// target's name with "_<index + 1>" before its extension ("take.wav", "take_2.wav", "take_3.wav").
std::filesystem::path conversionPiecePath(const std::filesystem::path& target, std::size_t index);

// Streams the whole source into a new file at `target` (replacing one there), or into its pieces
// (ConversionTarget::maxFileBytes), decoding it once: a source whose length is learnt by decoding is
// read to its end. Audio import writes {wav, pcm16} at the source's rate and channels. On any
// failure no file is left at `target` nor at any piece. Throws AudioFileError (invalidArgument when
// maxFileBytes cannot hold one frame). `progress` hears the fraction of the source read after each step (1 at the end);
// whatever it throws stops the conversion, leaves no file and reaches the caller.
using ConversionProgress = std::function<void(double fraction)>;
ConversionResult convertAudioFile(const std::filesystem::path& source, const std::filesystem::path& target,
                                  const ConversionTarget& format = {}, const ConversionProgress& progress = {});

struct SplitResult {
    AudioFileInfo source;
    std::int64_t leftFrames = 0;
    std::int64_t rightFrames = 0;
};

// Cuts `source` at `splitFrame` into two new files holding frames [0, splitFrame) and
// [splitFrame, frames) as 32-bit float at the source's rate and channel count, each in the
// container its own extension names (containerForPath). Throws AudioFileError: the source's own
// errors when it cannot be opened or read; invalidArgument when splitFrame is not strictly inside
// the file or an output path is the source; unsupported for an output extension that cannot hold
// float samples. On any failure neither output file is left behind.
SplitResult splitAudioFile(const std::filesystem::path& source, std::int64_t splitFrame,
                           const std::filesystem::path& left, const std::filesystem::path& right);
// The same on a file already open (to compute the split frame from its rate and length first).
SplitResult splitAudioFile(AudioFile& source, std::int64_t splitFrame, const std::filesystem::path& left,
                           const std::filesystem::path& right);

} // namespace qv
