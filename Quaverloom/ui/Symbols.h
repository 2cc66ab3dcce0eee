#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace qv {

// The symbols the screens show, drawn by the program so they look the same on every desktop.
enum class Symbol {
    personCircle,
    personCircleFill,
    cloud,
    cloudFill,
    internalDrive,
    checkmarkCircleFill,
    plus,
    // The song screen's.
    waveform,
    pianokeys,
    trash,
    chevronDown,
    chevronRight,
    arrowUturnBackward,
    exclamationmarkTriangleFill,
    arrowUpCircleFill,
    speakerWave,
    eyeFill,
    lockFill,
    plusCircle,
    branchMerge,
    clock,
    squareAndArrowUp,
    xmarkCircleFill
};

QPixmap symbolPixmap(Symbol symbol, int size, const QColor& color);
QIcon symbolIcon(Symbol symbol, const QColor& color = QColor(90, 90, 90));

} // namespace qv
