#include "PluginInstance.h"

#include "Lv2World.h"
#include "StateText.h"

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
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <semaphore>
#include <thread>

namespace qv {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t maxChannels = 64;
constexpr std::uint32_t maxBlockLimit = 65536;
constexpr std::size_t atomBufferBytes = 32 * 1024;
constexpr std::size_t workerRingBytes = 64 * 1024;

LV2_URID urid(const char* uri) { return lv2::UridTable::shared().map(uri); }

// Text the plug-in logs while it is being made, kept for the error message; at any other time log
// calls do nothing (they may come from the audio thread).
thread_local std::string* logCapture = nullptr;

int logVPrintf(LV2_Log_Handle, LV2_URID, const char* format, va_list args) {
    if (!logCapture) return 0;
    char buffer[512];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (length > 0 && logCapture->size() < 4096) logCapture->append(buffer, std::min<std::size_t>(length, sizeof buffer - 1));
    return length;
}

int logPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int length = logVPrintf(handle, type, format, args);
    va_end(args);
    return length;
}

// Single-producer single-consumer queue of size-prefixed messages; never allocates after creation.
class MessageRing {
public:
    explicit MessageRing(std::size_t capacity)
        : buffer_(capacity) {}

    bool write(const void* data, std::uint32_t size) {
        const std::size_t head = head_.load(std::memory_order_relaxed);
        const std::size_t tail = tail_.load(std::memory_order_acquire);
        const std::size_t used = head - tail;
        if (used + sizeof size + size > buffer_.size()) return false;
        copyIn(head, &size, sizeof size);
        copyIn(head + sizeof size, data, size);
        head_.store(head + sizeof size + size, std::memory_order_release);
        return true;
    }
    // Reads one message into `out` (which holds the ring's capacity); false when empty.
    bool read(std::vector<std::uint8_t>& out, std::uint32_t& size) {
        const std::size_t tail = tail_.load(std::memory_order_relaxed);
        const std::size_t head = head_.load(std::memory_order_acquire);
        if (head == tail) return false;
        copyOut(tail, &size, sizeof size);
        copyOut(tail + sizeof size, out.data(), size);
        tail_.store(tail + sizeof size + size, std::memory_order_release);
        return true;
    }
    std::size_t capacity() const { return buffer_.size(); }

private:
    void copyIn(std::size_t at, const void* data, std::size_t size) {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) buffer_[(at + i) % buffer_.size()] = bytes[i];
    }
    void copyOut(std::size_t at, void* data, std::size_t size) const {
        auto* bytes = static_cast<std::uint8_t*>(data);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = buffer_[(at + i) % buffer_.size()];
    }
    std::vector<std::uint8_t> buffer_;
    std::atomic<std::size_t> head_{0}, tail_{0};
};

// Runs a plug-in's scheduled non-real-time work on its own thread and hands the responses back to
// the audio thread.
class Worker {
public:
    Worker(const LV2_Worker_Interface* interface, LV2_Handle handle)
        : interface_(interface)
        , handle_(handle)
        , requests_(workerRingBytes)
        , responses_(workerRingBytes)
        , workBuffer_(workerRingBytes)
        , responseBuffer_(workerRingBytes)
        , thread_([this] { loop(); }) {}
    ~Worker() {
        stop_.store(true);
        signal_.release();
        thread_.join();
    }

    LV2_Worker_Status schedule(std::uint32_t size, const void* data) {
        if (!requests_.write(data, size)) return LV2_WORKER_ERR_NO_SPACE;
        signal_.release();
        return LV2_WORKER_SUCCESS;
    }
    // On the audio thread, after run.
    void deliverResponses() {
        std::uint32_t size = 0;
        while (responses_.read(responseBuffer_, size)) interface_->work_response(handle_, size, responseBuffer_.data());
        if (interface_->end_run) interface_->end_run(handle_);
    }

private:
    void loop() {
        for (;;) {
            signal_.acquire();
            if (stop_.load()) return;
            std::uint32_t size = 0;
            while (requests_.read(workBuffer_, size))
                interface_->work(handle_, respond, this, size, workBuffer_.data());
        }
    }
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle handle, std::uint32_t size, const void* data) {
        return static_cast<Worker*>(handle)->responses_.write(data, size) ? LV2_WORKER_SUCCESS
                                                                          : LV2_WORKER_ERR_NO_SPACE;
    }

    const LV2_Worker_Interface* interface_;
    LV2_Handle handle_;
    MessageRing requests_, responses_;
    std::vector<std::uint8_t> workBuffer_, responseBuffer_;
    std::counting_semaphore<> signal_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

