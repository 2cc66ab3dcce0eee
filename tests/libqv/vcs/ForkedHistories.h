/*
 * Editor drives a CommitDAG with random but valid edits: each commit's events are drawn one by one
 * against a copy of the head state and applied to it, so later events see earlier ones.
 * forkAndMerge builds a root plus three edits, creates `side`, edits both branches, then merges in
 * one of three ways, resolving conflicts with the same chooser. expectedMerge rebuilds the answer
 * field by field from the fork, ours and theirs states and the recorded decisions, and differences
 * lists what separates two states. The whole history is fixed by the chooser's answers.
 */
#pragma once

// Random forked histories and the merged state a three-way merge of their three states must give,
// written independently of the merge code. Shared by the merge property test and the merge fuzz
// target: a `Chooser` draws every decision, from a seeded generator or from fuzz bytes.

#include <algorithm>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model/Json.h"
#include "vcs/CommitDAG.h"

namespace qv::forked {

using E = DAWEvent;
using S = ProjectState;
using P = ConflictProperty;
using R = Conflict::ConflictResolution;

// Returns a number below `n` (n > 0).
using Chooser = std::function<unsigned(unsigned n)>;

// The number fills the last four bytes, most significant first (idNumber(258) ends in bytes 1, 2),
// and the first byte is always 0x5A.
inline Uuid idNumber(unsigned n) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 4; ++i)
        bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
    bytes[0] = 0x5A;
    return Uuid(bytes);
}

// Sorted so that picking by index gives the same id for the same chooser answer, whatever order
// the map iterates in.
template <class Map> std::vector<Uuid> keys(const Map& map) {
    std::vector<Uuid> out;
    for (const auto& [id, value] : map)
        out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
}

// Edits made as the application makes them, against the branch's current state.
class Editor {
public:
    // Holds a reference: the DAG must outlive the Editor.
    Editor(CommitDAG& dag, Chooser choose)
        : dag_(dag)
        , choose_(std::move(choose)) {}

    // Must run first: edit reads the current branch's head, which needs a commit to exist.
    void start() {
        dag_.addCommit(Commit::make({}, "u", {E::songCreated{idNumber(1), "u", "Song", 120}}, "root"));
        for (int i = 0; i < 3; ++i)
            edit();
    }

    // One commit of one to three edits on the current branch, or a revert to one of its commits.
    void edit() {
        const CommitID head = dag_.currentBranch()->headCommitID;
        // One draw in ten reverts a commit chosen from the head's topological ancestry instead of
        // editing.
        if (choose_(10) == 0) {
            const std::vector<Commit> ancestry = dag_.topologicalAncestors(head);
            dag_.revert(ancestry[choose_(static_cast<unsigned>(ancestry.size()))].id, "u");
            return;
        }
        // Each drawn edit is applied to this copy before the next is drawn, so one commit can add
        // a track and then rename it.
        S state = dag_.stateAt(head);
        std::vector<DAWEvent> events;
        // One to three edits; a single edit may yield several events, such as a clip with its
        // fragment or a split.
        const unsigned count = 1 + choose_(3);
        for (unsigned i = 0; i < count; ++i)
            for (DAWEvent& e : oneEdit(state)) {
                state.apply(e);
                events.push_back(std::move(e));
            }
        dag_.addCommit(Commit::make({head}, "u", std::move(events), "edit"));
    }

private:
    CommitDAG& dag_;
    Chooser choose_;
    // Source of fresh ids and of the names and dates derived from them; starting at 1000 keeps
    // fresh ids away from idNumber(1), used by the song.
    unsigned next_ = 1000;

    Uuid fresh() { return idNumber(next_++); }
    // choose_(n) tenths: tenth(11) gives 0.0 to 1.0.
    double tenth(unsigned n) { return choose_(n) / 10.0; }
    // Consumes one draw only when the map has entries; an empty map gives nullopt without drawing.
    template <class Map> std::optional<Uuid> any(const Map& map) {
        if (map.empty()) return std::nullopt;
        const std::vector<Uuid> ids = keys(map);
        return ids[choose_(static_cast<unsigned>(ids.size()))];
    }

