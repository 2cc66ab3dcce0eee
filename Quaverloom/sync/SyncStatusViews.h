#pragma once

// The sync status views: thin widgets that draw the presenters' models. They keep nothing of their
// own beyond the model last given; every action goes out through a signal the host connects.

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <QPointer>
#include <QLabel>
#include <QWidget>

#include "sync/SyncStatusPresenter.h"

class QHBoxLayout;
class QTimer;
class QVBoxLayout;

namespace qv {

QPixmap syncSymbolPixmap(SyncSymbol symbol, int size, const QColor& color);
// The state's colour as the sync views draw it: legible on the indicator's box in `palette`.
QColor syncColor(SyncColor color, const QPalette& palette);
std::string translateSyncText(const std::string& key);

// A small circular progress indicator.
class SyncSpinner : public QWidget {
    Q_OBJECT
public:
    explicit SyncSpinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QTimer* timer_;
    int angle_ = 0;
};

// The toolbar's sync summary: one symbol and a short text; a click asks for a refresh.
class SyncStatusIndicator : public QAbstractButton {
    Q_OBJECT
public:
    explicit SyncStatusIndicator(QWidget* parent = nullptr);

    void setInputs(const IndicatorInputs& inputs);
    const IndicatorModel& model() const { return model_; }
    // The text as drawn: verbatim, an error cut to one line.
    const QString& shownText() const { return shownText_; }
    // That text at the width the indicator has: a narrow sidebar cuts it with an ellipsis.
    QString drawnText() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override; // the symbol: a narrow sidebar cuts the text
    // The width of its widest state of a fixed text, the steps of a sync of all songs included: the
    // room a toolbar keeps for it. An error or a song's name in a sync's phase may be longer, and
    // is cut, whole in the tooltip.
    int widestFixedWidth() const;

signals:
    void refreshRequested();

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    int textLeft() const;
    QString lineText() const;
    void updateToolTip();
    IndicatorModel model_;
    QString shownText_;
    SyncSpinner* spinner_;
};

// One state as a coloured capsule: symbol and text.
class BranchStateBadge : public QWidget {
    Q_OBJECT
public:
    explicit BranchStateBadge(const BadgeModel& badge, QWidget* parent = nullptr);
    const BadgeModel& model() const { return badge_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    BadgeModel badge_;
};

// The commit sync of one song: status, one row per branch, last fetch, Fetch/Push/Pull, last error.
class SyncStatusView : public QWidget {
    Q_OBJECT
public:
    explicit SyncStatusView(QWidget* parent = nullptr);

    void setInputs(const PanelInputs& inputs);
    const PanelModel& model() const { return model_; }

signals:
    void fetchRequested();
    void pushRequested();
    void pullRequested();

private:
    void rebuild();

    PanelInputs inputs_;
    PanelModel model_;
    QVBoxLayout* layout_;
    QTimer* clock_; // keeps the relative time of the last fetch current
    QPointer<QLabel> lastFetched_;
};

} // namespace qv
