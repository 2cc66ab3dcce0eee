/*
 * Turns sync state into what the views show: the sync indicator, a branch badge, relative times
 * and the sync status panel. presentIndicator picks one state by a fixed priority: not signed in,
 * unsaved work, offline, syncing, server unreachable, conflicts, pending, then error or synced.
 * For that state it sets symbol, text, color and identifier, and it builds help lines that end
 * with what the user can do. Every text goes through the Translate function, or stays the English
 * key when that function is empty. Counts fill the "%lld" of the translated text. presentPanel
 * lists each branch with presentBadge and offers push or pull from the main branch's state only.
 */
#include "sync/SyncStatusPresenter.h"

#include <cmath>

namespace qv {

namespace {

// An empty function keeps the key itself as the text.
std::string tr(const Translate& translate, const std::string& key) {
    return translate ? translate(key) : key;
}

// Puts a decimal number in place of the "%lld" of a translated text.
std::string withCount(std::string text, std::int64_t n) {
    // Only the first "%lld" is filled, so "%lld pending" with 3 gives "3 pending". A translation
    // without the placeholder comes back unchanged.
    const auto at = text.find("%lld");
    if (at != std::string::npos) text.replace(at, 4, std::to_string(n));
    return text;
}

} // namespace

IndicatorModel presentIndicator(const IndicatorInputs& in, const Translate& translate) {
    IndicatorModel m;
    const bool hasError = in.lastError.has_value();
    // An error whose text is the offline or unreachable label stays out of the final label, since
    // those states have rows of their own; it still makes the identifier syncStatus_error.
    const bool showsError = hasError && *in.lastError != "Offline" && *in.lastError != "Server unreachable";
    std::vector<std::string> help;
    bool listsWaiting = false;
    if (!in.isConfigured) {
        m.symbol = SyncSymbol::icloudSlash;
        m.text = tr(translate, "Not signed in");
        m.color = SyncColor::secondaryStyle;
        m.identifier = "syncStatus_notConfigured";
        help = {tr(translate, "Sync is off: your songs are kept on this computer only."),
                tr(translate, "Sign in to sync them with your account.")};
    } else if (in.unstoredOps > 0) {
        // Before all else: this work is lost if the program ends now, whatever the network does.
        m.symbol = SyncSymbol::exclamationmarkTriangleFill;
        m.text = withCount(tr(translate, "%lld not saved to disk"), in.unstoredOps);
        m.singleLine = true;
        m.color = SyncColor::red;
        m.identifier = "syncStatus_unstored";
        help = {in.unstoredOps == 1
                    ? tr(translate, "1 change to sync could not be saved to disk: it is lost if Quaverloom quits now.")
                    : withCount(tr(translate, "%lld changes to sync could not be saved to disk: they are lost if "
                                              "Quaverloom quits now."),
                                in.unstoredOps),
                tr(translate, "Free some disk space: what waits is saved and sent as soon as the disk takes it.")};
    } else if (!in.isOnline) {
        m.symbol = SyncSymbol::wifiSlash;
        m.text = tr(translate, "Offline");
        m.color = SyncColor::red;
        m.identifier = "syncStatus_offline";
        help = {tr(translate, "There is no network connection. Your changes are kept and sent once it is back."),
                tr(translate, "Check the network connection.")};
        // Only the offline, syncing, unreachable and pending states list what waits; each of them
        // has exactly two help lines, the last being the action.
        listsWaiting = true;
    } else if (in.isSyncing) {
        m.showsProgress = true;
        // A phase given by the orchestrator is shown as it is, untranslated.
        m.text = in.syncPhase ? *in.syncPhase : tr(translate, "Syncing...");
        m.color = SyncColor::secondaryStyle;
        m.identifier = "syncStatus_syncing";
        help = {tr(translate, "Your songs are being synced with the server."),
                tr(translate, "Keep working; nothing needs doing.")};
        listsWaiting = true;
    } else if (!in.isServerReachable) {
        m.symbol = SyncSymbol::icloudSlash;
        m.text = tr(translate, "Server unreachable");
        m.color = SyncColor::orange;
        m.identifier = "syncStatus_serverUnreachable";
        help = {tr(translate, "The sync server does not answer. Your changes are kept and sent once it does."),
                tr(translate, "Click to try again.")};
        listsWaiting = true;
    } else if (!in.conflicts.empty()) {
        // Before queued work and errors: nothing of these songs reaches the server until the user
        // chooses, and only the user can.
        m.symbol = SyncSymbol::arrowTriangleBranch;
        // Short enough for the name to show in a narrow sidebar; the tooltip says it in full.
        m.text = in.conflicts.size() == 1 ? tr(translate, "Conflict:") + " " + in.conflicts.back()
                                          : withCount(tr(translate, "%lld conflicts to resolve"),
                                                      static_cast<std::int64_t>(in.conflicts.size()));
        m.singleLine = true;
        m.color = SyncColor::orange;
        m.identifier = "syncStatus_conflicts";
        for (const auto& name : in.conflicts)
            help.push_back(name + ": " + tr(translate, "conflict to resolve"));
        help.push_back(tr(
            translate, "Changes made here and on the server clash. Open the song to choose what to keep."));
        help.push_back(tr(translate, "Click to sync again."));
    } else if (in.pendingOps >= 1) {
        m.symbol = SyncSymbol::arrowTriangle2Circlepath;
        m.text = withCount(tr(translate, "%lld pending"), in.pendingOps);
        m.color = SyncColor::orange;
        m.identifier = "syncStatus_pending";
        help = {in.pendingOps == 1 ? tr(translate, "1 change waits to be sent.")
                                   : withCount(tr(translate, "%lld changes wait to be sent."), in.pendingOps),
                tr(translate, "Click to sync now.")};
        listsWaiting = true;
    } else {
        // The identifier counts any error, the label only one that rows 2 and 4 do not show.
        m.identifier = hasError ? "syncStatus_error" : "syncStatus_synced";
        if (showsError) {
            m.symbol = SyncSymbol::exclamationmarkTriangleFill;
            m.text = *in.lastError;
            m.singleLine = true;
            m.color = SyncColor::red;
            help = {*in.lastError, tr(translate, "Click to try again.")};
        } else {
            m.symbol = SyncSymbol::arrowClockwiseIcloudFill;
            m.text = tr(translate, "Synced");
            m.color = SyncColor::green;
            help = {tr(translate, "All your songs are synced."), tr(translate, "Click to refresh from the server.")};
        }
    }
    if (listsWaiting && !in.waiting.empty()) {
        // Between what the state means and what to do: what holds work back and why.
        constexpr std::size_t shown = 5;
        std::vector<std::string> lines{tr(translate, "Waiting:")};
        for (std::size_t i = 0; i < in.waiting.size() && i < shown; ++i) lines.push_back(in.waiting[i]);
        if (in.waiting.size() > shown)
            lines.push_back(withCount(tr(translate, "and %lld more"), std::int64_t(in.waiting.size() - shown)));
        // The lines go before the last help line, so the action stays last. With 7 waiting,
        // "Waiting:", five names and "and 2 more" come in front of the action line.
        help.insert(help.end() - 1, lines.begin(), lines.end());
    }
    // The indicator can be clicked only when signed in, online and not syncing, whatever state was
    // picked; the unsaved-work state is also disabled while offline.
    m.enabled = in.isConfigured && in.isOnline && !in.isSyncing;
    // Lines are joined with newlines, with none at the start or the end.
    for (const auto& line : help) m.helpText += (m.helpText.empty() ? "" : "\n") + line;
    return m;
}

BadgeModel presentBadge(const BranchSyncState& state) {
    using S = BranchSyncState;
    // A state that matches none of the checks below keeps the question mark; the text is always
    // the state's own.
    BadgeModel b{SyncSymbol::questionmark, state.displayText(), SyncColor::secondarySystem};
    if (state.is<S::ahead>()) b = {SyncSymbol::arrowUp, b.text, SyncColor::blue};
    else if (state.is<S::behind>()) b = {SyncSymbol::arrowDown, b.text, SyncColor::orange};
    else if (state.is<S::diverged>()) b = {SyncSymbol::arrowUpArrowDown, b.text, SyncColor::red};
    else if (state.is<S::synced>()) b = {SyncSymbol::checkmark, b.text, SyncColor::green};
    else if (state.is<S::noRemote>()) b = {SyncSymbol::cloudFill, b.text, SyncColor::secondarySystem};
    else if (state.is<S::remoteOnly>()) b = {SyncSymbol::arrowDown, b.text, SyncColor::orange};
    return b;
}

std::string relativeTime(Date then, Date now, const Translate& translate) {
    const double elapsed = now.secondsSince2001 - then.secondsSince2001;
    // Under five seconds, a negative gap (then later than now) or a non-finite one reads "now".
    if (!std::isfinite(elapsed) || elapsed < 5) return tr(translate, "now");
    const struct {
        double seconds;
        const char* one;
        const char* many;
    } units[] = {{86400, "1 day ago", "%lld days ago"},
                 {3600, "1 hour ago", "%lld hours ago"},
                 {60, "1 minute ago", "%lld minutes ago"},
                 {1, "1 second ago", "%lld seconds ago"}};
    for (const auto& unit : units) {
        if (elapsed < unit.seconds) continue;
        // The largest unit the gap reaches is used, rounded down. For example, 7300 seconds gives
        // "2 hours ago" and 90000 gives "1 day ago".
        const double count = std::floor(elapsed / unit.seconds);
        // A count this large falls through to "now".
        if (count > 1e12) break; // checked before the conversion below
        const auto n = static_cast<std::int64_t>(count);
        return n == 1 ? tr(translate, unit.one) : withCount(tr(translate, unit.many), n);
    }
    // Since elapsed is at least five here, the seconds unit always matches. Only the break above
    // reaches this line.
    return tr(translate, "now");
}

PanelModel presentPanel(const PanelInputs& in, Date now, const Translate& translate) {
    PanelModel m;
    m.title = tr(translate, "Sync Status");
    m.statusText = in.status.description();
    const bool active = in.status.isActive();
    m.showsProgress = active;
    // std::map orders UTF-8 keys bytewise, which is the order of their Unicode scalar values.
    for (const auto& [name, state] : in.branchStates)
        m.rows.push_back({name, presentBadge(state)});
    if (in.lastFetchDate)
        m.lastFetched = tr(translate, "Last fetched:") + " " + relativeTime(*in.lastFetchDate, now, translate);
    // Fetch is always offered and is disabled while the status is active, as push and pull are.
    m.buttons.push_back({PanelModel::Action::fetch, tr(translate, "Fetch"), SyncSymbol::arrowDownCircle, false, !active});
    // Push and pull follow the main branch alone; without one, only Fetch is offered.
    const auto main = in.branchStates.find(std::string(mainBranchName));
    if (main != in.branchStates.end() && main->second.needsPush())
        m.buttons.push_back({PanelModel::Action::push, tr(translate, "Push"), SyncSymbol::arrowUpCircle, true, !active});
    if (main != in.branchStates.end() && main->second.needsPull())
        m.buttons.push_back(
            {PanelModel::Action::pull, tr(translate, "Pull"), SyncSymbol::arrowDownCircleFill, true, !active});
    m.error = in.lastError;
    return m;
}

} // namespace qv
