// The merged state of a three-way merge, and the merge's diagnostic lines.

#include <cstdio>
#include <ostream>
#include <unordered_set>

#include "vcs/MergeCommitParts.h"

namespace qv::mergecommit {

// ---- the merged state: three-way per entity and field ----

// One field: the side that changed it wins; changed on both sides to different values, `decided`
// (the replay with the resolutions applied) holds the answer, else the source side.
template <class T, class V>
void mergeField(T& out, const T* base, const T& ours, const T& theirs, const T* decided, V T::*member) {
    const bool oursChanged = !base || !valueEquals(ours.*member, base->*member);
    const bool theirsChanged = !base || !valueEquals(theirs.*member, base->*member);
    if (!theirsChanged || valueEquals(ours.*member, theirs.*member))
        out.*member = ours.*member;
    else if (!oursChanged)
        out.*member = theirs.*member;
    else
        out.*member = decided ? decided->*member : theirs.*member;
}

template <class T> T mergeRecord(const T* base, const T& ours, const T& theirs, const T* decided) {
    T out = ours;
    std::apply([&](const auto&... f) { (mergeField(out, base, ours, theirs, decided, f.member), ...); },
               T::fields());
    return out;
}

// A note's pitch, velocity, start and length are one value to conflict detection, so they are
// merged as one.
bool sameMusic(const MIDINote& a, const MIDINote& b) {
    return a.pitch == b.pitch && a.velocity == b.velocity && a.startBeat == b.startBeat &&
           a.durationBeats == b.durationBeats;
}

void copyMusic(MIDINote& to, const MIDINote& from) {
    to.pitch = from.pitch;
    to.velocity = from.velocity;
    to.startBeat = from.startBeat;
    to.durationBeats = from.durationBeats;
}

MIDINote mergeRecord(const MIDINote* base, const MIDINote& ours, const MIDINote& theirs,
                     const MIDINote* decided) {
    MIDINote out = mergeRecord<MIDINote>(base, ours, theirs, decided);
    const bool oursChanged = !base || !sameMusic(ours, *base);
    const bool theirsChanged = !base || !sameMusic(theirs, *base);
    if (!theirsChanged || sameMusic(ours, theirs))
        copyMusic(out, ours);
    else if (!oursChanged)
        copyMusic(out, theirs);
    else
        copyMusic(out, decided ? *decided : theirs);
    return out;
}

// Which entities the merged state holds, and their fields. An entity that one side removed is gone,
// unless a resolution brought it back (a kept take with its clips and audio, a kept note).
template <class Map>
Map mergeEntities(const Map* base, const Map& ours, const Map& theirs, const Map& decided,
                  const std::unordered_set<Uuid>& broughtBack) {
    Map out;
    const auto visit = [&](const Uuid& id) {
        if (out.contains(id)) return;
        const auto* b = base ? find(*base, id) : nullptr;
        const auto* o = find(ours, id);
        const auto* t = find(theirs, id);
        const auto* d = find(decided, id);
        if (o && t) {
            out.emplace(id, mergeRecord(b, *o, *t, d));
        } else if (!b && (o || t)) {
            out.emplace(id, o ? *o : *t);
        } else if (b && (o || t) && d && broughtBack.contains(id)) {
            out.emplace(id, *d);
        }
    };
    for (const auto& [id, value] : ours)
        visit(id);
    for (const auto& [id, value] : theirs)
        visit(id);
    return out;
}

S mergedState(const std::optional<S>& base, const S& ours, const S& theirs, const S& decided,
              const std::vector<DAWEvent>& resolutions) {
    std::unordered_set<Uuid> broughtBack;
    for (const DAWEvent& e : resolutions) {
        if (const auto* take = e.get<E::takeAdded>()) broughtBack.insert(take->id);
        if (const auto* clip = e.get<E::clipAdded>()) broughtBack.insert(clip->id);
        if (const auto* fragment = e.get<E::fragmentAdded>()) broughtBack.insert(fragment->id);
        if (const auto* note = e.get<E::midiNoteAdded>()) broughtBack.insert(note->id);
    }
    const S* b = base ? &*base : nullptr;
    S out;
    if (ours.song && theirs.song) {
        const S::Song* bs = b && b->song ? &*b->song : nullptr;
        out.song = mergeRecord(bs, *ours.song, *theirs.song, decided.song ? &*decided.song : nullptr);
    } else if (ours.song || theirs.song) {
        if (!(b && b->song)) out.song = ours.song ? ours.song : theirs.song;
    }
    out.tracks =
        mergeEntities(b ? &b->tracks : nullptr, ours.tracks, theirs.tracks, decided.tracks, broughtBack);
    out.takes = mergeEntities(b ? &b->takes : nullptr, ours.takes, theirs.takes, decided.takes, broughtBack);
    out.clips = mergeEntities(b ? &b->clips : nullptr, ours.clips, theirs.clips, decided.clips, broughtBack);
    out.fragments = mergeEntities(b ? &b->fragments : nullptr, ours.fragments, theirs.fragments,
                                  decided.fragments, broughtBack);
    out.plugins =
        mergeEntities(b ? &b->plugins : nullptr, ours.plugins, theirs.plugins, decided.plugins, broughtBack);
    out.midiClips = mergeEntities(b ? &b->midiClips : nullptr, ours.midiClips, theirs.midiClips,
                                  decided.midiClips, broughtBack);
    out.midiNotes = mergeEntities(b ? &b->midiNotes : nullptr, ours.midiNotes, theirs.midiNotes,
                                  decided.midiNotes, broughtBack);

    // The selection per track, as an optional value.
    const auto selection = [](const S& s, const Uuid& track) -> std::optional<Uuid> {
        const Uuid* take = find(s.selectedTakes, track);
        return take ? std::optional<Uuid>(*take) : std::nullopt;
    };
    const auto selectionOf = [&](const Uuid& track) {
        const std::optional<Uuid> o = selection(ours, track), t = selection(theirs, track);
        const std::optional<Uuid> bv = b ? selection(*b, track) : std::nullopt;
        std::optional<Uuid> chosen;
        if (!b && (!o || !t))
            chosen = o ? o : t;
        else if (o == t || (b && t == bv))
            chosen = o;
        else if (b && o == bv)
            chosen = t;
        else
            chosen = selection(decided, track);
        if (chosen) out.selectedTakes.insert_or_assign(track, *chosen);
    };
    for (const auto& [track, take] : ours.selectedTakes)
        selectionOf(track);
    for (const auto& [track, take] : theirs.selectedTakes)
        selectionOf(track);
    if (b)
        for (const auto& [track, take] : b->selectedTakes)
            selectionOf(track);

    // Nothing hangs from an entity that is gone: a take's removal takes its clips and their audio.
    std::erase_if(out.clips, [&](const auto& e) { return !out.takes.contains(e.second.takeID); });
    std::erase_if(out.fragments, [&](const auto& e) { return !out.clips.contains(e.second.clipID); });
    std::erase_if(out.midiNotes, [&](const auto& e) { return !out.midiClips.contains(e.second.clipID); });

    // Tracks are numbered by creation, as the merge commit renumbers them; the replay's numbering
    // breaks ties of equal creation dates.
    std::vector<S::Track*> tracks;
    for (auto& [id, track] : out.tracks) {
        if (const S::Track* d = find(decided.tracks, id)) track.order = d->order;
        tracks.push_back(&track);
    }
    std::sort(tracks.begin(), tracks.end(), [](auto* x, auto* y) { return merge::earlierTrack(*x, *y); });
    for (std::size_t rank = 0; rank < tracks.size(); ++rank)
        tracks[rank]->order = static_cast<std::int64_t>(rank);
    return out;
}

// A name inside the diagnostic lists: quoted, with quotes, backslashes and control characters escaped.
std::string quoted(const std::string& name) {
    std::string out = "\"";
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

void writeDiagnostics(std::ostream& os, const char* side, const S& state) {
    os << "[Merge] " << side << " - tracks: " << state.tracks.size() << ", takes: " << state.takes.size()
       << ", clips: " << state.clips.size() << ", fragments: " << state.fragments.size()
       << ", midiClips: " << state.midiClips.size() << ", midiNotes: " << state.midiNotes.size() << "\n";
}

void writeMIDITracks(std::ostream& os, const char* side, const S& state) {
    std::vector<std::string> names;
    for (const S::Track* t : merge::tracksByCreation(state))
        if (t->isMIDI()) names.push_back(quoted(t->name));
    os << "[Merge] " << side << " MIDI tracks: " << names.size() << " - [";
    for (std::size_t i = 0; i < names.size(); ++i)
        os << (i ? ", " : "") << names[i];
    os << "]\n";
}

} // namespace qv::mergecommit
