/*
 * Helpers shared by the merge tests. They build fixed ids, add events with ready defaults, project
 * states replayed from event lists, merge previews with fixed branch names, and commits on a
 * CommitDAG. Small extractors turn preview lists and event lists into ids, kind names or typed
 * events, so tests can compare them directly.
 */
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "project/merge/Merge.h"
#include "vcs/CommitDAG.h"

namespace qv::test {

using E = DAWEvent;
using S = ProjectState;

// Fixed ids keep failures readable: id(1) is 00000000-0000-0000-0000-000000000001.
inline Uuid id(unsigned n) {
    // Writes n big-endian into the last four bytes and leaves the rest zero, so id(258) sets bytes
    // 14 and 15 to 1 and 2.
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i)
        bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    return Uuid(bytes);
}

// Every song-level event in the tests names this one song.
inline const Uuid songID = id(999);

// Tracks default to volume 0.8, order 0 and cyan. createdAt sets the creation time the previews
// sort tracks by.
inline E::trackAdded track(unsigned n, std::string name, double volume = 0.8, double createdAt = 0,
                           std::int64_t order = 0) {
    return E::trackAdded{id(n), songID, std::move(name), order, volume, Date{createdAt}, TrackColor::cyan};
}
inline E::takeAdded take(unsigned n, unsigned track, std::string name = "Take 1") {
    return E::takeAdded{id(n), id(track), std::move(name), 0.0};
}
inline E::clipAdded clip(unsigned n, unsigned take, double start = 0, double duration = 4) {
    return E::clipAdded{id(n), id(take), start, duration};
}
inline E::fragmentAdded fragment(unsigned n, unsigned clip, std::string file = "a.wav") {
    return E::fragmentAdded{id(n), id(clip), std::move(file), 0.0, 4.0};
}
inline E::midiClipAdded midiClip(unsigned n, unsigned take, double start = 0, double length = 4) {
    return E::midiClipAdded{id(n), id(take), start, length};
}
// Notes get velocity 100 and length 1.
inline E::midiNoteAdded note(unsigned n, unsigned clip, std::uint8_t pitch = 60, double start = 0) {
    return E::midiNoteAdded{id(n), id(clip), pitch, 100, start, 1.0, 0};
}

// Copies from, then applies the events in order, so each event sees the effect of earlier ones.
inline S stateOf(const std::vector<DAWEvent>& events, const S& from = S{}) {
    S state = from;
    for (const DAWEvent& e : events)
        state.apply(e);
    return state;
}

// The source is named 'feature' and the target 'main'. The cherry-pick commit message in the merge
// tests is built from this source name.
inline MergePreview previewOf(S source, S target, std::optional<S> base) {
    MergePreview p;
    p.sourceBranch = "feature";
    p.targetBranch = "main";
    p.sourceState = std::move(source);
    p.targetState = std::move(target);
    p.baseState = std::move(base);
    return p;
}

// Adds a commit on the current branch whose parent is the current head.
inline Commit edit(CommitDAG& dag, std::vector<DAWEvent> events, std::string message = "edit") {
    std::vector<CommitID> parents;
    // With no current branch the commit gets no parent and starts a new root.
    if (const auto head = dag.currentBranch()) parents.push_back(head->headCommitID);
    Commit c = Commit::make(std::move(parents), "user", std::move(events), std::move(message));
    dag.addCommit(c);
    return c;
}

inline CommitID headOf(const CommitDAG& dag, const std::string& branch) {
    return dag.getBranch(branch)->headCommitID;
}

// Takes ids from entries that expose either an id() method or an id field, chosen at compile time.
template <class Entry> std::vector<Uuid> idsOf(const std::vector<Entry>& list) {
    std::vector<Uuid> ids;
    for (const auto& e : list) {
        if constexpr (requires { e.id(); })
            ids.push_back(e.id());
        else
            ids.push_back(e.id);
    }
    return ids;
}

// Keeps only the events holding the given kind, in their original order.
template <class Kind> std::vector<Kind> eventsOf(const std::vector<DAWEvent>& events) {
    std::vector<Kind> out;
    for (const DAWEvent& e : events)
        if (const Kind* k = e.get<Kind>()) out.push_back(*k);
    return out;
}

inline std::vector<std::string> kindsOf(const std::vector<DAWEvent>& events) {
    std::vector<std::string> out;
    for (const DAWEvent& e : events)
        out.emplace_back(e.kindName());
    return out;
}

} // namespace qv::test
