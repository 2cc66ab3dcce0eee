#pragma once

// Makes the effect node of a plug-in configuration. Plug-in hosting supplies the real factory; the
// audio services only hold processors.

#include "audio/Processor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct EffectRequest {
    std::uint32_t componentType = 0;
    std::uint32_t componentSubType = 0;
    std::uint32_t componentManufacturer = 0;
    const std::optional<std::vector<std::uint8_t>>* presetData = nullptr;
    int sampleRate = 48000;
    std::uint32_t maxBlockFrames = 1024;
    // The song whose plug-in this is: paths in its preset's state resolve inside this folder (none
    // when empty).
    std::filesystem::path songFolder;
};

// Returns the processor, or none with `error` set.
using EffectFactory = std::function<std::shared_ptr<Processor>(const EffectRequest& request, std::string& error)>;

// Changes whenever an effect made now may differ from one made before for the same request (plug-ins
// installed, removed or upgraded), so that effects kept between preparations are made again.
using EffectVersion = std::function<std::uint64_t()>;

// The factory used until plug-in hosting is wired in: every plug-in fails to load.
EffectFactory noEffects();

} // namespace qv
