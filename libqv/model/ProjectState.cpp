/*
 * Implements the non-inline parts of the song model: conversions between the track enums and their
 * names and colour components, the plugin description hash, beat and second conversions, note
 * names, and the filtered and sorted views over a ProjectState's dictionaries. The views copy
 * matching entries out, so callers get snapshots that later edits to the state do not change.
 * Sorted views order by an explicit key because the dictionaries have no order of their own.
 */
#include "ProjectState.h"

#include <algorithm>
#include <random>

namespace qv {

namespace {
// All three tables are indexed by the TrackColor enumerator's value, so each must stay in the
// enum's declaration order; toString, rgbComponents and trackColorFromString depend on it.
constexpr std::array<std::string_view, 8> colorNames = {"cyan",  "magenta", "yellow", "orange",
                                                        "green", "pink",    "purple", "teal"};
constexpr std::array<RGB, 8> colorComponents = {RGB{0.0, 0.9, 1.0}, RGB{1.0, 0.3, 0.7}, RGB{1.0, 0.9, 0.2},
                                                RGB{1.0, 0.5, 0.2}, RGB{0.3, 0.9, 0.4}, RGB{1.0, 0.5, 0.8},
                                                RGB{0.7, 0.4, 1.0}, RGB{0.2, 0.8, 0.7}};
constexpr std::array<TrackColor, 8> colors = {TrackColor::cyan,   TrackColor::magenta, TrackColor::yellow,
                                              TrackColor::orange, TrackColor::green,   TrackColor::pink,
                                              TrackColor::purple, TrackColor::teal};

// Copies each entry that passes pred, keeping its key.
template <class T, class Pred> UuidMap<T> filtered(const UuidMap<T>& map, Pred pred) {
    UuidMap<T> out;
    for (const auto& [key, value] : map)
        if (pred(value)) out.emplace(key, value);
    return out;
}

template <class T, class Pred, class Key> std::vector<T> sortedBy(const UuidMap<T>& map, Pred pred, Key key) {
    std::vector<T> out;
    for (const auto& [id, value] : map)
        if (pred(value)) out.push_back(value);
    // A NaN key (possible only for states built in memory) sorts last instead of breaking the order.
    std::stable_sort(out.begin(), out.end(), [&](const T& a, const T& b) {
        const auto ka = key(a), kb = key(b);
        return ka < kb || (ka == ka && kb != kb);
    });
    return out;
}
} // namespace

std::string_view toString(TrackType type) {
    // Any value other than midi is named "audio".
    return type == TrackType::midi ? "midi" : "audio";
}

std::optional<TrackType> trackTypeFromString(std::string_view text) {
    if (text == "audio") return TrackType::audio;
    if (text == "midi") return TrackType::midi;
    return std::nullopt;
}

std::string_view toString(TrackColor color) {
    return colorNames[static_cast<std::size_t>(color)];
}

// Matching is exact and case-sensitive: "Cyan" gives no colour.
std::optional<TrackColor> trackColorFromString(std::string_view text) {
    for (std::size_t i = 0; i < colorNames.size(); ++i)
        if (colorNames[i] == text) return colors[i];
    return std::nullopt;
}

RGB rgbComponents(TrackColor color) {
    return colorComponents[static_cast<std::size_t>(color)];
}
const std::array<TrackColor, 8>& allTrackColors() {
    return colors;
}

TrackColor randomTrackColor() {
    // One engine per thread, seeded once from std::random_device, so threads share no generator
    // state; each of the 8 colours is equally likely.
    thread_local std::mt19937 engine{std::random_device{}()};
    return colors[std::uniform_int_distribution<std::size_t>(0, colors.size() - 1)(engine)];
}

std::size_t PluginComponentDescription::hash() const {
    // Multiplies by 1000003 and xors in each 32-bit part; unsigned size_t arithmetic wraps, and
    // the order of mixing means swapping type and subtype generally changes the hash.
    std::size_t h = componentType;
    h = h * 1000003u ^ componentSubType;
    h = h * 1000003u ^ componentManufacturer;
    return h;
}

MIDIClip MIDIClip::fromSeconds(Uuid id, Uuid takeID, double startSeconds, double durationSeconds,
                               double tempo, bool isMuted, std::optional<Date> deletedAt) {
    // Beats are seconds divided by seconds per beat: at 120 bpm a beat lasts 0.5 s, so a start of
    // 3 s gives startBeat 6.
    const double secondsPerBeat = 60.0 / tempo;
    return MIDIClip{id,      takeID,   startSeconds / secondsPerBeat, durationSeconds / secondsPerBeat,
                    isMuted, deletedAt};
}

MIDINote MIDINote::fromSeconds(Uuid id, Uuid clipID, std::uint8_t pitch, std::uint8_t velocity,
                               std::uint8_t channel, double startSeconds, double durationSeconds,
                               double tempo) {
    const double secondsPerBeat = 60.0 / tempo;
    return MIDINote{
        id,     clipID, pitch, velocity, startSeconds / secondsPerBeat, durationSeconds / secondsPerBeat,
        channel};
}

std::string MIDINote::noteName() const {
    static constexpr std::array<const char*, 12> names = {"C",  "C#", "D",  "D#", "E",  "F",
                                                          "F#", "G",  "G#", "A",  "A#", "B"};
    // The octave is pitch / 12 - 1: pitch 127 gives "G" and 10 - 1, so "G9".
    return std::string(names[pitch % 12]) + std::to_string(pitch / 12 - 1);
}

UuidMap<ProjectState::Track> ProjectState::activeTracks() const {
    return filtered(tracks, [](const Track& t) { return t.isActive(); });
}
UuidMap<ProjectState::Track> ProjectState::deletedTracks() const {
    return filtered(tracks, [](const Track& t) { return !t.isActive(); });
}
UuidMap<ProjectState::Track> ProjectState::activeAudioTracks() const {
    return filtered(tracks, [](const Track& t) { return t.isActive() && t.trackType == TrackType::audio; });
}
UuidMap<ProjectState::Track> ProjectState::activeMIDITracks() const {
    return filtered(tracks, [](const Track& t) { return t.isActive() && t.trackType == TrackType::midi; });
}
UuidMap<ProjectState::Clip> ProjectState::activeClips() const {
    return filtered(clips, [](const Clip& c) { return c.isActive(); });
}
UuidMap<ProjectState::Clip> ProjectState::deletedClips() const {
    return filtered(clips, [](const Clip& c) { return !c.isActive(); });
}
UuidMap<MIDIClip> ProjectState::activeMIDIClips() const {
    return filtered(midiClips, [](const MIDIClip& c) { return c.isActive(); });
}
UuidMap<MIDIClip> ProjectState::deletedMIDIClips() const {
    return filtered(midiClips, [](const MIDIClip& c) { return !c.isActive(); });
}

// Plugins with a negative order are left out of a track's effect chain.
std::vector<Plugin> ProjectState::effectPlugins(const Uuid& trackID) const {
    return sortedBy(
        plugins, [&](const Plugin& p) { return p.trackID == trackID && p.order >= 0; },
        [](const Plugin& p) { return p.order; });
}

// Unlike effectPlugins there is no order filter: every plugin on the master track is returned,
// negative orders first.
std::vector<Plugin> ProjectState::masterPlugins() const {
    return sortedBy(
        plugins, [](const Plugin& p) { return p.isMaster(); }, [](const Plugin& p) { return p.order; });
}

// Notes carry no deletion mark, so every note of the clip is returned, earliest start first.
std::vector<MIDINote> ProjectState::notesForClip(const Uuid& midiClipID) const {
    return sortedBy(
        midiNotes, [&](const MIDINote& n) { return n.clipID == midiClipID; },
        [](const MIDINote& n) { return n.startBeat; });
}

// Deleted MIDI clips are skipped here, unlike notes in notesForClip.
std::vector<MIDIClip> ProjectState::midiClipsForTake(const Uuid& takeID) const {
    return sortedBy(
        midiClips, [&](const MIDIClip& c) { return c.isActive() && c.takeID == takeID; },
        [](const MIDIClip& c) { return c.startBeat; });
}

} // namespace qv
