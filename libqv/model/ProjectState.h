/*
 * Declares the song's data model: a ProjectState holding an optional song and UUID-keyed
 * dictionaries of tracks, takes, clips, audio fragments, selected takes, plugins, MIDI clips and
 * notes, linked by id fields (a take names its track, a clip its take, a fragment its clip, a note
 * its MIDI clip, a plugin its track). Each record lists its JSON keys and members in a static
 * fields() tuple, which the generic codec walks to read and write it; a member not listed there is
 * left out of every JSON form. Deleted tracks and clips stay in their dictionaries with deletedAt
 * set, and the active and deleted views split them.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Date.h"
#include "Fields.h"
#include "Uuid.h"

namespace qv {

using Bytes = std::vector<std::uint8_t>;
// Only declared here; apply takes it by reference.
class DAWEvent;

// Written in JSON as "audio" and "midi".
enum class TrackType { audio, midi };
std::string_view toString(TrackType type);
std::optional<TrackType> trackTypeFromString(std::string_view text);

// Enumerator values index the name, colour and component tables in ProjectState.cpp, so this order
// must match theirs, and allTrackColors returns a fixed array of 8.
enum class TrackColor { cyan, magenta, yellow, orange, green, pink, purple, teal };
std::string_view toString(TrackColor color);
std::optional<TrackColor> trackColorFromString(std::string_view text);
struct RGB {
    double red, green, blue;
};
RGB rgbComponents(TrackColor color);
const std::array<TrackColor, 8>& allTrackColors();
TrackColor randomTrackColor();

// Three 32-bit codes naming a plugin component; hash() mixes all three, so equal descriptions hash
// equally.
struct PluginComponentDescription {
    std::uint32_t componentType = 0;
    std::uint32_t componentSubType = 0;
    std::uint32_t componentManufacturer = 0;

    static constexpr auto fields() {
        using S = PluginComponentDescription;
        return std::tuple{field("componentType", &S::componentType),
                          field("componentSubType", &S::componentSubType),
                          field("componentManufacturer", &S::componentManufacturer)};
    }
    std::size_t hash() const;
};

struct Plugin {
    Uuid id;
    Uuid trackID;
    PluginComponentDescription componentDescription;
    // Place in the effect chain, ascending; effectPlugins leaves out negative values,
    // masterPlugins keeps them.
    std::int64_t order = 0;
    bool isBypassed = false;
    // Optional members write no key when empty and read back empty from a missing or null key.
    std::optional<Bytes> presetData;
    std::string displayName;

    // The master bus is addressed by the all-zero UUID.
    static constexpr Uuid masterTrackID{};
    bool isMaster() const { return trackID == masterTrackID; }

    static constexpr auto fields() {
        return std::tuple{field("id", &Plugin::id),
                          field("trackID", &Plugin::trackID),
                          field("componentDescription", &Plugin::componentDescription),
                          field("order", &Plugin::order),
                          field("isBypassed", &Plugin::isBypassed),
                          field("presetData", &Plugin::presetData),
                          field("displayName", &Plugin::displayName)};
    }
};

// A MIDI region placed in beats, so a tempo change keeps it on the same beats; seconds are derived
// from the tempo on demand.
struct MIDIClip {
    Uuid id;
    Uuid takeID;
    double startBeat = 0.0;
    double durationBeats = 0.0;
    bool isMuted = false;
    // Set marks the clip deleted; isActive is just its absence.
    std::optional<Date> deletedAt;

    bool isActive() const { return !deletedAt; }
    // 60 / tempo is seconds per beat: at 90 bpm a clip starting on beat 3 starts at 2 s.
    double startSeconds(double tempo) const { return (60.0 / tempo) * startBeat; }
    double durationSeconds(double tempo) const { return (60.0 / tempo) * durationBeats; }
    static MIDIClip fromSeconds(Uuid id, Uuid takeID, double startSeconds, double durationSeconds,
                                double tempo, bool isMuted = false,
                                std::optional<Date> deletedAt = std::nullopt);

    static constexpr auto fields() {
        return std::tuple{field("id", &MIDIClip::id),
                          field("takeID", &MIDIClip::takeID),
                          field("startBeat", &MIDIClip::startBeat),
                          field("durationBeats", &MIDIClip::durationBeats),
                          field("isMuted", &MIDIClip::isMuted),
                          field("deletedAt", &MIDIClip::deletedAt)};
    }
};

struct MIDINote {
    Uuid id;
    Uuid clipID;
    std::uint8_t pitch = 0;
    std::uint8_t velocity = 0;
    double startBeat = 0.0;
    double durationBeats = 0.0;
    std::uint8_t channel = 0;

    double startSeconds(double tempo) const { return (60.0 / tempo) * startBeat; }
    double durationSeconds(double tempo) const { return (60.0 / tempo) * durationBeats; }
    static MIDINote fromSeconds(Uuid id, Uuid clipID, std::uint8_t pitch, std::uint8_t velocity,
                                std::uint8_t channel, double startSeconds, double durationSeconds,
                                double tempo);
    // "C4" for 60, "C#4" for 61, "C-1" for 0.
    std::string noteName() const;

    static constexpr auto fields() {
        return std::tuple{field("id", &MIDINote::id),
                          field("clipID", &MIDINote::clipID),
                          field("pitch", &MIDINote::pitch),
                          field("velocity", &MIDINote::velocity),
                          field("startBeat", &MIDINote::startBeat),
                          field("durationBeats", &MIDINote::durationBeats),
                          field("channel", &MIDINote::channel)};
    }
};

// Iteration order is unspecified, which is why the codec sorts entries by key when writing and the
// sorted views use an explicit key.
template <class T> using UuidMap = std::unordered_map<Uuid, T>;

struct ProjectState {
    struct Song {
        Uuid id;
        std::string userID;
        std::string name;
        // Beats per minute: the beat and second conversions divide 60 by it.
        double tempo = 120.0;

        static constexpr auto fields() {
            return std::tuple{field("id", &Song::id), field("userID", &Song::userID),
                              field("name", &Song::name), field("tempo", &Song::tempo)};
        }
    };

    struct Track {
        Uuid id;
        Uuid songID;
        std::string name;
        std::int64_t order = 0;
        double volume = 1.0;
        double pan = 0.0;
        Date createdAt;
        std::optional<Date> deletedAt;
        TrackType trackType = TrackType::audio;
        std::uint8_t midiChannel = 0;
        std::uint8_t midiProgram = 0;
        bool isMuted = false;
        bool isSolo = false;
        TrackColor color = TrackColor::cyan;
        // Optional: no key when empty, and a missing or null key reads as empty.
        std::optional<Uuid> instrumentPluginID;

        bool isActive() const { return !deletedAt; }
        bool isMIDI() const { return trackType == TrackType::midi; }

        // Older writers left several keys out; they read as these defaults.
        static constexpr auto fields() {
            // Entries with a third argument take that value when the key is missing or null; of
            // the rest, deletedAt and instrumentPluginID are optional and all others must be
            // present.
            return std::tuple{field("id", &Track::id),
                              field("songID", &Track::songID),
                              field("name", &Track::name),
                              field("order", &Track::order),
                              field("volume", &Track::volume),
                              field("pan", &Track::pan, 0.0),
                              field("createdAt", &Track::createdAt),
                              field("deletedAt", &Track::deletedAt),
                              field("trackType", &Track::trackType, TrackType::audio),
                              field("midiChannel", &Track::midiChannel, std::uint8_t{0}),
                              field("midiProgram", &Track::midiProgram, std::uint8_t{0}),
                              field("isMuted", &Track::isMuted, false),
                              field("isSolo", &Track::isSolo, false),
                              field("color", &Track::color, TrackColor::cyan),
                              field("instrumentPluginID", &Track::instrumentPluginID)};
        }
    };

    struct Take {
        Uuid id;
        Uuid trackID;
        std::string name;
        double startTime = 0.0;

        static constexpr auto fields() {
            return std::tuple{field("id", &Take::id), field("trackID", &Take::trackID),
                              field("name", &Take::name), field("startTime", &Take::startTime)};
        }
    };

    struct Clip {
        Uuid id;
        Uuid takeID;
        double startTime = 0.0;
        double duration = 0.0;
        bool isMuted = false;
        std::optional<Date> deletedAt;

        bool isActive() const { return !deletedAt; }

        static constexpr auto fields() {
            return std::tuple{field("id", &Clip::id),
                              field("takeID", &Clip::takeID),
                              field("startTime", &Clip::startTime),
                              field("duration", &Clip::duration),
                              field("isMuted", &Clip::isMuted),
                              field("deletedAt", &Clip::deletedAt)};
        }
    };

    struct Fragment {
        Uuid id;
        Uuid clipID;
        std::string audioFileURL; // a bare file name inside the song's audio folder
        double offsetInClip = 0.0;
        double duration = 0.0;

        static constexpr auto fields() {
            return std::tuple{field("id", &Fragment::id), field("clipID", &Fragment::clipID),
                              field("audioFileURL", &Fragment::audioFileURL),
                              field("offsetInClip", &Fragment::offsetInClip),
                              field("duration", &Fragment::duration)};
        }
    };

    // An empty song writes no "song" key.
    std::optional<Song> song;
    UuidMap<Track> tracks;
    UuidMap<Take> takes;
    UuidMap<Clip> clips;
    UuidMap<Fragment> fragments;
    // Written as a flat [trackID, takeID, ...] array, like every UUID dictionary.
    UuidMap<Uuid> selectedTakes; // track id -> take id
    UuidMap<Plugin> plugins;
    UuidMap<MIDIClip> midiClips;
    UuidMap<MIDINote> midiNotes;

    // Keys of the state's JSON object; each dictionary in it is a flat key/value array sorted by
    // key.
    static constexpr auto fields() {
        using S = ProjectState;
        return std::tuple{field("song", &S::song),           field("tracks", &S::tracks),
                          field("takes", &S::takes),         field("clips", &S::clips),
                          field("fragments", &S::fragments), field("selectedTakes", &S::selectedTakes),
                          field("plugins", &S::plugins),     field("midiClips", &S::midiClips),
                          field("midiNotes", &S::midiNotes)};
    }

    // The only way an edit changes a state. Never fails: an event whose target is missing changes nothing.
    void apply(const DAWEvent& event);

    // Each view returns a copy of the matching entries; active means deletedAt is empty.
    UuidMap<Track> activeTracks() const;
    UuidMap<Track> deletedTracks() const;
    UuidMap<Track> activeAudioTracks() const;
    UuidMap<Track> activeMIDITracks() const;
    UuidMap<Clip> activeClips() const;
    UuidMap<Clip> deletedClips() const;
    UuidMap<MIDIClip> activeMIDIClips() const;
    UuidMap<MIDIClip> deletedMIDIClips() const;
    std::vector<Plugin> effectPlugins(const Uuid& trackID) const; // order >= 0, ascending
    std::vector<Plugin> masterPlugins() const;                    // order ascending
    std::vector<MIDINote> notesForClip(const Uuid& midiClipID) const;
    std::vector<MIDIClip> midiClipsForTake(const Uuid& takeID) const;
};

} // namespace qv
