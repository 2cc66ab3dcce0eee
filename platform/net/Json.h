#pragma once

#include <QByteArray>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "model/Date.h"
#include "model/Error.h"

namespace qv::net {

// An answer that is not the JSON we asked for. The message names the member, never its value.
class JsonAnswerError : public Error {
public:
    using Error::Error;
};

// Parses an answer body: valid UTF-8 JSON nested at most `maxDepth` deep, nothing after it.
nlohmann::json parseStrictJson(const QByteArray& body, int maxDepth = 32);

// Members of an answer object. A missing member and a null one both give no value; a member of
// the wrong type, or a number that is not an integer inside [min, max], is a JsonAnswerError.
std::optional<std::string> optionalString(const nlohmann::json& object, std::string_view key);
std::string requiredString(const nlohmann::json& object, std::string_view key);
std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, std::string_view key,
                                          std::int64_t min = INT64_MIN, std::int64_t max = INT64_MAX);
std::int64_t requiredInt64(const nlohmann::json& object, std::string_view key, std::int64_t min = INT64_MIN,
                           std::int64_t max = INT64_MAX);
std::optional<bool> optionalBool(const nlohmann::json& object, std::string_view key);

// RFC 3339 date texts, with or without a fraction of a second.
std::optional<Date> parseRfc3339(std::string_view text);
std::optional<Date> optionalDate(const nlohmann::json& object, std::string_view key);
// Whole seconds in UTC: "2026-12-13T13:39:06Z".
std::string formatRfc3339(Date date);

} // namespace qv::net