    std::vector<DAWEvent> oneEdit(const S& s) {
        // All six picks are drawn before the switch, so how many draws precede the case choice
        // does not depend on which case runs.
        const auto track = any(s.tracks);
        const auto take = any(s.takes);
        const auto clip = any(s.clips);
        const auto mclip = any(s.midiClips);
        const auto note = any(s.midiNotes);
        const auto plugin = any(s.plugins);
        // choose_(20) returns 0 to 19, so only 19 reaches default; a case whose target is missing
        // breaks out to the song rename at the end.
        switch (choose_(20)) {
        case 0: {
            const Uuid id = fresh();
            // fresh() has already advanced next_, so id 1000 gets name "T1001" and creation date
            // 1001; since next_ only grows, creation dates are distinct, which the track ordering
            // in expectedMerge relies on.
            return {E::trackAdded{id, idNumber(1), "T" + std::to_string(next_), 0, 0.8,
                                  Date{static_cast<double>(next_)}, TrackColor::cyan}};
        }
        case 1:
            if (track) return {E::trackRenamed{*track, "N" + std::to_string(choose_(4))}};
            break;
        case 2:
            if (track) return {E::trackVolumeChanged{*track, tenth(11)}};
            break;
        case 3:
            // Pan from -1.0 to 1.0 in tenths.
            if (track) return {E::trackPanChanged{*track, tenth(21) - 1.0}};
            break;
        case 4:
            if (track) return {E::trackMuted{*track, choose_(2) == 0}};
            break;
        case 5:
            if (track) {
                // Toggles: a deleted track is restored, a live one deleted with a date taken from
                // the counter.
                if (s.tracks.at(*track).deletedAt) return {E::trackRestored{*track}};
                return {E::trackDeleted{*track, Date{static_cast<double>(next_++)}}};
            }
            break;
        case 6:
            if (track) return {E::takeAdded{fresh(), *track, "K" + std::to_string(next_), tenth(5)}};
            break;
        case 7:
            if (take) return {E::takeRenamed{*take, "R" + std::to_string(choose_(4))}};
            break;
        case 8:
            if (take) return {E::takeDeleted{*take}};
            break;
        case 9:
            // Selects the take on the track it belongs to.
            if (take) return {E::takeSelected{s.takes.at(*take).trackID, *take}};
            break;
        case 10:
            if (take) {
                const Uuid c = fresh();
                // Start 0.0 to 1.9, duration 1.0 to 4.9; the fragment belongs to the new clip c.
                return {E::clipAdded{c, *take, tenth(20), 1 + tenth(40)},
                        E::fragmentAdded{fresh(), c, "f" + std::to_string(next_) + ".wav", 0, 1}};
            }
            break;
        case 11:
            if (clip) return {E::clipMoved{*clip, tenth(30)}};
            break;
        case 12:
            if (clip) return {E::clipTrimmed{*clip, tenth(30), 1 + tenth(30)}};
            break;
        case 13:
            if (clip) {
                if (s.clips.at(*clip).deletedAt) return {E::clipRestored{*clip}};
                return {E::clipDeleted{*clip, Date{static_cast<double>(next_++)}}};
            }
            break;
        case 14:
            if (clip) {
                // A split: the clip keeps its left part, a new clip the right, each with new audio.
                const S::Clip& c = s.clips.at(*clip);
                // With start 2 and duration 3, the clip is trimmed to start 2, length 1.5, and the
                // right clip is added at 3.5 with length 1.5; the old clip's fragments are deleted
                // and each half gets a new one.
                std::vector<DAWEvent> out{E::clipTrimmed{c.id, c.startTime, c.duration / 2}};
                const Uuid right = fresh();
                out.push_back(E::clipAdded{right, c.takeID, c.startTime + c.duration / 2, c.duration / 2});
                for (const auto& [id, f] : s.fragments)
                    if (f.clipID == c.id) out.push_back(E::fragmentDeleted{id});
                out.push_back(
                    E::fragmentAdded{fresh(), c.id, "l" + std::to_string(next_) + ".wav", 0, c.duration / 2});
                out.push_back(E::fragmentAdded{fresh(), right, "r" + std::to_string(next_) + ".wav", 0,
                                               c.duration / 2});
                return out;
            }
            break;
        case 15:
            if (take) return {E::midiClipAdded{fresh(), *take, tenth(8), 1 + tenth(8)}};
            break;
        case 16:
            if (mclip) return {E::midiClipMoved{*mclip, tenth(16)}};
            break;
        case 17:
            if (mclip)
                return {E::midiNoteAdded{fresh(), *mclip, static_cast<std::uint8_t>(40 + choose_(40)), 100,
                                         tenth(8), 1, 0}};
            break;
        case 18:
            if (note) {
                // One draw in three deletes the note; otherwise it is modified.
                if (choose_(3) == 0) return {E::midiNoteDeleted{*note}};
                return {E::midiNoteModified{*note, static_cast<std::uint8_t>(40 + choose_(40)), std::nullopt,
                                            tenth(8), std::nullopt}};
            }
            break;
        default:
            // When plugins exist, half the time one is removed or has its bypass set; otherwise a
            // plugin is added to a track, or with no track the tempo (60 to 159) or song name
            // changes.
            if (plugin && choose_(2) == 0) {
                if (choose_(2) == 0) return {E::pluginRemoved{*plugin}};
                return {E::pluginBypassed{*plugin, choose_(2) == 0}};
            }
            if (track) return {E::pluginAdded{fresh(), *track, 1, 2, 3, choose_(3), "FX"}};
            if (choose_(2) == 0) return {E::tempoChanged{60.0 + choose_(100)}};
            return {E::songRenamed{"S" + std::to_string(choose_(4))}};
        }
        // Reached when the chosen case's target was missing.
        return {E::songRenamed{"S" + std::to_string(choose_(4))}};
    }
};

