#pragma once

// Records list their fields once (name and member, in declared order); equality and the JSON
// codec are derived from that list, so a new field cannot be forgotten in one of them.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "Text.h"

namespace qv {

template <class C, class T> struct Field {
    using Record = C;
    using Value = T;
    const char* name;
    T C::*member;
};

// A field read leniently: a missing or null key gives `fallback`.
template <class C, class T> struct DefaultedField {
    using Record = C;
    using Value = T;
    const char* name;
    T C::*member;
    T fallback;
};

template <class C, class T> constexpr Field<C, T> field(const char* name, T C::*member) {
    return {name, member};
}
template <class C, class T> constexpr DefaultedField<C, T> field(const char* name, T C::*member, T fallback) {
    return {name, member, fallback};
}

template <class T>
concept Record = requires {
    T::fields();
};

template <class T> inline constexpr bool isOptional = false;
template <class T> inline constexpr bool isOptional<std::optional<T>> = true;

template <class T> bool valueEquals(const T& a, const T& b) {
    if constexpr (std::is_same_v<T, std::string>) {
        return textEquals(a, b);
    } else if constexpr (isOptional<T>) {
        return a.has_value() == b.has_value() && (!a || valueEquals(*a, *b));
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::string>>) {
        if (a.size() != b.size()) return false;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
            if (!textEquals(i->first, j->first) || !textEquals(i->second, j->second)) return false;
        return true;
    } else {
        return a == b;
    }
}

// Field-wise equality of every record; texts compare as Unicode strings.
template <Record T> bool operator==(const T& a, const T& b) {
    return std::apply([&](const auto&... f) { return (valueEquals(a.*(f.member), b.*(f.member)) && ...); },
                      T::fields());
}

} // namespace qv
