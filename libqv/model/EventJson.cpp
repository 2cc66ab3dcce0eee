#include <array>
#include <unordered_map>
#include <utility>

#include "DAWEvent.h"
#include "JsonCodec.h"

namespace qv {

struct DAWEvent::Preserved {
    nlohmann::json json;
    DateForm dates;
};

namespace codec {

namespace {

using Payload = DAWEvent::Payload;
constexpr std::size_t kindCount = std::variant_size_v<Payload>;

template <std::size_t I> using KindAt = std::variant_alternative_t<I, Payload>;

// Reads the payload of kind I; reports whether it held keys that the kind does not have.
template <std::size_t I> Payload readPayload(const json& body, DateForm dates, bool& extraKeys) {
    using T = KindAt<I>;
    if (!body.is_object()) fail("the payload must be an object");
    T value{};
    read(body, value, dates);
    extraKeys = hasUnknownKeys<T>(body);
    return value;
}

struct KindEntry {
    std::string_view name;
    Payload (*read)(const json&, DateForm, bool&);
};

template <std::size_t... I> constexpr std::array<KindEntry, kindCount> makeKinds(std::index_sequence<I...>) {
    return {KindEntry{KindAt<I>::kindName, &readPayload<I>}...};
}
constexpr auto kinds = makeKinds(std::make_index_sequence<kindCount>{});

constexpr std::size_t indexOf(std::string_view name) {
    for (std::size_t i = 0; i < kindCount; ++i)
        if (kinds[i].name == name) return i;
    return kindCount;
}

// The two track-adding kinds are looked for first, then the rest in declaration order; `unknown`
// is never looked for: it is what remains when no name matches.
constexpr auto lookupOrder = [] {
    std::array<std::size_t, kindCount - 1> order{};
    std::size_t n = 0;
    order[n++] = indexOf("trackAdded");
    order[n++] = indexOf("midiTrackAdded");
    for (std::size_t i = 0; i < kindCount; ++i)
        if (i != indexOf("trackAdded") && i != indexOf("midiTrackAdded") && i != indexOf("unknown"))
            order[n++] = i;
    return order;
}();
static_assert(kindCount == 51);

// Copies into `written` every key of `read` that it lacks, at every depth: objects by key, the
// [key, value, ...] arrays of dictionaries by their UUID keys (in either letter case), other arrays
// by position.
void carryOverUnknown(json& written, const json& read);

bool isDictionaryArray(const json& array) {
    if (array.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < array.size(); i += 2)
        if (!array[i].is_string() || !Uuid::fromString(array[i].get_ref<const std::string&>())) return false;
    return true;
}

std::string uuidKey(const json& key) {
    return Uuid::fromString(key.get_ref<const std::string&>())->toString();
}

void carryOverUnknown(json& written, const json& read) {
    if (written.is_object() && read.is_object()) {
        for (const auto& [key, value] : read.items()) {
            const auto it = written.find(key);
            if (it == written.end())
                written[key] = value;
            else
                carryOverUnknown(*it, value);
        }
    } else if (written.is_array() && read.is_array()) {
        if (isDictionaryArray(written) && isDictionaryArray(read)) {
            std::unordered_map<std::string, const json*> values; // a repeated key: the later pair wins
            for (std::size_t i = 0; i < read.size(); i += 2)
                values[uuidKey(read[i])] = &read[i + 1];
            for (std::size_t i = 0; i < written.size(); i += 2)
                if (const auto it = values.find(uuidKey(written[i])); it != values.end())
                    carryOverUnknown(written[i + 1], *it->second);
        } else if (written.size() == read.size()) {
            for (std::size_t i = 0; i < written.size(); ++i)
                carryOverUnknown(written[i], read[i]);
        }
    }
}

} // namespace

void write(json& out, const DAWEvent& event, DateForm dates) {
    const auto& preserved = event.preserved();
    if (preserved && (preserved->dates == dates || event.is<DAWEvent::unknown>())) {
        out = preserved->json;
        return;
    }
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            const std::string name(T::kindName);
            json body;
            write(body, payload, dates);
            json envelope = json::object();
            envelope[name] = std::move(body);
            // Read under another date form: restate what we know, carry over what we do not.
            if (preserved) carryOverUnknown(envelope, preserved->json);
            out = std::move(envelope);
        },
        event.payload());
}

void read(const json& in, DAWEvent& event, DateForm dates) {
    if (!in.is_object()) fail("an event must be an object");
    const auto& object = in.get_ref<const json::object_t&>();
    for (const std::size_t index : lookupOrder) {
        const auto it = object.find(kinds[index].name);
        if (it == object.end()) continue;
        bool extraKeys = false;
        try {
            event = DAWEvent(kinds[index].read(it->second, dates, extraKeys));
        } catch (const JsonError& e) {
            rethrowAt(std::string(kinds[index].name), e);
        }
        if (extraKeys || object.size() != 1)
            event.setPreserved(std::make_shared<const DAWEvent::Preserved>(DAWEvent::Preserved{in, dates}));
        return;
    }
    event = DAWEvent(DAWEvent::unknown{});
    event.setPreserved(std::make_shared<const DAWEvent::Preserved>(DAWEvent::Preserved{in, dates}));
}

} // namespace codec

std::string_view DAWEvent::kindName() const {
    return std::visit([](const auto& payload) { return std::decay_t<decltype(payload)>::kindName; },
                      payload_);
}

} // namespace qv
