/*
 * Finds merge conflicts between a base, an ours and a theirs project state. detectConflicts
 * computes each state with stateAt and runs a Detector over song, tracks, takes, selected takes,
 * clips, MIDI clips and MIDI notes in that order, each pass appending to one shared list. A value
 * conflicts only when both sides moved away from base and also disagree with each other. Every
 * conflict carries a fresh random id, a pending resolution and base, ours and theirs texts from
 * ConflictText. Missing or deleted entities are skipped for tracks and clips, but become deletion
 * conflicts for takes and notes that base had.
 */
#include <set>

#include "model/Text.h"
#include "vcs/CommitDAG.h"
#include "vcs/ConflictText.h"
#include "vcs/MergeSupport.h"

namespace qv {

namespace {

using merge::differs;
using merge::find;
using S = ProjectState;
using P = ConflictProperty;

// Both sides must change the value and disagree: base 120, ours 125, theirs 125 is no conflict,
// because the two sides agree as judged by merge::differs.
bool threeWay(double base, double ours, double theirs) {
    return differs(ours, base) && differs(theirs, base) && differs(ours, theirs);
}
bool threeWayText(const std::string& base, const std::string& ours, const std::string& theirs) {
    return !textEquals(ours, base) && !textEquals(theirs, base) && !textEquals(ours, theirs);
}
// Used for integer orders and for optional take selections, where nullopt compares like any other
// value.
template <class T> bool threeWayExact(const T& base, const T& ours, const T& theirs) {
    return ours != base && theirs != base && ours != theirs;
}

// Pitch and velocity compare exactly, while start and duration go through merge::differs like the
// other doubles.
bool notesDiffer(const MIDINote& a, const MIDINote& b) {
    return a.pitch != b.pitch || a.velocity != b.velocity || differs(a.startBeat, b.startBeat) ||
           differs(a.durationBeats, b.durationBeats);
}

// Identifiers of one section: the union of the three dictionaries' keys, in UUID order.
template <class Map> std::vector<Uuid> unionKeys(const Map& a, const Map& b, const Map& c) {
    // The sorted, de-duplicated set gives each section a repeatable conflict order, however the
    // dictionaries iterate.
    std::set<Uuid> keys;
    for (const Map* map : {&a, &b, &c})
        for (const auto& [id, value] : *map)
            keys.insert(id);
    return {keys.begin(), keys.end()};
}

// Holds references to the three states, so they must outlive it; every pass appends to `out`.
struct Detector {
    const S& base;
    const S& ours;
    const S& theirs;
    std::vector<Conflict> out;

    // Each conflict gets a new random id, even when the same property is reported twice.
    void add(ConflictProperty property, std::string b, std::string o, std::string t) {
        out.push_back(Conflict{Uuid::random(), std::move(property), std::move(b), std::move(o), std::move(t),
                               Conflict::ConflictResolution::pending});
    }

    void song() {
        // A song missing from any one of the states yields no song conflicts at all.
        if (!base.song || !ours.song || !theirs.song) return;
        const S::Song& b = *base.song;
        const S::Song& o = *ours.song;
        const S::Song& t = *theirs.song;
        if (threeWay(b.tempo, o.tempo, t.tempo))
            add(P::songTempo{}, tempoText(b.tempo), tempoText(o.tempo), tempoText(t.tempo));
        if (threeWayText(b.name, o.name, t.name)) add(P::songName{}, b.name, o.name, t.name);
    }

