#pragma once

// The history views' rules, free of any toolkit: which commits the history sheet lists, the flags
// and texts of a card, the tag-name rules, the graph viewer's zoom, and the detail panel's texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vcs/CommitDAG.h"

namespace qv {

// ---- history sheet ----

enum class CommitFilterOption { tagged, all };
// "Tagged", "All"; the filter control shows them in this order.
std::string_view rawValue(CommitFilterOption option);
std::optional<CommitFilterOption> commitFilterOption(std::string_view rawValue);
inline constexpr CommitFilterOption allCommitFilterOptions[] = {CommitFilterOption::tagged, CommitFilterOption::all};

// The current branch's history, head first, each commit after everything reached only through its
// later parents; only tagged commits for `tagged`. Empty without a current branch.
std::vector<Commit> filteredCommits(const CommitDAG& dag, CommitFilterOption filter);
// The same list as positions in the graph's index: nothing is copied.
std::vector<CommitDAG::Position> filteredPositions(const CommitDAG& dag, CommitFilterOption filter);
// The positions of tagged commits among `positions`, in their order.
std::vector<CommitDAG::Position> taggedPositions(const CommitDAG& dag, std::vector<CommitDAG::Position> positions);
// Each tagged commit's tag names, sorted, keyed by the commit's hash.
using TagNamesByCommit = std::unordered_map<std::string, std::vector<std::string>>;
TagNamesByCommit tagNamesByCommit(const CommitDAG& dag);

struct CardFlags {
    bool isHead = false;       // the head of the current branch
    bool isCheckedOut = false; // the commit the song screen shows
    friend bool operator==(const CardFlags&, const CardFlags&) = default;
};
CardFlags cardFlags(const CommitID& commit, const std::optional<Branch>& currentBranch,
                    const std::optional<CommitID>& checkedOut);

// The one button of a card. The head's card returns to the head rather than checking it out as an
// older commit, so the song is never left read-only at its own head.
enum class CardAction { none, checkout, returnToHead };
CardAction cardAction(const CardFlags& flags);
std::string_view cardActionTitle(const CardFlags& flags); // "", "Checkout", "Return to HEAD"

// The first 20 hash characters and "...".
std::string abbreviatedHash(const CommitID& id);
// Each parent's first 8 characters, joined with ", ".
std::string parentList(const Commit& commit);
// "0 events", "1 event", "12 events".
std::string eventCountText(std::size_t count);

// The name trimmed of white space and line breaks at both ends (Unicode spaces included).
std::string trimmedTagName(std::string_view name);
// Why a trimmed name cannot become a tag, or none when it can. Tag names become log lines and URL
// segments: empty names, names in use, control characters, "." and "..", more than 255 bytes, and
// what the sync cannot send (syncNameProblem) are refused.
std::optional<std::string> tagNameRefusal(std::string_view trimmedName, const CommitDAG& dag);

// ---- graph viewer ----

inline constexpr double minZoom = 0.5, maxZoom = 3.0;
double clampZoom(double scale); // NaN gives 1
inline double zoomedOut(double scale) { return clampZoom(scale - 0.25); }
inline double zoomedIn(double scale) { return clampZoom(scale + 0.25); }
// A pinch sets the zoom to its magnification from the gesture's start, relative to 100 %.
inline double pinchZoom(double magnification) { return clampZoom(magnification); }
// The whole percentage, truncated: "123%" for 1.2399.
std::string zoomPercentText(double scale);

// The first 7 hash characters (all when shorter).
std::string shortHash(const CommitID& id);
// The tooltip of a node: the message, or "Commit " and the short hash when it is empty.
std::string nodeToolTip(const Commit& commit);

// ---- detail panel ----

inline constexpr std::size_t detailEventRows = 5;
// "+ 3 more changes" for 8 events; none up to 5.
std::optional<std::string> moreChangesText(std::size_t eventCount);
// Medium date and short time in the locale and time zone given (empty: the process defaults).
std::string commitDateText(Date date, const std::string& locale = {}, const std::string& timeZone = {});

} // namespace qv
