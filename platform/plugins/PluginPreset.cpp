/*
 * Converts a plug-in's saved settings to and from JSON bytes. Encoding builds a document from
 * fixed format and version tags, the URI, each port value and the optional state. It fails on a
 * non-finite value, on text that cannot be dumped, or on output over maxPresetBytes. Decoding
 * checks size and bracket nesting on the raw bytes before parsing. It then accepts only an object
 * holding the known keys with the expected types.
 */
#include "PluginPreset.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>

namespace qv {

namespace {

constexpr std::string_view presetFormat = "lv2-state";
constexpr int presetVersion = 1;

// Counts open brackets outside strings and fails as soon as the count passes `limit`. Closers at
// depth zero are ignored, and any other malformed text is left for the parser. Example: {"a":[1]}
// reaches depth 2, while "[[" inside a string counts for nothing.
bool nestingWithin(const std::vector<std::uint8_t>& bytes, std::size_t limit) {
    std::size_t depth = 0;
    const std::uint8_t* at = bytes.data();
    const std::uint8_t* const end = at + bytes.size();
    while (at < end) {
        const std::uint8_t byte = *at++;
        if (byte == '"') {
            // Jump from quote to quote; a quote closes the string unless an odd run of backslashes
            // stands before it. Presets are mostly one long string, so this is the hot loop.
            const std::uint8_t* const content = at;
            for (;;) {
                const auto* quote = static_cast<const std::uint8_t*>(std::memchr(at, '"', end - at));
                if (!quote) return true; // unterminated: the parser refuses it
                std::size_t backslashes = 0;
                // Counts the backslashes just before this quote, stopping at the string's first
                // byte so the opening quote is never counted. In "a\"b" one backslash escapes the
                // middle quote; in "a\\" two leave the last quote closing.
                for (const std::uint8_t* b = quote; b > content && b[-1] == '\\'; --b) ++backslashes;
                at = quote + 1;
                if (backslashes % 2 == 0) break;
            }
        } else if (byte == '{' || byte == '[') {
            if (++depth > limit) return false;
        } else if ((byte == '}' || byte == ']') && depth > 0) {
            --depth;
        }
    }
    return true;
}

std::optional<nlohmann::json> parseBounded(const std::vector<std::uint8_t>& bytes) {
    // The limits apply to the raw bytes, so an oversized or deeply nested text never reaches the
    // parser at all.
    if (bytes.empty() || bytes.size() > maxPresetBytes || !nestingWithin(bytes, maxPresetDepth)) return std::nullopt;
    // With exceptions off, a syntax error gives a discarded value instead of throwing.
    auto document = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    return document;
}

// Takes the document by non-const reference so the state string can be moved out rather than
// copied. Any unknown key or wrongly typed value rejects the whole preset. Format, version, uri
// and ports are required; state is optional.
std::optional<PluginPresetContent> contentOf(nlohmann::json& document) {
    PluginPresetContent content;
    bool sawFormat = false, sawVersion = false, sawURI = false, sawPorts = false;
    for (auto& item : document.items()) {
        const std::string& key = item.key();
        auto& value = item.value();
        if (key == "format") {
            if (!value.is_string() || value.get_ref<const std::string&>() != presetFormat) return std::nullopt;
            sawFormat = true;
        } else if (key == "version") {
            if (!value.is_number_integer() || value.get<std::int64_t>() != presetVersion) return std::nullopt;
            sawVersion = true;
        } else if (key == "uri") {
            if (!value.is_string()) return std::nullopt;
            content.uri = value.get<std::string>();
            sawURI = true;
        } else if (key == "ports") {
            if (!value.is_object()) return std::nullopt;
            for (const auto& [symbol, number] : value.items()) {
                if (!number.is_number()) return std::nullopt;
                const double v = number.get<double>();
                // The bound sits just under the largest finite float, so the narrowing cast below
                // cannot give infinity.
                if (!std::isfinite(v) || std::fabs(v) > 3.4e38) return std::nullopt;
                content.ports.emplace(symbol, static_cast<float>(v));
            }
            sawPorts = true;
        } else if (key == "state") {
            if (!value.is_string()) return std::nullopt;
            content.state = std::move(value.get_ref<std::string&>());
        } else {
            return std::nullopt;
        }
    }
    if (!sawFormat || !sawVersion || !sawURI || !sawPorts) return std::nullopt;
    return content;
}

} // namespace

bool presetNestingWithinLimit(const std::vector<std::uint8_t>& bytes) { return nestingWithin(bytes, maxPresetDepth); }

PresetBytesResult encodePluginPreset(const PluginPresetContent& content) {
    // nlohmann's plain json keeps object keys sorted, which makes the bytes canonical.
    nlohmann::json document = {{"format", presetFormat}, {"version", presetVersion}, {"uri", content.uri}};
    auto& ports = document["ports"] = nlohmann::json::object();
    for (const auto& [symbol, value] : content.ports) {
        // JSON has no NaN or infinity, so such a value could not come back through decoding.
        if (!std::isfinite(value)) return {std::nullopt, "The plug-in reported a setting that is not a number."};
        ports[symbol] = value;
    }
    if (content.state) document["state"] = *content.state;
    std::string text;
    try {
        // dump throws on a string that is not valid UTF-8; here only the uri, port symbols or
        // state can hold one.
        text = document.dump();
    } catch (const nlohmann::json::exception&) {
        return {std::nullopt, "The plug-in's state is not valid UTF-8 text."};
    }
    if (text.size() > maxPresetBytes) return {std::nullopt, "The plug-in's state is larger than 16 MiB."};
    return {std::vector<std::uint8_t>(text.begin(), text.end()), {}};
}

std::optional<PluginPresetContent> decodePluginPreset(const std::vector<std::uint8_t>& bytes, std::string_view uri) {
    auto document = parseBounded(bytes);
    if (!document) return std::nullopt;
    auto content = contentOf(*document);
    if (!content || content->uri != uri) return std::nullopt;
    return content;
}

// Unlike decodePluginPreset this does not compare the URI, but the preset must still pass every
// other check.
std::optional<std::string> presetPluginURI(const std::vector<std::uint8_t>& bytes) {
    auto document = parseBounded(bytes);
    if (!document) return std::nullopt;
    auto content = contentOf(*document);
    if (!content) return std::nullopt;
    return content->uri;
}

} // namespace qv
