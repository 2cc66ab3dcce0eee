#include "visual/WaveformDataLoader.h"

#include "log/Logger.h"
#include "audio/AudioFile.h"
#include "audio/AudioFileError.h"
#include "model/NumberText.h"
#include "model/Text.h"
#include "storage/SongFolderProvider.h"
#include "storage/StorageError.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

namespace qv {

namespace {

const Logger logger("Waveform");

// Sample positions stay below this, so no sum of two of them overflows.
constexpr double positionLimit = 4611686018427387904.0; // 2^62

using Interval = std::pair<std::int64_t, std::int64_t>; // [first, second)

// One fragment's audio placed on the clip's timeline. The file's shape is copied, so a thread that
// reads the piece through a file of its own never asks the other thread's.
struct Piece {
    AudioFile* file = nullptr;
    std::int64_t start = 0;  // first clip sample
    std::int64_t length = 0; // clip samples
    AudioFormat format;
    std::int64_t frames = 0;
    std::vector<Interval> visible;
    bool failed = false;
};

// `covered` minus nothing, plus [a, b): kept sorted and disjoint.
void cover(std::vector<Interval>& covered, Interval add) {
    std::vector<Interval> out;
    out.reserve(covered.size() + 1);
    bool placed = false;
    for (const auto& iv : covered) {
        if (iv.second < add.first) {
            out.push_back(iv);
        } else if (add.second < iv.first) {
            if (!placed) out.push_back(add), placed = true;
            out.push_back(iv);
        } else {
            add = {std::min(add.first, iv.first), std::max(add.second, iv.second)};
        }
    }
    if (!placed) out.push_back(add);
    covered = std::move(out);
}

// [a, b) minus the sorted, disjoint `covered`.
std::vector<Interval> uncovered(const std::vector<Interval>& covered, Interval range) {
    std::vector<Interval> out;
    std::int64_t at = range.first;
    for (const auto& iv : covered) {
        if (iv.second <= at) continue;
        if (iv.first >= range.second) break;
        if (iv.first > at) out.push_back({at, iv.first});
        at = std::max(at, iv.second);
        if (at >= range.second) break;
    }
    if (at < range.second) out.push_back({at, range.second});
    return out;
}

class FragmentReader {
public:
    FragmentReader(const WaveformDataLoader::Limits& limits, double clipRate)
        : limits_(limits)
        , clipRate_(clipRate) {}

    // Adds clip samples [from, to) of the piece, read from `file`; throws AudioFileError when the
    // file fails.
    void add(const Piece& piece, AudioFile& file, std::int64_t from, std::int64_t to, PeakBuckets& buckets) {
        const int channels = piece.format.channels;
        const bool sameRate = piece.format.sampleRate == clipRate_;
        const double ratio = static_cast<double>(piece.format.sampleRate) / clipRate_;
        for (std::int64_t at = from; at < to;) {
            const std::int64_t count = std::min(limits_.chunkFrames, to - at);
            // File frames behind clip samples [at, at + count).
            const std::int64_t first = sameRate ? at - piece.start : frameOf(piece, at, ratio);
            const std::int64_t last = sameRate ? first + count - 1 : frameOf(piece, at + count - 1, ratio);
            const std::int64_t frames = last - first + 1;
            const std::span<float> interleaved = readBuffer(static_cast<std::size_t>(frames * channels));
            if (file.read(first, interleaved) < frames)
                throw AudioFileError(AudioFileError::Kind::readFailed, "Audio file ended early");
            std::span<const float> mono = interleaved;
            if (channels > 1) {
                mono_.resize(static_cast<std::size_t>(frames));
                mono = mono_;
                const auto c = static_cast<float>(channels);
                for (std::int64_t f = 0; f < frames; ++f) {
                    const float* frame = interleaved.data() + f * channels;
                    float sum = frame[0];
                    for (int ch = 1; ch < channels; ++ch)
                        sum += frame[ch];
                    mono_[static_cast<std::size_t>(f)] = sum / c;
                }
            }
            if (sameRate) {
                buckets.add(at, mono.first(static_cast<std::size_t>(count)));
            } else {
                stretched_.resize(static_cast<std::size_t>(count));
                for (std::int64_t k = 0; k < count; ++k)
                    stretched_[static_cast<std::size_t>(k)] =
                        mono[static_cast<std::size_t>(frameOf(piece, at + k, ratio) - first)];
                buckets.add(at, stretched_);
            }
            at += count;
        }
    }

private:
    // The file frame heard at a clip sample: placed and stretched by time.
    static std::int64_t frameOf(const Piece& piece, std::int64_t clipSample, double ratio) {
        const auto f = static_cast<std::int64_t>(static_cast<double>(clipSample - piece.start) * ratio);
        return std::clamp<std::int64_t>(f, 0, piece.frames - 1);
    }

