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
    // The window the engine analyses fills with the tone within a few blocks.
    const bool heard = waitUntil([&] {
        const auto& b = provider.spectrumData();
        return b.size() == SpectrumAnalyzer::kBands && b[toneBand] > 0.8f;
    }, 3000);
    const std::vector<float> bands = provider.spectrumData();
    ASSERT_TRUE(heard) << "bands: " << listed(bands);
    EXPECT_EQ(std::max_element(bands.begin(), bands.end()) - bands.begin(), static_cast<long>(toneBand)) << listed(bands);
    // The window's leakage reaches a band or two either side; an octave away there is nothing.
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const double centre = (SpectrumAnalyzer::band(i, kRate).low + SpectrumAnalyzer::band(i, kRate).high) / 2;
        if (centre < kTone / 2 || centre > kTone * 2) EXPECT_LT(bands[i], 0.35f) << "band " << i << ": " << listed(bands);
    }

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
