/*
 * Renders one track, or a whole mix, to a stereo 24-bit WAV file. exportTrack and exportMix turn
 * their inputs into jobs, and run reads each fragment's header and takes the export's sample rate
 * from the first readable fragment in time order. run then places each fragment in output frames,
 * builds effect chains that compensate for latency, renders through an AudioGraph block by block
 * and writes through ExportWavWriter. The writer fills a hidden temporary file beside the
 * destination and renames it into place only on commit, so any export that throws leaves no
 * partial file. Progress counts two steps for each fragment and each bus.
 */
#include "audio/AudioExportService.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFile.h"
#include "audio/engine/AudioGraph.h"
#include "audio/engine/FragmentStreamer.h"
#include "storage/SongFolderProvider.h"
#include "storage/StorageError.h"

#include <sndfile.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

namespace qv {

namespace {

// The detail text is used only for failedToReadFragment and noAudioToExport.
std::string exportMessage(ExportError::Kind kind, const std::string& detail) {
    switch (kind) {
    case ExportError::Kind::failedToReadFragment: return "Failed to read audio fragment: " + detail;
    case ExportError::Kind::noAudioToExport: return detail.empty() ? "No audio to export" : "No audio to export: " + detail;
    case ExportError::Kind::failedToCreateOutputFile: return "Failed to create output file";
    case ExportError::Kind::exportCancelled: return "Export was cancelled";
    case ExportError::Kind::invalidFormat: return "Invalid audio format";
    case ExportError::Kind::conversionFailed: return "Audio conversion failed";
    }
    return {};
}

// Shortest text that reads back as the same double, with at least one fractional digit.
std::string secondsText(double value) {
    char buffer[64];
    // to_chars with no format writes the shortest text that reads back as the same value, and 64
    // bytes holds any double. For example, 2.5 gives "2.5", 3 gives "3" and becomes "3.0", and
    // 1e+20 keeps its form because it contains 'e'.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".en") == std::string::npos) text += ".0";
    return text;
}

// The process's umask, read without changing it (umask(2) would race other threads creating files).
mode_t currentUmask() {
    // The Umask line is parsed as octal, so "Umask:\t0022" gives 022. When the line is missing or
    // unreadable, 022 is assumed.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) {
            unsigned value = 0;
            const char* first = line.c_str() + 6;
            while (*first == ' ' || *first == '\t') ++first;
            if (std::from_chars(first, line.c_str() + line.size(), value, 8).ec == std::errc()) return value & 0777;
        }
    return 022;
}

// Rounds to the nearest frame; for example, 1.5 s at 48000 Hz gives 72000. Zero, negative and NaN
// seconds give 0, because !(f > 0) is true for NaN. More frames than fit in an unsigned 32-bit
// count, infinity included, throw invalidFormat.
std::int64_t secondsToFrames(double seconds, int rate) {
    const double f = std::round(seconds * rate);
    if (!(f > 0)) return 0;
    if (f > 4294967295.0) throw ExportError(ExportError::Kind::invalidFormat);
    return static_cast<std::int64_t>(f);
}

} // namespace

ExportError::ExportError(Kind kind, const std::string& detail)
    : Error(exportMessage(kind, detail))
    , kind_(kind) {}

ExportWavWriter::ExportWavWriter(const std::filesystem::path& destination, int sampleRate)
    : destination_(destination) {
    // The temporary sits in the destination's folder, so the final rename stays within one file
    // system. Its leading dot hides it.
    std::string pattern = (destination.parent_path() / ("." + destination.filename().string() + ".XXXXXX")).string();
    const int fd = mkstemp(pattern.data()); // created exclusively
    // On failure the error carries the errno text and the destination path.
    if (fd < 0) throw Error(std::error_code(errno, std::generic_category()).message() + ": " + destination.string());
    temporary_ = pattern;
    // mkstemp makes it private; the finished file is as readable as any other the user makes.
    fchmod(fd, 0666 & ~currentUmask());
    // Stereo output in an RF64 container with 24-bit PCM samples.
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 2;
    info.format = SF_FORMAT_RF64 | SF_FORMAT_PCM_24;
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!file) {
        const std::string message = sf_strerror(nullptr);
        std::filesystem::remove(temporary_);
        throw Error("Failed to create output file: " + message);
    }
    // Plain WAV unless the data outgrows it.
    sf_command(file, SFC_RF64_AUTO_DOWNGRADE, nullptr, SF_TRUE);
    // file_ is set only after every step has succeeded, so a throw here leaves nothing for the
    // destructor to close.
    file_ = file;
}

