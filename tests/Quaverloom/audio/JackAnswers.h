#pragma once

#include <QElapsedTimer>
#include <QThread>

#include <memory>

#include "JackServer.h"
#include "audio/engine/AudioDevice.h"
#include "audio/engine/AudioOutput.h"

namespace qv::test {

// Waits until a stream opens on the server; it takes a moment to come up (longer on a loaded machine:
// the limit is only a guard, the wait ends as the stream opens).
inline bool answers(const JackServer& server) {
    if (!server.started()) return false;
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 60000) {
        auto device = std::make_unique<RtAudioDevice>("jack", true);
        RtAudioDevice* rt = device.get();
        AudioOutput output(std::move(device), DeviceConfig{48000, 256, 2, 0});
        if (output.ensureOpen().empty() && rt->backend() == "jack") return true;
        QThread::msleep(100);
    }
    return false;
}

} // namespace qv::test
