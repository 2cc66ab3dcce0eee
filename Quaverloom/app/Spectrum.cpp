/*
 * Holds one process-wide list of band levels and repaints each analyzer view whenever that list
 * changes. Each view connects to the provider's signal when it is made and reads the list while
 * painting, drawing one bar per band, or a notice when the list is empty.
 */
#include "Spectrum.h"

#include <QPainter>

namespace qv {

SpectrumDataProvider& SpectrumDataProvider::shared() {
    static SpectrumDataProvider provider;
    return provider;
}

void SpectrumDataProvider::setSpectrumData(std::vector<float> data) {
    if (data == data_) return;
    data_ = std::move(data);
    emit spectrumDataChanged();
}

SpectrumAnalyzerView::SpectrumAnalyzerView(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("spectrumAnalyzerView"));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, QColor(18, 18, 24));
    setPalette(p);
    connect(&SpectrumDataProvider::shared(), &SpectrumDataProvider::spectrumDataChanged, this,
            qOverload<>(&QWidget::update));
}

void SpectrumAnalyzerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto& bands = SpectrumDataProvider::shared().spectrumData();
    if (bands.empty()) {
        painter.setPen(QColor(150, 150, 160));
        painter.drawText(rect(), Qt::AlignCenter, QStringLiteral("No audio playing"));
        return;
    }
    const double gap = 2.0;
    // Bars share the width left after a 2-pixel gap before, between and after them: 64 bands in
    // 600 pixels give (600 - 130) / 64, about 7.3 pixels each.
    const double width = (this->width() - gap * (bands.size() + 1)) / bands.size();
    for (std::size_t i = 0; i < bands.size(); ++i) {
        const double level = std::clamp(static_cast<double>(bands[i]), 0.0, 1.0);
        // A full bar spans the height less 20, leaving 10 pixels above and below.
        const double h = level * (height() - 20);
        const QRectF bar(gap + i * (width + gap), height() - 10 - h, width, h);
        // The hue runs from 0.6 at the lowest band down toward 0 at the highest.
        QColor color = QColor::fromHsvF(0.6 - 0.6 * static_cast<double>(i) / bands.size(), 0.7, 0.95);
        painter.fillRect(bar, color);
    }
}

} // namespace qv