// Without a commit, the temporary is removed, so a write error or a throw in the caller discards
// the half-written file.
ExportWavWriter::~ExportWavWriter() {
    if (file_) sf_close(static_cast<SNDFILE*>(file_));
    if (!committed_ && !temporary_.empty()) {
        std::error_code ec;
        std::filesystem::remove(temporary_, ec);
    }
}

void ExportWavWriter::write(const float* left, const float* right, std::size_t frames) {
    // scratch_ is reused across calls and holds interleaved left and right samples.
    scratch_.resize(frames * 2);
    auto toInt = [](float x) {
        // A sample is scaled by 2^23, rounded and clamped to the 24-bit range. For example, 0.5
        // becomes 4194304 and then 1073741824 after the shift; 1.0 clamps to 8388607.
        const double v = std::clamp(std::nearbyint(static_cast<double>(x) * 8388608.0), -8388608.0, 8388607.0);
        return static_cast<int>(std::isnan(v) ? 0.0 : v) * 256; // libsndfile takes 24-bit values left-aligned
    };
    for (std::size_t i = 0; i < frames; ++i) {
        scratch_[2 * i] = toInt(left[i]);
        scratch_[2 * i + 1] = toInt(right[i]);
    }
    auto* file = static_cast<SNDFILE*>(file_);
    // Writing fewer frames than asked throws, and the caller's writer then removes the temporary.
    if (sf_writef_int(file, scratch_.data(), static_cast<sf_count_t>(frames)) != static_cast<sf_count_t>(frames))
        throw Error(std::string("Failed to write the exported file: ") + sf_strerror(file));
}

void ExportWavWriter::commit() {
    auto* file = static_cast<SNDFILE*>(file_);
    // Clearing file_ before closing means the destructor never closes it again, even when the
    // close fails.
    file_ = nullptr;
    if (sf_close(file) != 0) throw Error("Failed to write the exported file");
    // Rename replaces any existing file at the destination. If it throws, committed_ stays false
    // and the destructor removes the temporary.
    std::filesystem::rename(temporary_, destination_);
    committed_ = true;
}

// Removes every ".wav", takes the last non-empty part between underscores and parses it as a whole
// integer. For example, "take_3_12.wav" gives 12 and "a_5_" gives 5. "take_x.wav" gives 0, and so
// does any part with trailing characters.
std::int64_t AudioExportService::fragmentSequenceNumber(const std::string& fileName) {
    std::string name = fileName;
    for (std::size_t at; (at = name.find(".wav")) != std::string::npos;) name.erase(at, 4);
    std::string last;
    std::size_t start = 0;
    // When end reaches name.size(), start becomes size + 1 and the loop ends.
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('_', start), name.size());
        if (end > start) last = name.substr(start, end - start);
        start = end + 1;
    }
    std::int64_t value = 0;
    const auto result = std::from_chars(last.data(), last.data() + last.size(), value);
    if (last.empty() || result.ec != std::errc() || result.ptr != last.data() + last.size()) return 0;
    return value;
}

struct AudioExportService::Job {
    std::vector<ExportFragment> fragments;
    float volume = 1;
    float pan = 0;
    std::vector<ExportPluginConfig> plugins;
    // Renders a track that has no files, given the export rate, the delay to apply and the effect
    // factory.
    std::function<ExportBus(int, std::int64_t, const EffectFactory&)> bus;
};


AudioExportService::AudioExportService(EffectFactory effects)
    : effects_(std::move(effects)) {}

void AudioExportService::exportTrack(const std::vector<ExportFragment>& fragments, const std::filesystem::path& audioFolder,
                                     const std::filesystem::path& outputURL, double volume,
                                     const std::optional<std::vector<ExportPluginConfig>>& plugins,
                                     const ExportProgressHandler& progressHandler) {
    // An empty list is refused before any file is touched.
    if (fragments.empty()) throw ExportError(ExportError::Kind::noAudioToExport);
    logger_.info([&] { return "exportTrack: " + std::to_string(fragments.size()) + " fragments"; });
    std::vector<Job> jobs(1);
    jobs[0].fragments = fragments;
    jobs[0].volume = static_cast<float>(volume);
    if (plugins) jobs[0].plugins = *plugins;
    // false: the output starts at the earliest fragment instead of at song time 0.
    run(std::move(jobs), false, audioFolder, outputURL, {}, 1.0, progressHandler);
}

