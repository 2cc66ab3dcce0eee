#include "HostEffectFactory.h"

#include "plugins/OffThreadRelease.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"

#include <algorithm>
#include <atomic>

namespace qv {

namespace {

using Preset = std::optional<std::vector<std::uint8_t>>;

std::shared_ptr<Processor> makeInstance(PluginCatalogue& catalogue, const std::string& uri,
                                        const PluginInstanceSettings& settings, const Preset& preset,
                                        std::string& error) {
    auto result = catalogue.instantiate(uri, settings);
    if (!result.instance) {
        error = std::move(result.error);
        return nullptr;
    }
    // A preset that fails the checks leaves the defaults, as a preset from elsewhere should.
    if (preset) result.instance->restorePreset(*preset);
    // Freeing one deactivates it and may unload its library, or free the last hold on an old world.
    return sharedReleasedOffThread<PluginInstance, Processor>(std::move(result.instance));
}

// The place of a plug-in whose probe has not answered: the engine starts without waiting, the place
// passes the audio through (a source stays silent), and the plug-in sounds from the first block after
// its probe passed and it was made. Its latency counts from the next preparation.
class PendingPlugin final : public Processor {
public:
    struct Slot {
        std::shared_ptr<Processor> made;     // written once, before `ready`
        std::atomic<Processor*> ready{nullptr};
    };

    PendingPlugin(std::shared_ptr<Slot> slot, std::uint32_t maxBlockFrames, bool isSource)
        : slot_(std::move(slot)), maxBlockFrames_(maxBlockFrames), isSource_(isSource) {}

    std::uint32_t channelCount() const noexcept override { return 2; }
    std::uint32_t maxBlockFrames() const noexcept override { return maxBlockFrames_; }
    void process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent> events) noexcept override {
        if (auto* plugin = slot_->ready.load(std::memory_order_acquire)) return plugin->process(planes, frames, events);
        if (isSource_)
            for (int c = 0; c < 2; ++c) std::fill_n(planes[c], frames, 0.0f);
    }
    std::uint32_t latencyFrames() const noexcept override {
        const auto* plugin = slot_->ready.load(std::memory_order_acquire);
        return plugin ? plugin->latencyFrames() : 0;
    }
    void reset() noexcept override {
        if (auto* plugin = slot_->ready.load(std::memory_order_acquire)) plugin->reset();
    }

private:
    std::shared_ptr<Slot> slot_;
    std::uint32_t maxBlockFrames_;
    bool isSource_;
};

constexpr std::uint32_t fourCC(const char (&code)[5]) {
    return std::uint32_t(std::uint8_t(code[0])) << 24 | std::uint32_t(std::uint8_t(code[1])) << 16 |
           std::uint32_t(std::uint8_t(code[2])) << 8 | std::uint32_t(std::uint8_t(code[3]));
}

} // namespace

EffectFactory hostEffects(PluginCatalogue& catalogue, HostEffectOptions options) {
    return [&catalogue, options](const EffectRequest& request, std::string& error) -> std::shared_ptr<Processor> {
        if (request.sampleRate <= 0 || request.maxBlockFrames == 0) {
            error = "The engine asked for an invalid sample rate or block size.";
            return nullptr;
        }
        const PluginComponentDescription description{request.componentType, request.componentSubType,
                                                        request.componentManufacturer};
        static const Preset noPreset;
        const auto& preset = request.presetData ? *request.presetData : noPreset;
        const auto uri = catalogue.resolve(description, preset);
        if (!uri) {
            error = "The plug-in is not installed on this computer.";
            return nullptr;
        }
        PluginInstanceSettings settings;
        settings.sampleRate = request.sampleRate;
        settings.maxBlockFrames = request.maxBlockFrames;
        settings.channels = 2;
        settings.songFolder = request.songFolder.empty() ? options.songFolder : request.songFolder;
        const auto refused = [&] {
            error = "The plug-in " + *uri + " failed to start in a separate process, so it is not loaded.";
            return nullptr;
        };
        // Loading an unprobed plug-in here would let one that crashes while starting end the program.
        if (options.availability && !options.deferUnprobed && !options.availability->waitForAvailability(*uri))
            return refused();
        if (options.availability && options.deferUnprobed) {
            const auto answer = options.availability->availability(*uri);
            if (answer == false) return refused();
            if (!answer) {
                auto slot = std::make_shared<PendingPlugin::Slot>();
                // Made on the probes' thread once the answer comes; nothing when the engine let go first.
                options.availability->whenAnswered(
                    *uri, [&catalogue, weak = std::weak_ptr<PendingPlugin::Slot>(slot), uri = *uri, settings,
                           preset](bool available) {
                        const auto slot = weak.lock();
                        if (!available || !slot) return;
                        std::string ignored;
                        slot->made = makeInstance(catalogue, uri, settings, preset, ignored);
                        slot->ready.store(slot->made.get(), std::memory_order_release);
                    });
                const bool isSource = request.componentType == fourCC("aumu") || request.componentType == fourCC("augn");
                return std::make_shared<PendingPlugin>(std::move(slot), request.maxBlockFrames, isSource);
            }
        }
        return makeInstance(catalogue, *uri, settings, preset, error);
    };
}

EffectVersion hostEffectsVersion(PluginCatalogue& catalogue) {
    return [&catalogue] { return catalogue.generation(); };
}

} // namespace qv
