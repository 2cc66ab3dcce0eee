/*
 * Parses answer bodies strictly and reads typed members out of the resulting objects.
 * parseStrictJson checks UTF-8 first and then parses with a callback that enforces a depth limit.
 * Every member reader goes through member(), so a non-object always throws and a null member reads
 * the same as a missing one. Each required reader is its optional twin plus a "missing" error, and
 * dates are strings read through the ISO 8601 helpers.
 */
#include "Json.h"

#include <cmath>

#include "model/Text.h"

namespace qv::net {

using nlohmann::json;

json parseStrictJson(const QByteArray& body, int maxDepth) {
    const std::string_view text(body.constData(), static_cast<std::size_t>(body.size()));
    if (!isValidUtf8(text)) throw JsonAnswerError("The answer is not valid UTF-8");
    bool tooDeep = false;
    // Once tooDeep is set, the callback refuses every later event too, so the whole value ends up
    // discarded rather than partly kept.
    const json::parser_callback_t depthCheck = [&](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= maxDepth)
            tooDeep = true;
        return !tooDeep;
    };
    json value = json::parse(text.begin(), text.end(), depthCheck, false);
    // This check comes before is_discarded, because a too-deep answer is also discarded and would
    // otherwise get the generic "not valid JSON" message.
    if (tooDeep) throw JsonAnswerError("The answer is nested too deeply");
    if (value.is_discarded()) throw JsonAnswerError("The answer is not valid JSON");
    return value;
}

namespace {

// Returns nullptr for a missing or null member. It throws when `object` is not an object, even for
// the optional readers.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) throw JsonAnswerError("The answer is not a JSON object");
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

[[noreturn]] void wrongType(std::string_view key, std::string_view expected) {
    throw JsonAnswerError("The member \"" + std::string(key) + "\" is not " + std::string(expected));
}

} // namespace

std::optional<std::string> optionalString(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_string()) wrongType(key, "a string");
    return value->get<std::string>();
}

std::string requiredString(const json& object, std::string_view key) {
    auto value = optionalString(object, key);
    if (!value) throw JsonAnswerError("The member \"" + std::string(key) + "\" is missing");
    return *value;
}

std::optional<std::int64_t> optionalInt64(const json& object, std::string_view key, std::int64_t min,
                                          std::int64_t max) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    std::int64_t result = 0;
    // The library also counts unsigned numbers as integers, so they are excluded here and handled
    // in the next branch with their own range check.
    if (value->is_number_integer() && !value->is_number_unsigned()) {
        result = value->get<std::int64_t>();
    } else if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) wrongType(key, "in range");
        result = static_cast<std::int64_t>(u);
    } else if (value->is_number_float()) {
        // Checked before converting: an out-of-range conversion is undefined.
        const double d = value->get<double>();
        // The ±9.2e18 bounds sit just inside the int64 range, so the cast below is defined. A
        // value of 3.0 passes as 3, while 3.5, NaN and 1e19 are rejected.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2e18 || d > 9.2e18) wrongType(key, "an integer");
        result = static_cast<std::int64_t>(d);
    } else {
        wrongType(key, "an integer");
    }
    // The caller's bounds are applied after the conversion, so a value such as 7.0 with max 5
    // fails as "in range".
    if (result < min || result > max) wrongType(key, "in range");
    return result;
}

std::int64_t requiredInt64(const json& object, std::string_view key, std::int64_t min, std::int64_t max) {
    auto value = optionalInt64(object, key, min, max);
    if (!value) throw JsonAnswerError("The member \"" + std::string(key) + "\" is missing");
    return *value;
}

std::optional<bool> optionalBool(const json& object, std::string_view key) {
    const json* value = member(object, key);
    if (!value) return std::nullopt;
    if (!value->is_boolean()) wrongType(key, "a Boolean");
    return value->get<bool>();
}

std::optional<Date> parseRfc3339(std::string_view text) {
    return dateFromIso8601(text);
}

std::optional<Date> optionalDate(const json& object, std::string_view key) {
    auto text = optionalString(object, key);
    if (!text) return std::nullopt;
    auto date = parseRfc3339(*text);
    if (!date) wrongType(key, "an RFC 3339 date");
    return date;
}

std::string formatRfc3339(Date date) {
    // A date that cannot be formatted gives an empty string rather than an error.
    return toIso8601(date, false).value_or("");
}

} // namespace qv::net