// ---- the expected merged state ----

// The side a conflict on this property chose, if one was reported.
template <class Case>
std::optional<R> decisionFor(const std::vector<Conflict>& conflicts, const Uuid& id, Uuid Case::*member) {
    // Returns the resolution of the first conflict of type Case whose id member matches; nullopt
    // when none was reported.
    for (const Conflict& c : conflicts)
        if (const Case* p = c.property.get<Case>(); p && p->*member == id) return c.resolution;
    return std::nullopt;
}
// For song-level properties, which carry no id.
template <class Case> std::optional<R> decisionFor(const std::vector<Conflict>& conflicts) {
    for (const Conflict& c : conflicts)
        if (c.property.is<Case>()) return c.resolution;
    return std::nullopt;
}

// Unchanged on one side: the other side's value; changed on both: the decision, else the side
// merged in.
template <class V>
V threeWay(const V* base, const V& ours, const V& theirs, std::optional<R> decision = std::nullopt) {
    // With base 1: ours 1, theirs 2 gives 2; ours 3, theirs 1 gives 3; ours 3, theirs 2 gives 3
    // only when keepLocal was decided, else 2. Without a base, the first two checks are skipped.
    if (base && ours == *base) return theirs;
    if (base && theirs == *base) return ours;
    if (ours == theirs) return ours;
    // acceptRemote and no decision both give theirs.
    return decision == R::keepLocal ? ours : theirs;
}

template <class T, class V>
void property(T& out, const T* b, const T& o, const T& t, V T::*m, std::optional<R> d = std::nullopt) {
    // Applies threeWay to one field through a member pointer; a missing base record passes on as a
    // null base.
    out.*m = threeWay(b ? &(b->*m) : nullptr, o.*m, t.*m, d);
}

template <class Map, class MergeFields, class KeptOnConflict>
Map entities(const Map& b, const Map& o, const Map& t, MergeFields mergeFields, KeptOnConflict keptBy) {
    Map out;
    std::vector<Uuid> ids = keys(o);
    for (const Uuid& id : keys(t))
        ids.push_back(id);
    for (const Uuid& id : ids) {
        const auto* bv = b.contains(id) ? &b.at(id) : nullptr;
        const auto* ov = o.contains(id) ? &o.at(id) : nullptr;
        const auto* tv = t.contains(id) ? &t.at(id) : nullptr;
        // Starts from ours, so fields that mergeFields does not merge keep ours' value.
        if (ov && tv) {
            auto v = *ov;
            mergeFields(v, bv, *ov, *tv);
            out.insert_or_assign(id, v);
        } else if (!bv) {
            out.insert_or_assign(id, ov ? *ov : *tv);
        } else if (const std::optional<R> kept = keptBy(id); kept) {
            // Removed on one side; a conflict kept it when the chosen side still holds it.
            const auto* chosen = *kept == R::keepLocal ? ov : tv;
            if (chosen) out.insert_or_assign(id, *chosen);
        }
    }
    return out;
}