    void tracks() {
        for (const Uuid& id : unionKeys(base.tracks, ours.tracks, theirs.tracks)) {
            const S::Track* o = find(ours.tracks, id);
            const S::Track* t = find(theirs.tracks, id);
            // A track absent or soft-deleted on either side is skipped, so editing on one side and
            // deleting on the other is not reported for tracks.
            if (!o || !t || o->deletedAt || t->deletedAt) continue;
            // Baseline for a track both sides added under the same id: ours volume 0.5 against
            // theirs 0.6 conflicts against 0.8, but if either side kept 0.8 it does not.
            S::Track fallback;
            fallback.name = "";
            fallback.volume = 0.8;
            fallback.pan = 0.0;
            fallback.order = 0;
            const S::Track* b = find(base.tracks, id);
            if (!b) b = &fallback;
            if (threeWayText(b->name, o->name, t->name)) add(P::trackName{id}, b->name, o->name, t->name);
            // The label uses ours' name, even if that name is itself in conflict in this pass.
            if (threeWay(b->volume, o->volume, t->volume))
                add(P::trackVolume{id, o->name}, volumeText(b->volume), volumeText(o->volume),
                    volumeText(t->volume));
            if (threeWay(b->pan, o->pan, t->pan))
                add(P::trackPan{id, o->name}, panText(b->pan), panText(o->pan), panText(t->pan));
            if (threeWayExact(b->order, o->order, t->order))
                add(P::trackOrder{id, o->name}, std::to_string(b->order), std::to_string(o->order),
                    std::to_string(t->order));
        }
    }

    void takes() {
        for (const Uuid& id : unionKeys(base.takes, ours.takes, theirs.takes)) {
            const S::Take* b = find(base.takes, id);
            const S::Take* o = find(ours.takes, id);
            const S::Take* t = find(theirs.takes, id);
            // Both sides keep the take: only the names are compared, against "" when base lacks
            // the take.
            if (o && t) {
                const std::string baseName = b ? b->name : "";
                if (threeWayText(baseName, o->name, t->name))
                    add(P::takeName{id, o->name}, baseName, o->name, t->name);
            } else if (b && (o != nullptr) != (t != nullptr)) {
                // The name comes from whichever side still has the take.
                const std::string name = o ? o->name : (t ? t->name : b->name);
                add(P::takeDeleted{id, name}, "Exists", o ? "Exists" : "Deleted", t ? "Exists" : "Deleted");
            }
        }
    }

    static std::string takeNameIn(const std::optional<Uuid>& takeID, const S& first,
                                  const S* second = nullptr) {
        // "None" stands both for no selection and for a take id found in neither searched state.
        if (!takeID) return "None";
        if (const S::Take* take = find(first.takes, *takeID)) return take->name;
        if (second)
            if (const S::Take* take = find(second->takes, *takeID)) return take->name;
        return "None";
    }

    void selectedTakes() {
        // Absence from a state becomes nullopt, so clearing the selection on one side while
        // changing it on the other is a conflict.
        const auto selection = [](const S& state, const Uuid& trackID) -> std::optional<Uuid> {
            const Uuid* take = find(state.selectedTakes, trackID);
            return take ? std::optional<Uuid>(*take) : std::nullopt;
        };
        for (const Uuid& trackID : unionKeys(base.selectedTakes, ours.selectedTakes, theirs.selectedTakes)) {
            const auto b = selection(base, trackID);
            const auto o = selection(ours, trackID);
            const auto t = selection(theirs, trackID);
            if (!threeWayExact(b, o, t)) continue;
            // "Track" is used when neither side still stores the track.
            std::string trackName = "Track";
            if (const S::Track* track = find(ours.tracks, trackID))
                trackName = track->name;
            else if (const S::Track* track = find(theirs.tracks, trackID))
                trackName = track->name;
            // The base selection's take name is looked up in ours, then theirs, not in base; each
            // side's own selection is named from its own state.
            add(P::takeSelected{trackID, trackName}, takeNameIn(b, ours, &theirs), takeNameIn(o, ours),
                takeNameIn(t, theirs));
        }
    }

    // A clip is labelled by its take's name, looked up in ours, then theirs, otherwise by
    // `fallback`.
    template <class Clip> std::string clipName(const Clip* o, const Clip* t, const char* fallback) const {
        if (o)
            if (const S::Take* take = find(ours.takes, o->takeID)) return take->name;
        if (t)
            if (const S::Take* take = find(theirs.takes, t->takeID)) return take->name;
        return fallback;
    }

