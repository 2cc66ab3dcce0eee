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

// Faults caught: every song's engine, idle ones included, feeding the program's one analyzer from
// its meter timer, so silence from another song's idle engine blanks the playing song's spectrum
// most of the time; an idle engine's load clearing it while the song plays.
TEST(SpectrumFromSong, OnlyThePlayingSongsEngineFeedsTheAnalyzer) {
    SongFolder folder;
    writeSignal(folder.file("tone.wav"), kRate, 8 * kRate,
                [](std::int64_t n) { return sine(n, kTone, kRate); });
    auto* manual = new ManualAudioDevice(0);
    AudioOutput output(std::unique_ptr<AudioDevice>(manual), {kRate, 256, 2, 0});
    ASSERT_TRUE(output.ensureOpen().empty());
    // Both engines read their meters on the device's clock, as their timers do, after each block.
    std::int64_t rendered = 0;
    const auto deviceSeconds = [&] { return static_cast<double>(rendered) / kRate; };
    // Another song's engine, prepared when that song was open and idle since, on the same stream.
    AudioPlaybackService idle(output);
    AudioPlaybackService engine(output);
    idle.setClock(deviceSeconds);
    engine.setClock(deviceSeconds);
    // Renders until `done`, at most the 8 s the tone lasts.
    const auto renderUntil = [&](const auto& done) {
        for (const std::int64_t end = rendered + 8 * kRate; !done(); rendered += 256) {
            if (rendered >= end) return false;
            manual->render(256);
            idle.pollLevels();
            engine.pollLevels();
            QCoreApplication::processEvents();
        }
        return true;
    };
    const std::unordered_map<Uuid, TrackPlaybackData> idleTracks{
        {uuid(9), {{{"tone.wav", 0.0, 8.0}}, 1.0, 0.0, {}}}};
    idle.prepare(folder.dir.path(), idleTracks, {});

    SoundDoubles d;
    auto services = d.services();
    services.playback = &engine;
    std::shared_ptr<SongProject> project = SongProject::initNewSong("New", kUser, 120.0, services);
    project->setOverrideStorageFolder(folder.dir.path());
    seed(*project, {DAWEvent::trackAdded{uuid(1), project->id(), "Tone", 0, 1.0, Date{1.0}, TrackColor::cyan},
                    DAWEvent::takeAdded{uuid(2), uuid(1), "Take 1", 0.0},
                    DAWEvent::clipAdded{uuid(3), uuid(2), 0.0, 8.0},
                    DAWEvent::fragmentAdded{uuid(4), uuid(3), "tone.wav", 0.0, 8.0}});
    auto& provider = SpectrumDataProvider::shared();
    provider.setSpectrumData({});
    SongDetailViewModel screen(project, std::nullopt, [](const auto&) {});
    screen.startLoading(nullptr);
    ASSERT_TRUE(waitUntil([&] { return project->isLoaded(); }, 20000));

    const std::size_t toneBand = bandOf(kTone);
    int toned = 0, silent = 0, cleared = 0;
    bool counting = false;
    const auto connection = QObject::connect(&provider, &SpectrumDataProvider::spectrumDataChanged, [&] {
        const auto& bands = provider.spectrumData();
        if (bands.size() == SpectrumAnalyzer::kBands && bands[toneBand] >= 0.8f) {
            counting = true; // from the first frame of the tone on, every frame holds it
            ++toned;
        } else if (counting) {
            ++(bands.empty() ? cleared : silent);
        }
    });
    project->startPlayback();
    ASSERT_TRUE(project->isPlaying()) << project->playbackError().value_or("");
    ASSERT_TRUE(renderUntil([&] { return toned >= 10; })) << "the song's spectrum never showed";
    idle.prepare(folder.dir.path(), idleTracks, {}); // that song's engine loads again meanwhile
    ASSERT_TRUE(renderUntil([&] { return toned >= 20; }));
    EXPECT_EQ(silent, 0) << "frames of silence from the idle engine, against " << toned << " of the song";
    EXPECT_EQ(cleared, 0) << "the analyzer was cleared while the song played";

    project->stopPlayback();
    EXPECT_TRUE(renderUntil([&] { return provider.spectrumData().empty(); })) << "cleared on stop";
    QObject::disconnect(connection);
}

