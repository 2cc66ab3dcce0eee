// An imported file larger than the sync sends in one file, imported on one machine and taken by the
// other through the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "SyncClient.h"

namespace qv {
namespace {

using namespace qv::test;
namespace fs = std::filesystem;

// A 16-bit mono WAVE at 44.1 kHz whose samples count up, so that any piece out of place shows.
std::string countingWave(int samples) {
    const auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        for (int i = 0; i < bytes; ++i)
            out += char(v >> (8 * i));
        return out;
    };
    std::string pcm;
    for (int i = 0; i < samples; ++i)
        pcm += le(std::uint32_t(i * 7) & 0xFFFF, 2);
    return "RIFF" + le(36 + std::uint32_t(pcm.size()), 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) +
           le(44100, 4) + le(88200, 4) + le(2, 2) + le(16, 2) + "data" + le(std::uint32_t(pcm.size()), 4) + pcm;
}

// The samples of a WAVE: its "data" chunk.
std::string samplesOf(const std::string& wave) {
    for (std::size_t at = 12; at + 8 <= wave.size();) {
        std::uint32_t size = 0;
        std::memcpy(&size, wave.data() + at + 4, 4);
        if (wave.compare(at, 4, "data") == 0) return wave.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return "(no data chunk)";
}

// Faults caught: an import over the file cap kept as one file, which the sync can never send (or
// files over the cap, pieces that leave a gap or overlap in their clip, or lose or reorder audio).
TEST(LongImport, AnImportOverTheFileCapIsOneClipOfFragmentsThatAllReachTheOtherMachine) {
    constexpr std::int64_t cap = 64 << 10;
    TwoMachines machines;
    TestSyncServer& server = machines.server;
    Client& a = *machines.a;
    Client& b = *machines.b;

    SongProjectServices services;
    services.importFileBytes = cap;
    std::shared_ptr<SongProject> song = SongProject::initNewSong("Long", UserProfile{"user-1"}, 120, services);
    a.keepHere(*song);
    a.editAndSave(*song, {track(1, "Vox")});
    ASSERT_EQ(a.syncAll({song}), std::vector<std::string>{"Pushed 2 commits"});

    const std::string recorded = countingWave(150000); // about 300 KB: five files at most 64 KiB
    const fs::path source = a.dir.path() / "long.wav";
    std::ofstream(source, std::ios::binary) << recorded;
    std::string log = captureStdout([&] { ASSERT_TRUE(song->importAudio(source, uuid(1), 2.0)); });
    a.storage.saveProject(song->saveData());

    const auto& state = song->currentState();
    ASSERT_EQ(state.clips.size(), 1u);
    const auto& clip = state.clips.begin()->second;
    std::vector<ProjectState::Fragment> pieces;
    for (const auto& [id, fragment] : state.fragments)
        pieces.push_back(fragment);
    std::sort(pieces.begin(), pieces.end(), [](const auto& x, const auto& y) { return x.offsetInClip < y.offsetInClip; });
    ASSERT_EQ(pieces.size(), 5u) << log;
    double end = 0;
    for (const auto& piece : pieces) {
        EXPECT_EQ(piece.clipID, clip.id);
        EXPECT_NEAR(piece.offsetInClip, end, 1e-9) << piece.audioFileURL << " follows the one before";
        end = piece.offsetInClip + piece.duration;
        EXPECT_LE(std::int64_t(fs::file_size(song->audioFolder() / piece.audioFileURL)), cap) << piece.audioFileURL;
    }
    EXPECT_NEAR(end, clip.duration, 1e-9);
    EXPECT_NEAR(clip.duration, 150000.0 / 44100.0, 1e-9);

    // Sent as the program sends a saved song's takes, through the queue.
    captureStdout([&] {
        for (const auto& piece : pieces)
            await(a.sync->queueFragmentUpload(song->id(), "Long", piece.id, piece.audioFileURL));
    });
    ASSERT_EQ(a.syncAll({song}), std::vector<std::string>{"Pushed 1 commit"});
    a.waitForQueue();
    const auto onServer = server.song(song->id().toString());
    ASSERT_TRUE(onServer);
    EXPECT_EQ(onServer->fragments.size(), pieces.size());

    // The other machine takes the song and its audio is the file that was imported.
    b.syncAll({});
    const auto there = b.load(song->id());
    ASSERT_TRUE(there);
    // Fetched before the history that names them, the files take their names as the song opens.
    captureStdout([&] { await(b.sync->downloadMissingFragments(there), 60000); });
    std::string heard;
    for (const auto& piece : pieces) {
        ASSERT_TRUE(there->currentState().fragments.contains(piece.id));
        heard += samplesOf(fileBytes(there->audioFolder() / piece.audioFileURL));
    }
    EXPECT_TRUE(heard == samplesOf(recorded)) << heard.size() << " bytes of samples";
}

} // namespace
} // namespace qv
