/*
 * Holds a song's commit history and keeps dense derived indexes over it in step with each change.
 * Commits, branches, heads, tags and snapshots are the stored fields. The Derived index is rebuilt
 * wholesale by rebuildDerived and patched by storeCommits, which every commit-adding method goes
 * through. Generations are recomputed lazily by ensureGenerations once invalidated, while
 * first-parent lines are rebuilt at once. Ancestry changes are queued in changedAncestry and
 * turned into snapshot removals only when snapshots are next read or replaced, so any read of
 * snapshots must go through snapshots() rather than snapshots_.
 */
#include "vcs/CommitDAG.h"

#include <algorithm>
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
    // Only branch heads become heads here; a stored commit that no branch points to is not a head
    // after loading.
    for (const auto& [name, branch] : branches_)
        heads_.insert(branch.headCommitID);
    // Runs last because it reads commits_, which must already hold the moved-in map.
    rebuildDerived();
}

CommitDAG CommitDAG::loaded(CommitMap commits, BranchMap branches, SnapshotMap snapshots,
                            std::string currentBranchName, TagMap tags) {
    return CommitDAG(std::move(commits), std::move(branches), std::move(snapshots),
                     std::move(currentBranchName), std::move(tags));
}

// Copying from o.snapshots() instead of o.snapshots_ first applies o's pending snapshot drops, so
// the copy gets no stale snapshot. Its index is built afresh because o's positions and pending
// changes do not carry over.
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
    // Copy then move: the temporary builds its own index, and if copying throws, *this is left
    // unchanged.
    if (this != &o) *this = CommitDAG(o);
    return *this;
}

// A moved-from graph has a null derived_, which derived() replaces on first use.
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
    firstChild.clear();
    nextChild.clear();
    linkOwner.clear();
    storedCount = 0;
    rootCandidates.clear();
    tipCandidates.clear();
    lineDepth.clear();
    lineJump.clear();
    // An empty index has valid lines and generations and no cycle, so nothing is recomputed until
    // commits arrive.
    linesValid = true;
    lineCycle = false;
    generation.clear();
    latest.clear();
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
    // childStart becomes a prefix-sum table, so the children of p lie in
    // children[childStart[p]..childStart[p+1]).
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
        // fill holds the next free slot per parent; each child is written once for each of its
        // parent links.
        std::vector<Index> fill(childStart.begin(), childStart.end() - 1);
        for (std::size_t i = 0; i < n; ++i)
            for (const Index p : parentsOf(i))
                children[fill[p]++] = static_cast<Index>(i);
    }
    std::vector<Index> ready;
    for (std::size_t i = 0; i < n; ++i)
        latest[i] = stored[i] ? static_cast<Index>(i) : none;
    for (std::size_t i = 0; i < n; ++i)
        if (waiting[i] == 0) {
            // Every commit without parents starts at generation 1, so a child of one root is 2,
            // and a merge of that root and that child is 3.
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
            // A child reached for the first time still has all its parents waiting, so any
            // generation left from an earlier run is cleared before taking the maximum.
            if (waiting[child] == parentsOf(child).size()) generation[child] = 0;
            generation[child] = std::max(generation[child], generation[i] + 1);
            if (laterThan(latest[i], latest[child])) latest[child] = latest[i];
            if (--waiting[child] == 0) ready.push_back(child);
        }
    }
    // Commits on or behind a cycle are never counted, so a shortfall in done means the ancestry
    // has a cycle.
    hasCycle = done != n;
    generationsValid = true;
}

// Each commit once, deepest first along its line, so every first parent is placed before its child.
void CommitDAG::Derived::ensureLines() {
    if (linesValid) return;
    linesValid = true;
    lineCycle = false;
    const std::size_t n = size();
    // Two sentinels at the top of the range: unknown marks an unvisited commit and onPath one on
    // the chain being walked, so line depths must stay below both.
    constexpr Index unknown = none, onPath = none - 1;
    lineDepth.assign(n, unknown);
    lineJump.resize(n);
    std::vector<Index> path;
    for (Index i = 0; i < n; ++i) {
        Index v = i;
        // Follows first parents until the chain leaves the graph or reaches a commit already
        // placed.
        while (v != none && lineDepth[v] == unknown) {
            lineDepth[v] = onPath;
            path.push_back(v);
            v = firstParent(v);
        }
        // Reaching a commit still on the current path means the first-parent chain loops back on
        // itself.
        if (v != none && lineDepth[v] == onPath) {
            lineCycle = true;
            // Leaves the rest unplaced but keeps linesValid true with lineCycle set, so no retry
            // happens until a change clears linesValid.
            return;
        }
        // Popping from the back places the deepest commit first, so each placement finds its first
        // parent already on its line.
        for (; !path.empty(); path.pop_back())
            placeOnLine(path.back());
    }
}

std::span<const CommitDAG::Derived::Index> CommitDAG::Derived::roots() {
    newWalk();
    // Candidates pile up as commits are stored, some stale or repeated. This drops those that lost
    // their commit or gained a stored parent, and visit() drops repeats, compacting the list in
    // place.
    std::size_t kept = 0;
    for (const Index i : rootCandidates)
        if (stored[i] && !hasStoredParent(i) && visit(i)) rootCandidates[kept++] = i;
    rootCandidates.resize(kept);
    return rootCandidates;
}

