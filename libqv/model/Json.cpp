/*
 * Implements the leaf conversions of the JSON codec and the text layer above them. The read, write
 * and writeText overloads turn strings, numbers, UUIDs, dates, Base64 bytes, track enums and
 * string maps into nlohmann::json values or straight into JSON text. Each failure throws a
 * JsonError, and rethrowAt prefixes its message with the location as it propagates outwards.
 * parseJson bounds nesting depth before handing text to nlohmann, and appendJson renders a
 * document compactly or indented. The toJson, fromJson, toJsonText and fromJsonText templates join
 * these pieces and are explicitly instantiated here for each record type.
 */
#include "Json.h"

#include <array>
#include <charconv>

#include "DAWEvent.h"
#include "HistoryRecords.h"
#include "JsonCodec.h"

namespace qv {

namespace codec {

// Every leaf failure starts here, so its message becomes the innermost part of the location chain
// that rethrowAt builds.
void fail(const std::string& message) {
    throw JsonError(message);
}

void rethrowAt(const std::string& where, const JsonError& inner) {
    // Locations build outwards: "tracks[3].color: unknown track colour". Leaf messages hold no ": ".
    const std::string text = inner.what();
    // Trace: the leaf "unknown track colour" at "color" becomes "color: unknown track colour". At
    // "[3]" it becomes "[3].color: …", and at "tracks" the leading '[' joins directly to give
    // "tracks[3].color: …".
    if (!text.empty() && text.front() == '[') throw JsonError(where + text);
    if (text.find(": ") != std::string::npos) throw JsonError(where + "." + text);
    throw JsonError(where + ": " + text);
}

namespace {
// The standard Base64 alphabet: each character's position is its 6-bit value, and base64Value is
// the inverse mapping.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for any character outside the alphabet, including '='. The decoder deals with padding
// before calling this.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Shortest round-trip text of v from std::to_chars. It is used only in the messages of
// wholeNumber.
std::string numberText(double v) {
    std::array<char, 32> buf{};
    const auto result = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), result.ptr);
}

// A whole JSON number, checked against [lo, hi] before any conversion.
std::int64_t wholeNumber(const json& in, std::int64_t lo, std::uint64_t hi) {
    // A parsed unsigned can only exceed the upper bound. Every caller here passes hi no larger
    // than the int64 maximum, so the cast cannot wrap.
    if (in.is_number_unsigned()) {
        const auto v = in.get<std::uint64_t>();
        if (v > hi) fail("number " + std::to_string(v) + " is out of range");
        return static_cast<std::int64_t>(v);
    }
    if (in.is_number_integer()) {
        const auto v = in.get<std::int64_t>();
        // A non-negative v is compared as unsigned, so the test against hi needs no conversion of
        // hi to signed.
        if (v < lo || (v >= 0 && static_cast<std::uint64_t>(v) > hi))
            fail("number " + std::to_string(v) + " is out of range");
        return v;
    }
    if (in.is_number_float()) {
        const double v = in.get<double>();
        // Floats with a whole value such as 3.0 are accepted; 3.5, NaN and the infinities are
        // refused.
        if (!std::isfinite(v) || v != std::floor(v)) fail("expected a whole number, got " + numberText(v));
        // 2^63 is exactly representable; every double below it converts safely.
        // A whole number in range is parsed as an integer; one that arrives as a float at -2^63 may
        // have been rounded up from below the range, so it is refused with the rest.
        if (v <= -9223372036854775808.0 || v < static_cast<double>(lo) || v >= 9223372036854775808.0 ||
            v > static_cast<double>(hi))
            fail("number " + numberText(v) + " is out of range");
        return static_cast<std::int64_t>(v);
    }
    // fail always throws, so control never falls off the end of this function.
    fail("expected a number");
}
} // namespace

