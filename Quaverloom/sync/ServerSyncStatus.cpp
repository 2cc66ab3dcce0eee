/*
 * Turns the body of the server's status answer into a ServerSyncStatus. The body is parsed as
 * strict JSON, and each entry of "songs" becomes one ServerSongInfo with its fragments and, when
 * given, its branches. Any part whose shape does not match throws net::JsonAnswerError, so the
 * caller gets either every song or none. Two local lambdas hold the checks shared by the UUID
 * fields and the date fields, for songs and fragments alike.
 */
#include <nlohmann/json.hpp>

#include "FileSyncServiceProtocol.h"
#include "net/Json.h"

namespace qv {

using json = nlohmann::json;

ServerSyncStatus ServerSyncStatus::fromJsonText(const QByteArray& body) {
    const json root = net::parseStrictJson(body);
    if (!root.is_object() || !root.contains("songs") || !root["songs"].is_array())
        throw net::JsonAnswerError("The status answer has no \"songs\" list");
    // A required key whose text is not a UUID fails the whole answer; it does not just skip that
    // song or fragment.
    const auto uuid = [](const json& object, const char* key) {
        auto parsed = Uuid::fromString(net::requiredString(object, key));
        if (!parsed) throw net::JsonAnswerError(std::string("\"") + key + "\" is not a UUID");
        return *parsed;
    };
    // An absent date becomes nullopt, but a date that is present and fails RFC 3339 parsing
    // throws.
    const auto date = [](const json& object, const char* key) -> std::optional<Date> {
        const auto text = net::optionalString(object, key);
        if (!text) return std::nullopt;
        auto parsed = net::parseRfc3339(*text);
        if (!parsed) throw net::JsonAnswerError("Cannot decode date: " + *text);
        return parsed;
    };
    ServerSyncStatus status;
    for (const auto& songJson : root["songs"]) {
        if (!songJson.is_object()) throw net::JsonAnswerError("A song is not an object");
        ServerSongInfo song;
        song.id = uuid(songJson, "id");
        song.name = net::optionalString(songJson, "name");
        song.databaseLastModified = date(songJson, "databaseLastModified");
        // Unlike "branches", "fragments" must be present as an array, even when it is empty.
        if (!songJson.contains("fragments") || !songJson["fragments"].is_array())
            throw net::JsonAnswerError("A song has no \"fragments\" list");
        for (const auto& f : songJson["fragments"]) {
            if (!f.is_object()) throw net::JsonAnswerError("A fragment is not an object");
            song.fragments.push_back({uuid(f, "id"), date(f, "lastModified"), net::optionalString(f, "originalFileName")});
        }
        // "branches" is optional: when it is absent or null, song.branches is left as constructed.
        // Each entry of a list that is present needs name, headCommitHash and version.
        if (songJson.contains("branches") && !songJson["branches"].is_null()) {
            if (!songJson["branches"].is_array()) throw net::JsonAnswerError("\"branches\" is not a list");
            std::vector<BranchSyncInfo> branches;
            for (const auto& b : songJson["branches"]) {
                if (!b.is_object()) throw net::JsonAnswerError("A branch is not an object");
                branches.push_back({net::requiredString(b, "name"), net::requiredString(b, "headCommitHash"),
                                    net::requiredInt64(b, "version")});
            }
            song.branches = std::move(branches);
        }
        status.songs.push_back(std::move(song));
    }
    return status;
}

} // namespace qv