void AudioExportService::exportMix(const std::vector<ExportMixTrack>& tracks, const std::filesystem::path& audioFolder,
                                   const std::filesystem::path& outputURL, bool applyPlugins,
                                   const std::vector<ExportPluginConfig>& masterPlugins, double masterVolume,
                                   const ExportProgressHandler& progressHandler) {
    std::vector<Job> jobs;
    std::size_t total = 0;
    for (const auto& t : tracks) {
        // A track with neither fragments nor a bus is left out. total only feeds the log line.
        if (t.fragments.empty() && !t.bus) continue;
        Job job;
        job.fragments = t.fragments;
        job.volume = static_cast<float>(t.volume);
        job.pan = static_cast<float>(t.pan);
        if (applyPlugins) job.plugins = t.plugins;
        job.bus = t.bus;
        total += t.fragments.size();
        jobs.push_back(std::move(job));
    }
    if (jobs.empty()) throw ExportError(ExportError::Kind::noAudioToExport);
    logger_.info([&] {
        return "exportMix: " + std::to_string(jobs.size()) + " tracks, " + std::to_string(total) + " total fragments";
    });
    // Master effects apply only when applyPlugins is set.
    run(std::move(jobs), true, audioFolder, outputURL, applyPlugins ? masterPlugins : std::vector<ExportPluginConfig>{},
        masterVolume, progressHandler);
}

