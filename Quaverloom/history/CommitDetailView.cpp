/*
 * Builds a fixed-width, read-only panel for one commit and paints its rounded background. The
 * constructor lays out, top to bottom, a header with a coloured dot, the elided branch name and
 * the short hash; the message; a clock symbol with the date; and then, only when they exist, a
 * capped list of changes and a row of parent hash chips, each after a divider. The branch colour
 * tints the dot, the branch name and the change symbols, and at 0.3 alpha it tints the border.
 * applyScheme restyles the parent chips by lightness and reruns on each palette change, while
 * paintEvent picks the fill again on every paint.
 */
#include "CommitDetailView.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "EventText.h"
#include "HistoryPaint.h"
#include "HistoryRules.h"
#include "ui/UserText.h"

namespace qv {

namespace {

// The point size is scaled to 85% and the weight is set, so 12 pt becomes 10.2 pt. The weight
// comes in as an int and is cast to QFont::Weight.
QFont caption(QFont f, int weight = QFont::Normal) {
    f.setPointSizeF(f.pointSizeF() * 0.85);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}
// Caption size in a monospace face. The style hint lets Qt fall back to a fixed-pitch font when no
// family matches the name.
QFont mono(QFont f) {
    f = caption(f);
    f.setFamily(QStringLiteral("monospace"));
    f.setStyleHint(QFont::Monospace);
    return f;
}
QString qs(const std::string& s) { return QString::fromStdString(s); }

// Window text at 60% alpha. It is read from the palette once, at construction, and its value is
// then written into style sheets.
QColor secondaryColor(const QWidget* w) {
    QColor c = w->palette().color(QPalette::WindowText);
    c.setAlphaF(0.6f);
    return c;
}

// A symbol of the event vocabularies, drawn in a fixed square.
class SymbolLabel : public QWidget {
public:
    // The fixed square keeps the symbol's aspect ratio whatever the layout offers.
    SymbolLabel(std::string_view name, QColor color, int size, QWidget* parent)
        : QWidget(parent), name_(name), color_(color) {
        setFixedSize(size, size);
    }
    std::string name() const { return name_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // A one-pixel inset on each side keeps antialiased edges inside the widget.
        drawHistorySymbol(p, name_, QRectF(rect()).adjusted(1, 1, -1, -1), color_);
    }

private:
    std::string name_;
    QColor color_;
};

// The round dot of the header.
class Dot : public QWidget {
public:
    // A 12 by 12 filled circle in the branch colour.
    Dot(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(12, 12); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color_);
        p.drawEllipse(rect());
    }

private:
    QColor color_;
};

// A plain horizontal rule in grey at about 35% alpha (90 of 255).
QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet(QStringLiteral("color: rgba(128,128,128,90);"));
    return line;
}

} // namespace

