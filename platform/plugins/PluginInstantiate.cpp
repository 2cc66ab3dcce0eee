// Making a plug-in instance: its ports, buffers and the features it is offered.

#include "PluginInstance.h"
#include "PluginInstanceImpl.h"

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
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace qv {

namespace {

// Text the plug-in logs while it is being made, kept for the error message; at any other time log
// calls do nothing (they may come from the audio thread).
thread_local std::string* logCapture = nullptr;

// The would-be length from vsnprintf can exceed the 512-byte buffer, so the append takes at most
// the 511 characters actually written. Capture stops once 4096 characters are held, though one
// message may go past that. It returns 0 when nothing is capturing.
int logVPrintf(LV2_Log_Handle, LV2_URID, const char* format, va_list args) {
    if (!logCapture) return 0;
    char buffer[512];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (length > 0 && logCapture->size() < 4096) logCapture->append(buffer, std::min<std::size_t>(length, sizeof buffer - 1));
    return length;
}

// This is the variadic entry of the log feature; it forwards to the va_list form so both entries
// share the capture rule.
int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = logVPrintf(handle, type, format, args);
    va_end(args);
    return length;
}

} // namespace

namespace lv2 {

namespace {

bool hasClass(LilvWorld* world, const LilvPort* port, const LilvPlugin* plugin, const char* uri) {
    Node node(lilv_new_uri(world, uri));
    return lilv_port_is_a(plugin, port, node.get());
}

// This returns empty for a null node or null text, so callers can store its result unchecked.
std::string nodeText(const LilvNode* node) {
    if (!node) return {};
    const char* text = lilv_node_as_string(node);
    return text ? text : "";
}

} // namespace

// The three arrays are sized to the port count and filled by one lilv call; non-finite entries are
// handled per port by the call operator.
ControlDescriber::ControlDescriber(LilvWorld* world, const LilvPlugin* plugin, double sampleRate)
    : world_(world), plugin_(plugin), sampleRate_(sampleRate), minimums_(lilv_plugin_get_num_ports(plugin)),
      maximums_(minimums_.size()), defaults_(minimums_.size()) {
    lilv_plugin_get_port_ranges_float(plugin, minimums_.data(), maximums_.data(), defaults_.data());
}

// This describes the port at `index` whatever its class; the callers only pass control inputs.
PluginControl ControlDescriber::operator()(std::uint32_t index) const {
    const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, index);
    Node toggled(lilv_new_uri(world_, LV2_CORE__toggled)), integer(lilv_new_uri(world_, LV2_CORE__integer)),
        unitProperty(lilv_new_uri(world_, LV2_UNITS__unit)), rateRelative(lilv_new_uri(world_, LV2_CORE__sampleRate));
    PluginControl control;
    control.symbol = nodeText(lilv_port_get_symbol(plugin_, port));
    Node name(lilv_port_get_name(plugin_, port));
    control.name = nodeText(name.get());
    // A missing bound falls back: min NaN and max NaN give 0..1, while min 5 and max NaN give
    // 5..5, since the maximum is max(1, minimum).
    control.minimum = std::isfinite(minimums_[index]) ? minimums_[index] : 0.0f;
    control.maximum = std::isfinite(maximums_[index]) ? maximums_[index] : std::max(1.0f, control.minimum);
    // Reversed bounds are swapped, so 10..2 becomes 2..10 before the default is clamped into the
    // range.
    if (control.maximum < control.minimum) std::swap(control.maximum, control.minimum);
    control.defaultValue = std::isfinite(defaults_[index]) ? std::clamp(defaults_[index], control.minimum, control.maximum)
                                                           : control.minimum;
    // Such a port states its bounds as multiples of the rate, yet takes and reports absolute values
    // (a cutoff of 0.25 is a quarter of the rate in Hz): everything after this works in the latter.
    if (lilv_port_has_property(plugin_, port, rateRelative.get())) {
        // For example, at 48000 Hz, bounds 0..0.5 become 0..24000 and a default of 0.25 becomes
        // 12000.
        const auto scaled = [&](float multiple) { return static_cast<float>(multiple * sampleRate_); };
        control.minimum = scaled(control.minimum);
        control.maximum = scaled(control.maximum);
        control.defaultValue = scaled(control.defaultValue);
    }
    control.toggled = lilv_port_has_property(plugin_, port, toggled.get());
    control.integer = lilv_port_has_property(plugin_, port, integer.get());
    if (LilvNodes* units = lilv_port_get_value(plugin_, port, unitProperty.get())) {
        // Only the first unit the port names is kept; the list is freed either way.
        if (lilv_nodes_size(units) > 0) control.unitURI = nodeText(lilv_nodes_get_first(units));
        lilv_nodes_free(units);
    }
    // A multiple of the rate, taken as absolute, is a frequency even where the port names no unit.
    if (control.unitURI.empty() && lilv_port_has_property(plugin_, port, rateRelative.get()))
        control.unitURI = LV2_UNITS__hz;
    return control;
}

