#include "MIDIOfflineRender.h"

#include "MIDIPlaybackService.h"

#include <algorithm>
#include <cmath>

namespace qv {

RenderedMIDI renderMIDITracksOffline(const std::unordered_map<Uuid, MIDITrackPlaybackConfig>& tracks, int sampleRate,
                                     EffectFactory effects, std::vector<std::filesystem::path> bankSearchList,
                                     double tailSeconds) {
    RenderedMIDI out;
    out.sampleRate = sampleRate;
    double end = 0.0;
    for (const auto& [id, track] : tracks)
        for (const auto& note : track.notes)
            if (std::isfinite(note.startTime) && std::isfinite(note.duration))
                end = std::max(end, note.startTime + std::max(0.0, note.duration));
    if (end <= 0.0) return out;

    constexpr std::uint32_t kBlock = 1024;
    auto* device = new ManualAudioDevice;
    AudioOutput output(std::unique_ptr<AudioDevice>(device), {sampleRate, kBlock, 2, 0});
    MIDIPlaybackService engine(output, std::move(effects), std::move(bankSearchList));
    engine.loadTracksWithPlugins(tracks);
    engine.play(tracks, 0.0);
    const std::int64_t lead = *engine.runStartFrame() - output.frameTime();
    const auto frames = static_cast<std::int64_t>(std::ceil((end + std::max(0.0, tailSeconds)) * sampleRate));
    out.left.reserve(static_cast<std::size_t>(frames));
    out.right.reserve(static_cast<std::size_t>(frames));
    for (std::int64_t done = -lead; done < frames; done += kBlock) {
        const auto& block = device->render(kBlock);
        // The engine starts after its usual lead; song time 0 is the first frame kept.
        const std::int64_t skip = std::clamp<std::int64_t>(-done, 0, kBlock);
        const std::int64_t keep = std::min<std::int64_t>(kBlock - skip, frames - std::max<std::int64_t>(done, 0));
        if (keep <= 0) continue;
        out.left.insert(out.left.end(), block[0].begin() + skip, block[0].begin() + skip + keep);
        out.right.insert(out.right.end(), block[1].begin() + skip, block[1].begin() + skip + keep);
    }
    return out;
}

} // namespace qv
