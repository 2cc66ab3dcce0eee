#pragma once

// A song for the timeline's view tests: a real SongProject in a temporary folder, audio imported
// from generated files, MIDI clips with notes, and a count of the screen's save calls.

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>

#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "project/SongProject.h"
#include "timeline/TimelineGeometry.h"
#include "timeline/TimelineSection.h"

namespace qv::test {

inline const UserProfile kTimelineUser{"user-1", std::nullopt, std::nullopt, std::nullopt};

// A sine tone of `seconds` in WAV or FLAC, by the file's suffix.
inline std::filesystem::path writeTone(const std::filesystem::path& path, double seconds, double frequency = 440) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = (path.extension() == ".flac" ? SF_FORMAT_FLAC : SF_FORMAT_WAV) | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw std::runtime_error("cannot write " + path.string());
    std::vector<float> samples(static_cast<std::size_t>(seconds * info.samplerate));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * frequency * static_cast<double>(i) / info.samplerate));
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
    return path;
}

// Every plug-in the song names counts as not installed.
struct NothingInstalled : PluginAvailabilityChecking {
    std::unordered_set<Uuid> unavailablePlugins(const UuidMap<Plugin>& plugins) override {
        std::unordered_set<Uuid> ids;
        for (const auto& [id, plugin] : plugins)
            ids.insert(id);
        return ids;
    }
};

struct TimelineSong {
    NothingInstalled plugins;
    TempDir dir;
    std::unique_ptr<SongProject> project;
    int saves = 0;

    explicit TimelineSong(double tempo = 120, bool pluginsMissing = false) {
        SongProjectServices services;
        if (pluginsMissing) services.plugins = &plugins;
        project = SongProject::initNewSong("Fixture", kTimelineUser, tempo, services);
        project->setOverrideStorageFolder(dir.path() / "song");
    }

    std::vector<ProjectState::Track> tracks() const { return timeline::displayedTracks(project->currentState()); }
    Uuid track(std::size_t displayIndex) const { return tracks().at(displayIndex).id; }
    std::filesystem::path tone(double seconds, const std::string& name = "tone.wav") {
        return writeTone(dir.path() / name, seconds);
    }
    // The first clip of a track's selected take that starts at `start`.
    std::optional<ProjectState::Clip> clipAt(const Uuid& track, double start) const {
        for (const auto& c : project->clipsForTrack(track))
            if (std::abs(c.startTime - start) < 1e-6) return c;
        return std::nullopt;
    }

    // Runs the loop until the dropped files are imported (each converts on a worker) and saved.
    void finishImports() const {
        const QDeadlineTimer deadline(60000);
        while (project->audioImport() && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    // Fixture events committed straight into the history, as a stored or synced song would hold them.
    void seed(std::vector<DAWEvent> events) {
        const auto branch = project->dag().currentBranch();
        project->dag().addCommit(Commit::make({branch->headCommitID}, kTimelineUser.id, std::move(events), "seed"));
        project->updateCurrentState();
    }

    std::unique_ptr<TimelineSection> section(bool readOnly = false, TimelineHooks hooks = {}) {
        TimelineSection::Options options;
        options.onSave = [this](SongProject&) { ++saves; };
        options.isReadOnly = readOnly;
        options.hooks = std::move(hooks);
        auto view = std::make_unique<TimelineSection>(*project, std::move(options));
        view->resize(1200, 760);
        view->show();
        QCoreApplication::processEvents();
        return view;
    }
};

// Sixteen tracks: fourteen audio tracks with a clip or two each, and two MIDI tracks with notes.
inline void fillSixteenTracks(TimelineSong& song) {
    const auto shortTone = song.tone(2.0, "short.wav");
    const auto longTone = song.tone(6.0, "long.wav");
    for (int i = 0; i < 14; ++i)
        song.project->addTrack("Track " + std::to_string(i + 1) + (i == 3 ? " <b>bold?</b> & co" : ""), 0.8);
    song.project->addMIDITrack("Keys", 0, 0, 0.8);
    song.project->addMIDITrack("Bass line", 1, 33, 0.8);
    const auto tracks = song.tracks();
    for (int i = 0; i < 14; ++i) {
        song.project->importAudio(i % 2 ? longTone : shortTone, tracks[static_cast<std::size_t>(i)].id, i * 1.5);
        if (i % 3 == 0) song.project->importAudio(shortTone, tracks[static_cast<std::size_t>(i)].id, 12 + i);
    }
    // One muted clip and one deleted clip.
    song.project->toggleClipMute(song.project->clipsForTrack(tracks[1].id).front().id);
    song.project->deleteClip(song.project->clipsForTrack(tracks[3].id).back().id);
    for (std::size_t m : {14u, 15u}) {
        const auto clip = song.project->createMIDIClip(tracks[m].id, m == 14 ? 2 : 6, 8);
        for (int n = 0; n < 24; ++n)
            song.project->addMIDINote(*clip, 36 + (n * 7) % 80, 100, n * 0.33, 0.25, 0);
    }
}

} // namespace qv::test
