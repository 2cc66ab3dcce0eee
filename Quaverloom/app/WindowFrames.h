#pragma once

#include <QObject>
#include <QRect>

#include <string>
#include <string_view>

class QWidget;

namespace qv {

// Keeps where a top-level window was left: on construction opens the window at the frame stored
// under its key (brought inside the screen it finds), or at `firstSize` where the window system
// places it when none is stored; writes the frame each time the window is hidden (closed, or
// destroyed while shown).
class WindowFrameKeeper : public QObject {
    Q_OBJECT
public:
    WindowFrameKeeper(QWidget& window, std::string_view identifier, QSize firstSize);
    // Writes the window's frame now: its normal frame and whether it is maximised.
    void remember() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget& window_;
    std::string key_;
};

} // namespace qv
