// MIDI track, clip and note edits of the open song.

#include <algorithm>
#include <cmath>

#include "EditSupport.h"
#include "midi/GeneralMIDIProgram.h"
#include "SongProject.h"

namespace qv {

namespace {

// This builds a refusal message such as "no take " followed by the ID's text.
std::string noEntity(std::string_view kind, const Uuid& id) {
    return "no " + std::string(kind) + " " + id.toString();
}

// For example, outOfRange("pitch", 130, 0, 127) gives "pitch 130 is outside 0-127".
std::string outOfRange(std::string_view what, int value, int low, int high) {
    return std::string(what) + " " + std::to_string(value) + " is outside " + std::to_string(low) + "-" +
           std::to_string(high);
}

} // namespace

void SongProject::addMIDITrack(const std::string& name, int channel, int program, double volume) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    // Ranges are checked before the casts to uint8 below, so a cast never wraps an out-of-range
    // value.
    if (!edit::inRange(channel, 0, 15))
        return void(refuse("addMIDITrack", outOfRange("channel", channel, 0, 15)));
    if (!edit::inRange(program, 0, 255))
        return void(refuse("addMIDITrack", outOfRange("program", program, 0, 255)));
    // The order equals the count of active tracks, placing the new track after them.
    const auto order = static_cast<std::int64_t>(currentState_.activeTracks().size());
    commit(*branch,
           {DAWEvent::midiTrackAdded{Uuid::random(), id_, name, order, volume,
                                     static_cast<std::uint8_t>(channel), static_cast<std::uint8_t>(program),
                                     Date::now(), randomTrackColor()}},
           "Add MIDI track: " + name);
}

std::optional<Uuid> SongProject::addMIDIClip(const Uuid& takeID, double startBeat, double durationBeats) {
    const auto branch = dag_.currentBranch();
    if (!branch) return std::nullopt;
    // The comma operator runs refuse first and then returns an empty optional.
    if (!currentState_.takes.contains(takeID))
        return refuse("addMIDIClip", noEntity("take", takeID)), std::nullopt;
    const Uuid clipID = Uuid::random();
    // The clip ID is returned only when the commit succeeds; otherwise the caller gets nothing.
    if (!commit(*branch, {DAWEvent::midiClipAdded{clipID, takeID, startBeat, durationBeats}},
                "Add MIDI clip"))
        return std::nullopt;
    return clipID;
}

void SongProject::moveMIDIClip(const Uuid& clipID, double newStartBeat) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (!currentState_.midiClips.contains(clipID))
        return void(refuse("moveMIDIClip", noEntity("MIDI clip", clipID)));
    // Non-finite beats are refused first because std::max would pass a NaN through unchanged.
    if (!std::isfinite(newStartBeat))
        return void(refuse("moveMIDIClip", "the start beat is not a finite number"));
    // A negative start is clamped to 0, but the message shows the requested beat, not the clamped
    // one.
    commit(*branch, {DAWEvent::midiClipMoved{clipID, std::max(newStartBeat, 0.0)}},
           "Move MIDI clip to beat " + edit::fixed2(newStartBeat));
}

void SongProject::resizeMIDIClip(const Uuid& clipID, double newDurationBeats) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (!currentState_.midiClips.contains(clipID))
        return void(refuse("resizeMIDIClip", noEntity("MIDI clip", clipID)));
    if (!std::isfinite(newDurationBeats))
        return void(refuse("resizeMIDIClip", "the length is not a finite number"));
    // Lengths below a quarter beat are raised to 0.25, so 0 or -3 both give 0.25.
    const double length = std::max(newDurationBeats, 0.25);
    commit(*branch, {DAWEvent::midiClipResized{clipID, length}},
           "Resize MIDI clip to " + edit::fixed2(length) + " beats");
}

void SongProject::deleteMIDIClip(const Uuid& clipID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto clip = currentState_.midiClips.find(clipID);
    if (clip == currentState_.midiClips.end())
        return void(refuse("deleteMIDIClip", noEntity("MIDI clip", clipID)));
    // Deleting a clip that is already deleted is refused, while restoring one that is not deleted
    // is a silent no-op.
    if (clip->second.deletedAt)
        return void(refuse("deleteMIDIClip", "MIDI clip " + clipID.toString() + " is deleted"));
    commit(*branch, {DAWEvent::midiClipDeleted{clipID, Date::now()}}, "Delete MIDI clip");
}

void SongProject::restoreMIDIClip(const Uuid& clipID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto clip = currentState_.midiClips.find(clipID);
    if (clip == currentState_.midiClips.end())
        return void(refuse("restoreMIDIClip", noEntity("MIDI clip", clipID)));
    if (!clip->second.deletedAt) return;
    commit(*branch, {DAWEvent::midiClipRestored{clipID}}, "Restore MIDI clip");
}

