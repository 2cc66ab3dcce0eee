#pragma once

#include "visual/WaveformCache.h"

#include <QDir>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

namespace qv::test {

// Shows a widget on the virtual display and waits until it is drawn.
inline void showAndWait(QWidget& widget, QSize size) {
    widget.resize(size);
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
}

inline void saveScreenshot(const QImage& image, const std::string& name) {
    const QString dir = QStringLiteral(QV_TEST_BINARY_DIR "/screenshots");
    QDir().mkpath(dir);
    ASSERT_TRUE(image.save(dir + "/" + QString::fromStdString(name) + ".png"));
}

inline int gray(const QImage& image, int x, int y) {
    return qGray(image.pixel(x, y));
}

// The alpha the GL widget's frame holds at pixel (x, y) from the top, as GL reads it back: grabs
// of the frame as an RGB32 picture do not show it, though Qt composes the frame by it.
inline int frameAlpha(QOpenGLWidget& widget, int x, int y) {
    widget.makeCurrent();
    unsigned char rgba[4] = {};
    widget.context()->functions()->glReadPixels(x, widget.height() - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                                                rgba);
    widget.doneCurrent();
    return rgba[3];
}

// A cache whose loader hands out the peaks set for each clip (none for others).
struct PeakSource {
    std::mutex m;
    std::map<Uuid, std::vector<Peak>> peaks;

    void set(const Uuid& clip, std::vector<Peak> p) {
        std::lock_guard lock(m);
        peaks[clip] = std::move(p);
    }
    WaveformCache::LoadFunction function() {
        return [this](const Uuid& clip, const std::vector<ProjectState::Fragment>&, const std::filesystem::path&,
                      int target) {
            WaveformData d;
            d.id = waveformDataID(clip, target);
            std::lock_guard lock(m);
            if (const auto it = peaks.find(clip); it != peaks.end()) d.peaks = it->second;
            d.samplesPerPeak = d.peaks.empty() ? 0 : 1;
            return d;
        };
    }
};

} // namespace qv::test