enum class PortKind { controlIn, controlOut, audioIn, audioOut, atomIn, atomOut, cv, unused };

struct PortInfo {
    PortKind kind = PortKind::unused;
    bool midi = false; // an atom input that takes MIDI events
};

bool insideFolder(const fs::path& folder, const fs::path& candidate) {
    if (folder.empty()) return false;
    std::error_code error;
    const fs::path base = fs::weakly_canonical(folder, error);
    if (error) return false;
    const fs::path target = fs::weakly_canonical(candidate, error);
    if (error) return false;
    const fs::path relative = target.lexically_relative(base);
    return !relative.empty() && relative.is_relative() && *relative.begin() != ".." && relative != ".";
}

// The map-path feature: relative paths inside the song folder, and a note when the plug-in hands
// over a file outside it.
struct PathMapping {
    fs::path folder;
    bool outside = false;

    static char* abstractPath(LV2_State_Map_Path_Handle handle, const char* absolute) {
        auto& self = *static_cast<PathMapping*>(handle);
        if (!insideFolder(self.folder, absolute)) {
            self.outside = true;
            return strdup(absolute);
        }
        std::error_code error;
        const auto relative =
            fs::weakly_canonical(absolute, error).lexically_relative(fs::weakly_canonical(self.folder, error));
        return strdup(relative.generic_string().c_str());
    }
    static char* absolutePath(LV2_State_Map_Path_Handle handle, const char* abstract) {
        auto& self = *static_cast<PathMapping*>(handle);
        return strdup((self.folder / abstract).string().c_str());
    }
    static void freePath(LV2_State_Free_Path_Handle, char* path) { std::free(path); }
};

// The instance's features plus path mapping, for one save or restore. No makePath: a plug-in may
// only refer to files that already sit in the song folder.
struct StateFeatures {
    PathMapping mapping;
    LV2_State_Map_Path mapPath{&mapping, PathMapping::abstractPath, PathMapping::absolutePath};
    LV2_State_Free_Path freePath{&mapping, PathMapping::freePath};
    LV2_Feature mapPathFeature{LV2_STATE__mapPath, &mapPath};
    LV2_Feature freePathFeature{LV2_STATE__freePath, &freePath};
    std::vector<const LV2_Feature*> list;

    StateFeatures(const fs::path& folder, const std::vector<const LV2_Feature*>& instanceFeatures)
        : mapping{folder} {
        list.assign(instanceFeatures.begin(), instanceFeatures.end() - 1); // without the terminator
        list.push_back(&mapPathFeature);
        list.push_back(&freePathFeature);
        list.push_back(nullptr);
    }
    StateFeatures(const StateFeatures&) = delete;
    StateFeatures& operator=(const StateFeatures&) = delete;
};

