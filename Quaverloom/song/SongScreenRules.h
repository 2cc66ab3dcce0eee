#pragma once

// The song screen's rules, free of Qt so they are tested without a display: what is enabled, what
// is read-only, which banner shows, how levels and gains map onto meters and faders, and the texts
// the screen derives from the song. Widgets only ask these and draw the answers.

#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "collab/SharedSongs.h"
#include "model/Date.h"
#include "model/ProjectState.h"
#include "vcs/MergeTypes.h"

namespace qv {

// ---- transport ----

// What the transport reads of the song; `isPaused` is the audio engine's paused flag.
struct TransportInputs {
    bool isLoaded = false;
    bool isPlaying = false;
    bool isPaused = false;
    bool isRecording = false;
    bool isCountingIn = false;
    bool hasContent = false;      // fragments or MIDI notes
    bool hasArmedTracks = false;
    bool hasActiveTracks = false;
    bool isEditingRestricted = false;
};

struct TransportButtons {
    bool stopEnabled = false;
    bool playEnabled = false;
    bool recordShown = false;
    bool recordEnabled = false;
    bool showArmHint = false; // "Arm a track to enable recording"
    bool showRecordingError = false;
};

// The full strip above the track list.
TransportButtons transportButtons(const TransportInputs& in);
// The compact row of the timeline pane: Stop also needs a loaded song; otherwise as the strip
// (Stop is disabled while recording or counting in there too).
TransportButtons compactTransportButtons(const TransportInputs& in);

enum class PlayAction { none, pause, resume, play };
// What Play/Pause (when enabled) does.
PlayAction playAction(const TransportInputs& in);
// The space bar: the Play/Pause rule, and nothing while disabled.
PlayAction spaceBarAction(const TransportInputs& in);

// ---- read-only rule and banners ----

struct ReadOnlyInputs {
    bool hasUnknownEvents = false;
    bool hasCheckedOutCommit = false;
    std::optional<AccessLevel> sharedAccess; // none: the user's own song
    bool isMainBranchProtected = false;
    std::optional<std::string> currentBranchCreatorID; // none: no current branch
    std::string userID;
};

// Unknown events, then an older commit being viewed (own and shared songs alike, so a shared song's
// edits never land on a head the user does not see), then branch protection, then access "read".
bool isEditingRestricted(const ReadOnlyInputs& in);

// A song shared with the user to read only says so, and offers nothing the server would refuse:
// no branch, no revert; only the way back from an older version, which changes nothing anywhere.
enum class Banner { none, olderVersion, protectedBranch, readOnly };
Banner bannerFor(const ReadOnlyInputs& in);

// ---- meters and faders ----

// (x + 60) / 60 limited to 0...1; NaN counts as 1.
double meterRatio(float decibels);
enum class PeakColor { none, green, yellow, red };
PeakColor peakColor(double peakRatio);

double gainToDB(double gain);
double dbToGain(double decibels);
// "-∞ dB" at or below -60, else "%.0f dB".
std::string faderReadout(double decibels);
// The level a pointer at y (0 at the top) of an area h high selects.
double faderDragDB(double y, double height);
// Geometry of the drawn fader: the knob centre's distance from the top and the level bar's height.
struct FaderGeometry {
    double knobCentreY = 0;
    double levelHeight = 0;
};
FaderGeometry faderGeometry(double decibels, double height);

// A fader drag: previews while it moves, then writes the value once and commits once. A press
// without movement counts as a drag.
class FaderDrag {
public:
    std::function<void(double gain)> onPreview;
    std::function<void(double gain)> write; // the binding
    std::function<void()> onCommit;
    bool isDisabled = false;

    void move(double y, double height);
    // A key press: `steps` whole decibels up (or down) from what the fader shows, within -60 to +6.
    // A burst of presses is one drag, ended by end(); a press that cannot move the fader starts none.
    void step(int steps, double boundGain);
    void end();
    bool isDragging() const { return isDragging_; }
    double dragDB() const { return dragDB_; }
    // What the fader shows: the drag while dragging, else the bound gain.
    double currentDB(double boundGain) const { return isDragging_ ? dragDB_ : gainToDB(boundGain); }

private:
    bool isDragging_ = false;
    double dragDB_ = 0;
};

// The master strip's effects label: "FX", the one plug-in's name, or "<n> FX".
std::string effectsLabel(const std::vector<Plugin>& masterPlugins);

// ---- lists ----

// Active tracks by order, stable over the id order the map has none of.
std::vector<ProjectState::Track> mixerOrder(const ProjectState& state);
// Deleted tracks, newest deletion first; a track without a date counts as infinitely old.
std::vector<ProjectState::Track> deletedTracksNewestFirst(const ProjectState& state);

// "Deleted" time: the relative phrase of ICU's formatter with short units in `locale` ("" for the
// default), or empty when there is no date.
std::string deletedTimeText(const std::optional<Date>& deletedAt, Date now, const std::string& locale = {});

struct MissingPlugin {
    Plugin plugin;
    std::optional<std::string> trackLabel; // "Master", the track's name, or none
};
struct MissingPlugins {
    std::vector<MissingPlugin> instruments;
    std::vector<MissingPlugin> effects;
};
// Ids without a plug-in in the state are skipped; instruments have a negative order.
MissingPlugins groupMissingPlugins(const std::unordered_set<Uuid>& unavailable, const ProjectState& state);

// The sheet opens when the set goes from empty to non-empty.
bool opensMissingPluginsSheet(bool wasEmpty, bool isEmpty);

// ---- song texts ----

// "%.0f BPM", rounded as the library and the header show it.
std::string songTempoText(double tempo);

// "Shared by " + name, else e-mail, else "Unknown".
std::string sharedByText(const SharedSongInfo& info);

// The typed name matches under canonical equivalence; no trimming, no case folding.
bool deleteNameMatches(const std::string& typed, const std::string& songName);
bool showsDeleteMismatch(const std::string& typed, const std::string& songName);

// A progress report's fraction (`done`: the steps done, with the share of the next one); 0 when
// the total is below 1.
double exportFraction(double done, long long total);

// "Isolating vocals 42%": the progress times 100, truncated.
std::string isolationProgressText(double progress);
// "Could not isolate vocals: " and the failure's description.
std::string isolationFailureText(const std::string& description);

// The name of the next default track: "Audio 3", "MIDI 4".
std::string defaultTrackName(bool midi, int counter);

// The status line of a refused merge: "Merge failed: " and what went wrong, in words.
std::string mergeFailedText(MergeError error);

} // namespace qv
