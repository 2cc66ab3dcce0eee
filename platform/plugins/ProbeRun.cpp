/*
 * Drives an LV2 plug-in through a short imitation of playback. It instantiates the plug-in from
 * one loaded bundle and feeds it noise blocks carrying a note-on and a note-off. It then moves one
 * control, saves and restores the state, and feeds more blocks. NoiseBlocks owns one buffer per
 * channel and refills them each block. PreparedProbe makes its world at construction, so a run
 * only loads the bundle.
 */
#include "ProbeRun.h"

#include "Lv2World.h"

#include <cstdint>
#include <vector>

namespace qv {

namespace {

constexpr int blocksBeforeChange = 8;
constexpr int blocksAfterChange = 4;

class NoiseBlocks {
public:
    explicit NoiseBlocks(const PluginInstanceSettings& settings)
        : planes_(settings.channels, std::vector<float>(settings.maxBlockFrames)) {
        for (auto& plane : planes_) pointers_.push_back(plane.data());
    }

    // Events go with the first block only; later blocks of the same call get none.
    void run(PluginInstance& instance, int blocks, std::span<const MidiEvent> events = {}) {
        for (int block = 0; block < blocks; ++block) {
            for (auto& plane : planes_)
                for (auto& sample : plane) sample = next();
            instance.process(pointers_.data(), static_cast<std::uint32_t>(planes_[0].size()),
                             block == 0 ? events : std::span<const MidiEvent>{});
        }
    }

private:
    // Quiet white noise from a fixed seed, so a probe that fails fails every time.
    float next() {
        // A linear congruential step that wraps at 2^32. The top 24 bits over 2^24 give [0, 1), so
        // the result lies in [-0.1, 0.1).
        state_ = state_ * 1664525u + 1013904223u;
        return (static_cast<float>(state_ >> 8) / 16777216.0f - 0.5f) * 0.2f;
    }

    std::uint32_t state_ = 12345;
    std::vector<std::vector<float>> planes_;
    std::vector<float*> pointers_;
};

} // namespace

// `uri` from a world that has loaded its bundle.
static PluginInstanceResult instantiateLoaded(const std::shared_ptr<lv2::World>& world, const std::string& uri,
                                              const PluginInstanceSettings& settings) {
    if (!world->pluginsByURI.contains(uri)) return {nullptr, "The plug-in is not in its bundle."};
    return lv2::instantiate(world, uri, settings);
}

PluginInstanceResult instantiateFromBundle(const std::string& bundleFolder, const std::string& uri,
                                           const PluginInstanceSettings& settings) {
    return instantiateLoaded(std::make_shared<lv2::World>(lv2::World::Bundle{bundleFolder}), uri, settings);
}

bool probePlugin(const std::string& bundleFolder, const std::string& uri, const PluginInstanceSettings& settings) {
    return PreparedProbe().run(bundleFolder, uri, settings);
}

PreparedProbe::PreparedProbe()
    : world_(std::make_shared<lv2::World>()) {}

PreparedProbe::~PreparedProbe() = default;

bool PreparedProbe::run(const std::string& bundleFolder, const std::string& uri, const PluginInstanceSettings& settings) {
    world_->loadBundle(bundleFolder);
    auto result = instantiateLoaded(world_, uri, settings);
    if (!result.instance) return false;
    auto& instance = *result.instance;
    NoiseBlocks noise(settings);
    const MidiEvent noteOn{0, 3, {0x90, 60, 100}}, noteOff{0, 3, {0x80, 60, 0}};
    // Four blocks beginning with a note-on of key 60, then four beginning with its note-off.
    noise.run(instance, blocksBeforeChange / 2, std::span(&noteOn, 1));
    noise.run(instance, blocksBeforeChange / 2, std::span(&noteOff, 1));

    // Moves the first control whose range is more than one value to the end its default is not at.
    // A default at the maximum goes to the minimum; anything else goes to the maximum.
    for (const auto& control : instance.controls()) {
        if (control.minimum == control.maximum) continue;
        instance.setControl(control.symbol, control.defaultValue == control.maximum ? control.minimum : control.maximum);
        break;
    }
    noise.run(instance, blocksAfterChange);

    // A plug-in may refuse to save (a path outside the song folder, say); only surviving counts.
    if (const auto saved = instance.savePreset(); saved.bytes) instance.restorePreset(*saved.bytes);
    noise.run(instance, blocksAfterChange);
    return true;
}

} // namespace qv