std::string base64Encode(const Bytes& bytes) {
    std::string out;
    // Exact output length, because every started group of three bytes takes four characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // The condition i + 2 < size takes whole groups only, leaving 0, 1 or 2 trailing bytes for the
    // branches below.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += alphabet[n & 63];
    }
    // Example: the bytes 0x4D 0x61 give n = 0x4D6100, whose top three sextets 19, 22 and 4 write
    // "TWE", then '='.
    if (i + 1 == bytes.size()) {
        const std::uint32_t n = bytes[i] << 16;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t n = bytes[i] << 16 | bytes[i + 1] << 8;
        out += alphabet[n >> 18 & 63];
        out += alphabet[n >> 12 & 63];
        out += alphabet[n >> 6 & 63];
        out += '=';
    }
    return out;
}

// A strict decoder: the length must be a multiple of four, and no whitespace is allowed. Empty
// text decodes to no bytes.
std::optional<Bytes> base64Decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int k = 0; k < 4; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            // '=' counts as padding only in the last group at positions 2 and 3. Example: "TQ=="
            // has padding 2 and yields one byte, while "TWE=" has padding 1 and yields two.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt; // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // n holds 24 bits, with v[0] in the top six down to v[3] in the low six. Padded positions
        // contribute zeros.
        const std::uint32_t n = static_cast<std::uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        // Bits below the last whole byte must be zero, so that every byte string has one text.
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
        // Example: "TWE=" gives n = 0x4D6100 with a zero low byte, so only 0x4D and 0x61 are
        // emitted.
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8 & 0xFF));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(n & 0xFF));
    }
    return out;
}

// Writing refuses invalid UTF-8, so a written document holds no text that read() would reject.
void write(json& out, const std::string& v, DateForm) {
    if (!isValidUtf8(v)) fail("text is not valid UTF-8");
    out = v;
}
// JSON has no NaN or infinity, so such values fail here instead of reaching the output.
void write(json& out, double v, DateForm) {
    if (!std::isfinite(v)) fail("a number that is NaN or infinite cannot be written");
    out = v;
}
void write(json& out, std::int64_t v, DateForm) {
    out = v;
}
void write(json& out, std::uint8_t v, DateForm) {
    // Small unsigned integers are stored as JSON unsigned numbers.
    out = static_cast<std::uint64_t>(v);
}
void write(json& out, std::uint32_t v, DateForm) {
    out = static_cast<std::uint64_t>(v);
}
void write(json& out, bool v, DateForm) {
    out = v;
}
void write(json& out, const Uuid& v, DateForm) {
    out = v.toString();
}
// In the seconds form the raw double is written, so a non-finite date fails as a number. The ISO
// forms fail when toIso8601 gives no value.
void write(json& out, const Date& v, DateForm dates) {
    if (dates == DateForm::secondsSince2001) {
        write(out, v.secondsSince2001, dates);
        return;
    }
    const auto text = toIso8601(v, dates == DateForm::iso8601Fractional);
    if (!text) fail("date cannot be written as ISO-8601");
    out = *text;
}
void write(json& out, const Bytes& v, DateForm) {
    out = base64Encode(v);
}
void write(json& out, TrackType v, DateForm) {
    out = std::string(toString(v));
}
void write(json& out, TrackColor v, DateForm) {
    out = std::string(toString(v));
}
void write(json& out, const std::map<std::string, std::string>& v, DateForm dates) {
    out = json::object();
    // Keys come out in std::map order, and each value goes through the string writer's UTF-8
    // check.
    for (const auto& [key, value] : v) {
        if (!isValidUtf8(key)) fail("key is not valid UTF-8");
        write(out[key], value, dates);
    }
}

