// The MIDI engine rendered offline on a manual device: what the listener hears.

#include "midi/MIDIOfflineRender.h"
#include "midi/MIDIPlaybackService.h"

#include "audio/AudioFile.h"
#include "audio/AudioPlaybackService.h"

#include "AwaitFuture.h"
#include "CaptureStdout.h"
#include "TempDir.h"
#include "plugins/GMSampler.h"

#include <QCoreApplication>

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr int kRate = 48000;
const std::filesystem::path kTim = "/usr/share/sounds/sf2/TimGM6mb.sf2";
const std::vector<std::filesystem::path> kNoBank{"/nonexistent/none.sf2"};

// A level of 0.25 per held note, exact to the frame: onsets and gains read straight off the output.
class ToneInstrument final : public Processor {
public:
    std::uint32_t channelCount() const noexcept override { return 2; }
    std::uint32_t maxBlockFrames() const noexcept override { return 4096; }
    std::uint32_t latencyFrames() const noexcept override { return 0; }
    void reset() noexcept override { held_ = 0; }
    void process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent> events) noexcept override {
        std::uint32_t at = 0;
        auto fill = [&](std::uint32_t until) {
            for (; at < until; ++at) planes[0][at] = planes[1][at] = 0.25f * static_cast<float>(held_);
        };
        for (const auto& e : events) {
            fill(std::min(e.frame, frames));
            if ((e.data[0] & 0xF0) == 0x90 && e.data[2] > 0) ++held_;
            else if ((e.data[0] & 0xF0) == 0x80 && held_ > 0) --held_;
        }
        fill(frames);
    }

private:
    int held_ = 0;
};

class Gain final : public Processor {
public:
    Gain(float gain, std::uint32_t latency)
        : gain_(gain)
        , latency_(latency) {}
    std::uint32_t channelCount() const noexcept override { return 2; }
    std::uint32_t maxBlockFrames() const noexcept override { return 4096; }
    std::uint32_t latencyFrames() const noexcept override { return latency_; }
    void reset() noexcept override {}
    void process(float* const* planes, std::uint32_t frames, std::span<const MidiEvent>) noexcept override {
        for (std::uint32_t c = 0; c < 2; ++c)
            for (std::uint32_t i = 0; i < frames; ++i) planes[c][i] *= gain_;
    }

private:
    float gain_;
    std::uint32_t latency_;
};

// Plug-ins by subtype: 1 doubles (latency 100), 2 triples (latency 200), 3 fails, 10 is the tone
// instrument, 11 an instrument that fails; 12 runs `reentry` while it is made.
struct Plugins {
    std::function<void()> reentry;
    EffectFactory factory() {
        return [this](const EffectRequest& r, std::string& error) -> std::shared_ptr<Processor> {
            switch (r.componentSubType) {
            case 1: return std::make_shared<Gain>(2.0f, 100);
            case 2: return std::make_shared<Gain>(3.0f, 200);
            case 10: return std::make_shared<ToneInstrument>();
            case 12:
                if (auto run = std::exchange(reentry, nullptr)) run();
                return std::make_shared<Gain>(1.0f, 0);
            default: error = "component not installed"; return nullptr;
            }
        };
    }
};

PluginPlaybackConfig plugin(std::uint32_t subType, bool bypassed = false) {
    PluginPlaybackConfig c;
    c.pluginID = Uuid::random();
    c.componentType = 0x61756678; // aufx
    c.componentSubType = subType;
    c.isBypassed = bypassed;
    return c;
}

MIDITrackPlaybackConfig track(std::vector<ScheduledMIDINote> notes, std::optional<PluginPlaybackConfig> instrument = {},
                              std::vector<PluginPlaybackConfig> effects = {}) {
    MIDITrackPlaybackConfig c;
    c.notes = std::move(notes);
    c.instrumentPlugin = std::move(instrument);
    c.effectPlugins = std::move(effects);
    return c;
}

ScheduledMIDINote note(std::uint8_t pitch, double start, double duration, std::uint8_t velocity = 100) {
    return {Uuid::random(), pitch, velocity, start, duration, 0};
}

