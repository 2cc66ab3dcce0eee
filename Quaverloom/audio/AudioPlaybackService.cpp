/*
 * Plays one song's loaded tracks through a graph on the shared output and keeps its position,
 * meters and spectrum on the main thread. playAt builds the engine when it is not prepared, then
 * startRun turns the current position into per-track streamed segments, publishes them and starts
 * the graph at a device frame. From then on a 60 Hz timer derives the position from rendered
 * frames and counts finished tracks, while an 8 ms timer polls the meters. isPlaying_, isPaused_,
 * seekOffset_, runStartFrame_, completedTracks_ and ignoringCompletions_ tie these together:
 * pause, seek, stop and a finished run each reset their share of them.
 */
#include "audio/AudioPlaybackService.h"
#include "AudioPlaybackParts.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFile.h"
#include "model/NumberText.h"
#include "storage/SongFolderProvider.h"
#include "storage/StorageError.h"
#include "storage/UserDefaults.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

namespace qv {

using playbackparts::finiteOr;

namespace {
// Polls come every 8 ms, but track levels and master level (with the spectrum) each go out at most
// once per 1/60 s.
constexpr double kLevelMeteringInterval = 1.0 / 60.0;
// Margin ahead of the device's current frame for a new run: at 48000 Hz it is 480 frames.
constexpr double kStartDelay = 0.01;
// A lead above this many seconds makes logScheduleSummary warn.
constexpr double kLargeLead = 0.5;

const char* playbackMessage(PlaybackError::Kind kind) {
    switch (kind) {
    case PlaybackError::Kind::engineSetupFailed: return "Failed to setup audio engine";
    case PlaybackError::Kind::noAudioLoaded: return "No audio loaded for playback";
    case PlaybackError::Kind::fileNotFound: return "Audio file not found";
    }
    return "";
}

// Monotonic seconds, so the meter throttle is not thrown off by wall-clock changes; the default
// clock_.
double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rounds to the nearest frame. Zero, negative and NaN seconds give 0, because !(f > 0) is also
// true for NaN. Results at or above 9e18 are clamped below the int64 maximum (about 9.22e18) so
// the cast cannot overflow. Example: 0.01 s at 48000 gives 480, and -0.5 s gives 0.
std::int64_t roundFrames(double seconds, int rate) {
    const double f = std::round(seconds * rate);
    if (!(f > 0)) return 0;
    return f >= 9.0e18 ? std::int64_t{9'000'000'000'000'000'000} : static_cast<std::int64_t>(f);
}
} // namespace

// Linear amplitude to decibels with a floor of -60: 0.5 gives about -6.02 and 1e-4 (-80) gives
// -60. Zero, negative and NaN also give -60.
float levelDecibels(float linear) {
    if (!(linear > 0.0f)) return -60.0f;
    return std::max(-60.0f, 20.0f * std::log10(linear));
}

PlaybackError::PlaybackError(Kind kind)
    : Error(playbackMessage(kind))
    , kind_(kind) {}

// Default factory that refuses every request with an error text and a null processor, so
// connectPluginChain leaves every such effect out of the chain.
EffectFactory noEffects() {
    return [](const EffectRequest&, std::string& error) -> std::shared_ptr<Processor> {
        error = "Plug-in hosting is not available";
        return nullptr;
    };
}

// Pairs processors and configs by index up to the shorter list. Each kept slot gets its own new
// flag that starts false. Example: three processors and two configs whose second is bypassed give
// one slot.
std::vector<EffectSlot> connectPluginChain(const std::vector<std::shared_ptr<Processor>>& processors,
                                           const std::vector<PluginPlaybackConfig>& configs) {
    std::vector<EffectSlot> chain;
    for (std::size_t i = 0; i < std::min(processors.size(), configs.size()); ++i)
        if (!configs[i].isBypassed && processors[i])
            chain.push_back({processors[i], std::make_shared<std::atomic<bool>>(false)});
    return chain;
}

// Same index pairing: entries beyond the shorter list are ignored, so an unmatched latency adds
// nothing.
double sumActivePluginLatency(const std::vector<double>& latencies, const std::vector<bool>& bypassed) {
    double sum = 0;
    for (std::size_t i = 0; i < std::min(latencies.size(), bypassed.size()); ++i)
        if (!bypassed[i]) sum += latencies[i];
    return sum;
}

namespace {
// A function-local static: one handler for the whole process, shared by every service and created
// on first use.
AudioPlaybackService::ProgramSpectrumHandler& programSpectrumHandler() {
    static AudioPlaybackService::ProgramSpectrumHandler handler;
    return handler;
}
} // namespace

void AudioPlaybackService::setProgramSpectrumHandler(ProgramSpectrumHandler handler) {
    programSpectrumHandler() = std::move(handler);
}

// The service's own handler wins. Otherwise the program handler is wrapped with this service as
// its source, so one analyzer can tell engines apart. With neither, the result is empty.
AudioPlaybackService::SpectrumHandler AudioPlaybackService::spectrumHandler() const {
    if (onSpectrumDataUpdated) return onSpectrumDataUpdated;
    if (auto program = programSpectrumHandler())
        return [this, program = std::move(program)](const std::vector<float>& bands) { program(*this, bands); };
    return {};
}

bool AudioPlaybackService::hasSpectrumHandler() const {
    return onSpectrumDataUpdated || programSpectrumHandler();
}

// Both timers fire in guard_'s context, so their callbacks cannot run once guard_ is destroyed.
// 1000 / 60 is integer division, giving a 16 ms position tick.
AudioPlaybackService::AudioPlaybackService(AudioOutput& output, EffectFactory effects)
    : output_(output)
    , effects_(std::move(effects))
    , clock_(steadySeconds) {
    playbackTimer_.setInterval(1000 / 60);
    playbackTimer_.callOnTimeout(&guard_, [this] { updatePlaybackPosition(); });
    meterTimer_.setInterval(8);
    meterTimer_.callOnTimeout(&guard_, [this] { pollLevels(); });
}

// Order matters: background_ joins its worker first, so no job can report into a half-destroyed
// service. Only then do the timers stop and the graph leave the output.
AudioPlaybackService::~AudioPlaybackService() {
    // A job still reading or making instances ends before the object it reports to goes (its
    // report then dies with guard_).
    background_.reset();
    playbackTimer_.stop();
    meterTimer_.stop();
    teardownEngine();
}

std::vector<Uuid> AudioPlaybackService::loadedTrackIDs() const {
    std::vector<Uuid> ids;
    for (const auto& t : trackAudios_) ids.push_back(t.trackID);
    return ids;
}

// The graph is removed from the shared output before it is freed, so the output never holds a
// dangling graph. Clearing isPrepared_ makes the next playAt rebuild the engine.
void AudioPlaybackService::teardownEngine() {
    meterTimer_.stop();
    if (graph_) output_.removeGraph(graph_.get());
    streamer_.reset();
    graph_.reset();
    isPrepared_ = false;
}

// Needs graph_ and streamer_. Rebuilds the whole plan from startPosition. feeds stays
// index-aligned with trackAudios_, and a track with nothing left keeps a null entry.
void AudioPlaybackService::scheduleTracks(double startPosition) {
    const int rate = graph_->sampleRate();
    completedTracks_.clear();
    scheduledStartOffsets_.clear();
    streamer_->clear();
    const std::int64_t runStart = roundFrames(startPosition, rate);
    std::vector<std::shared_ptr<PlayerFeed>> feeds(trackAudios_.size());
    for (std::size_t i = 0; i < trackAudios_.size(); ++i) {
        auto& track = trackAudios_[i];
        const auto comp = compensationOffsets.find(track.trackID);
        // Only non-negative finite compensation delays a track; a missing, negative or non-finite
        // offset counts as 0.
        const double compensation = comp == compensationOffsets.end() ? 0.0 : std::max(0.0, finiteOr(comp->second, 0.0));
        std::vector<StreamSegment> segments;
        std::optional<double> lead;
        std::int64_t endFrame = 0;
        for (const auto& file : track.files) {
            const double effectiveStart = file.startTime + compensation;
            const double effectiveEnd = effectiveStart + file.duration;
            // A file that has already ended before the start position contributes nothing.
            if (startPosition >= effectiveEnd) continue;
            const std::int64_t frameCount =
                std::min(file.frames, fragmentFrames(file.startTime, file.duration, file.sampleRate));
            StreamSegment segment{file.path, 0, 0, frameCount};
            if (effectiveStart >= startPosition) {
                const double l = effectiveStart - startPosition;
                // lead is the gap to the track's nearest file that starts later, and it becomes 0
                // once any file already sounds at the start.
                lead = lead ? std::min(*lead, l) : l;
                // Absolute start and run start are rounded separately, the same way the straddling
                // case rounds them. For example, at 48000 Hz a file at 2.5 s in a run from 2.0 s
                // lands at frame 24000.
                segment.runFrame = std::max<std::int64_t>(0, roundFrames(effectiveStart, rate) - runStart);
            } else {
                lead = 0.0;
                // The file frame that a run from the fragment's start would play at the run's first
                // frame: both ends rounded to output frames as the run and the export place them, so
                // a seek never lands a frame off and tracks seeked together stay in phase.
                const double startFrame = std::round(effectiveStart * rate);
                // Also rejects NaN, and keeps the cast below safe in range.
                if (!(startFrame > -9.0e15)) continue; // starts so long before the run it has played out
                const std::int64_t outOffset = runStart - static_cast<std::int64_t>(startFrame);
                // The output-frame offset is converted to the file's rate. Example: run at 48000
                // Hz from 2.0 s with a 44100 Hz file starting at 1.5 s gives runStart 96000,
                // startFrame 72000 and outOffset 24000, so offset = llround(24000 × 44100 / 48000)
                // = 22050.
                const auto offset = file.sampleRate == rate
                                        ? outOffset
                                        : static_cast<std::int64_t>(std::llround(static_cast<double>(outOffset) *
                                                                                 file.sampleRate / rate));
                // A start at or past the file's last frame leaves nothing to play.
                if (frameCount - offset <= 0) continue;
                segment.sourceStart = offset;
                segment.sourceFrames = frameCount - offset;
            }
            // endFrame is in output frames from the run's start; updatePlaybackPosition compares
            // rendered frames against it.
            endFrame = std::max(endFrame, segment.runFrame + convertedFrameCount(segment.sourceFrames, file.sampleRate, rate));
            segments.push_back(std::move(segment));
        }
        track.endFrame = endFrame;
        // A track with no segments counts as finished at once and gets no feed.
        if (segments.empty()) {
            completedTracks_.insert(track.trackID);
            continue;
        }
        scheduledStartOffsets_[track.trackID] = lead.value_or(0.0);
        feeds[i] = streamer_->addFeed(std::move(segments), endFrame);
    }
    // The first blocks are ready before the start; the reader thread keeps ahead from there.
    if (streamer_->mode() == FragmentStreamer::Mode::thread) streamer_->prime(4096);
    publishPlan(&feeds);
}

// Lead range covers scheduled tracks only and is 0 when none are scheduled. maxComp covers every
// offset given, including tracks that play nothing, and never goes below 0.
void AudioPlaybackService::logScheduleSummary(double startPosition) {
    double minLead = 0, maxLead = 0, maxComp = 0;
    bool first = true;
    for (const auto& [id, lead] : scheduledStartOffsets_) {
        minLead = first ? lead : std::min(minLead, lead);
        maxLead = first ? lead : std::max(maxLead, lead);
        first = false;
    }
    for (const auto& [id, comp] : compensationOffsets) maxComp = std::max(maxComp, comp);
    logger_.info([&] {
        return "schedule summary: start=" + fixedText(startPosition, 3) + "s tracks=" +
               std::to_string(trackAudios_.size()) + " scheduled=" + std::to_string(scheduledStartOffsets_.size()) +
               " leadRange=[" + fixedText(minLead, 3) + ", " + fixedText(maxLead, 3) + "]s maxComp=" +
               fixedText(maxComp, 3) + "s";
    });
    if (maxLead > kLargeLead)
        logger_.warn([&] {
            return "large schedule lead detected: " + fixedText(maxLead, 3) + "s (start=" + fixedText(startPosition, 3) + "s)";
        });
}

// Earliest frame a new run may start: kStartDelay past the device frame, but not before the end of
// this graph's fade-out or any attached bus's. Example: frameTime 100000 at 48000 Hz gives 100480,
// unless a quiet frame is later.
std::optional<std::int64_t> AudioPlaybackService::upcomingStartFrame() const {
    if (!graph_) return std::nullopt;
    std::int64_t frame =
        std::max(output_.frameTime() + roundFrames(kStartDelay, graph_->sampleRate()), graph_->quietFrame());
    for (const auto& bus : buses_)
        frame = std::max(frame, bus->quietFrame());
    return frame;
}

void AudioPlaybackService::startRun(const char* context, std::optional<std::int64_t> requestedStart) {
    // A frame read long before this call may have been rendered already: never start in the past,
    // nor inside the last run's fade-out.
    const std::int64_t startFrame =
        std::max({requestedStart.value_or(*upcomingStartFrame()), output_.frameTime(), graph_->quietFrame()});
    // The plan is published before graph_->start, so the start finds its feeds in place.
    scheduleTracks(currentPlaybackPosition_);
    logScheduleSummary(currentPlaybackPosition_);
    // A run that plays on from a pause fades in (the pause faded out); any other plays its first
    // frame as it is, as the export does.
    graph_->start(startFrame, std::exchange(playsOnFromAPause_, false));
    runStartFrame_ = startFrame;
    isPlaying_ = true;
    isPaused_ = false;
    // Completion counting resumes only here, after a pause or seek turned it off.
    ignoringCompletions_ = false;
    // updatePlaybackPosition computes the position as seekOffset_ plus rendered seconds since
    // runStartFrame_.
    seekOffset_ = currentPlaybackPosition_;
    lastReportedPlaybackPosition_ = currentPlaybackPosition_;
    armOnsetDiagnostics(context);
    if (delegate) delegate->playbackDidStart();
    startPlaybackTimer();
    // The meters are read only while a run plays; this run's spectrum is the analyzer's until it ends.
    meterTimer_.start();
    feedsSpectrum_ = true;
    graph_->setSpectrumWanted(hasSpectrumHandler());
    // A run with nothing to play ends at once rather than ticking forever.
    if (completedTracks_.size() >= trackAudios_.size() && !finishPending_) {
        finishPending_ = true;
        QTimer::singleShot(0, &guard_, [this] {
            finishPending_ = false;
            if (isPlaying_ && !ignoringCompletions_ && completedTracks_.size() >= trackAudios_.size())
                handlePlaybackFinished();
        });
    }
}

// A paused service resumes from where it paused; otherwise a fresh run needs loaded tracks and
// builds the engine if it is missing.
void AudioPlaybackService::playAt(std::optional<std::int64_t> startFrame) {
    if (isPaused_) {
        resumeAt(startFrame);
        return;
    }
    if (trackAudios_.empty()) throw PlaybackError(PlaybackError::Kind::noAudioLoaded);
    if (!isPrepared_ || !graph_) buildEngine();
    startRun("play", startFrame);
}

void AudioPlaybackService::resumeAt(std::optional<std::int64_t> startFrame) {
    if (!isPaused_ || !graph_) return;
    startRun("resume", startFrame);
}

void AudioPlaybackService::pause() {
    if (!isPlaying_ || isPaused_) return;
    // Completions seen after this point would end a run that is merely paused.
    ignoringCompletions_ = true;
    stopPlaybackTimer();
    // Where the sound stopped, not where the position timer last looked: the run ends at the
    // boundary of the blocks rendered so far and fades out over the frames after them (from what
    // the players hold, so clearing the reader below takes nothing from the fade); a resume goes on
    // from the frame after the fade.
    std::int64_t played = 0;
    if (graph_)
        if (const auto reached = graph_->stop(); reached && runStartFrame_)
            played = std::max<std::int64_t>(0, *reached - *runStartFrame_);
    if (streamer_) streamer_->clear();
    resetLevels();
    // Falls back to the output's rate when no graph exists; then played stays 0.
    const int rate = graph_ ? graph_->sampleRate() : output_.sampleRate();
    // Example: seekOffset_ 2.0 s at 48000 Hz with 24000 frames played gives frame 120000, or 2.5
    // s, capped at totalDuration_.
    const std::int64_t frame = roundFrames(seekOffset_, rate) + played;
    const double position = std::min(totalDuration_, static_cast<double>(frame) / rate);
    currentPlaybackPosition_ = lastReportedPlaybackPosition_ = position;
    isPlaying_ = false;
    isPaused_ = true;
    playsOnFromAPause_ = true;
    // The owner's playhead, from which it resumes, is the engine's to the frame.
    if (delegate) delegate->playbackPositionDidChange(position);
    if (delegate) delegate->playbackDidPause();
}

void AudioPlaybackService::stop() {
    // A stopped run starts the next one without fade-in.
    playsOnFromAPause_ = false;
    halt();
    if (delegate) delegate->playbackDidStop();
}

void AudioPlaybackService::endPause() {
    // Also after a load ended the pause: the load keeps the fade-in for the resume that follows it.
    playsOnFromAPause_ = false;
    if (isPaused_) halt();
}

// Shared by stop and endPause, which choose whether to report it. The next startRun sets
// seekOffset_ again from the zeroed position.
void AudioPlaybackService::halt() {
    resetLevels();
    if (graph_) graph_->stop();
    if (streamer_) streamer_->clear();
    isPlaying_ = false;
    isPaused_ = false;
    currentPlaybackPosition_ = 0;
    lastReportedPlaybackPosition_ = 0;
    runStartFrame_.reset();
    clearOnsetDiagnostics();
    stopPlaybackTimer();
}

// Non-finite positions become 0, and results are clamped to the song's length. Nothing is
// rescheduled here: the next startRun plays from this position, and completions stay ignored until
// then.
void AudioPlaybackService::seek(double position) {
    const double p = std::clamp(finiteOr(position, 0.0), 0.0, totalDuration_);
    currentPlaybackPosition_ = lastReportedPlaybackPosition_ = seekOffset_ = p;
    completedTracks_.clear();
    ignoringCompletions_ = true;
}

// Only the first matching track changes, and an unknown id is silently ignored. The atomic store
// is what the audio side reads.
void AudioPlaybackService::setTrackVolume(const Uuid& trackID, double volume) {
    for (auto& track : trackAudios_)
        if (track.trackID == trackID) {
            track.volume = volume;
            track.controls->volume.store(static_cast<float>(volume));
            return;
        }
}

void AudioPlaybackService::setTrackPan(const Uuid& trackID, double pan) {
    for (auto& track : trackAudios_)
        if (track.trackID == trackID) {
            track.pan = pan;
            track.controls->pan.store(static_cast<float>(pan));
            return;
        }
    logger_.warn([&] {
        return "setTrackPan: trackID=" + trackID.toString() + " NOT FOUND in trackAudios (count=" +
               std::to_string(trackAudios_.size()) + ")";
    });
}

// Every track with the id is updated; an index beyond its flags is ignored. The live flag also
// feeds trackLatencies.
void AudioPlaybackService::setTrackPluginBypassed(const Uuid& trackID, std::size_t index, bool bypassed) {
    for (auto& track : trackAudios_)
        if (track.trackID == trackID && index < track.bypassFlags.size()) {
            track.bypassFlags[index]->store(bypassed);
            track.pluginConfigs[index].isBypassed = bypassed;
        }
}

// Kept even without a graph, so masterVolume() always returns the last value set.
void AudioPlaybackService::setMasterVolume(float volume) {
    masterVolume_ = volume;
    if (graph_) graph_->setMasterVolume(volume);
}

// Seconds per track: each node's latency frames over the output rate, counted only when its live
// bypass flag is off. bypassFlags must be at least as long as pluginNodes.
std::unordered_map<Uuid, double> AudioPlaybackService::trackLatencies() const {
    std::unordered_map<Uuid, double> result;
    const double rate = output_.sampleRate();
    for (const auto& track : trackAudios_) {
        std::vector<double> latencies;
        std::vector<bool> bypassed;
        for (std::size_t k = 0; k < track.pluginNodes.size(); ++k) {
            latencies.push_back(track.pluginNodes[k]->latencyFrames() / rate);
            bypassed.push_back(track.bypassFlags[k]->load());
        }
        result[track.trackID] = sumActivePluginLatency(latencies, bypassed);
    }
    return result;
}

// Every master node counts; master bypass is not consulted.
double AudioPlaybackService::masterLatency() const {
    double sum = 0;
    for (const auto& node : masterPluginNodes_) sum += node->latencyFrames() / static_cast<double>(output_.sampleRate());
    return sum;
}

double AudioPlaybackService::outputPresentationLatency() const {
    return output_.device() ? framesToSeconds(output_.device()->outputLatencyFrames(), output_.sampleRate()) : 0.0;
}

// The slowest track (compensation plus chain latency) sets one shared delay. Example:
// runStartFrame_ 100000 at 48000 Hz, seekOffset_ 1.0 s, position 1.5 s and a delay of 0.01 s give
// 100000 + 72000 − 48000 + 480 = 124480. That frame's device time, plus output latency, is when it
// is heard.
std::optional<double> AudioPlaybackService::heardTimeOfPosition(double position) const {
    if (!isPlaying_ || !runStartFrame_ || !graph_ || !std::isfinite(position)) return std::nullopt;
    const int rate = graph_->sampleRate();
    // Compensation lines every track up with the slowest chain, so all sound that much later.
    double delay = 0;
    const auto latencies = trackLatencies();
    for (const auto& [id, latency] : latencies) {
        const auto comp = compensationOffsets.find(id);
        const double c = comp == compensationOffsets.end() ? 0.0 : std::max(0.0, finiteOr(comp->second, 0.0));
        delay = std::max(delay, c + latency);
    }
    const std::int64_t frame = *runStartFrame_ + roundFrames(position, rate) - roundFrames(seekOffset_, rate) +
                               roundFrames(delay + masterLatency(), rate);
    const auto time = output_.timeOfFrame(frame);
    if (!time) return std::nullopt;
    return *time + outputPresentationLatency();
}

void AudioPlaybackService::startPlaybackTimer() {
    playbackTimer_.start();
}

void AudioPlaybackService::stopPlaybackTimer() {
    playbackTimer_.stop();
}

void AudioPlaybackService::updatePlaybackPosition() {
    if (!isPlaying_ || !graph_ || !runStartFrame_) return;
    // A failed device ends the run through stop, so the delegate hears playbackDidStop.
    if (output_.hasFailed()) {
        logger_.warn("Audio device failed; playback stopped");
        stop();
        return;
    }
    const int rate = graph_->sampleRate();
    const std::int64_t played = graph_->renderedFrame() - *runStartFrame_;
    // A track is done once its last region has been rendered.
    if (!ignoringCompletions_) {
        for (const auto& track : trackAudios_)
            if (!completedTracks_.contains(track.trackID) && played >= track.endFrame) completedTracks_.insert(track.trackID);
        if (completedTracks_.size() >= trackAudios_.size()) {
            handlePlaybackFinished();
            return;
        }
    }
    // Before the graph reaches the run's start frame there is nothing to report.
    if (played <= 0) return;
    const double elapsed = static_cast<double>(played) / rate;
    const double computed = std::min(totalDuration_, seekOffset_ + elapsed);
    const bool playerClock = std::any_of(trackAudios_.begin(), trackAudios_.end(),
                                         [&](const TrackAudio& t) { return !completedTracks_.contains(t.trackID); });
    // The backward warning needs a drop of more than 50 ms while some track still plays; the
    // reported position itself never moves backward.
    if (playerClock && lastReportedPlaybackPosition_ - computed > 0.05) {
        logger_.warn([&] {
            return "playback position moved backward: " + fixedText(lastReportedPlaybackPosition_, 3) + "s -> " +
                   fixedText(computed, 3) + "s (seekOffset=" + fixedText(seekOffset_, 3) +
                   "s elapsed=" + fixedText(elapsed, 3) + "s)";
        });
    }
    const double position = std::max(computed, lastReportedPlaybackPosition_);
    currentPlaybackPosition_ = lastReportedPlaybackPosition_ = position;
    if (delegate) delegate->playbackPositionDidChange(position);
}

void AudioPlaybackService::handlePlaybackFinished() {
    // Does nothing when neither a run nor a pause exists, so a late queued check after stop
    // reports nothing twice.
    if (!isPlaying_ && !isPaused_) return;
    resetLevels();
    stopPlaybackTimer();
    isPlaying_ = isPaused_ = playsOnFromAPause_ = false;
    currentPlaybackPosition_ = lastReportedPlaybackPosition_ = 0;
    runStartFrame_.reset();
    clearOnsetDiagnostics();
    if (graph_) graph_->stop();
    if (streamer_) streamer_->clear();
    if (delegate) delegate->playbackDidStop();
}

// The graph's arming token lets pollLevels accept only an onset report from this arming, not one
// from an earlier run.
void AudioPlaybackService::armOnsetDiagnostics(const std::string& context) {
    if (!graph_) return;
    onsetArmedAt_ = std::chrono::steady_clock::now();
    onsetContext_ = context;
    onsetArming_ = graph_->armOnset();
}

void AudioPlaybackService::clearOnsetDiagnostics() {
    if (graph_) graph_->disarmOnset();
    onsetArming_ = 0;
    onsetContext_.clear();
}

void AudioPlaybackService::resetLevels() {
    meterTimer_.stop();
    if (graph_) graph_->setSpectrumWanted(false);
    trackLevels_.clear();
    masterLevel_ = StereoAudioLevel::silent;
    lastTrackLevelsDispatchTime_ = 0;
    lastMasterLevelDispatchTime_ = 0;
    clearOnsetDiagnostics();
    // The analyzer hears from an engine only while it plays: the run that ends clears it, once, and
    // an idle engine (another song's, a load) leaves alone what the playing one shows.
    const bool clearsSpectrum = std::exchange(feedsSpectrum_, false);
    // Queued on guard_, so the callbacks run after the current call returns and never after the
    // service is gone.
    QTimer::singleShot(0, &guard_, [this, clearsSpectrum] {
        // Nothing polls any more: the meters fall now rather than stay at the last reading.
        if (onLevelsUpdated) onLevelsUpdated({});
        if (onMasterLevelUpdated) onMasterLevelUpdated(StereoAudioLevel::silent);
        if (clearsSpectrum)
            if (const auto handler = spectrumHandler()) handler({});
    });
}

// Track levels are updated only for meters holding a new reading. Without a master reading the
// poll ends early, and the onset and spectrum wait for the next tick.
void AudioPlaybackService::pollLevels() {
    if (!graph_ || !isPlaying_) return;
    graph_->setSpectrumWanted(hasSpectrumHandler());
    bool anyTrack = false;
    for (const auto& track : trackAudios_) {
        TrackMeter m;
        if (track.controls->meter.read(m)) {
            trackLevels_[track.trackID] = {levelDecibels(m.rms), levelDecibels(m.peak)};
            anyTrack = true;
        }
    }
    if (anyTrack) {
        const double t = now();
        if (t - lastTrackLevelsDispatchTime_ >= kLevelMeteringInterval) {
            lastTrackLevelsDispatchTime_ = t;
            if (onLevelsUpdated) onLevelsUpdated(trackLevels_);
        }
    }
    StereoMeter m;
    if (!graph_->readMasterMeter(m)) return;
    const StereoAudioLevel level{levelDecibels(m.leftRMS), levelDecibels(m.leftPeak), levelDecibels(m.rightRMS),
                                 levelDecibels(m.rightPeak)};
    masterLevel_ = level;
    OnsetReport onset;
    // The delay in ms is the report's steady-clock nanoseconds minus the arming time. Clearing the
    // token afterwards means each arming logs once.
    if (graph_->readOnset(onset) && onsetArming_ != 0 && onset.arming == onsetArming_) {
        const double delayMs =
            static_cast<double>(onset.steadyNanos -
                                std::chrono::duration_cast<std::chrono::nanoseconds>(onsetArmedAt_.time_since_epoch()).count()) /
            1e6;
        const std::string context = onsetContext_;
        logger_.info([&] {
            return "audible onset: context=" + context + " delay=" + fixedText(delayMs, 3) + "ms peaks(L=" +
                   fixedText(levelDecibels(onset.leftPeak), 1) + "dB,R=" + fixedText(levelDecibels(onset.rightPeak), 1) +
                   "dB)";
        });
        onsetArming_ = 0;
        onsetContext_.clear();
    }
    const double t = now();
    // Master level and spectrum share one throttle timestamp, separate from the track levels'.
    if (t - lastMasterLevelDispatchTime_ < kLevelMeteringInterval) return;
    lastMasterLevelDispatchTime_ = t;
    if (onMasterLevelUpdated) onMasterLevelUpdated(level);
    if (const auto handler = spectrumHandler()) {
        // No window since the last one (the first poll of a run) is not silence.
        SpectrumWindow window;
        if (!graph_->readSpectrumWindow(window)) return;
        auto bands = spectrum_.bands(window.samples, graph_->sampleRate());
        if (!bands.empty()) handler(bands);
    }
}

} // namespace qv
