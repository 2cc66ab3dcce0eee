#pragma once

#include "PluginInstance.h"

#include <string>

namespace qv {

// Loads only `bundleFolder`, instantiates `uri` and runs it as playback would: several blocks of
// noise with a note, a parameter change, a state save and restore, more blocks. True when all of
// it came back; a plug-in that crashes takes the calling process with it, so hosts run this in the
// probe program.
bool probePlugin(const std::string& bundleFolder, const std::string& uri, const PluginInstanceSettings& settings);

// Loading the one bundle and instantiating the plug-in, nothing more: the least a probe must do.
PluginInstanceResult instantiateFromBundle(const std::string& bundleFolder, const std::string& uri,
                                           const PluginInstanceSettings& settings);

} // namespace qv