struct Rig {
    explicit Rig(std::vector<std::filesystem::path> banks = kNoBank, std::uint32_t deviceBlock = 256)
        : device(new ManualAudioDevice)
        , output(std::unique_ptr<AudioDevice>(device), {kRate, deviceBlock, 2, 0})
        , service(output, plugins.factory(), std::move(banks)) {}
    ManualAudioDevice* device;
    AudioOutput output;
    Plugins plugins;
    MIDIPlaybackService service;

    // Left channel of `frames` frames rendered in blocks of `block`.
    std::vector<float> render(std::int64_t frames, std::uint32_t block = 256) {
        std::vector<float> left;
        for (std::int64_t t = 0; t < frames; t += block) {
            const auto& out = device->render(static_cast<std::uint32_t>(std::min<std::int64_t>(block, frames - t)));
            left.insert(left.end(), out[0].begin(), out[0].end());
        }
        return left;
    }
};

double rms(const std::vector<float>& x, std::size_t from, std::size_t count) {
    double sum = 0;
    for (std::size_t i = from; i < from + count; ++i) sum += double(x[i]) * x[i];
    return std::sqrt(sum / static_cast<double>(count));
}

// The strongest frequency between lo and hi Hz, on a 0.5 Hz grid.
double peakFrequency(const std::vector<float>& x, std::size_t from, std::size_t count, double lo, double hi) {
    double best = 0, bestPower = -1;
    for (double f = lo; f <= hi; f += 0.5) {
        double re = 0, im = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const double w = 2 * std::numbers::pi * f * static_cast<double>(i) / kRate;
            re += x[from + i] * std::cos(w);
            im += x[from + i] * std::sin(w);
        }
        if (re * re + im * im > bestPower) bestPower = re * re + im * im, best = f;
    }
    return best;
}

Uuid id(int n) {
    static const Uuid ids[] = {Uuid::random(), Uuid::random(), Uuid::random(), Uuid::random()};
    return ids[n];
}

// Fault caught: a wrong sample rate, bank or program path in the engine, or a note-off lost on
// the way to the sampler.
TEST(MIDIPlayback, TimGM6mbNote69PeaksAt440HzAndDiesAwayAfterItsNoteOff) {
    Rig rig({kTim});
    const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{id(0), track({note(69, 0.0, 0.5)})}};
    rig.service.loadTracks(set);
    ASSERT_TRUE(rig.service.sampler(id(0)) && rig.service.sampler(id(0))->hasBank());
    rig.service.play(set, 0.0);
    const auto out = rig.render(kRate * 3);
    const auto start = static_cast<std::size_t>(*rig.service.runStartFrame());
    const double held = rms(out, start + kRate / 10, kRate / 10);
    EXPECT_GT(held, 0.005);
    EXPECT_NEAR(peakFrequency(out, start + kRate / 10, kRate / 10, 200, 1000), 440.0, 2.0);
    EXPECT_LT(rms(out, out.size() - kRate / 5, kRate / 5), held * 1e-3);
}

// Faults caught: the velocity dropped between the notes and the sampler; a program chosen for the
// track never reaching its sampler.
TEST(MIDIPlayback, TheSamplerPlaysEachNotesVelocityAndTheTracksProgram) {
    const auto levelAt = [](std::uint8_t velocity) {
        Rig rig;
        const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{id(0), track({note(69, 0.0, 1.0, velocity)})}};
        rig.service.loadTracks(set);
        rig.service.play(set, 0.0);
        const auto out = rig.render(kRate / 2);
        return rms(out, out.size() - kRate / 5, kRate / 5);
    };
    EXPECT_NEAR(levelAt(32) / levelAt(127), 32.0 / 127.0, 0.02);

    const auto played = [](std::optional<std::uint8_t> program) {
        Rig rig({kTim});
        const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{id(0), track({note(72, 0.0, 0.5)})}};
        rig.service.loadTracks(set);
        if (program) rig.service.setProgram(id(0), *program);
        rig.service.play(set, 0.0);
        return rig.render(kRate / 2);
    };
    const auto flute = played(73), piano = played(std::nullopt);
    double diff = 0;
    for (std::size_t i = 0; i < flute.size(); ++i) diff += std::abs(flute[i] - piano[i]);
    EXPECT_GT(diff / double(flute.size()), 1e-3);
}

