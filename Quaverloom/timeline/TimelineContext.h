#pragma once

// What the timeline's views are handed by the section that builds them: the song, the screen's save
// callback, the read-only rule and the neighbouring pieces that other parts of the program supply.

#include <QWidget>

#include <functional>
#include <memory>

#include "model/Uuid.h"
#include "project/SeparationServices.h"

namespace qv {

class SongProject;
class TrackInputSettingsStore;
class AudioInputService;
class WaveformCache;

// Pieces built elsewhere (piano roll, instrument picker, effect chain editor,
// vocal separation services). Each may be left empty; the timeline then shows a small stand-in.
struct TimelineHooks {
    // Shows the note editor of a MIDI clip as a modal sheet over `parent`.
    std::function<void(QWidget* parent, const Uuid& midiClipID)> openMIDIEditor;
    // The content of the instrument popover of a MIDI track.
    std::function<QWidget*(QWidget* parent, const Uuid& trackID)> makeInstrumentPicker;
    // The content of the effect chain popover of a track.
    std::function<QWidget*(QWidget* parent, const Uuid& trackID)> makeChainEditor;
    // New services for each vocal isolation started from a clip menu; none: the real ones.
    std::function<std::shared_ptr<VocalSeparationServiceProtocol>()> makeSeparationService;
    std::function<std::shared_ptr<ModelDownloadServiceProtocol>()> makeModelDownloadService;
};

struct TimelineContext {
    SongProject* project = nullptr;
    std::function<void(SongProject&)> onSave;
    bool isReadOnly = false;
    TrackInputSettingsStore* inputSettings = nullptr; // none: input channels are not offered
    AudioInputService* inputs = nullptr;              // none: AudioInputService::shared()
    WaveformCache* waveforms = nullptr;               // clip peaks; none: WaveformCache::shared()
    TimelineHooks hooks;

    void save() const {
        if (onSave && project) onSave(*project);
    }
};

} // namespace qv
