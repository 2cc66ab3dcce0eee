#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace qv {

// The few symbols the shell shows, drawn by the program so they look the same on every desktop.
enum class Symbol {
    personCircle,
    personCircleFill,
    cloud,
    cloudFill,
    internalDrive,
    checkmarkCircleFill,
    plus
};

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color);
QIcon symbolIcon(Symbol symbol, const QColor& color = QColor(90, 90, 90));

} // namespace qv