template <class T> std::string numberText(T value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

template <class T> std::optional<std::string> numberBytes(std::string_view text) {
    T value{};
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

struct SaveContext {
    lv2::StateProperties properties;
    bool unsupported = false;
};

LV2_State_Status storeProperty(LV2_State_Handle handle, std::uint32_t key, const void* value, std::size_t size,
                               std::uint32_t type, std::uint32_t flags) {
    auto& context = *static_cast<SaveContext*>(handle);
    auto& table = lv2::UridTable::shared();
    const char* keyURI = table.unmap(key);
    const char* typeURI = table.unmap(type);
    if (!keyURI || !typeURI || !(flags & LV2_STATE_IS_POD)) {
        context.unsupported = true;
        return LV2_STATE_ERR_BAD_FLAGS;
    }
    const std::string_view t = typeURI;
    std::optional<std::string> lexical;
    auto fixed = [&](std::size_t expected, auto convert) {
        if (size == expected) lexical = convert();
    };
    if (t == LV2_ATOM__Int || t == LV2_ATOM__Bool)
        fixed(4, [&] { std::int32_t v; std::memcpy(&v, value, 4); return numberText(v); });
    else if (t == LV2_ATOM__Long)
        fixed(8, [&] { std::int64_t v; std::memcpy(&v, value, 8); return numberText(v); });
    else if (t == LV2_ATOM__Float)
        fixed(4, [&] { float v; std::memcpy(&v, value, 4); return numberText(v); });
    else if (t == LV2_ATOM__Double)
        fixed(8, [&] { double v; std::memcpy(&v, value, 8); return numberText(v); });
    else if (t == LV2_ATOM__URID)
        fixed(4, [&] {
            std::uint32_t v;
            std::memcpy(&v, value, 4);
            const char* uri = table.unmap(v);
            return std::string(uri ? uri : "");
        });
    else if (t == LV2_ATOM__String || t == LV2_ATOM__Path || t == LV2_ATOM__URI)
        lexical = std::string(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
    else
        lexical = lv2::base64Encode(value, size);
    if (!lexical) {
        context.unsupported = true;
        return LV2_STATE_ERR_BAD_TYPE;
    }
    context.properties[keyURI] = {typeURI, std::move(*lexical)};
    return LV2_STATE_SUCCESS;
}

struct RestoreValue {
    LV2_URID type = 0;
    std::string bytes;
};
using RestoreValues = std::unordered_map<LV2_URID, RestoreValue>;

const void* retrieveProperty(LV2_State_Handle handle, std::uint32_t key, std::size_t* size, std::uint32_t* type,
                             std::uint32_t* flags) {
    const auto& values = *static_cast<const RestoreValues*>(handle);
    const auto found = values.find(key);
    if (found == values.end()) return nullptr;
    *size = found->second.bytes.size();
    *type = found->second.type;
    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return found->second.bytes.data();
}

// Turns the saved text back into the bodies the plug-in expects; nothing when any value is
// malformed or a path leaves the song folder.
std::optional<RestoreValues> restoreValues(const lv2::StateProperties& properties, const fs::path& folder) {
    RestoreValues values;
    for (const auto& [key, value] : properties) {
        const std::string_view t = value.typeURI;
        std::optional<std::string> bytes;
        if (t == LV2_ATOM__Int || t == LV2_ATOM__Bool) bytes = numberBytes<std::int32_t>(value.lexical);
        else if (t == LV2_ATOM__Long) bytes = numberBytes<std::int64_t>(value.lexical);
        else if (t == LV2_ATOM__Float) bytes = numberBytes<float>(value.lexical);
        else if (t == LV2_ATOM__Double) bytes = numberBytes<double>(value.lexical);
        else if (t == LV2_ATOM__URID) {
            const auto id = urid(value.lexical.c_str());
            bytes = std::string(reinterpret_cast<const char*>(&id), sizeof id);
        } else if (t == LV2_ATOM__Path) {
            const fs::path path(value.lexical);
            if (value.lexical.empty() || path.is_absolute() || !insideFolder(folder, folder / path)) return std::nullopt;
            bytes = value.lexical + '\0';
        } else if (t == LV2_ATOM__String || t == LV2_ATOM__URI) {
            bytes = value.lexical + '\0';
        } else {
            bytes = lv2::base64Decode(value.lexical);
        }
        if (!bytes) return std::nullopt;
        values[urid(key.c_str())] = {urid(value.typeURI.c_str()), std::move(*bytes)};
    }
    return values;
}

} // namespace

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

PluginInstance::PluginInstance(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
PluginInstance::~PluginInstance() = default;

std::uint32_t PluginInstance::channelCount() const noexcept { return impl_->settings.channels; }
std::uint32_t PluginInstance::maxBlockFrames() const noexcept { return impl_->settings.maxBlockFrames; }
std::uint32_t PluginInstance::latencyFrames() const noexcept { return impl_->latency.load(std::memory_order_relaxed); }
const std::string& PluginInstance::uri() const { return impl_->uri; }
const std::vector<PluginControl>& PluginInstance::controls() const { return impl_->controls; }
std::size_t PluginInstance::unitCount() const { return impl_->units.size(); }

void PluginInstance::process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent> events) noexcept {
    const std::uint32_t block = impl_->settings.maxBlockFrames;
    for (std::uint32_t offset = 0; offset < frames; offset += block)
        impl_->runChunk(planes, offset, std::min(block, frames - offset), events);
}

void PluginInstance::reset() noexcept {
    for (auto& unit : impl_->units) {
        lilv_instance_deactivate(unit->instance);
        lilv_instance_activate(unit->instance);
    }
}

std::optional<float> PluginInstance::control(std::string_view symbol) const {
    const auto index = impl_->controlIndex(symbol);
    if (!index) return std::nullopt;
    return impl_->controlValues[*index].load(std::memory_order_relaxed);
}

bool PluginInstance::setControl(std::string_view symbol, float value) {
    const auto index = impl_->controlIndex(symbol);
    if (!index || !std::isfinite(value)) return false;
    const auto& port = impl_->controls[*index];
    impl_->controlValues[*index].store(std::clamp(value, port.minimum, port.maximum), std::memory_order_relaxed);
    return true;
}

PresetBytesResult PluginInstance::savePreset() {
    PluginPresetContent content;
    content.uri = impl_->uri;
    for (std::size_t i = 0; i < impl_->controls.size(); ++i)
        content.ports[impl_->controls[i].symbol] = impl_->controlValues[i].load(std::memory_order_relaxed);
    auto& unit = *impl_->units[0];
    if (unit.state) {
        StateFeatures features(impl_->settings.songFolder, unit.features);
        SaveContext context;
        const auto status = unit.state->save(lilv_instance_get_handle(unit.instance), storeProperty, &context,
                                             LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.list.data());
        if (features.mapping.outside) return {std::nullopt, "The plug-in's state refers to a file outside the song folder."};
        if (status != LV2_STATE_SUCCESS || context.unsupported)
            return {std::nullopt, "The plug-in's state cannot be stored."};
        content.state = lv2::stateToTurtle(context.properties);
        if (!content.state) return {std::nullopt, "The plug-in's state cannot be stored."};
    }
    return encodePluginPreset(content);
}

bool PluginInstance::restorePreset(const std::vector<std::uint8_t>& presetData) {
    const auto content = decodePluginPreset(presetData, impl_->uri);
    if (!content) return false;
    std::optional<RestoreValues> values;
    if (impl_->units[0]->state && content->state) {
        const auto properties = lv2::stateFromTurtle(*content->state);
        if (!properties) return false;
        values = restoreValues(*properties, impl_->settings.songFolder);
        if (!values) return false;
    }
    for (const auto& [symbol, value] : content->ports) setControl(symbol, value);
    if (!values) return true;
    for (auto& unit : impl_->units) {
        StateFeatures features(impl_->settings.songFolder, unit->features);
        unit->state->restore(lilv_instance_get_handle(unit->instance), retrieveProperty, &*values,
                             LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.list.data());
    }
    return true;
}

namespace lv2 {

namespace {

bool hasClass(LilvWorld* world, const LilvPort* port, const LilvPlugin* plugin, const char* uri) {
    Node node(lilv_new_uri(world, uri));
    return lilv_port_is_a(plugin, port, node.get());
}

std::string nodeText(const LilvNode* node) {
    if (!node) return {};
    const char* text = lilv_node_as_string(node);
    return text ? text : "";
}

} // namespace

PluginInstanceResult instantiate(const std::shared_ptr<World>& world, const std::string& uri,
                                 const PluginInstanceSettings& settings) {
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

    std::unique_lock lock(world->mutex);
    LilvWorld* lw = world->world;
    const auto found = world->pluginsByURI.find(uri);
    if (found == world->pluginsByURI.end()) return {nullptr, "The plug-in is not installed."};
    const LilvPlugin* plugin = impl->plugin = found->second;

    static const std::vector<std::string> supported = {LV2_URID__map, LV2_URID__unmap, LV2_OPTIONS__options,
                                                       LV2_BUF_SIZE__boundedBlockLength, LV2_LOG__log,
                                                       LV2_WORKER__schedule, LV2_CORE__isLive,
                                                       LV2_CORE__hardRTCapable, LV2_CORE__inPlaceBroken};
    if (LilvNodes* required = lilv_plugin_get_required_features(plugin)) {
        std::string missing;
        LILV_FOREACH (nodes, i, required) {
            const std::string feature = nodeText(lilv_nodes_get(required, i));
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
    std::vector<float> minimums(portCount), maximums(portCount), defaults(portCount);
    lilv_plugin_get_port_ranges_float(plugin, minimums.data(), maximums.data(), defaults.data());
    Node toggled(lilv_new_uri(lw, LV2_CORE__toggled)), integer(lilv_new_uri(lw, LV2_CORE__integer)),
        unitProperty(lilv_new_uri(lw, LV2_UNITS__unit)), midiEventNode(lilv_new_uri(lw, LV2_MIDI__MidiEvent)),
        optional(lilv_new_uri(lw, LV2_CORE__connectionOptional));
    impl->ports.resize(portCount);
    for (std::uint32_t index = 0; index < portCount; ++index) {
        const LilvPort* port = lilv_plugin_get_port_by_index(plugin, index);
        const bool input = hasClass(lw, port, plugin, LV2_CORE__InputPort);
        auto& info = impl->ports[index];
        if (hasClass(lw, port, plugin, LV2_CORE__ControlPort)) {
            info.kind = input ? PortKind::controlIn : PortKind::controlOut;
            if (input) {
                PluginControl control;
                control.symbol = nodeText(lilv_port_get_symbol(plugin, port));
                Node name(lilv_port_get_name(plugin, port));
                control.name = nodeText(name.get());
                control.minimum = std::isfinite(minimums[index]) ? minimums[index] : 0.0f;
                control.maximum = std::isfinite(maximums[index]) ? maximums[index] : std::max(1.0f, control.minimum);
                if (control.maximum < control.minimum) std::swap(control.maximum, control.minimum);
                control.defaultValue = std::isfinite(defaults[index])
                                           ? std::clamp(defaults[index], control.minimum, control.maximum)
                                           : control.minimum;
                control.toggled = lilv_port_has_property(plugin, port, toggled.get());
                control.integer = lilv_port_has_property(plugin, port, integer.get());
                if (LilvNodes* units = lilv_port_get_value(plugin, port, unitProperty.get())) {
                    if (lilv_nodes_size(units) > 0) control.unitURI = nodeText(lilv_nodes_get_first(units));
                    lilv_nodes_free(units);
                }
                impl->controls.push_back(std::move(control));
                impl->controlPorts.push_back(index);
            }
        } else if (hasClass(lw, port, plugin, LV2_CORE__AudioPort)) {
            info.kind = input ? PortKind::audioIn : PortKind::audioOut;
            (input ? impl->audioIns : impl->audioOuts).push_back(index);
        } else if (hasClass(lw, port, plugin, LV2_CORE__CVPort)) {
            info.kind = PortKind::cv;
        } else if (hasClass(lw, port, plugin, LV2_ATOM__AtomPort)) {
            info.kind = input ? PortKind::atomIn : PortKind::atomOut;
            info.midi = input && lilv_port_supports_event(plugin, port, midiEventNode.get());
            (input ? impl->atomIns : impl->atomOuts).push_back(index);
        } else if (!lilv_port_has_property(plugin, port, optional.get())) {
            return {nullptr, "The plug-in has a port of a kind this program cannot connect."};
        }
    }
    if (impl->audioOuts.empty()) return {nullptr, "The plug-in has no audio output."};
    if (lilv_plugin_has_latency(plugin)) impl->latencyPort = lilv_plugin_get_latency_port_index(plugin);
    impl->controlValues = std::make_unique<std::atomic<float>[]>(impl->controls.size());
    for (std::size_t i = 0; i < impl->controls.size(); ++i) impl->controlValues[i].store(impl->controls[i].defaultValue);
    impl->perChannel = impl->audioOuts.size() == 1 && impl->audioIns.size() <= 1 && settings.channels > 1;
    impl->direct = impl->perChannel || (impl->audioOuts.size() == settings.channels &&
                                        (impl->audioIns.empty() || impl->audioIns.size() == settings.channels));
    {
        Node inPlaceBroken(lilv_new_uri(lw, LV2_CORE__inPlaceBroken));
        impl->inPlace = !lilv_plugin_has_feature(plugin, inPlaceBroken.get());
    }

    // Shared features.
    impl->sampleRate = static_cast<float>(settings.sampleRate);
    impl->maxBlock = impl->nominalBlock = static_cast<std::int32_t>(settings.maxBlockFrames);
    auto option = [&](int slot, const char* key, std::uint32_t size, const char* type, const void* value) {
        impl->options[slot] = {LV2_OPTIONS_INSTANCE, 0, urid(key), size, urid(type), value};
    };
    option(0, LV2_PARAMETERS__sampleRate, sizeof(float), LV2_ATOM__Float, &impl->sampleRate);
    option(1, LV2_BUF_SIZE__minBlockLength, sizeof(std::int32_t), LV2_ATOM__Int, &impl->minBlock);
    option(2, LV2_BUF_SIZE__maxBlockLength, sizeof(std::int32_t), LV2_ATOM__Int, &impl->maxBlock);
    option(3, LV2_BUF_SIZE__nominalBlockLength, sizeof(std::int32_t), LV2_ATOM__Int, &impl->nominalBlock);
    option(4, LV2_BUF_SIZE__sequenceSize, sizeof(std::int32_t), LV2_ATOM__Int, &impl->sequenceSize);
    impl->options[5] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    impl->log = {nullptr, logPrintf, logVPrintf};
    impl->mapFeature = {LV2_URID__map, UridTable::shared().mapFeature()};
    impl->unmapFeature = {LV2_URID__unmap, UridTable::shared().unmapFeature()};
    impl->optionsFeature = {LV2_OPTIONS__options, impl->options};
    impl->boundedFeature = {LV2_BUF_SIZE__boundedBlockLength, nullptr};
    impl->logFeature = {LV2_LOG__log, &impl->log};

    const std::size_t unitCount = impl->perChannel ? settings.channels : 1;
    for (std::size_t k = 0; k < unitCount; ++k) {
        auto unit = std::make_unique<PluginInstance::Impl::Unit>();
        unit->schedule.handle = unit.get();
        unit->schedule.schedule_work = [](LV2_Worker_Schedule_Handle handle, std::uint32_t size, const void* data) {
            auto* self = static_cast<PluginInstance::Impl::Unit*>(handle);
            return self->worker ? self->worker->schedule(size, data) : LV2_WORKER_ERR_UNKNOWN;
        };
        unit->scheduleFeature = {LV2_WORKER__schedule, &unit->schedule};
        unit->features = {&impl->mapFeature,     &impl->unmapFeature, &impl->optionsFeature,
                          &impl->boundedFeature, &impl->logFeature,   &unit->scheduleFeature,
                          nullptr};
        std::string logged;
        logCapture = &logged;
        unit->instance = lilv_plugin_instantiate(plugin, settings.sampleRate, unit->features.data());
        logCapture = nullptr;
        if (!unit->instance) {
            std::string message = "The plug-in could not be started.";
            if (!logged.empty()) {
                message += ' ';
                message += logged.substr(0, logged.find_last_not_of("\n ") + 1);
            }
            return {nullptr, message};
        }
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
                unit->audioBuffers[index].assign(settings.maxBlockFrames, 0.0f);
                buffer = unit->audioBuffers[index].data();
                break;
            case PortKind::atomIn:
            case PortKind::atomOut:
                unit->atoms[index].assign(atomBufferBytes / sizeof(std::uint64_t), 0);
                buffer = unit->atoms[index].data();
                break;
            case PortKind::unused: break;
            }
            lilv_instance_connect_port(unit->instance, index, buffer);
        }
        unit->state = static_cast<const LV2_State_Interface*>(
            lilv_instance_get_extension_data(unit->instance, LV2_STATE__interface));
        if (const auto* work = static_cast<const LV2_Worker_Interface*>(
                lilv_instance_get_extension_data(unit->instance, LV2_WORKER__interface));
            work && work->work && work->work_response)
            unit->worker = std::make_unique<Worker>(work, lilv_instance_get_handle(unit->instance));
        impl->units.push_back(std::move(unit));
    }
    lock.unlock();

    for (auto& unit : impl->units) {
        lilv_instance_activate(unit->instance);
        unit->active = true;
    }
    // Plug-ins report their latency from run, so one silent block comes before the first read.
    std::vector<std::vector<float>> silence(settings.channels, std::vector<float>(settings.maxBlockFrames, 0.0f));
    std::vector<float*> planes;
    for (auto& plane : silence) planes.push_back(plane.data());
    impl->runChunk(planes.data(), 0, settings.maxBlockFrames, {});
    auto instance = std::unique_ptr<PluginInstance>(new PluginInstance(std::move(impl)));
    instance->reset();
    return {std::move(instance), {}};
}

} // namespace lv2

} // namespace qv