    // Room for `count` samples, never cleared: each read fills what it asks for or throws.
    std::span<float> readBuffer(std::size_t count) {
        if (count > capacity_) {
            interleaved_ = std::make_unique_for_overwrite<float[]>(count);
            capacity_ = count;
        }
        return {interleaved_.get(), count};
    }

    const WaveformDataLoader::Limits& limits_;
    double clipRate_;
    std::unique_ptr<float[]> interleaved_;
    std::size_t capacity_ = 0;
    std::vector<float> mono_, stretched_;
};

constexpr std::size_t noPiece = static_cast<std::size_t>(-1);

// Feeds the buckets every visible sample of the pieces within clip samples [range.first,
// range.second). `ownFile` gives the file to read a piece through. Returns the index of the piece
// whose file failed, which ends the feeding, or noPiece.
template <class OwnFile>
std::size_t feed(const std::vector<Piece>& pieces, Interval range, OwnFile ownFile, FragmentReader& reader,
                 PeakBuckets& buckets) {
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (piece.failed) continue;
        try {
            AudioFile* file = nullptr;
            for (const auto& [from, to] : piece.visible) {
                const std::int64_t a = std::max(from, range.first), b = std::min(to, range.second);
                if (a >= b) continue;
                if (!file) file = &ownFile(i);
                reader.add(piece, *file, a, b, buckets);
            }
        } catch (const AudioFileError&) {
            return i;
        }
    }
    return noPiece;
}

// Where a second thread takes over reading: the bucket edge nearest the middle of the samples to
// read, so the threads share the work about evenly and never feed one bucket both. 0 when there
// is less than `minimum` to read or a single bucket.
std::int64_t splitPoint(const std::vector<Piece>& pieces, const PeakBuckets& buckets, std::int64_t minimum) {
    std::vector<Interval> runs; // disjoint: a sample is heard from one piece at most
    std::int64_t total = 0;
    for (const auto& piece : pieces)
        if (!piece.failed)
            for (const auto& run : piece.visible) {
                runs.push_back(run);
                total += run.second - run.first;
            }
    if (total < minimum || buckets.bucketCount() < 2) return 0;
    std::sort(runs.begin(), runs.end());
    std::int64_t rest = total / 2, middle = 0;
    for (const auto& [from, to] : runs) {
        if (rest < to - from) {
            middle = from + rest;
            break;
        }
        rest -= to - from;
    }
    const std::int64_t step = buckets.step();
    const std::int64_t edge = (middle + step / 2) / step * step;
    return std::clamp(edge, step, (buckets.bucketCount() - 1) * step);
}

// Feeds the buckets every visible sample of the pieces. From `limits.splitSamples` samples on, a
// thread of its own reads the later half, through files of its own for the pieces heard on both
// sides: the halves feed disjoint buckets. Returns the pieces whose files failed.
std::vector<std::size_t> readPieces(const std::vector<Piece>& pieces, PeakBuckets& buckets,
                                    const WaveformDataLoader::Limits& limits, double rate) {
    const std::int64_t split = splitPoint(pieces, buckets, limits.splitSamples);
    std::size_t failedEarly = noPiece, failedLate = noPiece;
    std::exception_ptr lateError;
    auto readLate = [&] {
        try {
            std::vector<std::optional<AudioFile>> own(pieces.size());
            FragmentReader reader(limits, rate);
            const auto file = [&](std::size_t i) -> AudioFile& {
                const Piece& piece = pieces[i];
                if (piece.visible.front().first >= split) return *piece.file; // the early half never reads it
                own[i] = AudioFile::open(piece.file->path());
                // A file replaced meanwhile: a shorter one fails its reads, another format here.
                if (own[i]->format() != piece.format)
                    throw AudioFileError(AudioFileError::Kind::readFailed, "Audio file changed while read");
                return *own[i];
            };
            failedLate = feed(pieces, {split, buckets.sampleCount()}, file, reader, buckets);
        } catch (...) {
            lateError = std::current_exception();
        }
    };
    {
        std::jthread late;
        bool lateHere = false; // no thread to be had: both halves are read here
        if (split > 0) {
            try {
                late = std::jthread(readLate);
            } catch (const std::system_error&) {
                lateHere = true;
            }
        }
        FragmentReader reader(limits, rate);
        const auto file = [&](std::size_t i) -> AudioFile& { return *pieces[i].file; };
        failedEarly = feed(pieces, {0, split > 0 ? split : buckets.sampleCount()}, file, reader, buckets);
        if (lateHere) readLate();
    }
    if (lateError) std::rethrow_exception(lateError);
    std::vector<std::size_t> failed;
    for (const std::size_t i : {failedEarly, failedLate})
        if (i != noPiece) failed.push_back(i);
    return failed;
}

} // namespace

