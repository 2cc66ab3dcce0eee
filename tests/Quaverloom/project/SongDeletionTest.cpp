// Deleting a song from the library while it records or counts in.

#include "RecordingDoubles.h"

#include <cstdlib>

#include "CaptureStdout.h"
#include "app/ContentViewModel.h"
#include "storage/UserDefaults.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;

// A library over a fresh data root and settings, with its signed-out services.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("QUAVERLOOM_DATA_DIR", root.path().c_str(), 1);
        setUserDefaults(&defaults);
    }
    void TearDown() override {
        model.reset();
        setUserDefaults(nullptr);
        unsetenv("QUAVERLOOM_DATA_DIR");
    }
    ContentViewModel& makeModel() {
        model = std::make_unique<ContentViewModel>(ContentViewModel::Services{});
        return *model;
    }
    TempDir root;
    InMemoryUserDefaults defaults;
    std::unique_ptr<ContentViewModel> model;
};

// Fault: the library removes a song whose capture keeps running (writing into the removed folder),
// or whose count-in goes on to start a recording in a deleted song.
TEST_F(LibraryTest, DeletingASongStopsItsRecordingOrCountInFirst) {
    auto& vm = makeModel();
    for (const bool countIn : {false, true}) {
        SCOPED_TRACE(countIn ? "counting in" : "recording");
        RecordingDoubles d;
        const std::shared_ptr<SongProject> song(loadedSong(d).release());
        const auto folder = root.path() / "elsewhere" / song->id().toString();
        fs::create_directories(folder);
        song->setOverrideStorageFolder(folder);
        song->armTrack(ids::audioTrack);
        if (countIn)
            song->startCountIn();
        else
            song->startRecording();
        ASSERT_TRUE(countIn ? song->isCountingIn() : d.recorder.recording);

        captureStdout([&] {
            vm.deleteSong(song);
            drainEvents();
            drainEvents();
        });
        EXPECT_FALSE(d.recorder.recording);
        EXPECT_FALSE(song->isRecording());
        EXPECT_FALSE(song->isCountingIn());
        EXPECT_FALSE(song->isCountInRunning());
        d.clock.advance(5.0);
        EXPECT_EQ(d.recorder.starts, countIn ? 0 : 1) << "no capture starts after the deletion";
        EXPECT_FALSE(fs::exists(folder)) << "nothing written into the folder after its removal";
    }
}

} // namespace
} // namespace qv::test
