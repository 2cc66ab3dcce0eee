/*
 * Applies one recorded DAW event to a ProjectState by dispatching on the event's payload type to a
 * matching Reducer overload. Most edits find the target entity by id through update or updateSong
 * and do nothing when it is absent. Add events use insert_or_assign, so a repeated id overwrites
 * the earlier entity. Tracks, clips and MIDI clips are soft-deleted by setting deletedAt, while
 * takes, fragments, notes and plugins are erased from their maps. ProjectState::apply is the
 * single entry point, and stateRestored replaces the whole state at once.
 */
#include <algorithm>
#include <unordered_set>

#include "DAWEvent.h"

namespace qv {

namespace {

using E = DAWEvent;
using S = ProjectState;

// Looks the id up with find rather than operator[], so an event naming an unknown id never inserts
// a default entity and is silently a no-op.
template <class Map, class F> void update(Map& map, const Uuid& id, F&& change) {
    const auto it = map.find(id);
    if (it != map.end()) change(it->second);
}

// Song edits before any songCreated event leave the state untouched, because change only runs when
// the optional song holds a value.
template <class F> void updateSong(S& s, F&& change) {
    if (s.song) change(*s.song);
}

// Builds a plugin from the component triple, with the two members between order and the display
// name starting as false and std::nullopt. Track, master and instrument plugins all pass through
// here.
Plugin makePlugin(const Uuid& id, const Uuid& trackID, std::uint32_t type, std::uint32_t subType,
                  std::uint32_t manufacturer, std::int64_t order, const std::string& displayName) {
    return Plugin{id,         trackID, PluginComponentDescription{type, subType, manufacturer},
                  order,      false,   std::nullopt,
                  displayName};
}

// Members not set here, such as pan, mute, solo, deletedAt and instrumentPluginID, keep S::Track's
// own defaults. A re-added track id therefore resets them.
S::Track makeTrack(const Uuid& id, const Uuid& songID, const std::string& name, std::int64_t order,
                   double volume, Date createdAt, TrackColor color, TrackType type, std::uint8_t channel,
                   std::uint8_t program) {
    S::Track t;
    t.id = id;
    t.songID = songID;
    t.name = name;
    t.order = order;
    t.volume = volume;
    t.createdAt = createdAt;
    t.trackType = type;
    t.midiChannel = channel;
    t.midiProgram = program;
    t.color = color;
    return t;
}

// Holds a reference to the state being changed; a Reducer is built per event inside apply and must
// not outlive that state.
struct Reducer {
    S& s;