// Fault caught: all-notes-off stopping short of the top key, so a held pitch 127 rings on.
TEST(MIDIPlayback, AllNotesOffSilencesEveryPitch) {
    for (const std::uint8_t pitch : {0, 60, 127}) {
        Rig rig;
        const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{id(0), track({})}};
        rig.service.loadTracks(set);
        rig.service.noteOn(id(0), pitch, 100);
        const auto held = rig.render(kRate / 4);
        EXPECT_GT(rms(held, held.size() - kRate / 10, kRate / 10), 0.01) << int(pitch);
        rig.service.allNotesOff(id(0));
        const auto after = rig.render(kRate / 2);
        EXPECT_EQ(rms(after, after.size() - kRate / 5, kRate / 5), 0.0) << int(pitch);
    }
}

// Fault caught: MIDI left outside the master fader, so turning the song down leaves MIDI loud.
TEST(MIDIPlayback, TheMasterFaderScalesAMIDITrack) {
    auto levelAt = [](float master) {
        Rig rig;
        const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{id(0), track({note(60, 0.0, 1.0)}, plugin(10))}};
        rig.service.loadTracksWithPlugins(set);
        rig.service.setMasterVolume(master);
        rig.service.play(set, 0.0);
        const auto out = rig.render(kRate / 2);
        return out.back();
    };
    EXPECT_FLOAT_EQ(levelAt(1.0f), 0.25f);
    EXPECT_FLOAT_EQ(levelAt(0.5f), 0.125f);
    EXPECT_FLOAT_EQ(levelAt(0.0f), 0.0f);
}

// Fault caught: notes placed on block boundaries or a main-thread clock, so their onset moves
// with the block size.
TEST(MIDIPlayback, ANoteAtOneSecondStartsAtSongFrame48000AtAnyBlockSize) {
    for (std::uint32_t block : {64u, 100u, 256u, 1024u, 3000u}) {
        Rig rig(kNoBank, block);
        const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{id(0), track({note(60, 1.0, 0.25)}, plugin(10))}};
        rig.service.loadTracksWithPlugins(set);
        rig.render(block * 3, block); // the device runs a while before play
        const auto before = rig.output.frameTime();
        rig.service.play(set, 0.0);
        const auto out = rig.render(kRate * 2, block);
        const auto onset = *rig.service.runStartFrame() + kRate - before;
        const auto first = std::find_if(out.begin(), out.end(), [](float v) { return v != 0.0f; }) - out.begin();
        EXPECT_EQ(first, onset) << "block " << block;
        const auto last = out.rend() - std::find_if(out.rbegin(), out.rend(), [](float v) { return v != 0.0f; });
        EXPECT_EQ(last, onset + kRate / 4) << "block " << block;
    }
}

// Faults caught: a track kept from the previous set, a rebuilt track reusing its old instrument,
// an empty set that leaves the engine stopped.
TEST(MIDIPlayback, WholeSetLoadsRebuildRemoveAndEmpty) {
    Rig rig;
    rig.service.loadTracks({{id(0), track({})}, {id(1), track({})}});
    const auto old = rig.service.sampler(id(0));
    rig.service.loadTracks({{id(0), track({})}, {id(2), track({})}});
    EXPECT_EQ(rig.service.trackIDs(), (std::vector<Uuid>{std::min(id(0), id(2)), std::max(id(0), id(2))}));
    EXPECT_NE(rig.service.sampler(id(0)), old);
    EXPECT_TRUE(rig.service.isEngineRunning());

    rig.service.loadTracks({});
    EXPECT_TRUE(rig.service.trackIDs().empty());
    EXPECT_TRUE(rig.service.isEngineRunning());
    rig.service.noteOn(id(0), 60, 100);
    const auto out = rig.render(1024);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
}

