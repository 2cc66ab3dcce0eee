#pragma once

// MIDI tracks rendered ahead of time, as the engine plays them (instrument, effects, volume and
// pan), for the mix export: an all-MIDI song exports like any other.

#include "audio/AudioExportService.h"
#include "audio/EffectFactory.h"
#include "audio/PlaybackTypes.h"

#include <filesystem>
#include <unordered_map>
#include <vector>

namespace qv {

struct RenderedMIDI {
    int sampleRate = 0;
    std::vector<float> left, right; // frame 0 is song time 0
};

// The tracks as a bus for the mix export to render on its own clock, song time 0 at its frame
// `startFrame`, sounding until the last note has ended and `tailSeconds` more. Throws what the
// engine's loads throw.
ExportBus midiExportBus(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, int sampleRate,
                        std::int64_t startFrame, EffectFactory effects = noEffects(),
                        std::vector<std::filesystem::path> bankSearchList = {}, double tailSeconds = 2.0);

// From song time 0 until the last note has ended and `tailSeconds` more (release and effect tails).
// Nothing to render gives empty channels. Throws what the engine's loads throw.
RenderedMIDI renderMIDITracksOffline(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, int sampleRate,
                                     EffectFactory effects = noEffects(),
                                     std::vector<std::filesystem::path> bankSearchList = {}, double tailSeconds = 2.0);

} // namespace qv
