/*
 * Creates commits whose id is a SHA-256 digest of their content, computed with OpenSSL's EVP
 * interface, and converts Commit and CommitDTO to and from JSON. The JSON code is generic:
 * writeRecord and readRecord walk each struct's fields() tuple, and writeKey and readKey send
 * containers through writeArray and readArray. Every other value goes to the codec. Errors are
 * rethrown with the key or "[index]" prepended, so a failure names its path.
 */
#include "vcs/Commit.h"

#include <algorithm>
#include <array>
#include <memory>
#include <openssl/evp.h>

#include "model/JsonCodec.h"
#include "vcs/FieldOrderJson.h"

namespace qv {

namespace {

using nlohmann::json;

struct MdContextDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The events as the digest sees them; empty when they cannot be written.
std::string digestEventsText(const std::vector<DAWEvent>& events) {
    try {
        json array = json::array();
        auto& items = array.get_ref<json::array_t&>();
        items.reserve(events.size());
        for (const DAWEvent& event : events)
            codec::write(items.emplace_back(), event, DateForm::secondsSince2001);
        // Objects keep their keys sorted; compact, with no added whitespace, numbers shortest.
        return dumpJson(array);
    } catch (const JsonError&) {
        return {};
    } catch (const json::exception&) {
        return {};
    }
}

std::string hexDigest(const std::string_view parts[], std::size_t count) {
    // The SHA-256 descriptor is fetched once and reused across calls.
    static const EVP_MD* sha256 = EVP_sha256();
    // The context is freed by the deleter on every exit, including the throw below.
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> ctx(EVP_MD_CTX_new());
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), sha256, nullptr) == 1;
    static constexpr unsigned char separator = 0;
    for (std::size_t i = 0; ok && i < count; ++i) {
        // One zero byte goes between parts, never before the first or after the last. For example,
        // parts "a", "", "b" feed "a", 0x00, 0x00, "b".
        if (i > 0) ok = EVP_DigestUpdate(ctx.get(), &separator, 1) == 1;
        // An empty part is simply skipped; its separators are still fed, which keeps the positions
        // of the other parts distinct.
        if (ok && !parts[i].empty()) ok = EVP_DigestUpdate(ctx.get(), parts[i].data(), parts[i].size()) == 1;
    }
    ok = ok && EVP_DigestFinal_ex(ctx.get(), digest.data(), &length) == 1;
    // Only an exhausted allocator makes libcrypto fail here; there is no sound digest to give then.
    if (!ok || length != 32) throw std::bad_alloc();
    static constexpr char hex[] = "0123456789abcdef";
    // Each digest byte becomes two lower-case hex digits, high nibble first, filling exactly 64
    // characters.
    std::string out(64, '0');
    for (unsigned int i = 0; i < 32; ++i) {
        out[2 * i] = hex[digest[i] >> 4];
        out[2 * i + 1] = hex[digest[i] & 15];
    }
    return out;
}

// Replaces whatever out held with an array and encodes each value in place at the back.
template <class T> void writeArray(json& out, const std::vector<T>& values, DateForm dates) {
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    items.reserve(values.size());
    for (const T& value : values)
        codec::write(items.emplace_back(), value, dates);
}

// Clears values first, so a failure partway leaves only the elements read so far. The error is
// prefixed with "[i]", giving paths like "events[3]".
template <class T> void readArray(const json& in, std::vector<T>& values, DateForm dates) {
    if (!in.is_array()) codec::fail("expected an array");
    const auto& items = in.get_ref<const json::array_t&>();
    values.clear();
    values.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        try {
            codec::read(items[i], values.emplace_back(), dates);
        } catch (const JsonError& e) {
            codec::rethrowAt("[" + std::to_string(i) + "]", e);
        }
    }
}

template <class T> void writeKey(json::object_t& out, const char* key, const T& value, DateForm dates) {
    try {
        // Anything with begin() and a value_type is written as a JSON array, except std::string,
        // which must stay a single JSON string.
        if constexpr (requires {
                          value.begin();
                          typename T::value_type;
                      } &&
                      !std::is_same_v<T, std::string>)
            writeArray(out[key], value, dates);
        else
            codec::write(out[key], value, dates);
    } catch (const JsonError& e) {
        codec::rethrowAt(key, e);
    }
}

template <class T> void readKey(const json::object_t& in, const char* key, T& value, DateForm dates) {
    try {
        // Only the keys listed in fields() are looked up, which is why extra keys in the input are
        // ignored.
        const auto it = in.find(key);
        if (it == in.end()) codec::fail("missing key");
        // A present but null value fails just like a missing key.
        if (it->second.is_null()) codec::fail("null where a value is required");
        if constexpr (requires {
                          value.begin();
                          typename T::value_type;
                      } &&
                      !std::is_same_v<T, std::string>)
            readArray(it->second, value, dates);
        else
            codec::read(it->second, value, dates);
    } catch (const JsonError& e) {
        codec::rethrowAt(key, e);
    }
}