    void clips() {
        for (const Uuid& id : unionKeys(base.clips, ours.clips, theirs.clips)) {
            const S::Clip* o = find(ours.clips, id);
            const S::Clip* t = find(theirs.clips, id);
            if (!o || !t || o->deletedAt || t->deletedAt) continue;
            const std::string name = clipName(o, t, "Clip");
            const S::Clip* b = find(base.clips, id);
            // Without a base clip the baseline is 0: both sides adding it at 1.5s and 2.0s
            // conflicts, while one side at 0s does not.
            const double bStart = b ? b->startTime : 0.0;
            const double bDuration = b ? b->duration : 0.0;
            if (threeWay(bStart, o->startTime, t->startTime))
                add(P::clipPosition{id, name}, secondsText(bStart), secondsText(o->startTime),
                    secondsText(t->startTime));
            if (threeWay(bDuration, o->duration, t->duration))
                add(P::clipDuration{id, name}, secondsText(bDuration), secondsText(o->duration),
                    secondsText(t->duration));
        }
    }

    void midiClips() {
        for (const Uuid& id : unionKeys(base.midiClips, ours.midiClips, theirs.midiClips)) {
            const MIDIClip* o = find(ours.midiClips, id);
            const MIDIClip* t = find(theirs.midiClips, id);
            if (!o || !t || o->deletedAt || t->deletedAt) continue;
            const std::string name = clipName(o, t, "MIDI Clip");
            const MIDIClip* b = find(base.midiClips, id);
            // The same zero baseline applies, measured in beats.
            const double bStart = b ? b->startBeat : 0.0;
            const double bLength = b ? b->durationBeats : 0.0;
            if (threeWay(bStart, o->startBeat, t->startBeat))
                add(P::midiClipPosition{id, name}, beatsText(bStart), beatsText(o->startBeat),
                    beatsText(t->startBeat));
            if (threeWay(bLength, o->durationBeats, t->durationBeats))
                add(P::midiClipDuration{id, name}, beatsText(bLength), beatsText(o->durationBeats),
                    beatsText(t->durationBeats));
        }
    }

    // Follows note, then clip, then take, preferring ours at each step; "MIDI Note" is used when
    // any link is missing.
    std::string noteClipName(const MIDINote* o, const MIDINote* t) const {
        const MIDINote* note = o ? o : t;
        if (!note) return "MIDI Note";
        const MIDIClip* clip = find(ours.midiClips, note->clipID);
        if (!clip) clip = find(theirs.midiClips, note->clipID);
        if (!clip) return "MIDI Note";
        const S::Take* take = find(ours.takes, clip->takeID);
        if (!take) take = find(theirs.takes, clip->takeID);
        return take ? take->name : "MIDI Note";
    }

    void midiNotes() {
        for (const Uuid& id : unionKeys(base.midiNotes, ours.midiNotes, theirs.midiNotes)) {
            const MIDINote* b = find(base.midiNotes, id);
            const MIDINote* o = find(ours.midiNotes, id);
            const MIDINote* t = find(theirs.midiNotes, id);
            // Deletion on one side is reported once, and `continue` keeps it from also being
            // checked as a modification.
            if (b && (o != nullptr) != (t != nullptr)) {
                add(P::midiNoteDeleted{id, noteClipName(o, t)}, "Exists", o ? "Exists" : "Deleted",
                    t ? "Exists" : "Deleted");
                continue;
            }
            if (!o || !t) continue;
            // Without a base note, ours acts as base, so notesDiffer(*o, baseNote) is false and a
            // note added on both sides never conflicts.
            const MIDINote& baseNote = b ? *b : *o;
            if (notesDiffer(*o, baseNote) && notesDiffer(*t, baseNote) && notesDiffer(*o, *t))
                add(P::midiNoteModified{id, noteClipName(o, t)}, "Note " + std::to_string(baseNote.pitch),
                    noteText(*o), noteText(*t));
        }
    }
};

} // namespace

std::vector<Conflict> CommitDAG::detectConflicts(const CommitID& base, const CommitID& ours,
                                                 const CommitID& theirs) const {
    // The computed states are held locally so that the Detector's references stay valid for the
    // whole detection.
    const ProjectState baseState = stateAt(base);
    const ProjectState oursState = stateAt(ours);
    const ProjectState theirsState = stateAt(theirs);
    Detector detector{baseState, oursState, theirsState, {}};
    // This call order fixes the order of sections in the returned list.
    detector.song();
    detector.tracks();
    detector.takes();
    detector.selectedTakes();
    detector.clips();
    detector.midiClips();
    detector.midiNotes();
    return std::move(detector.out);
}

} // namespace qv
