#pragma once

#include <QObject>
#include <QWidget>

#include <vector>

namespace qv {

// The spectrum of what is playing: 64 band levels from 0 to 1, lowest band first, or none.
class SpectrumDataProvider : public QObject {
    Q_OBJECT
public:
    static SpectrumDataProvider& shared();

    const std::vector<float>& spectrumData() const { return data_; }
    // Notifies only when the list differs element by element.
    void setSpectrumData(std::vector<float> data);

signals:
    void spectrumDataChanged();

private:
    std::vector<float> data_;
};

// Placeholder content of the "Spectrum Analyzer" window until the GPU analyzer exists: one bar per
// band of the shared spectrum data.
class SpectrumAnalyzerView : public QWidget {
    Q_OBJECT
public:
    explicit SpectrumAnalyzerView(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {600, 400}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

inline constexpr const char* spectrumAnalyzerWindowID = "spectrum-analyzer";

} // namespace qv
