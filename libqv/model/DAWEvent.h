/*
 * Defines one edit of a song as a tagged value. Each kind of edit is a small struct that carries
 * its data, a kindName string and a static fields() list pairing each key with a pointer to its
 * member, and DAWEvent holds exactly one of these structs in a std::variant. Callers build an
 * event from any payload struct and test its kind with is<T>() or get<T>(). Beside the payload, an
 * event can carry a shared, read-only Preserved record of the JSON it came from.
 */
#pragma once

// One edit of a song. The payload structs carry the kinds' own names and their fields in payload
// order; the order of the variant is the kinds' declaration order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ProjectState.h"

namespace qv {

// Each event owns exactly one payload value and, optionally, a pointer to preserved JSON; copying
// an event copies the payload by value but shares the Preserved object.
class DAWEvent {
public:
    // The only song kind that sets id, user id, name and tempo together.
    struct songCreated {
        // Every kindName is spelled exactly like its struct, so the text of a kind and its C++
        // type name match letter for letter.
        static constexpr std::string_view kindName = "songCreated";
        Uuid id;
        std::string userID;
        std::string name;
        // Defaults to 0.0 when no value is given; nothing in this struct requires a positive
        // tempo.
        double tempo = 0.0;
        // Static and constexpr, so the key list comes from the type alone, with no instance
        // needed; it has one entry per data member, each pairing a key with a pointer to that
        // member.
        static constexpr auto fields() {
            using S = songCreated;
            return std::tuple{field("id", &S::id), field("userID", &S::userID), field("name", &S::name),
                              field("tempo", &S::tempo)};
        }
    };
    // Carries only the new name; no song id appears in the payload.
    struct songRenamed {
        static constexpr std::string_view kindName = "songRenamed";
        std::string newName;
        static constexpr auto fields() {
            using S = songRenamed;
            return std::tuple{field("newName", &S::newName)};
        }
    };
    // Like songRenamed, it names no song, only the new tempo value.
    struct tempoChanged {
        static constexpr std::string_view kindName = "tempoChanged";
        double newTempo = 0.0;
        static constexpr auto fields() {
            using S = tempoChanged;
            return std::tuple{field("newTempo", &S::newTempo)};
        }
    };
    // Adds a track under songID, with its position (order), volume, creation time and color.
    struct trackAdded {
        static constexpr std::string_view kindName = "trackAdded";
        Uuid id;
        Uuid songID;
        std::string name;
        // A signed 64-bit position; nothing here keeps positions unique or consecutive.
        std::int64_t order = 0;
        double volume = 0.0;
        Date createdAt;
        // Starts as cyan, the same value the color entry in fields() passes as its default.
        TrackColor color = TrackColor::cyan;
        static constexpr auto fields() {
            using S = trackAdded;
            // color is the only entry in this list given a third argument, a default of
            // TrackColor::cyan that matches the member initializer.
            return std::tuple{field("id", &S::id),
                              field("songID", &S::songID),
                              field("name", &S::name),
                              field("order", &S::order),
                              field("volume", &S::volume),
                              field("createdAt", &S::createdAt),
                              field("color", &S::color, TrackColor::cyan)};
        }
    };
    // Names its target track by id, together with the new name.
    struct trackRenamed {
        static constexpr std::string_view kindName = "trackRenamed";
        Uuid id;
        std::string newName;
        static constexpr auto fields() {
            using S = trackRenamed;
            return std::tuple{field("id", &S::id), field("newName", &S::newName)};
        }
    };
    // volume has the same double type as trackAdded::volume, and this struct puts no range on it.
    struct trackVolumeChanged {
        static constexpr std::string_view kindName = "trackVolumeChanged";
        Uuid id;
        double volume = 0.0;
        static constexpr auto fields() {
            using S = trackVolumeChanged;
            return std::tuple{field("id", &S::id), field("volume", &S::volume)};
        }
    };
    // pan defaults to 0.0 and has no bound here.
    struct trackPanChanged {
        static constexpr std::string_view kindName = "trackPanChanged";
        Uuid id;
        double pan = 0.0;
        static constexpr auto fields() {
            using S = trackPanChanged;
            return std::tuple{field("id", &S::id), field("pan", &S::pan)};
        }
    };
    // Replaces the order value set by trackAdded, with the same int64 type.
    struct trackOrderChanged {
        static constexpr std::string_view kindName = "trackOrderChanged";
        Uuid id;
        std::int64_t order = 0;
        static constexpr auto fields() {
            using S = trackOrderChanged;
            return std::tuple{field("id", &S::id), field("order", &S::order)};
        }
    };
    // Records the time in deletedAt; its counterpart trackRestored carries only the id, with no
    // time.
    struct trackDeleted {
        static constexpr std::string_view kindName = "trackDeleted";
        Uuid id;
        Date deletedAt;
        static constexpr auto fields() {
            using S = trackDeleted;
            return std::tuple{field("id", &S::id), field("deletedAt", &S::deletedAt)};
        }
    };
    struct trackRestored {
        static constexpr std::string_view kindName = "trackRestored";
        Uuid id;
        static constexpr auto fields() {
            using S = trackRestored;
            return std::tuple{field("id", &S::id)};
        }
    };
    // The flag travels as a value, true or false, rather than being implied by the kind.
    struct trackMuted {
        static constexpr std::string_view kindName = "trackMuted";
        Uuid id;
        bool isMuted = false;
        static constexpr auto fields() {
            using S = trackMuted;
            return std::tuple{field("id", &S::id), field("isMuted", &S::isMuted)};
        }
    };
    // Same shape as trackMuted, with isSolo as the carried value.
    struct trackSoloed {
        static constexpr std::string_view kindName = "trackSoloed";
        Uuid id;
        bool isSolo = false;
        static constexpr auto fields() {
            using S = trackSoloed;
            return std::tuple{field("id", &S::id), field("isSolo", &S::isSolo)};
        }
    };
    // Adds a take to trackID; startTime is a double, the same type the audio clip kinds use for
    // times.
    struct takeAdded {
        static constexpr std::string_view kindName = "takeAdded";
        Uuid id;
        Uuid trackID;
        std::string name;
        double startTime = 0.0;
        static constexpr auto fields() {
            using S = takeAdded;
            return std::tuple{field("id", &S::id), field("trackID", &S::trackID), field("name", &S::name),
                              field("startTime", &S::startTime)};
        }
    };
    struct takeRenamed {
        static constexpr std::string_view kindName = "takeRenamed";
        Uuid id;
        std::string newName;
        static constexpr auto fields() {
            using S = takeRenamed;
            return std::tuple{field("id", &S::id), field("newName", &S::newName)};
        }
    };
    // Only the id: unlike trackDeleted and clipDeleted, there is no deletedAt, and no takeRestored
    // kind exists among the alternatives.
    struct takeDeleted {
        static constexpr std::string_view kindName = "takeDeleted";
        Uuid id;
        static constexpr auto fields() {
            using S = takeDeleted;
            return std::tuple{field("id", &S::id)};
        }
    };
    // Names both track and take; it is the one take kind with no id field of its own.
    struct takeSelected {
        static constexpr std::string_view kindName = "takeSelected";
        Uuid trackID;
        Uuid takeID;
        static constexpr auto fields() {
            using S = takeSelected;
            return std::tuple{field("trackID", &S::trackID), field("takeID", &S::takeID)};
        }
    };
    // Places a clip on takeID at startTime for duration, both doubles; MIDI clips use the separate
    // beat-based midiClipAdded.
    struct clipAdded {
        static constexpr std::string_view kindName = "clipAdded";
        Uuid id;
        Uuid takeID;
        double startTime = 0.0;
        double duration = 0.0;
        static constexpr auto fields() {
            using S = clipAdded;
            return std::tuple{field("id", &S::id), field("takeID", &S::takeID),
                              field("startTime", &S::startTime), field("duration", &S::duration)};
        }
    };
    // Changes only the start; a move to another take is the separate clipMovedToTake, which
    // carries both the new take and a new start.
    struct clipMoved {
        static constexpr std::string_view kindName = "clipMoved";
        Uuid id;
        double newStartTime = 0.0;
        static constexpr auto fields() {
            using S = clipMoved;
            return std::tuple{field("id", &S::id), field("newStartTime", &S::newStartTime)};
        }
    };
    struct clipMovedToTake {
        static constexpr std::string_view kindName = "clipMovedToTake";
        Uuid id;
        Uuid newTakeID;
        double newStartTime = 0.0;
        static constexpr auto fields() {
            using S = clipMovedToTake;
            return std::tuple{field("id", &S::id), field("newTakeID", &S::newTakeID),
                              field("newStartTime", &S::newStartTime)};
        }
    };
    // Sets start and duration in one event, so an edge trim that moves the start and changes the
    // length needs no second edit.
    struct clipTrimmed {
        static constexpr std::string_view kindName = "clipTrimmed";
        Uuid id;
        double newStartTime = 0.0;
        double newDuration = 0.0;
        static constexpr auto fields() {
            using S = clipTrimmed;
            return std::tuple{field("id", &S::id), field("newStartTime", &S::newStartTime),
                              field("newDuration", &S::newDuration)};
        }
    };
    struct clipMuted {
        static constexpr std::string_view kindName = "clipMuted";
        Uuid id;
        bool isMuted = false;
        static constexpr auto fields() {
            using S = clipMuted;
            return std::tuple{field("id", &S::id), field("isMuted", &S::isMuted)};
        }
    };
    // Paired with clipRestored in the same way as the track kinds: deletion carries deletedAt,
    // while restoring carries only the id.
    struct clipDeleted {
        static constexpr std::string_view kindName = "clipDeleted";
        Uuid id;
        Date deletedAt;
        static constexpr auto fields() {
            using S = clipDeleted;
            return std::tuple{field("id", &S::id), field("deletedAt", &S::deletedAt)};
        }
    };
    struct clipRestored {
        static constexpr std::string_view kindName = "clipRestored";
        Uuid id;
        static constexpr auto fields() {
            using S = clipRestored;
            return std::tuple{field("id", &S::id)};
        }
    };
    // Attaches audio to clipID: audioFileURL is kept as plain text, and offsetInClip and duration
    // as doubles, all stored exactly as given.
    struct fragmentAdded {
        static constexpr std::string_view kindName = "fragmentAdded";
        Uuid id;
        Uuid clipID;
        std::string audioFileURL;
        double offsetInClip = 0.0;
        double duration = 0.0;
        static constexpr auto fields() {
            using S = fragmentAdded;
            return std::tuple{field("id", &S::id), field("clipID", &S::clipID),
                              field("audioFileURL", &S::audioFileURL),
                              field("offsetInClip", &S::offsetInClip), field("duration", &S::duration)};
        }
    };
    // Only an id, with no time and no matching restore kind.
    struct fragmentDeleted {
        static constexpr std::string_view kindName = "fragmentDeleted";
        Uuid id;
        static constexpr auto fields() {
            using S = fragmentDeleted;
            return std::tuple{field("id", &S::id)};
        }
    };
    // Adds a plugin to trackID; the three component codes are plain 32-bit unsigned values, and
    // displayName is the only text.
    struct pluginAdded {
        static constexpr std::string_view kindName = "pluginAdded";
        Uuid id;
        Uuid trackID;
        std::uint32_t componentType = 0;
        std::uint32_t componentSubType = 0;
        std::uint32_t componentManufacturer = 0;
        std::int64_t order = 0;
        std::string displayName;
        static constexpr auto fields() {
            using S = pluginAdded;
            return std::tuple{field("id", &S::id),
                              field("trackID", &S::trackID),
                              field("componentType", &S::componentType),
                              field("componentSubType", &S::componentSubType),
                              field("componentManufacturer", &S::componentManufacturer),
                              field("order", &S::order),
                              field("displayName", &S::displayName)};
        }
    };
    // Names the plugin by its id alone, not its track.
    struct pluginRemoved {
        static constexpr std::string_view kindName = "pluginRemoved";
        Uuid id;
        static constexpr auto fields() {
            using S = pluginRemoved;
            return std::tuple{field("id", &S::id)};
        }
    };
    // isBypassed carries the resulting state as a bool, like trackMuted.
    struct pluginBypassed {
        static constexpr std::string_view kindName = "pluginBypassed";
        Uuid id;
        bool isBypassed = false;
        static constexpr auto fields() {
            using S = pluginBypassed;
            return std::tuple{field("id", &S::id), field("isBypassed", &S::isBypassed)};
        }
    };
    // newOrder has the same int64 type as pluginAdded::order.
    struct pluginReordered {
        static constexpr std::string_view kindName = "pluginReordered";
        Uuid id;
        std::int64_t newOrder = 0;
        static constexpr auto fields() {
            using S = pluginReordered;
            return std::tuple{field("id", &S::id), field("newOrder", &S::newOrder)};
        }
    };
    // presetData holds the preset as Bytes; the struct treats it as opaque and adds no size or
    // format of its own.
    struct pluginPresetChanged {
        static constexpr std::string_view kindName = "pluginPresetChanged";
        Uuid id;
        Bytes presetData;
        static constexpr auto fields() {
            using S = pluginPresetChanged;
            return std::tuple{field("id", &S::id), field("presetData", &S::presetData)};
        }
    };
    // Same fields as pluginAdded without trackID, so a master plugin names no track; the five
    // master* kinds mirror the five plugin* kinds one for one.
    struct masterPluginAdded {
        static constexpr std::string_view kindName = "masterPluginAdded";
        Uuid id;
        std::uint32_t componentType = 0;
        std::uint32_t componentSubType = 0;
        std::uint32_t componentManufacturer = 0;
        std::int64_t order = 0;
        std::string displayName;
        static constexpr auto fields() {
            using S = masterPluginAdded;
            return std::tuple{field("id", &S::id),
                              field("componentType", &S::componentType),
                              field("componentSubType", &S::componentSubType),
                              field("componentManufacturer", &S::componentManufacturer),
                              field("order", &S::order),
                              field("displayName", &S::displayName)};
        }
    };
    struct masterPluginRemoved {
        static constexpr std::string_view kindName = "masterPluginRemoved";
        Uuid id;
        static constexpr auto fields() {
            using S = masterPluginRemoved;
            return std::tuple{field("id", &S::id)};
        }
    };
    struct masterPluginBypassed {
        static constexpr std::string_view kindName = "masterPluginBypassed";
        Uuid id;
        bool isBypassed = false;
        static constexpr auto fields() {
            using S = masterPluginBypassed;
            return std::tuple{field("id", &S::id), field("isBypassed", &S::isBypassed)};
        }
    };
    struct masterPluginReordered {
        static constexpr std::string_view kindName = "masterPluginReordered";
        Uuid id;
        std::int64_t newOrder = 0;
        static constexpr auto fields() {
            using S = masterPluginReordered;
            return std::tuple{field("id", &S::id), field("newOrder", &S::newOrder)};
        }
    };
    struct masterPluginPresetChanged {
        static constexpr std::string_view kindName = "masterPluginPresetChanged";
        Uuid id;
        Bytes presetData;
        static constexpr auto fields() {
            using S = masterPluginPresetChanged;
            return std::tuple{field("id", &S::id), field("presetData", &S::presetData)};
        }
    };
    // Extends the trackAdded fields with channel and program, which sit between volume and
    // createdAt in both the members and fields().
    struct midiTrackAdded {
        static constexpr std::string_view kindName = "midiTrackAdded";
        Uuid id;
        Uuid songID;
        std::string name;
        std::int64_t order = 0;
        double volume = 0.0;
        // uint8_t, so the type allows 0 to 255; nothing here narrows that range.
        std::uint8_t channel = 0;
        std::uint8_t program = 0;
        Date createdAt;
        TrackColor color = TrackColor::cyan;
        static constexpr auto fields() {
            using S = midiTrackAdded;
            return std::tuple{field("id", &S::id),
                              field("songID", &S::songID),
                              field("name", &S::name),
                              field("order", &S::order),
                              field("volume", &S::volume),
                              field("channel", &S::channel),
                              field("program", &S::program),
                              field("createdAt", &S::createdAt),
                              field("color", &S::color, TrackColor::cyan)};
        }
    };
    // Positions are in beats (startBeat, durationBeats), where audio clips use startTime and
    // duration.
    struct midiClipAdded {
        static constexpr std::string_view kindName = "midiClipAdded";
        Uuid id;
        Uuid takeID;
        double startBeat = 0.0;
        double durationBeats = 0.0;
        static constexpr auto fields() {
            using S = midiClipAdded;
            return std::tuple{field("id", &S::id), field("takeID", &S::takeID),
                              field("startBeat", &S::startBeat), field("durationBeats", &S::durationBeats)};
        }
    };
    // Changes only the start beat, while midiClipResized changes only the length; this differs
    // from clipTrimmed, which sets both.
    struct midiClipMoved {
        static constexpr std::string_view kindName = "midiClipMoved";
        Uuid id;
        double newStartBeat = 0.0;
        static constexpr auto fields() {
            using S = midiClipMoved;
            return std::tuple{field("id", &S::id), field("newStartBeat", &S::newStartBeat)};
        }
    };
    struct midiClipResized {
        static constexpr std::string_view kindName = "midiClipResized";
        Uuid id;
        double newDurationBeats = 0.0;
        static constexpr auto fields() {
            using S = midiClipResized;
            return std::tuple{field("id", &S::id), field("newDurationBeats", &S::newDurationBeats)};
        }
    };
    // Carries deletedAt and pairs with midiClipRestored, like the audio clip kinds.
    struct midiClipDeleted {
        static constexpr std::string_view kindName = "midiClipDeleted";
        Uuid id;
        Date deletedAt;
        static constexpr auto fields() {
            using S = midiClipDeleted;
            return std::tuple{field("id", &S::id), field("deletedAt", &S::deletedAt)};
        }
    };
    struct midiClipRestored {
        static constexpr std::string_view kindName = "midiClipRestored";
        Uuid id;
        static constexpr auto fields() {
            using S = midiClipRestored;
            return std::tuple{field("id", &S::id)};
        }
    };
    // A note on clipID: pitch, velocity and channel are single bytes, and start and length are in
    // beats; this channel belongs to the note and is separate from the track's channel in
    // midiTrackAdded.
    struct midiNoteAdded {
        static constexpr std::string_view kindName = "midiNoteAdded";
        Uuid id;
        Uuid clipID;
        std::uint8_t pitch = 0;
        std::uint8_t velocity = 0;
        double startBeat = 0.0;
        double durationBeats = 0.0;
        std::uint8_t channel = 0;
        static constexpr auto fields() {
            using S = midiNoteAdded;
            return std::tuple{field("id", &S::id),
                              field("clipID", &S::clipID),
                              field("pitch", &S::pitch),
                              field("velocity", &S::velocity),
                              field("startBeat", &S::startBeat),
                              field("durationBeats", &S::durationBeats),
                              field("channel", &S::channel)};
        }
    };
    // Every field after id is optional, so one event may carry any subset of the four, including
    // none; the note's channel has no entry here.
    struct midiNoteModified {
        static constexpr std::string_view kindName = "midiNoteModified";
        Uuid id;
        std::optional<std::uint8_t> pitch;
        std::optional<std::uint8_t> velocity;
        std::optional<double> startBeat;
        std::optional<double> durationBeats;
        // The optional members are listed like plain ones; an empty optional holds no value, which
        // differs from holding 0.
        static constexpr auto fields() {
            using S = midiNoteModified;
            return std::tuple{field("id", &S::id), field("pitch", &S::pitch), field("velocity", &S::velocity),
                              field("startBeat", &S::startBeat), field("durationBeats", &S::durationBeats)};
        }
    };
    struct midiNoteDeleted {
        static constexpr std::string_view kindName = "midiNoteDeleted";
        Uuid id;
        static constexpr auto fields() {
            using S = midiNoteDeleted;
            return std::tuple{field("id", &S::id)};
        }
    };
    // Keyed by trackID, so it targets the program value that midiTrackAdded set for that track;
    // midiChannelChanged does the same for channel.
    struct midiProgramChanged {
        static constexpr std::string_view kindName = "midiProgramChanged";
        Uuid trackID;
        std::uint8_t program = 0;
        static constexpr auto fields() {
            using S = midiProgramChanged;
            return std::tuple{field("trackID", &S::trackID), field("program", &S::program)};
        }
    };
    struct midiChannelChanged {
        static constexpr std::string_view kindName = "midiChannelChanged";
        Uuid trackID;
        std::uint8_t channel = 0;
        static constexpr auto fields() {
            using S = midiChannelChanged;
            return std::tuple{field("trackID", &S::trackID), field("channel", &S::channel)};
        }
    };
    // Names both track and plugin; instrumentPluginRemoved names only the track, and
    // instrumentPluginPresetChanged names both again.
    struct instrumentPluginSet {
        static constexpr std::string_view kindName = "instrumentPluginSet";
        Uuid trackID;
        Uuid pluginID;
        std::uint32_t componentType = 0;
        std::uint32_t componentSubType = 0;
        std::uint32_t componentManufacturer = 0;
        std::string displayName;
        static constexpr auto fields() {
            using S = instrumentPluginSet;
            return std::tuple{field("trackID", &S::trackID),
                              field("pluginID", &S::pluginID),
                              field("componentType", &S::componentType),
                              field("componentSubType", &S::componentSubType),
                              field("componentManufacturer", &S::componentManufacturer),
                              field("displayName", &S::displayName)};
        }
    };
    struct instrumentPluginRemoved {
        static constexpr std::string_view kindName = "instrumentPluginRemoved";
        Uuid trackID;
        static constexpr auto fields() {
            using S = instrumentPluginRemoved;
            return std::tuple{field("trackID", &S::trackID)};
        }
    };
    struct instrumentPluginPresetChanged {
        static constexpr std::string_view kindName = "instrumentPluginPresetChanged";
        Uuid trackID;
        Uuid pluginID;
        Bytes presetData;
        static constexpr auto fields() {
            using S = instrumentPluginPresetChanged;
            return std::tuple{field("trackID", &S::trackID), field("pluginID", &S::pluginID),
                              field("presetData", &S::presetData)};
        }
    };
    // Holds a whole ProjectState by value, so copying this event copies the full state, and
    // comparing two such events compares the states.
    struct stateRestored {
        static constexpr std::string_view kindName = "stateRestored";
        ProjectState state;
        static constexpr auto fields() {
            using S = stateRestored;
            return std::tuple{field("state", &S::state)};
        }
    };
    // Carries no data and has an empty fields() list; DAWEvent() starts with this kind.
    struct unknown {
        static constexpr std::string_view kindName = "unknown";
        static constexpr auto fields() { return std::tuple{}; }
    };