std::span<const CommitDAG::Derived::Index> CommitDAG::Derived::tips() {
    newWalk();
    std::size_t kept = 0;
    // Same filtering as roots(), with being named by a stored commit as the reason to drop a tip.
    for (const Index i : tipCandidates)
        if (stored[i] && namedBy[i] == 0 && visit(i)) tipCandidates[kept++] = i;
    tipCandidates.resize(kept);
    return tipCandidates;
}

// A moved-from graph is empty, so a fresh index fits it.
CommitDAG::Derived& CommitDAG::derived() const {
    if (!derived_) derived_ = std::make_unique<Derived>();
    return *derived_;
}

void CommitDAG::rebuildDerived() {
    Derived& d = derived();
    d.clear();
    // Every commit is interned and given parents before any root or tip test, because a parent may
    // be interned after its child.
    d.reserve(commits_.size());
    for (const auto& [id, commit] : commits_) {
        const auto i = d.intern(commit.id.hash);
        d.setStored(i, &commit);
        d.setParents(i, commit);
    }
    // Parents are stored in no particular order here, so roots and lines wait for the whole graph.
    for (Derived::Index i = 0; i < d.size(); ++i)
        if (d.stored[i] && !d.hasStoredParent(i)) d.rootCandidates.push_back(i);
    for (Derived::Index i = 0; i < d.size(); ++i)
        if (d.stored[i] && d.namedBy[i] == 0) d.tipCandidates.push_back(i);
    // Lines are rebuilt at once, while generations are only marked stale for ensureGenerations to
    // compute on demand.
    d.linesValid = false;
    d.ensureLines();
    d.generationsValid = false;
}

// Snapshots below a changed ancestry were made from a different one; they are a cache, so they go.
void CommitDAG::dropStaleSnapshots() const {
    Derived& d = derived();
    // Nothing is pending, so snapshots stay as they are.
    if (d.changedAncestry.empty()) return;
    if (snapshots_.empty()) {
        // With no snapshots left there is nothing to drop, and the pending positions are
        // discarded.
        d.changedAncestry.clear();
        return;
    }
    const std::size_t n = d.size();
    // Children are derived here from the parent lists because the walk must go from a changed
    // commit down to its descendants.
    std::vector<std::vector<Derived::Index>> children(n);
    for (std::size_t i = 0; i < n; ++i)
        for (const auto p : d.parentsOf(i))
            children[p].push_back(static_cast<Derived::Index>(i));
    d.newWalk();
    std::vector<Derived::Index> stack;
    // visit() removes repeats among the changed positions, and later the same mark keeps each
    // descendant erased only once.
    for (const auto i : d.changedAncestry)
        if (d.visit(i)) stack.push_back(i);
    d.changedAncestry.clear();
    // The walk ends early once the last snapshot is gone. A changed commit loses its own snapshot
    // too, not only its descendants.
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
        // Positions are only queued for snapshot dropping while snapshots exist; the flag alone
        // still clears the cached state.
        if (!snapshots_.empty()) d.changedAncestry.push_back(i);
    };
    for (const Commit* commit : incoming) {
        // A new commit is copied into the map, and the index then points at that stored copy, not
        // at the caller's object.
        const auto [it, inserted] = commits_.try_emplace(commit->id, *commit);
        if (!inserted) {
            // Imports keep the first stored version of a commit and skip every later one with the
            // same id.
            if (keepExisting) continue;
            Commit& stored = it->second;
            const bool sameParents = stored.parentIDs == commit->parentIDs;
            const bool same = sameParents && stored.events == commit->events;
            // The latest ancestors follow the dates.
            if (stored.createdAt != commit->createdAt) d.generationsValid = false;
            stored = *commit;
            // An identical parent list and event list leave states and ancestry unchanged, so the
            // cached state survives even if only the date changed.
            if (same) continue;
            const auto i = d.find(stored.id.hash);
            changedAt(i);
            // Equal parents keep every generation as it was.
            if (!sameParents) {
                // New parents may invalidate every derived order, and the commit may now lack a
                // stored parent, so it becomes a root candidate again.
                d.setParents(i, stored);
                d.generationsValid = false;
                d.linesValid = false;
                if (!d.hasStoredParent(i)) d.rootCandidates.push_back(i);
            }
            continue;
        }
        const std::size_t before = d.size();
        const auto i = d.intern(commit->id.hash);
        // intern() reuses the position of an id already named as a parent, so a position below the
        // old size means children existed before this commit arrived.
        const bool named = i < before;
        d.setStored(i, &it->second);
        d.setParents(i, it->second);
        if (!d.hasStoredParent(i)) d.rootCandidates.push_back(i);
        // Named before, it may have lost its last child meanwhile, while it was not stored and so
        // dropped from the tips.
        if (d.namedBy[i] == 0) d.tipCandidates.push_back(i);
        // Its children were indexed without this commit's ancestry, so states below it change and
        // both orders must be recomputed.
        if (named) {
            // Everything below it now has another ancestry, and its children's lines go on through it.
            changedAt(i);
            d.generationsValid = false;
            d.linesValid = false;
            continue;
        }
        // A commit nobody names only extends the order; naming itself is the one cycle it adds.
        if (d.linesValid && !d.lineCycle) {
            if (d.firstParent(i) == i)
                d.lineCycle = true;
            else
                d.placeOnLine(i);
        }
        // Incremental update: the generation is one above the highest parent's, and the latest
        // ancestor is the later of its own and its parents'.
        if (d.generationsValid) {
            Derived::Index g = 0, latest = i;
            for (const auto p : d.parentsOf(i)) {
                // A commit listing itself as parent closes a cycle without going through
                // ensureGenerations.
                if (p == i) d.hasCycle = true;
                g = std::max(g, d.generation[p]);
                if (d.laterThan(d.latest[p], latest)) latest = d.latest[p];
            }
            d.generation[i] = g + 1;
            d.latest[i] = latest;
        }
    }
    // Any overwrite with new parents or events, or any newly stored commit that was already named,
    // invalidates the last computed state.
    if (changed) {
        d.cachedID.reset();
        d.cachedState = ProjectState{};
    }
}

