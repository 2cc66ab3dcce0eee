/*
 * Implements a loaded LV2 plug-in: audio is run in chunks no larger than the block size, control
 * values are held as atomics clamped to each port's range, and presets combine control values with
 * the plug-in's own state. Saving asks the first unit's state interface to store each property
 * through `storeProperty`, which turns it into typed text; the text becomes Turtle and then an
 * encoded preset. Restoring reverses this: decode, parse the Turtle, turn the text back into bytes
 * with `restoreValues`, set the controls, then hand the values to every unit. `PathMapping` keeps
 * file references relative to the song folder.
 */
#include "PluginInstance.h"
#include "PluginInstanceImpl.h"
#include "StateText.h"

#include <lv2/atom/atom.h>
#include <lv2/core/lv2.h>
#include <lv2/state/state.h>
#include <lv2/urid/urid.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace qv {

namespace {

namespace fs = std::filesystem;

// True only when `candidate` lies strictly below `folder`, after both are resolved with
// `weakly_canonical` so ".." and existing symlinks collapse. For folder /s, /s/a/../b.wav gives
// "b.wav" (true), /s/../x gives "../x" (false) and /s itself gives "." (false). An empty folder or
// a resolution error also gives false.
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

    // The returned string is allocated with `strdup` and released by the plug-in through
    // `freePath`. A path outside the folder is handed back unchanged but raises `outside`, which
    // makes `savePreset` refuse the whole state.
    static char* abstractPath(LV2_State_Map_Path_Handle handle, const char* absolute) {
        auto& self = *static_cast<PathMapping*>(handle);
        if (!insideFolder(self.folder, absolute)) {
            self.outside = true;
            return strdup(absolute);
        }
        std::error_code error;
        // Both sides are resolved the same way as in `insideFolder`, so the relative result is the
        // one that check accepted. `generic_string` writes forward slashes whatever the platform.
        const auto relative =
            fs::weakly_canonical(absolute, error).lexically_relative(fs::weakly_canonical(self.folder, error));
        return strdup(relative.generic_string().c_str());
    }
    // Joins with no containment check. Path-typed values are checked in `restoreValues` before the
    // plug-in sees them.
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
        // `instanceFeatures` must be non-empty and end with its null terminator. Dropping the
        // terminator lets the two path features go in before a new one.
        list.assign(instanceFeatures.begin(), instanceFeatures.end() - 1); // without the terminator
        list.push_back(&mapPathFeature);
        list.push_back(&freePathFeature);
        list.push_back(nullptr);
    }
    // `mapPath` and `freePath` point at this object's own `mapping`, so a copy would hand the
    // plug-in pointers into another object.
    StateFeatures(const StateFeatures&) = delete;
    StateFeatures& operator=(const StateFeatures&) = delete;
};

// `to_chars` without a format writes the shortest text that reads back to the same value, so
// `numberBytes` restores floats exactly. 64 characters hold any of these types.
template <class T> std::string numberText(T value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The whole text must parse: "1.5x" or "" gives nothing. The result is the value's bytes in native
// order, as the plug-in's POD body expects.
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

// Called by the plug-in's save once per property. Both key and type must be known to the shared
// URID table and the value must be POD. Fixed-size types convert only when the size matches, so an
// Int of 8 bytes ends in `LV2_STATE_ERR_BAD_TYPE`. Any failure raises `unsupported`, so
// `savePreset` rejects a partial state instead of storing it.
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
            // A URID the table does not know is stored as empty text.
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
    // A key stored twice keeps the later value.
    context.properties[keyURI] = {typeURI, std::move(*lexical)};
    return LV2_STATE_SUCCESS;
}

struct RestoreValue {
    LV2_URID type = 0;
    std::string bytes;
};
using RestoreValues = std::unordered_map<LV2_URID, RestoreValue>;

