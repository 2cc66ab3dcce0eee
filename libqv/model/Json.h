#pragma once

// JSON forms of the song's records. Readers and writers are driven by the caller, which chooses how
// points in time are written; the library does no I/O.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace qv {

enum class DateForm {
    secondsSince2001, // a JSON number: the song database, the sync queue, the commit digest
    iso8601,          // "2026-12-13T13:39:06Z"; readers also accept a fraction
    iso8601Fractional // "2026-12-13T13:39:06.123Z"; readers also accept no fraction
};

// Write and read any record of the library (ProjectState, its entities, DAWEvent, the history
// records). Both throw JsonError: writing on a non-finite number or text that is not UTF-8,
// reading on anything that does not have the record's form.
template <class T> nlohmann::json toJson(const T& value, DateForm dates = DateForm::secondsSince2001);
template <class T> T fromJson(const nlohmann::json& json, DateForm dates = DateForm::secondsSince2001);

// Text entry points. Parsing refuses invalid UTF-8 and nesting deeper than maxJsonDepth.
constexpr int maxJsonDepth = 256;
nlohmann::json parseJson(std::string_view text);
std::string dumpJson(const nlohmann::json& json, bool sortedPretty = false);

template <class T> std::string toJsonText(const T& value, DateForm dates = DateForm::secondsSince2001);
template <class T> T fromJsonText(std::string_view text, DateForm dates = DateForm::secondsSince2001);

} // namespace qv
