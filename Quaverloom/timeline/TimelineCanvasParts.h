#pragma once
// What the canvas's source files share: the colours and marks its painting uses, and what a frame
// and the kept clip pictures hold.

#include "TimelineCanvas.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QLinearGradient>
#include <QMimeData>
#include <QMimeDatabase>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QUrl>
#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <fstream>
#include <random>
#include "CanvasState.h"
#include "TimelineGeometry.h"
#include "TimelineText.h"
#include "async/Async.h"
#include "project/SongProject.h"
#include "visual/ClipWaveforms.h"
#include "visual/GlSupport.h"
#include "visual/WaveformView.h"

namespace qv {

namespace canvasparts {

using namespace timeline;


inline QColor trackColor(const ProjectState::Track& track) {
    const auto c = rgbComponents(track.color);
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue));
}

inline QColor withAlpha(QColor c, double a) {
    c.setAlphaF(static_cast<float>(c.alphaF() * a));
    return c;
}

const QColor kSecondary(128, 128, 128);

const Logger waveformLogger("Waveform");

// `top` seen through `alpha` over `under`, as one opaque colour: a waveform is thousands of
// one-point columns, and opaque fills are the cheap ones.
inline QColor over(const QColor& under, const QColor& top, double alpha) {
    const auto mix = [alpha](float a, float b) { return static_cast<float>(a * (1 - alpha) + b * alpha); };
    return QColor::fromRgbF(mix(under.redF(), top.redF()), mix(under.greenF(), top.greenF()),
                            mix(under.blueF(), top.blueF()));
}

// Heights of the placeholder bars of a recording: drawn once, shared by every placeholder.
inline const std::array<double, 2000>& recordingBarHeights() {
    static const auto heights = [] {
        std::array<double, 2000> h{};
        std::mt19937 engine{std::random_device{}()};
        std::uniform_real_distribution<double> d(0.15, 0.85);
        for (auto& v : h)
            v = d(engine);
        return h;
    }();
    return heights;
}

// Relative luminance of an sRGB colour.
inline double luminance(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// Black or white, whichever stands out more from the clip body behind a label (one of the two
// always reaches 4.5:1): white on a pastel body is unreadable on a light lane.
inline QColor labelInk(const QPalette& palette, const QRectF& box, const QColor& base) {
    const double along = std::clamp(12.0 / std::max(box.height(), 1.0), 0.0, 1.0); // the label's middle
    const QColor lane = palette.color(QPalette::Base).darker(104).toRgb();
    const QColor rgb = base.toRgb();
    const double alpha = base.alphaF() * (0.8 - 0.2 * along);
    const auto mix = [alpha](double under, double top) { return static_cast<float>(under * (1 - alpha) + top * alpha); };
    const QColor body = QColor::fromRgbF(mix(lane.redF(), rgb.redF()), mix(lane.greenF(), rgb.greenF()),
                                         mix(lane.blueF(), rgb.blueF()));
    const double l = luminance(body);
    return (l + 0.05) / 0.05 >= 1.05 / (l + 0.05) ? QColor(Qt::black) : QColor(Qt::white);
}

// The muted mark's reach right of where it is drawn, and the least room between the texts of a
// clip's header row.
inline constexpr double kMutedMarkWidth = 10.0;
inline constexpr double kHeaderGap = 8.0;

inline void drawMutedMark(QPainter& p, QPointF at, const QColor& ink) {
    p.save();
    p.setPen(QPen(ink, 1.2));
    p.setBrush(ink);
    QPolygonF speaker;
    speaker << at + QPointF(0, 3) << at + QPointF(3, 3) << at + QPointF(6, 0) << at + QPointF(6, 10)
            << at + QPointF(3, 7) << at + QPointF(0, 7);
    p.drawPolygon(speaker);
    p.drawLine(at + QPointF(-1, 10), at + QPointF(9, 0));
    p.restore();
}

// A clip body: a rounded box with a vertical gradient and an inner border. A dirty strip that lies
// inside the body away from its corners (a playhead tick) is filled as plain rectangles.
inline void drawClipBody(QPainter& p, const QRectF& box, const QColor& base, const QColor& border, double penWidth,
                  const QRect& dirty) {
    QLinearGradient gradient(box.topLeft(), box.bottomLeft());
    gradient.setColorAt(0, withAlpha(base, 0.8));
    gradient.setColorAt(1, withAlpha(base, 0.6));
    // Between its rounded ends a box meets the pixel grid as any of its height does: one just past
    // the strip, its ends clipped away, paints the same pixels as a box far wider than the view.
    // (Filling the strip instead lost the fill the pen's edge rows blend over.)
    const bool ends = !(box.left() + 6 < dirty.left() && dirty.right() + 1 < box.right() - 6);
    const QRectF shape = ends ? box : QRectF(dirty.left() - 8, box.top(), dirty.width() + 16, box.height());
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setBrush(gradient);
    p.setPen(QPen(border, penWidth));
    p.drawRoundedRect(shape.adjusted(penWidth / 2, penWidth / 2, -penWidth / 2, -penWidth / 2), 4, 4);
    p.setRenderHint(QPainter::Antialiasing, false);
}

// A clip's box as drawn: a gap before the next clip's, so the halves of a split read as two clips.
inline QRectF drawnBox(const QRectF& box) {
    return box.width() > kMinClipWidth + 2 ? box.adjusted(0, 0, -2, 0) : box;
}


} // namespace canvasparts