// Faults caught: a failed middle effect shifting the bypass flags onto the wrong units (the last
// effect then plays although bypassed), and its latency counted.
TEST(MIDIPlayback, AFailingMiddleEffectKeepsAnEmptySlotSoBypassStaysAligned) {
    Rig rig;
    const auto failing = plugin(3);
    const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{
        {id(0), track({note(60, 0.0, 1.0)}, plugin(10), {plugin(1), failing, plugin(2, true)})}};
    const auto log = test::captureStdout([&] { rig.service.loadTracksWithPlugins(set); });
    EXPECT_NE(log.find("WARN"), std::string::npos);
    EXPECT_NE(log.find("Failed to instantiate effect plugin " + failing.pluginID.toString() + ": component not installed"),
              std::string::npos);
    const auto units = rig.service.effectUnits(id(0));
    ASSERT_EQ(units.size(), 3u);
    EXPECT_TRUE(units[0] && !units[1] && units[2]);
    EXPECT_DOUBLE_EQ(rig.service.trackLatencies().at(id(0)), 100.0 / kRate);
    rig.service.play(set, 0.0);
    EXPECT_FLOAT_EQ(rig.render(kRate / 4).back(), 0.5f); // tone 0.25, doubled, the bypassed tripler silent
}

// Fault caught: a missing instrument leaving the track mute instead of playing its GM program.
TEST(MIDIPlayback, AnInstrumentThatFailsFallsBackToTheSamplerWithAWarning) {
    Rig rig;
    const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{id(0), track({note(69, 0.0, 1.0)}, plugin(11))}};
    const auto log = test::captureStdout([&] { rig.service.loadTracksWithPlugins(set); });
    EXPECT_NE(log.find("WARN"), std::string::npos);
    EXPECT_NE(log.find("Failed to instantiate AUv3 instrument, falling back to GM sampler: component not installed"),
              std::string::npos);
    EXPECT_TRUE(rig.service.playsSampler(id(0)));
    rig.service.play(set, 0.0);
    const auto out = rig.render(kRate / 2);
    EXPECT_GT(rms(out, kRate / 4, kRate / 8), 0.01);
}

// Fault caught: two loads interleaving (an instrument made while another load runs), leaving
// tracks of both sets or the older set's nodes on top.
TEST(MIDIPlayback, ANewerLoadCancelsTheOlderOneWhichLeavesOnlyTheNewerSet) {
    Rig rig;
    const std::unordered_map<Uuid, MIDITrackPlaybackConfig> newer{{id(2), track({note(60, 0.0, 1.0)}, plugin(10))}};
    rig.plugins.reentry = [&] { rig.service.loadTracksWithPlugins(newer); };
    const std::unordered_map<Uuid, MIDITrackPlaybackConfig> older{{id(0), track({}, plugin(10), {plugin(12)})}};
    EXPECT_THROW(rig.service.loadTracksWithPlugins(older), MIDILoadCancelled);
    EXPECT_EQ(rig.service.trackIDs(), std::vector<Uuid>{id(2)});
    EXPECT_TRUE(rig.service.isEngineRunning());
    rig.service.play(newer, 0.0);
    EXPECT_FLOAT_EQ(rig.render(kRate / 4).back(), 0.25f);
}

// Fault caught: a second sampler set-up of one track leaving the first one's mixer sounding, so
// volume changes reach a node nobody hears.
TEST(MIDIPlayback, CreatingASamplerTrackTwiceLeavesOneNodeSetThatVolumeReaches) {
    Rig rig;
    rig.service.createSamplerTrack(id(0), 0);
    rig.service.createSamplerTrack(id(0), 0);
    rig.service.startEngineIfNeeded();
    EXPECT_EQ(rig.service.trackIDs(), std::vector<Uuid>{id(0)});
    rig.service.noteOn(id(0), 69, 100);
    EXPECT_GT(rms(rig.render(kRate / 4), kRate / 8, kRate / 16), 0.01);
    ASSERT_TRUE(rig.service.setTrackNodeVolume(id(0), 0.0f));
    const auto out = rig.render(kRate / 4);
    EXPECT_EQ(rms(out, 512, out.size() - 512), 0.0);
    EXPECT_FALSE(rig.service.setTrackNodeVolume(id(3), 0.5f));
}

// The Debian bank under a name this process has never read: reading it is a cold read.
struct FreshBank {
    test::TempDir dir;
    std::filesystem::path file = dir.path() / "fresh.sf2";
    FreshBank() { std::filesystem::copy_file(kTim, file); }
};

