// Drawing the graph itself: node sprites, edge curves, and the frame of the visible columns.
#include "DAGViewer.h"

#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <tuple>

#include "DAGNodeSize.h"
#include "HistoryPaint.h"

namespace qv {

using namespace dagnode;

namespace {

// One node drawn once per colour, state and device scale, then copied: gradients are the dearest
// part of a frame.
const QImage& nodeSprite(const Rgb& color, bool selected, bool hovered, double deviceScale) {
    static std::map<std::tuple<int, int, int, int, int>, QImage> sprites;
    const auto key = std::tuple{static_cast<int>(color.red * 255), static_cast<int>(color.green * 255),
                                static_cast<int>(color.blue * 255), selected ? 2 : hovered ? 1 : 0,
                                static_cast<int>(std::lround(deviceScale * 100))};
    if (const auto it = sprites.find(key); it != sprites.end()) return it->second;
    const double scale = selected ? 1.3 : hovered ? 1.15 : 1.0;
    const double blur = selected ? 8 : 4;
    const double outer = (glowRadius + blur) * scale;
    const int size = static_cast<int>(std::ceil(2 * outer * deviceScale)) + 2;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(size / 2.0, size / 2.0);
    p.scale(deviceScale, deviceScale);
    // The glow: a soft disc, wider for the selected node.
    QRadialGradient glow(QPointF(0, 0), outer);
    glow.setColorAt(0, toQColor(color, 0.4));
    glow.setColorAt(glowRadius * scale / outer, toQColor(color, 0.3));
    glow.setColorAt(1, toQColor(color, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(QPointF(0, 0), outer, outer);
    p.setBrush(toQColor(color));
    p.drawEllipse(QPointF(0, 0), dotRadius * scale, dotRadius * scale);
    p.setBrush(QColor::fromRgbF(1, 1, 1, 0.8f));
    p.drawEllipse(QPointF(0, 0), centreRadius * scale, centreRadius * scale);
    p.end();
    if (sprites.size() > 256) sprites.clear();
    return sprites.emplace(key, std::move(image)).first->second;
}

// The curve's x grows with t (its control points share the middle x), so the part inside
// [left, right] is one range of t, found by bisection.
double curveT(double x0, double x1, double x) {
    double lo = 0, hi = 1;
    const auto at = [&](double t) { return x0 + (x1 - x0) * (1.5 * t - 1.5 * t * t + t * t * t); };
    for (int i = 0; i < 30; ++i) {
        const double mid = (lo + hi) / 2;
        if ((at(mid) < x) == (x1 >= x0))
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

// The edge colour at 60 % over the graph's background, as one opaque colour: a translucent stroke
// of a tall curve is blended in parallel slices on the GUI thread pool, which costs far more than
// the drawing itself. Only where two edges cross does the later one now hide the earlier.
QColor edgeColor(const Rgb& c) {
    const QColor back = graphBackground();
    const auto mix = [](double edge, double under) { return 0.6 * edge + 0.4 * under; };
    return QColor::fromRgbF(static_cast<float>(mix(c.red, back.redF())), static_cast<float>(mix(c.green, back.greenF())),
                            static_cast<float>(mix(c.blue, back.blueF())));
}

// A cubic as short straight lines, none more than a fifth of a device pixel off the curve (Wang's
// bound). Lines with a flat cap take the rasterizer's line path, several times cheaper than a
// stroked curve; in an opaque colour their meeting ends do not show.
void strokeCubic(QPainter& p, const std::array<QPointF, 4>& c, double deviceScale) {
    const QPointF d1 = c[0] - 2 * c[1] + c[2], d2 = c[1] - 2 * c[2] + c[3];
    const double bend = std::max(std::hypot(d1.x(), d1.y()), std::hypot(d2.x(), d2.y())) * deviceScale;
    const int n = std::clamp(static_cast<int>(std::ceil(std::sqrt(0.75 * bend / 0.2))), 1, 512);
    std::array<QLineF, 512> lines;
    QPointF from = c[0];
    for (int i = 1; i <= n; ++i) {
        const double t = static_cast<double>(i) / n, u = 1 - t;
        const QPointF to = c[0] * (u * u * u) + c[1] * (3 * u * u * t) + c[2] * (3 * u * t * t) + c[3] * (t * t * t);
        lines[static_cast<std::size_t>(i - 1)] = QLineF(from, to);
        from = to;
    }
    p.drawLines(lines.data(), n);
}

// Only the part of an edge inside [left, right] is stroked: a long edge costs no more than the view.
void drawEdge(QPainter& p, const DAGEdge& e, double left, double right, double deviceScale) {
    const QColor color = edgeColor(e.color);
    const double x0 = e.from.x, x1 = e.to.x;
    if (e.isMerge || e.from.y != e.to.y) {
        p.setPen(QPen(color, 2, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        const double mx = (x0 + x1) * 0.5;
        const double lo = std::min(x0, x1), hi = std::max(x0, x1);
        std::array<QPointF, 4> c{QPointF(x0, e.from.y), QPointF(mx, e.from.y), QPointF(mx, e.to.y), QPointF(x1, e.to.y)};
        if (lo < left || hi > right) {
            const double t0 = x0 <= x1 ? (lo < left ? curveT(x0, x1, left) : 0) : (hi > right ? curveT(x0, x1, right) : 0);
            const double t1 = x0 <= x1 ? (hi > right ? curveT(x0, x1, right) : 1) : (lo < left ? curveT(x0, x1, left) : 1);
            // The piece of the curve between t0 and t1 is itself a cubic (de Casteljau).
            const auto lerp = [](QPointF a, QPointF b, double t) { return a + (b - a) * t; };
            const auto split = [&](std::array<QPointF, 4> k, double t, bool keepEnd) {
                const QPointF ab = lerp(k[0], k[1], t), bc = lerp(k[1], k[2], t), cd = lerp(k[2], k[3], t);
                const QPointF abc = lerp(ab, bc, t), bcd = lerp(bc, cd, t), m = lerp(abc, bcd, t);
                return keepEnd ? std::array<QPointF, 4>{m, bcd, cd, k[3]} : std::array<QPointF, 4>{k[0], ab, abc, m};
            };
            c = split(c, t1, false);
            if (t0 > 0) c = split(c, t0 / t1, true);
        }
        strokeCubic(p, c, deviceScale);
    } else {
        // A horizontal line is a thin rectangle: filled, it needs no stroker.
        const double a = std::clamp(std::min(x0, x1), left, right), b = std::clamp(std::max(x0, x1), left, right);
        p.fillRect(QRectF(a, e.from.y - 1, b - a, 2), color);
    }
}
} // namespace

std::pair<std::size_t, std::size_t> visibleNodeRange(const DAGLayoutResult& layout, const QRectF& visible) {
    // x = column * spacing + 40 in every column.
    const auto& nodes = layout.nodes;
    const double first = std::ceil((visible.left() - nodeReach - 40) / DAGLayout::nodeSpacingX);
    const double last = std::floor((visible.right() + nodeReach - 40) / DAGLayout::nodeSpacingX);
    const auto clamp = [&](double column) {
        return static_cast<std::size_t>(std::clamp(column, static_cast<double>(nodes.firstColumn()),
                                                   static_cast<double>(nodes.endColumn())));
    };
    const std::size_t begin = clamp(first);
    return {begin, std::max(begin, clamp(last + 1))};
}

QColor graphBackground() { return QColor::fromRgbF(0.08f, 0.08f, 0.08f); }

int paintGraph(QPainter& p, const DAGLayoutResult& layout, const QRectF& visible,
               const std::optional<CommitID>& selected, std::optional<std::size_t> hovered) {
    p.fillRect(visible, graphBackground());
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF area = visible.adjusted(-2, -2, 2, 2);
    // Edges are drawn relative to the view's left edge: far along a long history, coordinates in the
    // hundreds of thousands would send the rasterizer down its slow path.
    const double origin = std::floor(visible.left());
    const double deviceScale = p.transform().m11();
    p.save();
    p.translate(origin, 0);
    // The columns in view, widened by one on each side: an edge between two columns just outside
    // the view still crosses it.
    const auto [firstInView, endInView] = visibleNodeRange(layout, area);
    const std::size_t lo = firstInView == 0 ? 0 : firstInView - 1, hi = endInView;
    for (const std::uint32_t index : edgesMeeting(layout, lo, hi)) {
        DAGEdge e = layout.edges[index];
        const double left = std::min(e.from.x, e.to.x), right = std::max(e.from.x, e.to.x);
        const double top = std::min(e.from.y, e.to.y), bottom = std::max(e.from.y, e.to.y);
        if (right < area.left() || left > area.right() || bottom < area.top() || top > area.bottom()) continue;
        e.from.x -= origin;
        e.to.x -= origin;
        drawEdge(p, e, area.left() - origin, area.right() - origin, deviceScale);
    }
    p.restore();
    const auto [begin, end] = visibleNodeRange(layout, visible);
    const QTransform transform = p.transform();
    p.save();
    p.resetTransform();
    int drawn = 0;
    for (std::size_t i = begin; i < end; ++i) {
        const DAGNode& node = layout.nodes[i];
        if (node.y + nodeReach < visible.top() || node.y - nodeReach > visible.bottom()) continue;
        const QImage& sprite = nodeSprite(node.color, selected && *selected == node.id(), hovered == i, deviceScale);
        const QPointF at = transform.map(QPointF(node.x, node.y));
        p.drawImage(QPointF(std::round(at.x() - sprite.width() / 2.0), std::round(at.y() - sprite.height() / 2.0)), sprite);
        ++drawn;
    }
    p.restore();
    return drawn;
}

} // namespace qv
