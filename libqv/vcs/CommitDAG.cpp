#include "vcs/CommitDAG.h"

#include <algorithm>
#include <deque>
#include <limits>

#include "vcs/GraphWalk.h"

namespace qv {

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
    rebuildDerived();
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
    , derived_(std::make_unique<Derived>()) {
    rebuildDerived();
}

CommitDAG& CommitDAG::operator=(const CommitDAG& o) {
    if (this != &o) *this = CommitDAG(o);
    return *this;
}

CommitDAG::CommitDAG(CommitDAG&&) noexcept = default;
CommitDAG& CommitDAG::operator=(CommitDAG&&) noexcept = default;
CommitDAG::~CommitDAG() = default;

// ---- derived indexes ----

// A moved-from graph is empty, so a fresh index fits it.
CommitDAG::Derived& CommitDAG::derived() const {
    if (!derived_) derived_ = std::make_unique<Derived>();
    return *derived_;
}

void CommitDAG::rebuildDerived() {
    Derived& d = derived();
    d.children.clear();
    d.cachedID.reset();
    d.cachedState = ProjectState{};
    for (const auto& [id, commit] : commits_)
        d.link(commit);
    std::vector<const Commit*> all;
    all.reserve(commits_.size());
    for (const auto& [id, commit] : commits_)
        all.push_back(&commit);
    d.hasCycle = walk::hasCycleWithin(commits_, all);
}

void CommitDAG::invalidateFrom(const std::vector<CommitID>& changed) {
    Derived& d = derived();
    d.cachedID.reset();
    d.cachedState = ProjectState{};
    // Everything whose ancestry now differs: the changed commits and their descendants.
    std::unordered_set<std::string_view> seen;
    std::vector<const Commit*> affected;
    std::deque<const CommitID*> queue;
    for (const CommitID& id : changed)
        queue.push_back(&id);
    while (!queue.empty()) {
        const CommitID* id = queue.front();
        queue.pop_front();
        if (!seen.insert(id->hash).second) continue;
        if (const auto it = commits_.find(*id); it != commits_.end()) affected.push_back(&it->second);
        if (const auto it = d.children.find(*id); it != d.children.end())
            for (const Commit* child : it->second)
                queue.push_back(&child->id);
    }
    // Snapshots there were made from a different ancestry; they are a cache, so they go.
    for (const auto& key : seen) {
        if (snapshots_.empty()) break;
        snapshots_.erase(CommitID{std::string(key)});
    }
    // A new cycle must pass through a changed commit, so it lies among the affected ones.
    if (!d.hasCycle) d.hasCycle = walk::hasCycleWithin(commits_, affected);
}

// Stores commits; the caller decides what that does to heads and branches.
void CommitDAG::storeCommits(const std::vector<const Commit*>& incoming, bool keepExisting) {
    Derived& d = derived();
    std::vector<CommitID> changed;
    for (const Commit* commit : incoming) {
        const auto existing = commits_.find(commit->id);
        if (existing != commits_.end()) {
            if (keepExisting) continue;
            Commit& stored = existing->second;
            const bool same = stored.parentIDs == commit->parentIDs && stored.events == commit->events;
            d.unlink(stored);
            stored = *commit;
            d.link(stored);
            if (!same) changed.push_back(stored.id);
            continue;
        }
        const bool named = d.children.contains(commit->id);
        const auto [it, inserted] = commits_.emplace(commit->id, *commit);
        d.link(it->second);
        if (named) changed.push_back(it->second.id);
        for (const CommitID& parent : it->second.parentIDs)
            if (parent == it->second.id) d.hasCycle = true;
    }
    if (!changed.empty()) invalidateFrom(changed);
}

void CommitDAG::setCommits(CommitMap commits) {
    commits_ = std::move(commits);
    rebuildDerived();
}

void CommitDAG::setSnapshots(SnapshotMap snapshots) {
    snapshots_ = std::move(snapshots);
}

// ---- reading ----

std::vector<Commit> CommitDAG::allCommits() const {
    std::vector<Commit> out;
    out.reserve(commits_.size());
    for (const auto& [id, commit] : commits_)
        out.push_back(commit);
    return out;
}

std::vector<Snapshot> CommitDAG::allSnapshots() const {
    std::vector<Snapshot> out;
    out.reserve(snapshots_.size());
    for (const auto& [id, snapshot] : snapshots_)
        out.push_back(snapshot);
    return out;
}

std::vector<VersionTag> CommitDAG::allTags() const {
    std::vector<VersionTag> out;
    out.reserve(tags_.size());
    for (const auto& [name, tag] : tags_)
        out.push_back(tag);
    return out;
}

std::optional<Branch> CommitDAG::currentBranch() const {
    return getBranch(currentBranchName_);
}

std::vector<Branch> CommitDAG::allBranches() const {
    std::vector<Branch> out;
    out.reserve(branches_.size());
    for (const auto& [name, branch] : branches_)
        out.push_back(branch);
    // Byte order of UTF-8 is the order of Unicode scalar values.
    std::sort(out.begin(), out.end(), [](const Branch& a, const Branch& b) { return a.name < b.name; });
    return out;
}

std::optional<Commit> CommitDAG::getCommit(const CommitID& id) const {
    const auto it = commits_.find(id);
    if (it == commits_.end()) return std::nullopt;
    return it->second;
}

std::vector<CommitID> CommitDAG::headIDs() const {
    return {heads_.begin(), heads_.end()};
}

std::optional<Branch> CommitDAG::getBranch(const std::string& name) const {
    const auto it = branches_.find(name);
    if (it == branches_.end()) return std::nullopt;
    return it->second;
}

// ---- commits and branches ----

void CommitDAG::addCommit(const Commit& commit) {
    storeCommits({&commit}, false);
    for (const CommitID& parent : commit.parentIDs)
        heads_.erase(parent);
    heads_.insert(commit.id);
    if (const auto it = branches_.find(currentBranchName_); it != branches_.end())
        it->second.headCommitID = commit.id;
    else
        branches_.emplace(currentBranchName_, Branch{currentBranchName_, commit.id, commit.authorID});
    // The counter is a public field; one set near the top must not overflow.
    if (commitsSinceLastSnapshot_ < std::numeric_limits<std::int64_t>::max()) ++commitsSinceLastSnapshot_;
    if (commitsSinceLastSnapshot_ >= snapshotInterval) {
        createSnapshot(commit.id);
        commitsSinceLastSnapshot_ = 0;
    }
}

void CommitDAG::storeCommit(const Commit& commit) {
    storeCommits({&commit}, false);
}

bool CommitDAG::createBranch(const std::string& name, const std::string& creatorID,
                             const std::optional<CommitID>& startCommit) {
    if (branches_.contains(name)) return false;
    CommitID head;
    if (startCommit) {
        head = *startCommit;
    } else {
        const auto current = branches_.find(currentBranchName_);
        if (current == branches_.end()) return false;
        head = current->second.headCommitID;
    }
    branches_.emplace(name, Branch{name, std::move(head), creatorID});
    return true;
}

bool CommitDAG::checkout(const std::string& name) {
    if (!branches_.contains(name)) return false;
    currentBranchName_ = name;
    return true;
}

bool CommitDAG::deleteBranch(const std::string& name) {
    if (name == mainBranchName || name == currentBranchName_) return false;
    branches_.erase(name);
    return true;
}

// ---- tags ----

std::vector<VersionTag> CommitDAG::sortedTags() const {
    std::vector<VersionTag> out = allTags();
    // Equal dates fall back to the name so that the listing is stable.
    std::sort(out.begin(), out.end(), [](const VersionTag& a, const VersionTag& b) {
        if (a.createdAt != b.createdAt) return a.createdAt > b.createdAt;
        return a.name < b.name;
    });
    return out;
}

bool CommitDAG::createTag(const std::string& name, const CommitID& commitID) {
    if (tags_.contains(name) || !commits_.contains(commitID)) return false;
    tags_.emplace(name, VersionTag{name, commitID, Date::now()});
    return true;
}

bool CommitDAG::tagCurrentHead(const std::string& name) {
    const auto current = branches_.find(currentBranchName_);
    if (current == branches_.end()) return false;
    return createTag(name, current->second.headCommitID);
}

bool CommitDAG::deleteTag(const std::string& name) {
    return tags_.erase(name) > 0;
}

std::optional<VersionTag> CommitDAG::getTag(const std::string& name) const {
    const auto it = tags_.find(name);
    if (it == tags_.end()) return std::nullopt;
    return it->second;
}

std::vector<VersionTag> CommitDAG::tagsForCommit(const CommitID& id) const {
    std::vector<VersionTag> out;
    for (const auto& [name, tag] : tags_)
        if (tag.commitID == id) out.push_back(tag);
    return out;
}

CommitIDSet CommitDAG::taggedCommitIDs() const {
    CommitIDSet out;
    for (const auto& [name, tag] : tags_)
        out.insert(tag.commitID);
    return out;
}

// ---- ancestry ----

bool CommitDAG::isAncestor(const CommitID& ancestor, const CommitID& descendant) const {
    if (ancestor == descendant) return true;
    bool found = false;
    walk::breadthFirst(commits_, descendant, [&](const CommitID& id) {
        found = id == ancestor;
        return !found;
    });
    return found;
}

std::optional<CommitID> CommitDAG::findCommonAncestor(const CommitID& a, const CommitID& b) const {
    std::unordered_set<std::string_view> ofA;
    walk::breadthFirst(commits_, a, [&](const CommitID& id) {
        ofA.insert(id.hash);
        return true;
    });
    std::vector<const CommitID*> common;
    std::unordered_set<std::string_view> inCommon;
    walk::breadthFirst(commits_, b, [&](const CommitID& id) {
        if (ofA.contains(id.hash)) {
            common.push_back(&id);
            inCommon.insert(id.hash);
        }
        return true;
    });
    if (common.empty()) return std::nullopt;
    // A common ancestor that is a parent of another one is not lowest.
    std::unordered_set<std::string_view> notLowest;
    for (const CommitID* id : common) {
        const auto it = commits_.find(*id);
        if (it == commits_.end()) continue;
        for (const CommitID& parent : it->second.parentIDs)
            if (parent != *id && inCommon.contains(parent.hash)) notLowest.insert(parent.hash);
    }
    std::vector<const CommitID*> lowest;
    for (const CommitID* id : common)
        if (!notLowest.contains(id->hash)) lowest.push_back(id);
    if (lowest.empty()) lowest = common; // only a cycle leaves none
    const auto key = [&](const CommitID* id) {
        const auto it = commits_.find(*id);
        return it == commits_.end() ? -std::numeric_limits<double>::infinity()
                                    : it->second.createdAt.secondsSince2001;
    };
    const CommitID* best = lowest.front();
    for (const CommitID* id : lowest) {
        const double ka = key(id);
        const double kb = key(best);
        if (ka > kb || (ka == kb && id->hash < best->hash)) best = id;
    }
    return *best;
}

std::optional<Snapshot> CommitDAG::getSnapshot(const CommitID& id) const {
    const auto it = snapshots_.find(id);
    if (it == snapshots_.end()) return std::nullopt;
    return it->second;
}

std::optional<Snapshot> CommitDAG::findNearestSnapshot(const CommitID& id) const {
    const Snapshot* found = nullptr;
    walk::breadthFirst(commits_, id, [&](const CommitID& c) {
        if (const auto it = snapshots_.find(c); it != snapshots_.end()) found = &it->second;
        return found == nullptr;
    });
    if (!found) return std::nullopt;
    return *found;
}

std::vector<Commit> CommitDAG::topologicalAncestors(const CommitID& id) const {
    std::vector<Commit> out;
    for (const Commit* commit : walk::postOrder(commits_, id))
        out.push_back(*commit);
    return out;
}

std::vector<Commit> CommitDAG::commitsSinceSnapshot(const CommitID& snapshotCommit,
                                                    const CommitID& target) const {
    const std::vector<const Commit*> order = walk::postOrder(commits_, target);
    auto from =
        std::find_if(order.begin(), order.end(), [&](const Commit* c) { return c->id == snapshotCommit; });
    if (from == order.end()) from = order.begin();
    std::vector<Commit> out;
    out.reserve(static_cast<std::size_t>(order.end() - from));
    for (auto it = from; it != order.end(); ++it)
        out.push_back(**it);
    return out;
}

ProjectState CommitDAG::rebuildState(const CommitID& id) const {
    ProjectState state;
    for (const Commit* commit : walk::postOrder(commits_, id))
        for (const DAWEvent& event : commit->events)
            state.apply(event);
    return state;
}

// The state at a commit by a shorter way than the full replay, when that provably gives the same
// state: from the cached state or a snapshot reached through commits that each have exactly one
// stored parent. The full replay of such a commit is the replay of that state's commit followed by
// the commits of the chain, so nothing is skipped or reordered. Merges on the way give no shortcut.
std::optional<ProjectState> CommitDAG::shortcutState(const CommitID& id) const {
    const Derived& d = derived();
    if (d.hasCycle) return std::nullopt;
    const auto start = commits_.find(id);
    if (start == commits_.end()) return ProjectState{};
    if (d.cachedID && *d.cachedID == id) return d.cachedState;
    if (const auto it = snapshots_.find(id); it != snapshots_.end()) return it->second.state;

    std::vector<const Commit*> chain{&start->second};
    const ProjectState* base = nullptr;
    ProjectState empty;
    while (true) {
        const Commit* next = nullptr;
        bool merge = false;
        walk::forEachDistinctParent(*chain.back(), [&](const CommitID& parent) {
            const auto it = commits_.find(parent);
            if (it == commits_.end()) return;
            if (next)
                merge = true;
            else
                next = &it->second;
        });
        // A chain longer than the graph can only be a cycle that slipped past the index.
        if (merge || chain.size() > commits_.size()) return std::nullopt;
        if (!next) {
            base = &empty;
            break;
        }
        if (d.cachedID && *d.cachedID == next->id) {
            base = &d.cachedState;
            break;
        }
        if (const auto it = snapshots_.find(next->id); it != snapshots_.end()) {
            base = &it->second.state;
            break;
        }
        chain.push_back(next);
    }
    ProjectState state = *base;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const DAWEvent& event : (*it)->events)
            state.apply(event);
    return state;
}

