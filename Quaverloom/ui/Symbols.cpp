/*
 * Paints the program's symbols as vector drawings scaled to any square size, so they need no image
 * files. `symbolPixmap` fills a transparent square, turns on antialiasing and draws the chosen
 * symbol with every coordinate and pen width given as a fraction of the side `w`, so one drawing
 * serves every size. The person and cloud shapes come in outline and filled forms and are drawn by
 * shared helpers. `symbolIcon` gathers several rendered sizes into one icon.
 */
#include "Symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {

// The filled form draws a solid disc and then a white figure on it; the outline form strokes a
// ring and then fills the figure in the given colour.
void drawPerson(QPainter& p, const QRectF& r, const QColor& color, bool filled) {
    const double w = r.width();
    // The stroke is 7% of the side with a floor of one pixel; at size 16, that is max(1.0, 1.12) =
    // 1.12.
    QPen pen(color, std::max(1.0, w * 0.07));
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The one-pixel inset keeps the disc's antialiased edge inside the pixmap.
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setBrush(Qt::white);
    } else {
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r.adjusted(w * 0.05, w * 0.05, -w * 0.05, -w * 0.05));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
    }
    const QPointF c = r.center();
    // The head sits at 38% of the height with a radius of 16% of the side; at size 32, that is a
    // centre 12.16 from the top and a radius of 5.12.
    p.drawEllipse(QPointF(c.x(), r.top() + w * 0.38), w * 0.16, w * 0.16);
    QPainterPath body;
    body.moveTo(r.left() + w * 0.2, r.top() + w * 0.82);
    // The shoulders are one cubic curve from 20% to 80% across, rising from 82% to 55% of the
    // height; `closeSubpath` closes the shape with a straight base.
    body.cubicTo(r.left() + w * 0.28, r.top() + w * 0.55, r.right() - w * 0.28, r.top() + w * 0.55,
                 r.right() - w * 0.2, r.top() + w * 0.82);
    body.closeSubpath();
    p.drawPath(body);
}

