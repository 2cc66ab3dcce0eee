#pragma once

// Rules of the two conflict sheets: the selective merge's (Ours or Theirs per property, then
// "Apply with Resolutions") and the sync merge's (Keep Local or Accept Remote, then "Complete
// Merge").

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "history/merge/MergeSections.h"
#include "vcs/RemoteMergeConflictSet.h"

namespace qv {

// An action that must not run twice at once: a second tap while the first runs does nothing.
// The holder ends the run when its outcome is known (and may start again after a failure).
class RunGate {
public:
    bool tryBegin() {
        if (running_) return false;
        running_ = true;
        return true;
    }
    void end() { running_ = false; }
    bool running() const { return running_; }

private:
    bool running_ = false;
};

// The working copy of a selective merge's conflicts. Controls choose Ours or Theirs; nothing returns
// a conflict to pending. Apply hands out a copy of the list as it is at that moment, once.
class SelectiveMergeChoices {
public:
    explicit SelectiveMergeChoices(std::vector<Conflict> conflicts)
        : conflicts_(std::move(conflicts)) {}

    const std::vector<Conflict>& conflicts() const { return conflicts_; }
    void choose(std::size_t index, Conflict::ConflictResolution resolution);
    void keepAllOurs();
    void acceptAllTheirs();
    bool allChosen() const;
    bool canApply() const { return allChosen() && !applied_; }
    bool applied() const { return applied_; }
    // The list with its choices, the first time it may be applied; nothing afterwards.
    std::optional<std::vector<Conflict>> apply();

private:
    std::vector<Conflict> conflicts_;
    bool applied_ = false;
};

// The sync conflict sheet's header: "2 of 5 resolved" under a bar tinted green once all are.
struct ConflictProgress {
    std::size_t resolved = 0;
    std::size_t total = 0;
    bool shown = false; // no bar and no text without conflicts
    std::string text;
    Tint tint = Tint::blue;
};
ConflictProgress conflictProgress(const RemoteMergeConflictSet& set);

// "conflictCard_" and the position in the list (never the conflict's id).
std::string conflictCardID(std::size_t position);
// An option button's identifier: its own when given, else its label lower-cased without spaces.
std::string optionButtonID(std::string_view label, const std::optional<std::string>& accessibilityId = {});
// The symbol name of a conflict card's first row.
std::string_view conflictSymbol(const ConflictProperty& property);

} // namespace qv