ProjectState CommitDAG::stateAt(const CommitID& id) const {
    Derived& d = derived();
    std::optional<ProjectState> state = shortcutState(id);
    if (!state) state = rebuildState(id);
    if (commits_.contains(id)) {
        d.cachedID = id;
        d.cachedState = *state;
    }
    return std::move(*state);
}

void CommitDAG::createSnapshot(const CommitID& id) {
    // Same state as the full replay; see shortcutState.
    snapshots_.insert_or_assign(id, Snapshot{id, stateAt(id), Date::now()});
}

std::optional<Commit> CommitDAG::revert(const CommitID& target, const std::string& authorID) {
    if (!commits_.contains(target)) return std::nullopt;
    const auto current = branches_.find(currentBranchName_);
    if (current == branches_.end()) return std::nullopt;
    std::vector<DAWEvent> events;
    events.emplace_back(DAWEvent::stateRestored{stateAt(target)});
    Commit commit = Commit::make({current->second.headCommitID}, authorID, std::move(events),
                                 "Revert to " + target.hash.substr(0, 7));
    addCommit(commit);
    return commit;
}

// ---- import ----

void CommitDAG::importCommit(const Commit& commit) {
    storeCommits({&commit}, true);
}

void CommitDAG::importCommits(const std::vector<Commit>& commits) {
    std::vector<const Commit*> incoming;
    incoming.reserve(commits.size());
    for (const Commit& commit : commits)
        incoming.push_back(&commit);
    storeCommits(incoming, true);
}

