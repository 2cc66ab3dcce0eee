/*
 * Tests the pure presenters that turn sync inputs into what the views show, with no widgets
 * involved. presentIndicator maps IndicatorInputs (sign-in, network, server, syncing, counts of
 * queued and unstored work, conflicts, last error, waiting reasons) to an IndicatorModel with
 * symbol, text, colour, identifier, enabled flag and tooltip text. presentPanel maps a SyncStatus,
 * per-branch states, the last fetch date and an error to a PanelModel of header, rows and buttons,
 * and presentBadge and relativeTime are checked on their own. Most tests are tables of cases, each
 * checked field by field and labelled with its description.
 */
#include <gtest/gtest.h>

#include "sync/SyncStatusPresenter.h"

namespace qv {
namespace {

using S = BranchSyncState;
using Sym = SyncSymbol;
using C = SyncColor;

// The all-well baseline: signed in, online and server reachable, every other field at its default,
// which presents as "Synced"; each case below changes only a few fields from here.
IndicatorInputs online() {
    IndicatorInputs in;
    in.isConfigured = in.isOnline = in.isServerReachable = true;
    return in;
}

// Catches: rows taken in the wrong order (an unconfigured or offline indicator that still shows
// syncing or pending, work kept in memory hidden behind the network's state, songs with conflicts
// shown as "Synced"), leftover "Offline"/"Server unreachable" shown as errors, a wrong identifier, a
// button enabled while it must not be, or a state without a text or a tooltip saying what it means
// and what to do.
TEST(IndicatorPresenter, NineRowsInOrder) {
    // symbol is optional because a syncing row shows a spinner (progress) in place of a symbol.
    struct Case {
        std::string what;
        IndicatorInputs in;
        std::optional<Sym> symbol;
        bool progress;
        std::optional<std::string> text;
        C color;
        std::string id;
        bool enabled;
    };
    // Copies the baseline and lets the case's lambda change it, so each row states only what
    // differs from all-well.
    auto with = [](auto change) {
        IndicatorInputs in = online();
        change(in);
        return in;
    };
    // Each row also sets fields that belong to lower rows, so a row passes only when its state
    // wins; for example "not configured" carries syncing, four queued and an error yet must show
    // "Not signed in". Exact "Offline" or "Server unreachable" errors show "Synced" but keep the
    // error identifier, while "offline" in lower case is a real error, and a negative pending
    // count counts as nothing queued.
    const Case cases[] = {
        {"not configured, even syncing with work queued",
         with([](auto& in) {
             in.isConfigured = false;
             in.isSyncing = true;
             in.pendingOps = 4;
             in.lastError = "x";
         }),
         Sym::icloudSlash, false, "Not signed in", C::secondaryStyle, "syncStatus_notConfigured", false},
        {"work not stored, even offline and syncing", with([](auto& in) {
             in.isOnline = false;
             in.isSyncing = true;
             in.pendingOps = 5;
             // Two unstored operations outrank being offline, syncing and an error text.
             in.unstoredOps = 2;
             in.lastError = "Offline";
         }),
         Sym::exclamationmarkTriangleFill, false, "2 not saved to disk", C::red,
         "syncStatus_unstored", false},
        {"offline while syncing", with([](auto& in) {
             in.isOnline = false;
             in.isSyncing = true;
         }),
         Sym::wifiSlash, false, "Offline", C::red, "syncStatus_offline", false},
        {"syncing with a phase", with([](auto& in) {
             in.isSyncing = true;
             in.syncPhase = "Syncing Demo...";
             // Syncing outranks an unreachable server.
             in.isServerReachable = false;
         }),
         std::nullopt, true, "Syncing Demo...", C::secondaryStyle, "syncStatus_syncing", false},
        {"syncing without a phase", with([](auto& in) { in.isSyncing = true; }), std::nullopt, true, "Syncing...",
         C::secondaryStyle, "syncStatus_syncing", false},
        {"unreachable with work queued", with([](auto& in) {
             in.isServerReachable = false;
             in.pendingOps = 3;
         }),
         Sym::icloudSlash, false, "Server unreachable", C::orange, "syncStatus_serverUnreachable", true},
        // A conflict needs the user: it shows over queued work and errors, never over "Synced".
        {"a song with conflicts, work queued and an error", with([](auto& in) {
             // A conflict outranks queued work and an error, but the later row shows syncing still
             // outranks it.
             in.conflicts = {"Duet"};
             in.pendingOps = 2;
             in.lastError = "Disk full";
         }),
         Sym::arrowTriangleBranch, false, "Conflict: Duet", C::orange, "syncStatus_conflicts", true},
        {"several songs with conflicts", with([](auto& in) { in.conflicts = {"Duet", "Solo", "Trio"}; }),
         Sym::arrowTriangleBranch, false, "3 conflicts to resolve", C::orange, "syncStatus_conflicts", true},
        {"conflicts while syncing", with([](auto& in) {
             in.conflicts = {"Duet"};
             in.isSyncing = true;
         }),
         std::nullopt, true, "Syncing...", C::secondaryStyle, "syncStatus_syncing", false},
        {"one pending", with([](auto& in) { in.pendingOps = 1; }), Sym::arrowTriangle2Circlepath, false,
         "1 pending", C::orange, "syncStatus_pending", true},
        {"negative count is nothing queued", with([](auto& in) { in.pendingOps = -2; }),
         Sym::arrowClockwiseIcloudFill, false, "Synced", C::green, "syncStatus_synced", true},
        {"leftover unreachable text", with([](auto& in) { in.lastError = "Server unreachable"; }),
         Sym::arrowClockwiseIcloudFill, false, "Synced", C::green, "syncStatus_error", true},
        {"leftover offline text", with([](auto& in) { in.lastError = "Offline"; }), Sym::arrowClockwiseIcloudFill,
         false, "Synced", C::green, "syncStatus_error", true},
        {"case differs: a real error", with([](auto& in) { in.lastError = "offline"; }),
         Sym::exclamationmarkTriangleFill, false, "offline", C::red, "syncStatus_error", true},
        {"other error", with([](auto& in) { in.lastError = "Disk full"; }), Sym::exclamationmarkTriangleFill, false,
         "Disk full", C::red, "syncStatus_error", true},
        {"all well", online(), Sym::arrowClockwiseIcloudFill, false, "Synced", C::green, "syncStatus_synced", true},
    };
    // Every field of the model is compared, with the case's description on each failure.
    for (const Case& c : cases) {
        const IndicatorModel m = presentIndicator(c.in);
        EXPECT_EQ(m.symbol, c.symbol) << c.what;
        EXPECT_EQ(m.showsProgress, c.progress) << c.what;
        EXPECT_EQ(m.text, c.text) << c.what;
        EXPECT_EQ(m.color, c.color) << c.what;
        EXPECT_EQ(m.identifier, c.id) << c.what;
        EXPECT_EQ(m.enabled, c.enabled) << c.what;
        // What the state means, then what to do: a click only where a click does something.
        const auto lastLine = m.helpText.rfind('\n');
        // The tooltip needs at least two lines; its last line starts with the eight characters
        // "Click to" exactly when the button is enabled.
        ASSERT_NE(lastLine, std::string::npos) << c.what << ": " << m.helpText;
        EXPECT_EQ(m.helpText.compare(lastLine + 1, 8, "Click to") == 0, c.enabled) << c.what << ": " << m.helpText;
    }
}

// Catches: data texts passed through translation, or the count not put into the translated key.
TEST(IndicatorPresenter, TranslatesKeysOnly) {
    // Translates "%lld pending" to another wording and wraps every other key in angle brackets, so
    // any text that went through translation shows brackets and data texts show none.
    const Translate shout = [](const std::string& key) {
        return key == "%lld pending" ? std::string("en attente : %lld") : "<" + key + ">";
    };
    IndicatorInputs in = online();
    in.pendingOps = 12;
    // The count 12 is put into the translated form, not the untranslated key.
    EXPECT_EQ(presentIndicator(in, shout).text, "en attente : 12");
    in = online();
    in.isSyncing = true;
    in.syncPhase = "Syncing fragments...";
    EXPECT_EQ(presentIndicator(in, shout).text, "Syncing fragments...");
    in = online();
    in.conflicts = {"Duet"};
    // Only "Conflict:" is a key; the song name is appended after it, untranslated.
    EXPECT_EQ(presentIndicator(in, shout).text, "<Conflict:> Duet");
    in = online();
    in.lastError = "Disk full";
    EXPECT_EQ(presentIndicator(in, shout).text, "Disk full");
    // The error text stays raw on the first tooltip line; only the action line is translated.
    EXPECT_EQ(presentIndicator(in, shout).helpText, "Disk full\n<Click to try again.>");
    in = online();
    in.pendingOps = 1;
    in.waiting = {"Local file not found: \"audio/take.wav\" of the song \"Demo\""};
    // Count line and "Waiting:" are keys; the reason itself comes through as written.
    EXPECT_EQ(presentIndicator(in, shout).helpText,
              "<1 change waits to be sent.>\n<Waiting:>\nLocal file not found: \"audio/take.wav\" of the song "
              "\"Demo\"\n<Click to sync now.>");
}

// Catches: the reasons queued work waits for left out of the states in which work waits (only the
// count or "Syncing..." shown), a long list not cut, or reasons shown where no work waits.
TEST(IndicatorPresenter, TheTooltipSaysWhatWaitsAndWhy) {
    // Seven reasons, two more than the tooltip lists, so the cut can be seen.
    std::vector<std::string> reasons;
    for (int i = 1; i <= 7; ++i)
        reasons.push_back("Local file not found: \"audio/take" + std::to_string(i) + ".wav\" of the song \"Demo\"");
    // Builds the expected "Waiting:" block from the first n reasons.
    const auto listed = [&](std::size_t n) {
        std::string text = "Waiting:";
        for (std::size_t i = 0; i < n; ++i) text += "\n" + reasons[i];
        return text;
    };
    IndicatorInputs pending = online();
    pending.pendingOps = 2;
    pending.waiting = {reasons[0]};
    // Two pending takes the plural wording "changes wait".
    EXPECT_EQ(presentIndicator(pending).helpText, "2 changes wait to be sent.\n" + listed(1) + "\nClick to sync now.");
    IndicatorInputs syncing = pending;
    syncing.isSyncing = true;
    // Syncing, unreachable and offline states still list what waits, each followed by a further
    // line.
    EXPECT_NE(presentIndicator(syncing).helpText.find(listed(1) + "\n"), std::string::npos);
    IndicatorInputs unreachable = pending;
    unreachable.isServerReachable = false;
    EXPECT_NE(presentIndicator(unreachable).helpText.find(listed(1) + "\n"), std::string::npos);
    IndicatorInputs offline = pending;
    offline.isOnline = false;
    EXPECT_NE(presentIndicator(offline).helpText.find(listed(1) + "\n"), std::string::npos);

    pending.waiting = reasons;
    const std::string help = presentIndicator(pending).helpText;
    // With seven reasons, five are listed and the remainder is counted: 7 - 5 gives "and 2 more".
    EXPECT_NE(help.find(listed(5) + "\nand 2 more\nClick to sync now."), std::string::npos) << help;
    // The sixth reason is absent from the text.
    EXPECT_EQ(help.find(reasons[5]), std::string::npos) << help;

    IndicatorInputs signedOut = pending;
    signedOut.isConfigured = false;
    // Signed out shows no waiting list even though work and reasons are set.
    EXPECT_EQ(presentIndicator(signedOut).helpText.find("Waiting:"), std::string::npos);
}

// Collects button titles in order, so both which buttons and their order are compared.
std::vector<std::string> titles(const PanelModel& m) {
    std::vector<std::string> out;
    for (const auto& b : m.buttons)
        out.push_back(b.title);
    return out;
}

// Catches: Push or Pull offered from a branch other than "main" or for the wrong states.
TEST(PanelPresenter, ButtonsFollowMainOnly) {
    using V = std::vector<std::string>;
    // Only a "main" branch brings Push or Pull: diverged gives both, ahead gives Push, behind or
    // remote only gives Pull, and a diverged feature branch gives only Fetch.
    const struct {
        BranchStates states;
        V buttons;
    } cases[] = {
        {{}, {"Fetch"}},
        {{{"feature", S{S::diverged{1, 1}}}}, {"Fetch"}},
        {{{"main", S{S::diverged{1, 2}}}}, {"Fetch", "Push", "Pull"}},
        {{{"main", S{S::noRemote{}}}}, {"Fetch"}},
        {{{"main", S{S::remoteOnly{}}}}, {"Fetch", "Pull"}},
        {{{"main", S{S::ahead{1}}}}, {"Fetch", "Push"}},
        {{{"main", S{S::behind{1}}}}, {"Fetch", "Pull"}},
        {{{"main", S{S::synced{}}}}, {"Fetch"}},
        {{{"main", S{S::unknown{}}}}, {"Fetch"}},
    };
    for (const auto& c : cases) {
        // Panel inputs are status, branch states, last fetch date and error; each branch state
        // yields one row.
        const PanelModel m = presentPanel({SyncStatus{}, c.states, {}, {}}, Date::now());
        EXPECT_EQ(titles(m), c.buttons);
        EXPECT_EQ(m.rows.size(), c.states.size());
    }
}

// Catches: buttons left enabled while a sync runs or disabled after an error; a progress indicator
// shown for an error.
TEST(PanelPresenter, StatusDrivesHeaderAndButtons) {
    const BranchStates states{{"main", S{S::diverged{1, 1}}}};
    // An error status prefixes "Error: ", shows no progress and leaves every button enabled.
    const PanelModel failed = presentPanel({SyncStatus{SyncStatus::error{"Access denied"}}, states, {}, {}}, Date::now());
    EXPECT_EQ(failed.statusText, "Error: Access denied");
    EXPECT_FALSE(failed.showsProgress);
    for (const auto& b : failed.buttons)
        EXPECT_TRUE(b.enabled) << b.title;
    // A running pull shows progress and disables every button.
    const PanelModel busy = presentPanel({SyncStatus{SyncStatus::pulling{}}, states, {}, {}}, Date::now());
    EXPECT_TRUE(busy.showsProgress);
    for (const auto& b : busy.buttons)
        EXPECT_FALSE(b.enabled) << b.title;
    // Default inputs give the "Idle" header.
    EXPECT_EQ(presentPanel({}, Date::now()).statusText, "Idle");
}

// Catches: rows sorted case-insensitively, the last fetch or the error dropped, or behind and remote
// only badges told apart by anything but their text.
TEST(PanelPresenter, RowsBadgesFetchAndError) {
    const Date now = Date::now();
    // Branches given as beta, Alpha, main must come out Alpha, beta, main, which only a
    // case-insensitive sort gives; the fetch 90 seconds ago rounds down to "1 minute ago".
    const PanelModel m = presentPanel({SyncStatus{},
                                       {{"beta", S{S::behind{2}}}, {"Alpha", S{S::remoteOnly{}}}, {"main", S{S::synced{}}}},
                                       Date{now.secondsSince2001 - 90},
                                       "Server error (500)"},
                                      now);
    ASSERT_EQ(m.rows.size(), 3u);
    EXPECT_EQ(m.rows[0].branch, "Alpha");
    EXPECT_EQ(m.rows[1].branch, "beta");
    EXPECT_EQ(m.rows[2].branch, "main");
    // Behind and remote only share symbol and orange colour and differ only in text, behind
    // showing a down arrow and its count 2.
    EXPECT_EQ(m.rows[0].badge.symbol, m.rows[1].badge.symbol);
    EXPECT_EQ(m.rows[0].badge.color, C::orange);
    EXPECT_EQ(m.rows[1].badge.color, C::orange);
    EXPECT_EQ(m.rows[0].badge.text, "Remote only");
    EXPECT_EQ(m.rows[1].badge.text, "\u21932");
    EXPECT_EQ(m.lastFetched, "Last fetched: 1 minute ago");
    EXPECT_EQ(m.error, "Server error (500)");
    const struct {
        S state;
        Sym symbol;
        C color;
    } badges[] = {{S{S::ahead{1}}, Sym::arrowUp, C::blue},           {S{S::diverged{1, 1}}, Sym::arrowUpArrowDown, C::red},
                  {S{S::synced{}}, Sym::checkmark, C::green},        {S{S::noRemote{}}, Sym::cloudFill, C::secondarySystem},
                  {S{S::unknown{}}, Sym::questionmark, C::secondarySystem}};
    // Symbol and colour for each remaining state, failures labelled with the state's display text.
    for (const auto& b : badges) {
        EXPECT_EQ(presentBadge(b.state).symbol, b.symbol) << b.state.displayText();
        EXPECT_EQ(presentBadge(b.state).color, b.color) << b.state.displayText();
    }
    // With no last fetch date the line is absent rather than empty text.
    EXPECT_FALSE(presentPanel({}, now).lastFetched);
}

// Catches: wrong units or plurals in the relative time, or a crash on absurd dates.
TEST(PanelPresenter, RelativeTime) {
    // now is fixed; each case subtracts its age, so 150 seconds gives "2 minutes ago" by rounding
    // down, and zero, a future date (-30) and an absurd age (1e300) all give "now".
    const Date now{1000000};
    const struct {
        double ago;
        std::string text;
    } cases[] = {{0, "now"},  {-30, "now"}, {1e300, "now"}, {7, "7 seconds ago"}, {60, "1 minute ago"},
                 {150, "2 minutes ago"}, {3600 * 5, "5 hours ago"}, {86400, "1 day ago"}, {86400 * 3, "3 days ago"}};
    for (const auto& c : cases)
        EXPECT_EQ(relativeTime(Date{now.secondsSince2001 - c.ago}, now), c.text) << c.ago;
}

} // namespace
} // namespace qv
