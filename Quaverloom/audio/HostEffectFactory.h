#pragma once

// The effect factory over the installed LV2 plug-ins: a song's stored identity and preset become a
// running instance for the engine graph.

#include "audio/EffectFactory.h"

#include <filesystem>
#include <memory>

namespace qv {

class PluginCatalogue;
class BackgroundPluginAvailability;

struct HostEffectOptions {
    // Where state paths of the song's presets resolve when the engine's request names no song
    // folder; none resolve when both are empty.
    std::filesystem::path songFolder;
    // When given, only a plug-in whose probe passed is loaded into this process: one that crashed or
    // hung while starting in the helper program is left out, and one not probed yet is probed first.
    std::shared_ptr<BackgroundPluginAvailability> availability;
    // How a plug-in not probed yet is met. False: the factory waits for its probe, up to the probe's
    // time limit (an export, off the GUI thread). True: it answers at once with a place that passes
    // the audio through (a source stays silent) until the probe passes, then sounds the plug-in, so
    // starting playback never waits on a probe.
    bool deferUnprobed = false;
};

// The catalogue must outlive the factory and every copy of it. Instances are
// stereo: a mono plug-in runs once per channel.
// The last holder of an instance made here only hands it to the plug-in host's release thread.
EffectFactory hostEffects(PluginCatalogue& catalogue, HostEffectOptions options = {});
// The catalogue's generation: it changes whenever the installed plug-ins were read again.
EffectVersion hostEffectsVersion(PluginCatalogue& catalogue);

} // namespace qv
