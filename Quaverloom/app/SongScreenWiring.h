#pragma once

// The pieces the shell plugs into each song screen and song project: the timeline canvas (with the
// piano roll behind it), the sharing and merge-request sheets, each track's recorded input channel,
// and the plug-in availability probes.

#include <QPointer>
#include <QSettings>

#include <filesystem>
#include <functional>
#include <memory>

#include "audio/engine/AudioOutput.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "project/ProjectServices.h"
#include "song/SongDetailView.h"

namespace qv {

class AudioOutput;
class BackgroundPluginAvailability;
class TrackInputSettingsStore;

// The song screen's timeline pane: the real canvas over the song, saving through the screen's
// callback for as long as the song is alive, with input channels from `store`; its track headers
// open the chain editor and the instrument picker over the plug-ins of `catalogue`.
SongDetailView::TimelineFactory songTimelineFactory(TrackInputSettingsStore* store,
                                                    PluginCatalogue& catalogue = programPluginCatalogue());

// The master strip's effects button: the master chain editor in a popover.
SongDetailView::MasterChainOpener masterChainOpener(PluginCatalogue& catalogue);

// The song screen's "Share" sheet and "Merge Requests" list over the program's sharing and review
// clients; a new request can be proposed from the list only when the screen allows it. Signed out
// (`signedIn` false) both explain that they need an account.
SongDetailView::CollabSheets collaborationSheets(std::function<bool()> signedIn);

// True once `output` has opened on the null device (no sound server, no card): it plays silently.
bool playsToNullDevice(const AudioOutput& output);

// Each track records the channel the user chose for it in `store`.
std::function<std::int64_t(const Uuid&)> inputChannelLookup(TrackInputSettingsStore& store);

// The songs' mix settings in an INI file, one group per song id.
class SongMixSettingsFile : public SongMixSettings {
public:
    explicit SongMixSettingsFile(const std::filesystem::path& file);
    ~SongMixSettingsFile() override;
    // Beside the track input settings.
    static std::filesystem::path defaultLocation();
    std::optional<double> masterVolume(const Uuid& songID) const override;
    void setMasterVolume(const Uuid& songID, double gain) override;

private:
    std::unique_ptr<QSettings> settings_;
};

// The rate and block size `output` runs at (or will open at), as the plug-ins made outside playback
// take them: the probes and the editors. Answers on the main thread only, where the device opens,
// and nothing elsewhere.
std::function<std::optional<PluginAvailability::Session>()> outputSession(AudioOutput& output);

// Answers the song projects from the probes without blocking; once a probe brings news, or a
// rescan of the plug-in folders ends, `onChange` runs on the main thread so the open songs ask
// again. The probes run at the rate and block size of `output`, which playback plays through.
class ProbedPluginAvailability : public PluginAvailabilityChecking {
public:
    ProbedPluginAvailability(PluginCatalogue& catalogue, std::filesystem::path probeProgram,
                             AudioOutput& output = AudioOutput::shared());
    ~ProbedPluginAvailability() override;
    // Replaces the handler; main thread only.
    void setChangeHandler(std::function<void()> onChange);
    std::unordered_set<Uuid> unavailablePlugins(const UuidMap<Plugin>& plugins) override;
    std::uint64_t catalogueVersion() const override;
    BackgroundPluginAvailability& probes() { return *probes_; }
    // For a holder that may ask after this object is gone (an editor's load on a pool thread): it
    // then gets answers at once, none of them a probe's.
    std::shared_ptr<BackgroundPluginAvailability> sharedProbes() const { return probes_; }

private:
    struct Relay;
    PluginCatalogue& catalogue_;
    std::shared_ptr<Relay> relay_;
    std::uint64_t catalogueHandler_ = 0;
    std::shared_ptr<BackgroundPluginAvailability> probes_;
};

// The probe program built beside the running executable.
std::filesystem::path pluginProbeBesideExecutable();

} // namespace qv
