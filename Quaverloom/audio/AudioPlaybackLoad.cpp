// Loading a song into the playback service: reading its tracks and fragments, instantiating plug-ins,
// and building the engine graph and buses they play through.
#include "audio/AudioPlaybackService.h"
#include "AudioPlaybackParts.h"

#include "audio/AudioConverter.h"
#include "audio/AudioFile.h"
#include "model/NumberText.h"
#include "storage/SongFolderProvider.h"
#include "storage/StorageError.h"
#include "storage/UserDefaults.h"

#include "async/Async.h"

#include <QPromise>

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_set>

namespace qv {

using playbackparts::finiteOr;

namespace {

constexpr std::uint32_t kEffectBlockFrames = 1024;

// The same plug-in with the same state: an instance made for one plays the other. The bypass does
// not count, the engine switches it on the instance.
bool sameEffect(const PluginPlaybackConfig& a, const PluginPlaybackConfig& b) {
    return a.pluginID == b.pluginID && a.componentType == b.componentType && a.componentSubType == b.componentSubType &&
           a.componentManufacturer == b.componentManufacturer && a.presetData == b.presetData;
}

std::shared_ptr<Processor> makeEffect(const EffectFactory& effects, const PluginPlaybackConfig& config, int sampleRate,
                                      const std::filesystem::path& songFolder, std::string& error) {
    EffectRequest request{config.componentType, config.componentSubType, config.componentManufacturer,
                          &config.presetData, sampleRate, kEffectBlockFrames, songFolder};
    std::shared_ptr<Processor> p;
    try {
        p = effects ? effects(request, error) : nullptr;
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (!p && error.empty()) error = "no processor";
    return p;
}

} // namespace

void AudioPlaybackService::unload(const std::filesystem::path& songFolder,
                                  const std::vector<PluginPlaybackConfig>& masterPlugins) {
    // What is loaded now replaces a background preparation still waiting for its instances.
    if (background_) background_->waiting.reset();
    // A run stops and says so. A pause just ends: its owner keeps the paused playhead and plays on
    // from it, where a reported stop would rewind it to 0.
    if (isPlaying_) stop();
    else if (isPaused_) halt();
    resetLevels();
    teardownEngine();
    masterPluginNodes_.clear();
    masterPluginConfigs_ = masterPlugins;
    songFolder_ = songFolder;
    trackAudios_.clear();
    totalDuration_ = 0;
    completedTracks_.clear();
    compensationOffsets.clear();
    scheduledStartOffsets_.clear();
    isPlaying_ = isPaused_ = false;
    // An attached bus stays heard while the tracks load, and after a load that fails.
    if (!buses_.empty()) {
        ensureGraph();
        publishPlan(nullptr);
    }
}

AudioPlaybackService::ReadTracks
AudioPlaybackService::readTracks(const std::filesystem::path& songFolder,
                                 const std::unordered_map<Uuid, TrackPlaybackData>& tracks) {
    ReadTracks read;
    // A stable order: by track id.
    std::vector<const std::pair<const Uuid, TrackPlaybackData>*> entries;
    for (const auto& entry : tracks) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

    for (const auto* entry : entries) {
        const auto& [trackID, data] = *entry;
        TrackAudio track;
        track.trackID = trackID;
        for (const auto& fragment : data.fragments) {
            std::filesystem::path path;
            try {
                path = fragmentFilePath(songFolder, fragment.fileName);
            } catch (const UnsafePathError&) {
                // Names from synced history are never followed outside the audio folder.
                read.warnings.push_back("Fragment file not found: " + fragment.fileName);
                continue;
            }
            std::error_code ec;
            if (!std::filesystem::is_regular_file(path, ec)) {
                read.warnings.push_back("Fragment file not found: " + path.string());
                continue;
            }
            // A file whose length its header does not tell is decoded to its end here.
            AudioFile file = AudioFile::open(path);
            const double playable = std::clamp(finiteOr(fragment.duration, 0.0), 0.0, file.duration());
            const double start = finiteOr(fragment.startTime, 0.0);
            track.files.push_back({path, file.sampleRate(), file.frames(), start, playable});
            track.duration = std::max(track.duration, start + playable);
        }
        if (track.files.empty()) {
            read.warnings.push_back("No audio files found for track " + trackID.toString());
            continue;
        }
        track.volume = data.volume;
        track.pan = data.pan;
        track.pluginConfigs = data.plugins;
        track.controls = std::make_shared<TrackControls>();
        track.controls->volume.store(static_cast<float>(data.volume));
        track.controls->pan.store(static_cast<float>(data.pan));
        read.totalDuration = std::max(read.totalDuration, track.duration);
        read.tracks.push_back(std::move(track));
    }
    return read;
}

void AudioPlaybackService::installTracks(ReadTracks read) {
    for (const auto& warning : read.warnings) logger_.warn(warning);
    trackAudios_ = std::move(read.tracks);
    totalDuration_ = read.totalDuration;
    logger_.info([&] {
        return "loadTracks complete: " + std::to_string(trackAudios_.size()) +
               " tracks loaded, totalDuration=" + fixedText(totalDuration_, 2) + "s";
    });
}

void AudioPlaybackService::loadTracks(const std::filesystem::path& songFolder,
                                      const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                                      const std::vector<PluginPlaybackConfig>& masterPlugins) {
    unload(songFolder, masterPlugins);
    installTracks(readTracks(songFolder, tracks));
}

void AudioPlaybackService::prepare(const std::filesystem::path& songFolder,
                                   const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                                   const std::vector<PluginPlaybackConfig>& masterPlugins) {
    loadTracks(songFolder, tracks, masterPlugins);
    finishPreparation(songFolder, tracks, masterPlugins);
}

void AudioPlaybackService::finishPreparation(const std::filesystem::path& songFolder,
                                             const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                                             const std::vector<PluginPlaybackConfig>& masterPlugins) {
    if (trackAudios_.empty()) {
        logger_.warn("prepare skipped: no tracks with audio files on disk");
        // An attached bus still plays through the master chain.
        instantiatePlugins();
        if (!buses_.empty()) buildEngine();
        return;
    }
    instantiatePlugins();
    buildEngine();
    isPrepared_ = true;
    preparedFor_ = PreparedSound{songFolder, tracks, masterPlugins};
    logger_.info("prepare complete: engine built and running, ready for instant playback");
}

bool AudioPlaybackService::isPreparedFor(const std::filesystem::path& songFolder,
                                         const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                                         const std::vector<PluginPlaybackConfig>& masterPlugins) const {
    return isPrepared_ && preparedFor_ && preparedFor_->songFolder == songFolder &&
           preparedFor_->masterPlugins == masterPlugins && soundsAlike(preparedFor_->tracks, tracks);
}

void AudioPlaybackService::instantiatePlugins() {
    waitForEffectJob();
    keepEffectsFor(songFolder_);
    const int rate = effectSettings_->sampleRate;
    std::unordered_map<Uuid, MadeEffect> kept;
    auto make = [&](const PluginPlaybackConfig& config, std::string& error) -> std::shared_ptr<Processor> {
        // One instance plays in one place: a plug-in id met twice gets a second one.
        const bool taken = kept.contains(config.pluginID);
        if (const auto* found = taken ? nullptr : keptEffect(config)) {
            kept.emplace(config.pluginID, MadeEffect{config, found->processor, {}});
            return found->processor;
        }
        if (const auto failed = failedEffects_.find(config.pluginID);
            !taken && failed != failedEffects_.end() && sameEffect(failed->second.config, config)) {
            error = failed->second.error;
            return nullptr;
        }
        auto p = makeEffect(effects_, config, rate, songFolder_, error);
        if (p && !taken) kept.emplace(config.pluginID, MadeEffect{config, p, {}});
        return p;
    };
    for (auto& track : trackAudios_) {
        track.pluginNodes.clear();
        track.bypassFlags.clear();
        std::vector<PluginPlaybackConfig> made; // paired with the nodes
        for (const auto& config : track.pluginConfigs) {
            std::string error;
            auto node = make(config, error);
            if (!node) {
                logger_.warn([&] { return "Failed to instantiate plugin " + config.pluginID.toString() + ": " + error; });
                continue;
            }
            track.pluginNodes.push_back(std::move(node));
            track.bypassFlags.push_back(std::make_shared<std::atomic<bool>>(config.isBypassed));
            made.push_back(config);
        }
        track.pluginConfigs = std::move(made);
    }
    masterPluginNodes_.clear();
    for (const auto& config : masterPluginConfigs_) {
        if (config.isBypassed) {
            // Out of the chain, but its instance is kept for when it is enabled again.
            if (const auto* found = keptEffect(config); found && !kept.contains(config.pluginID))
                kept.emplace(config.pluginID, *found);
            continue;
        }
        std::string error;
        auto node = make(config, error);
        if (!node) {
            logger_.warn([&] { return "Failed to instantiate master plugin " + config.pluginID.toString() + ": " + error; });
            continue;
        }
        masterPluginNodes_.push_back(std::move(node));
    }
    // The others go with the plan that still plays them; their last holder hands them to a thread
    // that frees them.
    keptEffects_ = std::move(kept);
    failedEffects_.clear();
}

void AudioPlaybackService::keepEffectsFor(const std::filesystem::path& songFolder) {
    EffectSettings settings{output_.sampleRate(), songFolder, effectVersion_ ? effectVersion_() : 0};
    if (effectSettings_ == settings) return;
    effectSettings_ = std::move(settings);
    keptEffects_.clear();
    failedEffects_.clear();
}

const AudioPlaybackService::MadeEffect* AudioPlaybackService::keptEffect(const PluginPlaybackConfig& config) const {
    const auto found = keptEffects_.find(config.pluginID);
    return found != keptEffects_.end() && sameEffect(found->second.config, config) ? &found->second : nullptr;
}

std::vector<PluginPlaybackConfig>
AudioPlaybackService::effectsToMake(const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                                    const std::vector<PluginPlaybackConfig>& masterPlugins) const {
    std::vector<PluginPlaybackConfig> wanted;
    std::unordered_set<Uuid> seen;
    const auto want = [&](const PluginPlaybackConfig& config) {
        if (!seen.insert(config.pluginID).second || keptEffect(config)) return;
        const auto failed = failedEffects_.find(config.pluginID);
        if (failed == failedEffects_.end() || !sameEffect(failed->second.config, config)) wanted.push_back(config);
    };
    for (const auto& [id, track] : tracks)
        if (!track.fragments.empty())
            for (const auto& config : track.plugins) want(config);
    for (const auto& config : masterPlugins)
        if (!config.isBypassed) want(config);
    return wanted;
}

void AudioPlaybackService::prepareInBackground(const std::filesystem::path& songFolder,
                                               const std::unordered_map<Uuid, TrackPlaybackData>& tracks,
                                               const std::vector<PluginPlaybackConfig>& masterPlugins,
                                               PreparationDone done) {
    if (!background_) background_ = std::make_unique<BackgroundPreparation>();
    background_->waiting = BackgroundPreparation::Preparation{songFolder, tracks, masterPlugins, std::move(done),
                                                              ++background_->requests};
    advanceBackgroundPreparation();
}

bool AudioPlaybackService::isPreparingInBackground() const {
    return background_ && (background_->waiting || background_->running);
}

void AudioPlaybackService::advanceBackgroundPreparation() {
    auto& background = *background_;
    if (!background.waiting || background.running) return;
    const auto& waiting = *background.waiting;
    keepEffectsFor(waiting.songFolder);
    chooseBackend();
    background.running = true;
    const auto job = ++background.jobs;
    auto promise = std::make_shared<QPromise<BackgroundWork>>();
    promise->start();
    background.job = promise->future();
    // The output outlives the service, which joins the worker before it goes.
    background.worker.start([promise, output = &output_, request = waiting.request, folder = waiting.songFolder,
                             tracks = waiting.tracks, wanted = effectsToMake(waiting.tracks, waiting.masterPlugins),
                             effects = effects_, rate = effectSettings_->sampleRate,
                             effectFolder = effectSettings_->songFolder] {
        BackgroundWork work;
        work.request = request;
        try {
            work.openFailures = output->ensureOpen();
        } catch (...) {
            // Opened again, and failed in words, by the engine's build.
        }
        try {
            work.read = readTracks(folder, tracks);
        } catch (...) {
            work.readError = std::current_exception();
        }
        for (const auto& config : wanted) {
            MadeEffect effect{config, nullptr, {}};
            effect.processor = makeEffect(effects, config, rate, effectFolder, effect.error);
            work.made.push_back(std::move(effect));
        }
        promise->addResult(std::move(work));
        promise->finish();
    });
    settle(
        background.job, &guard_,
        [this, job](const BackgroundWork& work) {
            // Taken already by a preparation that could not wait.
            if (!background_->running || job != background_->jobs) return;
            finishBackgroundWork(work);
        },
        [this, job](const std::exception_ptr& error) {
            if (!background_->running || job != background_->jobs) return;
            background_->running = false;
            if (auto waiting = std::exchange(background_->waiting, std::nullopt)) waiting->done(error);
        });
}

void AudioPlaybackService::finishBackgroundWork(const BackgroundWork& work) {
    auto& background = *background_;
    takeMadeEffects(work.made);
    reportOpen(work.openFailures);
    if (!background.waiting) return; // a load came first
    // A newer preparation came while this one read: the files are read again for it, and only the
    // instances it still lacks are made. So are those made for settings that changed meanwhile.
    keepEffectsFor(background.waiting->songFolder);
    if (background.waiting->request != work.request ||
        !effectsToMake(background.waiting->tracks, background.waiting->masterPlugins).empty())
        return advanceBackgroundPreparation();
    // A run started meanwhile is never cut off: what it plays stays, and the instances made wait for
    // the next preparation.
    if (isPlaying_) {
        background.waiting.reset();
        return;
    }
    auto preparation = std::move(*background.waiting);
    background.waiting.reset();
    try {
        unload(preparation.songFolder, preparation.masterPlugins);
        if (work.readError) std::rethrow_exception(work.readError);
        installTracks(*work.read);
        finishPreparation(preparation.songFolder, preparation.tracks, preparation.masterPlugins);
    } catch (...) {
        preparation.done(std::current_exception());
        return;
    }
    preparation.done(nullptr);
}

void AudioPlaybackService::takeMadeEffects(const std::vector<MadeEffect>& made) {
    background_->running = false;
    // The job's own copy of its result would hold the instances (and through them their plug-in
    // world) until the next job, whatever the song lets go of meanwhile.
    background_->job = {};
    for (const auto& effect : made) {
        const auto id = effect.config.pluginID;
        if (effect.processor) keptEffects_.insert_or_assign(id, effect);
        else failedEffects_.insert_or_assign(id, effect);
    }
}

void AudioPlaybackService::waitForEffectJob() {
    if (!background_ || !background_->running) return;
    try {
        takeMadeEffects(background_->job.result().made); // waits for it
    } catch (...) {
        background_->running = false; // what it made is lost; made again when wanted
    }
}

void AudioPlaybackService::chooseBackend() {
    if (&output_ == &AudioOutput::shared() && !output_.device())
        if (auto backend = userDefaults().stringValue("audioBackend")) AudioOutput::setPreferredBackend(*backend);
}

void AudioPlaybackService::reportOpen(const std::vector<std::string>& failures) {
    if (failures.empty() || !output_.device()) return;
    logger_.warn([&] {
        std::string text = "No audio device opened, playing to the " + output_.device()->name() + " device:";
        for (const auto& f : failures) text += " " + f + ";";
        return text;
    });
}

void AudioPlaybackService::ensureGraph() {
    if (graph_) return;
    chooseBackend();
    reportOpen(output_.ensureOpen());
    if (!output_.device()) throw PlaybackError(PlaybackError::Kind::engineSetupFailed);
    graph_ = std::make_unique<AudioGraph>(output_.sampleRate(), 1024);
    auto* manual = dynamic_cast<ManualAudioDevice*>(output_.device());
    streamer_ = std::make_unique<FragmentStreamer>(graph_->sampleRate(), manual ? FragmentStreamer::Mode::manual
                                                                              : FragmentStreamer::Mode::thread);
    if (manual) {
        // Offline and test devices render when asked: the reader runs just before each block.
        manual->addBlockHook([weak = std::weak_ptr<bool>(alive_), this] {
            if (weak.lock() && streamer_) streamer_->pump();
        });
    }
    graph_->setMasterVolume(masterVolume_);
    output_.addGraph(graph_.get());
}

void AudioPlaybackService::buildEngine() {
    if (trackAudios_.empty() && buses_.empty()) {
        logger_.warn("buildEngine skipped: no tracks loaded");
        return;
    }
    ensureGraph();
    publishPlan(nullptr);
    graph_->setMasterVolume(masterVolume_);
}

void AudioPlaybackService::publishPlan(const std::vector<std::shared_ptr<PlayerFeed>>* feeds) {
    auto plan = std::make_unique<GraphPlan>();
    for (std::size_t i = 0; i < trackAudios_.size(); ++i) {
        auto& track = trackAudios_[i];
        GraphTrack t;
        t.controls = track.controls;
        if (feeds) t.feed = (*feeds)[i];
        for (std::size_t k = 0; k < track.pluginNodes.size(); ++k)
            t.chain.push_back({track.pluginNodes[k], track.bypassFlags[k]});
        plan->tracks.push_back(std::move(t));
    }
    for (const auto& node : masterPluginNodes_) plan->masterChain.push_back({node, nullptr});
    plan->inputs = buses_;
    graph_->publish(std::move(plan));
}

void AudioPlaybackService::republishBuses() {
    if (!graph_) return;
    // The tracks and their feeds stay as they are: a bus coming or going does not stop the audio.
    const GraphPlan* current = graph_->currentPlan();
    auto plan = current ? std::make_unique<GraphPlan>(*current) : std::make_unique<GraphPlan>();
    plan->inputs = buses_;
    graph_->publish(std::move(plan));
}

bool AudioPlaybackService::attachBus(const std::shared_ptr<AudioGraph>& bus, const AudioOutput& output) {
    if (!bus || &output != &output_) return false;
    if (std::find(buses_.begin(), buses_.end(), bus) != buses_.end()) return true;
    try {
        ensureGraph();
    } catch (const std::exception&) {
        return false;
    }
    if (bus->sampleRate() != graph_->sampleRate()) return false;
    buses_.push_back(bus);
    republishBuses();
    return true;
}

void AudioPlaybackService::detachBus(const AudioGraph* bus) {
    const auto it = std::find_if(buses_.begin(), buses_.end(), [bus](const auto& b) { return b.get() == bus; });
    if (it == buses_.end()) return;
    buses_.erase(it);
    if (!graph_) return;
    republishBuses();
    // Wait out the block that may still render the bus (a stalled device is given up on).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (graph_->collect() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void AudioPlaybackService::prepareMasterBus(const std::vector<PluginPlaybackConfig>& masterPlugins) {
    loadTracks({}, {}, masterPlugins);
    instantiatePlugins();
    if (!buses_.empty()) buildEngine();
}

} // namespace qv
