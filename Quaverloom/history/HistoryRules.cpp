/*
 * Implements the toolkit-free history rules: the filter's raw values, the branch history as DAG
 * positions or copied commits, tag lookups, card flags and button choice, short display texts,
 * tag-name trimming and checks, zoom clamping and the ICU date text. filteredPositions builds the
 * core list: it takes the head commit's ancestor positions from the DAG, reverses them and narrows
 * them with taggedPositions when the filter is tagged, and filteredCommits copies the commits at
 * those positions. Trimming and the control-character check share one small UTF-8 decoder, so both
 * step by code point rather than by byte.
 */
#include "HistoryRules.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include "vcs/RemoteBranch.h"

namespace qv {

// Every value other than tagged maps to "All". commitFilterOption needs the two strings to differ
// to map them back.
std::string_view rawValue(CommitFilterOption option) {
    return option == CommitFilterOption::tagged ? "Tagged" : "All";
}

// The match is byte-exact, so "tagged" or any unknown text gives nullopt and the caller picks the
// fallback.
std::optional<CommitFilterOption> commitFilterOption(std::string_view raw) {
    for (const auto option : allCommitFilterOptions)
        if (rawValue(option) == raw) return option;
    return std::nullopt;
}

std::vector<CommitDAG::Position> filteredPositions(const CommitDAG& dag, CommitFilterOption filter) {
    const auto branch = dag.currentBranch();
    if (!branch) return {};
    std::vector<CommitDAG::Position> list = dag.ancestorPositions(branch->headCommitID);
    // This reverses the order that ancestorPositions returns; the header documents the result as
    // head first.
    std::reverse(list.begin(), list.end());
    return filter == CommitFilterOption::all ? list : taggedPositions(dag, std::move(list));
}

std::vector<CommitDAG::Position> taggedPositions(const CommitDAG& dag, std::vector<CommitDAG::Position> positions) {
    // These are flags indexed by position, so each membership test is a direct lookup. Tags whose
    // commit has no position are skipped rather than written out of range.
    std::vector<bool> tagged(dag.positionCount(), false);
    for (const auto& [name, tag] : dag.tags())
        if (const auto i = dag.positionOf(tag.commitID.hash); i != CommitDAG::noPosition) tagged[i] = true;
    // Positions past the flag vector are dropped as untagged. erase_if keeps the order of the
    // survivors.
    std::erase_if(positions, [&](CommitDAG::Position i) { return i >= tagged.size() || !tagged[i]; });
    return positions;
}

std::vector<Commit> filteredCommits(const CommitDAG& dag, CommitFilterOption filter) {
    std::vector<Commit> out;
    for (const auto i : filteredPositions(dag, filter))
        out.push_back(*dag.commitAtPosition(i));
    return out;
}

TagNamesByCommit tagNamesByCommit(const CommitDAG& dag) {
    TagNamesByCommit out;
    // operator[] creates a commit's list on its first tag, so several tags on one commit collect
    // under one hash.
    for (const auto& [name, tag] : dag.tags())
        out[tag.commitID.hash].push_back(name);
    for (auto& [id, names] : out)
        std::sort(names.begin(), names.end());
    return out;
}

CardFlags cardFlags(const CommitID& commit, const std::optional<Branch>& currentBranch,
                    const std::optional<CommitID>& checkedOut) {
    CardFlags flags;
    flags.isHead = currentBranch && currentBranch->headCommitID == commit;
    // With nothing explicitly checked out, the head counts as checked out. The head's card then
    // gets {isHead, isCheckedOut} both true and action none.
    if (checkedOut)
        flags.isCheckedOut = *checkedOut == commit;
    else
        flags.isCheckedOut = flags.isHead;
    return flags;
}

CardAction cardAction(const CardFlags& flags) {
    // Checked-out head gives none and checked-out other gives returnToHead. An unchecked-out head
    // gives returnToHead and any other card gives checkout.
    if (flags.isCheckedOut) return flags.isHead ? CardAction::none : CardAction::returnToHead;
    return flags.isHead ? CardAction::returnToHead : CardAction::checkout;
}

std::string_view cardActionTitle(const CardFlags& flags) {
    // The empty title belongs only to the checked-out head, whose card has action none.
    if (flags.isCheckedOut) return flags.isHead ? "" : "Return to HEAD";
    return "Checkout";
}

// substr clamps, so a hash shorter than 20 characters shows whole, still followed by "...".
std::string abbreviatedHash(const CommitID& id) { return id.hash.substr(0, 20) + "..."; }

std::string parentList(const Commit& commit) {
    std::string out;
    for (std::size_t i = 0; i < commit.parentIDs.size(); ++i) {
        if (i > 0) out += ", ";
        // Slicing through string_view takes 8 characters without copying the whole hash first.
        // Shorter hashes appear whole.
        out += std::string_view(commit.parentIDs[i].hash).substr(0, 8);
    }
    return out;
}

std::string eventCountText(std::size_t count) {
    // Only exactly 1 is singular, so 0 reads "0 events".
    return std::to_string(count) + (count == 1 ? " event" : " events");
}

namespace {
// One code point of well-formed UTF-8 starting at `i`, with its length; a stray byte reads as itself.
std::pair<char32_t, std::size_t> decodeAt(std::string_view s, std::size_t i) {
    // The lead byte's high bits give the length (0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4),
    // and each continuation byte adds its low six bits. For example, C3 A9 gives (0x03 << 6) |
    // 0x29 = U+00E9. A sequence cut off by the string's end returns its lead byte alone with
    // length 1.
    const auto b = static_cast<unsigned char>(s[i]);
    const auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0x80) return {b, 1};
    if ((b & 0xE0) == 0xC0 && i + 1 < s.size()) return {(char32_t(b & 0x1F) << 6) | cont(1), 2};
    if ((b & 0xF0) == 0xE0 && i + 2 < s.size()) return {(char32_t(b & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
    if ((b & 0xF8) == 0xF0 && i + 3 < s.size())
        return {(char32_t(b & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
    return {b, 1};
}

bool isSpace(char32_t c) {
    // This covers tab through carriage return, space, NEL, no-break space, the Unicode space
    // separators, and the line and paragraph separators.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// This covers the C0 controls, DEL and the C1 range 0x80–0x9F.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
} // namespace

std::string trimmedTagName(std::string_view name) {
    std::size_t begin = 0;
    while (begin < name.size()) {
        const auto [c, len] = decodeAt(name, begin);
        if (!isSpace(c)) break;
        begin += len;
    }
    // The end of the last code point that is not a space.
    std::size_t end = begin;
    for (std::size_t i = begin; i < name.size();) {
        const auto [c, len] = decodeAt(name, i);
        i += len;
        if (!isSpace(c)) end = i;
    }
    return std::string(name.substr(begin, end - begin));
}

// The checks run in order and the first failing one supplies the message. The 255 limit counts
// bytes, not characters.
std::optional<std::string> tagNameRefusal(std::string_view name, const CommitDAG& dag) {
    if (name.empty()) return "Enter a version name.";
    if (name.size() > 255) return "A version name can hold at most 255 bytes.";
    if (name == "." || name == "..") return "A version name cannot be \".\" or \"..\".";
    // Deleting it on the server would never be sent, and the next pull would bring it back.
    if (auto problem = syncNameProblem(name, "version")) return problem;
    // A stray byte from 0x80 to 0x9F decodes as itself and is refused as a control character too.
    for (std::size_t i = 0; i < name.size();) {
        const auto [c, len] = decodeAt(name, i);
        if (isControl(c)) return "A version name cannot hold control characters.";
        i += len;
    }
    // The existing-name lookup runs last, on the exact trimmed name.
    if (dag.getTag(std::string(name))) return "A version with this name already exists.";
    return std::nullopt;
}

double clampZoom(double scale) {
    // std::clamp would return a NaN unchanged, so NaN is mapped to 100 % instead.
    if (std::isnan(scale)) return 1.0;
    return std::clamp(scale, minZoom, maxZoom);
}

std::string zoomPercentText(double scale) {
    const double percent = clampZoom(scale) * 100.0;
    // The cast truncates, so 1.2399 gives 123.99 and then "123%". The clamp keeps the value
    // between 50 and 300.
    return std::to_string(static_cast<long long>(percent)) + "%";
}

std::string shortHash(const CommitID& id) { return id.hash.substr(0, 7); }

std::string nodeToolTip(const Commit& commit) {
    return commit.message.empty() ? "Commit " + shortHash(commit.id) : commit.message;
}

std::optional<std::string> moreChangesText(std::size_t eventCount) {
    // Up to 5 events all show as rows; 8 events give "+ 3 more changes".
    if (eventCount <= detailEventRows) return std::nullopt;
    return "+ " + std::to_string(eventCount - detailEventRows) + " more changes";
}

std::string commitDateText(Date date, const std::string& locale, const std::string& timeZone) {
    // An empty locale string uses ICU's default locale.
    const icu::Locale loc = locale.empty() ? icu::Locale::getDefault() : icu::Locale(locale.c_str());
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort, loc));
    // "?" means the formatter could not be created.
    if (!format) return "?";
    // The formatter takes ownership of the created time zone.
    if (!timeZone.empty()) format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    // ICU dates are milliseconds since the epoch. A non-finite result, such as from an infinite or
    // NaN date, gives "?".
    const double ms = date.unixSeconds() * 1000.0;
    if (!std::isfinite(ms)) return "?";
    icu::UnicodeString text;
    format->format(ms, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace qv