// What a GL frame collects while painting the clips: their waveforms, drawn in one pass over all
// clip bodies, and what goes over the waveforms.
struct TimelineCanvas::WaveformPass {
    std::vector<WaveformRenderer::Item> items;
    std::deque<WaveformData> slices; // the columns in view of clips wider than the view
    struct Label {
        QRectF box;
        double duration;
        bool isMuted;
        QColor ink;
    };
    std::vector<Label> labels;
    std::vector<int> recordingLanes;
    QRect dirty;
    bool partial = false; // strips of a kept frame: the clips not drawn keep their peaks
};

// A clip's picture is kept whole, lane and grid behind it and its trailing gap included, so one copy
// of opaque pixels draws it. The picture sits on whole pixels with the clip's fraction inside it, and
// the grid's phase under it is fixed by where it lies in the song: scrolling does not redraw it.
struct TimelineCanvas::ClipImages {
    struct Key {
        double fractionX = 0, fractionY = 0, width = 0, height = 0;
        int songLeft = 0; // the picture's left edge in the song's pixels: the grid's phase
        double duration = 0;
        bool isMuted = false;
        QRgb color = 0;
        ClipWaveforms::Shown shown;
        std::uint64_t peaks = 0; // the revision of the drawn columns
        bool operator==(const Key& o) const {
            return fractionX == o.fractionX && fractionY == o.fractionY && width == o.width && height == o.height &&
                   songLeft == o.songLeft && duration == o.duration && isMuted == o.isMuted && color == o.color &&
                   shown.hasPeaks == o.shown.hasPeaks && shown.isLoading == o.shown.isLoading && peaks == o.peaks;
        }
    };
    struct Entry {
        Key key;
        QImage image;
        std::uint64_t lastUsed = 0;
    };
    // What every picture depends on alike: a change of any redraws them all.
    struct Look {
        QRgb lane = 0;
        QString font;
        double scale = 0, pixelsPerSecond = 0, trackHeight = 0, duration = 0;
        bool operator==(const Look&) const = default;
    };
    static constexpr double kMaxWidth = 4096; // wider clips draw directly: a picture per clip would be huge
    std::unordered_map<Uuid, Entry> entries;
    Look look;
    std::size_t bytes = 0;
    std::uint64_t frame = 0; // paints so far
    bool enabled = true;
    bool rows = false; // the frame being painted lays its rows from `row`
    QImage row;
    int rowFrom = 0; // the song pixel at the row's left edge
    int rowLeft = 0; // where that edge lies in the view being painted

    void clear() {
        entries.clear();
        bytes = 0;
        row = QImage();
    }
    void erase(const Uuid& id) {
        if (const auto it = entries.find(id); it != entries.end()) {
            bytes -= static_cast<std::size_t>(it->second.image.sizeInBytes());
            entries.erase(it);
        }
    }
    // Least recently drawn first, until what is kept fits `budget` bytes.
    void trim(std::size_t budget) {
        while (bytes > budget && !entries.empty()) {
            auto oldest = entries.begin();
            for (auto it = entries.begin(); it != entries.end(); ++it)
                if (it->second.lastUsed < oldest->second.lastUsed) oldest = it;
            if (oldest->second.lastUsed == frame) return; // all in the frame being painted
            erase(oldest->first);
        }
    }
};

} // namespace qv
