/*
 * Builds the text keys for clip peaks. The display id names a clip at one target count, while the
 * load key changes whenever any fragment's id, offset or duration changes; the cache compares load
 * keys to decide whether to reload.
 */
#include "visual/WaveformData.h"

#include <charconv>

namespace qv {

namespace {

void appendNumber(std::string& out, double value) {
    char buffer[64];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    out.append(text);
    // Shortest form with nothing marking it as a real number gets a point added: 2 prints as "2"
    // and becomes "2.0".
    if (text.find_first_of(".eEna") == std::string_view::npos) out.append(".0");
}

} // namespace

std::string waveformDataID(const Uuid& clipID, int target) {
    return clipID.toString() + ":" + std::to_string(target);
}

std::string waveformLoadKey(const Uuid& clipID, const std::vector<ProjectState::Fragment>& fragments) {
    std::string key = clipID.toString() + ":";
    for (std::size_t i = 0; i < fragments.size(); ++i) {
        if (i > 0) key += ',';
        key += fragments[i].id.toString();
        key += ':';
        appendNumber(key, fragments[i].offsetInClip);
        key += ':';
        appendNumber(key, fragments[i].duration);
    }
    return key;
}

} // namespace qv
