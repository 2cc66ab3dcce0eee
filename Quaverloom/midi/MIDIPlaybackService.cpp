#include "MIDIPlaybackService.h"

#include "async/Async.h"
#include "audio/engine/LockFree.h"
#include "plugins/GMSampler.h"
#include "storage/UserDefaults.h"

#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {
// The lead between `play` and the first played frame, as the audio tracks have it.
constexpr double kStartDelay = 0.01;
constexpr std::uint32_t kBlockFrames = 1024;

const char* midiMessage(MIDIPlaybackError::Kind kind) {
    switch (kind) {
    case MIDIPlaybackError::Kind::engineNotInitialized: return "Audio engine is not initialized";
    case MIDIPlaybackError::Kind::soundFontNotFound: return "No sound font file found";
    case MIDIPlaybackError::Kind::samplerCreationFailed: return "Failed to create MIDI sampler";
    }
    return "";
}
} // namespace

MIDIPlaybackError::MIDIPlaybackError(Kind kind)
    : Error(midiMessage(kind))
    , kind_(kind) {}

// A track's block of events plus what the main thread sends it live. The block is cleared at the
// first write of each rendered block, so a track that left the plan never piles events up.
struct MIDIPlaybackService::TrackInput {
    MidiEventBlock block;
    std::int64_t blockFrame = -1; // render side
    SpscQueue<MidiEvent, 512> live;
    std::atomic<bool> allOff{false};
    std::shared_ptr<GMSampler> sampler; // the instrument when it is the sampler; set before publishing

    void begin(std::int64_t frameTime) noexcept {
        if (blockFrame == frameTime) return;
        blockFrame = frameTime;
        block.clear();
    }
};

namespace {
struct Run {
    std::uint64_t id = 0;
    std::uint64_t graphRun = 0; // the graph's run that sounds it: its notes end where that run ends
    MIDINoteScheduler scheduler;
    std::vector<std::shared_ptr<MIDIPlaybackService::TrackInput>> targets; // by scheduler track index
    std::int64_t startDeviceFrame = 0;
    bool aligned = false; // render side
    explicit Run(int rate)
        : scheduler(rate) {}
};
} // namespace

struct MIDIPlaybackService::Transport {
    struct Command {
        Run* run;
    };
    SpscQueue<Command, 64> commands;
    SpscQueue<Run*, 64> retired;
    Run* run = nullptr; // render side

    std::atomic<double> position{0.0};
    std::atomic<std::uint64_t> positionSeq{0};
    std::atomic<std::uint64_t> finishedRun{0};

    void retire(Run* old) noexcept {
        // A full queue (the main thread stalled for 64 plays) leaks the run rather than free here.
        if (old) retired.push(old);
    }

    ~Transport() {
        Command command;
        while (commands.pop(command)) delete command.run;
        Run* old = nullptr;
        while (retired.pop(old)) delete old;
        delete run;
    }
};

namespace {
// The plan's event source: live events first (frame 0), then the scheduled notes of this block.
class PlanEvents final : public BlockEventSource {
public:
    PlanEvents(std::shared_ptr<MIDIPlaybackService::Transport> transport,
               std::vector<std::shared_ptr<MIDIPlaybackService::TrackInput>> inputs)
        : transport_(std::move(transport))
        , inputs_(std::move(inputs)) {}