inline S expectedMerge(const S& b, const S& o, const S& t, const std::vector<Conflict>& conflicts) {
    // For entity kinds that no conflict can bring back.
    const auto none = [](const Uuid&) { return std::optional<R>(); };
    S out;
    // The song is merged only when both sides have one; otherwise out.song stays empty.
    if (o.song && t.song) {
        out.song = *o.song;
        const S::Song* bs = b.song ? &*b.song : nullptr;
        property(*out.song, bs, *o.song, *t.song, &S::Song::tempo, decisionFor<P::songTempo>(conflicts));
        property(*out.song, bs, *o.song, *t.song, &S::Song::name, decisionFor<P::songName>(conflicts));
        // id and userID carry no decision, so differing on both sides resolves to theirs.
        property(*out.song, bs, *o.song, *t.song, &S::Song::id);
        property(*out.song, bs, *o.song, *t.song, &S::Song::userID);
    }
    out.tracks = entities(
        b.tracks, o.tracks, t.tracks,
        [&](S::Track& v, const S::Track* bv, const S::Track& ov, const S::Track& tv) {
            const Uuid id = ov.id;
            property(v, bv, ov, tv, &S::Track::name, decisionFor(conflicts, id, &P::trackName::trackID));
            property(v, bv, ov, tv, &S::Track::volume, decisionFor(conflicts, id, &P::trackVolume::trackID));
            property(v, bv, ov, tv, &S::Track::pan, decisionFor(conflicts, id, &P::trackPan::trackID));
            property(v, bv, ov, tv, &S::Track::deletedAt);
            property(v, bv, ov, tv, &S::Track::isMuted);
            property(v, bv, ov, tv, &S::Track::isSolo);
        },
        none);
    // Tracks are numbered by creation (the generated creation dates are distinct).
    std::vector<S::Track*> byCreation;
    for (auto& [id, track] : out.tracks)
        byCreation.push_back(&track);
    std::sort(byCreation.begin(), byCreation.end(),
              [](auto* x, auto* y) { return x->createdAt < y->createdAt; });
    for (std::size_t i = 0; i < byCreation.size(); ++i)
        byCreation[i]->order = static_cast<std::int64_t>(i);

    // A take removed on one side survives only through a takeDeleted conflict.
    const auto takeKept = [&](const Uuid& take) {
        return decisionFor(conflicts, take, &P::takeDeleted::takeID);
    };
    out.takes = entities(
        b.takes, o.takes, t.takes,
        [&](S::Take& v, const S::Take* bv, const S::Take& ov, const S::Take& tv) {
            property(v, bv, ov, tv, &S::Take::name, decisionFor(conflicts, ov.id, &P::takeName::takeID));
        },
        takeKept);
    // A clip that a kept take brings back comes as the chosen side has it, and so does its audio.
    const auto clipTake = [&](const Uuid& clip) -> std::optional<Uuid> {
        // Ours first, then theirs, then base: the first state holding the clip gives its take.
        for (const S* s : {&o, &t, &b})
            if (s->clips.contains(clip)) return s->clips.at(clip).takeID;
        return std::nullopt;
    };
    out.clips = entities(
        b.clips, o.clips, t.clips,
        [&](S::Clip& v, const S::Clip* bv, const S::Clip& ov, const S::Clip& tv) {
            property(v, bv, ov, tv, &S::Clip::startTime,
                     decisionFor(conflicts, ov.id, &P::clipPosition::clipID));
            property(v, bv, ov, tv, &S::Clip::duration,
                     decisionFor(conflicts, ov.id, &P::clipDuration::clipID));
            property(v, bv, ov, tv, &S::Clip::takeID);
            property(v, bv, ov, tv, &S::Clip::isMuted);
            property(v, bv, ov, tv, &S::Clip::deletedAt);
        },
        [&](const Uuid& clip) {
            const auto take = clipTake(clip);
            return take ? takeKept(*take) : std::nullopt;
        });
    // Fragments merge no fields, so a fragment on both sides keeps ours' value; one removed on a
    // side is kept through its clip's take.
    out.fragments = entities(
        b.fragments, o.fragments, t.fragments, [](auto&...) {},
        [&](const Uuid& fragment) -> std::optional<R> {
            for (const S* s : {&o, &t, &b})
                if (s->fragments.contains(fragment)) {
                    const auto take = clipTake(s->fragments.at(fragment).clipID);
                    return take ? takeKept(*take) : std::nullopt;
                }
            return std::nullopt;
        });
    out.plugins = entities(
        b.plugins, o.plugins, t.plugins,
        [](Plugin& v, const Plugin* bv, const Plugin& ov, const Plugin& tv) {
            property(v, bv, ov, tv, &Plugin::isBypassed);
        },
        none);
    out.midiClips = entities(
        b.midiClips, o.midiClips, t.midiClips,
        [&](MIDIClip& v, const MIDIClip* bv, const MIDIClip& ov, const MIDIClip& tv) {
            property(v, bv, ov, tv, &MIDIClip::startBeat,
                     decisionFor(conflicts, ov.id, &P::midiClipPosition::clipID));
            property(v, bv, ov, tv, &MIDIClip::durationBeats,
                     decisionFor(conflicts, ov.id, &P::midiClipDuration::clipID));
        },
        none);
    out.midiNotes = entities(
        b.midiNotes, o.midiNotes, t.midiNotes,
        [&](MIDINote& v, const MIDINote* bv, const MIDINote& ov, const MIDINote& tv) {
            // Pitch, velocity, start and length are one value to the merge.
            using Music = std::tuple<std::uint8_t, std::uint8_t, double, double>;
            const auto music = [](const MIDINote& n) {
                return Music{n.pitch, n.velocity, n.startBeat, n.durationBeats};
            };
            // The placeholder is unused when there is no base, since a null pointer is passed
            // then.
            const Music bm = bv ? music(*bv) : Music{};
            const Music m = threeWay(bv ? &bm : nullptr, music(ov), music(tv),
                                     decisionFor(conflicts, ov.id, &P::midiNoteModified::noteID));
            // Writes the merged four values back into the copy of ours.
            std::tie(v.pitch, v.velocity, v.startBeat, v.durationBeats) = m;
        },
        [&](const Uuid& note) { return decisionFor(conflicts, note, &P::midiNoteDeleted::noteID); });

    // Tracks with a selection in any of the three states; duplicates are recomputed to the same
    // value.
    std::vector<Uuid> selectionTracks = keys(o.selectedTakes);
    for (const S* s : {&t, &b})
        for (const Uuid& id : keys(s->selectedTakes))
            selectionTracks.push_back(id);
    for (const Uuid& track : selectionTracks) {
        const auto at = [&](const S& s) {
            return s.selectedTakes.contains(track) ? std::optional<Uuid>(s.selectedTakes.at(track))
                                                   : std::nullopt;
        };
        // The base is always passed as a non-null pointer, so no base selection counts as the
        // value "none": base none, ours none, theirs X gives X.
        const std::optional<Uuid> bv = at(b);
        std::optional<R> decision = decisionFor(conflicts, track, &P::takeSelected::trackID);
        // No event clears a selection: a side chosen without one leaves the merged-in side's.
        if (decision == R::keepLocal && !at(o)) decision = R::acceptRemote;
        const std::optional<Uuid> v = threeWay(&bv, at(o), at(t), decision);
        // An empty result writes no entry.
        if (v) out.selectedTakes.insert_or_assign(track, *v);
    }

    // Nothing is left hanging from a take, clip or MIDI clip that is gone.
    std::erase_if(out.clips, [&](const auto& e) { return !out.takes.contains(e.second.takeID); });
    std::erase_if(out.fragments, [&](const auto& e) { return !out.clips.contains(e.second.clipID); });
    std::erase_if(out.midiNotes, [&](const auto& e) { return !out.midiClips.contains(e.second.clipID); });
    return out;
}

