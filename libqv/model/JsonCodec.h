/*
 * Converts the library's records to and from nlohmann::json values, and separately straight to
 * compact text, driven by each record's static fields() tuple of name/member pairs. Leaf types
 * have their own write, read and writeText overloads; records, UUID dictionaries and optionals are
 * handled by templates that walk fields() and call those overloads, so a new member type needs
 * overloads here too. Every failure travels as JsonError, and each level catches it and rethrows
 * it through rethrowAt, so a message gathers the path of keys and indices down to the bad value.
 * hasUnknownKeys runs beside read, because read ignores any key a record does not list.
 */
#pragma once

// The generic codec behind Json.h, for the library's own .cpp files (it pulls in the full JSON
// library). Records are written from their field lists; anything unexpected on reading throws.

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "Error.h"
#include "Json.h"
#include "NumberText.h"
#include "ProjectState.h"

namespace qv::codec {

using nlohmann::json;

[[noreturn]] void fail(const std::string& message);
// Prefixes the location of a failure, so the message names the offending key.
[[noreturn]] void rethrowAt(const std::string& where, const JsonError& inner);

std::string base64Encode(const Bytes& bytes);
std::optional<Bytes> base64Decode(std::string_view text);

void write(json& out, const std::string& v, DateForm);
void write(json& out, double v, DateForm);
void write(json& out, std::int64_t v, DateForm);
void write(json& out, std::uint8_t v, DateForm);
void write(json& out, std::uint32_t v, DateForm);
void write(json& out, bool v, DateForm);
void write(json& out, const Uuid& v, DateForm);
void write(json& out, const Date& v, DateForm);
void write(json& out, const Bytes& v, DateForm);
void write(json& out, TrackType v, DateForm);
void write(json& out, TrackColor v, DateForm);
void write(json& out, const std::map<std::string, std::string>& v, DateForm);
void write(json& out, const DAWEvent& v, DateForm);

void read(const json& in, std::string& v, DateForm);
void read(const json& in, double& v, DateForm);
void read(const json& in, std::int64_t& v, DateForm);
void read(const json& in, std::uint8_t& v, DateForm);
void read(const json& in, std::uint32_t& v, DateForm);
void read(const json& in, bool& v, DateForm);
void read(const json& in, Uuid& v, DateForm);
void read(const json& in, Date& v, DateForm);
void read(const json& in, Bytes& v, DateForm);
void read(const json& in, TrackType& v, DateForm);
void read(const json& in, TrackColor& v, DateForm);
void read(const json& in, std::map<std::string, std::string>& v, DateForm);
void read(const json& in, DAWEvent& v, DateForm);

template <Record T> void write(json& out, const T& record, DateForm dates);
template <Record T> void read(const json& in, T& record, DateForm dates);

// Straight to compact text, byte for byte what writing the document and dumping it gives.
void appendString(std::string& out, std::string_view text);
void appendJson(std::string& out, const json& value, int indent, int level);
// The 24-byte buffer holds any 64-bit integer in decimal (at most 20 characters with the sign), so
// the to_chars result is appended without a size check.
template <class I> void appendInteger(std::string& out, I v) {
    std::array<char, 24> buf{};
    out.append(buf.data(), std::to_chars(buf.data(), buf.data() + buf.size(), v).ptr);
}

void writeText(std::string& out, const std::string& v, DateForm);
void writeText(std::string& out, double v, DateForm);
void writeText(std::string& out, std::int64_t v, DateForm);
void writeText(std::string& out, std::uint8_t v, DateForm);
void writeText(std::string& out, std::uint32_t v, DateForm);
void writeText(std::string& out, bool v, DateForm);
void writeText(std::string& out, const Uuid& v, DateForm);
void writeText(std::string& out, const Date& v, DateForm);
void writeText(std::string& out, const Bytes& v, DateForm);
void writeText(std::string& out, TrackType v, DateForm);
void writeText(std::string& out, TrackColor v, DateForm);
void writeText(std::string& out, const std::map<std::string, std::string>& v, DateForm);
void writeText(std::string& out, const DAWEvent& v, DateForm);
template <Record T> void writeText(std::string& out, const T& record, DateForm dates);

// Same layout as the json form of a UUID dictionary below: a flat array alternating key and value,
// ordered by key so the text does not depend on the hash table's iteration order.
template <class T> void writeText(std::string& out, const UuidMap<T>& map, DateForm dates) {
    std::vector<const typename UuidMap<T>::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out += '[';
    for (const auto* entry : entries) {
        // Each pointer is to a distinct entry, so comparing with the first pointer puts a comma
        // before every key after the first pair.
        if (entry != entries.front()) out += ',';
        writeText(out, entry->first, dates);
        out += ',';
        writeText(out, entry->second, dates);
    }
    out += ']';
}

// A record's keys come out sorted, as a document's object keeps them; absent optionals are left out.
template <class T> struct RecordText {
    using Writer = void (*)(std::string&, bool&, const T&, DateForm);

    // Appends one "name":value member; an empty optional returns before touching `first`, so
    // skipping it leaves no stray comma.
    template <class F>
    static void field(std::string& out, bool& first, const T& record, const F& f, DateForm dates) {
        const auto& value = record.*(f.member);
        if constexpr (isOptional<typename F::Value>)
            if (!value) return;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += f.name; // field names are plain ASCII
        out += "\":";
        try {
            if constexpr (isOptional<typename F::Value>)
                writeText(out, *value, dates);
            else
                writeText(out, value, dates);
        } catch (const JsonError& e) {
            // A failure inside the value is rethrown with this field's name prefixed, matching the
            // location the json path reports.
            rethrowAt(f.name, e);
        }
    }

    // Builds one (name, writer) pair per field, each writer a captureless lambda for that field's
    // index, converted to a function pointer so all of them fit one array; sorting by name gives
    // the key order a json object keeps, which makes this text equal to dumping the json form.
    template <std::size_t... I> static auto sortedWriters(std::index_sequence<I...>) {
        std::array<std::pair<std::string_view, Writer>, sizeof...(I)> writers{
            std::pair<std::string_view, Writer>{
                std::get<I>(T::fields()).name,
                [](std::string& out, bool& first, const T& record, DateForm dates) {
                    field(out, first, record, std::get<I>(T::fields()), dates);
                }}...};
        std::sort(writers.begin(), writers.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        return writers;
    }

    static void write(std::string& out, const T& record, DateForm dates) {
        // Computed once per record type on first use and reused by every later call.
        static const auto writers =
            sortedWriters(std::make_index_sequence<std::tuple_size_v<decltype(T::fields())>>{});
        out += '{';
        bool first = true;
        for (const auto& [name, writer] : writers)
            writer(out, first, record, dates);
        out += '}';
    }
};

template <Record T> void writeText(std::string& out, const T& record, DateForm dates) {
    RecordText<T>::write(out, record, dates);
}

// A dictionary keyed by UUID: [key, value, key, value, ...], written in key order so that equal
// states give equal texts.
template <class T> void write(json& out, const UuidMap<T>& map, DateForm dates) {
    std::vector<const typename UuidMap<T>::value_type*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map)
        entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
    out = json::array();
    auto& array = out.get_ref<json::array_t&>();
    // Two elements per entry: 3 entries give a 6-element array.
    array.reserve(map.size() * 2);
    for (const auto* entry : entries) {
        array.emplace_back();
        write(array.back(), entry->first, dates);
        array.emplace_back();
        write(array.back(), entry->second, dates);
    }
}

// Accepts only an array of even length; the map is cleared first, so a failure part-way leaves it
// holding only the pairs read before the bad one.
template <class T> void read(const json& in, UuidMap<T>& map, DateForm dates) {
    if (!in.is_array()) fail("expected an array of keys and values");
    const auto& array = in.get_ref<const json::array_t&>();
    if (array.size() % 2 != 0) fail("a dictionary array needs an even number of elements");
    map.clear();
    map.reserve(array.size() / 2);
    for (std::size_t i = 0; i < array.size(); i += 2) {
        Uuid key;
        T value{};
        for (std::size_t k = i; k < i + 2; ++k) {
            try {
                if (k == i)
                    read(array[k], key, dates);
                else
                    read(array[k], value, dates);
            } catch (const JsonError& e) {
                // The location is the element's index in the flat array: in [k0, v0, k1, v1] a bad
                // second value reports "[3]".
                rethrowAt("[" + std::to_string(k) + "]", e);
            }
        }
        map.insert_or_assign(key, std::move(value)); // a repeated key: the later pair wins
    }
}

// An empty optional adds no key at all, so readers see it as missing rather than null; other
// values are always written.
template <class C, class T>
void writeField(json::object_t& out, const C& record, const Field<C, T>& f, DateForm dates) {
    const T& value = record.*(f.member);
    try {
        if constexpr (isOptional<T>) {
            if (value) write(out[f.name], *value, dates);
        } else {
            write(out[f.name], value, dates);
        }
    } catch (const JsonError& e) {
        rethrowAt(f.name, e);
    }
}

template <class C, class T>
void writeField(json::object_t& out, const C& record, const DefaultedField<C, T>& f, DateForm dates) {
    // A defaulted field is written like a plain one, so its value is stored even when it equals
    // the fallback.
    writeField(out, record, Field<C, T>{f.name, f.member}, dates);
}

// Non-optional members must be present and non-null; an optional is reset when its key is missing
// or null, and otherwise read into a fresh inner value that is assigned only after the read
// succeeds.
template <class C, class T>
void readField(const json::object_t& in, C& record, const Field<C, T>& f, DateForm dates) {
    T& value = record.*(f.member);
    const auto it = in.find(f.name);
    try {
        if constexpr (isOptional<T>) {
            if (it == in.end() || it->second.is_null()) {
                value.reset();
            } else {
                typename T::value_type inner{};
                read(it->second, inner, dates);
                value = std::move(inner);
            }
        } else {
            if (it == in.end()) fail("missing key");
            if (it->second.is_null()) fail("null where a value is required");
            read(it->second, value, dates);
        }
    } catch (const JsonError& e) {
        rethrowAt(f.name, e);
    }
}

// A missing or null key gives the fallback listed in fields(), which lets keys left out by older
// writers still read.
template <class C, class T>
void readField(const json::object_t& in, C& record, const DefaultedField<C, T>& f, DateForm dates) {
    const auto it = in.find(f.name);
    if (it == in.end() || it->second.is_null()) {
        record.*(f.member) = f.fallback;
        return;
    }
    try {
        read(it->second, record.*(f.member), dates);
    } catch (const JsonError& e) {
        rethrowAt(f.name, e);
    }
}

// Replaces `out` with an object and fills it in fields() order; the object keeps its keys sorted
// by name whatever that order is.
template <Record T> void write(json& out, const T& record, DateForm dates) {
    out = json::object();
    auto& object = out.get_ref<json::object_t&>();
    std::apply([&](const auto&... f) { (writeField(object, record, f, dates), ...); }, T::fields());
}

// Only keys named in fields() are looked up; any other key is ignored without error. Fields are
// read in fields() order and the first failure stops the read, leaving earlier members already
// set.
template <Record T> void read(const json& in, T& record, DateForm dates) {
    if (!in.is_object()) fail("expected an object");
    const auto& object = in.get_ref<const json::object_t&>();
    std::apply([&](const auto&... f) { (readField(object, record, f, dates), ...); }, T::fields());
}

// Whether a JSON value that reads as T holds keys that T (or a record nested in it) does not have:
// such input came from a newer writer and must be kept whole.
template <class T> bool hasUnknownKeys(const json& in);

// Picks out UUID dictionaries (UuidMap is this unordered_map) so hasUnknownKeys can look into
// their values.
template <class T> inline constexpr bool isUuidMap = false;
template <class T> inline constexpr bool isUuidMap<std::unordered_map<Uuid, T>> = true;

// A missing or null value cannot hold extra keys, so only a present one is searched.
template <class F> bool fieldHasUnknownKeys(const json::object_t& object, const F& f) {
    const auto it = object.find(f.name);
    return it != object.end() && !it->second.is_null() && hasUnknownKeys<typename F::Value>(it->second);
}

// Recurses through optionals, records and UUID dictionaries; any other type, and a value of the
// wrong JSON kind, counts as having no unknown keys.
template <class T> bool hasUnknownKeys(const json& in) {
    if constexpr (isOptional<T>) {
        return hasUnknownKeys<typename T::value_type>(in);
    } else if constexpr (Record<T>) {
        if (!in.is_object()) return false;
        const auto& object = in.get_ref<const json::object_t&>();
        return std::apply(
            [&](const auto&... f) {
                // Counts how many of the record's names occur in the object; any surplus means an
                // extra key. A Track object with its 15 known keys plus one more has size 16
                // against 15 known. A key holding null still counts as present.
                const std::size_t known = (std::size_t{0} + ... + object.count(f.name));
                return known != object.size() || (fieldHasUnknownKeys(object, f) || ...);
            },
            T::fields());
    } else if constexpr (isUuidMap<T>) {
        if (!in.is_array()) return false;
        const auto& array = in.get_ref<const json::array_t&>();
        // Only odd indices hold values; the keys at even indices are UUIDs and carry no keys of
        // their own.
        for (std::size_t i = 1; i < array.size(); i += 2)
            if (hasUnknownKeys<typename T::mapped_type>(array[i])) return true;
        return false;
    } else {
        return false;
    }
}

} // namespace qv::codec
