/*
 * Shared helpers that size and tint label fonts starting from the application font, and build the
 * centred message used for loading, empty and error pages.
 */
#include "ViewSupport.h"

#include <QApplication>
#include <QPalette>
#include <QVBoxLayout>

namespace qv::views {

QFont sizedFont(double pointSize, QFont::Weight weight) {
    // Starting from the application font keeps its family and only changes size and weight.
    QFont font = QApplication::font();
    font.setPointSizeF(pointSize);
    font.setWeight(weight);
    return font;
}

void applyStyle(QLabel* label, TextStyle style, bool secondary) {
    switch (style) {
    case TextStyle::headline: label->setFont(sizedFont(13, QFont::DemiBold)); break;
    case TextStyle::subheadline: label->setFont(sizedFont(11)); break;
    case TextStyle::caption: label->setFont(sizedFont(10)); break;
    case TextStyle::caption2: label->setFont(sizedFont(9)); break;
    case TextStyle::body: label->setFont(sizedFont(12)); break;
    }
    if (secondary) {
        QColor text = QApplication::palette().color(QPalette::WindowText);
        // Alpha 150 of 255, about 59 percent, dims the text; the colour comes from the application
        // palette, then goes into the label's own palette.
        text.setAlpha(150);
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, text);
        label->setPalette(palette);
    }
}

QWidget* centredMessage(const QString& symbol, const QStringList& lines, QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setSpacing(8);
    layout->addStretch();
    if (!symbol.isEmpty()) {
        auto* icon = plainLabel(symbol, box);
        icon->setFont(sizedFont(24));
        icon->setAlignment(Qt::AlignCenter);
        applyStyle(icon, TextStyle::body, true);
        // Set after `applyStyle`, which replaced the font with the 12-point body size, so the
        // symbol ends up at 28 points and keeps only the dimmed colour.
        icon->setFont(sizedFont(28));
        layout->addWidget(icon);
    }
    // The first line is the subheadline and the rest are captions; each gets the name
    // `messageLine` plus its index, starting at 0.
    for (int i = 0; i < lines.size(); ++i) {
        auto* text = plainLabel(lines[i], box);
        text->setObjectName(QStringLiteral("messageLine%1").arg(i));
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        applyStyle(text, i == 0 ? TextStyle::subheadline : TextStyle::caption, true);
        layout->addWidget(text);
    }
    layout->addStretch();
    return box;
}

} // namespace qv::views
