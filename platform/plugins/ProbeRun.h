#pragma once

#include "PluginInstance.h"

#include <memory>
#include <string>

namespace qv {

namespace lv2 {
struct World;
}

// Loads only `bundleFolder`, instantiates `uri` and runs it as playback would: several blocks of
// noise with a note, a parameter change, a state save and restore, more blocks. True when all of
// it came back; a plug-in that crashes takes the calling process with it, so hosts run this in the
// probe program.
bool probePlugin(const std::string& bundleFolder, const std::string& uri, const PluginInstanceSettings& settings);

// The same probe with its lilv world made beforehand, so that a process forked from the maker
// starts with it. Runs one probe; the world is not freed after it, since the probe's process ends
// with its answer and freeing it would only delay that.
class PreparedProbe {
public:
    PreparedProbe();
    ~PreparedProbe();
    PreparedProbe(const PreparedProbe&) = delete;
    PreparedProbe& operator=(const PreparedProbe&) = delete;

    bool run(const std::string& bundleFolder, const std::string& uri, const PluginInstanceSettings& settings);

private:
    std::shared_ptr<lv2::World> world_;
};

// Loading the one bundle and instantiating the plug-in, nothing more: the least a probe must do.
PluginInstanceResult instantiateFromBundle(const std::string& bundleFolder, const std::string& uri,
                                           const PluginInstanceSettings& settings);

} // namespace qv
