// The lanes painted from kept clip pictures and rows against the same lanes drawn stroke by stroke.

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <string>

#include "timeline/CanvasIndex.h"
#include "timeline/CanvasState.h"
#include "timeline/TimelineCanvas.h"
#include "visual/WaveformCache.h"

using namespace qv;
using namespace qv::timeline;

namespace {

WaveformData peaksOf(const Uuid& clipID, const WaveformCache::Fragments&, const std::filesystem::path&, int target) {
    WaveformData data;
    data.id = waveformDataID(clipID, target);
    data.peaks.resize(static_cast<std::size_t>(target));
    const double phase = clipID.bytes()[15] * 0.37;
    for (std::size_t i = 0; i < data.peaks.size(); ++i) {
        const auto v = static_cast<float>(0.9 * std::abs(std::sin(static_cast<double>(i) * 0.013 + phase)));
        data.peaks[i] = {-v * 0.7f, v};
    }
    data.sampleRate = 48000;
    data.duration = 10;
    data.samplesPerPeak = std::max(1, 480000 / target);
    return data;
}

// Lanes of clips at awkward places: fractional starts, back to back, overlapping, too narrow for a
// gap, muted, one far wider than a picture is kept for; a MIDI lane between.
ProjectState song(std::mt19937& random) {
    ProjectState state;
    state.song = ProjectState::Song{Uuid::random(), "user", "Pictures", 120};
    std::uniform_real_distribution<double> start(0, 0.7), length(0.05, 9.0);
    for (int t = 0; t < 7; ++t) {
        ProjectState::Track track;
        track.id = Uuid::random();
        track.name = "Track " + std::to_string(t);
        track.order = t;
        track.color = allTrackColors()[static_cast<std::size_t>(t % 8)];
        track.trackType = t == 3 ? TrackType::midi : TrackType::audio;
        state.tracks[track.id] = track;
        const ProjectState::Take take{Uuid::random(), track.id, "Take 1", 0};
        state.takes[take.id] = take;
        state.selectedTakes[track.id] = take.id;
        if (track.isMIDI()) {
            const MIDIClip clip{Uuid::random(), take.id, 2, 16, false, std::nullopt};
            state.midiClips[clip.id] = clip;
            continue;
        }
        // Even lanes on half seconds, whole pixels at zooms 1 and 4 and so drawn from pictures there.
        const bool whole = t % 2 == 0;
        double at = whole ? 0.5 * std::uniform_int_distribution<int>(0, 1)(random) : start(random);
        for (int c = 0; c < 12; ++c) {
            const double duration = t == 6 && c == 2 ? 150.0
                                    : whole ? std::array{0.125, 0.5, 1.0, 2.5, 4.0, 7.5}[std::uniform_int_distribution<std::size_t>(0, 5)(random)]
                                            : length(random);
            const ProjectState::Clip clip{Uuid::random(), take.id, at, duration, c % 5 == 4, std::nullopt};
            state.clips[clip.id] = clip;
            const ProjectState::Fragment fragment{Uuid::random(), clip.id, "f.wav", 0, duration};
            state.fragments[fragment.id] = fragment;
            // Back to back, a gap, or an overlap.
            at += duration + (whole ? std::array{0.0, 0.0, 0.5, -0.5} : std::array{0.0, 0.0, 0.37, -0.6})[static_cast<std::size_t>(c % 4)];
            at = std::max(at, 0.0);
        }
    }
    return state;
}

struct Lanes {
    CanvasState state;
    WaveformCache waveforms{peaksOf};
    TimelineContext context;
    std::unique_ptr<TimelineCanvas> canvas;

    Lanes(const ProjectState& song, bool pictures) {
        context.waveforms = &waveforms;
        canvas = std::make_unique<TimelineCanvas>(state, &context);
        canvas->resize(900, 700);
        canvas->setDuration(400);
        canvas->setIndex(std::make_shared<CanvasIndex>(CanvasIndex::build(song)));
        canvas->setCachesClipImages(pictures);
    }
    void show(double zoom, double verticalZoom, int scrollX, int scrollY) {
        state.setHorizontalZoom(zoom);
        state.setVerticalZoom(verticalZoom);
        canvas->horizontalScrollBar()->setValue(scrollX);
        canvas->verticalScrollBar()->setValue(scrollY);
    }
    QImage paint(const QRect& part, QImage image) {
        QPainter p(&image);
        canvas->paintContent(p, part);
        return image;
    }
    // Twice with the peaks loaded: the second paint is the one from kept pictures.
    QImage settledPaint(const QRect& part, const QImage& under) {
        paint(part, under);
        waveforms.waitForLoads();
        QCoreApplication::processEvents();
        paint(part, under);
        return paint(part, under);
    }
};

// Equal but for antialiased edge rows, where a picture laid on whole pixels may round one unit apart
// from drawing straight onto the view: a stale, shifted or covering picture differs by far more.
bool sameWithin(const QImage& a, const QImage& b, int units) {
    if (a.size() != b.size()) return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > units || std::abs(qGreen(p) - qGreen(q)) > units ||
                std::abs(qBlue(p) - qBlue(q)) > units || std::abs(qAlpha(p) - qAlpha(q)) > units)
                return false;
        }
    return true;
}

} // namespace

// Faults: a kept picture not redrawn when what it shows changed (zoom, mute, peaks arriving), one
// placed half a pixel off, a row or a picture covering a neighbour's edge or an overlapping clip, a
// strip of the view laid from the wrong part of the row.
TEST(TimelinePictures, KeptPicturesPaintWhatDrawingDoes) {
    std::mt19937 random(20240613);
    ProjectState state = song(random);
    Lanes kept(state, true), drawn(state, false);
    const std::array zooms{1.0, 0.25, 1.37, 4.0, 2.5};
    const std::array heights{1.0, 0.5, 1.25, 1.13};
    QImage under(kept.canvas->viewport()->size(), QImage::Format_ARGB32_Premultiplied);
    under.fill(Qt::magenta);
    for (int round = 0; round < 24; ++round) {
        if (round == 12) { // the same clips, their mutes flipped
            for (auto& [id, clip] : state.clips)
                clip.isMuted = !clip.isMuted;
            for (Lanes* lanes : {&kept, &drawn})
                lanes->canvas->setIndex(std::make_shared<CanvasIndex>(CanvasIndex::build(state)));
        }
        const double zoom = zooms[static_cast<std::size_t>(round) % zooms.size()];
        const double height = heights[static_cast<std::size_t>(round / 3) % heights.size()];
        const int scrollX = std::uniform_int_distribution<int>(0, 4000)(random);
        const int scrollY = std::uniform_int_distribution<int>(0, 300)(random);
        // The whole view, then a playhead's strip.
        const int x = std::uniform_int_distribution<int>(0, 880)(random);
        for (const QRect part : {QRect(QPoint(0, 0), under.size()), QRect(x, 0, 3, under.height())}) {
            kept.show(zoom, height, scrollX, scrollY);
            drawn.show(zoom, height, scrollX, scrollY);
            const QImage a = kept.settledPaint(part, under), b = drawn.settledPaint(part, under);
            ASSERT_TRUE(sameWithin(a, b, 1)) << "zoom " << zoom << " × " << height << " at " << kept.canvas->horizontalScrollBar()->value()
                            << "," << kept.canvas->verticalScrollBar()->value() << " part " << part.x() << "+"
                            << part.width();
        }
    }
    EXPECT_GT(kept.canvas->clipsFromPictures(), 20u) << "the comparison never met a clip laid from its picture";
}