    using Payload =
        std::variant<songCreated, songRenamed, tempoChanged, trackAdded, trackRenamed, trackVolumeChanged,
                     trackPanChanged, trackOrderChanged, trackDeleted, trackRestored, trackMuted, trackSoloed,
                     takeAdded, takeRenamed, takeDeleted, takeSelected, clipAdded, clipMoved, clipMovedToTake,
                     clipTrimmed, clipMuted, clipDeleted, clipRestored, fragmentAdded, fragmentDeleted,
                     pluginAdded, pluginRemoved, pluginBypassed, pluginReordered, pluginPresetChanged,
                     masterPluginAdded, masterPluginRemoved, masterPluginBypassed, masterPluginReordered,
                     masterPluginPresetChanged, midiTrackAdded, midiClipAdded, midiClipMoved, midiClipResized,
                     midiClipDeleted, midiClipRestored, midiNoteAdded, midiNoteModified, midiNoteDeleted,
                     midiProgramChanged, midiChannelChanged, instrumentPluginSet, instrumentPluginRemoved,
                     instrumentPluginPresetChanged, stateRestored, unknown>;

    // Names unknown explicitly, because a default-constructed variant would hold its first
    // alternative, songCreated; preserved_ starts null.
    DAWEvent()
        : payload_(unknown{}) {}
    // The constructor is implicit, so any payload struct converts to a DAWEvent where one is
    // expected. The second condition keeps this template from winning over the copy and move
    // constructors when a DAWEvent, even a non-const lvalue, is passed. preserved_ starts null.
    template <class T>
    requires std::is_constructible_v<Payload, T&&> &&
        (!std::is_same_v<std::decay_t<T>, DAWEvent>)DAWEvent(T&& payload)
        : payload_(std::forward<T>(payload)) {}