template <class R> json writeRecord(const R& record, DateForm dates) {
    json out = json::object();
    auto& object = out.get_ref<json::object_t&>();
    // The fold visits the fields in declaration order, writing record.*member under each field's
    // name.
    std::apply([&](const auto&... f) { (writeKey(object, f.name, record.*(f.member), dates), ...); },
               R::fields());
    return out;
}

template <class R> R readRecord(const json& in, DateForm dates) {
    if (!in.is_object()) codec::fail("expected an object");
    const auto& object = in.get_ref<const json::object_t&>();
    // The record starts value-initialised, and the first field that fails aborts the whole read.
    R record{};
    std::apply([&](const auto&... f) { (readKey(object, f.name, record.*(f.member), dates), ...); },
               R::fields());
    return record;
}

} // namespace

Commit Commit::make(std::vector<CommitID> parentIDs, std::string authorID, std::vector<DAWEvent> events,
                    std::string message) {
    Commit commit;
    // The id is computed before the arguments are moved into the commit; reversing these steps
    // would hash moved-from, empty values.
    commit.id = CommitID{computeHash(parentIDs, authorID, events, message)};
    commit.parentIDs = std::move(parentIDs);
    commit.authorID = std::move(authorID);
    commit.events = std::move(events);
    commit.message = std::move(message);
    // createdAt is set after hashing and takes no part in it, so two commits with the same content
    // made at different times share an id.
    commit.createdAt = Date::now();
    return commit;
}

std::string Commit::computeHash(const std::vector<CommitID>& parentIDs, std::string_view authorID,
                                const std::vector<DAWEvent>& events, std::string_view message) {
    // The views point into parentIDs, which outlives this function call, so they stay valid while
    // they are used.
    std::vector<std::string_view> hashes;
    hashes.reserve(parentIDs.size());
    for (const CommitID& parent : parentIDs)
        hashes.emplace_back(parent.hash);
    // Byte order of UTF-8 is the order of Unicode scalar values.
    std::sort(hashes.begin(), hashes.end());
    std::string parents;
    // Parent order never changes the id: parents "b" and "a" both give the joined text "a,b".
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        if (i > 0) parents += ',';
        parents += hashes[i];
    }
    const std::string eventsText = digestEventsText(events);
    const std::string_view parts[] = {parents, authorID, eventsText, message};
    return hexDigest(parts, 4);
}

CommitDTO CommitDTO::fromCommit(const Commit& commit) {
    CommitDTO dto;
    // Each parent CommitID is flattened to its hash string; toCommit rebuilds them in the same
    // order.
    dto.hash = commit.id.hash;
    dto.parentHashes.reserve(commit.parentIDs.size());
    for (const CommitID& parent : commit.parentIDs)
        dto.parentHashes.push_back(parent.hash);
    dto.authorID = commit.authorID;
    dto.events = commit.events;
    dto.message = commit.message;
    dto.createdAt = commit.createdAt;
    return dto;
}

Commit CommitDTO::toCommit() const {
    Commit commit;
    commit.id = CommitID{hash};
    commit.parentIDs.reserve(parentHashes.size());
    for (const std::string& parent : parentHashes)
        commit.parentIDs.push_back(CommitID{parent});
    commit.authorID = authorID;
    commit.events = events;
    commit.message = message;
    commit.createdAt = createdAt;
    return commit;
}

template <> json toJson<Commit>(const Commit& value, DateForm dates) {
    return writeRecord(value, dates);
}
template <> Commit fromJson<Commit>(const json& in, DateForm dates) {
    return readRecord<Commit>(in, dates);
}
template <> std::string toJsonText<Commit>(const Commit& value, DateForm dates) {
    // The plain toJson object keeps its keys sorted, so the text form gets its field order from
    // fieldOrderText.
    return detail::fieldOrderText<Commit>(toJson<Commit>(value, dates));
}
template <> Commit fromJsonText<Commit>(std::string_view text, DateForm dates) {
    // The text is parsed into JSON first, then read field by field with the same rules as
    // fromJson.
    return fromJson<Commit>(parseJson(text), dates);
}

template <> json toJson<CommitDTO>(const CommitDTO& value, DateForm dates) {
    return writeRecord(value, dates);
}
template <> CommitDTO fromJson<CommitDTO>(const json& in, DateForm dates) {
    return readRecord<CommitDTO>(in, dates);
}
template <> std::string toJsonText<CommitDTO>(const CommitDTO& value, DateForm dates) {
    // Same rendering as for Commit, using CommitDTO's own field order.
    return detail::fieldOrderText<CommitDTO>(toJson<CommitDTO>(value, dates));
}
template <> CommitDTO fromJsonText<CommitDTO>(std::string_view text, DateForm dates) {
    return fromJson<CommitDTO>(parseJson(text), dates);
}

} // namespace qv