// Uuids, the values in selectedTakes, print as text; records print as JSON.
inline std::string describe(const Uuid& id) {
    return id.toString();
}
template <class T> std::string describe(const T& record) {
    return toJsonText(record);
}

// The entities on which two states differ, written out, for a readable failure.
template <class Map> void differencesIn(std::ostream& out, const char* name, const Map& a, const Map& b) {
    std::vector<Uuid> ids = keys(a);
    for (const Uuid& id : keys(b))
        if (!a.contains(id)) ids.push_back(id);
    for (const Uuid& id : ids) {
        const bool inA = a.contains(id), inB = b.contains(id);
        if (inA && inB && a.at(id) == b.at(id)) continue;
        out << name << " " << id.toString() << ": " << (inA ? describe(a.at(id)) : "absent") << " / "
            << (inB ? describe(b.at(id)) : "absent") << "\n";
    }
}

inline std::string differences(const S& a, const S& b) {
    std::ostringstream out;
    // The song is only flagged, not written out.
    if (!(a.song == b.song)) out << "song\n";
    differencesIn(out, "track", a.tracks, b.tracks);
    differencesIn(out, "take", a.takes, b.takes);
    differencesIn(out, "clip", a.clips, b.clips);
    differencesIn(out, "fragment", a.fragments, b.fragments);
    differencesIn(out, "plugin", a.plugins, b.plugins);
    differencesIn(out, "midiClip", a.midiClips, b.midiClips);
    differencesIn(out, "midiNote", a.midiNotes, b.midiNotes);
    differencesIn(out, "selectedTake", a.selectedTakes, b.selectedTakes);
    return out.str();
}