void SongProject::splitMIDIClip(const Uuid& clipID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto it = currentState_.midiClips.find(clipID);
    if (it == currentState_.midiClips.end())
        return void(refuse("splitMIDIClip", noEntity("MIDI clip", clipID)));
    if (it->second.deletedAt)
        return void(refuse("splitMIDIClip", "MIDI clip " + clipID.toString() + " is deleted"));
    const MIDIClip clip = it->second;
    // The playhead's seconds times beats per second give the split beat: 4 s at 120 BPM is beat 8.
    const double s = playbackPosition_ * (tempo() / 60.0);
    const double a = clip.startBeat, e = clip.startBeat + clip.durationBeats;
    // The split must fall strictly inside the clip; a playhead on either edge, or outside it, does
    // nothing.
    if (!(a < s && s < e)) return;

    const Uuid newClip = Uuid::random();
    // With a clip from beat 4 lasting 8 and a split at 8, the original shrinks to 4 beats and the
    // new clip starts at 8, lasting 4.
    std::vector<DAWEvent> events{DAWEvent::midiClipResized{clipID, s - a},
                                 DAWEvent::midiClipAdded{newClip, clip.takeID, s, e - s}};
    for (const auto& [noteID, note] : currentState_.midiNotes) {
        if (note.clipID != clipID) continue;
        // Note starts are relative to the clip, so p is the absolute beat. Notes starting before
        // the split stay in the original clip, even when they run past its new end.
        const double p = a + note.startBeat;
        if (p < s) continue;
        events.push_back(DAWEvent::midiNoteDeleted{noteID});
        // Moved notes are recreated with new IDs, relative to the new clip: a note at 6 within the
        // clip (absolute 10) lands at 2.
        events.push_back(DAWEvent::midiNoteAdded{Uuid::random(), newClip, note.pitch, note.velocity, p - s,
                                                 note.durationBeats, note.channel});
    }
    // The resize, the new clip and every note move go into one commit, so the split is applied as
    // a single step.
    commit(*branch, std::move(events), "Split MIDI clip at beat " + edit::fixed2(s));
}

std::optional<Uuid> SongProject::addMIDINote(const Uuid& clipID, int pitch, int velocity, double startBeat,
                                             double durationBeats, int channel) {
    const auto branch = dag_.currentBranch();
    if (!branch) return std::nullopt;
    if (!currentState_.midiClips.contains(clipID))
        return refuse("addMIDINote", noEntity("MIDI clip", clipID)), std::nullopt;
    if (!edit::inRange(pitch, 0, 127))
        return refuse("addMIDINote", outOfRange("pitch", pitch, 0, 127)), std::nullopt;
    if (!edit::inRange(velocity, 0, 127))
        return refuse("addMIDINote", outOfRange("velocity", velocity, 0, 127)), std::nullopt;
    if (!edit::inRange(channel, 0, 15))
        return refuse("addMIDINote", outOfRange("channel", channel, 0, 15)), std::nullopt;
    const Uuid noteID = Uuid::random();
    if (!commit(*branch,
                {DAWEvent::midiNoteAdded{noteID, clipID, static_cast<std::uint8_t>(pitch),
                                         static_cast<std::uint8_t>(velocity), startBeat, durationBeats,
                                         static_cast<std::uint8_t>(channel)}},
                "Add MIDI note"))
        return std::nullopt;
    return noteID;
}

void SongProject::modifyMIDINote(const Uuid& noteID, std::optional<int> pitch, std::optional<int> velocity,
                                 std::optional<double> startBeat, std::optional<double> durationBeats) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (!currentState_.midiNotes.contains(noteID))
        return void(refuse("modifyMIDINote", noEntity("MIDI note", noteID)));
    if (pitch && !edit::inRange(*pitch, 0, 127))
        return void(refuse("modifyMIDINote", outOfRange("pitch", *pitch, 0, 127)));
    if (velocity && !edit::inRange(*velocity, 0, 127))
        return void(refuse("modifyMIDINote", outOfRange("velocity", *velocity, 0, 127)));
    // Only values that were given and already range-checked are narrowed to bytes; absent ones
    // stay absent.
    const auto byte = [](std::optional<int> v) {
        return v ? std::optional<std::uint8_t>(static_cast<std::uint8_t>(*v)) : std::nullopt;
    };
    // Absent fields travel as empty optionals. Start and duration are not checked here.
    commit(*branch,
           {DAWEvent::midiNoteModified{noteID, byte(pitch), byte(velocity), startBeat, durationBeats}},
           "Modify MIDI note");
}

void SongProject::deleteMIDINote(const Uuid& noteID) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    if (!currentState_.midiNotes.contains(noteID))
        return void(refuse("deleteMIDINote", noEntity("MIDI note", noteID)));
    commit(*branch, {DAWEvent::midiNoteDeleted{noteID}}, "Delete MIDI note");
}