// The returned pointer lives as long as the `RestoreValues` map, which `restorePreset` keeps
// through the whole restore call. An unknown key returns null and leaves the outputs untouched.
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
            // A URID is kept as its URI text and turned back into an id here.
            const auto id = urid(value.lexical.c_str());
            bytes = std::string(reinterpret_cast<const char*>(&id), sizeof id);
        } else if (t == LV2_ATOM__Path) {
            const fs::path path(value.lexical);
            // One bad path rejects the whole restore: it must be non-empty, relative, and resolve
            // strictly inside the song folder, so "../x" or "/etc/x" fail.
            if (value.lexical.empty() || path.is_absolute() || !insideFolder(folder, folder / path)) return std::nullopt;
            // The terminating NUL is added back; the save side cut the text at the first NUL with
            // `strnlen`.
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

PluginInstance::PluginInstance(std::unique_ptr<Impl> impl)
    : impl_(std::move(impl)) {}
PluginInstance::~PluginInstance() = default;

std::uint32_t PluginInstance::channelCount() const noexcept { return impl_->settings.channels; }
std::uint32_t PluginInstance::maxBlockFrames() const noexcept { return impl_->settings.maxBlockFrames; }
std::uint32_t PluginInstance::latencyFrames() const noexcept { return impl_->latency.load(std::memory_order_relaxed); }
const std::string& PluginInstance::uri() const { return impl_->uri; }
const std::vector<PluginControl>& PluginInstance::controls() const { return impl_->controls; }
std::size_t PluginInstance::unitCount() const { return impl_->units.size(); }

// Splits `frames` into chunks of at most `maxBlockFrames`. With a block of 512 and 1200 frames it
// runs 512, 512 and 176. Zero frames runs nothing. Every chunk gets the full event span along with
// its offset.
void PluginInstance::process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent> events) noexcept {
    const std::uint32_t block = impl_->settings.maxBlockFrames;
    for (std::uint32_t offset = 0; offset < frames; offset += block)
        impl_->runChunk(planes, offset, std::min(block, frames - offset), events);
}

// Deactivating then activating each unit follows the LV2 lifecycle for clearing a plug-in's
// running state.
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

// Rejects unknown symbols and NaN or infinite values. Other values are clamped, so 1.7 on a 0 to 1
// port is stored as 1.
bool PluginInstance::setControl(std::string_view symbol, float value) {
    const auto index = impl_->controlIndex(symbol);
    if (!index || !std::isfinite(value)) return false;
    const auto& port = impl_->controls[*index];
    impl_->controlValues[*index].store(std::clamp(value, port.minimum, port.maximum), std::memory_order_relaxed);
    return true;
}

// Inputs come from the stored values and outputs from the first unit's buffers. The final sort
// puts both in port order.
std::vector<PluginPortValue> PluginInstance::controlPortValues() const {
    std::vector<PluginPortValue> values;
    for (std::size_t i = 0; i < impl_->controls.size(); ++i)
        values.push_back({impl_->controlPorts[i], impl_->controlValues[i].load(std::memory_order_relaxed)});
    // Outputs of the first unit: a mono plug-in copied per channel shows its first channel's meter.
    for (std::uint32_t port = 0; port < impl_->ports.size(); ++port)
        if (impl_->ports[port].kind == PortKind::controlOut)
            values.push_back({port, impl_->units.front()->controlBuffers[port]});
    std::sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    return values;
}

// Control values are keyed by symbol. State is read only from the first unit, though a restore
// writes it into every unit.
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
        // Checked before `status`, so a file outside the folder gets its own message even when the
        // save also failed.
        if (features.mapping.outside) return {std::nullopt, "The plug-in's state refers to a file outside the song folder."};
        if (status != LV2_STATE_SUCCESS || context.unsupported)
            return {std::nullopt, "The plug-in's state cannot be stored."};
        content.state = lv2::stateToTurtle(context.properties);
        if (!content.state) return {std::nullopt, "The plug-in's state cannot be stored."};
    }
    return encodePluginPreset(content);
}

// Every check runs before any control or state changes, so a preset that fails leaves the instance
// as it was. State is skipped when the plug-in has no state interface or the preset carries none.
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
    // `setControl` ignores symbols the plug-in lacks and clamps out-of-range values.
    for (const auto& [symbol, value] : content->ports) setControl(symbol, value);
    if (!values) return true;
    // Features are built per unit because each unit has its own feature list.
    for (auto& unit : impl_->units) {
        StateFeatures features(impl_->settings.songFolder, unit->features);
        unit->state->restore(lilv_instance_get_handle(unit->instance), retrieveProperty, &*values,
                             LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.list.data());
    }
    return true;
}

} // namespace qv