// Chosen by choose(3) cast to this enum, so the enumerators' order fixes which answer picks which
// way.
enum class Way { merge, remoteThenComplete, acceptAllRemote };

struct Outcome {
    S merged;   // the full replay at the new head
    S expected; // the three-way merge of the three states
    Way way;
};

// Forks a history, edits both sides, merges the side branch in one of the three ways (conflicts
// resolved by `choose`) and returns the replayed merged state beside the expected one.
inline std::optional<Outcome> forkAndMerge(Chooser choose, int editsPerSide) {
    // The editor shares this DAG and the chooser.
    CommitDAG dag;
    Editor editor(dag, choose);
    editor.start();
    // The side branch starts at main's head after the three initial edits; main is edited first,
    // then side.
    dag.createBranch("side", "u");
    for (int i = 0; i < editsPerSide; ++i)
        editor.edit();
    dag.checkout("side");
    for (int i = 0; i < editsPerSide; ++i)
        editor.edit();
    dag.checkout("main");
    const CommitID ours = dag.getBranch("main")->headCommitID;
    const CommitID theirs = dag.getBranch("side")->headCommitID;
    const std::optional<CommitID> fork = dag.findCommonAncestor(ours, theirs);
    // Only a true fork is tested: no common ancestor, or either head being the ancestor, gives no
    // outcome.
    if (!fork || *fork == ours || *fork == theirs) return std::nullopt;

    const Way way = static_cast<Way>(choose(3));
    // Merges the branch by name or the side head by commit id.
    MergeResult result = way == Way::merge ? dag.merge("side", "me") : dag.mergeRemote(theirs, "me");
    std::vector<Conflict> decided;
    if (const auto* stopped = result.get<MergeResult::conflicts>()) {
        // Copied so that resolutions can be set on it.
        MergeConflictSet set = stopped->conflictSet;
        if (way == Way::acceptAllRemote) {
            // Every conflict is also marked acceptRemote locally, so expectedMerge sees the
            // decisions acceptAllRemote made.
            result = dag.acceptAllRemote(set, "me");
            for (Conflict& c : set.conflicts)
                c.resolution = R::acceptRemote;
        } else {
            for (Conflict& c : set.conflicts)
                c.resolution = choose(2) == 0 ? R::keepLocal : R::acceptRemote;
            result = dag.completeMerge(set, "me");
        }
        // Stays empty when the merge needed no decisions.
        decided = set.conflicts;
    }
    const auto* merged = result.get<MergeResult::merged>();
    // Any other result gives no outcome.
    if (!merged) return std::nullopt;
    // The merged state is a full replay at the merge commit; the expected one comes from the
    // states rebuilt at the fork and at both heads.
    return Outcome{
        dag.rebuildState(merged->mergeCommit.id),
        expectedMerge(dag.rebuildState(*fork), dag.rebuildState(ours), dag.rebuildState(theirs), decided),
        way};
}

} // namespace qv::forked
