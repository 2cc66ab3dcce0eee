/*
 * Renders MIDI tracks through a full playback engine driven by hand instead of by an audio device.
 * midiExportBus builds the engine, starts it at song time 0 and returns its bus with a frame count
 * and an owner that keeps the engine and its output alive. renderMIDITracksOffline pulls that bus
 * in 1024-frame blocks into two float buffers.
 */
#include "MIDIOfflineRender.h"

#include "MIDIPlaybackService.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {
double lastNoteEnd(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks) {
    // Skips notes with a non-finite start or duration and counts negative durations as zero; the
    // result is never below 0.
    double end = 0.0;
    for (const auto& [id, track] : tracks)
        for (const auto& note : track.notes)
            if (std::isfinite(note.startTime) && std::isfinite(note.duration))
                end = std::max(end, note.startTime + std::max(0.0, note.duration));
    return end;
}

// An engine on an output nobody renders: whoever holds its bus drives it.
struct DrivenEngine {
    std::unique_ptr<AudioOutput> output;
    std::unique_ptr<MIDIPlaybackService> engine;
};
} // namespace

ExportBus midiExportBus(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, int sampleRate,
                        std::int64_t startFrame, EffectFactory effects, std::vector<std::filesystem::path> bankSearchList,
                        double tailSeconds) {
    const double end = lastNoteEnd(tracks);
    // An empty bus has a null graph, which is what callers check.
    if (end <= 0.0) return {};
    auto driven = std::make_shared<DrivenEngine>();
    driven->output = std::make_unique<AudioOutput>(std::make_unique<ManualAudioDevice>(),
                                                   DeviceConfig{sampleRate, 1024, 2, 0});
    driven->engine =
        std::make_unique<MIDIPlaybackService>(*driven->output, std::move(effects), std::move(bankSearchList));
    // Tracks and their plugins are loaded before playback starts.
    driven->engine->loadTracksWithPlugins(tracks);
    driven->engine->playAt(tracks, 0.0, startFrame);
    ExportBus bus;
    bus.graph = driven->engine->bus();
    // For example, a last note ending at 3.2 s with a 2 s tail at 48000 Hz gives ceil(5.2 × 48000)
    // = 249600 frames; a negative tail counts as 0.
    bus.frames = static_cast<std::int64_t>(std::ceil((end + std::max(0.0, tailSeconds)) * sampleRate));
    // The graph is copied out before the move; the shared owner keeps engine and output alive for
    // as long as the bus is held.
    bus.owner = std::move(driven);
    return bus;
}

RenderedMIDI renderMIDITracksOffline(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, int sampleRate,
                                     EffectFactory effects, std::vector<std::filesystem::path> bankSearchList,
                                     double tailSeconds) {
    RenderedMIDI out;
    out.sampleRate = sampleRate;
    const auto bus = midiExportBus(tracks, sampleRate, 0, std::move(effects), std::move(bankSearchList), tailSeconds);
    if (!bus.graph) return out;
    constexpr std::uint32_t kBlock = 1024;
    // Zero-filled buffers sized to the bus, each block written at its offset t.
    out.left.assign(static_cast<std::size_t>(bus.frames), 0.0f);
    out.right.assign(static_cast<std::size_t>(bus.frames), 0.0f);
    for (std::int64_t t = 0; t < bus.frames; t += kBlock) {
        // The last block may be short: 249600 frames make 243 full blocks and one of 768.
        const auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(kBlock, bus.frames - t));
        // With startFrame 0, frame t here is song time t / sampleRate.
        bus.graph->render(out.left.data() + t, out.right.data() + t, n, t);
    }
    return out;
}

} // namespace qv