    void prepareBlock(GraphPlan&, const AudioGraph& graph, std::int64_t frameTime,
                      std::uint32_t frames) noexcept override {
        auto& t = *transport_;
        MIDIPlaybackService::Transport::Command command;
        while (t.commands.pop(command)) {
            t.retire(t.run);
            t.run = command.run;
        }
        for (const auto& input : inputs_) {
            input->begin(frameTime);
            if (input->allOff.exchange(false))
                for (int pitch = 0; pitch < 128; ++pitch) input->block.push(0, 0x80, static_cast<std::uint8_t>(pitch), 0);
            MidiEvent e;
            while (input->live.pop(e)) input->block.push(0, e.data[0], e.data[1], e.data[2]);
        }
        Run* run = t.run;
        if (!run) return;
        // A stopped run's notes go on to the end of its fade-out, where the graph resets the instruments.
        const std::int64_t end = graph.runEndFrame(run->graphRun);
        if (end <= frameTime) {
            t.retire(run);
            t.run = nullptr;
            return;
        }
        frames = static_cast<std::uint32_t>(std::min<std::int64_t>(frames, end - frameTime));
        const std::int64_t first = std::max<std::int64_t>(0, run->startDeviceFrame - frameTime);
        if (first >= frames) return;
        const std::int64_t songFrame = run->scheduler.startFrame() + frameTime + first - run->startDeviceFrame;
        if (!run->aligned) {
            // The samplers' blocks start on song frames that are multiples of theirs: a note then
            // sounds on the same song frame in playback and in the export, whatever the device did before.
            run->aligned = true;
            constexpr std::int64_t block = GMSampler::synthBlockFrames;
            const std::int64_t at = first + (block - songFrame % block) % block;
            for (const auto& target : run->targets)
                if (target && target->sampler) target->sampler->alignBlocks(at);
        }
        const auto tick = run->scheduler.tick(songFrame, frames - static_cast<std::uint32_t>(first), [&](const MIDINoteAction& a) {
            if (a.track >= run->targets.size() || !run->targets[a.track]) return; // a track without instrument
            auto& input = *run->targets[a.track];
            input.begin(frameTime);
            const bool on = a.kind == MIDINoteAction::Kind::noteOn;
            input.block.push(a.frame + static_cast<std::uint32_t>(first), on ? 0x90 : 0x80, a.pitch, on ? a.velocity : 0);
        });
        if (tick.position) {
            t.position.store(*tick.position, std::memory_order_relaxed);
            t.positionSeq.fetch_add(1, std::memory_order_release);
        }
        if (tick.finished) {
            t.finishedRun.store(run->id, std::memory_order_release);
            t.retire(run);
            t.run = nullptr;
        }
    }

private:
    std::shared_ptr<MIDIPlaybackService::Transport> transport_;
    std::vector<std::shared_ptr<MIDIPlaybackService::TrackInput>> inputs_;
};
} // namespace

MIDIPlaybackService::MIDIPlaybackService(AudioOutput& output, EffectFactory effects,
                                         std::vector<std::filesystem::path> bankSearchList)
    : output_(output)
    , effects_(std::move(effects))
    , bankSearchList_(std::move(bankSearchList))
    , transport_(std::make_shared<Transport>()) {
    pollTimer_.setInterval(1000 / 60);
    pollTimer_.callOnTimeout(&guard_, [this] { poll(); });
}

MIDIPlaybackService::~MIDIPlaybackService() {
    pollTimer_.stop();
    // The owner may be gone already: nothing is reported while the service winds down.
    reports_ = {};
    onLevelsUpdated_ = {};
    onMasterLevelUpdated_ = {};
    teardown();
    stopEngine();
}

void MIDIPlaybackService::ensureEngine() {
    if (graph_) return;
    // Whichever engine opens the program's one stream first opens it on the backend the user named.
    if (&output_ == &AudioOutput::shared() && !output_.device())
        if (auto backend = userDefaults().stringValue("audioBackend")) AudioOutput::setPreferredBackend(*backend);
    const auto failures = output_.ensureOpen();
    if (!output_.device()) throw MIDIPlaybackError(MIDIPlaybackError::Kind::engineNotInitialized);
    for (const auto& f : failures) logger_.warn([&] { return "Audio device failed: " + f; });
    graph_ = std::make_shared<AudioGraph>(output_.sampleRate(), kBlockFrames);
    applyMasterGain();
    publishPlan();
}

void MIDIPlaybackService::stopEngine() {
    if (graph_ && engineRunning_) {
        if (hostedBy_)
            hostedBy_->detachBus(graph_.get());
        else
            output_.removeGraph(graph_.get());
    }
    hostedBy_ = nullptr;
    engineRunning_ = false;
}

std::optional<std::filesystem::path> MIDIPlaybackService::soundBankFile() const {
    return GMSoundBank::find(bankSearchList_.empty() ? GMSoundBank::defaultSearchList() : bankSearchList_);
}