void AudioExportService::run(std::vector<Job> jobs, bool fromSongStart, const std::filesystem::path& audioFolder,
                             const std::filesystem::path& outputURL, const std::vector<ExportPluginConfig>& masterPlugins,
                             double masterVolume, const ExportProgressHandler& progress) {
    struct Probe {
        std::size_t job;
        ExportFragment fragment;
        std::int64_t sequence;
        std::filesystem::path path;
        std::optional<AudioFileInfo> info;
        std::int64_t startFrame = 0, outFrames = 0, sourceFrames = 0;
    };
    std::vector<Probe> probes;
    for (std::size_t j = 0; j < jobs.size(); ++j)
        for (const auto& f : jobs[j].fragments)
            probes.push_back({j, f, fragmentSequenceNumber(f.fileName), {}, {}});
    // Time order; sequence numbers only break ties.
    std::stable_sort(probes.begin(), probes.end(), [](const Probe& a, const Probe& b) {
        const double sa = std::isfinite(a.fragment.startTime) ? a.fragment.startTime : 0.0;
        const double sb = std::isfinite(b.fragment.startTime) ? b.fragment.startTime : 0.0;
        return sa != sb ? sa < sb : a.sequence < b.sequence;
    });
    const auto renders = std::count_if(jobs.begin(), jobs.end(), [](const Job& j) { return bool(j.bus); });
    // One step per header or bus built, and one per fragment or bus finished rendering. Unreadable
    // fragments never reach the second step, so done can end below total.
    const std::int64_t total = static_cast<std::int64_t>(probes.size() + renders) * 2;
    std::int64_t done = 0;
    double shown = 0; // the fraction last reported
    auto report = [&] {
        ++done;
        shown = static_cast<double>(done) / static_cast<double>(total);
        if (progress) progress({done, total});
    };
    // Inside a step, a report each thousandth of the whole at most: a long render stays cheap to follow.
    auto reportPartial = [&](double partial) {
        const double fraction = (static_cast<double>(done) + partial) / static_cast<double>(total);
        // For example, with 10 steps, 3 done and a partial of 0.5, the fraction is 0.35. It is
        // reported only if it is at least 0.001 above the last one shown.
        if (fraction - shown < 0.001) return;
        shown = fraction;
        if (progress) progress({done, total, partial});
    };

    // Headers first: which fragments play, and the export's rate. A file storage refuses to name
    // refuses the export: leaving it out would write a file that silently lacks that audio.
    for (auto& p : probes) {
        try {
            p.path = fragmentFilePath(songFolderOfAudioFolder(audioFolder), p.fragment.fileName);
        } catch (const UnsafePathError& e) {
            throw ExportError(ExportError::Kind::failedToReadFragment, p.fragment.fileName + " (" + e.what() + ")");
        }
        std::error_code ec;
        // A missing file is warned about and skipped, but still counts as a finished header step.
        if (!std::filesystem::is_regular_file(p.path, ec)) {
            logger_.warn([&] { return "Fragment not found: " + p.fragment.fileName; });
            report();
            continue;
        }
        try {
            p.info = AudioFile::open(p.path).info();
            // A file with no frames is treated like an unreadable one.
            if (p.info->frames <= 0) p.info.reset();
        } catch (const std::exception& e) {
            logger_.warn([&] { return "Failed to read fragment " + p.fragment.fileName + ": " + e.what(); });
        }
        report();
    }
    const auto firstReadable = std::find_if(probes.begin(), probes.end(), [](const Probe& p) { return p.info.has_value(); });
    if (firstReadable == probes.end() && renders == 0) throw ExportError(ExportError::Kind::noAudioToExport);
    // Other files are converted to this rate. If no fragment is readable, a bus-only mix uses
    // defaultSampleRate.
    const int rate = firstReadable != probes.end() ? firstReadable->info->format.sampleRate : defaultSampleRate;

    // Placement: each fragment where it plays, for min(duration, file length).
    double origin = 0;
    // For a single track, the output origin is the earliest start among all fragments, readable or
    // not; a mix keeps song time from 0.
    if (!fromSongStart) {
        origin = std::numeric_limits<double>::infinity();
        for (const auto& p : probes) origin = std::min(origin, std::isfinite(p.fragment.startTime) ? p.fragment.startTime : 0.0);
    }
    const std::int64_t originFrame = secondsToFrames(origin, rate);
    std::int64_t contentEnd = 0;
    for (auto& p : probes) {
        if (!p.info) continue;
        const double start = std::isfinite(p.fragment.startTime) ? p.fragment.startTime : 0.0;
        // For example, a start of 2.0 s with a 1.5 s origin at 48000 Hz gives 96000 - 72000 =
        // 24000. Anything before the origin is clamped to 0.
        p.startFrame = std::max<std::int64_t>(0, secondsToFrames(start, rate) - originFrame);
        const int fileRate = p.info->format.sampleRate;
        // The duration is limited to the file's length and then converted to the export rate;
        // contentEnd tracks the latest end.
        p.sourceFrames = std::min(p.info->frames, fragmentFrames(start, p.fragment.duration, fileRate));
        p.outFrames = convertedFrameCount(p.sourceFrames, fileRate, rate);
        contentEnd = std::max(contentEnd, p.startFrame + p.outFrames);
    }

    // Paths in the song's presets resolve inside the song: the folder holding its audio folder.
    EffectFactory effects;
    if (effects_)
        effects = [this, songFolder = audioFolder.parent_path()](const EffectRequest& request, std::string& error) {
            EffectRequest inSong = request;
            inSong.songFolder = songFolder;
            return effects_(inSong, error);
        };
    auto makeChain = [&](const std::vector<ExportPluginConfig>& configs) {
        std::vector<EffectSlot> chain;
        for (const auto& c : configs) {
            // Bypassed effects, and any that fail to build (null or throwing), are left out with a
            // warning, so the export goes on without them.
            if (c.isBypassed) continue;
            std::string error;
            std::shared_ptr<Processor> p;
            try {
                p = effects ? effects({c.componentType, c.componentSubType, c.componentManufacturer, &c.presetData, rate,
                                       blockFrames},
                                      error)
                            : nullptr;
            } catch (const std::exception& e) {
                error = e.what();
            }
            if (!p) {
                logger_.warn([&] { return "Failed to instantiate plugin: " + error; });
                continue;
            }
            chain.push_back({std::move(p), nullptr});
        }
        return chain;
    };

    // One chain per track over the whole track; each track's latency removed by delaying the
    // others, the longest (plus the master chain's) cut from the front.
    std::vector<std::vector<EffectSlot>> chains;
    std::uint32_t maxLatency = 0;
    for (const auto& job : jobs) {
        chains.push_back(makeChain(job.plugins));
        maxLatency = std::max(maxLatency, activeLatencyFrames(chains.back()));
    }
    auto masterChain = makeChain(masterPlugins);
    // skip frames are rendered and then thrown away, so the output starts where the earliest audio
    // leaves every chain.
    const std::int64_t skip = static_cast<std::int64_t>(maxLatency) + activeLatencyFrames(masterChain);

    // Tracks without files, now that the rate is known, delayed like a track whose chain has none.
    std::vector<ExportBus> buses;
    for (auto& job : jobs) {
        if (!job.bus) continue;
        // Each bus is delayed by the full track latency, as if its own chain had none.
        buses.push_back(job.bus(rate, maxLatency, effects));
        contentEnd = std::max(contentEnd, buses.back().frames);
        report();
    }
    if (contentEnd <= 0) throw ExportError(ExportError::Kind::noAudioToExport);
    // The length must fit an unsigned 32-bit frame count.
    if (contentEnd > 4294967295LL) throw ExportError(ExportError::Kind::invalidFormat);

    AudioGraph graph(rate, blockFrames);
    FragmentStreamer streamer(rate, FragmentStreamer::Mode::manual);
    auto plan = std::make_unique<GraphPlan>();
    plan->masterChain = std::move(masterChain);
    std::vector<std::pair<std::int64_t, std::size_t>> ends; // output frame at which each fragment has played
    for (std::size_t j = 0; j < jobs.size(); ++j) {
        // For example, with maxLatency 512 and this chain's 128, the shift is 384: its audio
        // enters 384 frames later and leaves its chain aligned with a 512-frame track.
        const std::int64_t shift = maxLatency - activeLatencyFrames(chains[j]);
        std::vector<StreamSegment> segments;
        for (const auto& p : probes)
            if (p.job == j && p.info) {
                segments.push_back({p.path, p.startFrame + shift, 0, p.sourceFrames});
                // End frames are unshifted, since they are compared with t - skip.
                ends.push_back({p.startFrame + p.outFrames, 0});
            }
        if (segments.empty()) continue;
        GraphTrack track;
        track.controls = std::make_shared<TrackControls>();
        track.controls->volume.store(jobs[j].volume);
        track.controls->pan.store(jobs[j].pan);
        track.chain = std::move(chains[j]);
        // The feed runs past contentEnd by the shift, so delayed audio is not cut short.
        track.feed = streamer.addFeed(std::move(segments), contentEnd + shift);
        plan->tracks.push_back(std::move(track));
    }
    for (const auto& bus : buses) {
        if (bus.graph) plan->inputs.push_back(bus.graph);
        ends.push_back({bus.frames, 0});
    }
    // Sorting lets the render loop count finished steps in output order.
    std::sort(ends.begin(), ends.end());
    graph.publish(std::move(plan));
    graph.setMasterVolume(static_cast<float>(masterVolume));
    graph.start(0);

    logger_.info([&] {
        return "Writing " + std::to_string(contentEnd) + " frames (" +
               secondsText(static_cast<double>(contentEnd) / rate) + " seconds) to file";
    });
    ExportWavWriter writer(outputURL, rate);
    std::vector<float> left(blockFrames), right(blockFrames);
    const std::int64_t renderEnd = contentEnd + skip;
    std::size_t reported = 0;
    // Renders in blocks of blockFrames, the last one shorter. For example, with skip 300 and
    // 512-frame blocks, the first block writes 212 frames from offset 300.
    for (std::int64_t t = 0; t < renderEnd;) {
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(blockFrames, renderEnd - t));
        // In manual mode the streamer is pumped once per block, before that block renders.
        streamer.pump();
        // Buffers are cleared because render is given zeroed output to fill.
        std::fill(left.begin(), left.end(), 0.0f);
        std::fill(right.begin(), right.end(), 0.0f);
        graph.render(left.data(), right.data(), n, t);
        const std::int64_t from = std::max<std::int64_t>(t, skip);
        if (from < t + n) {
            const auto offset = static_cast<std::size_t>(from - t);
            writer.write(left.data() + offset, right.data() + offset, static_cast<std::size_t>(t + n - from));
        }
        t += n;
        // Each fragment or bus whose end lies at or before the written position counts as one
        // finished step.
        while (reported < ends.size() && ends[reported].first <= t - skip) {
            ++reported;
            report();
        }
        // The step under way follows the frames rendered since the last one ended.
        if (reported < ends.size()) {
            // Partial progress runs from the previous end to the next one. For example, ends at 0
            // and 1000 with 250 frames written give 0.25.
            const std::int64_t from = reported > 0 ? ends[reported - 1].first : 0, to = ends[reported].first;
            if (t - skip > from && to > from)
                reportPartial(static_cast<double>(t - skip - from) / static_cast<double>(to - from));
        }
    }
    // Read failures during streaming are only logged; the file is still committed.
    for (const auto& e : streamer.takeErrors()) logger_.warn([&] { return "Failed to read fragment: " + e; });
    // If anything above throws, the writer's destructor removes the temporary instead.
    writer.commit();
    logger_.info([&] { return "Successfully wrote file to " + outputURL.string(); });
}

} // namespace qv
