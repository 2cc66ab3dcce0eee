#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vcs/Commit.h"
#include "vcs/MergeTypes.h"
#include "vcs/RemoteBranch.h"

namespace qv {

// Hashes a commit id. Deliberately not noexcept: the standard library then keeps each entry's hash
// beside it, so lookups in large graphs do not rehash 64-character keys along a bucket's chain.
struct CommitIDHash {
    std::size_t operator()(const CommitID& id) const { return std::hash<std::string>{}(id.hash); }
};

using CommitMap = std::unordered_map<CommitID, Commit, CommitIDHash>;
using CommitIDSet = std::unordered_set<CommitID, CommitIDHash>;
using SnapshotMap = std::unordered_map<CommitID, Snapshot, CommitIDHash>;
using BranchMap = std::unordered_map<std::string, Branch>;
using TagMap = std::unordered_map<std::string, VersionTag>;

// A song's history: commits keyed by id, the tips, named branches, the current branch, tags and
// stored states. Pure in-memory logic, used from one thread at a time; refusals are false results
// or absent values, never errors.
//
// Every walk is iterative and keeps a visited set, so long chains, missing parents and cycles in
// received histories terminate. Ancestry questions walk by generation numbers, so their cost
// follows how far the commits diverged, not the length of the history. The state at a commit always equals
// the full replay of its ancestry; snapshots and the last computed state only shorten the way there when they
// provably give the same result.
class CommitDAG {
public:
    static constexpr std::int64_t snapshotInterval = 100;

    // An empty graph whose current branch name is "main" (no branch exists until the first commit).
    CommitDAG();
    // A graph from stored dictionaries: heads are the branches' heads, the snapshot counter is 0.
    CommitDAG(CommitMap commits, BranchMap branches, SnapshotMap snapshots, std::string currentBranchName,
              TagMap tags);
    static CommitDAG loaded(CommitMap commits, BranchMap branches, SnapshotMap snapshots,
                            std::string currentBranchName, TagMap tags);

    CommitDAG(const CommitDAG& other);
    CommitDAG& operator=(const CommitDAG& other);
    CommitDAG(CommitDAG&&) noexcept;
    CommitDAG& operator=(CommitDAG&&) noexcept;
    virtual ~CommitDAG();

    // Stored fields. Writing one replaces it as a whole and drops whatever was derived from it.
    const CommitMap& commits() const { return commits_; }
    void setCommits(CommitMap commits);
    const CommitIDSet& heads() const { return heads_; }
    void setHeads(CommitIDSet heads) { heads_ = std::move(heads); }
    const SnapshotMap& snapshots() const;
    void setSnapshots(SnapshotMap snapshots);
    std::int64_t commitsSinceLastSnapshot() const { return commitsSinceLastSnapshot_; }
    void setCommitsSinceLastSnapshot(std::int64_t count) { commitsSinceLastSnapshot_ = count; }
    const BranchMap& branches() const { return branches_; }
    void setBranches(BranchMap branches) { branches_ = std::move(branches); }
    const std::string& currentBranchName() const { return currentBranchName_; }
    void setCurrentBranchName(std::string name) { currentBranchName_ = std::move(name); }
    const TagMap& tags() const { return tags_; }
    void setTags(TagMap tags) { tags_ = std::move(tags); }

    // Reading.
    virtual std::vector<Commit> allCommits() const;
    virtual std::vector<Snapshot> allSnapshots() const;
    virtual std::vector<VersionTag> allTags() const;
    virtual std::size_t snapshotCount() const { return snapshots().size(); }
    virtual std::size_t commitCount() const { return commits_.size(); }
    virtual std::optional<Branch> currentBranch() const;
    virtual std::vector<Branch> allBranches() const; // by name, Unicode scalar order