void MIDIPlaybackService::readSoundBankAhead(std::size_t synths) {
    if (readingBank_) return; // its end serves every track awaiting it
    const auto file = soundBankFile();
    if (!file) return installAwaitedSamplers(); // the built-in voice needs nothing read
    readingBank_ = true;
    // At the rate the engine will run: the device's once it is open, else the one it is opened for.
    const int rate = graph_ ? graph_->sampleRate() : output_.sampleRate();
    settle(
        QtConcurrent::run([file = *file, rate, synths] { GMSoundBank::prepare(file, rate, synths); }), &guard_,
        [this] {
            readingBank_ = false;
            installAwaitedSamplers();
        },
        [this](std::exception_ptr error) {
            // The tracks go on awaiting it: the next arming or take reads it again.
            readingBank_ = false;
            logger_.warn([&] { return "Could not read the sound bank: " + describeError(error); });
        });
}

void MIDIPlaybackService::installAwaitedSamplers() {
    for (const auto& [trackID, program] : std::exchange(awaitingBank_, {}))
        prepareTrackForMonitoring(trackID, program);
}

void MIDIPlaybackService::prepareTracksForMonitoringAhead(const std::vector<std::pair<Uuid, std::uint8_t>>& tracks) {
    std::size_t missing = 0;
    for (const auto& [trackID, program] : tracks)
        if (!tracks_.contains(trackID)) {
            awaitingBank_[trackID] = program;
            ++missing;
        }
    if (missing == 0) return;
    try {
        // The device opens now rather than when the take starts, and tells the synths their rate.
        ensureEngine();
    } catch (const std::exception& e) {
        logger_.warn([&] { return std::string("No audio device for the armed tracks yet: ") + e.what(); });
    }
    readSoundBankAhead(missing);
}

void MIDIPlaybackService::prepareTrackForMonitoring(const Uuid& trackID, std::uint8_t program) {
    if (tracks_.contains(trackID)) return;
    if (const auto file = soundBankFile(); file && !GMSoundBank::isSettled(*file)) {
        // Reading the bank here would hold the take's start (and the window) for seconds.
        awaitingBank_[trackID] = program;
        readSoundBankAhead(1);
        return;
    }
    try {
        createSamplerTrack(trackID, program);
    } catch (const std::exception& e) {
        logger_.warn([&] { return std::string("No monitoring sound for the track: ") + e.what(); });
    }
}

void MIDIPlaybackService::startEngineIfNeeded() {
    ensureEngine(); // throws when no device opens
    if (engineRunning_) return;
    if (host_ && host_->attachBus(graph_, output_))
        hostedBy_ = host_;
    else
        output_.addGraph(graph_.get());
    applyMasterGain();
    engineRunning_ = true;
}

void MIDIPlaybackService::applyMasterGain() {
    // Hosted, the song's master gain comes after the master chain, on the host.
    if (graph_) graph_->setMasterVolume(hostedBy_ ? 1.0f : masterVolume_);
}

void MIDIPlaybackService::setHostBus(AudioPlaybackServiceProtocol* host) {
    if (host == host_) return;
    const bool running = engineRunning_;
    stopEngine();
    host_ = host;
    if (running) startEngineIfNeeded();
}

void MIDIPlaybackService::restartEngine() {
    stopEngine();
    startEngineIfNeeded();
}

void MIDIPlaybackService::publishPlan() {
    if (!graph_ || loading_) return;
    auto plan = std::make_unique<GraphPlan>();
    std::vector<std::shared_ptr<TrackInput>> inputs;
    for (const auto& [id, nodes] : tracks_) {
        GraphTrack track;
        track.controls = nodes.controls;
        track.instrument = nodes.instrument;
        track.events = std::shared_ptr<MidiEventBlock>(nodes.input, &nodes.input->block);
        for (std::size_t k = 0; k < nodes.effects.size(); ++k)
            if (nodes.effects[k]) track.chain.push_back({nodes.effects[k], nodes.bypassed[k]});
        plan->tracks.push_back(std::move(track));
        inputs.push_back(nodes.input);
    }
    plan->eventSource = std::make_shared<PlanEvents>(transport_, std::move(inputs));
    graph_->publish(std::move(plan));
    graph_->collect();
}

