// Questions about a commit's ancestry and the states it replays to.

#include "vcs/CommitDAG.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <queue>

#include "vcs/GraphWalk.h"

namespace qv {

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

CommitDAG::ChildRange CommitDAG::childPositions(Position i) const {
    const Derived& d = derived();
    return {d.nextChild.data(), d.linkOwner.data(), i < d.size() ? d.firstChild[i] : noPosition};
}

std::size_t CommitDAG::childCount(Position i) const {
    const Derived& d = derived();
    return i < d.size() ? d.namedBy[i] : 0;
}

std::size_t CommitDAG::storedPositionCount() const { return derived().storedCount; }

std::size_t CommitDAG::parentLinkCount() const { return derived().parentPool.size(); }

std::span<const CommitDAG::Position> CommitDAG::rootPositions() const { return derived().roots(); }

bool CommitDAG::firstParentLinesAcyclic() const {
    Derived& d = derived();
    d.ensureLines();
    return !d.lineCycle;
}

std::span<const CommitDAG::Position> CommitDAG::tipPositions() const { return derived().tips(); }

bool CommitDAG::ancestryAcyclic() const {
    Derived& d = derived();
    d.ensureGenerations();
    return !d.hasCycle;
}

CommitDAG::Position CommitDAG::latestAncestor(Position p) const {
    Derived& d = derived();
    if (p >= d.size() || !d.stored[p]) return noPosition;
    d.ensureGenerations();
    return d.hasCycle ? noPosition : d.latest[p];
}

bool CommitDAG::onFirstParentLine(Position p, Position from) const {
    Derived& d = derived();
    if (p >= d.size() || from >= d.size() || !d.stored[p] || !d.stored[from]) return false;
    d.ensureLines();
    if (d.lineCycle) {
        for (std::size_t steps = 0; from != Derived::none && steps <= d.size(); ++steps, from = d.firstParent(from))
            if (from == p) return true;
        return false;
    }
    const Derived::Index depth = d.lineDepth[p];
    if (d.lineDepth[from] < depth) return false;
    while (d.lineDepth[from] > depth)
        from = d.lineDepth[d.lineJump[from]] >= depth ? d.lineJump[from] : d.firstParent(from);
    return from == p;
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

} // namespace qv
