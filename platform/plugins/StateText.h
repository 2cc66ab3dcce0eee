#pragma once

// Internal to qv_plugin_host: the Turtle text of a plug-in's own state (the LV2 state extension),
// one literal per property, keys in order so equal states give equal text.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qv::lv2 {

struct StateValue {
    std::string typeURI;
    std::string lexical; // numbers in C-locale text, strings and paths as they are, other bodies in base64

    bool operator==(const StateValue&) const = default;
};
using StateProperties = std::map<std::string, StateValue>; // by key URI

// Nothing when a key or type URI cannot be written as an IRI.
std::optional<std::string> stateToTurtle(const StateProperties& properties);
// Only text this program writes is accepted: full URIs, typed literals, one subject.
std::optional<StateProperties> stateFromTurtle(std::string_view turtle);

std::string base64Encode(const void* data, std::size_t size);
std::optional<std::string> base64Decode(std::string_view text);

} // namespace qv::lv2
