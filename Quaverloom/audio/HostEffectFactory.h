#pragma once

// The effect factory over the installed LV2 plug-ins: a song's stored identity and preset become a
// running instance for the engine graph.

#include "audio/EffectFactory.h"

#include <filesystem>

namespace qv {

class PluginCatalogue;
class BackgroundPluginAvailability;

struct HostEffectOptions {
    // Where state paths of the song's presets must resolve; none resolve when empty.
    std::filesystem::path songFolder;
    // When given, only a plug-in whose probe passed is loaded into this process: one that crashed or
    // hung while starting in the helper program is left out, and one not probed yet is probed first
    // (the factory then waits up to the probe's time limit).
    BackgroundPluginAvailability* availability = nullptr;
};

// The catalogue and the availability must outlive the factory and every copy of it. Instances are
// stereo: a mono plug-in runs once per channel.
EffectFactory hostEffects(PluginCatalogue& catalogue, HostEffectOptions options = {});

} // namespace qv