// Faults caught: a monitored track whose sampler reads the sound bank on the spot (a take's start
// then waits for the read), one that never gets its sampler once the bank is in, and one given its
// sampler after its monitoring ended.
TEST(MIDIPlayback, AMonitoredTrackNeverWaitsForTheBankAndGetsItsSamplerOnceItIsIn) {
    FreshBank bank;
    Rig rig({bank.file});
    rig.service.prepareTrackForMonitoring(id(0), 0);
    rig.service.prepareTrackForMonitoring(id(1), 0);
    EXPECT_FALSE(rig.service.playsSampler(id(0))) << "the bank was read on the spot";
    rig.service.silenceTrack(id(1)); // its take ended before the bank was in
    ASSERT_TRUE(test::pumpUntil([&] { return !rig.service.isReadingSoundBank(); }, 20000));
    ASSERT_TRUE(rig.service.playsSampler(id(0)));
    EXPECT_EQ(rig.service.sampler(id(0))->bankPath(), bank.file);
    EXPECT_FALSE(rig.service.playsSampler(id(1)));
    rig.service.startEngineIfNeeded();
    rig.service.noteOn(id(0), 69, 100);
    EXPECT_GT(rms(rig.render(kRate / 4), kRate / 8, kRate / 16), 0.01) << "monitored, yet silent";
}

// Faults caught: arming readies nothing, so the take's start still finds the bank unread and the
// track without its instrument; a song without a bank waiting for one that never comes.
TEST(MIDIPlayback, ATrackReadiedAheadHasItsSamplerBeforeItsTakeStarts) {
    FreshBank bank;
    Rig rig({bank.file});
    rig.service.prepareTracksForMonitoringAhead({{id(0), 40}});
    ASSERT_TRUE(test::pumpUntil([&] { return !rig.service.isReadingSoundBank(); }, 20000));
    EXPECT_TRUE(GMSoundBank::isSettled(bank.file));
    ASSERT_TRUE(rig.service.playsSampler(id(0)));
    EXPECT_TRUE(rig.service.sampler(id(0))->hasBank());
    const auto made = rig.service.sampler(id(0));
    rig.service.prepareTrackForMonitoring(id(0), 40);
    EXPECT_EQ(rig.service.sampler(id(0)), made) << "the take's start made it again";

    Rig noBank;
    noBank.service.prepareTracksForMonitoringAhead({{id(1), 0}});
    EXPECT_TRUE(noBank.service.playsSampler(id(1))) << "the built-in voice waits for nothing";
}

// Faults caught: meters still reporting after stop from blocks rendered before it, notes left
// hanging by stop, and no finish report after the last note.
TEST(MIDIPlayback, MetersGoSilentAtStopAndStayThereAndTheLastNoteReportsTheFinish) {
    Rig rig;
    std::vector<std::unordered_map<Uuid, TrackAudioLevel>> trackReports;
    std::vector<StereoAudioLevel> masterReports;
    rig.service.setLevelHandlers([&](const auto& l) { trackReports.push_back(l); },
                                 [&](const auto& l) { masterReports.push_back(l); });
    int stops = 0, finishes = 0;
    std::vector<double> positions;
    rig.service.setReports({[&](double p) { positions.push_back(p); }, [&] { ++stops; }, [&] { ++finishes; }});
    const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{id(0), track({note(60, 0.0, 10.0)}, plugin(10))}};
    rig.service.loadTracksWithPlugins(set);
    rig.service.play(set, 0.0);
    rig.render(kRate / 10);
    rig.service.poll();
    ASSERT_FALSE(trackReports.empty());
    EXPECT_NEAR(trackReports.back().at(id(0)).peak, 20 * std::log10(0.25), 0.01);
    EXPECT_FALSE(positions.empty());

    rig.service.stop();
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(trackReports.back().empty());
    EXPECT_EQ(masterReports.back(), StereoAudioLevel::silent);
    const auto reports = trackReports.size();
    const auto after = rig.render(kRate / 10);
    rig.service.poll();
    EXPECT_EQ(trackReports.size(), reports);
    // The held note fades out, and the instrument is reset once the fade is over.
    const std::uint32_t fade = rig.service.graph()->fadeFrames();
    for (std::uint32_t i = 0; i < fade; ++i)
        ASSERT_FLOAT_EQ(after[i], 0.25f * fadeOutGain(i, fade)) << "frame " << i;
    EXPECT_EQ(rms(after, fade, after.size() - fade), 0.0);

    // Readings taken while stopped belong to no playback: the next one does not report them.
    rig.service.play({{id(0), track({note(60, 0.0, 0.05)})}}, 0.0);
    rig.service.poll();
    EXPECT_TRUE(trackReports.back().empty());
    rig.render(kRate / 5);
    rig.service.poll();
    EXPECT_FALSE(rig.service.isPlaying());
    QCoreApplication::processEvents();
    EXPECT_EQ(finishes, 1);
    EXPECT_EQ(stops, 2);
}

