#pragma once

// The state of a running plug-in instance, shared by the sources that make it and run it.

#include "Lv2World.h"
#include "PluginInstance.h"
#include "PluginWorker.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/midi/midi.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

namespace pluginhost {

constexpr std::uint32_t maxChannels = 64;
constexpr std::uint32_t maxBlockLimit = 65536;
constexpr std::size_t atomBufferBytes = 32 * 1024;

inline LV2_URID urid(const char* uri) { return lv2::UridTable::shared().map(uri); }

enum class PortKind { controlIn, controlOut, audioIn, audioOut, atomIn, atomOut, cv, unused };

struct PortInfo {
    PortKind kind = PortKind::unused;
    bool midi = false; // an atom input that takes MIDI events
};

} // namespace pluginhost

using namespace pluginhost;

struct PluginInstance::Impl {
    struct Unit {
        LilvInstance* instance = nullptr;
        std::vector<float> controlBuffers;               // by port index
        std::vector<std::vector<float>> audioBuffers;    // by port index (audio and CV)
        std::vector<std::vector<std::uint64_t>> atoms;   // by port index, 8-byte aligned
        std::unique_ptr<Worker> worker;
        LV2_Worker_Schedule schedule{};
        LV2_Feature scheduleFeature{};
        std::vector<const LV2_Feature*> features;
        const LV2_State_Interface* state = nullptr;
        bool active = false;
    };

    std::shared_ptr<lv2::World> world;
    const LilvPlugin* plugin = nullptr;
    std::string uri;
    PluginInstanceSettings settings;
    std::vector<PortInfo> ports;
    std::vector<std::uint32_t> audioIns, audioOuts, atomIns, atomOuts;
    std::vector<PluginControl> controls;
    std::vector<std::uint32_t> controlPorts; // port index of each control
    std::unique_ptr<std::atomic<float>[]> controlValues;
    std::optional<std::uint32_t> latencyPort;
    std::atomic<std::uint32_t> latency{0};
    bool perChannel = false;
    // Audio ports point straight at the chain's planes when the port counts match the channels;
    // inputs too unless the plug-in cannot process in place.
    bool direct = false;
    bool inPlace = true;
    std::vector<std::unique_ptr<Unit>> units;

    // Feature storage shared by the units; addresses must stay put, hence the Impl on the heap.
    float sampleRate = 0;
    std::int32_t minBlock = 1, maxBlock = 0, nominalBlock = 0, sequenceSize = atomBufferBytes;
    LV2_Options_Option options[6]{};
    LV2_Log_Log log{};
    LV2_Feature mapFeature{}, unmapFeature{}, optionsFeature{}, boundedFeature{}, logFeature{};
    LV2_URID midiEvent = 0, atomSequence = 0, atomChunk = 0;

    ~Impl() {
        for (auto& unit : units) {
            unit->worker.reset();
            if (unit->active) lilv_instance_deactivate(unit->instance);
        }
        // Freeing closes the plug-in's library, which lilv tracks in the world.
        std::lock_guard lock(world->mutex);
        for (auto& unit : units) lilv_instance_free(unit->instance);
    }

    std::optional<std::size_t> controlIndex(std::string_view symbol) const {
        for (std::size_t i = 0; i < controls.size(); ++i)
            if (controls[i].symbol == symbol) return i;
        return std::nullopt;
    }

    void runChunk(float* const* planes, std::uint32_t offset, std::uint32_t frames,
                  std::span<const MidiEvent> events) noexcept {
        const std::uint32_t channels = settings.channels;
        for (std::size_t k = 0; k < units.size(); ++k) {
            auto& unit = *units[k];
            for (std::size_t i = 0; i < controls.size(); ++i)
                unit.controlBuffers[controlPorts[i]] = controlValues[i].load(std::memory_order_relaxed);
            for (std::size_t j = 0; j < audioIns.size(); ++j) {
                const std::size_t source = perChannel ? k : std::min<std::size_t>(j, channels - 1);
                if (direct && inPlace)
                    lilv_instance_connect_port(unit.instance, audioIns[j], planes[source] + offset);
                else
                    std::memcpy(unit.audioBuffers[audioIns[j]].data(), planes[source] + offset, frames * sizeof(float));
            }
            if (direct)
                for (std::size_t j = 0; j < audioOuts.size(); ++j)
                    lilv_instance_connect_port(unit.instance, audioOuts[j], planes[perChannel ? k : j] + offset);
            for (const auto port : atomIns) {
                auto* sequence = reinterpret_cast<LV2_Atom_Sequence*>(unit.atoms[port].data());
                sequence->atom.type = atomSequence;
                sequence->atom.size = sizeof(LV2_Atom_Sequence_Body);
                sequence->body.unit = 0;
                sequence->body.pad = 0;
                if (!ports[port].midi) continue;
                std::uint32_t last = 0; // a sequence must not go back in time: late beats lost
                for (const auto& event : events) {
                    if (event.frame < offset || event.frame >= offset + frames || event.size == 0 || event.size > 3)
                        continue;
                    struct {
                        LV2_Atom_Event header;
                        std::uint8_t data[8];
                    } message{};
                    last = std::max(last, event.frame - offset);
                    message.header.time.frames = last;
                    message.header.body.type = midiEvent;
                    message.header.body.size = event.size;
                    std::memcpy(message.data, event.data, event.size);
                    lv2_atom_sequence_append_event(sequence, atomBufferBytes - sizeof(LV2_Atom), &message.header);
                }
            }
            for (const auto port : atomOuts) {
                auto* atom = reinterpret_cast<LV2_Atom*>(unit.atoms[port].data());
                atom->type = atomChunk;
                atom->size = atomBufferBytes - sizeof(LV2_Atom);
            }
            lilv_instance_run(unit.instance, frames);
            if (unit.worker) unit.worker->deliverResponses();
        }
        for (std::uint32_t c = 0; c < channels && !direct; ++c) {
            const auto& unit = *units[perChannel ? c : 0];
            const std::uint32_t port = audioOuts[perChannel ? 0 : std::min<std::size_t>(c, audioOuts.size() - 1)];
            std::memcpy(planes[c] + offset, unit.audioBuffers[port].data(), frames * sizeof(float));
        }
        if (direct) // leave no pointer into the caller's planes behind
            for (auto& unit : units) {
                for (const auto port : audioIns) lilv_instance_connect_port(unit->instance, port, unit->audioBuffers[port].data());
                for (const auto port : audioOuts) lilv_instance_connect_port(unit->instance, port, unit->audioBuffers[port].data());
            }
        if (latencyPort) {
            const float value = units[0]->controlBuffers[*latencyPort];
            latency.store(std::isfinite(value) && value > 0 ? static_cast<std::uint32_t>(std::min(value, 1.0e7f)) : 0,
                          std::memory_order_relaxed);
        }
    }
};

namespace lv2 {
// The input control ports of a plug-in of `world` as an instance of it made at `sampleRate` would
// list them: every range and default the host uses comes from here. Used under the world's lock.
class ControlDescriber {
public:
    ControlDescriber(LilvWorld* world, const LilvPlugin* plugin, double sampleRate);
    PluginControl operator()(std::uint32_t portIndex) const;
    std::vector<PluginControl> inputControls() const; // in port order

private:
    LilvWorld* world_;
    const LilvPlugin* plugin_;
    double sampleRate_;
    std::vector<float> minimums_, maximums_, defaults_;
};
} // namespace lv2

} // namespace qv
