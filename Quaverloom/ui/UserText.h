#pragma once

#include <QLabel>
#include <QPushButton>

namespace qv {

// Text that users or servers supply is shown with these two labels, never with a plain QLabel: a
// QLabel's minimum width follows its text, so one long name could widen the whole window.

// A tooltip that shows `text` as written. Tooltips guess their format, so text that looks like markup
// would render as markup and escaped text as entities; marking it up as one paragraph settles both.
QString plainToolTip(const QString& text);

// One line, plain text, cut with an ellipsis to the width it is given; the tooltip holds the whole
// text.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(const QString& text = {}, QWidget* parent = nullptr);
    void setText(const QString& text);
    // The text does not fit the label's current width.
    bool isElided() const;
    // The text as it is drawn.
    QString shownText() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A push button whose text (a name from a song or a device, ampersands doubled as for any button)
// is cut with an ellipsis to the width the layout gives it, rather than widening its row. While
// cut, the tooltip holds the whole text; otherwise the one given to setWholeTextToolTip.
class ElidedButton : public QPushButton {
    Q_OBJECT
public:
    explicit ElidedButton(QWidget* parent = nullptr);
    void setText(const QString& text);
    void setWholeTextToolTip(const QString& toolTip);
    // The button keeps room for about this many characters (all of a shorter text) beside others
    // that are cut: a row shortens its longest names first.
    void setMinimumCharacters(int count);
    // Where the text is cut: at its end unless told otherwise (the middle, for a label whose end
    // tells it apart, such as a number).
    void setElideMode(Qt::TextElideMode mode);
    bool isElided() const;
    // The text as it is drawn, ampersands doubled.
    QString shownText() const;

    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    int textWidth() const;
    void updateToolTip();

    QString wholeTextToolTip_;
    int minimumCharacters_ = 1;
    Qt::TextElideMode elideMode_ = Qt::ElideRight;
};

// Plain text wrapped to the label's width, between words where it can and anywhere inside a word too
// long for one line.
class WrappingLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappingLabel(const QString& text = {}, QWidget* parent = nullptr);
    // The number of lines the text takes at the label's current width.
    int lineCount() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Lays the text out in `width` pixels; draws it at `origin` when a painter is given.
    QSize layOut(int width, QPainter* painter = nullptr, QPoint origin = {}, int* lines = nullptr) const;
};

} // namespace qv
