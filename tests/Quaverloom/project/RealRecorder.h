#pragma once

// The song's services with the real recorder on a manual input of `inputChannels` channels.

#include <memory>

#include "../audio/AudioTestSupport.h"
#include "RecordingDoubles.h"
#include "audio/AudioRecordingService.h"

namespace qv::test {

struct WithRealRecorder : RecordingDoubles {
    explicit WithRealRecorder(int inputChannels = 1)
        : real{[this] {
                   auto device = std::make_unique<ManualAudioDevice>();
                   input = device.get();
                   return device;
               },
               [inputChannels] { return inputChannels; }} {}
    ManualAudioDevice* input = nullptr;
    AudioRecordingService real;
    SongProjectServices services() {
        auto s = RecordingDoubles::services();
        s.recorder = &real;
        return s;
    }
};

} // namespace qv::test