// The writeText overloads append JSON text directly to out. appendString performs the UTF-8 check
// for every string form.
void writeText(std::string& out, const std::string& v, DateForm) {
    appendString(out, v);
}
void writeText(std::string& out, double v, DateForm) {
    if (!std::isfinite(v)) fail("a number that is NaN or infinite cannot be written");
    appendJsonNumber(out, v);
}
void writeText(std::string& out, std::int64_t v, DateForm) {
    appendInteger(out, v);
}
void writeText(std::string& out, std::uint8_t v, DateForm) {
    appendInteger(out, v);
}
void writeText(std::string& out, std::uint32_t v, DateForm) {
    appendInteger(out, v);
}
void writeText(std::string& out, bool v, DateForm) {
    out += v ? "true" : "false";
}
// Upper-case hexadecimal with dashes before bytes 4, 6, 8 and 10. Two quotes, 32 digits and 4
// dashes make 38 characters, which exactly fills the array.
void writeText(std::string& out, const Uuid& v, DateForm) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::array<char, 38> text{};
    std::size_t n = 0;
    text[n++] = '"';
    const auto& bytes = v.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[n++] = '-';
        text[n++] = digits[bytes[i] >> 4];
        text[n++] = digits[bytes[i] & 0x0F];
    }
    text[n++] = '"';
    out.append(text.data(), n);
}
// Uses the same choice of form and fails the same way as write(Date).
void writeText(std::string& out, const Date& v, DateForm dates) {
    if (dates == DateForm::secondsSince2001) {
        writeText(out, v.secondsSince2001, dates);
        return;
    }
    const auto text = toIso8601(v, dates == DateForm::iso8601Fractional);
    if (!text) fail("date cannot be written as ISO-8601");
    appendString(out, *text);
}
void writeText(std::string& out, const Bytes& v, DateForm) {
    appendString(out, base64Encode(v));
}
void writeText(std::string& out, TrackType v, DateForm) {
    appendString(out, toString(v));
}
void writeText(std::string& out, TrackColor v, DateForm) {
    appendString(out, toString(v));
}
// Values are passed straight to appendString, which also rejects invalid UTF-8 in them.
void writeText(std::string& out, const std::map<std::string, std::string>& v, DateForm) {
    out += '{';
    bool first = true;
    for (const auto& [key, value] : v) {
        if (!isValidUtf8(key)) fail("key is not valid UTF-8");
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        appendString(out, value);
    }
    out += '}';
}
// An event is first built as a json value, so that write(DAWEvent) can return a preserved original
// or carry over keys. It is then rendered compactly.
void writeText(std::string& out, const DAWEvent& v, DateForm dates) {
    json written;
    write(written, v, dates);
    appendJson(out, written, 0, 0);
}

// The UTF-8 check runs after the copy, so on failure v already holds the rejected text.
void read(const json& in, std::string& v, DateForm) {
    if (!in.is_string()) fail("expected a string");
    v = in.get_ref<const std::string&>();
    if (!isValidUtf8(v)) fail("text is not valid UTF-8");
}
void read(const json& in, double& v, DateForm) {
    // Any JSON number, integer or float, is accepted and converted to double.
    if (!in.is_number()) fail("expected a number");
    v = in.get<double>();
}
void read(const json& in, std::int64_t& v, DateForm) {
    v = wholeNumber(in, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
}
void read(const json& in, std::uint8_t& v, DateForm) {
    // wholeNumber bounds the value before these narrowing casts, so 256 and -1 fail while 7.0
    // gives 7.
    v = static_cast<std::uint8_t>(wholeNumber(in, 0, 255));
}
void read(const json& in, std::uint32_t& v, DateForm) {
    v = static_cast<std::uint32_t>(wholeNumber(in, 0, 0xFFFFFFFFu));
}
void read(const json& in, bool& v, DateForm) {
    if (!in.is_boolean()) fail("expected true or false");
    v = in.get<bool>();
}
void read(const json& in, Uuid& v, DateForm) {
    if (!in.is_string()) fail("expected a UUID string");
    const auto parsed = Uuid::fromString(in.get_ref<const std::string&>());
    if (!parsed) fail("not a UUID");
    v = *parsed;
}
void read(const json& in, Date& v, DateForm dates) {
    // The caller's DateForm alone decides the expected JSON type. The seconds form takes any
    // number, and both ISO forms accept text with or without a fraction.
    if (dates == DateForm::secondsSince2001) {
        if (!in.is_number()) fail("expected a date as a number of seconds");
        v = Date{in.get<double>()};
        return;
    }
    if (!in.is_string()) fail("expected an ISO-8601 date");
    const auto parsed = dateFromIso8601(in.get_ref<const std::string&>());
    if (!parsed) fail("not an ISO-8601 date");
    v = *parsed;
}
void read(const json& in, Bytes& v, DateForm) {
    if (!in.is_string()) fail("expected a Base64 string");
    // The strict base64Decode is used, so wrong lengths, stray padding and non-zero trailing bits
    // are all refused.
    auto decoded = base64Decode(in.get_ref<const std::string&>());
    if (!decoded) fail("not valid Base64");
    v = std::move(*decoded);
}
void read(const json& in, TrackType& v, DateForm) {
    if (!in.is_string()) fail("expected a track type");
    const auto parsed = trackTypeFromString(in.get_ref<const std::string&>());
    if (!parsed) fail("unknown track type");
    v = *parsed;
}
void read(const json& in, TrackColor& v, DateForm) {
    if (!in.is_string()) fail("expected a track colour");
    const auto parsed = trackColorFromString(in.get_ref<const std::string&>());
    if (!parsed) fail("unknown track colour");
    v = *parsed;
}
void read(const json& in, std::map<std::string, std::string>& v, DateForm dates) {
    if (!in.is_object()) fail("expected an object of texts");
    // Clearing first makes the result hold exactly the object's keys. An error in one value is
    // reported under its key, e.g. "name: expected a string".
    v.clear();
    for (const auto& [key, value] : in.items()) {
        try {
            read(value, v[key], dates);
        } catch (const JsonError& e) {
            rethrowAt(key, e);
        }
    }
}

} // namespace codec

