#pragma once

// Pieces the merge panel and the conflict sheets share: colours, symbols, headings, checkbox rows
// and the two-line option buttons. User text only ever reaches the screen as plain text.

#include <QAbstractButton>
#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QWidget>

#include <string>
#include <string_view>

#include "history/merge/MergeSections.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace qv::merge {

QColor tintColor(Tint tint);
QColor secondaryColor();
// A symbol by its symbol name, drawn by the program; names ending in ".fill" are filled discs.
QPixmap symbolPixmap(std::string_view name, int size, const QColor& color);
QIcon symbolIcon(std::string_view name, const QColor& color);

// The screen form of a model text.
inline QString text(const std::string& s) {
    return QString::fromStdString(s);
}
// A label in a text style: its size relative to the default, the secondary colour, a weight.
QLabel* styled(QLabel* label, double scale, bool secondary, QFont::Weight weight = QFont::Normal);

QFrame* divider(QWidget* parent);
// Keeps a short label whole: its minimum width is its text's, up to `cap` points.
QLabel* keepWhole(QLabel* label, int cap = 240);
// A rounded panel with `tint` at `opacity` behind its children.
QFrame* tintedPanel(const char* objectName, const QColor& tint, double opacity, int radius, QWidget* parent);
// A symbol and a title in the title's colour.
QWidget* heading(std::string_view symbol, const QString& title, const QColor& color, QWidget* parent,
                 double pointScale = 1.0, bool bold = false);
QPushButton* pushButton(const QString& title, std::string_view symbol, const QColor& iconColor, const char* objectName,
                        QWidget* parent);
// The prominent form: filled with `tint`, white title.
void makeProminent(QPushButton* button, const QColor& tint);

// A checkbox with any widget as its label; a click anywhere on the row toggles it.
class CheckRow : public QWidget {
    Q_OBJECT
public:
    CheckRow(QWidget* label, int indent, QWidget* parent, Qt::Alignment boxAlignment = Qt::AlignVCenter);
    QCheckBox* box() const { return box_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QCheckBox* box_;
};

// A button showing a small label above a value; the conflict sheets' choices.
class OptionButton : public QAbstractButton {
    Q_OBJECT
public:
    enum class Look {
        outlined, // tinted lightly and outlined in the colour when selected, faint outline otherwise
        filled,   // the colour with white text when selected, the colour at 10 % otherwise
    };
    OptionButton(const QString& label, const QString& value, const QColor& color, Look look, QWidget* parent);
    void setSelected(bool selected);
    bool isSelected() const { return selected_; }
    QString label() const { return label_; }
    QString value() const { return value_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString label_, value_;
    QColor color_;
    Look look_;
    bool selected_ = false;
};

} // namespace qv::merge
