#pragma once

#include "PluginPreset.h"
#include "audio/Processor.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

namespace lv2 {
struct World;
}
struct PluginInterfaceInfo;

// How an instance is set up: the engine's rate, the largest block it will run and the chain's
// channel count. State paths must resolve inside `songFolder` (none resolve when it is empty).
struct PluginInstanceSettings {
    double sampleRate = 48000.0;
    std::uint32_t maxBlockFrames = 512;
    std::uint32_t channels = 2;
    std::filesystem::path songFolder;
};

// One input control port as the plug-in describes it.
struct PluginControl {
    std::string symbol;
    std::string name;
    float minimum = 0.0f;
    float maximum = 1.0f;
    float defaultValue = 0.0f;
    bool toggled = false;
    bool integer = false;
    std::string unitURI; // the LV2 unit (hertz for a per-rate port), empty when the port names none

    bool operator==(const PluginControl&) const = default;
};

// A control port's value by the plug-in's port index: what a plug-in's interface is told.
struct PluginPortValue {
    std::uint32_t port = 0;
    float value = 0.0f;
    bool operator==(const PluginPortValue&) const = default;
};

// A running LV2 plug-in. `process`, `latencyFrames` and `reset` are for the audio thread; the
// rest runs elsewhere and never concurrently with `process` except `setControl`/`control`.
class PluginInstance final : public Processor {
public:
    ~PluginInstance() override;
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    std::uint32_t channelCount() const noexcept override;
    std::uint32_t maxBlockFrames() const noexcept override;
    void process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent> events) noexcept override;
    std::uint32_t latencyFrames() const noexcept override;
    void reset() noexcept override;

    const std::string& uri() const;
    const std::vector<PluginControl>& controls() const;
    std::optional<float> control(std::string_view symbol) const;
    // Clamped to the port's range; false for an unknown symbol or a value that is not a number.
    bool setControl(std::string_view symbol, float value);
    // Every control port in port order: inputs as set, outputs as the last block left them.
    // Not concurrently with `process`.
    std::vector<PluginPortValue> controlPortValues() const;

    // The settings as `presetData`, or why they cannot be saved.
    PresetBytesResult savePreset();
    // Applies a stored preset; anything that fails the preset checks leaves the current settings
    // and returns false.
    bool restorePreset(const std::vector<std::uint8_t>& presetData);
    // How many copies of the plug-in run: one per channel for a mono plug-in in a wider chain.
    std::size_t unitCount() const;

    struct Impl; // defined where instances are made
    explicit PluginInstance(std::unique_ptr<Impl> impl);

private:
    // Looks the interface up in the world this instance was made from.
    friend std::optional<PluginInterfaceInfo> findPluginInterface(const PluginInstance& instance);
    std::unique_ptr<Impl> impl_;
};

struct PluginInstanceResult {
    std::unique_ptr<PluginInstance> instance;
    std::string error; // set when `instance` is null
};

namespace lv2 {
// Instantiates `uri` of `world` (taking the world's lock), runs one silent block to read the latency.
PluginInstanceResult instantiate(const std::shared_ptr<World>& world, const std::string& uri,
                                 const PluginInstanceSettings& settings);
} // namespace lv2

} // namespace qv
