/*
 * Converts a SyncOperation, a variant of sixteen operation kinds, to and from JSON, and gives each
 * operation a kind name and an identity string. The JSON form is an object with a single key, the
 * kind name at the alternative's index in kindNames, holding that case's fields. Writing and
 * reading both walk the case's fields() descriptors of name and member pointer. Reading finds
 * exactly one known kind key, maps its index back to the variant alternative at compile time and
 * fills a default-built case, throwing JsonError at the first bad field.
 */
#include "SyncOperation.h"

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "model/Error.h"

namespace qv {

namespace {

using json = nlohmann::json;

// The order must match the variant's alternatives: kind() and readKind both index this array by
// variant index, and the static_assert below checks only the count.
constexpr std::array<std::string_view, 16> kindNames{
    "uploadDatabase",   "downloadDatabase", "uploadFragment",       "downloadFragment",
    "createSong",       "deleteSong",       "deleteFragment",       "uploadSharedDatabase",
    "uploadSharedFragment", "pushCommits",  "pullCommits",          "pushBranchHead",
    "pullBranches",     "pushTag",          "deleteTag",            "pullTags"};
static_assert(kindNames.size() == std::variant_size_v<SyncOperation::Value>);

// A Uuid is written as its string form. An empty optional writes no key at all, which readCase
// later treats as absent.
template <class T> void writeValue(json& out, const char* name, const T& value) {
    if constexpr (std::is_same_v<T, Uuid>) {
        out[name] = value.toString();
    } else if constexpr (isOptional<T>) {
        if (value) writeValue(out, name, *value);
    } else {
        out[name] = value;
    }
}

[[noreturn]] void fail(const std::string& message) { throw JsonError(message); }

template <class T> T readValue(const json& member, const char* name) {
    // A Uuid must be a JSON string that parses as a UUID; a string that does not parse is reported
    // as corrupted data rather than a type mismatch.
    if constexpr (std::is_same_v<T, Uuid>) {
        if (!member.is_string()) fail(std::string("type mismatch for \"") + name + "\": expected a string");
        auto uuid = Uuid::fromString(member.get_ref<const std::string&>());
        if (!uuid) fail(std::string("data corrupted at \"") + name + "\": not a UUID");
        return *uuid;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!member.is_string()) fail(std::string("type mismatch for \"") + name + "\": expected a string");
        return member.get<std::string>();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        // Unsigned JSON integers above INT64_MAX are out of range; doubles are not integers.
        if (!member.is_number_integer() ||
            (member.is_number_unsigned() &&
             member.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())))
            fail(std::string("type mismatch for \"") + name + "\": expected a signed 64-bit integer");
        // Example: 9223372036854775808 (2^63) parses as unsigned and is refused; 2.0 is a double
        // and is refused as well.
        return member.get<std::int64_t>();
    } else {
        // This is the only remaining field type; any other field type stops compilation here.
        static_assert(std::is_same_v<T, std::vector<std::string>>);
        if (!member.is_array()) fail(std::string("type mismatch for \"") + name + "\": expected an array");
        T list;
        list.reserve(member.size());
        // A single non-string element fails the whole list.
        for (const auto& element : member) {
            if (!element.is_string()) fail(std::string("type mismatch in \"") + name + "\": expected strings");
            list.push_back(element.get<std::string>());
        }
        return list;
    }
}

template <class Case> Case readCase(const json& object, std::string_view kind) {
    if (!object.is_object())
        fail("type mismatch for \"" + std::string(kind) + "\": expected an object");
    // Members not listed in fields() keep their default values.
    Case result{};
    std::apply(
        [&](const auto&... f) {
            (
                [&] {
                    using T = typename std::decay_t<decltype(f)>::Value;
                    const auto it = object.find(f.name);
                    if constexpr (isOptional<T>) {
                        // An optional field that is missing or null stays empty. A required field
                        // must be present, and a null value there fails the type check in
                        // readValue.
                        if (it == object.end() || it->is_null()) return;
                        result.*(f.member) = readValue<typename T::value_type>(*it, f.name);
                    } else {
                        if (it == object.end()) fail(std::string("key not found: \"") + f.name + "\"");
                        result.*(f.member) = readValue<T>(*it, f.name);
                    }
                }(),
                ...);
        },
        Case::fields());
    return result;
}

template <std::size_t I = 0>
SyncOperation readKind(std::size_t index, const json& object) {
    // Compile-time recursion turns the runtime index into the I-th alternative; an index past the
    // last one throws.
    if constexpr (I < std::variant_size_v<SyncOperation::Value>) {
        if (index == I)
            return SyncOperation{readCase<std::variant_alternative_t<I, SyncOperation::Value>>(object, kindNames[I])};
        return readKind<I + 1>(index, object);
    } else {
        fail("unknown operation kind");
    }
}