void SongProject::setMIDIProgram(const Uuid& trackID, int program) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto track = currentState_.tracks.find(trackID);
    if (track == currentState_.tracks.end())
        return void(refuse("setMIDIProgram", noEntity("track", trackID)));
    if (!track->second.isMIDI())
        return void(refuse("setMIDIProgram", "track " + trackID.toString() + " is not a MIDI track"));
    if (!edit::inRange(program, 0, 255))
        return void(refuse("setMIDIProgram", outOfRange("program", program, 0, 255)));
    // The name appears only in the commit message: a General MIDI name when one exists, otherwise
    // the 1-based program number.
    const auto gm = generalMIDIProgramName(program);
    // In int, so program 255 reads "Program 256" without wrapping.
    const std::string name = gm ? std::string(*gm) : "Program " + std::to_string(program + 1);
    // The live instrument is switched only after the commit succeeds, so it never runs ahead of
    // the committed state.
    if (commit(*branch, {DAWEvent::midiProgramChanged{trackID, static_cast<std::uint8_t>(program)}},
               "Set instrument to " + name))
        services_.midiPlayback->setProgram(trackID, static_cast<std::uint8_t>(program));
}

void SongProject::setMIDIChannel(const Uuid& trackID, int channel) {
    const auto branch = dag_.currentBranch();
    if (!branch) return;
    const auto track = currentState_.tracks.find(trackID);
    if (track == currentState_.tracks.end())
        return void(refuse("setMIDIChannel", noEntity("track", trackID)));
    if (!track->second.isMIDI())
        return void(refuse("setMIDIChannel", "track " + trackID.toString() + " is not a MIDI track"));
    if (!edit::inRange(channel, 0, 15))
        return void(refuse("setMIDIChannel", outOfRange("channel", channel, 0, 15)));
    // The message is 1-based: channel 9 reads "channel to 10".
    commit(*branch, {DAWEvent::midiChannelChanged{trackID, static_cast<std::uint8_t>(channel)}},
           "Set MIDI channel to " + std::to_string(channel + 1));
}

// Only clips on the track's selected take are returned; a track with no selected take gives an
// empty list.
std::vector<MIDIClip> SongProject::midiClipsForTrack(const Uuid& trackID) const {
    const auto take = selectedTake(trackID);
    return take ? currentState_.midiClipsForTake(take->id) : std::vector<MIDIClip>{};
}

std::vector<MIDINote> SongProject::midiNotesForClip(const Uuid& clipID) const {
    return currentState_.notesForClip(clipID);
}

std::vector<MIDIClip> SongProject::deletedMIDIClipsForTrack(const Uuid& trackID) const {
    const auto take = selectedTake(trackID);
    if (!take) return {};
    std::vector<MIDIClip> clips;
    // Deleted clips of the selected take are listed by start beat.
    for (const auto& [id, clip] : currentState_.deletedMIDIClips())
        if (clip.takeID == take->id) clips.push_back(clip);
    std::sort(clips.begin(), clips.end(),
              [](const auto& a, const auto& b) { return a.startBeat < b.startBeat; });
    return clips;
}

std::optional<Uuid> SongProject::createMIDIClip(const Uuid& trackID, double startBeat, double durationBeats) {
    const auto branch = dag_.currentBranch();
    if (!branch) return std::nullopt;
    const auto track = currentState_.tracks.find(trackID);
    if (track == currentState_.tracks.end())
        return refuse("createMIDIClip", noEntity("track", trackID)), std::nullopt;
    if (!track->second.isMIDI())
        return refuse("createMIDIClip", "track " + trackID.toString() + " is not a MIDI track"), std::nullopt;

    std::vector<DAWEvent> events;
    Uuid takeID;
    // The selected take is used when there is one. Otherwise a new take is added and selected, in
    // the same commit as the clip.
    if (const auto shown = selectedTake(trackID)) {
        takeID = shown->id;
    } else {
        takeID = Uuid::random();
        // With k takes already, the new one is "Take k+1". Its start converts beats to seconds:
        // beat 8 at 120 BPM is 4 s.
        const auto k = getTakes(trackID).size();
        events.push_back(DAWEvent::takeAdded{takeID, trackID, "Take " + std::to_string(k + 1),
                                             startBeat * 60.0 / tempo()});
        events.push_back(DAWEvent::takeSelected{trackID, takeID});
    }
    const Uuid clipID = Uuid::random();
    events.push_back(DAWEvent::midiClipAdded{clipID, takeID, startBeat, durationBeats});
    // If this commit fails, none of its events are applied, so no take is left behind without its
    // clip.
    if (!commit(*branch, std::move(events), "Create MIDI clip")) return std::nullopt;
    return clipID;
}

} // namespace qv