void drawCloud(QPainter& p, const QRectF& r, const QColor& color, bool filled) {
    const double w = r.width();
    QPainterPath cloud;
    cloud.addEllipse(QPointF(r.left() + w * 0.33, r.top() + w * 0.58), w * 0.2, w * 0.18);
    cloud.addEllipse(QPointF(r.left() + w * 0.55, r.top() + w * 0.45), w * 0.25, w * 0.24);
    cloud.addEllipse(QPointF(r.left() + w * 0.74, r.top() + w * 0.6), w * 0.17, w * 0.16);
    cloud.addRect(QRectF(r.left() + w * 0.33, r.top() + w * 0.55, w * 0.41, w * 0.21));
    // Three puffs and a bridging rectangle overlap; `simplified` merges them into one outline, so
    // the stroked form shows only the outer edge, with no seams inside.
    cloud = cloud.simplified();
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
    } else {
        p.setPen(QPen(color, std::max(1.0, w * 0.07)));
        p.setBrush(Qt::NoBrush);
    }
    p.drawPath(cloud);
}

} // namespace

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The drawing assumes a square: `w` is used for both the horizontal and the vertical
    // fractions.
    const QRectF r(0, 0, size, size);
    const double w = size;
    // Every enumerator has a case; an enumerator added without one returns a transparent pixmap.
    switch (symbol) {
    case Symbol::personCircle:
        drawPerson(p, r, color, false);
        break;
    case Symbol::personCircleFill:
        drawPerson(p, r, color, true);
        break;
    case Symbol::cloud:
        drawCloud(p, r, color, false);
        break;
    case Symbol::cloudFill:
        drawCloud(p, r, color, true);
        break;
    case Symbol::internalDrive: {
        // A stroked rounded body with a small filled dot toward its right end.
        p.setPen(QPen(color, std::max(1.0, w * 0.07)));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(w * 0.1, w * 0.3, w * 0.8, w * 0.42), w * 0.1, w * 0.1);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QPointF(w * 0.72, w * 0.51), w * 0.06, w * 0.06);
        break;
    }
    case Symbol::checkmarkCircleFill: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        // The white check has a fixed width of 10% of the side, with no one-pixel floor.
        QPen pen(Qt::white, w * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(
            QPolygonF({QPointF(w * 0.3, w * 0.52), QPointF(w * 0.44, w * 0.66), QPointF(w * 0.7, w * 0.36)}));
        break;
    }
    case Symbol::plus: {
        // Thin strokes have a floor of 1.5 pixels so the plus stays legible at small sizes.
        p.setPen(QPen(color, std::max(1.5, w * 0.1), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(w * 0.5, w * 0.2), QPointF(w * 0.5, w * 0.8));
        p.drawLine(QPointF(w * 0.2, w * 0.5), QPointF(w * 0.8, w * 0.5));
        break;
    }
    case Symbol::waveform: {
        p.setPen(QPen(color, std::max(1.5, w * 0.09), Qt::SolidLine, Qt::RoundCap));
        const double heights[] = {0.2, 0.45, 0.7, 0.4, 0.55, 0.25};
        // Six vertical bars 14% of the side apart, each centred on the middle line with a length
        // of `heights[i]` times the side. At size 16, bar 2 is at x = 16 × 0.43 = 6.88 and reaches
        // 5.6 above and below the middle.
        for (int i = 0; i < 6; ++i) {
            const double x = w * (0.15 + i * 0.14), h = w * heights[i] / 2;
            p.drawLine(QPointF(x, w * 0.5 - h), QPointF(x, w * 0.5 + h));
        }
        break;
    }
    case Symbol::pianokeys: {
        p.setPen(QPen(color, std::max(1.0, w * 0.06)));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(w * 0.12, w * 0.2, w * 0.76, w * 0.6), w * 0.06, w * 0.06);
        // Three dividers at 0.12 + i × 0.19 split the body into four white keys; at size 24, they
        // fall at x = 7.44, 12 and 16.56.
        for (int i = 1; i < 4; ++i)
            p.drawLine(QPointF(w * (0.12 + i * 0.19), w * 0.2), QPointF(w * (0.12 + i * 0.19), w * 0.8));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The black keys are filled bars 10% wide, centred on each divider, covering the top 34%
        // of the body.
        for (int i = 1; i < 4; ++i)
            p.drawRect(QRectF(w * (0.12 + i * 0.19) - w * 0.05, w * 0.2, w * 0.1, w * 0.34));
        break;
    }
    case Symbol::trash: {
        p.setPen(QPen(color, std::max(1.0, w * 0.07), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        // The lid line, a shorter handle above it, and a body open at the top that narrows toward
        // its base.
        p.drawLine(QPointF(w * 0.18, w * 0.25), QPointF(w * 0.82, w * 0.25));
        p.drawLine(QPointF(w * 0.4, w * 0.15), QPointF(w * 0.6, w * 0.15));
        p.drawPolyline(QPolygonF({QPointF(w * 0.26, w * 0.3), QPointF(w * 0.32, w * 0.86), QPointF(w * 0.68, w * 0.86),
                                  QPointF(w * 0.74, w * 0.3)}));
        break;
    }
    case Symbol::chevronDown:
    case Symbol::chevronRight: {
        // Both chevrons share one pen; the down form is a V with its point at 63% of the height,
        // and the right form mirrors it across the diagonal.
        p.setPen(QPen(color, std::max(1.5, w * 0.1), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (symbol == Symbol::chevronDown)
            p.drawPolyline(QPolygonF({QPointF(w * 0.25, w * 0.38), QPointF(w * 0.5, w * 0.63), QPointF(w * 0.75, w * 0.38)}));
        else
            p.drawPolyline(QPolygonF({QPointF(w * 0.38, w * 0.25), QPointF(w * 0.63, w * 0.5), QPointF(w * 0.38, w * 0.75)}));
        break;
    }
    case Symbol::arrowUturnBackward: {
        p.setPen(QPen(color, std::max(1.5, w * 0.09), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        QPainterPath path;
        // The shaft runs right, turns down through a cubic curve and comes back left; the
        // arrowhead at its starting point opens to the right, so the arrow points left.
        path.moveTo(w * 0.3, w * 0.4);
        path.lineTo(w * 0.62, w * 0.4);
        path.cubicTo(w * 0.9, w * 0.4, w * 0.9, w * 0.8, w * 0.62, w * 0.8);
        path.lineTo(w * 0.4, w * 0.8);
        p.drawPath(path);
        p.drawPolyline(QPolygonF({QPointF(w * 0.42, w * 0.25), QPointF(w * 0.25, w * 0.4), QPointF(w * 0.42, w * 0.55)}));
        break;
    }
    case Symbol::exclamationmarkTriangleFill: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The triangle nearly fills the square, and a white bar and dot form the mark; the round
        // cap makes the dot a disc as wide as the pen.
        p.drawPolygon(QPolygonF({QPointF(w * 0.5, w * 0.08), QPointF(w * 0.95, w * 0.88), QPointF(w * 0.05, w * 0.88)}));
        p.setPen(QPen(Qt::white, w * 0.09, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(w * 0.5, w * 0.35), QPointF(w * 0.5, w * 0.6));
        p.drawPoint(QPointF(w * 0.5, w * 0.75));
        break;
    }
    case Symbol::arrowUpCircleFill: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(Qt::white, w * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The shaft and the head both end at 28% of the height, so the arrow tip is a single
        // joined point.
        p.drawLine(QPointF(w * 0.5, w * 0.72), QPointF(w * 0.5, w * 0.28));
        p.drawPolyline(QPolygonF({QPointF(w * 0.32, w * 0.46), QPointF(w * 0.5, w * 0.28), QPointF(w * 0.68, w * 0.46)}));
        break;
    }
    case Symbol::speakerWave: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        // The speaker cone is a six-point polygon whose narrow end faces left.
        p.drawPolygon(QPolygonF({QPointF(w * 0.12, w * 0.38), QPointF(w * 0.3, w * 0.38), QPointF(w * 0.5, w * 0.2),
                                 QPointF(w * 0.5, w * 0.8), QPointF(w * 0.3, w * 0.62), QPointF(w * 0.12, w * 0.62)}));
        p.setPen(QPen(color, std::max(1.0, w * 0.07), Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // `drawArc` takes angles in sixteenths of a degree: a start of -60° and a span of 120°
        // give an arc centred on three o'clock. Both arcs begin at x = 40%, so the larger one
        // reaches further right.
        p.drawArc(QRectF(w * 0.4, w * 0.32, w * 0.3, w * 0.36), -60 * 16, 120 * 16);
        p.drawArc(QRectF(w * 0.4, w * 0.18, w * 0.5, w * 0.64), -60 * 16, 120 * 16);
        break;
    }
    case Symbol::eyeFill: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        QPainterPath eye;
        eye.moveTo(w * 0.05, w * 0.5);
        // Two quadratic curves, one through the top and one through the bottom, meet at both ends
        // to form the eye's outline.
        eye.quadTo(w * 0.5, w * 0.05, w * 0.95, w * 0.5);
        eye.quadTo(w * 0.5, w * 0.95, w * 0.05, w * 0.5);
        p.drawPath(eye);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(w * 0.5, w * 0.5), w * 0.14, w * 0.14);
        break;
    }
    case Symbol::lockFill: {
        p.setPen(QPen(color, std::max(1.0, w * 0.09)));
        p.setBrush(Qt::NoBrush);
        // The shackle's arc box runs from 12% to 62% of the height, so its ends sit at 37%; the
        // two legs carry them down to the body's top edge at 45%.
        p.drawArc(QRectF(w * 0.3, w * 0.12, w * 0.4, w * 0.5), 0, 180 * 16);
        p.drawLine(QPointF(w * 0.3, w * 0.37), QPointF(w * 0.3, w * 0.45));
        p.drawLine(QPointF(w * 0.7, w * 0.37), QPointF(w * 0.7, w * 0.45));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(w * 0.2, w * 0.45, w * 0.6, w * 0.45), w * 0.06, w * 0.06);
        break;
    }
    case Symbol::plusCircle: {
        p.setPen(QPen(color, std::max(1.0, w * 0.07), Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // A ring inset by 8% of the side, with a plus 40% across drawn inside it.
        p.drawEllipse(r.adjusted(w * 0.08, w * 0.08, -w * 0.08, -w * 0.08));
        p.drawLine(QPointF(w * 0.5, w * 0.3), QPointF(w * 0.5, w * 0.7));
        p.drawLine(QPointF(w * 0.3, w * 0.5), QPointF(w * 0.7, w * 0.5));
        break;
    }
    case Symbol::branchMerge: {
        p.setPen(QPen(color, std::max(1.0, w * 0.08), Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // A straight trunk on the left; the branch on the right curves into the trunk at 70% of
        // the height, and filled dots mark the tops of both.
        p.drawLine(QPointF(w * 0.3, w * 0.2), QPointF(w * 0.3, w * 0.85));
        QPainterPath curve;
        curve.moveTo(w * 0.7, w * 0.2);
        curve.cubicTo(w * 0.7, w * 0.5, w * 0.3, w * 0.5, w * 0.3, w * 0.7);
        p.drawPath(curve);
        p.setBrush(color);
        p.drawEllipse(QPointF(w * 0.3, w * 0.2), w * 0.08, w * 0.08);
        p.drawEllipse(QPointF(w * 0.7, w * 0.2), w * 0.08, w * 0.08);
        break;
    }
    case Symbol::clock: {
        p.setPen(QPen(color, std::max(1.0, w * 0.07), Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(r.adjusted(w * 0.1, w * 0.1, -w * 0.1, -w * 0.1));
        // The hands start at the centre; one points to twelve and the other down and to the right.
        p.drawLine(QPointF(w * 0.5, w * 0.5), QPointF(w * 0.5, w * 0.27));
        p.drawLine(QPointF(w * 0.5, w * 0.5), QPointF(w * 0.67, w * 0.6));
        break;
    }
    case Symbol::squareAndArrowUp: {
        p.setPen(QPen(color, std::max(1.0, w * 0.07), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        // The box's top is left open between 35% and 65% across, so the upward arrow's shaft
        // passes through the gap.
        p.drawPolyline(QPolygonF({QPointF(w * 0.35, w * 0.4), QPointF(w * 0.2, w * 0.4), QPointF(w * 0.2, w * 0.9),
                                  QPointF(w * 0.8, w * 0.9), QPointF(w * 0.8, w * 0.4), QPointF(w * 0.65, w * 0.4)}));
        p.drawLine(QPointF(w * 0.5, w * 0.62), QPointF(w * 0.5, w * 0.1));
        p.drawPolyline(QPolygonF({QPointF(w * 0.35, w * 0.25), QPointF(w * 0.5, w * 0.1), QPointF(w * 0.65, w * 0.25)}));
        break;
    }
    case Symbol::xmarkCircleFill: {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(r.adjusted(1, 1, -1, -1));
        p.setPen(QPen(Qt::white, w * 0.09, Qt::SolidLine, Qt::RoundCap));
        // Two white diagonals 30% of the side long, crossing at the centre.
        p.drawLine(QPointF(w * 0.35, w * 0.35), QPointF(w * 0.65, w * 0.65));
        p.drawLine(QPointF(w * 0.65, w * 0.35), QPointF(w * 0.35, w * 0.65));
        break;
    }
    }
    return pixmap;
}

QIcon symbolIcon(Symbol symbol, const QColor& color) {
    QIcon icon;
    // Rendering each size separately lets the icon choose the closest pixmap instead of scaling a
    // single one.
    for (int size : {16, 24, 32, 48})
        icon.addPixmap(symbolPixmap(symbol, size, color));
    return icon;
}

} // namespace qv