namespace {
// Nesting depth of a JSON text, counted outside strings, so that hostile input is refused before
// the parser builds it.
bool nestingWithin(std::string_view text, int limit) {
    int depth = 0;
    bool inString = false;
    // Only brackets outside strings count. Inside a string, a backslash skips the next character
    // so an escaped quote does not end it. Example: with limit 2, "[[[1]]]" reaches depth 3 and is
    // refused.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}
} // namespace

nlohmann::json parseJson(std::string_view text) {
    // The depth check runs on the raw text, before nlohmann parses anything, and its refusal is
    // reported as a JsonError just as parse errors are.
    if (!nestingWithin(text, maxJsonDepth))
        throw JsonError("JSON nests deeper than " + std::to_string(maxJsonDepth));
    try {
        return nlohmann::json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(std::string("malformed JSON: ") + e.what());
    }
}

namespace codec {

void appendString(std::string& out, std::string_view text) {
    if (!isValidUtf8(text)) fail("text is not valid UTF-8");
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // run marks the start of the pending span of unchanged bytes. It is flushed before each escape
    // and once more at the end. UTF-8 sequences pass through unescaped.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        out += '\\';
        switch (c) {
        case '"':
            out += '"';
            break;
        case '\\':
            out += '\\';
            break;
        case '\b':
            out += 'b';
            break;
        case '\t':
            out += 't';
            break;
        case '\n':
            out += 'n';
            break;
        case '\f':
            out += 'f';
            break;
        case '\r':
            out += 'r';
            break;
        default:
            out += "u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

// Compact, or indented by two spaces a level; object keys in their stored (sorted) order.
void appendJson(std::string& out, const json& value, int indent, int level) {
    // Starts a new line indented by indent * depth spaces. It is called only when indent > 0.
    const auto newline = [&](int depth) {
        out += '\n';
        out.append(static_cast<std::size_t>(indent * depth), ' ');
    };
    switch (value.type()) {
    case json::value_t::object: {
        const auto& object = value.get_ref<const json::object_t&>();
        // Empty containers are written as {} or [] on one line, even when indenting.
        if (object.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        // Keys follow the object's stored map order, and each key passes through appendString and
        // its UTF-8 check.
        for (const auto& [key, item] : object) {
            if (!first) out += ',';
            first = false;
            if (indent > 0) newline(level + 1);
            appendString(out, key);
            out += indent > 0 ? ": " : ":";
            appendJson(out, item, indent, level + 1);
        }
        if (indent > 0) newline(level);
        out += '}';
        return;
    }
    case json::value_t::array: {
        const auto& array = value.get_ref<const json::array_t&>();
        if (array.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const auto& item : array) {
            if (!first) out += ',';
            first = false;
            if (indent > 0) newline(level + 1);
            appendJson(out, item, indent, level + 1);
        }
        if (indent > 0) newline(level);
        out += ']';
        return;
    }
    case json::value_t::string:
        appendString(out, value.get_ref<const std::string&>());
        return;
    case json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    // Signed and unsigned integers are kept distinct, so large unsigned values print without
    // conversion.
    case json::value_t::number_integer:
        appendInteger(out, value.get<std::int64_t>());
        return;
    case json::value_t::number_unsigned:
        appendInteger(out, value.get<std::uint64_t>());
        return;
    case json::value_t::number_float: {
        const double v = value.get<double>();
        // A non-finite float in a built document is written as null instead of failing.
        if (std::isfinite(v))
            appendJsonNumber(out, v);
        else
            out += "null";
        return;
    }
    case json::value_t::null:
        out += "null";
        return;
    default:
        // Binary values and the parser's discarded marker never occur in this system's documents.
        out += value.dump();
    }
}

} // namespace codec

// sortedPretty picks an indent of 2 or compact output. A UTF-8 failure becomes, for example, "JSON
// cannot be written: text is not valid UTF-8".
std::string dumpJson(const nlohmann::json& json, bool sortedPretty) {
    std::string out;
    try {
        codec::appendJson(out, json, sortedPretty ? 2 : 0, 0);
    } catch (const JsonError& e) {
        throw JsonError(std::string("JSON cannot be written: ") + e.what());
    }
    return out;
}

template <class T> nlohmann::json toJson(const T& value, DateForm dates) {
    nlohmann::json out;
    codec::write(out, value, dates);
    return out;
}

// T must be default-constructible; codec::read then fills every field or throws.
template <class T> T fromJson(const nlohmann::json& json, DateForm dates) {
    T value{};
    codec::read(json, value, dates);
    return value;
}

// Written straight to text, without building the document first; the bytes are those of
// dumpJson(toJson(value)).
template <class T> std::string toJsonText(const T& value, DateForm dates) {
    std::string out;
    codec::writeText(out, value, dates);
    return out;
}
// Parses with the depth limit, then reads exactly as fromJson does.
template <class T> T fromJsonText(std::string_view text, DateForm dates) {
    return fromJson<T>(parseJson(text), dates);
}

// Explicitly instantiates the four templates for one type. A type not listed below has no
// definitions of them.
#define QV_JSON_RECORD(T)                                                                                    \
    template nlohmann::json toJson<T>(const T&, DateForm);                                                   \
    template T fromJson<T>(const nlohmann::json&, DateForm);                                                 \
    template std::string toJsonText<T>(const T&, DateForm);                                                  \
    template T fromJsonText<T>(std::string_view, DateForm);

QV_JSON_RECORD(ProjectState)
QV_JSON_RECORD(ProjectState::Song)
QV_JSON_RECORD(ProjectState::Track)
QV_JSON_RECORD(ProjectState::Take)
QV_JSON_RECORD(ProjectState::Clip)
QV_JSON_RECORD(ProjectState::Fragment)
QV_JSON_RECORD(Plugin)
QV_JSON_RECORD(PluginComponentDescription)
QV_JSON_RECORD(MIDIClip)
QV_JSON_RECORD(MIDINote)
QV_JSON_RECORD(CommitID)
QV_JSON_RECORD(Snapshot)
QV_JSON_RECORD(Branch)
QV_JSON_RECORD(VersionTag)
QV_JSON_RECORD(SongMetadata)
QV_JSON_RECORD(DAWEvent)

} // namespace qv
