// Audio clips on the real timeline canvas draw their waveform from the program's peak cache: a
// placeholder until the peaks arrive, then bars (a line zoomed in) that follow the audio, and new
// peaks after the song invalidates the clip's waveform.

#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>

#include "Screenshot.h"
#include "TimelineFixture.h"
#include "timeline/CanvasIndex.h"
#include "timeline/CanvasState.h"
#include "timeline/TimelineCanvas.h"
#include "visual/WaveformCache.h"

using namespace qv;
using namespace qv::test;

namespace {

// Two seconds of a loud tone and two of silence, or the other way round.
void writeHalves(const std::filesystem::path& path, bool loudFirst) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_TRUE(file);
    std::vector<float> samples(4 * 44100, 0.0f);
    for (std::size_t i = 0; i < samples.size() / 2; ++i)
        samples[loudFirst ? i : i + samples.size() / 2] =
            0.8f * static_cast<float>(std::sin(2 * M_PI * 220 * static_cast<double>(i) / 44100));
    sf_write_float(file, samples.data(), static_cast<sf_count_t>(samples.size()));
    sf_close(file);
}

// How many pixels of column x, below the label, differ from the clip body beside the waveform.
int ink(const QImage& image, const QRectF& box, int x) {
    const int reference = static_cast<int>(box.left()) + 2;
    int count = 0;
    for (int y = static_cast<int>(box.top()) + 22; y < static_cast<int>(box.bottom()) - 6; ++y) {
        const QColor a = image.pixelColor(x, y), b = image.pixelColor(reference, y);
        count += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) > 40;
    }
    return count;
}

// Mean ink over the middle stretch of each half of the clip.
std::pair<double, double> halves(TimelineCanvas& canvas, const Uuid& clipID) {
    const QImage image = canvas.viewport()->grab().toImage();
    const QRectF box = canvas.clipRect(clipID);
    double first = 0, second = 0;
    const int span = static_cast<int>(box.width() / 2);
    int n = 0;
    for (int dx = span / 4; dx < span * 3 / 4; ++dx, ++n) {
        first += ink(image, box, static_cast<int>(box.left()) + dx);
        second += ink(image, box, static_cast<int>(box.left()) + span + dx);
    }
    return {first / n, second / n};
}

struct Loads {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<int> count{0};
};

} // namespace

// Faults: the body stays a plain box, the waveform is drawn before its peaks exist, the halves are
// swapped or scaled away, zoomed-in clips lose their line, an invalidated clip keeps its old picture.
TEST(TimelineWaveforms, ClipBodyFollowsItsAudio) {
    TimelineSong song;
    song.project->addTrack("Voice", 0.8);
    const auto source = song.dir.path() / "halves.wav";
    writeHalves(source, true);
    ASSERT_TRUE(song.project->importAudio(source, song.track(0), 0.5));
    const auto clip = song.project->clipsForTrack(song.track(0)).front();

    auto loads = std::make_shared<Loads>();
    WaveformCache cache([loads](const Uuid& id, const WaveformCache::Fragments& fragments,
                                const std::filesystem::path& folder, int target) {
        loads->opened.wait();
        ++loads->count;
        return WaveformDataLoader().load(id, fragments, folder, target);
    });
    TimelineContext context;
    context.project = song.project.get();
    context.waveforms = &cache;
    CanvasState state;
    TimelineCanvas canvas(state, &context);
    canvas.resize(1100, 200);
    canvas.setDuration(12);
    canvas.setIndex(std::make_shared<timeline::CanvasIndex>(timeline::CanvasIndex::build(song.project->currentState())));
    canvas.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&canvas));

    // Loading: the placeholder's faint bars look alike over both halves.
    const auto [loadingLoud, loadingQuiet] = halves(canvas, clip.id);
    EXPECT_LT(std::abs(loadingLoud - loadingQuiet), 4.0);
    screenshot(canvas, "timeline_waveform_loading");
    loads->gate.set_value();

    struct Zoom {
        double zoom;
        const char* name;
    };
    for (const Zoom z : {Zoom{4.0, "timeline_waveform_line"}, Zoom{1.0, "timeline_waveform_bars"}}) {
        SCOPED_TRACE(z.name);
        state.setHorizontalZoom(z.zoom);
        double loud = 0, quiet = 0;
        ASSERT_TRUE(QTest::qWaitFor([&] {
            std::tie(loud, quiet) = halves(canvas, clip.id);
            return loud > 20;
        }, 5000)) << loud;
        EXPECT_LT(quiet, 3.0); // silence is a hairline through the middle
        screenshot(canvas, z.name);
    }
    EXPECT_EQ(loads->count, 1); // a zoom reuses the peaks

    // The song rewrites the clip's audio and invalidates its waveform: the picture turns round.
    const auto& fragments = canvas.index().fragments(clip.id);
    ASSERT_EQ(fragments.size(), 1u);
    writeHalves(song.project->audioFolder() / fragments.front().audioFileURL, false);
    cache.invalidate(clip.id);
    double loud = 0, quiet = 0;
    EXPECT_TRUE(QTest::qWaitFor([&] {
        std::tie(quiet, loud) = halves(canvas, clip.id);
        return loud > 20 && quiet < 3;
    }, 5000)) << loud << " " << quiet;
    EXPECT_EQ(loads->count, 2);
    screenshot(canvas, "timeline_waveform_after_invalidation");
}