std::unordered_set<std::string> CommitDAG::commitHashes() const {
    std::unordered_set<std::string> out;
    out.reserve(commits_.size());
    for (const auto& [id, commit] : commits_)
        out.insert(id.hash);
    return out;
}

std::vector<Commit> CommitDAG::commitsMissingFrom(const std::unordered_set<std::string>& hashes) const {
    std::vector<Commit> out;
    for (const auto& [id, commit] : commits_)
        if (!hashes.contains(id.hash)) out.push_back(commit);
    return out;
}

void CommitDAG::upsertBranch(const std::string& name, const CommitID& head, const std::string& creatorID) {
    if (const auto it = branches_.find(name); it != branches_.end())
        it->second.headCommitID = head;
    else
        branches_.emplace(name, Branch{name, head, creatorID});
    heads_.insert(head);
}

bool CommitDAG::fastForwardBranch(const std::string& name, const CommitID& head,
                                  const std::string& creatorID) {
    if (const auto it = branches_.find(name); it != branches_.end()) {
        const CommitID old = it->second.headCommitID;
        if (!isAncestor(old, head)) return false;
        heads_.erase(old);
        it->second.headCommitID = head;
        heads_.insert(head);
        return true;
    }
    branches_.emplace(name, Branch{name, head, creatorID});
    heads_.insert(head);
    return true;
}

void CommitDAG::mergeIn(const CommitMap& commits, const BranchMap& branches, const SnapshotMap& /*snapshots*/,
                        const TagMap& tags) {
    // Each commit goes under its own id, whatever key it came with. Received snapshots are not
    // taken: nothing here can vouch that they hold the state their commit replays to.
    std::vector<const Commit*> incoming;
    incoming.reserve(commits.size());
    for (const auto& [key, commit] : commits)
        incoming.push_back(&commit);
    storeCommits(incoming, true);
    for (const auto& [name, tag] : tags)
        if (!tags_.contains(tag.name)) tags_.emplace(tag.name, tag);
    for (const auto& [name, branch] : branches) {
        const auto local = branches_.find(branch.name);
        if (local == branches_.end())
            branches_.emplace(branch.name, branch);
        else if (isAncestor(local->second.headCommitID, branch.headCommitID))
            local->second = branch;
    }
    // The tips are what the stored commits say: every stored commit that no stored commit names.
    const Derived& d = derived();
    heads_.clear();
    for (const auto& [id, commit] : commits_)
        if (!d.children.contains(id)) heads_.insert(id);
}

} // namespace qv
