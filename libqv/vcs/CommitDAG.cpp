#include "vcs/CommitDAG.h"

namespace qv {

struct CommitDAG::Derived {};

CommitDAG::CommitDAG()
    : derived_(std::make_unique<Derived>()) {}
CommitDAG::CommitDAG(CommitMap commits, BranchMap branches, SnapshotMap snapshots,
                     std::string currentBranchName, TagMap tags)
    : commits_(std::move(commits))
    , snapshots_(std::move(snapshots))
    , branches_(std::move(branches))
    , currentBranchName_(std::move(currentBranchName))
    , tags_(std::move(tags))
    , derived_(std::make_unique<Derived>()) {
    for (const auto& [name, branch] : branches_)
        heads_.insert(branch.headCommitID);
}
CommitDAG CommitDAG::loaded(CommitMap commits, BranchMap branches, SnapshotMap snapshots,
                            std::string currentBranchName, TagMap tags) {
    return CommitDAG(std::move(commits), std::move(branches), std::move(snapshots),
                     std::move(currentBranchName), std::move(tags));
}
CommitDAG::CommitDAG(const CommitDAG& o)
    : commits_(o.commits_)
    , heads_(o.heads_)
    , snapshots_(o.snapshots_)
    , commitsSinceLastSnapshot_(o.commitsSinceLastSnapshot_)
    , branches_(o.branches_)
    , currentBranchName_(o.currentBranchName_)
    , tags_(o.tags_)
    , derived_(std::make_unique<Derived>()) {}
CommitDAG& CommitDAG::operator=(const CommitDAG& o) {
    if (this != &o) *this = CommitDAG(o);
    return *this;
}
CommitDAG::CommitDAG(CommitDAG&&) noexcept = default;
CommitDAG& CommitDAG::operator=(CommitDAG&&) noexcept = default;
CommitDAG::~CommitDAG() = default;

void CommitDAG::setCommits(CommitMap commits) {
    commits_ = std::move(commits);
}
void CommitDAG::setSnapshots(SnapshotMap snapshots) {
    snapshots_ = std::move(snapshots);
}
std::vector<Commit> CommitDAG::allCommits() const {
    return {};
}
std::vector<Snapshot> CommitDAG::allSnapshots() const {
    return {};
}
std::vector<VersionTag> CommitDAG::allTags() const {
    return {};
}
std::optional<Branch> CommitDAG::currentBranch() const {
    return {};
}
std::vector<Branch> CommitDAG::allBranches() const {
    return {};
}
void CommitDAG::addCommit(const Commit&) {}
void CommitDAG::storeCommit(const Commit&) {}
std::optional<Commit> CommitDAG::getCommit(const CommitID&) const {
    return {};
}
std::vector<CommitID> CommitDAG::headIDs() const {
    return {};
}
bool CommitDAG::createBranch(const std::string&, const std::string&, const std::optional<CommitID>&) {
    return false;
}
bool CommitDAG::checkout(const std::string&) {
    return false;
}
bool CommitDAG::deleteBranch(const std::string&) {
    return false;
}
std::optional<Branch> CommitDAG::getBranch(const std::string&) const {
    return {};
}
std::vector<VersionTag> CommitDAG::sortedTags() const {
    return {};
}
bool CommitDAG::createTag(const std::string&, const CommitID&) {
    return false;
}
bool CommitDAG::tagCurrentHead(const std::string&) {
    return false;
}
bool CommitDAG::deleteTag(const std::string&) {
    return false;
}
std::optional<VersionTag> CommitDAG::getTag(const std::string&) const {
    return {};
}
std::vector<VersionTag> CommitDAG::tagsForCommit(const CommitID&) const {
    return {};
}
CommitIDSet CommitDAG::taggedCommitIDs() const {
    return {};
}
std::optional<CommitID> CommitDAG::findCommonAncestor(const CommitID&, const CommitID&) const {
    return {};
}
MergeResult CommitDAG::merge(const std::string&, const std::string&) {
    return {};
}
MergeResult CommitDAG::completeMerge(const MergeConflictSet&, const std::string&) {
    return {};
}
bool CommitDAG::isAncestor(const CommitID&, const CommitID&) const {
    return false;
}
void CommitDAG::createSnapshot(const CommitID&) {}
std::optional<Snapshot> CommitDAG::getSnapshot(const CommitID&) const {
    return {};
}
std::optional<Snapshot> CommitDAG::findNearestSnapshot(const CommitID&) const {
    return {};
}
std::vector<Commit> CommitDAG::topologicalAncestors(const CommitID&) const {
    return {};
}
std::vector<Commit> CommitDAG::commitsSinceSnapshot(const CommitID&, const CommitID&) const {
    return {};
}
ProjectState CommitDAG::rebuildState(const CommitID&) const {
    return {};
}
ProjectState CommitDAG::stateAt(const CommitID&) const {
    return {};
}
std::optional<Commit> CommitDAG::revert(const CommitID&, const std::string&) {
    return {};
}
void CommitDAG::importCommit(const Commit&) {}
void CommitDAG::importCommits(const std::vector<Commit>&) {}
std::unordered_set<std::string> CommitDAG::commitHashes() const {
    return {};
}
std::vector<Commit> CommitDAG::commitsMissingFrom(const std::unordered_set<std::string>&) const {
    return {};
}
void CommitDAG::upsertBranch(const std::string&, const CommitID&, const std::string&) {}
bool CommitDAG::fastForwardBranch(const std::string&, const CommitID&, const std::string&) {
    return false;
}
MergeResult CommitDAG::mergeRemote(const CommitID&, const std::string&) {
    return {};
}
std::vector<DAWEvent> CommitDAG::resolutionEvents(const MergeConflictSet&) const {
    return {};
}
MergeResult CommitDAG::acceptAllRemote(const MergeConflictSet&, const std::string&) {
    return {};
}
void CommitDAG::mergeIn(const CommitMap&, const BranchMap&, const SnapshotMap&, const TagMap&) {}

} // namespace qv