// Fault caught: a playback with no engine to render it (nothing loaded, or no device) that never
// ends, leaving the song's transport playing.
TEST(MIDIPlayback, APlaybackWithoutARunningEngineFinishes) {
    Rig rig;
    int finishes = 0;
    rig.service.setReports({{}, {}, [&] { ++finishes; }});
    rig.service.play({{id(0), track({note(60, 0.0, 1.0)})}}, 0.0);
    EXPECT_TRUE(rig.service.isPlaying());
    rig.service.poll();
    EXPECT_FALSE(rig.service.isPlaying());
    QCoreApplication::processEvents();
    EXPECT_EQ(finishes, 1);
}

// Faults caught: an offline render shifted by the engine's start lead, cut before the last note's
// tail, or without the track's volume and pan (what the mix export would then write).
TEST(MIDIOfflineRender, SongTimeZeroIsFrameZeroWithTheTracksMixerApplied) {
    Plugins plugins;
    auto config = track({note(60, 1.0, 0.5)}, plugin(10));
    config.volume = 0.5f;
    config.pan = -1.0f;
    const auto out = renderMIDITracksOffline({{id(0), config}}, kRate, plugins.factory(), kNoBank, 0.1);
    ASSERT_EQ(out.left.size(), static_cast<std::size_t>(kRate * 1.6));
    ASSERT_EQ(out.right.size(), out.left.size());
    EXPECT_EQ(out.left[kRate - 1], 0.0f);
    EXPECT_FLOAT_EQ(out.left[kRate], 0.125f);
    EXPECT_EQ(out.right[kRate], 0.0f);
    EXPECT_FLOAT_EQ(out.left[kRate * 3 / 2 - 1], 0.125f);
    EXPECT_EQ(out.left[kRate * 3 / 2], 0.0f);
    EXPECT_TRUE(renderMIDITracksOffline({{id(0), track({})}}, kRate, plugins.factory(), kNoBank).left.empty());
}

// Catches: a gain on the way from the sampler to the mix at unity volume and centre pan (a track or
// service mixer that attenuates, a centre pan law below 0 dB), which leaves MIDI quiet in playback
// and export however loud the sampler is.
TEST(MIDIOfflineRender, APianoNoteAtUnityVolumeReachesTheMixAtTheSamplersOwnLevel) {
    const auto peak = [](const std::vector<float>& l, const std::vector<float>& r) {
        double p = 0;
        for (std::size_t i = 0; i < l.size(); ++i) p = std::max({p, double(std::abs(l[i])), double(std::abs(r[i]))});
        return p;
    };
    GMSampler sampler(kRate, 4096, {kTim});
    ASSERT_TRUE(sampler.hasBank());
    std::vector<float> l(2 * kRate), r(2 * kRate);
    for (std::uint32_t t = 0; t < l.size(); t += 256) {
        std::vector<MidiEvent> events;
        if (t == 0) events.push_back({0, 3, {0x90, 60, 100}});
        if (t == kRate) events.push_back({0, 3, {0x80, 60, 0}});
        float* planes[2] = {l.data() + t, r.data() + t};
        sampler.process(planes, 256, events);
    }
    const double own = peak(l, r);

    const auto mixed = renderMIDITracksOffline({{id(0), track({note(60, 0.0, 1.0, 100)})}}, kRate, noEffects(), {kTim}, 1.0);
    const double heard = peak(mixed.left, mixed.right);
    EXPECT_NEAR(20 * std::log10(heard / own), 0.0, 0.1) << "dB";
    EXPECT_GE(heard, 0.18);
    EXPECT_LE(heard, 0.71);
}

