#include "Symbols.h"

#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {

void drawPerson(QPainter& p, const QRectF& r, const QColor& color, bool filled) {
    const double w = r.width();
    QPen pen(color, std::max(1.0, w * 0.07));
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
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
    p.drawEllipse(QPointF(c.x(), r.top() + w * 0.38), w * 0.16, w * 0.16);
    QPainterPath body;
    body.moveTo(r.left() + w * 0.2, r.top() + w * 0.82);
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
    const QRectF r(0, 0, size, size);
    const double w = size;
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
        QPen pen(Qt::white, w * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawPolyline(
            QPolygonF({QPointF(w * 0.3, w * 0.52), QPointF(w * 0.44, w * 0.66), QPointF(w * 0.7, w * 0.36)}));
        break;
    }
    case Symbol::plus: {
        p.setPen(QPen(color, std::max(1.5, w * 0.1), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(w * 0.5, w * 0.2), QPointF(w * 0.5, w * 0.8));
        p.drawLine(QPointF(w * 0.2, w * 0.5), QPointF(w * 0.8, w * 0.5));
        break;
    }
    }
    return pixmap;
}

QIcon symbolIcon(Symbol symbol, const QColor& color) {
    QIcon icon;
    for (int size : {16, 24, 32, 48})
        icon.addPixmap(symbolPixmap(symbol, size, color));
    return icon;
}

} // namespace qv
