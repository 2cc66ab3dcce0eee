#pragma once

#include "plugins/PluginCatalogue.h"

#include <limits>
#include <string>
#include <vector>

namespace qv::test {

// The project's bundle first, then the distribution's plug-ins (mda-lv2) and LV2 specifications.
inline std::string testSearchPath() { return std::string(QV_TEST_LV2_DIR) + ":/usr/lib/lv2"; }

inline PluginCatalogue& sharedTestCatalogue() {
    static PluginCatalogue catalogue(testSearchPath());
    return catalogue;
}

inline const std::string testURI(const std::string& name) { return "http://quaverloom.test/plugins/" + name; }
inline const std::string mdaURI(const std::string& name) { return "http://drobilla.net/plugins/mda/" + name; }

inline std::unique_ptr<PluginInstance> makeInstance(const std::string& uri, PluginInstanceSettings settings = {}) {
    auto result = sharedTestCatalogue().instantiate(uri, settings);
    if (!result.instance) throw std::runtime_error(uri + ": " + result.error);
    return std::move(result.instance);
}

// Runs `frames` of planar audio through a processor in place.
inline void runPlanes(Processor& processor, std::vector<std::vector<float>>& planes) {
    std::vector<float*> pointers;
    for (auto& plane : planes) pointers.push_back(plane.data());
    processor.process(pointers.data(), static_cast<std::uint32_t>(planes[0].size()), {});
}

// What the plug-in itself last wrote to output control port `port` (NaN when there is none).
inline float outputPortValue(const PluginInstance& instance, std::uint32_t port) {
    for (const auto& value : instance.controlPortValues())
        if (value.port == port) return value.value;
    return std::numeric_limits<float>::quiet_NaN();
}

} // namespace qv::test