// This uses the same class tests and ascending index order as instantiate, so the list lines up
// entry for entry with an instance's controls.
std::vector<PluginControl> ControlDescriber::inputControls() const {
    std::vector<PluginControl> controls;
    for (std::uint32_t index = 0; index < minimums_.size(); ++index) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin_, index);
        if (hasClass(world_, port, plugin_, LV2_CORE__ControlPort) && hasClass(world_, port, plugin_, LV2_CORE__InputPort))
            controls.push_back((*this)(index));
    }
    return controls;
}

PluginInstanceResult instantiate(const std::shared_ptr<World>& world, const std::string& uri,
                                 const PluginInstanceSettings& settings) {
    // A NaN rate fails the positive test, because comparisons with NaN are false. Allowed are 1 to
    // 64 channels and 1 to 65536 frames.
    if (!(settings.sampleRate > 0 && settings.sampleRate < 1.0e7) || settings.channels == 0 ||
        settings.channels > maxChannels || settings.maxBlockFrames == 0 || settings.maxBlockFrames > maxBlockLimit)
        return {nullptr, "The audio settings for the plug-in are out of range."};

    auto impl = std::make_unique<PluginInstance::Impl>();
    impl->world = world;
    impl->uri = uri;
    impl->settings = settings;
    impl->midiEvent = urid(LV2_MIDI__MidiEvent);
    impl->atomSequence = urid(LV2_ATOM__Sequence);
    impl->atomChunk = urid(LV2_ATOM__Chunk);

    // The lock is declared after `impl`, so on any early return it is released before the Impl
    // destructor takes the same mutex.
    std::unique_lock lock(world->mutex);
    LilvWorld* lw = world->world;
    const auto found = world->pluginsByURI.find(uri);
    if (found == world->pluginsByURI.end()) return {nullptr, "The plug-in is not installed."};
    const LilvPlugin* plugin = impl->plugin = found->second;

    // Any required feature outside this list fails instantiation. The last three are accepted
    // without a feature pointer; a plug-in with broken in-place processing is handled through
    // `inPlace`.
    static const std::vector<std::string> supported = {LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options,
                                                       LV2_BUF_SIZE__boundedBlockLength, LV2_LOG__log,
                                                       LV2_WORKER__schedule, LV2_CORE__isLive,
                                                       LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken};
    if (LilvNodes* required = lilv_plugin_get_required_features(plugin)) {
        std::string missing;
        LILV_FOREACH (nodes, i, required) {
            const std::string feature = nodeText(lilv_nodes_get(required, i));
            // When several features are missing, only the last one met is named.
            if (std::find(supported.begin(), supported.end(), feature) == supported.end()) missing = feature;
        }
        lilv_nodes_free(required);
        if (!missing.empty()) {
            std::string message = "The plug-in needs a host feature that is not offered: ";
            message += missing;
            return {nullptr, message};
        }
    }

    const std::uint32_t portCount = lilv_plugin_get_num_ports(plugin);
    const ControlDescriber describe(lw, plugin, settings.sampleRate);
    // A port of no known class is accepted only when its connection is optional; it stays unused
    // and is connected to null below.
    Node midiEventNode(lilv_new_uri(lw, LV2_MIDI__MidiEvent)), optional(lilv_new_uri(lw, LV2_CORE__connectionOptional));
    impl->ports.resize(portCount);
    for (std::uint32_t index = 0; index < portCount; ++index) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
        const bool input = hasClass(lw, port, plugin, LV2_CORE__InputPort);
        auto& info = impl->ports[index];
        if (hasClass(lw, port, plugin, LV2_CORE__ControlPort)) {
            info.kind = input ? PortKind::controlIn : PortKind::controlOut;
            if (input) {
                impl->controls.push_back(describe(index));
                impl->controlPorts.push_back(index);
            }
        } else if (hasClass(lw, port, plugin, LV2_CORE__AudioPort)) {
            info.kind = input ? PortKind::audioIn : PortKind::audioOut;
            (input ? impl->audioIns : impl->audioOuts).push_back(index);
        } else if (hasClass(lw, port, plugin, LV2_CORE__CVPort)) {
            info.kind = PortKind::cv;
        } else if (hasClass(lw, port, plugin, LV2_ATOM__AtomPort)) {
            info.kind = input ? PortKind::atomIn : PortKind::atomOut;
            // Only atom inputs declaring MIDI support receive events; the others still get an
            // empty sequence before every run.
            info.midi = input && lilv_port_supports_event(plugin, port, midiEventNode.get());
            (input ? impl->atomIns : impl->atomOuts).push_back(index);
        } else if (!lilv_port_has_property(plugin, port, optional.get())) {
            return {nullptr, "The plug-in has a port of a kind this program cannot connect."};
        }
    }
    // Output copying in runChunk indexes `audioOuts`, so a plug-in without one is refused here.
    if (impl->audioOuts.empty()) return {nullptr, "The plug-in has no audio output."};
    if (lilv_plugin_has_latency(plugin)) impl->latencyPort = lilv_plugin_get_latency_port_index(plugin);
    // The control values start at the defaults; runChunk copies them into every unit's buffers
    // before each run.
    impl->controlValues = std::make_unique<std::atomic<float>[]>(impl->controls.size());
    for (std::size_t i = 0; i < impl->controls.size(); ++i) impl->controlValues[i].store(impl->controls[i].defaultValue);
    // For example, a mono plug-in in a 2-channel chain gets two units, and unit k reads and writes
    // plane k.
    impl->perChannel = impl->audioOuts.size() == 1 && impl->audioIns.size() <= 1 && settings.channels > 1;
    // A plug-in with 1 input and 2 outputs in a 2-channel chain is not direct: plane 0 is copied
    // into its one input, and its outputs are copied back to the planes.
    impl->direct = impl->perChannel || (impl->audioOuts.size() == settings.channels &&
                                        (impl->audioIns.empty() || impl->audioIns.size() == settings.channels));
    {
        Node inPlaceBroken(lilv_new_uri(lw, LV2_CORE__inPlaceBroken));
        // This only matters when direct. When in-place processing is broken, inputs are copied
        // into the unit's own buffers while outputs still point at the planes.
        impl->inPlace = !lilv_plugin_has_feature(plugin, inPlaceBroken.get());
    }

    // Shared features.
    impl->sampleRate = static_cast<float>(settings.sampleRate);
    impl->maxBlock = impl->nominalBlock = static_cast<std::int32_t>(settings.maxBlockFrames);
    // Each option points at a field of the heap-held Impl, so the values stay readable for the
    // plug-in's lifetime; slot 5 is the zero terminator.
    auto option = [&](int slot, const char* key, std::uint32_t size, const char* type, const void* value) {
        impl->options[slot] = {LV2_OPTIONS_INSTANCE, 0, urid(key), size, urid(type), value};
    };
    option(0, LV2_PARAMETERS__sampleRate, sizeof(float), LV2_ATOM__Float, &impl->sampleRate);
    option(1, LV2_BUF_SIZE__minBlockLength, sizeof(std::int32_t), LV2_ATOM__Int, &impl->minBlock);
    option(2, LV2_BUF_SIZE__maxBlockLength, sizeof(std::int32_t), LV2_ATOM__Int, &impl->maxBlock);
    option(3, LV2_BUF_SIZE__nominalBlockLength, sizeof(std::int32_t), LV2_ATOM__Int, &impl->nominalBlock);
    option(4, LV2_BUF_SIZE__sequenceSize, sizeof(std::int32_t), LV2_ATOM__Int, &impl->sequenceSize);
    impl->options[5] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    // The handle is null because both functions ignore it and write to the thread-local capture.
    impl->log = {nullptr, logPrintf, logVPrintf};
    impl->mapFeature = {LV2_URID__map, UridTable::shared().mapFeature()};
    impl->unmapFeature = {LV2_URID__unmap, UridTable::shared().unmapFeature()};
    impl->optionsFeature = {LV2_OPTIONS__options, impl->options};
    // This feature carries no data; offering it states that no run exceeds the maximum block
    // length.
    impl->boundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    impl->logFeature = {LV2_LOG__log, &impl->log};

    const std::size_t unitCount = impl->perChannel ? settings.channels : 1;
    for (std::size_t k = 0; k < unitCount; ++k) {
        auto unit = std::make_unique<PluginInstance::Impl::Unit>();
        // The handle is the unit itself, which stays at one address after the move into `units`. A
        // plug-in's schedule call therefore reaches its own worker, or gets LV2_WORKER_ERR_UNKNOWN
        // when the unit has none.
        unit->schedule.handle = unit.get();
        unit->schedule.schedule_work = [](LV2_Worker_Schedule_Handle handle, std::uint32_t size, const void* data) {
            auto* self = static_cast<PluginInstance::Impl::Unit*>(handle);
            return self->worker ? self->worker->schedule(size, data) : LV2_WORKER_ERR_UNKNOWN;
        };
        unit->scheduleFeature = {LV2_WORKER__schedule, &unit->schedule};
        // The list ends in nullptr as LV2 requires. The shared entries live in the Impl; only the
        // schedule entry is per unit.
        unit->features = {&impl->mapFeature,     &impl->unmapFeature, &impl->optionsFeature,
                          &impl->boundedFeature, &impl->logFeature,   &unit->scheduleFeature,
                          nullptr};
        std::string logged;
        // Capture covers only this call on this thread; log calls at any other time are dropped.
        logCapture = &logged;
        unit->instance = lilv_plugin_instantiate(plugin, settings.sampleRate, unit->features.data());
        logCapture = nullptr;
        if (!unit->instance) {
            std::string message = "The plug-in could not be started.";
            if (!logged.empty()) {
                message += ' ';
                // Trailing newlines and spaces of the logged text are cut before it joins the
                // message.
                message += logged.substr(0, logged.find_last_not_of("\n ") + 1);
            }
            return {nullptr, message};
        }
        // Each buffer vector is indexed by port number; only the slot matching a port's kind is
        // used.
        unit->controlBuffers.assign(portCount, 0.0f);
        unit->audioBuffers.resize(portCount);
        unit->atoms.resize(portCount);
        for (std::uint32_t index = 0; index < portCount; ++index) {
            void* buffer = nullptr;
            switch (impl->ports[index].kind) {
            case PortKind::controlIn:
            case PortKind::controlOut: buffer = &unit->controlBuffers[index]; break;
            case PortKind::audioIn:
            case PortKind::audioOut:
            case PortKind::cv:
                // Audio and CV buffers hold maxBlockFrames samples, so no chunk passed to run may
                // be longer.
                unit->audioBuffers[index].assign(settings.maxBlockFrames, 0.0f);
                buffer = unit->audioBuffers[index].data();
                break;
            case PortKind::atomIn:
            case PortKind::atomOut:
                // The atom buffers are uint64 words for 8-byte alignment: 32 KiB is 4096 words.
                unit->atoms[index].assign(atomBufferBytes / sizeof(std::uint64_t), 0);
                buffer = unit->atoms[index].data();
                break;
            case PortKind::unused: break;
            }
            lilv_instance_connect_port(unit->instance, index, buffer);
        }
        unit->state = static_cast<const LV2_State_Interface*>(
            lilv_instance_get_extension_data(unit->instance, LV2_STATE__interface));
        // A worker is made only when both work and work_response exist.
        if (const auto* work = static_cast<const LV2_Worker_Interface*>(
                lilv_instance_get_extension_data(unit->instance, LV2_WORKER__interface));
            work && work->work && work->work_response)
            unit->worker = std::make_unique<Worker>(work, lilv_instance_get_handle(unit->instance));
        impl->units.push_back(std::move(unit));
    }
    // Activation and the silent run use only the instances, not the lilv world, so they run
    // without its lock.
    lock.unlock();

    for (auto& unit : impl->units) {
        lilv_instance_activate(unit->instance);
        // The flag lets the destructor deactivate only units that were activated.
        unit->active = true;
    }
    // Plug-ins report their latency from run, so one silent block comes before the first read.
    std::vector<std::vector<float>> silence(settings.channels, std::vector<float>(settings.maxBlockFrames, 0.0f));
    std::vector<float*> planes;
    for (auto& plane : silence) planes.push_back(plane.data());
    // This run sees no events. In direct mode runChunk reconnects the ports to the unit buffers
    // afterwards, so no pointer into the local silence remains.
    impl->runChunk(planes.data(), 0, settings.maxBlockFrames, {});
    auto instance = std::unique_ptr<PluginInstance>(new PluginInstance(std::move(impl)));
    instance->reset();
    return {std::move(instance), {}};
}

} // namespace lv2

} // namespace qv
