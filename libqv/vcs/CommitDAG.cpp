#include "vcs/CommitDAG.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <queue>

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
    , snapshots_(o.snapshots())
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

void CommitDAG::Derived::clear() {
    slots.clear();
    names.clear();
    hashes.clear();
    stored.clear();
    parentRange.clear();
    parentPool.clear();
    namedBy.clear();
    generation.clear();
    mark.clear();
    epoch = 0;
    paint.clear();
    generationsValid = true;
    hasCycle = false;
    changedAncestry.clear();
    cachedID.reset();
    cachedState = ProjectState{};
}

// Parents before children (Kahn's order); what never becomes ready lies on or behind a cycle.
void CommitDAG::Derived::ensureGenerations() {
    if (generationsValid) return;
    const std::size_t n = size();
    std::vector<Index> waiting(n), childStart(n + 1, 0), children;
    for (std::size_t i = 0; i < n; ++i) {
        waiting[i] = static_cast<Index>(parentsOf(i).size());
        for (const Index p : parentsOf(i))
            ++childStart[p + 1];
    }
    for (std::size_t i = 0; i < n; ++i)
        childStart[i + 1] += childStart[i];
    children.resize(childStart[n]);
    {
        std::vector<Index> fill(childStart.begin(), childStart.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            for (const Index p : parentsOf(i))
                children[fill[p]++] = static_cast<Index>(i);
    }
    std::vector<Index> ready;
    for (std::size_t i = 0; i < n; ++i)
        if (waiting[i] == 0) {
            generation[i] = 1;
            ready.push_back(static_cast<Index>(i));
        }
    std::size_t done = 0;
    while (!ready.empty()) {
        const Index i = ready.back();
        ready.pop_back();
        ++done;
        for (Index c = childStart[i]; c < childStart[i + 1]; ++c) {
            const Index child = children[c];
            if (waiting[child] == parentsOf(child).size()) generation[child] = 0;
            generation[child] = std::max(generation[child], generation[i] + 1);
            if (--waiting[child] == 0) ready.push_back(child);
        }
    }
    hasCycle = done != n;
    generationsValid = true;
}

// A moved-from graph is empty, so a fresh index fits it.
CommitDAG::Derived& CommitDAG::derived() const {
    if (!derived_) derived_ = std::make_unique<Derived>();
    return *derived_;
}

void CommitDAG::rebuildDerived() {
    Derived& d = derived();
    d.clear();
    d.reserve(commits_.size());
    for (const auto& [id, commit] : commits_) {
        const auto i = d.intern(commit.id.hash);
        d.stored[i] = &commit;
        d.setParents(i, commit);
    }
    d.generationsValid = false;
}

// Snapshots below a changed ancestry were made from a different one; they are a cache, so they go.
void CommitDAG::dropStaleSnapshots() const {
    Derived& d = derived();
    if (d.changedAncestry.empty()) return;
    if (snapshots_.empty()) {
        d.changedAncestry.clear();
        return;
    }
    const std::size_t n = d.size();
    std::vector<std::vector<Derived::Index>> children(n);
    for (std::size_t i = 0; i < n; ++i)
        for (const auto p : d.parentsOf(i))
            children[p].push_back(static_cast<Derived::Index>(i));
    d.newWalk();
    std::vector<Derived::Index> stack;
    for (const auto i : d.changedAncestry)
        if (d.visit(i)) stack.push_back(i);
    d.changedAncestry.clear();
    while (!stack.empty() && !snapshots_.empty()) {
        const auto i = stack.back();
        stack.pop_back();
        snapshots_.erase(CommitID{d.names[i]});
        for (const auto c : children[i])
            if (d.visit(c)) stack.push_back(c);
    }
}

// Stores commits; the caller decides what that does to heads and branches.
void CommitDAG::storeCommits(const std::vector<const Commit*>& incoming, bool keepExisting) {
    Derived& d = derived();
    if (incoming.size() > 1) {
        // Never only as much as asked: many small batches must not each rehash the whole graph.
        const std::size_t wanted = std::max(commits_.size() + incoming.size(), 2 * commits_.size());
        if (commits_.size() + incoming.size() > commits_.bucket_count() * commits_.max_load_factor())
            commits_.reserve(wanted);
        if (d.size() + incoming.size() > d.stored.capacity()) d.reserve(std::max(wanted, 2 * d.size()));
    }
    bool changed = false;
    const auto changedAt = [&](Derived::Index i) {
        changed = true;
        if (!snapshots_.empty()) d.changedAncestry.push_back(i);
    };
    for (const Commit* commit : incoming) {
        const auto [it, inserted] = commits_.try_emplace(commit->id, *commit);
        if (!inserted) {
            if (keepExisting) continue;
            Commit& stored = it->second;
            const bool sameParents = stored.parentIDs == commit->parentIDs;
            const bool same = sameParents && stored.events == commit->events;
            stored = *commit;
            if (same) continue;
            const auto i = d.find(stored.id.hash);
            changedAt(i);
            // Equal parents keep every generation as it was.
            if (!sameParents) {
                d.setParents(i, stored);
                d.generationsValid = false;
            }
            continue;
        }
        const std::size_t before = d.size();
        const auto i = d.intern(commit->id.hash);
        const bool named = i < before;
        d.stored[i] = &it->second;
        d.setParents(i, it->second);
        if (named) {
            // Everything below it now has another ancestry.
            changedAt(i);
            d.generationsValid = false;
        } else if (d.generationsValid) {
            // A commit nobody names only extends the order; naming itself is the one cycle it adds.
            Derived::Index g = 0;
            for (const auto p : d.parentsOf(i)) {
                if (p == i) d.hasCycle = true;
                g = std::max(g, d.generation[p]);
            }
            d.generation[i] = g + 1;
        }
    }
    if (changed) {
        d.cachedID.reset();
        d.cachedState = ProjectState{};
    }
}

void CommitDAG::setCommits(CommitMap commits) {
    dropStaleSnapshots();
    commits_ = std::move(commits);
    rebuildDerived();
}

void CommitDAG::setSnapshots(SnapshotMap snapshots) {
    derived().changedAncestry.clear();
    snapshots_ = std::move(snapshots);
}

const SnapshotMap& CommitDAG::snapshots() const {
    dropStaleSnapshots();
    return snapshots_;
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
    out.reserve(snapshots().size());
    for (const auto& [id, snapshot] : snapshots())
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
    Derived& d = derived();
    const auto target = d.find(ancestor.hash), start = d.find(descendant.hash);
    if (target == Derived::none || start == Derived::none) return false;
    d.ensureGenerations();
    // Without a cycle, everything at or below the ancestor's generation other than itself cannot
    // lead to it.
    const bool prune = !d.hasCycle;
    if (prune && d.generation[start] <= d.generation[target]) return false;
    d.newWalk();
    d.visit(start);
    std::vector<Derived::Index> stack{start};
    while (!stack.empty()) {
        const auto i = stack.back();
        stack.pop_back();
        for (const auto p : d.parentsOf(i)) {
            if (p == target) return true;
            if (prune && d.generation[p] <= d.generation[target]) continue;
            if (d.visit(p)) stack.push_back(p);
        }
    }
    return false;
}

namespace {

// Among lowest common ancestors: the latest createdAt (an id that is only named counts as the
// earliest), then the smallest hash.
template <class Indexes, class Derived> CommitID bestOf(const Indexes& candidates, const Derived& d) {
    const auto key = [&](auto i) {
        return d.stored[i] ? d.stored[i]->createdAt.secondsSince2001
                           : -std::numeric_limits<double>::infinity();
    };
    auto best = candidates.front();
    for (const auto i : candidates) {
        const double ki = key(i), kb = key(best);
        if (ki > kb || (ki == kb && d.names[i] < d.names[best])) best = i;
    }
    return CommitID{d.names[best]};
}

} // namespace

// Walks down from both commits, newest generation first, painting each commit with the sides that
// reach it. A commit reached from both sides is a lowest common ancestor unless it lies below
// another one, which is known by then: every descendant has a higher generation, so it was taken
// first and passed that on. The walk ends when nothing left in the queue can be lowest.
std::optional<CommitID> CommitDAG::findCommonAncestor(const CommitID& a, const CommitID& b) const {
    Derived& d = derived();
    const auto ia = d.find(a.hash), ib = d.find(b.hash);
    if (ia == Derived::none || ib == Derived::none) {
        if (a == b) return a;
        return std::nullopt;
    }
    d.ensureGenerations();
    if (d.hasCycle) return commonAncestorInCycles(ia, ib);

    enum : std::uint8_t { fromA = 1, fromB = 2, both = 3, below = 4 };
    // Paint lives in an array kept between walks; only what this walk touched is cleared after.
    std::vector<std::uint8_t>& paint = d.paint;
    if (paint.size() < d.size()) paint.resize(d.size(), 0);
    struct Clear {
        std::vector<std::uint8_t>& paint;
        std::vector<Derived::Index> touched;
        ~Clear() {
            for (const auto i : touched)
                paint[i] = 0;
        }
    } clear{paint, {}};
    std::priority_queue<std::pair<Derived::Index, Derived::Index>> queue; // (generation, index)
    std::size_t open = 0; // queued commits not yet known to lie below a lowest one
    const auto reach = [&](Derived::Index i, std::uint8_t sides) {
        std::uint8_t& painted = paint[i];
        if (painted == 0) {
            painted = sides;
            clear.touched.push_back(i);
            queue.emplace(d.generation[i], i);
            if (!(sides & below)) ++open;
            return;
        }
        if (!(painted & below) && (sides & below)) --open;
        painted |= sides;
    };
    reach(ia, fromA);
    reach(ib, fromB);
    std::vector<Derived::Index> lowest;
    while (open > 0) {
        const auto i = queue.top().second;
        queue.pop();
        std::uint8_t& sides = paint[i];
        if (sides & below) {
            // Only passes the mark on.
        } else {
            --open;
            if ((sides & both) == both) {
                lowest.push_back(i);
                sides |= below;
            }
        }
        const std::uint8_t passed = sides;
        for (const auto p : d.parentsOf(i))
            reach(p, passed);
    }
    if (lowest.empty()) return std::nullopt;
    return bestOf(lowest, d);
}

// The plain way for a graph with a cycle, where generations mean nothing: every common ancestor,
// less those that are a parent of another one.
std::optional<CommitID> CommitDAG::commonAncestorInCycles(std::uint32_t a, std::uint32_t b) const {
    Derived& d = derived();
    const auto breadthFirst = [&](Derived::Index start, auto&& onVisit) {
        d.newWalk();
        std::deque<Derived::Index> queue{start};
        d.visit(start);
        while (!queue.empty()) {
            const auto i = queue.front();
            queue.pop_front();
            onVisit(i);
            for (const auto p : d.parentsOf(i))
                if (d.visit(p)) queue.push_back(p);
        }
    };
    std::unordered_set<Derived::Index> ofA, inCommon;
    std::vector<Derived::Index> common;
    breadthFirst(a, [&](Derived::Index i) { ofA.insert(i); });
    breadthFirst(b, [&](Derived::Index i) {
        if (ofA.contains(i)) {
            common.push_back(i);
            inCommon.insert(i);
        }
    });
    if (common.empty()) return std::nullopt;
    std::unordered_set<Derived::Index> notLowest;
    for (const auto i : common)
        for (const auto p : d.parentsOf(i))
            if (p != i && inCommon.contains(p)) notLowest.insert(p);
    std::vector<Derived::Index> lowest;
    for (const auto i : common)
        if (!notLowest.contains(i)) lowest.push_back(i);
    if (lowest.empty()) lowest = common; // only a cycle leaves none
    return bestOf(lowest, d);
}

std::optional<Snapshot> CommitDAG::getSnapshot(const CommitID& id) const {
    const SnapshotMap& all = snapshots();
    const auto it = all.find(id);
    if (it == all.end()) return std::nullopt;
    return it->second;
}

std::optional<Snapshot> CommitDAG::findNearestSnapshot(const CommitID& id) const {
    const SnapshotMap& all = snapshots();
    if (all.empty()) return std::nullopt;
    Derived& d = derived();
    const auto start = d.find(id.hash);
    if (start == Derived::none) {
        const auto it = all.find(id);
        return it == all.end() ? std::nullopt : std::optional<Snapshot>(it->second);
    }
    d.newWalk();
    d.visit(start);
    std::deque<Derived::Index> queue{start};
    while (!queue.empty()) {
        const auto i = queue.front();
        queue.pop_front();
        if (const auto it = all.find(CommitID{d.names[i]}); it != all.end()) return it->second;
        for (const auto p : d.parentsOf(i))
            if (d.visit(p)) queue.push_back(p);
    }
    return std::nullopt;
}

template <class F> void CommitDAG::forEachInReplayOrder(const CommitID& id, F&& f) const {
    Derived& d = derived();
    d.forEachInReplayOrder(d.find(id.hash), f);
}

std::vector<const Commit*> CommitDAG::replayOrder(const CommitID& id) const {
    std::vector<const Commit*> out;
    forEachInReplayOrder(id, [&](const Commit& commit) { out.push_back(&commit); });
    return out;
}

std::vector<Commit> CommitDAG::topologicalAncestors(const CommitID& id) const {
    std::vector<Commit> out;
    for (const Commit* commit : replayOrder(id))
        out.push_back(*commit);
    return out;
}

std::size_t CommitDAG::positionCount() const { return derived().size(); }

CommitDAG::Position CommitDAG::positionOf(std::string_view hash) const { return derived().find(hash); }

const Commit* CommitDAG::commitAtPosition(Position i) const {
    const Derived& d = derived();
    return i < d.size() ? d.stored[i] : nullptr;
}

std::span<const CommitDAG::Position> CommitDAG::parentPositions(Position i) const {
    const Derived& d = derived();
    return i < d.size() ? d.parentsOf(i) : std::span<const Position>{};
}

std::vector<CommitDAG::Position> CommitDAG::ancestorPositions(const CommitID& id) const {
    Derived& d = derived();
    std::vector<Position> out;
    const auto start = d.find(id.hash);
    if (start == Derived::none || !d.stored[start]) return out;
    d.newWalk();
    d.visit(start);
    auto& stack = d.replayStack;
    stack.clear();
    stack.emplace_back(start, 0);
    while (!stack.empty()) {
        auto& [i, next] = stack.back();
        const auto list = d.parentsOf(i);
        if (next < list.size()) {
            const auto p = list[next++];
            if (d.stored[p] && d.visit(p)) stack.emplace_back(p, 0);
        } else {
            out.push_back(i);
            stack.pop_back();
        }
    }
    return out;
}

std::vector<Commit> CommitDAG::commitsSinceSnapshot(const CommitID& snapshotCommit,
                                                    const CommitID& target) const {
    const std::vector<const Commit*> order = replayOrder(target);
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
    forEachInReplayOrder(id, [&](const Commit& commit) {
        for (const DAWEvent& event : commit.events)
            state.apply(event);
    });
    return state;
}

// The state at a commit by a shorter way than the full replay, when that provably gives the same
// state: from the cached state or a snapshot reached through commits that each have exactly one
// stored parent. The full replay of such a commit is the replay of that state's commit followed by
// the commits of the chain, so nothing is skipped or reordered. Merges on the way give no shortcut.
std::optional<ProjectState> CommitDAG::shortcutState(const CommitID& id) const {
    Derived& d = derived();
    const SnapshotMap& all = snapshots();
    d.ensureGenerations();
    if (d.hasCycle) return std::nullopt;
    const auto start = d.find(id.hash);
    if (start == Derived::none || !d.stored[start]) return ProjectState{};
    if (d.cachedID && *d.cachedID == id) return d.cachedState;
    if (const auto it = all.find(id); it != all.end()) return it->second.state;

    std::vector<Derived::Index> chain{start};
    const ProjectState* base = nullptr;
    ProjectState empty;
    while (true) {
        Derived::Index next = Derived::none;
        bool merge = false;
        for (const auto p : d.parentsOf(chain.back())) {
            if (!d.stored[p]) continue;
            if (next != Derived::none)
                merge = true;
            else
                next = p;
        }
        // A chain longer than the graph can only be a cycle that slipped past the index.
        if (merge || chain.size() > d.size()) return std::nullopt;
        if (next == Derived::none) {
            base = &empty;
            break;
        }
        if (d.cachedID && d.cachedID->hash == d.names[next]) {
            base = &d.cachedState;
            break;
        }
        if (!all.empty())
            if (const auto it = all.find(CommitID{d.names[next]}); it != all.end()) {
                base = &it->second.state;
                break;
            }
        chain.push_back(next);
    }
    ProjectState state = *base;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        for (const DAWEvent& event : d.stored[*it]->events)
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
    ProjectState state = stateAt(id);
    snapshots_.insert_or_assign(id, Snapshot{id, std::move(state), Date::now()});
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
    for (std::size_t i = 0; i < d.size(); ++i)
        if (d.stored[i] && d.namedBy[i] == 0) heads_.insert(d.stored[i]->id);
}

} // namespace qv
