#pragma once

#include "../../platform/audio/engine/EngineFixtures.h"
#include "CaptureStdout.h"
#include "TempDir.h"

#include "audio/AudioPlaybackService.h"
#include "audio/engine/AudioOutput.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <string>
#include <vector>

namespace qv::test {

// Records what a playback service tells its delegate.
struct PlaybackEvents : AudioPlaybackDelegate {
    std::vector<std::string> events;
    std::vector<double> positions;
    void playbackDidStart() override { events.push_back("start"); }
    void playbackDidPause() override { events.push_back("pause"); }
    void playbackDidStop() override { events.push_back("stop"); }
    void playbackPositionDidChange(double p) override { positions.push_back(p); }
    void playbackDidFail(const std::exception& e) override { events.push_back(std::string("fail ") + e.what()); }
};

inline void processEvents() {
    QCoreApplication::processEvents();
}

// Waits on the event loop until `done` or the deadline.
template <class Done> bool waitUntil(Done done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A song folder whose "audio" folder holds the fixtures.
struct SongFolder {
    TempDir dir;
    std::filesystem::path audio = dir.path() / "audio";
    SongFolder() { std::filesystem::create_directories(audio); }
    std::filesystem::path file(const std::string& name) const { return audio / name; }
};

// An effect factory handing out test processors by subtype: 1 = delay of `manufacturer` frames,
// 2 = gain of manufacturer / 100.
inline EffectFactory testEffects() {
    return [](const EffectRequest& r, std::string& error) -> std::shared_ptr<Processor> {
        if (r.componentSubType == 1) return std::make_shared<DelayProcessor>(r.componentManufacturer);
        if (r.componentSubType == 2) return std::make_shared<GainProcessor>(static_cast<float>(r.componentManufacturer) / 100.0f);
        error = "unknown test plug-in";
        return nullptr;
    };
}

} // namespace qv::test
