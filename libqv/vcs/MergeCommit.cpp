#include "vcs/CommitDAG.h"

namespace qv {

MergeResult CommitDAG::createMergeCommit(const std::string&, const CommitID&, const CommitID&,
                                         const std::string&, const std::vector<DAWEvent>&,
                                         const std::optional<CommitID>&) {
    return {};
}

} // namespace qv