    // Commits and branches.
    virtual void addCommit(const Commit& commit);
    virtual void storeCommit(const Commit& commit);
    virtual std::optional<Commit> getCommit(const CommitID& id) const;
    virtual std::vector<CommitID> headIDs() const;
    virtual bool createBranch(const std::string& name, const std::string& creatorID,
                              const std::optional<CommitID>& startCommit = std::nullopt);
    virtual bool checkout(const std::string& name);
    virtual bool deleteBranch(const std::string& name);
    virtual std::optional<Branch> getBranch(const std::string& name) const;

    // Tags.
    virtual std::vector<VersionTag> sortedTags() const; // newest first
    virtual bool createTag(const std::string& name, const CommitID& commitID);
    virtual bool tagCurrentHead(const std::string& name);
    virtual bool deleteTag(const std::string& name);
    virtual std::optional<VersionTag> getTag(const std::string& name) const;
    virtual std::vector<VersionTag> tagsForCommit(const CommitID& id) const;
    virtual CommitIDSet taggedCommitIDs() const;

    // Ancestry, merge and states.
    // A lowest common ancestor of the two (none of the common ancestors descends from it); among
    // several, the latest createdAt, then the smallest hash. Symmetric in its arguments.
    virtual std::optional<CommitID> findCommonAncestor(const CommitID& a, const CommitID& b) const;
    virtual MergeResult merge(const std::string& sourceBranch, const std::string& authorID);
    virtual std::vector<Conflict> detectConflicts(const CommitID& base, const CommitID& ours,
                                                  const CommitID& theirs) const;
    virtual MergeResult completeMerge(const MergeConflictSet& conflictSet, const std::string& authorID);
    virtual MergeResult createMergeCommit(const std::string& sourceBranch, const CommitID& sourceHead,
                                          const CommitID& targetHead, const std::string& authorID,
                                          const std::vector<DAWEvent>& resolutionEvents,
                                          const std::optional<CommitID>& commonAncestor);
    virtual bool isAncestor(const CommitID& ancestor, const CommitID& descendant) const;
    virtual void createSnapshot(const CommitID& id);
    virtual std::optional<Snapshot> getSnapshot(const CommitID& id) const;
    virtual bool hasSnapshot(const CommitID& id) const { return snapshots().contains(id); }
    virtual std::optional<Snapshot> findNearestSnapshot(const CommitID& id) const;
    virtual std::vector<Commit> topologicalAncestors(const CommitID& id) const; // parents first
    virtual std::vector<Commit> commitsSinceSnapshot(const CommitID& snapshotCommit,
                                                     const CommitID& target) const;
    virtual ProjectState rebuildState(const CommitID& id) const; // the full replay
    virtual ProjectState stateAt(const CommitID& id) const;
    virtual std::optional<Commit> revert(const CommitID& target, const std::string& authorID);

    // Import of history from storage or the server.
    virtual void importCommit(const Commit& commit);
    virtual void importCommits(const std::vector<Commit>& commits);
    virtual std::unordered_set<std::string> commitHashes() const;
    virtual std::vector<Commit> commitsMissingFrom(const std::unordered_set<std::string>& hashes) const;
    virtual bool hasCommit(const CommitID& id) const { return commits_.contains(id); }
    virtual void upsertBranch(const std::string& name, const CommitID& head, const std::string& creatorID);
    virtual bool fastForwardBranch(const std::string& name, const CommitID& head,
                                   const std::string& creatorID);
    virtual MergeResult mergeRemote(const CommitID& remoteHead, const std::string& authorID);
    virtual std::vector<DAWEvent> resolutionEvents(const MergeConflictSet& conflictSet) const;
    virtual MergeResult acceptAllRemote(const MergeConflictSet& conflictSet, const std::string& authorID);
    // Received snapshots are not stored: they are a cache whose content cannot be trusted.
    virtual void mergeIn(const CommitMap& commits, const BranchMap& branches, const SnapshotMap& snapshots,
                         const TagMap& tags);

