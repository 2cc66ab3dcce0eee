/*
 * Converts between stored values and the strings the timeline shows, using only std::to_string,
 * fixed digit padding and the shared number-text helpers, so no output depends on a locale. Gains
 * and decibels convert both ways with −60 dB as silence. truncatedCount is the common step behind
 * every clock, bar and clip-start text: it scales a position to whole units and cuts off the
 * fraction. The remaining functions build button labels, tooltips and badges from counts and
 * names, and parseTempo accepts or rejects one typed tempo.
 */
#include "TimelineText.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "midi/GeneralMIDIProgram.h"
#include "model/NumberText.h"
#include "model/Text.h"

namespace qv::timeline {

namespace {

// Integers above this lose their units place in a double; no display value comes near it.
constexpr double kMaxCount = 9.0e15;

// Pads to two digits only by prefixing a zero: 5 gives "05" and 125 stays "125", which keeps
// unwrapped minutes whole.
std::string twoDigits(std::int64_t n) {
    std::string s = std::to_string(n);
    return s.size() < 2 ? "0" + s : s;
}

} // namespace

double decibelsFromGain(double gain) {
    // The negated comparison also sends NaN and negative gains to −60, since each comparison with
    // NaN is false.
    if (!(gain > 0.001)) return -60.0;
    const double db = 20.0 * std::log10(gain);
    if (std::isnan(db)) return -60.0;
    return std::max(-60.0, std::min(6.0, db));
}

double gainFromDecibels(double decibels) {
    if (!(decibels > -60.0)) return 0.0;
    return std::pow(10.0, decibels / 20.0);
}

std::int64_t truncatedCount(double x) {
    if (!std::isfinite(x)) return 0;
    // Clamping before the cast keeps the conversion to int64 within range.
    x = std::clamp(x, -kMaxCount, kMaxCount);
    const double nearest = std::round(x);
    // Within a few ulps of a whole number, the value meant is that number.
    if (std::fabs(x - nearest) <= 1e-9 * std::max(1.0, std::fabs(x))) return static_cast<std::int64_t>(nearest);
    return static_cast<std::int64_t>(std::trunc(x));
}

std::string clockTimeText(double position) {
    if (!std::isfinite(position) || position < 0) position = 0;
    // For 65.29 s this gives 6529 hundredths, 65 whole seconds and "01:05.29".
    const std::int64_t hundredths = truncatedCount(position * 100.0);
    const std::int64_t whole = hundredths / 100;
    return twoDigits(whole / 60) + ":" + twoDigits(whole % 60) + "." + twoDigits(hundredths % 100);
}

std::string barBeatText(double position, double tempo) {
    if (!std::isfinite(position) || position < 0) position = 0;
    if (!std::isfinite(tempo) || tempo <= 0) tempo = 120.0;
    // Beats counted from zero at 60/tempo seconds each: 5.0 s at 120 bpm is 10 beats, so bar
    // 10/4+1 = 3, beat 10%4+1 = 3, giving "3.3".
    const std::int64_t beats = truncatedCount(position / (60.0 / tempo));
    return std::to_string(beats / 4 + 1) + "." + std::to_string(beats % 4 + 1);
}

std::optional<double> parseTempo(std::string_view text) {
    // One leading plus is allowed, since std::from_chars rejects it; a second sign or any minus is
    // refused here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                           std::chars_format::general);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    // Written as a negated range test so a parsed "nan" fails too; "1e2" passes as 100 because the
    // general format accepts exponents.
    if (!(value >= 20.0 && value <= 300.0)) return std::nullopt;
    return value;
}

std::string tempoText(double tempo) {
    return std::isfinite(tempo) ? integerText(tempo) : "120";
}

std::string clipStartText(double seconds) {
    if (!std::isfinite(seconds)) return "-:--.-";
    const bool negative = seconds < 0;
    // The sign is taken apart so truncation runs toward zero on the magnitude: −65.3 gives 653
    // tenths and "-1:05.3".
    const std::int64_t tenths = truncatedCount(std::fabs(seconds) * 10.0);
    const std::int64_t whole = tenths / 10;
    return std::string(negative ? "-" : "") + std::to_string(whole / 60) + ":" + twoDigits(whole % 60) + "." +
           std::to_string(tenths % 10);
}

std::string oneDecimalText(double value) {
    return fixedText(value, 1);
}

std::string formatClipDuration(double seconds) {
    if (!std::isfinite(seconds)) return "--";
    // Negative values also fall here and are shown with one decimal.
    if (seconds < 60.0) return fixedText(seconds, 1) + "s";
    // The cast truncates, so 125.7 s shows as "2:05"; the min bounds the cast.
    const auto whole = static_cast<std::int64_t>(std::min(seconds, kMaxCount));
    return std::to_string(whole / 60) + ":" + twoDigits(whole % 60);
}

std::string rulerLabel(std::int64_t second) {
    return std::to_string(second / 60) + ":" + twoDigits(second % 60);
}

std::string volumeText(double decibels) {
    // NaN also shows as minus infinity.
    if (!(decibels > -60.0)) return "-\u221E";
    return fixedText(decibels, 0);
}

std::string zoomPercentText(double zoom) {
    return integerText(zoom * 100.0) + "%";
}

std::string instrumentLabel(int midiProgram, const std::optional<std::string>& pluginName, bool unavailable) {
    if (!pluginName) {
        const auto name = generalMIDIProgramDisplayName(midiProgram);
        // Without a plugin, a program with no General MIDI name falls back to its one-based
        // number.
        return "GM: " + (name ? std::string(*name) : "Program " + std::to_string(midiProgram + 1));
    }
    return unavailable ? "\u26A0 " + *pluginName : *pluginName;
}

std::string channelBadgeText(int midiChannel) {
    return "Ch " + std::to_string(midiChannel + 1);
}

std::string chainLabel(const std::vector<std::string>& effectNames) {
    if (effectNames.empty()) return "FX";
    if (effectNames.size() == 1) return effectNames.front();
    // Three effects show as "3 FX"; an empty chain shows just "FX".
    return std::to_string(effectNames.size()) + " FX";
}

std::string noteCountText(std::size_t count) {
    return std::to_string(count) + " notes";
}

std::string isolationLabel(bool isIsolating, double progress) {
    if (!isIsolating) return "Isolate vocals";
    // Progress 0.456 shows "45%"; NaN shows 0 and values outside 0 to 1 are clamped.
    const double percent = std::isfinite(progress) ? std::clamp(progress * 100.0, 0.0, 100.0) : 0.0;
    return "Isolating vocals (" + std::to_string(static_cast<std::int64_t>(percent)) + "%)";
}

std::string restoreTooltip(std::size_t deletedCount) {
    return "Restore deleted clips (" + std::to_string(deletedCount) + ")";
}

std::optional<std::string> renamedTrackName(std::string_view edited, std::string_view current) {
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto begin = edited.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return std::nullopt;
    const auto trimmed = edited.substr(begin, edited.find_last_not_of(blanks) - begin + 1);
    // Only the comparison uses the normalized forms; the trimmed text is returned as typed.
    if (textEquals(normalizedNFC(trimmed), normalizedNFC(current))) return std::nullopt;
    return std::string(trimmed);
}

} // namespace qv::timeline
