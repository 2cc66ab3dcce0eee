// "Isolate vocals" on a song's clip through the real services: the model from a loopback store,
// unpacked, run by the real inference runtime, and the stem committed as a new track.

#include <QCryptographicHash>

#include <fstream>

#include "../../platform/ml/OnnxGraph.h"
#include "LoopbackHttpServer.h"
#include "ProjectTestSupport.h"
#include "StemExpectations.h"
#include "ZipBuilder.h"
#include "separation/ModelDownloadService.h"
#include "storage/ProjectService.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using separation::ModelDownloadService;

// The fixture song's doubles, with the real isolation services pointed at the test's store.
struct RealIsolation : Doubles {
    ModelDownloadService::Source source;
    fs::path models;
    SongProjectServices services() {
        SongProjectServices s = Doubles::services();
        s.makeModelDownload = [this] { return std::make_shared<ModelDownloadService>(source, models); };
        return s; // the separation stays the default one
    }
};

std::string graphArchive(const fs::path& scratch) {
    onnx::writeSeparationGraph(scratch / "model.onnx");
    std::ifstream in(scratch / "model.onnx", std::ios::binary);
    const std::vector<std::uint8_t> graph{std::istreambuf_iterator<char>(in), {}};
    const std::string package = ModelDownloadService::packageName;
    const auto zip = buildZip({{package + "/", {}}, {package + "/model.onnx", graph, 8}});
    return {zip.begin(), zip.end()};
}

// Faults: the stem is misplaced in time or channels, the commit is split or malformed, the model is
// not fetched through the store, or progress does not run through the download and the chunk.
TEST(IsolationEndToEnd, AClipsVocalsBecomeATimeAlignedStereoStemTrackInOneCommit) {
    TempDir dir;
    const std::string archive = graphArchive(dir.path());
    LoopbackHttpServer store;
    int requests = 0;
    store.server.Get("/weights/ResUNet143_Vocals.mlpackage.zip", [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        res.set_content(archive, "application/zip");
    });
    store.start();

    RealIsolation d;
    d.storage.root = dir.path() / "root";
    d.models = dir.path() / "Models";
    d.source = {store.url("/weights/ResUNet143_Vocals.mlpackage.zip"),
                QCryptographicHash::hash(QByteArray::fromStdString(archive), QCryptographicHash::Sha256)
                    .toHex()
                    .toStdString(),
                static_cast<std::int64_t>(archive.size())};
    auto p = fixtureSong(d);
    const fs::path audio = p->audioFolder();
    fs::create_directories(audio);
    // The fixture clip (2 s to 6 s) holds one 4-second stereo fragment.
    const std::int64_t frames = 4 * 44100;
    const auto input = stem::tone(frames, 2, 44100);
    stem::writeInput(audio / "frag.wav", input, 2, 44100);

    std::vector<double> progress;
    QObject::connect(p.get(), &SongProject::vocalIsolationProgressChanged,
                     [&] { progress.push_back(p->vocalIsolationProgress()); });
    const auto commitsBefore = commitCount(*p);
    LogCapture log;
    waitFor(p->isolateVocals(ids::clip));
    const std::string logged = log.text();
    EXPECT_EQ(logged.find("ERROR"), std::string::npos) << logged;

    EXPECT_EQ(requests, 1);
    ASSERT_EQ(commitCount(*p), commitsBefore + 1);
    ASSERT_GE(progress.size(), 3u);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end() - 1));
    EXPECT_TRUE(std::all_of(progress.begin(), progress.end() - 2, [](double v) { return v <= 0.3 + 1e-12; }));
    EXPECT_DOUBLE_EQ(progress[progress.size() - 3], 0.3) << "the download ends at 0.3";
    EXPECT_EQ(progress[progress.size() - 2], 1.0) << "the one chunk ends at 1";
    EXPECT_EQ(progress.back(), 0.0);

    // The commit as the stored history holds it.
    fs::path stored = dir.path() / p->id().toString(); // a song's folder is named by it
    ProjectService projects(DatabaseConnectionProvider::shared(), SongFolderProvider::shared());
    projects.saveProjectToFolder(p->saveData(), stored);
    const auto reloaded = projects.loadProject(stored, kUser);
    ASSERT_TRUE(reloaded);
    const auto again = SongProject::fromStored(*reloaded, d.services());
    const Commit commit = head(*again);
    EXPECT_EQ(commit.message, "Isolate vocals from Vocals");
    ASSERT_EQ(kinds(commit), (std::vector<std::string>{"trackAdded", "takeAdded", "clipAdded", "fragmentAdded"}));
    EXPECT_EQ(commit.events[0].get<DAWEvent::trackAdded>()->name, "Vocals (stem)");
    const auto& clip = *commit.events[2].get<DAWEvent::clipAdded>();
    EXPECT_EQ(clip.startTime, 2.0) << "the stem starts where the source clip does";
    EXPECT_DOUBLE_EQ(clip.duration, 4.0);
    const auto& fragment = *commit.events[3].get<DAWEvent::fragmentAdded>();
    EXPECT_EQ(fragment.offsetInClip, 0.0);

    // The stem: 16-bit stereo at 44.1 kHz, as long as the clip, holding the graph's separation.
    const auto stemFile = stem::readStem(audio / fragment.audioFileURL);
    EXPECT_EQ(stemFile.channels, 2);
    EXPECT_EQ(stemFile.rate, 44100);
    EXPECT_EQ(stemFile.bits, 16);
    ASSERT_EQ(stemFile.samples.size(), input.size());
    std::vector<float> left, right;
    for (std::int64_t i = 0; i < frames; ++i) {
        left.push_back(input[static_cast<std::size_t>(2 * i)]);
        right.push_back(input[static_cast<std::size_t>(2 * i + 1)]);
    }
    stem::expectStemMatches(stemFile, 0, stem::expectedChunk(left, right, 1003));
    EXPECT_TRUE(fs::is_regular_file(d.models / ModelDownloadService::packageName / "model.onnx"));
}

} // namespace
} // namespace qv::test