    // Lets callers std::visit the payload; the reference lives as long as the event.
    const Payload& payload() const { return payload_; }
    std::string_view kindName() const;
    // std::holds_alternative needs T to be exactly one of the Payload alternatives; any other type
    // fails to compile.
    template <class T> bool is() const { return std::holds_alternative<T>(payload_); }
    // Returns nullptr when the event holds another kind; otherwise it returns a pointer into
    // payload_, valid while this event lives unchanged.
    template <class T> const T* get() const { return std::get_if<T>(&payload_); }

    // Compares kinds and payloads; the JSON an event was read from plays no part.
    friend bool operator==(const DAWEvent& a, const DAWEvent& b) { return a.payload_ == b.payload_; }

    // The JSON this event was read from, kept when it held more than this version understands
    // (an unknown kind, or keys a known kind does not have), so that writing it back loses nothing.
    struct Preserved;
    // Null when nothing was preserved. Copies of an event share one Preserved object, which is
    // const and so never changes under them.
    const std::shared_ptr<const Preserved>& preserved() const { return preserved_; }
    // Takes the pointer by value and moves it in; passing nullptr clears the record.
    void setPreserved(std::shared_ptr<const Preserved> preserved) { preserved_ = std::move(preserved); }

private:
    Payload payload_;
    std::shared_ptr<const Preserved> preserved_;
};

} // namespace qv