std::shared_ptr<GMSampler> MIDIPlaybackService::makeSampler(std::uint8_t program, bool logFailure) {
    auto sampler = std::make_shared<GMSampler>(graph_->sampleRate(), kBlockFrames, bankSearchList_);
    if (sampler->hasBank())
        if (auto error = sampler->loadProgram(program); error && logFailure)
            logger_.error([&] { return "Failed to load sound font: " + *error; });
    return sampler;
}

std::shared_ptr<Processor> MIDIPlaybackService::makeUnit(const PluginPlaybackConfig& config, std::string& error) {
    EffectRequest request{config.componentType, config.componentSubType, config.componentManufacturer,
                          &config.presetData, graph_->sampleRate(), kBlockFrames, songFolder_};
    std::shared_ptr<Processor> unit;
    try {
        unit = effects_ ? effects_(request, error) : nullptr;
    } catch (const std::exception& e) {
        error = e.what();
    }
    if (!unit && error.empty()) error = "no processor";
    return unit;
}

void MIDIPlaybackService::createSamplerTrack(const Uuid& trackID, std::uint8_t program) {
    ensureEngine();
    // A track set up before is replaced whole: no second mixer is left behind.
    removeTrack(trackID);
    TrackNodes nodes;
    nodes.sampler = makeSampler(program, true);
    nodes.instrument = nodes.sampler;
    nodes.controls = std::make_shared<TrackControls>();
    nodes.input = std::make_shared<TrackInput>();
    nodes.input->sampler = nodes.sampler;
    tracks_[trackID] = std::move(nodes);
    publishPlan();
}

bool MIDIPlaybackService::setupTrack(const Uuid& trackID, const MIDITrackPlaybackConfig& config, bool withPlugins,
                                     std::uint64_t generation) {
    const bool plugins = withPlugins && config.usesPlugins();
    if (!plugins) {
        createSamplerTrack(trackID, config.program);
    } else {
        removeTrack(trackID);
        TrackNodes nodes;
        nodes.controls = std::make_shared<TrackControls>();
        nodes.input = std::make_shared<TrackInput>();
        if (config.instrumentPlugin) {
            std::string error;
            auto unit = makeUnit(*config.instrumentPlugin, error);
            if (generation != loadGeneration_) return false;
            if (unit && unit->channelCount() == 2) {
                nodes.instrument = std::move(unit);
            } else {
                if (unit) error = "the instrument has no stereo output";
                logger_.warn([&] { return "Failed to instantiate AUv3 instrument, falling back to GM sampler: " + error; });
            }
        }
        if (!nodes.instrument) {
            nodes.sampler = makeSampler(config.program, false);
            nodes.instrument = nodes.sampler;
            nodes.input->sampler = nodes.sampler;
        }
        for (const auto& effect : config.effectPlugins) {
            std::string error;
            auto unit = makeUnit(effect, error);
            if (generation != loadGeneration_) return false;
            if (!unit)
                logger_.warn([&] { return "Failed to instantiate effect plugin " + effect.pluginID.toString() + ": " + error; });
            // A failed effect keeps its slot, so every unit stays paired with its own configuration.
            nodes.effects.push_back(std::move(unit));
            nodes.configs.push_back(effect);
            nodes.bypassed.push_back(std::make_shared<std::atomic<bool>>(effect.isBypassed));
        }
        tracks_[trackID] = std::move(nodes);
    }
    auto& nodes = tracks_[trackID];
    nodes.controls->volume.store(config.volume);
    nodes.controls->pan.store(config.pan);
    return true;
}

void MIDIPlaybackService::loadSet(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, bool withPlugins) {
    const std::uint64_t generation = ++loadGeneration_;
    ensureEngine();
    stopEngine();
    // Every track is rebuilt, so all go first: the old samplers hand their synths back for reuse
    // before the new ones are made.
    tracks_.clear();
    publishPlan();
    loading_ = true;
    const struct Done {
        bool& flag;
        ~Done() { flag = false; }
    } done{loading_};
    for (const auto& [id, config] : tracks) {
        // A newer load ran while an instrument was made: it rebuilt the whole set and restarted the
        // engine, and the half-built track of this one is dropped with the stack.
        if (!setupTrack(id, config, withPlugins, generation)) throw MIDILoadCancelled();
    }
    loading_ = false;
    publishPlan();
    startEngineIfNeeded();
}

