#pragma once

// The texts the timeline and the clock show, and the tempo field's parser. Locale-independent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::timeline {

// Levels: gains are stored, decibels from −60 to +6 are shown and edited.
double decibelsFromGain(double gain);
double gainFromDecibels(double decibels);

// The whole part of x, once the binary error of a decimal value is removed (0.29 × 100 is 28.999…).
std::int64_t truncatedCount(double x);

// "00:00.29": minutes (64-bit, not wrapped), seconds and truncated hundredths.
std::string clockTimeText(double position);
// "2.1": bar and beat from one, four beats to the bar.
std::string barBeatText(double position, double tempo);
// A tempo typed into the field: the whole text one decimal number from 20 to 300.
std::optional<double> parseTempo(std::string_view text);
// The tempo shown: its integer part.
std::string tempoText(double tempo);

// "1:05.3": minutes, two-digit seconds and truncated tenths of a deleted clip's start.
std::string clipStartText(double seconds);
// "%.1f".
std::string oneDecimalText(double value);
// "12.3s" below a minute, else "2:05".
std::string formatClipDuration(double seconds);
// "0:05" under the ruler's fifth seconds.
std::string rulerLabel(std::int64_t second);
// "-∞" at −60 dB and below, else the level as a whole number ("-0" just below zero, as printf does).
std::string volumeText(double decibels);
// "114%" for a zoom of 1.14999…: the integer part.
std::string zoomPercentText(double zoom);

std::string instrumentLabel(int midiProgram, const std::optional<std::string>& pluginName, bool unavailable);
std::string channelBadgeText(int midiChannel);
std::string chainLabel(const std::vector<std::string>& effectNames);
std::string noteCountText(std::size_t count);
std::string isolationLabel(bool isIsolating, double progress);
std::string restoreTooltip(std::size_t deletedCount);

// A rename: the trimmed text, or none when it is empty or equal to the current name under canonical
// equivalence.
std::optional<std::string> renamedTrackName(std::string_view edited, std::string_view current);

} // namespace qv::timeline