// Faults caught: the analyzer taking any engine's bands while this song plays, so another song's
// (or a preview's) tone shows over this one's; that engine's stop clearing it meanwhile.
TEST(SpectrumFromSong, AnotherEngineBesideThePlayingSongNeitherDrawsOnNorClearsTheAnalyzer) {
    constexpr double kLow = 250.0;
    SongFolder folder;
    writeSignal(folder.file("tone.wav"), kRate, 4 * kRate, [](std::int64_t n) { return sine(n, kTone, kRate); });
    writeSignal(folder.file("low.wav"), kRate, 4 * kRate, [](std::int64_t n) { return sine(n, kLow, kRate); });
    auto* manual = new ManualAudioDevice(0);
    AudioOutput output(std::unique_ptr<AudioDevice>(manual), {kRate, 256, 2, 0});
    ASSERT_TRUE(output.ensureOpen().empty());
    // The meters read on the device's clock, polled after each block.
    std::int64_t rendered = 0;
    const auto deviceSeconds = [&] { return static_cast<double>(rendered) / kRate; };
    AudioPlaybackService engine(output), other(output);
    engine.setClock(deviceSeconds);
    other.setClock(deviceSeconds);
    const auto renderFor = [&](double seconds) {
        for (std::int64_t end = rendered + static_cast<std::int64_t>(seconds * kRate); rendered < end;) {
            manual->render(256);
            rendered += 256;
            engine.pollLevels();
            other.pollLevels();
            QCoreApplication::processEvents();
        }
    };

    SoundDoubles d;
    auto services = d.services();
    services.playback = &engine;
    std::shared_ptr<SongProject> project = SongProject::initNewSong("Tone", kUser, 120.0, services);
    project->setOverrideStorageFolder(folder.dir.path());
    seed(*project, {DAWEvent::trackAdded{uuid(1), project->id(), "Tone", 0, 1.0, Date{1.0}, TrackColor::cyan},
                    DAWEvent::takeAdded{uuid(2), uuid(1), "Take 1", 0.0},
                    DAWEvent::clipAdded{uuid(3), uuid(2), 0.0, 4.0},
                    DAWEvent::fragmentAdded{uuid(4), uuid(3), "tone.wav", 0.0, 4.0}});
    auto& provider = SpectrumDataProvider::shared();
    provider.setSpectrumData({});
    SongDetailViewModel screen(project, std::nullopt, [](const auto&) {});
    screen.startLoading(nullptr);
    ASSERT_TRUE(waitUntil([&] { return project->isLoaded(); }, 3000));

    const std::size_t toneBand = bandOf(kTone), lowBand = bandOf(kLow);
    int toned = 0, foreign = 0, cleared = 0;
    const auto connection = QObject::connect(&provider, &SpectrumDataProvider::spectrumDataChanged, [&] {
        const auto& bands = provider.spectrumData();
        if (bands.empty()) ++cleared;
        else if (bands[lowBand] >= 0.5f && bands[toneBand] < 0.5f) ++foreign; // the other tone alone
        else if (bands[toneBand] >= 0.8f) ++toned;
    });
    project->startPlayback();
    ASSERT_TRUE(project->isPlaying()) << project->playbackError().value_or("");
    other.prepare(folder.dir.path(), {{uuid(9), {{{"low.wav", 0.0, 4.0}}, 1.0, 0.0, {}}}}, {});
    other.play();
    renderFor(1.0);
    other.stop(); // while the song plays on
    renderFor(0.5);
    EXPECT_GE(toned, 20);
    EXPECT_EQ(foreign, 0) << "frames of the other engine's tone, against " << toned << " of the song";
    EXPECT_EQ(cleared, 0) << "the analyzer was cleared while the song played";
    QObject::disconnect(connection);
    project->stopPlayback();
}

} // namespace
} // namespace qv::test
