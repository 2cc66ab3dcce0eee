#pragma once

// What a recording song project uses of the MIDI engine to monitor the notes it records: the MIDI
// playback service by default, the silent stand-in below when the song has no such engine.

#include "midi/MIDIRecordingMonitor.h"

namespace qv {

MIDIRecordingMonitor& noMIDIRecordingMonitor();

} // namespace qv
