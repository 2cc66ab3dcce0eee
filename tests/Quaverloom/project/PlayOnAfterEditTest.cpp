// Space after a pause and an edit, in a song whose chains hold real plug-ins of the test bundle: the
// song plays on from where it paused, with the edit heard, whenever the background preparation the
// edit caused runs.

#include "../audio/AudioTestSupport.h"
#include "SoundDoubles.h"

#include "audio/HostEffectFactory.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginInstance.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qv::test {
namespace {

constexpr int kRate = 48000;
constexpr std::uint32_t kBlock = 256;
constexpr std::int64_t kFileFrames = 4 * kRate;
const std::string kGain = "http://quaverloom.test/plugins/gain";

// A ramp that names its own frame: 0.25 at the first, rising to 0.75 at the last.
float ramp(std::int64_t n) {
    return 0.25f + 0.5f * static_cast<float>(n) / static_cast<float>(kFileFrames);
}
constexpr double kRampStep = 0.5 / kFileFrames;

// Holds one instantiation on the thread that makes it until opened, as a plug-in slow to load.
struct SlowInstantiation {
    std::mutex mutex;
    std::condition_variable changed;
    bool armed = false, entered = false, open = false, finished = false;

    EffectFactory around(EffectFactory effects) {
        return [this, effects](const EffectRequest& request, std::string& error) {
            std::unique_lock lock(mutex);
            const bool held = std::exchange(armed, false);
            if (held) {
                entered = true;
                changed.notify_all();
                changed.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
            }
            lock.unlock();
            auto made = effects(request, error);
            lock.lock();
            if (held) finished = true;
            return made;
        };
    }
    void arm() {
        std::lock_guard lock(mutex);
        armed = true;
    }
    bool is(bool SlowInstantiation::*flag) {
        std::lock_guard lock(mutex);
        return this->*flag;
    }
    void openAfter(std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

struct PluginSongOnManualDevice {
    PluginCatalogue catalogue{QV_TEST_LV2_DIR};
    SlowInstantiation slow;
    ManualAudioDevice* manual = new ManualAudioDevice(0);
    AudioOutput output{std::unique_ptr<AudioDevice>(manual), {kRate, kBlock, 2, 0}};
    AudioPlaybackService engine{output, slow.around(hostEffects(catalogue))};
    SongFolder folder;
    SoundDoubles d;
    std::unique_ptr<SongProject> p;
    std::vector<Uuid> trackPlugins;
    std::vector<float> left; // every frame rendered since the run after the pause was asked for

    PluginSongOnManualDevice() {
        auto services = d.services();
        services.playback = &engine;
        p = SongProject::initNewSong("Play on", kUser, 120.0, services);
        p->setOverrideStorageFolder(folder.dir.path());
        writeSignal(folder.file("ramp.wav"), kRate, kFileFrames, ramp);
        const Uuid track = uuid(1);
        seed(*p, {DAWEvent::trackAdded{track, p->id(), "Ramp", 0, 1.0, Date{1.0}, TrackColor::cyan},
                  DAWEvent::takeAdded{uuid(2), track, "Take 1", 0.0}, DAWEvent::clipAdded{uuid(3), uuid(2), 0.0, 4.0},
                  DAWEvent::fragmentAdded{uuid(4), uuid(3), "ramp.wav", 0.0, 4.0}});
        std::optional<PluginComponentDescription> described;
        for (const auto& entry : catalogue.components())
            if (entry.uris.front() == kGain) described = entry.description;
        if (!described) return;
        // Six instances at unity gain: three on the track, three on the master.
        for (int i = 0; i < 3; ++i) {
            p->addPlugin(track, described->componentType, described->componentSubType, described->componentManufacturer,
                         "Gain");
            p->addMasterPlugin(described->componentType, described->componentSubType,
                               described->componentManufacturer, "Master Gain");
        }
        for (const auto& [id, plugin] : p->currentState().plugins)
            if (!plugin.isMaster()) trackPlugins.push_back(id);
        p->setIsLoaded(true);
        p->preparePlaybackIfNeeded();
    }

    bool prepared() const { return engine.isPrepared() && !p->isPlaybackPreparationPending(); }

    // A block of the device, then a tick of the position timer and the event loop.
    void renderBlock() {
        const auto& out = manual->render(kBlock);
        left.insert(left.end(), out[0].begin(), out[0].end());
        engine.updatePlaybackPosition();
        processEvents();
    }

    // A preset of the test gain at `gain`, saved as its editor saves one.
    Bytes gainPreset(float gain) {
        auto instance = catalogue.instantiate(kGain, {}).instance;
        if (!instance || !instance->setControl("gain", gain)) return {};
        return instance->savePreset().bytes.value_or(Bytes{});
    }
};

enum class SpacePressed { beforeThePreparation, whileItMakesTheNewInstance, afterItEnded };

// Plays, pauses at 1 s, saves a preset of one plug-in and presses Space at `when`; checks the run that
// follows.
void spaceAfterAPauseAndAnEdit(SpacePressed when) {
    PluginSongOnManualDevice song;
    ASSERT_EQ(song.trackPlugins.size(), 3u) << kGain << " is not in the test bundle";
    ASSERT_TRUE(waitUntil([&] { return song.prepared(); }, 20000));
    auto& p = *song.p;

    p.togglePlayback();
    ASSERT_TRUE(p.isPlaying()) << p.playbackError().value_or("");
    while (song.left.size() < static_cast<std::size_t>(kRate)) song.renderBlock();
    p.togglePlayback();
    ASSERT_TRUE(song.engine.isPaused());
    const double paused = p.playbackPosition();
    ASSERT_GT(paused, 0.9);

    const auto halfGain = song.gainPreset(0.5f);
    ASSERT_FALSE(halfGain.empty());
    if (when == SpacePressed::whileItMakesTheNewInstance) song.slow.arm();
    p.savePluginPreset(song.trackPlugins[1], halfGain);

    std::jthread opener;
    if (when == SpacePressed::whileItMakesTheNewInstance) {
        ASSERT_TRUE(waitUntil([&] { return song.slow.is(&SlowInstantiation::entered); }, 20000));
        // The new instance takes a tenth of a second more, and Space comes before it is made.
        opener = std::jthread([&] { song.slow.openAfter(std::chrono::milliseconds(100)); });
        EXPECT_FALSE(song.slow.is(&SlowInstantiation::open));
    } else if (when == SpacePressed::afterItEnded) {
        ASSERT_TRUE(waitUntil([&] { return song.prepared(); }, 20000));
    }

    song.left.clear();
    p.togglePlayback();
    EXPECT_TRUE(p.isPlaying()) << p.playbackError().value_or("");
    EXPECT_NEAR(p.playbackPosition(), paused, 1e-9) << "the playhead moved at the press";
    if (when == SpacePressed::whileItMakesTheNewInstance) {
        // Whatever the preparation does once its instance is there happens during this run.
        ASSERT_TRUE(waitUntil(
            [&] { return song.slow.is(&SlowInstantiation::finished) && !song.engine.isPreparingInBackground(); }, 20000));
    }
    for (int block = 0; block < 40; ++block) {
        song.renderBlock();
        ASSERT_TRUE(p.isPlaying() && song.engine.isPlaying()) << "stopped after block " << block;
        ASSERT_GE(p.playbackPosition(), paused - 1e-9) << "rewound after block " << block;
    }

    // What sounds: the ramp from the paused position on, at the edited plug-in's half gain, once the
    // resume's fade-in is over.
    const auto first = std::find_if(song.left.begin(), song.left.end(), [](float s) { return s != 0.0f; });
    ASSERT_NE(first, song.left.end()) << "nothing played";
    const std::uint32_t fade = song.engine.graph()->fadeFrames();
    const auto at = static_cast<std::size_t>(first - song.left.begin()) + fade;
    ASSERT_GT(song.left.size(), at + 2000);
    const double gain = (song.left[at + 2000] - song.left[at]) / (2000 * kRampStep);
    EXPECT_NEAR(gain, 0.5, 0.01) << "the edit is not heard";
    const double frame = (song.left[at] / gain - 0.25) / kRampStep - fade;
    EXPECT_NEAR(frame, paused * kRate, kBlock) << "played on from " << frame / kRate << " s, paused at " << paused;
    for (std::size_t i = at + 1; i < song.left.size(); ++i)
        ASSERT_NEAR(song.left[i] - song.left[i - 1], gain * kRampStep, 1e-6) << "the run jumped at frame " << i - at;
}

// Faults caught: the preparation's load stopping a paused engine and telling the song (Space then
// plays from 0:00); a resume that goes on with the old engine without awaiting the preparation under
// way, which then rebuilds the engine and ends the run 25-95 ms later; a resume that plays the
// song as it was before the edit.
TEST(PlayOnAfterAnEdit, SpaceAfterAPausePlaysOnFromThePausedPositionWithTheEditHeard) {
    for (const auto& [when, name] : {std::pair{SpacePressed::beforeThePreparation, "before the preparation"},
                                     std::pair{SpacePressed::whileItMakesTheNewInstance, "during the preparation"},
                                     std::pair{SpacePressed::afterItEnded, "after the preparation"}}) {
        SCOPED_TRACE(name);
        spaceAfterAPauseAndAnEdit(when);
    }
}

} // namespace
} // namespace qv::test
