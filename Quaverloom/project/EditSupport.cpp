/*
 * Formats numbers for edit messages and checks event payloads for numbers that are not finite.
 * firstNonFiniteField visits the payload's alternative, then walks that type's fields() table of
 * names and member pointers. It tests plain doubles and set optional doubles, and lets every other
 * field type pass.
 */
#include "EditSupport.h"

#include "model/NumberText.h"

#include <charconv>
#include <limits>
#include <tuple>
#include <variant>

namespace qv::edit {

namespace {

// With a precision, the given format is used; without one, the plain overload gives the shortest
// form that reads back exactly, and the format is not consulted.
std::string toChars(double value, std::chars_format format, std::optional<int> precision) {
    char buffer[400];
    const auto result = precision ? std::to_chars(buffer, buffer + sizeof buffer, value, format, *precision)
                                  : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

template <class T> bool finiteValue(const T& value) {
    if constexpr (std::is_same_v<T, double>) {
        return std::isfinite(value);
    } else if constexpr (std::is_same_v<T, std::optional<double>>) {
        // An empty optional holds no number, so it passes.
        return !value || std::isfinite(*value);
    } else {
        return true;
    }
}

} // namespace

std::string fixed2(double value) {
    return fixedText(value, 2);
}

std::string percent(double value) {
    return integerText(value * 100.0);
}

std::string truncatedInteger(double value) {
    return integerText(value);
}

std::string shortestDecimal(double value) {
    std::string text = toChars(value, std::chars_format::general, std::nullopt);
    // A whole number such as 120 prints as "120" and becomes "120.0"; "1e+20" already has an 'e'
    // and stays as it is; inf and nan get nothing appended.
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::optional<std::string_view> firstNonFiniteField(const DAWEvent& event) {
    return std::visit(
        [](const auto& payload) -> std::optional<std::string_view> {
            using P = std::decay_t<decltype(payload)>;
            std::optional<std::string_view> bad;
            std::apply(
                [&](const auto&... f) {
                    ((bad = bad ? bad : (finiteValue(payload.*(f.member)) ? bad : std::string_view(f.name))),
                     ...);
                },
                P::fields());
            return bad;
        },
        event.payload());
}

} // namespace qv::edit