void MIDIPlaybackService::loadTracks(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks) {
    loadSet(tracks, false);
}

void MIDIPlaybackService::loadTracksWithPlugins(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks) {
    loadSet(tracks, true);
}

void MIDIPlaybackService::removeTrack(const Uuid& trackID) {
    awaitingBank_.erase(trackID); // a removed track is given no sampler once the bank is in
    const auto it = tracks_.find(trackID);
    if (it == tracks_.end()) return;
    tracks_.erase(it);
    publishPlan();
}

void MIDIPlaybackService::teardown() {
    stop();
    awaitingBank_.clear();
    tracks_.clear();
    publishPlan();
}

std::vector<Uuid> MIDIPlaybackService::trackIDs() const {
    std::vector<Uuid> ids;
    for (const auto& [id, nodes] : tracks_) ids.push_back(id);
    return ids;
}

std::vector<std::shared_ptr<Processor>> MIDIPlaybackService::effectUnits(const Uuid& trackID) const {
    const auto it = tracks_.find(trackID);
    return it == tracks_.end() ? std::vector<std::shared_ptr<Processor>>{} : it->second.effects;
}

bool MIDIPlaybackService::playsSampler(const Uuid& trackID) const {
    const auto it = tracks_.find(trackID);
    return it != tracks_.end() && it->second.sampler;
}

std::shared_ptr<GMSampler> MIDIPlaybackService::sampler(const Uuid& trackID) const {
    const auto it = tracks_.find(trackID);
    return it == tracks_.end() ? nullptr : it->second.sampler;
}

bool MIDIPlaybackService::setTrackNodeVolume(const Uuid& trackID, float volume) {
    const auto it = tracks_.find(trackID);
    if (it == tracks_.end()) return false;
    it->second.controls->volume.store(volume);
    return true;
}

bool MIDIPlaybackService::setTrackNodePan(const Uuid& trackID, float pan) {
    const auto it = tracks_.find(trackID);
    if (it == tracks_.end()) return false;
    it->second.controls->pan.store(std::clamp(pan, -1.0f, 1.0f));
    return true;
}

void MIDIPlaybackService::setProgram(const Uuid& trackID, std::uint8_t program) {
    const auto it = tracks_.find(trackID);
    if (it == tracks_.end() || !it->second.sampler || !it->second.sampler->hasBank()) return;
    if (auto error = it->second.sampler->loadProgram(program))
        logger_.error([&] { return "Failed to change program: " + *error; });
}

std::unordered_map<Uuid, double> MIDIPlaybackService::trackLatencies() const {
    std::unordered_map<Uuid, double> result;
    const double rate = graph_ ? graph_->sampleRate() : output_.sampleRate();
    for (const auto& [id, nodes] : tracks_) {
        double latency = nodes.sampler ? 0.0 : nodes.instrument->latencyFrames() / rate;
        for (std::size_t k = 0; k < nodes.effects.size(); ++k)
            if (nodes.effects[k] && !nodes.bypassed[k]->load()) latency += nodes.effects[k]->latencyFrames() / rate;
        result[id] = latency;
    }
    return result;
}

void MIDIPlaybackService::setCompensationOffsets(std::unordered_map<Uuid, double> offsets) {
    compensationOffsets_ = std::move(offsets);
}

void MIDIPlaybackService::setLevelHandlers(AudioPlaybackServiceProtocol::TrackLevelsHandler tracks,
                                           AudioPlaybackServiceProtocol::MasterLevelHandler master) {
    onLevelsUpdated_ = std::move(tracks);
    onMasterLevelUpdated_ = std::move(master);
}

