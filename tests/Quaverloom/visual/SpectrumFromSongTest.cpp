// The analyzer window's data while a loaded song plays on the real engine and the null device.

#include <gtest/gtest.h>

#include <QTest>

#include "../audio/AudioTestSupport.h"
#include "SoundDoubles.h"
#include "audio/Spectrum.h"
#include "audio/engine/AudioDevice.h"
#include "song/SongDetailViewModel.h"
#include "visual/SpectrumData.h"

#include <algorithm>
#include <memory>
#include <string>

namespace qv::test {
namespace {

constexpr int kRate = 48000;
constexpr double kTone = 1000.0;

std::size_t bandOf(double hz) {
    for (std::size_t i = 0; i < SpectrumAnalyzer::kBands; ++i)
        if (const auto b = SpectrumAnalyzer::band(i, kRate); hz >= b.low && hz < b.high) return i;
    return SpectrumAnalyzer::kBands;
}

std::string listed(const std::vector<float>& bands) {
    std::string text;
    for (const float b : bands)
        text += std::to_string(b).substr(0, 4) + " ";
    return text;
}

// Faults: the song screen never handing the playing engine's spectra to the analyzer (its window
// stays black), spectra kept after the stop, or the analyzer fed while this song is not playing.
TEST(SpectrumFromSong, TheLoadedSongsToneReachesTheAnalyzerWhilePlaying) {
    SongFolder folder;
    writeSignal(folder.file("tone.wav"), kRate, 4 * kRate, [](std::int64_t n) { return sine(n, kTone, kRate); });
    AudioOutput output(std::make_unique<NullAudioDevice>(), {kRate, 256, 2, 0});
    ASSERT_TRUE(output.ensureOpen().empty());
    AudioPlaybackService engine(output);
    SoundDoubles d;
    auto services = d.services();
    services.playback = &engine;
    std::shared_ptr<SongProject> project = SongProject::initNewSong("Tone", kUser, 120.0, services);
    project->setOverrideStorageFolder(folder.dir.path());
    const Uuid track = uuid(1), take = uuid(2), clip = uuid(3);
    seed(*project, {DAWEvent::trackAdded{track, project->id(), "Tone", 0, 1.0, Date{1.0}, TrackColor::cyan},
                    DAWEvent::takeAdded{take, track, "Take 1", 0.0}, DAWEvent::clipAdded{clip, take, 0.0, 4.0},
                    DAWEvent::fragmentAdded{uuid(4), clip, "tone.wav", 0.0, 4.0}});

    auto& provider = SpectrumDataProvider::shared();
    provider.setSpectrumData({});
    SongDetailViewModel screen(project, std::nullopt, [](const auto&) {});
    screen.startLoading(nullptr);
    ASSERT_TRUE(waitUntil([&] { return project->isLoaded(); }, 3000));

    project->startPlayback();
    ASSERT_TRUE(project->isPlaying()) << project->playbackError().value_or("");
    const std::size_t toneBand = bandOf(kTone);
    ASSERT_LT(toneBand, SpectrumAnalyzer::kBands);
    // The tone in its band and an octave away nothing: a frame that caught the onset, or a gap of
    // a starved stream on a loaded machine, is broadband, so frames are watched until a clean one.
    const auto clean = [&](const std::vector<float>& b) {
        if (b.size() != SpectrumAnalyzer::kBands || b[toneBand] < 0.8f) return false;
        if (std::max_element(b.begin(), b.end()) - b.begin() != static_cast<long>(toneBand)) return false;
        for (std::size_t i = 0; i < b.size(); ++i) {
            const auto band = SpectrumAnalyzer::band(i, kRate);
            if ((band.high < kTone / 2 || band.low > kTone * 2) && b[i] >= 0.35f) return false;
        }
        return true;
    };
    std::vector<float> last;
    const bool heard = waitUntil([&] {
        last = provider.spectrumData();
        return clean(last);
    }, 3000);
    EXPECT_TRUE(heard) << "last bands: " << listed(last);
    project->stopPlayback();
    EXPECT_TRUE(waitUntil([&] { return provider.spectrumData().empty(); }, 2000)) << "cleared on stop";

    // Another engine playing the same audio while this song is stopped (a preview) is not this song.
    AudioPlaybackService preview(output);
    const auto prepared = project->buildPlaybackData().audioTracks;
    ASSERT_EQ(prepared.size(), 1u);
    preview.prepare(folder.dir.path(), prepared, {});
    preview.play();
    ASSERT_TRUE(preview.isPlaying());
    waitUntil([] { return false; }, 400);
    EXPECT_TRUE(provider.spectrumData().empty()) << listed(provider.spectrumData());
    preview.stop();
}

} // namespace
} // namespace qv::test
