#include "vcs/CommitDAG.h"

namespace qv {

std::vector<Conflict> CommitDAG::detectConflicts(const CommitID&, const CommitID&, const CommitID&) const {
    return {};
}

} // namespace qv
