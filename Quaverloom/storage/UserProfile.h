#pragma once

#include <optional>
#include <string>

#include "model/Fields.h"

namespace qv {

// The signed-in user, or the local profile when signed out. Storage uses only `id`: it names the
// user's folder and is the author of what the user commits.
struct UserProfile {
    std::string id;
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> picture;

    static constexpr auto fields() {
        return std::tuple{field("id", &UserProfile::id), field("email", &UserProfile::email),
                          field("name", &UserProfile::name), field("picture", &UserProfile::picture)};
    }
};

} // namespace qv