// Each identity is a fixed prefix per kind followed by only the IDs and names shown. Shared kinds
// add ownerID, and branch and tag kinds add their names. Example: PushTag for song S with tag "v"
// gives "push-tag-S-v".
struct Identity {
    static std::string u(const Uuid& id) { return id.toString(); }
    std::string operator()(const SyncOperation::UploadDatabase& o) const { return "upload-db-" + u(o.songID); }
    std::string operator()(const SyncOperation::DownloadDatabase& o) const { return "download-db-" + u(o.songID); }
    std::string operator()(const SyncOperation::UploadFragment& o) const {
        return "upload-frag-" + u(o.songID) + "-" + u(o.fragmentID);
    }
    std::string operator()(const SyncOperation::DownloadFragment& o) const {
        return "download-frag-" + u(o.songID) + "-" + u(o.fragmentID);
    }
    std::string operator()(const SyncOperation::CreateSong& o) const { return "create-song-" + u(o.songID); }
    std::string operator()(const SyncOperation::DeleteSong& o) const { return "delete-song-" + u(o.songID); }
    std::string operator()(const SyncOperation::DeleteFragment& o) const {
        return "delete-frag-" + u(o.songID) + "-" + u(o.fragmentID);
    }
    std::string operator()(const SyncOperation::UploadSharedDatabase& o) const {
        return "upload-shared-db-" + o.ownerID + "-" + u(o.songID);
    }
    std::string operator()(const SyncOperation::UploadSharedFragment& o) const {
        return "upload-shared-frag-" + o.ownerID + "-" + u(o.songID) + "-" + u(o.fragmentID);
    }
    std::string operator()(const SyncOperation::PushCommits& o) const { return "push-commits-" + u(o.songID); }
    std::string operator()(const SyncOperation::PullCommits& o) const { return "pull-commits-" + u(o.songID); }
    std::string operator()(const SyncOperation::PushBranchHead& o) const {
        return "push-branch-" + u(o.songID) + "-" + o.branch;
    }
    std::string operator()(const SyncOperation::PullBranches& o) const { return "pull-branches-" + u(o.songID); }
    std::string operator()(const SyncOperation::PushTag& o) const {
        return "push-tag-" + u(o.songID) + "-" + o.tagName;
    }
    std::string operator()(const SyncOperation::DeleteTag& o) const {
        return "delete-tag-" + u(o.songID) + "-" + o.tagName;
    }
    std::string operator()(const SyncOperation::PullTags& o) const { return "pull-tags-" + u(o.songID); }
};

} // namespace

std::string_view SyncOperation::kind() const { return kindNames[value.index()]; }

std::string SyncOperation::id() const { return std::visit(Identity{}, value); }

// This compiles only because every alternative has a songID member; the returned reference points
// into this operation's value.
const Uuid& SyncOperation::songID() const {
    return std::visit([](const auto& o) -> const Uuid& { return o.songID; }, value);
}

json SyncOperation::toJson() const {
    json inner = json::object();
    std::visit(
        [&](const auto& o) {
            std::apply([&](const auto&... f) { (writeValue(inner, f.name, o.*(f.member)), ...); },
                       std::decay_t<decltype(o)>::fields());
        },
        value);
    // Example: a PullTags case gives {"pullTags": {...its fields...}}.
    json out = json::object();
    out[std::string(kind())] = std::move(inner);
    return out;
}

std::string SyncOperation::toJsonText() const { return toJson().dump(); }

SyncOperation SyncOperation::fromJson(const json& json) {
    if (!json.is_object()) fail("type mismatch: expected an object for SyncOperation");
    // Keys that are not kind names are ignored. Zero kind keys, or two or more, fail with
    // invalidKindCountMessage.
    std::size_t found = 0;
    std::size_t index = 0;
    for (std::size_t i = 0; i < kindNames.size(); ++i) {
        if (json.contains(std::string(kindNames[i]))) {
            ++found;
            index = i;
        }
    }
    if (found != 1) fail(std::string(invalidKindCountMessage));
    return readKind(index, json.at(std::string(kindNames[index])));
}

SyncOperation SyncOperation::fromJsonText(std::string_view text) {
    // With exceptions off, invalid text parses to a discarded value, which is turned into
    // JsonError so bad text fails the same way as the other checks.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) fail("The data is not valid JSON");
    return fromJson(parsed);
}

} // namespace qv
