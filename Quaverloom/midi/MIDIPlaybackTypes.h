#pragma once

// The notes and track set-ups the song hands to MIDI playback are the playback types of the audio
// services: one definition for both engines.
#include "audio/PlaybackTypes.h"