void CommitDAG::setCommits(CommitMap commits) {
    // Pending drops refer to positions in the current index, which rebuildDerived clears, so they
    // are applied before the map is replaced.
    dropStaleSnapshots();
    commits_ = std::move(commits);
    rebuildDerived();
}

void CommitDAG::setSnapshots(SnapshotMap snapshots) {
    // The new snapshots are taken as given; queued changes concerned the previous set.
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
    // snapshots() is called twice, but the second call finds nothing pending, so no more drops
    // happen between reserving and copying.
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
    // The new commit replaces its parents as tips and becomes one itself.
    for (const CommitID& parent : commit.parentIDs)
        heads_.erase(parent);
    heads_.insert(commit.id);
    // The first commit on a branch with no entry creates that branch, with the commit's author as
    // its creator.
    if (const auto it = branches_.find(currentBranchName_); it != branches_.end())
        it->second.headCommitID = commit.id;
    else
        branches_.emplace(currentBranchName_, Branch{currentBranchName_, commit.id, commit.authorID});
    // The counter is a public field; one set near the top must not overflow.
    if (commitsSinceLastSnapshot_ < std::numeric_limits<std::int64_t>::max()) ++commitsSinceLastSnapshot_;
    // The 100th commit since the last snapshot gets one and resets the count. A count already set
    // at or above 100 triggers a snapshot on the next commit.
    if (commitsSinceLastSnapshot_ >= snapshotInterval) {
        createSnapshot(commit.id);
        commitsSinceLastSnapshot_ = 0;
    }
}

void CommitDAG::storeCommit(const Commit& commit) {
    // Unlike addCommit, heads, branches and the snapshot counter are left untouched.
    storeCommits({&commit}, false);
}

bool CommitDAG::createBranch(const std::string& name, const std::string& creatorID,
                             const std::optional<CommitID>& startCommit) {
    // Existing names are never overwritten. Without a start commit, the new branch needs an
    // existing current branch, so this fails before the first commit.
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
    // The main branch and the checked-out one are kept; any other name, even one not present,
    // reports success.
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
    // Tags are only made for stored commits and never renamed or moved, and the date is the time
    // of creation.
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
    // True only when a tag of that name existed and was removed.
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

// ---- import ----

void CommitDAG::importCommit(const Commit& commit) {
    // The first stored version wins, and heads and branches are left to the caller.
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

// Commits are compared by hash alone; the result is in the map's iteration order.
std::vector<Commit> CommitDAG::commitsMissingFrom(const std::unordered_set<std::string>& hashes) const {
    std::vector<Commit> out;
    for (const auto& [id, commit] : commits_)
        if (!hashes.contains(id.hash)) out.push_back(commit);
    return out;
}

void CommitDAG::upsertBranch(const std::string& name, const CommitID& head, const std::string& creatorID) {
    // Moves the branch unconditionally; the old head stays in heads_ alongside the new one.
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
        // Refuses to move a branch to a head that does not descend from its current one.
        if (!isAncestor(old, head)) return false;
        // The old head is replaced by the new one as a tip.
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
        // A local branch only moves when the received head descends from it, and then the whole
        // received branch record replaces it.
        if (local == branches_.end())
            branches_.emplace(branch.name, branch);
        else if (isAncestor(local->second.headCommitID, branch.headCommitID))
            local->second = branch;
    }
    // The tips are what the stored commits say: every stored commit that no stored commit names.
    const Derived& d = derived();
    // Heads are recomputed from scratch, discarding any set by upsertBranch or setHeads.
    heads_.clear();
    for (std::size_t i = 0; i < d.size(); ++i)
        if (d.stored[i] && d.namedBy[i] == 0) heads_.insert(d.stored[i]->id);
}

} // namespace qv
