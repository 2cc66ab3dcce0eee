#pragma once

// An open song whose tracks and master carry installed plug-ins, played as the program plays them
// (the probes answer first, a plug-in not probed yet joins when its probe passes), and the GUI
// thread's longest stall while an edit and what it causes run.

#include "audio/AudioFileWriter.h"
#include "audio/AudioPlaybackService.h"
#include "audio/HostEffectFactory.h"
#include "audio/engine/AudioDevice.h"
#include "audio/engine/AudioOutput.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "project/ProjectServices.h"
#include "project/SongProject.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace qv::bench {

// Where the distribution installs plug-ins.
inline const std::string installedPluginPath = "/usr/local/lib/lv2:/usr/lib/lv2";

// A folder of its own under the temporary folder, removed with everything in it.
struct TempFolder {
    std::filesystem::path root;
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
        if (mkdtemp(pattern.data())) root = pattern;
    }
    ~TempFolder() {
        std::error_code error;
        std::filesystem::remove_all(root, error);
    }
};

// The catalogue of `searchPath` read as the program reads it (in the background, through its
// cache), with the program's probes; made once the catalogue is read.
struct ProbedCatalogue {
    ProbedCatalogue(std::string searchPath, std::filesystem::path cacheFile)
        : catalogue(PluginCatalogue::loadInBackground(std::move(searchPath), std::move(cacheFile))),
          availability(std::make_shared<BackgroundPluginAvailability>(
              *catalogue, PluginAvailability::Options{.probeProgram = QV_PLUGIN_PROBE})) {
        catalogue->waitUntilLoaded();
    }
    std::unique_ptr<PluginCatalogue> catalogue;
    std::shared_ptr<BackgroundPluginAvailability> availability;
};

// Runs `act` on the GUI thread, then the event loop until `done` says the work it caused has ended.
// Returns the longest time in seconds the loop went without running a 1 ms timer (the act
// included, as the user waits on it too), or nothing when `done` never came. `onTick` runs at each
// tick, as the views' own questions would.
inline std::optional<double> longestStall(const std::function<void()>& act, const std::function<bool()>& done,
                                          const std::function<void()>& onTick = {}, int limitMs = 60000) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), longest = 0;
    act();
    QEventLoop loop;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(1);
    bool finished = false;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
        if (onTick) onTick();
        if (done()) {
            finished = true;
            loop.quit();
        }
    });
    tick.start();
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    loop.exec();
    longest = std::max(longest, clock.nsecsElapsed() - last);
    if (!finished) return std::nullopt;
    return double(longest) / 1e9;
}

// Effects of mda-lv2 (scripts/packages installs it) on two audio tracks and the master: seven.
inline const std::vector<std::vector<std::string>>& benchChains() {
    static const std::vector<std::vector<std::string>> chains{
        {"http://drobilla.net/plugins/mda/Delay", "http://drobilla.net/plugins/mda/Overdrive"},
        {"http://drobilla.net/plugins/mda/Ambience", "http://drobilla.net/plugins/mda/Leslie"},
        {"http://drobilla.net/plugins/mda/Combo", "http://drobilla.net/plugins/mda/Detune",
         "http://drobilla.net/plugins/mda/Limiter"}}; // the last is the master's
    return chains;
}

class PluginSong {
public:
    // Returns once the song is prepared and every probe has answered, as it sits in the program a
    // while after it was opened; `error` says why when it cannot be.
    PluginSong(PluginCatalogue& catalogue, const std::shared_ptr<BackgroundPluginAvailability>& availability)
        : folder_(std::filesystem::temp_directory_path() / ("qv-bench-song-" + Uuid::random().toString())) {
        std::filesystem::create_directories(folder_ / "audio");
        {
            std::vector<float> noise(48000 * 4 * 2);
            for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = 0.1f * std::sin(0.01f * float(i));
            AudioFileWriter writer(folder_ / "audio" / "f.wav",
                                   {AudioContainer::wav, SampleFormat::float32, {48000, 2}});
            writer.write(noise);
            writer.close();
        }
        HostEffectOptions options;
        options.availability = availability;
        options.deferUnprobed = true; // as the program plays
        engine_ = std::make_unique<AudioPlaybackService>(output_, hostEffects(catalogue, options));
        engine_->setEffectVersion(hostEffectsVersion(catalogue));
        SongProjectServices services;
        services.playback = engine_.get();
        services.midiPlayback = &noMIDIPlayback();
        project_ = SongProject::initNewSong("Bench", UserProfile{"bench-user", {}, {}, {}}, 120.0, services);
        project_->setOverrideStorageFolder(folder_);

        const auto& chains = benchChains();
        std::vector<DAWEvent> events;
        for (std::size_t t = 0; t + 1 < chains.size(); ++t) {
            const auto track = Uuid::random(), take = Uuid::random(), clip = Uuid::random();
            tracks_.push_back(track);
            events.push_back(DAWEvent::trackAdded{track, project_->id(), "T", int(t), 1.0, Date{1.0}, TrackColor::cyan});
            events.push_back(DAWEvent::takeAdded{take, track, "Take 1", 0.0});
            events.push_back(DAWEvent::clipAdded{clip, take, 0.0, 4.0});
            events.push_back(DAWEvent::fragmentAdded{Uuid::random(), clip, "f.wav", 0.0, 4.0});
        }
        const auto head = project_->dag().currentBranch()->headCommitID;
        project_->dag().addCommit(Commit::make({head}, "bench-user", std::move(events), "bench"));
        project_->updateCurrentState();
        for (std::size_t t = 0; t < chains.size(); ++t)
            for (const auto& uri : chains[t]) {
                std::optional<CatalogueEntry> entry;
                for (const auto& e : catalogue.components())
                    if (std::find(e.uris.begin(), e.uris.end(), uri) != e.uris.end()) entry = e;
                if (!entry) {
                    error = uri + " is not installed";
                    return;
                }
                const auto& d = entry->description;
                if (t + 1 < chains.size())
                    project_->addPlugin(tracks_[t], d.componentType, d.componentSubType, d.componentManufacturer, entry->name);
                else
                    project_->addMasterPlugin(d.componentType, d.componentSubType, d.componentManufacturer, entry->name);
            }
        for (const auto& [id, plugin] : project_->currentState().plugins)
            (plugin.isMaster() ? masterPlugins_ : trackPlugins_).push_back(id);
        project_->setIsLoaded(true);
        project_->preparePlaybackIfNeeded();
        if (!longestStall([] {}, [&] { return prepared() && availability->idle(); }))
            error = "the song was never prepared";
    }
    ~PluginSong() {
        project_.reset();
        engine_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    PluginSong(const PluginSong&) = delete;
    PluginSong& operator=(const PluginSong&) = delete;

    // The preparation of the last edit has ended.
    bool prepared() const { return !project_->isPlaybackPreparationPending() && engine_->isPrepared(); }
    SongProject& project() { return *project_; }
    const std::vector<Uuid>& trackPlugins() const { return trackPlugins_; }
    const std::vector<Uuid>& masterPlugins() const { return masterPlugins_; }
    std::size_t pluginCount() const { return trackPlugins_.size() + masterPlugins_.size(); }

    std::string error;

private:
    std::filesystem::path folder_;
    AudioOutput output_{std::make_unique<NullAudioDevice>(), {48000, 512, 2, 0}};
    std::unique_ptr<AudioPlaybackService> engine_;
    std::unique_ptr<SongProject> project_;
    std::vector<Uuid> tracks_, trackPlugins_, masterPlugins_;
};

} // namespace qv::bench
