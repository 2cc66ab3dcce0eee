/*
 * Writes and reads the Turtle text of a plug-in's state. stateToTurtle emits one fixed subject
 * typed as an LV2 state, then one typed literal per property in map order. It refuses keys or
 * types that cannot sit between angle brackets. stateFromTurtle runs serd in strict mode; its
 * callbacks fill a Reading and clear the valid flag on any statement the writer would not produce.
 * The base64 pair handles binary bodies, with the usual alphabet and '=' padding.
 */
#include "StateText.h"

#include <serd/serd.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace qv::lv2 {

namespace {

constexpr std::string_view subjectURI = "urn:quaverloom:plugin-state";
constexpr std::string_view rdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
constexpr std::string_view stateClass = "http://lv2plug.in/ns/ext/state#State";

void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                char buffer[8];
                std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += buffer;
            } else {
                out += c;
            }
        }
    }
}

// Rejects the empty string, space and control bytes, and the characters Turtle forbids inside an
// IRI written between < and >.
bool safeIRI(std::string_view uri) {
    if (uri.empty()) return false;
    for (const char c : uri)
        if (static_cast<unsigned char>(c) <= 0x20 || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' ||
            c == '|' || c == '^' || c == '`' || c == '\\')
            return false;
    return true;
}

struct Reading {
    StateProperties properties;
    bool valid = true;
};

std::string_view text(const SerdNode* node) {
    return {reinterpret_cast<const char*>(node->buf), node->n_bytes};
}

SerdStatus onStatement(void* handle, SerdStatementFlags, const SerdNode* graph, const SerdNode* subject,
                       const SerdNode* predicate, const SerdNode* object, const SerdNode* datatype,
                       const SerdNode* language) {
    auto& reading = *static_cast<Reading*>(handle);
    // Accepts only triples on the fixed subject, outside any graph, with a full-URI predicate and
    // no language tag. Anything else marks the text invalid and returns failure.
    const bool ours = !graph && subject->type == SERD_URI && text(subject) == subjectURI &&
                      predicate->type == SERD_URI && !language;
    if (!ours) {
        reading.valid = false;
        return SERD_FAILURE;
    }
    if (text(predicate) == rdfType) {
        if (object->type != SERD_URI || text(object) != stateClass) reading.valid = false;
        return reading.valid ? SERD_SUCCESS : SERD_FAILURE;
    }
    // A property must be a literal with a full-URI datatype. emplace failing means its key
    // appeared twice, which is refused as well.
    if (object->type != SERD_LITERAL || !datatype || datatype->type != SERD_URI ||
        !reading.properties.emplace(std::string(text(predicate)), StateValue{std::string(text(datatype)),
                                                                              std::string(text(object))})
             .second) {
        reading.valid = false;
        return SERD_FAILURE;
    }
    return SERD_SUCCESS;
}

SerdStatus onPrefix(void*, const SerdNode*, const SerdNode*) { return SERD_SUCCESS; }
// Keeps serd from printing parse errors; the failing status still reaches stateFromTurtle.
SerdStatus quietError(void*, const SerdError*) { return SERD_SUCCESS; }

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

} // namespace

std::optional<std::string> stateToTurtle(const StateProperties& properties) {
    std::string out = "<";
    out += subjectURI;
    out += ">\n\ta <";
    out += stateClass;
    out += ">";
    for (const auto& [key, value] : properties) {
        if (!safeIRI(key) || !safeIRI(value.typeURI)) return std::nullopt;
        out += " ;\n\t<" + key + "> \"";
        appendEscaped(out, value.lexical);
        out += "\"^^<" + value.typeURI + ">";
    }
    out += " .\n";
    return out;
}

std::optional<StateProperties> stateFromTurtle(std::string_view turtle) {
    Reading reading;
    std::string copy(turtle); // serd wants a terminated string
    // serd reads up to the first NUL, so an embedded one would quietly drop the rest of the text.
    if (copy.find('\0') != std::string::npos) return std::nullopt;
    SerdReader* reader = serd_reader_new(SERD_TURTLE, &reading, nullptr, nullptr, onPrefix, onStatement, nullptr);
    serd_reader_set_strict(reader, true);
    serd_reader_set_error_sink(reader, quietError, nullptr);
    const SerdStatus status = serd_reader_read_string(reader, reinterpret_cast<const uint8_t*>(copy.c_str()));
    serd_reader_free(reader);
    // The text counts only if serd finished without error and no callback refused a statement.
    if (status != SERD_SUCCESS || !reading.valid) return std::nullopt;
    return std::move(reading.properties);
}

std::string base64Encode(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        // Three bytes make a 24-bit chunk, split into four 6-bit indices; missing bytes count as
        // zero and their places become '='. Example: the single byte 0x4D gives chunk 0x4D0000 and
        // indices 19 and 16, so TQ==.
        const std::uint32_t chunk = (std::uint32_t(bytes[i]) << 16) | (i + 1 < size ? bytes[i + 1] << 8 : 0) |
                                    (i + 2 < size ? bytes[i + 2] : 0);
        out += base64Alphabet[(chunk >> 18) & 63];
        out += base64Alphabet[(chunk >> 12) & 63];
        out += i + 1 < size ? base64Alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < size ? base64Alphabet[chunk & 63] : '=';
    }
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::array<int, 256> values;
    values.fill(-1);
    for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(base64Alphabet[i])] = i;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        // Padding is looked for only in the last group: xx== gives 2 and xxx= gives 1. An '='
        // anywhere else fails the table lookup below.
        const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
        std::uint32_t chunk = 0;
        for (int j = 0; j < 4 - pad; ++j) {
            const int v = values[static_cast<unsigned char>(text[i + j])];
            if (v < 0) return std::nullopt;
            chunk |= std::uint32_t(v) << (18 - 6 * j);
        }
        // Each group gives three bytes minus its padding: TQ== sets chunk 0x4D0000 and gives the
        // one byte 0x4D.
        out += static_cast<char>((chunk >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((chunk >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(chunk & 0xff);
    }
    return out;
}

} // namespace qv::lv2
