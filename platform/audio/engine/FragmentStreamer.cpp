/*
 * Renders each feed's timeline as stereo at `outputRate_` into its PlayerFeed ring. `addFeed`
 * sorts segments by `runFrame` and queues a Job. `fill` runs under `mutex_` from `run` (thread
 * mode, every 5 ms or on notify), `pump` or `prime`. It writes chunks of up to `kChunkFrames`
 * frames, mixing each overlapping segment into a zeroed block. A segment's file opens once a chunk
 * reaches its `runFrame`, and file and converter are released once its output is complete.
 * Failures go to `errors_` and the segment plays as silence.
 */
#include "audio/engine/FragmentStreamer.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFile.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <utility>

namespace qv {

namespace {
// Caps both the output frames built per pass and the source frames read per call.
constexpr std::int64_t kChunkFrames = 4096;
} // namespace

struct FragmentStreamer::Job {
    struct Active {
        StreamSegment segment;
        std::int64_t outFrames = 0; // the region's length at the output rate
        std::int64_t produced = 0;  // output frames handed to the ring so far
        std::optional<AudioFile> file;
        std::optional<AudioConverter> converter;
        std::int64_t sourcePos = 0;
        // Interleaved stereo; `pendingPos` is the index of the first sample not yet mixed.
        std::vector<float> pending; // converted stereo frames not yet placed
        std::size_t pendingPos = 0;
        bool opened = false;
        bool failed = false;
    };

