#pragma once

// The performer at the microphone for the recording tests over the real engines: what the backing
// sounds like on one manual device, and what a real recorder captures of it on another.

#include "../audio/AudioTestSupport.h"
#include "SongOnManualDevice.h"
#include "audio/AudioRecordingService.h"

#include <QThread>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace qv::test {

// The gain g that best maps `b` onto `a`, and the largest |a - g b| left.
inline std::pair<double, double> fit(const std::vector<float>& a, const std::vector<float>& b) {
    double ab = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    const double g = bb > 0 ? ab / bb : 0;
    double worst = 0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - g * b[i]));
    return {g, worst};
}

// The performer at the microphone: an output device the performer hears through its latency, and an
// input on the same time line that captures the performer playing along with what reaches the ear
// (later still by the input's latency), plus a marker keyed by the output frame heard.
struct EchoRig {
    std::uint32_t outputLatency, inputLatency;
    std::function<float(std::int64_t)> marker; // none: the performer echoes only
    ManualAudioDevice* out;                    // set while `output` is made
    AudioOutput output;
    ManualAudioDevice* in = nullptr; // none until the recorder opens it; cleared to stop echoing
    AudioRecordingService recorder;
    std::vector<float> heardLeft; // index = output frame

    EchoRig(std::uint32_t outLatency, std::uint32_t inLatency, std::function<float(std::int64_t)> mark = {})
        : outputLatency(outLatency)
        , inputLatency(inLatency)
        , marker(std::move(mark))
        , output(outputDevice(outLatency, out), {kRate, kBlock, 2, 0})
        , recorder(
              [this] {
                  auto d = std::make_unique<ManualAudioDevice>(0, inputLatency);
                  d->setClockOrigin(out->clockTime()); // one time line for both streams
                  in = d.get();
                  return d;
              },
              [] { return 1; }) {
        output.ensureOpen();
    }
    static std::unique_ptr<ManualAudioDevice> outputDevice(std::uint32_t latency, ManualAudioDevice*& made) {
        auto d = std::make_unique<ManualAudioDevice>(latency, 0);
        made = d.get();
        return d;
    }
    void run(int blocks) {
        for (int b = 0; b < blocks; ++b) {
            const auto& o = out->render(kBlock);
            heardLeft.insert(heardLeft.end(), o[0].begin(), o[0].end());
            if (!in) continue;
            std::vector<std::vector<float>> input(1, std::vector<float>(kBlock, 0.0f));
            const auto base = static_cast<std::int64_t>(heardLeft.size()) - kBlock;
            for (std::uint32_t i = 0; i < kBlock; ++i) {
                const std::int64_t source = base + i - outputLatency - inputLatency;
                if (source >= 0) input[0][i] = heardLeft[static_cast<std::size_t>(source)] + (marker ? marker(source) : 0.0f);
            }
            in->render(kBlock, &input);
            while (recorder.captureBacklogFrames() > kRate) QThread::msleep(1);
        }
    }
    // The largest difference between a take's first frames and what was heard (with the marker) from
    // output frame `heardAt` on.
    double worstAgainstHeard(const std::vector<float>& recorded, std::int64_t heardAt) const {
        double worst = 0;
        for (std::size_t k = 0; k < recorded.size(); ++k) {
            const auto m = static_cast<std::size_t>(heardAt) + k;
            const float expected = heardLeft[m] + (marker ? marker(static_cast<std::int64_t>(m)) : 0.0f);
            worst = std::max(worst, std::abs(static_cast<double>(recorded[k]) - expected));
        }
        return worst;
    }
};

// The file of a clip's first fragment; empty when it has none.
inline std::string firstFileOf(const SongProject& p, const Uuid& clipID) {
    for (const auto& [id, f] : p.currentState().fragments)
        if (f.clipID == clipID && f.offsetInClip == 0.0) return f.audioFileURL;
    return {};
}

} // namespace qv::test
