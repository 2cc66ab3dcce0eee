#include "HostEffectFactory.h"

#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"

namespace qv {

EffectFactory hostEffects(PluginCatalogue& catalogue, HostEffectOptions options) {
    return [&catalogue, options](const EffectRequest& request, std::string& error) -> std::shared_ptr<Processor> {
        if (request.sampleRate <= 0 || request.maxBlockFrames == 0) {
            error = "The engine asked for an invalid sample rate or block size.";
            return nullptr;
        }
        const AudioUnitComponentDescription description{request.componentType, request.componentSubType,
                                                        request.componentManufacturer};
        static const std::optional<std::vector<std::uint8_t>> noPreset;
        const auto& preset = request.presetData ? *request.presetData : noPreset;
        const auto uri = catalogue.resolve(description, preset);
        if (!uri) {
            error = "The plug-in is not installed on this computer.";
            return nullptr;
        }
        // Loading an unprobed plug-in here would let one that crashes while starting end the program.
        if (options.availability && !options.availability->waitForAvailability(*uri)) {
            error = "The plug-in " + *uri + " failed to start in a separate process, so it is not loaded.";
            return nullptr;
        }
        PluginInstanceSettings settings;
        settings.sampleRate = request.sampleRate;
        settings.maxBlockFrames = request.maxBlockFrames;
        settings.channels = 2;
        settings.songFolder = options.songFolder;
        auto result = catalogue.instantiate(*uri, settings);
        if (!result.instance) {
            error = std::move(result.error);
            return nullptr;
        }
        // A preset that fails the checks leaves the defaults, as a preset from elsewhere should.
        if (preset) result.instance->restorePreset(*preset);
        return std::shared_ptr<Processor>(std::move(result.instance));
    };
}

} // namespace qv