    std::shared_ptr<PlayerFeed> feed;
    // Sorted so `fill` can stop at the first segment starting after the current chunk.
    std::vector<Active> segments; // by runFrame
    std::int64_t written = 0;
    std::vector<float> block;
};

FragmentStreamer::FragmentStreamer(int outputRate, Mode mode)
    : outputRate_(outputRate)
    , mode_(mode) {
    // Manual mode has no thread; `pump` and `prime` do its work.
    if (mode_ == Mode::thread) thread_ = std::thread([this] { run(); });
}

FragmentStreamer::~FragmentStreamer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so `run`, which checks it while holding the lock, cannot miss it.
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::shared_ptr<PlayerFeed> FragmentStreamer::addFeed(std::vector<StreamSegment> segments, std::int64_t endFrame) {
    auto job = std::make_unique<Job>();
    job->feed = std::make_shared<PlayerFeed>(static_cast<std::size_t>(std::max(outputRate_, 8192)), endFrame);
    // Stable, so segments with equal `runFrame` keep the given order.
    std::stable_sort(segments.begin(), segments.end(),
                     [](const StreamSegment& a, const StreamSegment& b) { return a.runFrame < b.runFrame; });
    for (auto& s : segments) {
        Job::Active a;
        a.segment = std::move(s);
        job->segments.push_back(std::move(a));
    }
    // Copied before the job is moved into `jobs_`.
    auto feed = job->feed;
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
    return feed;
}

void FragmentStreamer::clear() {
    std::vector<std::unique_ptr<Job>> dropped;
    {
        std::lock_guard lock(mutex_);
        // Jobs are destroyed when `dropped` leaves scope, after the lock is released; the returned
        // feeds stay with whoever holds them.
        dropped.swap(jobs_);
    }
}

void FragmentStreamer::pump() {
    std::lock_guard lock(mutex_);
    for (auto& job : jobs_) fill(*job, std::numeric_limits<std::int64_t>::max());
}

void FragmentStreamer::prime(std::int64_t frames) {
    std::lock_guard lock(mutex_);
    // `limit` counts frames from the run's start, e.g. `prime(4800)` on a new feed writes up to
    // 4800 frames if the ring has room.
    for (auto& job : jobs_) fill(*job, frames);
}

std::vector<std::string> FragmentStreamer::takeErrors() {
    std::lock_guard lock(mutex_);
    return std::exchange(errors_, {});
}

void FragmentStreamer::run() {
    // The lock is held while filling; `wait_for` releases it, so `addFeed` and `clear` run between
    // passes.
    std::unique_lock lock(mutex_);
    while (!quit_) {
        for (auto& job : jobs_) fill(*job, std::numeric_limits<std::int64_t>::max());
        wake_.wait_for(lock, std::chrono::milliseconds(5));
    }
}

void FragmentStreamer::fill(Job& job, std::int64_t limit) {
    PlayerFeed& feed = *job.feed;
    for (;;) {
        const std::int64_t room = static_cast<std::int64_t>(feed.ring.writable() / 2);
        // The smallest of ring room (two samples per frame), `kChunkFrames`, frames to `endFrame`
        // and frames to `limit`, e.g. 3000 with room 3000 and 10000 left; zero or less ends the
        // call.
        const std::int64_t chunk = std::min({room, kChunkFrames, feed.endFrame - job.written, limit - job.written});
        if (chunk <= 0) return;
        job.block.assign(static_cast<std::size_t>(chunk) * 2, 0.0f);
        const std::int64_t from = job.written, to = job.written + chunk;
        for (auto& a : job.segments) {
            if (a.segment.runFrame >= to) break;
            if (a.failed) continue;
            // Marked opened before trying, so a failed open is not retried.
            if (!a.opened) {
                a.opened = true;
                try {
                    a.file.emplace(AudioFile::open(a.segment.path));
                    const AudioFormat source = a.file->info().format;
                    a.converter.emplace(source, AudioFormat{outputRate_, 2});
                    const std::int64_t frames =
                        std::clamp<std::int64_t>(a.segment.sourceFrames, 0, a.file->frames() - a.segment.sourceStart);
                    a.segment.sourceFrames = std::max<std::int64_t>(0, frames);
                    a.outFrames = convertedFrameCount(a.segment.sourceFrames, source.sampleRate, outputRate_);
                    a.sourcePos = a.segment.sourceStart;
                } catch (const std::exception& e) {
                    a.failed = true;
                    errors_.push_back(e.what());
                    continue;
                }
            }
            const std::int64_t segEnd = a.segment.runFrame + a.outFrames;
            // A segment that is finished, or ended before this chunk, gives up its file and
            // converter.
            if (a.produced >= a.outFrames || segEnd <= from) {
                a.file.reset();
                a.converter.reset();
                continue;
            }
            // Starts at the segment's next unproduced frame, later than `from` when the segment
            // begins mid-chunk.
            const std::int64_t placeFrom = std::max(from, a.segment.runFrame + a.produced);
            const std::int64_t placeTo = std::min(to, segEnd);
            const std::int64_t need = placeTo - placeFrom;
            if (need <= 0) continue;
            try {
                std::vector<float> in;
                while (static_cast<std::int64_t>((a.pending.size() - a.pendingPos) / 2) < need) {
                    const std::int64_t left = a.segment.sourceStart + a.segment.sourceFrames - a.sourcePos;
                    // Source used up and converter already flushed: nothing more can arrive.
                    if (left <= 0 && !a.converter) break;
                    const std::int64_t n = std::min(left, kChunkFrames);
                    // Placed samples are dropped before more are appended.
                    if (a.pendingPos > 0) {
                        a.pending.erase(a.pending.begin(), a.pending.begin() + static_cast<std::ptrdiff_t>(a.pendingPos));
                        a.pendingPos = 0;
                    }
                    if (n > 0) {
                        in.resize(static_cast<std::size_t>(n * a.file->channels()));
                        const std::int64_t got = a.file->read(a.sourcePos, in);
                        a.sourcePos += n;
                        // A short read is padded with zeros, and `sourcePos` still advances by the
                        // full `n`.
                        if (got < n) std::fill(in.begin() + got * a.file->channels(), in.end(), 0.0f);
                    }
                    // The final source piece makes the converter flush its tail.
                    const bool last = a.sourcePos >= a.segment.sourceStart + a.segment.sourceFrames;
                    a.converter->process(in.data(), std::max<std::int64_t>(n, 0), last, a.pending);
                    if (last) {
                        a.converter.reset(); // flushed: nothing more comes
                        break;
                    }
                }
            } catch (const std::exception& e) {
                a.failed = true;
                a.file.reset();
                a.converter.reset();
                errors_.push_back(e.what());
                continue;
            }
            const std::int64_t available = static_cast<std::int64_t>((a.pending.size() - a.pendingPos) / 2);
            // When the converter gives fewer frames than needed, the rest stays zero, yet
            // `produced` advances by `need` so later frames keep their place.
            const std::int64_t take = std::min(need, available); // short converter output: silence
            float* out = job.block.data() + (placeFrom - from) * 2;
            const float* src = a.pending.data() + a.pendingPos;
            // Added, not copied, so overlapping segments mix.
            for (std::int64_t i = 0; i < take * 2; ++i) out[i] += src[i];
            a.pendingPos += static_cast<std::size_t>(take) * 2;
            a.produced += need;
            if (a.produced >= a.outFrames) {
                a.file.reset();
                a.converter.reset();
                a.pending = {};
                a.pendingPos = 0;
            }
        }
        // `chunk` was bounded by the ring's room, so the whole block fits.
        feed.ring.write(job.block.data(), job.block.size());
        job.written = to;
    }
}

} // namespace qv
