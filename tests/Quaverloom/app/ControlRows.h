#pragma once

// A screen's controls pressed one after the other as a user presses them, each row checking that
// the song or the view changed as the control says. The hands: clicks through the window system,
// menus answered from their own event loop, sliders dragged by their handle.

#include <QApplication>
#include <QComboBox>
#include <QAbstractItemView>
#include <QMenu>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qv::test {

// One control: what the user does to it, and what must have changed after.
struct ControlRow {
    const char* control;
    std::function<void()> press;
    std::function<void()> check;
};

// Runs the rows in order, each on the state the rows before it left; `settle` lets the screen catch
// up between the press and the check.
inline void pressEach(const std::vector<ControlRow>& rows, const std::function<void()>& settle) {
    for (const auto& row : rows) {
        SCOPED_TRACE(row.control);
        row.press();
        settle();
        row.check();
        // A row whose control is missing leaves nothing for the next rows to stand on.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

// A press and release at `at` in `widget`, delivered through its window as the X server would
// deliver them: the widget under the pointer there gets them, as it would a user's click.
inline void clickThroughWindow(QWidget* widget, QPoint at, Qt::MouseButton button = Qt::LeftButton,
                               Qt::KeyboardModifiers modifiers = {}) {
    QWidget* top = widget->window();
    QTest::mouseClick(top->windowHandle(), button, modifiers, widget->mapTo(top, at));
}

// The next popup menu to open (a tool button's, a context menu, a menu bar's) answered as a user
// answers it: its entry `text` is clicked; a menu without it is closed. The menu is polled for
// from its own event loop, which the press that opens it runs.
class NextMenu {
public:
    explicit NextMenu(QString text)
        : text_(std::move(text)) {
        poll_.setInterval(5);
        QObject::connect(&poll_, &QTimer::timeout, [this] { answer(); });
        poll_.start();
    }
    bool opened() const { return opened_; }
    bool chosen() const { return chosen_; }
    const QStringList& entries() const { return entries_; }

private:
    void answer() {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        if (!menu || !menu->isVisible()) return;
        poll_.stop();
        opened_ = true;
        QAction* target = nullptr;
        for (auto* action : menu->actions()) {
            if (action->isSeparator()) continue;
            entries_ << action->text();
            if (action->text() == text_ && action->isEnabled()) target = action;
        }
        if (!target) {
            menu->close();
            return;
        }
        chosen_ = true;
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(target).center());
    }

    QString text_;
    QTimer poll_;
    bool opened_ = false, chosen_ = false;
    QStringList entries_;
};

// Opens the combo box's list with a click and picks `text` from it with the arrow keys and Return.
inline void chooseInCombo(QComboBox* combo, const QString& text) {
    const int target = combo->findText(text);
    ASSERT_GE(target, 0) << text.toStdString() << " is not offered";
    QTest::mouseClick(combo, Qt::LeftButton);
    QAbstractItemView* list = combo->view();
    ASSERT_TRUE(QTest::qWaitFor([&] { return list->isVisible(); }, 2000)) << "the list opens";
    for (int row = list->currentIndex().row(); row != target; row += row < target ? 1 : -1)
        QTest::keyClick(list, row < target ? Qt::Key_Down : Qt::Key_Up);
    QTest::keyClick(list, Qt::Key_Return);
}

// Where the centre of `slider`'s handle stands at `value`, in the slider's coordinates.
inline QPoint sliderHandleAt(const QSlider* slider, int value) {
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.singleStep = slider->singleStep();
    option.pageStep = slider->pageStep();
    option.upsideDown = slider->orientation() == Qt::Horizontal ? slider->invertedAppearance()
                                                                : !slider->invertedAppearance();
    if (slider->orientation() == Qt::Horizontal) option.state |= QStyle::State_Horizontal;
    const QRect handle =
        slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    const QRect groove =
        slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
    const bool horizontal = slider->orientation() == Qt::Horizontal;
    const int length = horizontal ? handle.width() : handle.height();
    const int span = (horizontal ? groove.width() : groove.height()) - length;
    const int offset = QStyle::sliderPositionFromValue(slider->minimum(), slider->maximum(), value, span,
                                                       option.upsideDown);
    return horizontal ? QPoint(groove.x() + offset + length / 2, handle.center().y())
                      : QPoint(handle.center().x(), groove.y() + offset + length / 2);
}

// Drags `slider`'s handle towards `value` as a hand does: press on the handle, a few moves, release.
// `during` runs while the handle is held at its new place.
inline void dragSlider(QSlider* slider, int value, const std::function<void()>& during = {}) {
    const QPoint from = sliderHandleAt(slider, slider->value());
    const QPoint to = sliderHandleAt(slider, value);
    QTest::mousePress(slider, Qt::LeftButton, {}, from);
    for (int i = 1; i <= 4; ++i)
        QTest::mouseMove(slider, from + (to - from) * i / 4);
    if (during) during();
    QTest::mouseRelease(slider, Qt::LeftButton, {}, to);
}

} // namespace qv::test