CommitDetailView::CommitDetailView(const Commit& commit, const std::string& branchName, const Rgb& color, QWidget* parent)
    : QWidget(parent), id_(commit.id), color_(color) {
    setObjectName(QStringLiteral("commitDetailView"));
    setFixedWidth(280);
    const QColor branchColor = toQColor(color);
    const QColor secondary = secondaryColor(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->addWidget(new Dot(branchColor, this));
    auto* branch = new ElidedLabel(qs(branchName), this);
    branch->setObjectName(QStringLiteral("detailBranch"));
    branch->setFont(caption(font(), QFont::Medium));
    // The branch name takes the branch colour through its style sheet.
    branch->setStyleSheet(QStringLiteral("color: %1;").arg(branchColor.name()));
    header->addWidget(branch, 1);
    auto* hash = new QLabel(qs(shortHash(commit.id)), this);
    hash->setObjectName(QStringLiteral("detailHash"));
    hash->setTextFormat(Qt::PlainText);
    hash->setFont(mono(font()));
    // HexArgb keeps the 60% alpha in the style sheet. The default name() form drops it.
    hash->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
    header->addWidget(hash);
    column->addLayout(header);

    QFont headline = font();
    headline.setBold(true);
    // An empty message shows "No message", drawn below in the secondary colour so it does not read
    // as real text.
    auto* message = new WrappingLabel(commit.message.empty() ? QStringLiteral("No message") : qs(commit.message), this);
    message->setObjectName(QStringLiteral("detailMessage"));
    message->setFont(headline);
    if (commit.message.empty()) message->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
    column->addWidget(message);

    auto* dateRow = new QHBoxLayout;
    dateRow->addWidget(new SymbolLabel("clock", secondary, 12, this));
    auto* date = new QLabel(qs(commitDateText(commit.createdAt)), this);
    date->setObjectName(QStringLiteral("detailDate"));
    date->setTextFormat(Qt::PlainText);
    date->setFont(caption(font()));
    date->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
    dateRow->addWidget(date, 1);
    column->addLayout(dateRow);

    if (!commit.events.empty()) {
        column->addWidget(divider(this));
        auto* changes = new QVBoxLayout;
        changes->setSpacing(6);
        auto* title = new QLabel(QStringLiteral("Changes"), this);
        title->setFont(caption(font(), QFont::DemiBold));
        title->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
        changes->addWidget(title);
        // Only the first min(event count, detailEventRows) events get a row. When moreChangesText
        // returns a value for the full count, a label with that text follows the rows.
        const std::size_t rows = std::min(commit.events.size(), detailEventRows);
        for (std::size_t i = 0; i < rows; ++i) {
            auto* row = new QHBoxLayout;
            row->setSpacing(6);
            auto* symbol = new SymbolLabel(eventSymbolName(commit.events[i]), branchColor, 12, this);
            symbol->setObjectName(QStringLiteral("detailEventSymbol"));
            row->addWidget(symbol);
            auto* summary = new ElidedLabel(qs(eventSummary(commit.events[i])), this);
            summary->setObjectName(QStringLiteral("detailEvent"));
            summary->setFont(caption(font()));
            row->addWidget(summary, 1);
            changes->addLayout(row);
        }
        if (const auto more = moreChangesText(commit.events.size())) {
            auto* label = new QLabel(qs(*more), this);
            label->setObjectName(QStringLiteral("detailMore"));
            label->setFont(caption(font()));
            label->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
            changes->addWidget(label);
        }
        column->addLayout(changes);
    }

    // Each parent becomes a monospace chip. The trailing stretch keeps the chips packed to the
    // left.
    if (!commit.parentIDs.empty()) {
        column->addWidget(divider(this));
        auto* parents = new QHBoxLayout;
        auto* title = new QLabel(QStringLiteral("Parents:"), this);
        title->setFont(caption(font()));
        title->setStyleSheet(QStringLiteral("color: %1;").arg(secondary.name(QColor::HexArgb)));
        parents->addWidget(title);
        for (const CommitID& parent : commit.parentIDs) {
            auto* chip = new QLabel(qs(shortHash(parent)), this);
            chip->setObjectName(QStringLiteral("detailParent"));
            chip->setTextFormat(Qt::PlainText);
            chip->setFont(mono(font()));
            parents->addWidget(chip);
        }
        parents->addStretch(1);
        column->addLayout(parents);
    }
    // The chips only exist after the loop above, so they get their first styling here.
    applyScheme();
}

// A window colour with lightness below 0.5 counts as dark.
bool CommitDetailView::isDark() const { return palette().color(QPalette::Window).lightnessF() < 0.5; }

void CommitDetailView::applyScheme() {
    // Only labels named detailParent are found and styled, which means the parent chips alone.
    const int chip = isDark() ? 51 : 217; // white level 0.2 or 0.85
    for (auto* label : findChildren<QLabel*>(QStringLiteral("detailParent")))
        label->setStyleSheet(QStringLiteral("background: rgb(%1,%1,%1); border-radius: 4px; padding: 2px 6px;").arg(chip));
    update();
}

// Chips and background follow palette changes, such as a switch between light and dark.
void CommitDetailView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyScheme();
}

void CommitDetailView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int level = isDark() ? 31 : 242; // white level 0.12 or 0.95
    QPainterPath shape;
    // The half-pixel inset puts the 1-pixel stroke on pixel centres so it is not clipped at the
    // widget edge.
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    p.fillPath(shape, QColor(level, level, level));
    // The border is the branch colour at 30% opacity, and the fill is grey chosen by isDark on
    // every paint.
    p.setPen(QPen(toQColor(color_, 0.3), 1));
    p.drawPath(shape);
}

} // namespace qv
