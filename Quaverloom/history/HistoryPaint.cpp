/*
 * Draws small line-art icons, chosen by symbol name, into a given rectangle in one colour. The
 * single function scales every shape from w, the shorter side of the rectangle, measured from the
 * rectangle's centre or its top-left corner. It picks the shape through an if-chain of exact names
 * and prefixes, so a name takes the first branch that accepts it, and the order of the tests
 * matters. Names that no branch accepts get a small filled dot.
 */
#include "HistoryPaint.h"

#include <QPainterPath>

namespace qv {

void drawHistorySymbol(QPainter& p, std::string_view name, const QRectF& r, const QColor& color) {
    // save and restore bracket the whole drawing, so the caller's pen, brush, font and render
    // hints come back unchanged whichever branch ran.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const double w = std::min(r.width(), r.height());
    const QPointF c = r.center();
    QPen pen(color, std::max(1.0, w * 0.12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Prefix test. substr stops at the end of a shorter name, so a name shorter than the prefix
    // just fails to match.
    const auto starts = [&](std::string_view prefix) { return name.substr(0, prefix.size()) == prefix; };
    // The first character tells the three zoom glyphs apart: '1' gets a vertical bar, 'm' a
    // horizontal bar, and 'p' both, which form a plus.
    if (starts("minus.magnifyingglass") || starts("plus.magnifyingglass") || starts("1.magnifyingglass")) {
        const double rad = w * 0.3;
        const QPointF lens(r.left() + w * 0.42, r.top() + w * 0.42);
        p.drawEllipse(lens, rad, rad);
        // The handle starts on the rim at about 45 degrees, 0.7 of the radius along each axis, and
        // runs out to 0.9 w from the top-left corner.
        p.drawLine(lens + QPointF(rad * 0.7, rad * 0.7), QPointF(r.left() + w * 0.9, r.top() + w * 0.9));
        const double s = rad * 0.55;
        if (name[0] == '1') {
            p.drawLine(lens + QPointF(0, -s), lens + QPointF(0, s));
        } else {
            p.drawLine(lens + QPointF(-s, 0), lens + QPointF(s, 0));
            if (name[0] == 'p') p.drawLine(lens + QPointF(0, -s), lens + QPointF(0, s));
        }
    } else if (name == "trash") {
        p.drawRect(QRectF(c.x() - w * 0.25, c.y() - w * 0.2, w * 0.5, w * 0.6));
        p.drawLine(QPointF(c.x() - w * 0.38, c.y() - w * 0.28), QPointF(c.x() + w * 0.38, c.y() - w * 0.28));
    } else if (starts("pencil")) {
        p.drawLine(QPointF(r.left() + w * 0.2, r.bottom() - w * 0.2), QPointF(r.right() - w * 0.2, r.top() + w * 0.2));
        p.drawLine(QPointF(r.left() + w * 0.15, r.bottom() - w * 0.15), QPointF(r.left() + w * 0.3, r.bottom() - w * 0.15));
    } else if (starts("waveform")) {
        // Five bars spaced 0.175 w apart, from 0.15 w to 0.85 w. Each is centred on the middle
        // line, and its height is its heights entry times w.
        const double heights[] = {0.3, 0.7, 0.45, 0.85, 0.4};
        for (int i = 0; i < 5; ++i) {
            const double x = r.left() + w * (0.15 + 0.175 * i);
            p.drawLine(QPointF(x, c.y() - w * heights[i] / 2), QPointF(x, c.y() + w * heights[i] / 2));
        }
    } else if (name == "arrow.triangle.merge") {
        p.drawLine(QPointF(r.left() + w * 0.25, r.bottom() - w * 0.1), QPointF(r.left() + w * 0.25, r.top() + w * 0.2));
        p.drawLine(QPointF(r.right() - w * 0.25, r.bottom() - w * 0.1), QPointF(r.left() + w * 0.25, c.y() - w * 0.05));
    } else if (starts("arrow")) {
        p.drawLine(QPointF(r.left() + w * 0.15, c.y()), QPointF(r.right() - w * 0.15, c.y()));
        p.drawLine(QPointF(r.right() - w * 0.35, c.y() - w * 0.2), QPointF(r.right() - w * 0.15, c.y()));
        p.drawLine(QPointF(r.right() - w * 0.35, c.y() + w * 0.2), QPointF(r.right() - w * 0.15, c.y()));
    } else if (starts("pianokeys")) {
        p.drawRect(QRectF(r.left() + w * 0.1, r.top() + w * 0.2, w * 0.8, w * 0.6));
        for (int i = 1; i < 4; ++i)
            p.drawLine(QPointF(r.left() + w * (0.1 + 0.2 * i), r.top() + w * 0.2),
                       QPointF(r.left() + w * (0.1 + 0.2 * i), r.top() + w * 0.8));
    } else if (starts("music.note") || name == "metronome") {
        p.setBrush(color);
        p.drawEllipse(QPointF(c.x() - w * 0.12, r.top() + w * 0.72), w * 0.14, w * 0.11);
        p.drawLine(QPointF(c.x() + w * 0.02, r.top() + w * 0.72), QPointF(c.x() + w * 0.02, r.top() + w * 0.15));
    } else if (starts("speaker")) {
        QPainterPath cone;
        cone.moveTo(r.left() + w * 0.15, c.y() - w * 0.12);
        cone.lineTo(r.left() + w * 0.32, c.y() - w * 0.12);
        cone.lineTo(r.left() + w * 0.55, c.y() - w * 0.32);
        cone.lineTo(r.left() + w * 0.55, c.y() + w * 0.32);
        cone.lineTo(r.left() + w * 0.32, c.y() + w * 0.12);
        cone.lineTo(r.left() + w * 0.15, c.y() + w * 0.12);
        cone.closeSubpath();
        p.drawPath(cone);
        // Only the exact name speaker.slash gets the strike-through. drawArc counts in sixteenths
        // of a degree, so the others get an arc from -60° spanning 120°, on the right side of the
        // cone.
        if (name == "speaker.slash")
            p.drawLine(QPointF(r.left() + w * 0.1, r.top() + w * 0.1), QPointF(r.right() - w * 0.1, r.bottom() - w * 0.1));
        else
            p.drawArc(QRectF(c.x() - w * 0.1, c.y() - w * 0.25, w * 0.4, w * 0.5), -60 * 16, 120 * 16);
    } else if (name == "tag.fill" || name == "tag") {
        QPainterPath tag;
        tag.moveTo(r.left() + w * 0.1, r.top() + w * 0.1);
        tag.lineTo(r.left() + w * 0.55, r.top() + w * 0.1);
        tag.lineTo(r.right() - w * 0.1, c.y());
        tag.lineTo(r.left() + w * 0.55, r.bottom() - w * 0.1);
        tag.lineTo(r.left() + w * 0.1, r.bottom() - w * 0.1);
        tag.closeSubpath();
        // Both tag names share the outline. Only tag.fill sets a brush before drawPath, so the
        // plain tag stays hollow.
        if (name == "tag.fill") p.setBrush(color);
        p.drawPath(tag);
    } else if (name == "xmark.circle.fill") {
        // The disk is filled with no pen, then the cross is drawn in white on top, so it shows
        // against whatever colour was passed.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, w * 0.45, w * 0.45);
        p.setPen(QPen(Qt::white, std::max(1.0, w * 0.12), Qt::SolidLine, Qt::RoundCap));
        const double s = w * 0.18;
        p.drawLine(c + QPointF(-s, -s), c + QPointF(s, s));
        p.drawLine(c + QPointF(-s, s), c + QPointF(s, -s));
    } else if (name == "checkmark.circle.fill" || name == "checkmark.circle") {
        if (name == "checkmark.circle.fill") {
            p.setPen(Qt::NoPen);
            p.setBrush(color);
            p.drawEllipse(c, w * 0.45, w * 0.45);
            p.setPen(QPen(Qt::white, std::max(1.0, w * 0.12), Qt::SolidLine, Qt::RoundCap));
        } else {
            p.drawEllipse(c, w * 0.42, w * 0.42);
        }
        // The tick uses whatever pen is current: white over the filled disk, or the passed colour
        // inside the plain ring.
        p.drawPolyline(QPolygonF({c + QPointF(-w * 0.2, 0), c + QPointF(-w * 0.05, w * 0.16), c + QPointF(w * 0.22, -w * 0.15)}));
    } else if (name == "clock") {
        p.drawEllipse(c, w * 0.42, w * 0.42);
        p.drawLine(c, c + QPointF(0, -w * 0.28));
        p.drawLine(c, c + QPointF(w * 0.2, 0));
    } else if (name == "envelope") {
        p.drawRect(QRectF(r.left() + w * 0.1, r.top() + w * 0.22, w * 0.8, w * 0.56));
        p.drawPolyline(QPolygonF({QPointF(r.left() + w * 0.1, r.top() + w * 0.22), QPointF(c.x(), c.y() + w * 0.05),
                                  QPointF(r.right() - w * 0.1, r.top() + w * 0.22)}));
    } else if (name == "slider.vertical.3" || name == "slider.horizontal.3") {
        // Three faders at 0.25, 0.5 and 0.75 of w, each knob 0.2 w lower than the one before.
        for (int i = 0; i < 3; ++i) {
            const double x = r.left() + w * (0.25 + 0.25 * i);
            p.drawLine(QPointF(x, r.top() + w * 0.12), QPointF(x, r.bottom() - w * 0.12));
            p.drawLine(QPointF(x - w * 0.08, r.top() + w * (0.3 + 0.2 * i)), QPointF(x + w * 0.08, r.top() + w * (0.3 + 0.2 * i)));
        }
    } else if (name == "circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, w * 0.5, w * 0.5);
    } else if (name == "plus.circle" || name == "record.circle" || name == "power.circle" || name == "number" ||
               name == "star" || name == "scissors" || name == "questionmark.circle" || name == "arrow.counterclockwise") {
        // A ring with a centred text mark. A name not matched in the chain of choices below, such
        // as questionmark.circle, gets "?".
        p.drawEllipse(c, w * 0.42, w * 0.42);
        const QString mark = name == "plus.circle" ? "+" : name == "record.circle" ? "\u25cf" : name == "power.circle" ? "\u23fb"
                             : name == "number" ? "#" : name == "star" ? "\u2605" : name == "scissors" ? "\u2702" : "?";
        QFont f = p.font();
        // The font's pixel size is 55% of w, with a floor of 6: w = 20 gives 11.
        f.setPixelSize(std::max(6, static_cast<int>(w * 0.55)));
        p.setFont(f);
        p.drawText(r, Qt::AlignCenter, mark);
    } else {
        // Fallback for any name no branch accepts: a filled dot of radius 0.2 w with no outline.
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, w * 0.2, w * 0.2);
    }
    p.restore();
}

} // namespace qv
