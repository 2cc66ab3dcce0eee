#pragma once

// What the sync status views show, decided without Qt: the toolbar indicator and the panel of one
// song's commit sync. The widgets only draw these models.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Date.h"
#include "sync/SyncTypes.h"

namespace qv {

enum class SyncSymbol {
    icloudSlash,
    wifiSlash,
    arrowTriangle2Circlepath,
    exclamationmarkTriangleFill,
    arrowClockwiseIcloudFill,
    arrowDownCircle,
    arrowUpCircle,
    arrowDownCircleFill,
    arrowTriangleBranch,
    arrowUp,
    arrowDown, // behind and remote only
    arrowUpArrowDown,
    checkmark,
    cloudFill,
    questionmark,
};

enum class SyncColor {
    secondaryStyle,  // the dimmed level of the current foreground
    secondarySystem, // the system's secondary label colour
    red,
    orange,
    green,
    blue,
};

// The fixed steps a sync of all songs names in its phase; between them it names each song in turn
// ("Syncing <name>..."). Shown verbatim.
inline constexpr std::string_view kDiscoveringSongsPhase = "Discovering songs...";
inline constexpr std::string_view kSyncingFragmentsPhase = "Syncing fragments...";

// Looks up the translation of a fixed text; texts from data are never passed through it.
using Translate = std::function<std::string(const std::string& key)>;

struct IndicatorInputs {
    bool isConfigured = false;
    bool isOnline = false;
    bool isServerReachable = false;
    bool isSyncing = false;
    std::int64_t pendingOps = 0;
    std::optional<std::string> lastError;
    std::optional<std::string> syncPhase;
    std::int64_t unstoredOps = 0; // queued work not yet stored on disk
    // Why queued work waits: the reasons of entries that failed and wait to be tried again, each
    // once (a file that is away names the song and the file).
    std::vector<std::string> waiting;
    // The songs whose changes clash with the server's and wait for the user's choice, by name, the
    // latest last.
    std::vector<std::string> conflicts;
};

struct IndicatorModel {
    std::optional<SyncSymbol> symbol; // none while the progress indicator shows
    bool showsProgress = false;
    std::optional<std::string> text;
    bool singleLine = false; // the error row cuts a long text to one line
    SyncColor color = SyncColor::secondaryStyle;
    std::string identifier;
    bool enabled = false;
    // What the state means and what to do, with the reasons of waiting work; lines apart by '\n'.
    std::string helpText;
};

IndicatorModel presentIndicator(const IndicatorInputs& in, const Translate& translate = {});

struct BadgeModel {
    SyncSymbol symbol;
    std::string text;
    SyncColor color;
};
BadgeModel presentBadge(const BranchSyncState& state);

struct PanelInputs {
    SyncStatus status;
    BranchStates branchStates;
    std::optional<Date> lastFetchDate;
    std::optional<std::string> lastError;
};

struct PanelModel {
    enum class Action { fetch, push, pull };
    struct Row {
        std::string branch;
        BadgeModel badge;
    };
    struct Button {
        Action action;
        std::string title;
        SyncSymbol symbol;
        bool prominent = false;
        bool enabled = false;
    };
    std::string title;
    std::string statusText;
    bool showsProgress = false;
    std::vector<Row> rows; // names in Unicode scalar order
    std::optional<std::string> lastFetched; // "Last fetched:" and the relative time
    std::vector<Button> buttons;
    std::optional<std::string> error;
};

PanelModel presentPanel(const PanelInputs& in, Date now, const Translate& translate = {});

// "now", "5 seconds ago", "1 minute ago", "3 hours ago", "2 days ago" (keys, translated).
std::string relativeTime(Date then, Date now, const Translate& translate = {});

} // namespace qv