std::optional<double> MIDIPlaybackService::heardTimeOfPosition(double position) const {
    if (!isPlaying_ || !runStartFrame_ || !std::isfinite(position)) return std::nullopt;
    const int rate = graph_ ? graph_->sampleRate() : output_.sampleRate();
    // Compensation lines every track up with the slowest chain, so all sound that much later.
    double delay = 0;
    for (const auto& [id, latency] : trackLatencies()) {
        const auto comp = compensationOffsets_.find(id);
        const double c = comp == compensationOffsets_.end() || !std::isfinite(comp->second) ? 0.0 : std::max(0.0, comp->second);
        delay = std::max(delay, c + latency);
    }
    if (hostedBy_) delay += hostedBy_->masterLatency();
    const std::int64_t frame = *runStartFrame_ + std::llround(position * rate) - std::llround(runPosition_ * rate) +
                               std::llround(delay * rate);
    const auto time = output_.timeOfFrame(frame);
    if (!time) return std::nullopt;
    const auto* device = output_.device();
    return *time + (device ? static_cast<double>(device->outputLatencyFrames()) / rate : 0.0);
}

void MIDIPlaybackService::setMasterVolume(float volume) {
    masterVolume_ = volume;
    applyMasterGain();
}

void MIDIPlaybackService::noteOn(const Uuid& trackID, std::uint8_t pitch, std::uint8_t velocity) {
    const auto it = tracks_.find(trackID);
    if (it == tracks_.end() || pitch > 127) return;
    it->second.input->live.push(MidiEvent{0, 3, {0x90, pitch, std::clamp<std::uint8_t>(velocity, 1, 127)}});
}

void MIDIPlaybackService::noteOff(const Uuid& trackID, std::uint8_t pitch) {
    const auto it = tracks_.find(trackID);
    if (it == tracks_.end() || pitch > 127) return;
    it->second.input->live.push(MidiEvent{0, 3, {0x80, pitch, 0}});
}

void MIDIPlaybackService::silenceTrack(const Uuid& trackID) {
    awaitingBank_.erase(trackID); // its monitoring is over: no sampler is wanted any more
    allNotesOff(trackID);
}

void MIDIPlaybackService::allNotesOff(const Uuid& trackID) {
    const auto it = tracks_.find(trackID);
    if (it != tracks_.end()) it->second.input->allOff.store(true);
}

void MIDIPlaybackService::sendAllNotesOff() {
    for (const auto& [id, nodes] : tracks_) nodes.input->allOff.store(true);
}

void MIDIPlaybackService::playAt(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, double position,
                                 std::optional<std::int64_t> startFrame) {
    // A run still playing fades out first, and the new one starts once it is silent.
    if (isPlaying_) endRun(true);
    removeMeterTaps();
    isPlaying_ = true;
    installMeterTaps();

    const int rate = graph_ ? graph_->sampleRate() : output_.sampleRate();
    auto run = std::make_unique<Run>(rate);
    run->id = ++runID_;
    // Equal times play in one order every time: tracks by id.
    std::vector<const std::pair<const Uuid, MIDITrackPlaybackConfig>*> entries;
    for (const auto& entry : tracks) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::vector<MIDITrackNotes> notes;
    for (const auto* entry : entries) {
        notes.push_back({entry->first, entry->second.notes});
        const auto nodes = tracks_.find(entry->first);
        run->targets.push_back(nodes == tracks_.end() ? nullptr : nodes->second.input);
    }
    UuidMap<double> offsets;
    for (const auto& [id, offset] : compensationOffsets_)
        if (std::isfinite(offset)) offsets[id] = offset;
    run->scheduler.play(notes, position, offsets);
    // A frame read long before this call may have been rendered already: never start in the past,
    // nor inside the fade-out of the run before.
    const std::int64_t now = output_.frameTime();
    run->startDeviceFrame = std::max({startFrame.value_or(now + std::llround(kStartDelay * rate)), now,
                                      graph_ ? graph_->quietFrame() : now});
    runStartFrame_ = run->startDeviceFrame;
    runPosition_ = position;
    reportedPositionSeq_ = transport_->positionSeq.load(std::memory_order_acquire);
    // The graph's run carries the fade-out (a run needs no fade-in: it strikes no note begun before
    // it). Its notes wait for it whichever command the render side takes up first.
    if (graph_) run->graphRun = graph_->start(run->startDeviceFrame);
    if (!transport_->commands.push({run.get()})) {
        logger_.warn("MIDI playback could not start: the engine is not taking commands");
        return;
    }
    run.release();
    pollTimer_.start();
}