    // Assigns a fresh Song, so a second songCreated replaces the first song entirely rather than
    // merging into it.
    void operator()(const E::songCreated& e) { s.song = S::Song{e.id, e.userID, e.name, e.tempo}; }
    void operator()(const E::songRenamed& e) {
        updateSong(s, [&](S::Song& song) { song.name = e.newName; });
    }
    void operator()(const E::tempoChanged& e) {
        updateSong(s, [&](S::Song& song) { song.tempo = e.newTempo; });
    }
    // Audio tracks are stored with MIDI channel 0 and program 0.
    void operator()(const E::trackAdded& e) {
        s.tracks.insert_or_assign(e.id, makeTrack(e.id, e.songID, e.name, e.order, e.volume, e.createdAt,
                                                  e.color, TrackType::audio, 0, 0));
    }
    void operator()(const E::midiTrackAdded& e) {
        s.tracks.insert_or_assign(e.id, makeTrack(e.id, e.songID, e.name, e.order, e.volume, e.createdAt,
                                                  e.color, TrackType::midi, e.channel, e.program));
    }
    void operator()(const E::trackRenamed& e) {
        update(s.tracks, e.id, [&](S::Track& t) { t.name = e.newName; });
    }
    void operator()(const E::trackVolumeChanged& e) {
        update(s.tracks, e.id, [&](S::Track& t) { t.volume = e.volume; });
    }
    void operator()(const E::trackPanChanged& e) {
        // NaN stays NaN through clamp's comparisons; only finite out-of-range values are pulled in.
        update(s.tracks, e.id,
               [&](S::Track& t) { t.pan = e.pan > 1.0 ? 1.0 : (e.pan < -1.0 ? -1.0 : e.pan); });
    }
    void operator()(const E::trackOrderChanged& e) {
        update(s.tracks, e.id, [&](S::Track& t) { t.order = e.order; });
    }
    // Deletion only stamps deletedAt; the track and everything referring to it stay in the maps,
    // which is what lets trackRestored undo it.
    void operator()(const E::trackDeleted& e) {
        update(s.tracks, e.id, [&](S::Track& t) { t.deletedAt = e.deletedAt; });
    }
    void operator()(const E::trackRestored& e) {
        update(s.tracks, e.id, [&](S::Track& t) { t.deletedAt.reset(); });
    }
    void operator()(const E::trackMuted& e) {
        update(s.tracks, e.id, [&](S::Track& t) { t.isMuted = e.isMuted; });
    }
    void operator()(const E::trackSoloed& e) {
        update(s.tracks, e.id, [&](S::Track& t) { t.isSolo = e.isSolo; });
    }
    void operator()(const E::takeAdded& e) {
        s.takes.insert_or_assign(e.id, S::Take{e.id, e.trackID, e.name, e.startTime});
    }
    void operator()(const E::takeRenamed& e) {
        update(s.takes, e.id, [&](S::Take& t) { t.name = e.newName; });
    }
    // Removes the take together with the clips in s.clips that belong to it and their fragments.
    // Clip ids are gathered first so both erase_if passes test against the same set.
    void operator()(const E::takeDeleted& e) {
        std::unordered_set<Uuid> clipIDs;
        for (const auto& [id, clip] : s.clips)
            if (clip.takeID == e.id) clipIDs.insert(id);
        // With no matching clips, the two full scans of fragments and clips are skipped.
        if (!clipIDs.empty()) {
            std::erase_if(s.fragments,
                          [&](const auto& entry) { return clipIDs.contains(entry.second.clipID); });
            std::erase_if(s.clips, [&](const auto& entry) { return clipIDs.contains(entry.first); });
        }
        // The take is erased even when it had no clips; erasing an absent id does nothing.
        s.takes.erase(e.id);
    }
    // Keeps one selected take per track: a later selection for the same track replaces the earlier
    // one.
    void operator()(const E::takeSelected& e) { s.selectedTakes.insert_or_assign(e.trackID, e.takeID); }
    void operator()(const E::clipAdded& e) {
        // A new clip starts with its two trailing members set to false and empty.
        s.clips.insert_or_assign(e.id, S::Clip{e.id, e.takeID, e.startTime, e.duration, false, std::nullopt});
    }
    void operator()(const E::clipMoved& e) {
        update(s.clips, e.id, [&](S::Clip& c) { c.startTime = e.newStartTime; });
    }
    // Moving a clip to another take changes its take and its start time together, so it is never
    // left at the old position on the new take.
    void operator()(const E::clipMovedToTake& e) {
        update(s.clips, e.id, [&](S::Clip& c) {
            c.takeID = e.newTakeID;
            c.startTime = e.newStartTime;
        });
    }
    void operator()(const E::clipTrimmed& e) {
        update(s.clips, e.id, [&](S::Clip& c) {
            c.startTime = e.newStartTime;
            c.duration = e.newDuration;
        });
    }
    void operator()(const E::clipMuted& e) {
        update(s.clips, e.id, [&](S::Clip& c) { c.isMuted = e.isMuted; });
    }
    void operator()(const E::clipDeleted& e) {
        update(s.clips, e.id, [&](S::Clip& c) { c.deletedAt = e.deletedAt; });
    }
    void operator()(const E::clipRestored& e) {
        update(s.clips, e.id, [&](S::Clip& c) { c.deletedAt.reset(); });
    }
    void operator()(const E::fragmentAdded& e) {
        // Re-adding a fragment id overwrites the previous fragment.
        s.fragments.insert_or_assign(e.id,
                                     S::Fragment{e.id, e.clipID, e.audioFileURL, e.offsetInClip, e.duration});
    }
    void operator()(const E::fragmentDeleted& e) { s.fragments.erase(e.id); }
    void operator()(const E::pluginAdded& e) {
        s.plugins.insert_or_assign(e.id, makePlugin(e.id, e.trackID, e.componentType, e.componentSubType,
                                                    e.componentManufacturer, e.order, e.displayName));
    }
    // Master plugins share the plugins map with track plugins and are marked only by the fixed
    // Plugin::masterTrackID as their track.
    void operator()(const E::masterPluginAdded& e) {
        s.plugins.insert_or_assign(e.id, makePlugin(e.id, Plugin::masterTrackID, e.componentType,
                                                    e.componentSubType, e.componentManufacturer, e.order,
                                                    e.displayName));
    }
    // The helpers below serve both track and master events; they act on the plugin id alone, so
    // either event kind affects whichever plugin has that id.
    void removePlugin(const Uuid& id) { s.plugins.erase(id); }
    void bypass(const Uuid& id, bool flag) {
        update(s.plugins, id, [&](Plugin& p) { p.isBypassed = flag; });
    }
    void reorder(const Uuid& id, std::int64_t order) {
        update(s.plugins, id, [&](Plugin& p) { p.order = order; });
    }
    void preset(const Uuid& id, const Bytes& data) {
        update(s.plugins, id, [&](Plugin& p) { p.presetData = data; });
    }
    void operator()(const E::pluginRemoved& e) { removePlugin(e.id); }
    void operator()(const E::pluginBypassed& e) { bypass(e.id, e.isBypassed); }
    void operator()(const E::pluginReordered& e) { reorder(e.id, e.newOrder); }
    void operator()(const E::pluginPresetChanged& e) { preset(e.id, e.presetData); }
    void operator()(const E::masterPluginRemoved& e) { removePlugin(e.id); }
    void operator()(const E::masterPluginBypassed& e) { bypass(e.id, e.isBypassed); }
    void operator()(const E::masterPluginReordered& e) { reorder(e.id, e.newOrder); }
    void operator()(const E::masterPluginPresetChanged& e) { preset(e.id, e.presetData); }
    // Instrument presets are addressed by pluginID, not by the track.
    void operator()(const E::instrumentPluginPresetChanged& e) { preset(e.pluginID, e.presetData); }
    void operator()(const E::midiClipAdded& e) {
        // A new MIDI clip starts with its two trailing members set to false and empty, like an
        // audio clip.
        s.midiClips.insert_or_assign(
            e.id, MIDIClip{e.id, e.takeID, e.startBeat, e.durationBeats, false, std::nullopt});
    }
    void operator()(const E::midiClipMoved& e) {
        update(s.midiClips, e.id, [&](MIDIClip& c) { c.startBeat = e.newStartBeat; });
    }
    void operator()(const E::midiClipResized& e) {
        update(s.midiClips, e.id, [&](MIDIClip& c) { c.durationBeats = e.newDurationBeats; });
    }
    void operator()(const E::midiClipDeleted& e) {
        update(s.midiClips, e.id, [&](MIDIClip& c) { c.deletedAt = e.deletedAt; });
    }
    void operator()(const E::midiClipRestored& e) {
        update(s.midiClips, e.id, [&](MIDIClip& c) { c.deletedAt.reset(); });
    }
    void operator()(const E::midiNoteAdded& e) {
        s.midiNotes.insert_or_assign(
            e.id, MIDINote{e.id, e.clipID, e.pitch, e.velocity, e.startBeat, e.durationBeats, e.channel});
    }
    // Each field of the event is optional, and only the ones present overwrite the note. For
    // example, an event with just a velocity leaves pitch, timing and channel unchanged.
    void operator()(const E::midiNoteModified& e) {
        update(s.midiNotes, e.id, [&](MIDINote& n) {
            if (e.pitch) n.pitch = *e.pitch;
            if (e.velocity) n.velocity = *e.velocity;
            if (e.startBeat) n.startBeat = *e.startBeat;
            if (e.durationBeats) n.durationBeats = *e.durationBeats;
        });
    }
    void operator()(const E::midiNoteDeleted& e) { s.midiNotes.erase(e.id); }
    void operator()(const E::midiProgramChanged& e) {
        update(s.tracks, e.trackID, [&](S::Track& t) { t.midiProgram = e.program; });
    }
    void operator()(const E::midiChannelChanged& e) {
        update(s.tracks, e.trackID, [&](S::Track& t) { t.midiChannel = e.channel; });
    }
    // The plugin gets order -1 and is inserted even when the track is unknown, in which case the
    // track update is a no-op and the plugin is left unreferenced.
    void operator()(const E::instrumentPluginSet& e) {
        s.plugins.insert_or_assign(e.pluginID,
                                   makePlugin(e.pluginID, e.trackID, e.componentType, e.componentSubType,
                                              e.componentManufacturer, -1, e.displayName));
        update(s.tracks, e.trackID, [&](S::Track& t) { t.instrumentPluginID = e.pluginID; });
    }
    // Erases the plugin the track points to and clears the link. A missing track or one with no
    // instrument leaves everything unchanged.
    void operator()(const E::instrumentPluginRemoved& e) {
        update(s.tracks, e.trackID, [&](S::Track& t) {
            if (!t.instrumentPluginID) return;
            s.plugins.erase(*t.instrumentPluginID);
            t.instrumentPluginID.reset();
        });
    }
    // Replaces every part of the state, song and all maps, with the carried snapshot.
    void operator()(const E::stateRestored& e) { s = e.state; }
    // Events of unknown kind are accepted and ignored, so replay continues past them.
    void operator()(const E::unknown&) {}
};

} // namespace

// std::visit requires an overload for every alternative of the payload variant, so adding an event
// type without a Reducer case fails to compile.
void ProjectState::apply(const DAWEvent& event) {
    std::visit(Reducer{*this}, event.payload());
}

} // namespace qv
