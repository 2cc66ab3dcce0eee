// A song closed in the middle of a take by none of the library's roads (each of those commits and
// saves the take first): the net under them, with the real recorder on a manual input.

#include "../audio/AudioTestSupport.h"
#include "RealRecorder.h"
#include "RecordingDoubles.h"
#include "audio/AudioFile.h"

#include <gtest/gtest.h>

#include <QThread>

namespace qv::test {
namespace {

// Faults caught: the take's audio deleted with the song (its temporary capture removed, nothing cut
// into the audio folder); a count-in, which has captured nothing, leaving a file behind.
TEST(ClosedWhileRecording, ARunningTakeLeavesItsAudioInTheSongAndACountInNothing) {
    constexpr std::uint32_t frames = 4800;
    for (const bool countIn : {false, true}) {
        SCOPED_TRACE(countIn ? "counting in" : "recording");
        WithRealRecorder d;
        SongFolder folder;
        std::vector<Uuid> clips;
        std::string log;
        {
            auto p = loadedSong(d);
            p->setOverrideStorageFolder(folder.dir.path());
            p->armTrack(ids::audioTrack);
            if (countIn) {
                p->startCountIn();
                ASSERT_TRUE(p->isCountingIn());
            } else {
                p->startRecording();
                ASSERT_TRUE(p->isRecording());
                const std::vector<std::vector<float>> voice(1, std::vector<float>(frames, 0.25f));
                d.input->render(frames, &voice);
                clips = p->currentRecordingClipIDs();
            }
            LogCapture capture;
            p.reset();
            log = capture.text();
        }
        EXPECT_FALSE(d.real.hasEngine()) << "the capture outlived its song";
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder.audio))
            names.push_back(entry.path().filename().string());
        if (countIn) {
            EXPECT_TRUE(names.empty()) << names.front();
            continue;
        }
        ASSERT_EQ(names, std::vector<std::string>{clips.at(0).toString() + "_0.wav"});
        auto file = AudioFile::open(folder.audio / names[0]);
        std::vector<float> kept(frames);
        ASSERT_EQ(file.frames(), frames);
        file.read(0, kept);
        EXPECT_EQ(std::count(kept.begin(), kept.end(), 0.25f), frames) << "the file holds what was captured";
        EXPECT_NE(log.find("closed while recording"), std::string::npos) << log;
    }
}

} // namespace
} // namespace qv::test