std::optional<double> MIDIPlaybackService::endRun(bool fadeOut) {
    removeMeterTaps();
    isPlaying_ = false;
    pollTimer_.stop(); // nothing is read while stopped
    // The run's notes go on to the frame the graph's run ends on, the end of its fade-out, where
    // the instruments are reset.
    const auto reached = graph_ ? graph_->stop(fadeOut) : std::nullopt;
    const auto started = std::exchange(runStartFrame_, std::nullopt);
    if (!reached || !started) {
        sendAllNotesOff(); // no fade resets them
        return std::nullopt;
    }
    if (!fadeOut || *reached <= *started) sendAllNotesOff();
    const int rate = graph_->sampleRate();
    return static_cast<double>(std::llround(runPosition_ * rate) + *reached - *started) / rate;
}

void MIDIPlaybackService::stop() {
    const auto position = endRun(true);
    freeRetiredRuns();
    // Where the sound stopped, its fade-out included: a run started from there repeats nothing.
    if (position && reports_.positionDidChange) reports_.positionDidChange(*position);
    if (reports_.didStop) reports_.didStop();
}

void MIDIPlaybackService::freeRetiredRuns() {
    Run* old = nullptr;
    while (transport_->retired.pop(old)) delete old;
}

void MIDIPlaybackService::installMeterTaps() {
    tapped_.clear();
    for (const auto& [id, nodes] : tracks_) {
        TrackMeter stale;
        nodes.controls->meter.read(stale); // a reading from before this playback is not reported
        tapped_.emplace_back(id, nodes.controls);
    }
    if (graph_) {
        StereoMeter stale;
        graph_->readMasterMeter(stale);
    }
    metering_ = true;
}

void MIDIPlaybackService::removeMeterTaps() {
    metering_ = false;
    tapped_.clear();
    trackLevels_.clear();
    masterLevel_ = StereoAudioLevel::silent;
    if (onLevelsUpdated_) onLevelsUpdated_({});
    if (onMasterLevelUpdated_) onMasterLevelUpdated_(StereoAudioLevel::silent);
}

void MIDIPlaybackService::poll() {
    freeRetiredRuns();
    if (!isPlaying_) {
        pollTimer_.stop();
        return;
    }
    const auto seq = transport_->positionSeq.load(std::memory_order_acquire);
    if (seq != reportedPositionSeq_) {
        reportedPositionSeq_ = seq;
        if (reports_.positionDidChange) reports_.positionDidChange(transport_->position.load(std::memory_order_relaxed));
    }
    if (metering_) {
        bool any = false;
        for (const auto& [id, controls] : tapped_) {
            TrackMeter m;
            if (controls->meter.read(m)) {
                trackLevels_[id] = {levelDecibels(m.rms), levelDecibels(m.peak)};
                any = true;
            }
        }
        if (any && onLevelsUpdated_) onLevelsUpdated_(trackLevels_);
        StereoMeter m;
        if (graph_ && graph_->readMasterMeter(m)) {
            masterLevel_ = {levelDecibels(m.leftRMS), levelDecibels(m.leftPeak), levelDecibels(m.rightRMS),
                            levelDecibels(m.rightPeak)};
            if (onMasterLevelUpdated_) onMasterLevelUpdated_(masterLevel_);
        }
    }
    // Without a running engine nothing renders the notes: the playback ends rather than wait forever.
    if (!engineRunning_ || transport_->finishedRun.load(std::memory_order_acquire) == runID_) {
        // The last note has been played: its release and the effects' tails ring on.
        endRun(false);
        freeRetiredRuns();
        if (reports_.didStop) reports_.didStop();
        QTimer::singleShot(0, &guard_, [this] {
            if (reports_.didFinish) reports_.didFinish();
        });
    }
}

} // namespace qv
