#pragma once

// A song project over the real audio and MIDI engines on a manual device: what the listener hears
// is read from the rendered samples.

#include "../audio/AudioTestSupport.h"
#include "SoundDoubles.h"
#include "midi/MIDIPlaybackService.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace qv::test {

inline constexpr int kRate = 48000;
inline constexpr std::uint32_t kBlock = 256;
inline constexpr std::int64_t kFileFrames = 2 * kRate;
inline const std::vector<std::filesystem::path> kNoBank{"/nonexistent/none.sf2"};

// A ramp that names its own frame, never zero: 0.25 at the first, rising to 0.75 at the last.
inline float ramp(std::int64_t n) {
    return 0.25f + 0.5f * static_cast<float>(n) / static_cast<float>(kFileFrames);
}

inline const Uuid kTrack = uuid(1), kTake = uuid(2), kClip = uuid(3), kFragment = uuid(4);

// Both engines of one song on a manual device; `left` and `right` hold every frame rendered, from
// device frame 0 (or from where a test last cleared them).
struct SongOnManualDevice {
    ManualAudioDevice* manual = new ManualAudioDevice(0);
    AudioOutput output{std::unique_ptr<AudioDevice>(manual), {kRate, kBlock, 2, 0}};
    AudioPlaybackService engine{output, testEffects()};
    MIDIPlaybackService midi{output, testEffects(), kNoBank}; // the built-in voice
    SongFolder folder;
    SoundDoubles d;
    std::unique_ptr<SongProject> p;
    std::vector<float> left, right;

    SongOnManualDevice() {
        auto services = d.services();
        services.playback = &engine;
        services.midiPlayback = &midi;
        d.storage.root = folder.dir.path().parent_path();
        p = SongProject::initNewSong("Shown", kUser, 120.0, services);
        p->setOverrideStorageFolder(folder.dir.path());
        writeSignal(folder.file("ramp.wav"), kRate, kFileFrames, ramp);
        p->setIsLoaded(true);
    }
    void addRampTrack() {
        seed(*p,
             {DAWEvent::trackAdded{kTrack, p->id(), "Ramp", 0, 1.0, Date{1.0}, TrackColor::cyan},
              DAWEvent::takeAdded{kTake, kTrack, "Take 1", 0.0}, DAWEvent::clipAdded{kClip, kTake, 0.0, 2.0},
              DAWEvent::fragmentAdded{kFragment, kClip, "ramp.wav", 0.0, 2.0}});
    }
    void render(std::int64_t frames) {
        for (std::int64_t t = 0; t < frames; t += kBlock) {
            const auto& out = manual->render(kBlock);
            left.insert(left.end(), out[0].begin(), out[0].end());
            right.insert(right.end(), out[1].begin(), out[1].end());
            engine.updatePlaybackPosition();
            processEvents();
        }
    }
    // The run's frames from the device frame where its start position sounds.
    std::vector<float> run() const {
        const auto start = engine.runStartFrame();
        if (!start || *start > static_cast<std::int64_t>(left.size())) return {};
        return {left.begin() + *start, left.end()};
    }
    // Play from the start, render `seconds`, stop; the seconds of the song where sound first came.
    std::optional<double> firstSoundOfAPlay(double seconds = 1.5) {
        p->setPlaybackPosition(0.0);
        p->startPlayback();
        if (!p->isPlaying()) return std::nullopt;
        render(static_cast<std::int64_t>(seconds * kRate));
        const auto heard = run();
        p->stopPlayback();
        const auto first = std::find_if(heard.begin(), heard.end(), [](float s) { return s != 0.0f; });
        if (first == heard.end()) return std::nullopt;
        return static_cast<double>(first - heard.begin()) / kRate;
    }
    double shownClipStart() const { return p->currentState().clips.at(kClip).startTime; }
};

} // namespace qv::test