std::optional<std::filesystem::path> waveformFragmentFile(const std::filesystem::path& audioFolder,
                                                          const std::string& fileName, std::string* refusal) {
    try {
        return fragmentFilePath(songFolderOfAudioFolder(audioFolder), fileName);
    } catch (const UnsafePathError& e) {
        if (refusal) *refusal = e.what();
        return std::nullopt;
    }
}

WaveformData WaveformDataLoader::load(const Uuid& clipID, const std::vector<ProjectState::Fragment>& fragments,
                                      const std::filesystem::path& audioFolder, int targetPeakCount) const {
    WaveformData result;
    result.id = waveformDataID(clipID, targetPeakCount);

    // Duration pass; the files that open stay open for the sample pass.
    std::vector<std::pair<const ProjectState::Fragment*, std::optional<AudioFile>>> opened;
    for (const auto& fragment : fragments) {
        if (!std::isfinite(fragment.offsetInClip) || fragment.offsetInClip < 0.0) {
            logger.warn([&] {
                return "Fragment " + fragment.id.toString() + " left out: its offset " +
                       fixedText(fragment.offsetInClip, 3) + " is not a place in the clip";
            });
            continue;
        }
        std::optional<AudioFile> file;
        std::string refusal;
        if (const auto path = waveformFragmentFile(audioFolder, fragment.audioFileURL, &refusal)) {
            try {
                file = AudioFile::open(*path);
            } catch (const AudioFileError&) {
            }
        } else {
            logger.warn([&] { return "Fragment " + fragment.id.toString() + " not read: " + refusal; });
        }
        if (file && !(fragment.offsetInClip * file->sampleRate() + static_cast<double>(file->frames()) < positionLimit)) {
            logger.warn([&] {
                return "Fragment " + fragment.id.toString() + " left out: it starts beyond any sample position";
            });
            continue;
        }
        const double end = file ? file->duration() + fragment.offsetInClip
                                : fragment.offsetInClip + (std::isfinite(fragment.duration) ? fragment.duration : 0.0);
        result.duration = std::max(result.duration, end);
        if (file) {
            result.sampleRate = file->sampleRate();
            opened.emplace_back(&fragment, std::move(file));
        }
    }

    // Placing each readable fragment at the clip's rate.
    const double rate = result.sampleRate;
    std::vector<Piece> pieces;
    for (auto& [fragment, file] : opened) {
        const std::int64_t frames = file->frames();
        if (frames <= 0 || file->channels() <= 0) continue;
        if (frames >= limits_.maxFileFrames) {
            logger.warn([&] {
                return "Fragment " + fragment->id.toString() + " left out: its file is too long (" +
                       integerText(static_cast<double>(frames)) + " frames)";
            });
            continue;
        }
        const double start = std::trunc(fragment->offsetInClip * rate);
        const double length = file->sampleRate() == rate
                                  ? static_cast<double>(frames)
                                  : std::floor(static_cast<double>(frames) * rate / file->sampleRate());
        if (!(start + length < positionLimit)) {
            logger.warn([&] {
                return "Fragment " + fragment->id.toString() + " left out: it starts beyond any sample position";
            });
            continue;
        }
        if (length < 1.0) continue;
        pieces.push_back({.file = &*file,
                          .start = static_cast<std::int64_t>(start),
                          .length = static_cast<std::int64_t>(length),
                          .format = file->format(),
                          .frames = frames});
    }

    // A fragment whose audio fails midway is left out whole, as if it had never opened: start over
    // without it, so what it covered shows the fragments beneath.
    for (;;) {
        std::vector<Interval> covered;
        std::int64_t sampleCount = 0;
        for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
            if (it->failed) continue;
            const Interval span{it->start, it->start + it->length};
            it->visible = uncovered(covered, span);
            cover(covered, span);
            sampleCount = std::max(sampleCount, span.second);
        }
        if (sampleCount == 0) return result;

        PeakBuckets buckets(sampleCount, targetPeakCount);
        if (buckets.bucketCount() == 0) return result;
        const auto failed = readPieces(pieces, buckets, limits_, rate);
        if (!failed.empty()) {
            for (const std::size_t i : failed)
                pieces[i].failed = true;
            continue;
        }
        for (const auto& [from, to] : uncovered(covered, {0, sampleCount}))
            buckets.fill(from, to, 0.0f);
        result.peaks = buckets.take();
        result.samplesPerPeak = samplesPerPeakFor(sampleCount, targetPeakCount);
        return result;
    }
}

} // namespace qv
