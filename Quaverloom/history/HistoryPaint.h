#pragma once

// Drawing shared by the history widgets.

#include <QColor>
#include <QPainter>
#include <QString>

#include <string_view>

#include "DAGLayout.h"

namespace qv {

inline QColor toQColor(const Rgb& c, double opacity = 1.0) {
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green), static_cast<float>(c.blue),
                            static_cast<float>(opacity));
}

// A small glyph for a symbol name of the event vocabularies, the magnifier buttons and the cards,
// drawn in `rect` with `color`. Unknown names draw a dot.
void drawHistorySymbol(QPainter& p, std::string_view name, const QRectF& rect, const QColor& color);

} // namespace qv
