#pragma once

#include <string>
#include <vector>

namespace qv::test {

// Branch names that no request path can carry, each with the reason the user is given: the forms a
// user could once type on the song screen whose push then never reached the server.
struct UnsendableBranchName {
    std::string name;
    std::string reason;
};

inline std::vector<UnsendableBranchName> unsendableBranchNames() {
    const std::string refused = "The branch name cannot be sent to the server: ";
    return {
        {"a/", refused + "it ends with \"/\"."},
        {"..", refused + "it is \"..\"."},
        {".", refused + "it is \".\"."},
        {"./a", refused + "\".\" cannot be a part between slashes."},
        {"/x", refused + "it starts with \"/\"."},
        {"a//b", refused + "it holds \"//\"."},
        {std::string(1025, 'b'), refused + "it is longer than 1024 bytes."},
    };
}

} // namespace qv::test