// Faults caught: the export rendering MIDI at another gain than playback, or a note starting on
// another frame (the SoundFont synth starts notes on its own 64-frame blocks, which lay wherever
// the device happened to be when playback started).
TEST(MIDIOfflineRender, TheMixExportSoundsAsPlaybackHearsIt) {
    auto config = track({note(60, 0.0, 0.2, 90), note(64, 1.0013, 0.2, 110), note(67, 2.2507, 0.2), note(72, 3.0, 0.2, 60)});
    config.volume = 0.8f;
    config.pan = 0.3f;
    const Uuid trackID = id(0);
    const std::unordered_map<Uuid, MIDITrackPlaybackConfig> set{{trackID, config}};

    // The export, as the song's mix export asks for it.
    const auto dir = std::filesystem::temp_directory_path() / ("qv_midi_export_" + Uuid::random().toString());
    std::filesystem::create_directories(dir);
    AudioExportService exporter;
    const ExportMixTrack mixTrack{trackID, {}, 1.0, 0.0, {}, [&](int rate, std::int64_t start, const EffectFactory& fx) {
                                      return midiExportBus(set, rate, start, fx, {kTim});
                                  }};
    exporter.exportMix({mixTrack}, dir, dir / "mix.wav", true);
    auto file = AudioFile::open(dir / "mix.wav");
    ASSERT_EQ(file.sampleRate(), kRate);
    std::vector<float> interleaved(static_cast<std::size_t>(file.frames() * 2));
    file.read(0, interleaved);
    std::filesystem::remove_all(dir);
    std::vector<float> exported(interleaved.size() / 2);
    for (std::size_t i = 0; i < exported.size(); ++i) exported[i] = interleaved[2 * i + 1];

    // The lag, within two synth blocks, at which `x` best matches `y` over [from, from + count).
    const auto lag = [](const std::vector<float>& x, const std::vector<float>& y, std::size_t from, std::size_t count) {
        int best = 0;
        double bestSum = -1e300;
        for (int l = -128; l <= 128; ++l) {
            double sum = 0;
            for (std::size_t i = from; i < from + count; ++i)
                sum += double(x[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + l)]) * y[i];
            if (sum > bestSum) bestSum = sum, best = l;
        }
        return best;
    };
    for (const double position : {0.0, 0.4003}) {
        SCOPED_TRACE(position);
        // Playback through the song's engine, its device some way into a 64-frame block.
        auto* device = new ManualAudioDevice;
        AudioOutput output(std::unique_ptr<AudioDevice>(device), {kRate, 256, 2, 0});
        AudioPlaybackService audio(output);
        MIDIPlaybackService midi(output, noEffects(), {kTim});
        midi.setHostBus(&audio);
        midi.loadTracks(set);
        ASSERT_TRUE(midi.sampler(trackID)->hasBank());
        std::vector<float> played;
        const auto render = [&](std::int64_t frames) {
            for (std::int64_t t = 0; t < frames; t += 100) {
                const auto& out = device->render(static_cast<std::uint32_t>(std::min<std::int64_t>(100, frames - t)));
                played.insert(played.end(), out[1].begin(), out[1].end());
            }
        };
        render(1000);
        midi.play(set, position);
        render(kRate * 4);
        ASSERT_TRUE(midi.isHosted());
        const auto start = static_cast<std::size_t>(*midi.runStartFrame());
        const auto from = static_cast<std::size_t>(std::llround(position * kRate));
        const std::vector<float> heard(played.begin() + static_cast<std::ptrdiff_t>(start), played.end());
        ASSERT_LE(from + heard.size(), exported.size());
        const std::vector<float> wanted(exported.begin() + static_cast<std::ptrdiff_t>(from),
                                        exported.begin() + static_cast<std::ptrdiff_t>(from + heard.size()));

        for (const double at : {1.0013, 2.2507, 3.0}) {
            SCOPED_TRACE(at);
            const auto frame = static_cast<std::size_t>(std::llround(at * kRate)) - from;
            const std::size_t count = kRate / 5;
            EXPECT_EQ(lag(heard, wanted, frame, count), 0);
            EXPECT_LT(std::abs(20 * std::log10(rms(heard, frame, count) / rms(wanted, frame, count))), 0.1) << "dB";
            std::vector<float> difference(count);
            for (std::size_t i = 0; i < count; ++i) difference[i] = heard[frame + i] - wanted[frame + i];
            EXPECT_LT(rms(difference, 0, count), 0.01 * rms(wanted, frame, count)) << "the same waveform";
        }
    }
}

} // namespace
} // namespace qv