    // The dense index the walks run on, read-only, for views that page through long histories
    // without copying commits. Positions stay valid until the graph changes; every stored or named
    // id has one.
    using Position = std::uint32_t;
    static constexpr Position noPosition = ~Position{0};
    std::size_t positionCount() const;
    Position positionOf(std::string_view hash) const;
    const Commit* commitAtPosition(Position i) const; // null for an id only named as a parent
    std::span<const Position> parentPositions(Position i) const; // distinct, in stored order
    // The positions of topologicalAncestors(id), in its order.
    std::vector<Position> ancestorPositions(const CommitID& id) const;
    // The stored commits naming a position as a parent, each once, in no set order.
    class ChildRange {
    public:
        class iterator {
        public:
            Position operator*() const { return owner_[link_]; }
            iterator& operator++() {
                link_ = next_[link_];
                return *this;
            }
            bool operator==(const iterator& o) const { return link_ == o.link_; }

        private:
            friend class ChildRange;
            iterator(const Position* next, const Position* owner, Position link) : next_(next), owner_(owner), link_(link) {}
            const Position* next_;
            const Position* owner_;
            Position link_;
        };
        ChildRange(const Position* next, const Position* owner, Position first) : next_(next), owner_(owner), first_(first) {}
        iterator begin() const { return {next_, owner_, first_}; }
        iterator end() const { return {next_, owner_, noPosition}; }

    private:
        const Position* next_;
        const Position* owner_;
        Position first_;
    };
    ChildRange childPositions(Position i) const;
    std::size_t childCount(Position i) const;
    std::size_t storedPositionCount() const; // positions holding a commit
    std::size_t parentLinkCount() const;      // at least the parent links between stored commits
    // The stored commits without a stored parent, in no set order.
    std::span<const Position> rootPositions() const;
    // Whether `p` is `from` or lies on its first-parent line (each stored commit to its stored first
    // parent). O(log n) while the lines have no cycle; with one, a walk along the line.
    bool onFirstParentLine(Position p, Position from) const;
    bool firstParentLinesAcyclic() const;
    // The stored commits that no stored commit names as a parent, in no set order.
    std::span<const Position> tipPositions() const;
    // Whether no stored commit is its own ancestor.
    bool ancestryAcyclic() const;
    // The latest stored commit, by createdAt and then hash, among `p` and its stored ancestors:
    // nothing that descends from it is older. Kept as commits are appended, like the generations;
    // noPosition for a position holding no commit, or while the ancestry has a cycle.
    Position latestAncestor(Position p) const;

private:
    struct Derived;

    CommitMap commits_;
    CommitIDSet heads_;
    // Mutable only to drop snapshots made stale by a change of ancestry, which happens lazily.
    mutable SnapshotMap snapshots_;
    std::int64_t commitsSinceLastSnapshot_ = 0;
    BranchMap branches_;
    std::string currentBranchName_{mainBranchName};
    TagMap tags_;

    // Indexes and caches derived from the fields above; never part of the graph's meaning.
    mutable std::unique_ptr<Derived> derived_;
    Derived& derived() const;

    void storeCommits(const std::vector<const Commit*>& incoming, bool keepExisting);
    void rebuildDerived();
    void dropStaleSnapshots() const;
    std::optional<CommitID> commonAncestorInCycles(std::uint32_t a, std::uint32_t b) const;
    std::vector<const Commit*> replayOrder(const CommitID& id) const;
    template <class F> void forEachInReplayOrder(const CommitID& id, F&& f) const;
    std::optional<ProjectState> shortcutState(const CommitID& id) const;
    MergeResult completeWith(const MergeConflictSet& conflictSet, const std::string& authorID,
                             const std::vector<DAWEvent>& events,
                             const std::optional<CommitID>& commonAncestor);
    std::optional<MergeError> checkCurrent(const MergeConflictSet& conflictSet) const;
};

} // namespace qv
