#pragma once

// Compact JSON text of a record whose keys must come in its field order rather than sorted.

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>

#include "model/Json.h"

namespace qv::detail {

template <class R> std::string fieldOrderText(const nlohmann::json& written) {
    const auto& object = written.get_ref<const nlohmann::json::object_t&>();
    std::string text = "{";
    std::apply(
        [&](const auto&... f) {
            ((text += (text.size() > 1 ? "," : ""), text += dumpJson(nlohmann::json(f.name)), text += ':',
              text += dumpJson(object.at(f.name))),
             ...);
        },
        R::fields());
    return text + "}";
}

} // namespace qv::detail
