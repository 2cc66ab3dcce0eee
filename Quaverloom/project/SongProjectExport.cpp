// Export of one track or of the mix: what the export service renders, gathered from the state.

#include "SongProject.h"

#include <algorithm>

#include "SoundSupport.h"
#include "midi/MIDIOfflineRender.h"

namespace qv {

namespace {

// When no exporter was injected, one default service is created on first use and shared by every
// later call.
std::shared_ptr<AudioExporting> exporterOf(const std::shared_ptr<AudioExporting>& exporter) {
    static const auto plain = std::make_shared<AudioExportService>();
    return exporter ? exporter : plain;
}

// Each plug-in becomes its component descriptor, bypass flag and preset, in the order the chain
// lists them.
std::vector<ExportPluginConfig> exportChain(const std::vector<Plugin>& chain) {
    std::vector<ExportPluginConfig> out;
    for (const auto& p : chain)
        out.push_back({p.componentDescription.componentType, p.componentDescription.componentSubType,
                       p.componentDescription.componentManufacturer, p.isBypassed, p.presetData});
    return out;
}

// One file-name component: separators, control characters and leading dots would let a name
// leave the folder it is saved in or hide the file.
std::string safeNamePart(std::string text) {
    // Each separator or control character becomes a dash: "a/b:c" turns into "a-b-c".
    for (char& c : text)
        if (c == '/' || c == ':' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '-';
    std::size_t dots = 0;
    while (dots < text.size() && text[dots] == '.') ++dots;
    std::fill_n(text.begin(), dots, '-');
    return text;
}

} // namespace

namespace {
// Fragments come only from unmuted clips on the given take, sorted by start time. The stable sort
// keeps the map's iteration order for equal starts.
std::vector<ExportFragment> takeFragments(const UuidMap<ProjectState::Clip>& activeClips,
                                          const sound::FragmentsByClip& fragments, const Uuid& takeID,
                                          const Logger& logger) {
    std::vector<ExportFragment> out;
    for (const auto& [id, clip] : activeClips) {
        if (clip.takeID != takeID || clip.isMuted) continue;
        for (const auto& piece : sound::playableFragments(fragments, clip, logger))
            out.push_back({piece.fileName, piece.startTime, piece.duration});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    return out;
}
} // namespace

// The checks throw while the job is being built, before any rendering. The job captures copies of
// what it needs, so it can run later.
SongProject::ExportJob SongProject::trackExportJob(const Uuid& trackID, const std::filesystem::path& destination) const {
    const auto tracks = currentState_.activeTracks();
    if (!tracks.contains(trackID)) throw ExportError(ExportError::Kind::noAudioToExport, "the track is deleted");
    const auto take = selectedTake(trackID);
    if (!take) throw ExportError(ExportError::Kind::noAudioToExport, "the track has no recording");
    auto fragments =
        takeFragments(currentState_.activeClips(), sound::fragmentsByClip(currentState_), take->id, logger);
    return [exporter = exporterOf(services_.exporter), fragments = std::move(fragments), folder = audioFolder(),
            destination, volume = tracks.at(trackID).volume](const ExportProgressHandler& progress) {
        exporter->exportTrack(fragments, folder, destination, volume, std::nullopt, progress);
    };
}

SongProject::ExportJob SongProject::mixExportJob(const std::filesystem::path& destination, bool applyPlugins) const {
    const auto tracks = currentState_.activeTracks();
    // When any track is soloed, only soloed tracks are mixed; muted tracks are skipped in every
    // case.
    const bool anySolo = std::any_of(tracks.begin(), tracks.end(), [](const auto& kv) { return kv.second.isSolo; });
    std::vector<ExportMixTrack> entries;
    const auto byClip = sound::fragmentsByClip(currentState_);
    const auto activeClips = currentState_.activeClips();
    for (const auto& [id, track] : tracks) {
        if (track.isMuted || (anySolo && !track.isSolo)) continue;
        const auto take = selectedTake(id);
        // Tracks with no selected take, or whose take has no playable fragments, are left out
        // without an error.
        if (!take) continue;
        auto fragments = takeFragments(activeClips, byClip, take->id, logger);
        if (fragments.empty()) continue;
        entries.push_back({id, std::move(fragments), track.volume, track.pan,
                           exportChain(sound::effectChain(currentState_, id)), {}});
    }
    // MIDI tracks sound through their instrument (and chain, when plug-ins apply), rendered block
    // by block with the mix on its clock: an all-MIDI song exports too.
    for (auto& [id, config] : buildPlaybackData().midiTracks) {
        const auto& track = tracks.at(id);
        if (track.isMuted || (anySolo && !track.isSolo)) continue;
        // Without plug-ins only the effect list is cleared; the instrument still renders the
        // notes.
        if (!applyPlugins) config.effectPlugins.clear();
        // Each MIDI track gets its own bus holding a copy of its config, rendered at the rate and
        // start frame the exporter supplies.
        auto bus = [id, config](int rate, std::int64_t startFrame, const EffectFactory& effects) {
            return midiExportBus({{id, config}}, rate, startFrame, effects);
        };
        entries.push_back({id, {}, track.volume, track.pan, {}, std::move(bus)});
    }
    // The message tells a song with no tracks apart from one whose every track was skipped.
    if (entries.empty())
        throw ExportError(ExportError::Kind::noAudioToExport,
                          tracks.empty() ? "the song has no tracks" : "every audible track is muted or empty");
    // The mix sounds as playback does: through the master chain at the master volume.
    return [exporter = exporterOf(services_.exporter), entries = std::move(entries), folder = audioFolder(),
            destination, applyPlugins, master = exportChain(sound::masterChain(currentState_)),
            volume = masterVolume_](const ExportProgressHandler& progress) {
        exporter->exportMix(entries, folder, destination, applyPlugins, master, volume, progress);
    };
}

void SongProject::exportTrack(const Uuid& trackID, const std::filesystem::path& destination,
                              const ExportProgressHandler& progress) {
    // The job is built and run at once on the calling thread, so its build errors and export
    // errors reach the caller alike.
    trackExportJob(trackID, destination)(progress);
}

void SongProject::exportMix(const std::filesystem::path& destination, bool applyPlugins,
                            const ExportProgressHandler& progress) {
    mixExportJob(destination, applyPlugins)(progress);
}

std::string SongProject::suggestedTrackExportFilename(const Uuid& trackID) const {
    const auto track = currentState_.tracks.find(trackID);
    // A track ID that is not found falls back to the name "Track".
    const std::string name = track == currentState_.tracks.end() ? "Track" : track->second.name;
    // A project "Demo" and a track "Bass/Lead" give "Demo - Bass-Lead.wav".
    return safeNamePart(displayName()) + " - " + safeNamePart(name) + ".wav";
}

std::string SongProject::suggestedMixExportFilename() const {
    return safeNamePart(displayName()) + " - Mix.wav";
}

} // namespace qv
