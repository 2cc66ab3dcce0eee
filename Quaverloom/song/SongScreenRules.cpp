/*
 * Pure rules that turn song screen state into what the screen shows and does: which transport
 * buttons are on and what play or the space bar does, whether editing is restricted and which
 * banner says why, conversions between gain, decibels, meter ratios and fader pixels, track list
 * orders, and short texts. The fader functions share one range, -60 dB (silence) to +6 dB, 66 dB
 * in all. FaderDrag is the only stateful part: move and step keep a pending decibel value and
 * preview it, and only end writes it and commits.
 */
#include "SongScreenRules.h"

#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "model/NumberText.h"
#include "model/Text.h"

namespace qv {

// ---- transport ----

namespace {
// Recording or counting in blocks stop and play, and turns the play button into no action.
bool busy(const TransportInputs& in) {
    return in.isRecording || in.isCountingIn;
}
bool canPlay(const TransportInputs& in) {
    return in.isLoaded && in.hasContent && !busy(in);
}
} // namespace

TransportButtons transportButtons(const TransportInputs& in) {
    TransportButtons b;
    b.stopEnabled = !busy(in);
    b.playEnabled = canPlay(in);
    b.recordShown = !in.isEditingRestricted;
    // While busy, record stays enabled even with no armed track; otherwise it needs an armed track
    // and no playback.
    b.recordEnabled = b.recordShown && (busy(in) || (in.hasArmedTracks && !in.isPlaying));
    b.showArmHint = !in.isEditingRestricted && !in.hasArmedTracks && in.hasActiveTracks;
    b.showRecordingError = !in.isEditingRestricted;
    return b;
}

TransportButtons compactTransportButtons(const TransportInputs& in) {
    TransportButtons b = transportButtons(in);
    // The compact bar also needs the song loaded for stop, and never shows the arm hint or the
    // recording error.
    b.stopEnabled = b.stopEnabled && in.isLoaded;
    b.showArmHint = false;
    b.showRecordingError = false;
    return b;
}

PlayAction playAction(const TransportInputs& in) {
    // Order matters: busy wins over playing, playing over paused, so a paused song that starts
    // counting in gets no action.
    if (busy(in)) return PlayAction::none;
    if (in.isPlaying) return PlayAction::pause;
    if (in.isPaused) return PlayAction::resume;
    return PlayAction::play;
}

PlayAction spaceBarAction(const TransportInputs& in) {
    // playAction does not check loading or content; the space bar adds them, so an empty song
    // ignores the key.
    return canPlay(in) ? playAction(in) : PlayAction::none;
}

// ---- read-only rule ----

namespace {
bool protectedAgainstUser(const ReadOnlyInputs& in) {
    // A branch with no known creator is never protected against the user.
    return in.sharedAccess && in.isMainBranchProtected && in.currentBranchCreatorID &&
           *in.currentBranchCreatorID != in.userID;
}
} // namespace

bool isEditingRestricted(const ReadOnlyInputs& in) {
    // A song with unknown events or a checked-out commit is restricted even when it is not shared;
    // an unshared song is otherwise never restricted.
    if (in.hasUnknownEvents) return true;
    if (in.hasCheckedOutCommit) return true;
    if (!in.sharedAccess) return false;
    if (protectedAgainstUser(in)) return true;
    return *in.sharedAccess == AccessLevel::read;
}

Banner bannerFor(const ReadOnlyInputs& in) {
    // Read access outranks an older version here, and unknown events get no banner of their own
    // although they restrict editing.
    if (in.sharedAccess == AccessLevel::read) return Banner::readOnly;
    if (in.hasCheckedOutCommit) return Banner::olderVersion;
    if (protectedAgainstUser(in)) return Banner::protectedBranch;
    return Banner::none;
}

// ---- meters and faders ----

double meterRatio(float decibels) {
    // -60 dB maps to 0 and 0 dB to 1, so -30 dB gives 0.5; NaN shows full.
    const double x = decibels;
    if (std::isnan(x)) return 1.0;
    return std::clamp((x + 60.0) / 60.0, 0.0, 1.0);
}

PeakColor peakColor(double p) {
    // The negated test also sends NaN to no colour.
    if (!(p > 0.01)) return PeakColor::none;
    if (p > 0.9) return PeakColor::red;
    if (p > 0.7) return PeakColor::yellow;
    return PeakColor::green;
}

double gainToDB(double gain) {
    // Gain at or below 0.001 (-60 dB) is silence; gain 0.5 gives about -6.02 dB; anything above +6
    // dB is clamped.
    if (!(gain > 0.001)) return -60.0;
    const double db = 20.0 * std::log10(gain);
    if (std::isnan(db)) return -60.0;
    return std::max(std::min(db, 6.0), -60.0);
}

double dbToGain(double decibels) {
    // -60 dB and below, and NaN, become zero gain, so -60 dB survives the trip back through
    // gainToDB.
    if (!(decibels > -60.0)) return 0.0;
    return std::pow(10.0, decibels / 20.0);
}

std::string faderReadout(double decibels) {
    // Rounded to whole decibels: -6.02 gives "-6 dB".
    if (!(decibels > -60.0)) return "-\u221e dB";
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.0f", decibels);
    return std::string(buffer) + " dB";
}

double faderDragDB(double y, double height) {
    if (!(height > 0)) return -60.0;
    // q is 1 at the top and 0 at the bottom; half height gives 0.5 × 66 - 60 = -27 dB, and a point
    // above the top clamps to +6 dB.
    const double q = 1.0 - y / height;
    if (!(q > 0)) return -60.0;
    return std::min(q, 1.0) * 66.0 - 60.0;
}

FaderGeometry faderGeometry(double decibels, double height) {
    // An 8 px inset at each end: height 116 at 0 dB gives travel 100, fill about 90.9, so about
    // 17.1 and 98.9.
    const double travel = height - 16.0;
    const double fill = (decibels + 60.0) / 66.0 * travel;
    return {travel - fill + 8.0, fill + 8.0};
}

void FaderDrag::move(double y, double height) {
    // A move only previews; nothing is written until end.
    if (isDisabled) return;
    isDragging_ = true;
    dragDB_ = faderDragDB(y, height);
    if (onPreview) onPreview(dbToGain(dragDB_));
}

void FaderDrag::step(int steps, double boundGain) {
    if (isDisabled || steps == 0) return;
    double from = currentDB(boundGain);
    // A gain stored from a whole decibel reads back a hair off it.
    if (std::abs(from - std::round(from)) < 1e-6) from = std::round(from);
    // To whole decibels: one step up from 3.5 dB is 4, one down 3.
    const double to = std::clamp(steps > 0 ? std::floor(from) + steps : std::ceil(from) + steps, -60.0, 6.0);
    // A step that lands where the fader already is, such as up at +6 dB, starts no drag, so end
    // then writes nothing.
    if (to == from && !isDragging_) return;
    isDragging_ = true;
    dragDB_ = to;
    if (onPreview) onPreview(dbToGain(dragDB_));
}

void FaderDrag::end() {
    // Without a move or step first, end neither writes nor commits.
    if (isDisabled || !isDragging_) return;
    if (write) write(dbToGain(dragDB_));
    isDragging_ = false;
    if (onCommit) onCommit();
}

std::string effectsLabel(const std::vector<Plugin>& plugins) {
    // No plugins read "FX", one reads its name, three read "3 FX".
    if (plugins.empty()) return "FX";
    if (plugins.size() == 1) return plugins.front().displayName;
    return std::to_string(plugins.size()) + " FX";
}

// ---- lists ----

namespace {
std::vector<ProjectState::Track> inIdOrder(const UuidMap<ProjectState::Track>& tracks) {
    std::vector<ProjectState::Track> out;
    out.reserve(tracks.size());
    for (const auto& [id, track] : tracks)
        out.push_back(track);
    // Sorting by id first gives later stable sorts a fixed tiebreak, independent of map iteration
    // order.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return out;
}
} // namespace

std::vector<ProjectState::Track> mixerOrder(const ProjectState& state) {
    auto tracks = inIdOrder(state.activeTracks());
    // By track order; tracks with equal order stay in id order.
    std::stable_sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
    return tracks;
}

std::vector<ProjectState::Track> deletedTracksNewestFirst(const ProjectState& state) {
    auto tracks = inIdOrder(state.deletedTracks());
    // Dated tracks come before undated ones, newest first; undated ones keep id order.
    std::stable_sort(tracks.begin(), tracks.end(), [](const auto& a, const auto& b) {
        if (!b.deletedAt) return a.deletedAt.has_value();
        if (!a.deletedAt) return false;
        return *a.deletedAt > *b.deletedAt;
    });
    return tracks;
}

std::string deletedTimeText(const std::optional<Date>& deletedAt, Date now, const std::string& locale) {
    if (!deletedAt) return {};
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    icu::RelativeDateTimeFormatter formatter(loc, nullptr, UDAT_STYLE_SHORT, UDISPCTX_CAPITALIZATION_NONE,
                                             status);
    if (U_FAILURE(status)) return {};
    // The largest unit that fits, as a platform formatter picks: seconds up to a minute, then
    // minutes, hours, days, weeks, months, years.
    const double delta = deletedAt->secondsSince2001 - now.secondsSince2001;
    // The delta is negative for a past deletion, so the numeric format reads as time ago: 90
    // minutes back is 5400 s, at least an hour, and trunc(-1.5) gives -1 hour.
    const double magnitude = std::fabs(delta);
    struct Unit {
        double seconds;
        URelativeDateTimeUnit unit;
    };
    static constexpr Unit units[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR}, {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                     {7.0 * 86400, UDAT_REL_UNIT_WEEK},   {86400, UDAT_REL_UNIT_DAY},
                                     {3600, UDAT_REL_UNIT_HOUR},          {60, UDAT_REL_UNIT_MINUTE}};
    // Under a minute the value stays in whole seconds.
    double value = std::trunc(delta);
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const auto& u : units)
        if (magnitude >= u.seconds) {
            value = std::trunc(delta / u.seconds);
            unit = u.unit;
            break;
        }
    icu::UnicodeString text;
    formatter.formatNumeric(value, unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

MissingPlugins groupMissingPlugins(const std::unordered_set<Uuid>& unavailable, const ProjectState& state) {
    MissingPlugins out;
    for (const auto& id : unavailable) {
        const auto it = state.plugins.find(id);
        // An unavailable id that is not among the song's plugins is skipped; a plugin whose track
        // is not found gets no label.
        if (it == state.plugins.end()) continue;
        MissingPlugin entry{it->second, std::nullopt};
        if (entry.plugin.isMaster()) {
            entry.trackLabel = "Master";
        } else if (const auto track = state.tracks.find(entry.plugin.trackID); track != state.tracks.end()) {
            entry.trackLabel = track->second.name;
        }
        (entry.plugin.order < 0 ? out.instruments : out.effects).push_back(std::move(entry));
    }
    return out;
}

bool opensMissingPluginsSheet(bool wasEmpty, bool isEmpty) {
    // Opens only when the first missing plugin appears, not again while the list merely changes.
    return wasEmpty && !isEmpty;
}

// ---- texts ----

std::string songTempoText(double tempo) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", tempo);
    return std::string(buffer) + " BPM";
}

std::string sharedByText(const SharedSongInfo& info) {
    if (info.ownerName) return "Shared by " + *info.ownerName;
    if (info.ownerEmail) return "Shared by " + *info.ownerEmail;
    return "Shared by Unknown";
}

bool deleteNameMatches(const std::string& typed, const std::string& songName) {
    // NFC so composed and decomposed forms of the same letters match.
    return normalizedNFC(typed) == normalizedNFC(songName);
}

bool showsDeleteMismatch(const std::string& typed, const std::string& songName) {
    // An empty field shows no mismatch.
    return !typed.empty() && !deleteNameMatches(typed, songName);
}

double exportFraction(double done, long long total) {
    // No total or a non-finite count gives 0; 3 of 4 gives 0.75, and overshoot is clamped to 1.
    if (total < 1 || !std::isfinite(done)) return 0.0;
    return std::clamp(done / static_cast<double>(total), 0.0, 1.0);
}

std::string isolationProgressText(double progress) {
    return "Isolating vocals " + integerText(progress * 100.0) + "%";
}

std::string isolationFailureText(const std::string& description) {
    return "Could not isolate vocals: " + description;
}

std::string defaultTrackName(bool midi, int counter) {
    return std::string(midi ? "MIDI " : "Audio ") + std::to_string(counter);
}

namespace {
const char* mergeFailureReason(MergeError error) {
    switch (error) {
    case MergeError::branchNotFound: return "the branch was not found";
    case MergeError::noCurrentBranch: return "no branch is open to merge into";
    case MergeError::noCommonAncestor: return "the two branches share no history";
    case MergeError::unresolvedConflicts: return "some conflicts are not resolved yet";
    case MergeError::staleConflictSet: return "the branch changed meanwhile; merge again";
    case MergeError::recordingInProgress: return "stop the recording first";
    }
    // Reached only by a value outside the listed errors.
    return "nothing was merged";
}
} // namespace

std::string mergeFailedText(MergeError error) {
    return std::string("Merge failed: ") + mergeFailureReason(error);
}

} // namespace qv
