/*
 * Shows a project's commit history as a scrolling list of painted cards in a modal dialog, with
 * controls to tag the current head, delete tags, and check out a commit or return to the latest.
 * CommitCardModel keeps a pointer to the DAG, the row positions and the tag names for each commit.
 * CommitCardDelegate works out each card's layout in geometry and uses that one result to paint,
 * to hit-test clicks and to size rows, sending signals that the dialog handles. CommitCardList
 * gives every row an estimated height and measures the exact height of rows as they come into
 * view. CommitsModalView walks the history once per reload, filters it into the model, and reloads
 * on project signals and after each tag save.
 */
#include "CommitsModalView.h"

#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

#include "EventText.h"
#include "HistoryPaint.h"
#include "project/SongProject.h"

namespace qv {

namespace {

// Orange is for tags, green for HEAD and the checked-out card, purple for merges, and blue for
// everything else.
const QColor green(52, 199, 89), orange(255, 149, 0), purple(175, 82, 222), blue(0, 122, 255);

// Scales the point size by factor and sets the weight. For example, 12 pt at 0.75 gives 9 pt.
QFont scaled(QFont f, double factor, int weight = QFont::Normal) {
    f.setPointSizeF(f.pointSizeF() * factor);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}
QFont captionFont(const QFont& f) { return scaled(f, 0.85); }
QFont caption2Font(const QFont& f) { return scaled(f, 0.75, QFont::Medium); }
QFont headlineFont(const QFont& f) { return scaled(f, 1.0, QFont::Bold); }
QFont monoFont(const QFont& f) {
    QFont m = captionFont(f);
    m.setFamily(QStringLiteral("monospace"));
    m.setStyleHint(QFont::Monospace);
    return m;
}

// Returns a copy of the colour with its alpha replaced.
QColor withAlpha(QColor c, double alpha) {
    c.setAlphaF(static_cast<float>(alpha));
    return c;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Lines of `text` wrapped to `width`, at most `maxLines` (the last one cut with an ellipsis).
QStringList wrapped(const QString& text, const QFont& font, int width, int maxLines) {
    // Lines are laid out until maxLines − 1 are collected. The last line then takes all the
    // remaining text, with whitespace collapsed, elided to width. With maxLines 2 and text that
    // would wrap to three lines, the first line is kept and the other two become one elided line.
    // A maxLines of 0 or less means no limit.
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width is clamped to at least 1, so a zero or negative width still gives a valid
        // layout.
        line.setLineWidth(std::max(1, width));
        if (maxLines > 0 && lines.size() == maxLines - 1) {
            const QFontMetrics fm(font);
            lines << fm.elidedText(text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
            break;
        }
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    // When no line was produced, one empty line is returned, so callers always have a line to size
    // and draw.
    if (lines.isEmpty()) lines << QString();
    return lines;
}

void roundedFill(QPainter& p, const QRectF& r, double radius, const QColor& c) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    p.fillPath(path, c);
}

} // namespace

// ---- model ----

void CommitCardModel::setRows(const CommitDAG& dag, std::vector<CommitDAG::Position> rows) {
    // The reset bracket makes attached views drop their rows and re-query rowCount.
    beginResetModel();
    // Only the DAG's address is kept, so the DAG must outlive the model or the next setRows.
    dag_ = &dag;
    rows_ = std::move(rows);
    // Tag names are rebuilt on every setRows, so deleted or new tags show after a reload.
    tags_ = tagNamesByCommit(dag);
    endResetModel();
}

// Returns a card with a null commit when there is no DAG, the row is out of range or the position
// has no commit, and every caller checks for this. Tags are looked up by commit hash, and flags
// come from branch_ and checkedOut_, which the dialog assigns before setRows.
CommitCardData CommitCardModel::card(int row) const {
    CommitCardData card;
    if (!dag_ || row < 0 || row >= rowCount()) return card;
    card.commit = dag_->commitAtPosition(rows_[static_cast<std::size_t>(row)]);
    if (!card.commit) return card;
    if (const auto it = tags_.find(card.commit->id.hash); it != tags_.end()) card.tags = it->second;
    card.flags = cardFlags(card.commit->id, branch_, checkedOut_);
    return card;
}

int CommitCardModel::rowCount(const QModelIndex& parent) const {
    // A flat table, so any valid parent has zero rows.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant CommitCardModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount() || !dag_) return {};
    const Commit* commit = dag_->commitAtPosition(rows_[static_cast<std::size_t>(index.row())]);
    // Only the message is exposed, for display and accessibility roles. The delegate paints
    // everything else itself.
    if (commit && (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)) return qs(commit->message);
    return {};
}

// ---- delegate ----

CommitCardDelegate::CommitCardDelegate(const CommitCardModel& model, bool canDeleteTags, QObject* parent)
    : QStyledItemDelegate(parent), model_(model), canDeleteTags_(canDeleteTags) {}

// Lays out every rectangle of one card from the top of rect downwards with a running y. paint,
// editorEvent, the list's row measuring and the dialog's hit rects all call it, so what is drawn
// and what is clicked always agree for the same rect and font. The returned height is the card
// plus a 6 px margin above and below.
CommitCardGeometry CommitCardDelegate::geometry(const CommitCardData& data, const QRect& rect, const QFont& font) const {
    CommitCardGeometry g;
    const QFont caption = captionFont(font), caption2 = caption2Font(font), headline = headlineFont(font);
    const QFontMetrics capFM(caption), cap2FM(caption2), headFM(headline), monoFM(monoFont(font));
    g.card = rect.adjusted(12, 6, -12, -6);
    // Content sits 12 px inside the card. The minimum of 40 keeps widths positive in a very narrow
    // view.
    const int x0 = g.card.left() + 12, cw = std::max(40, g.card.width() - 24);
    int y = g.card.top() + 12;

    if (!data.tags.empty()) {
        const int chipH = capFM.height() + 8;
        int x = x0, rowTop = y;
        for (const auto& tag : data.tags) {
            // The text is capped at cw − 40, so a long tag is elided inside its chip and does not
            // stretch it.
            const int textW = std::min(capFM.horizontalAdvance(qs(tag)), cw - 40);
            // The width is 8 padding, 10 icon, 4 gap, the text, then a 4 gap and 10 delete icon
            // when tags can be deleted, and 8 padding. Text of 50 px with delete gives 94.
            const int w = 8 + 10 + 4 + textW + (canDeleteTags_ ? 4 + 10 : 0) + 8;
            // A chip that would overflow starts a new row, but never as the first chip of a row,
            // so an overly wide chip is still placed.
            if (x > x0 && x + w > x0 + cw) {
                x = x0;
                rowTop += chipH + 6;
            }
            g.chips.emplace_back(x, rowTop, w, chipH);
            // The 16 px hit box surrounds the 10 px delete icon with 3 px on each side. Without
            // deletion a null rect is stored so index i still matches chips and tags.
            g.chipDeletes.push_back(canDeleteTags_ ? QRect(x + w - 8 - 10 - 3, rowTop + chipH / 2 - 8, 16, 16) : QRect());
            x += w + 6;
        }
        y = rowTop + chipH + 8;
    }

    // Two or more parents mark a merge, which gets a 16 px icon; other commits get an 8 px dot.
    const bool isMerge = data.commit->parentIDs.size() >= 2;
    const int iconSize = isMerge ? 16 : 8;
    const int checkW = data.flags.isCheckedOut ? 22 : 0;
    // The text width leaves the 16 px icon column, a 6 px gap, and 22 px for the check mark when
    // the commit is checked out.
    const int textW = cw - 16 - 6 - checkW;
    const QStringList lines = wrapped(qs(data.commit->message), headline, textW, 2);
    g.messageLines = static_cast<int>(lines.size());
    const int textH = g.messageLines * headFM.lineSpacing();
    const int headerH = std::max(16, textH);
    // The icon is centred horizontally in its 16 px column and vertically on the first message
    // line, not on the whole message.
    g.icon = QRect(x0 + (16 - iconSize) / 2, y + (std::min(headerH, headFM.lineSpacing()) - iconSize) / 2, iconSize, iconSize);
    g.message = QRect(x0 + 22, y, textW, textH);
    // The check mark sits at the right edge, centred on the first message line.
    if (checkW) g.check = QRect(x0 + cw - 16, y + (std::min(headerH, headFM.lineSpacing()) - 16) / 2, 16, 16);
    y += headerH + 8;

    // A 1 px divider line sits here, with an 8 px gap below it.
    g.dividerY = y;
    y += 1 + 8;

    // Label and monospace value rows share the taller of the two line spacings, so the "Hash:"
    // label lines up with the hash.
    const int capH = std::max(capFM.lineSpacing(), monoFM.lineSpacing());
    const int hashLabelW = capFM.horizontalAdvance(QStringLiteral("Hash:")) + 6;
    g.hashLabel = QRect(x0, y, hashLabelW, capH);
    g.hash = QRect(x0 + hashLabelW, y, cw - hashLabelW, capH);
    y += capH;
    if (!data.commit->parentIDs.empty()) {
        y += 4;
        const int w = capFM.horizontalAdvance(QStringLiteral("Parents:")) + 6;
        g.parentsLabel = QRect(x0, y, w, capH);
        g.parents = QRect(x0 + w, y, cw - w, capH);
        y += capH;
    }
    if (!data.commit->events.empty()) {
        y += 4;
        const int w = capFM.horizontalAdvance(QStringLiteral("Events:")) + 6;
        g.eventsLabel = QRect(x0, y, w, capH);
        int ey = y;
        std::string line;
        for (const auto& event : data.commit->events) {
            line.clear();
            appendEventDescription(line, event);
            const QString text = qs(line);
            // Each event's height comes from wrapping anywhere within the value column, with an
            // effectively unbounded height. One line of spacing is the minimum.
            const QRect bounds = capFM.boundingRect(QRect(0, 0, cw - w, 100000), Qt::TextWrapAnywhere, text);
            const int h = std::max(capFM.lineSpacing(), bounds.height());
            g.events.emplace_back(QRect(x0 + w, ey, cw - w, h), text);
            ey += h + 2;
        }
        // Removes the 2 px gap added after the last event.
        y = ey - 2;
    }
    y += 8;

    const int labelH = cap2FM.height() + 8;
    int lx = x0;
    // Places pills left to right: 8 px padding on each side and a 6 px gap between pills. The
    // event count pill is always present, after HEAD and Merge when those apply.
    const auto label = [&](const QString& text) {
        const int w = cap2FM.horizontalAdvance(text) + 16;
        g.labels.emplace_back(QRect(lx, y, w, labelH), text);
        lx += w + 6;
    };
    if (data.flags.isHead) label(QStringLiteral("HEAD"));
    if (isMerge) label(QStringLiteral("Merge"));
    label(qs(eventCountText(data.commit->events.size())));
    // An empty action title means no button, and g.button stays null.
    g.buttonTitle = QString::fromLatin1(cardActionTitle(data.flags).data(),
                                        static_cast<int>(cardActionTitle(data.flags).size()));
    int rowH = labelH;
    if (!g.buttonTitle.isEmpty()) {
        const int bw = capFM.horizontalAdvance(g.buttonTitle) + 20, bh = capFM.height() + 10;
        // The button is right-aligned on the pill row, and the row takes whichever of the two is
        // taller.
        g.button = QRect(x0 + cw - bw, y, bw, bh);
        rowH = std::max(rowH, bh);
    }
    y += rowH + 12;
    // QRect's bottom is inclusive, so y − 1 ends the card 12 px below the pill row.
    g.card.setBottom(y - 1);
    g.height = y + 6 - rect.top();
    return g;
}

void CommitCardDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
    // Geometry is recomputed on each paint instead of cached, so it always matches the current
    // rect and font. Rows without a commit paint nothing.
    const CommitCardData data = model_.card(index.row());
    if (!data.commit) return;
    const CommitCardGeometry g = geometry(data, option.rect, option.font);
    QPainter& p = *painter;
    // Saving and restoring the painter keeps the pen, font and hints from leaking into other
    // items.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const QColor text = option.palette.color(QPalette::Text);
    const QColor secondary = withAlpha(text, 0.6);
    const QRectF card = QRectF(g.card).adjusted(1, 1, -1, -1);
    // A checked-out card gets a green tint and a 2 px green outline; other cards get a faint grey
    // fill.
    roundedFill(p, card, 12, data.flags.isCheckedOut ? withAlpha(green, 0.1) : withAlpha(QColor(128, 128, 128), 0.1));
    if (data.flags.isCheckedOut) {
        QPainterPath outline;
        outline.addRoundedRect(card, 12, 12);
        p.setPen(QPen(withAlpha(green, 0.3), 2));
        p.drawPath(outline);
    }

    const QFont caption = captionFont(option.font), caption2 = caption2Font(option.font);
    for (std::size_t i = 0; i < g.chips.size(); ++i) {
        const QRect chip = g.chips[i];
        roundedFill(p, chip, 6, withAlpha(orange, 0.2));
        drawHistorySymbol(p, "tag.fill", QRectF(chip.left() + 8, chip.center().y() - 5, 10, 10), orange);
        p.setFont(scaled(option.font, 0.85, QFont::Medium));
        p.setPen(orange);
        // The tag text ends at the delete hit box when there is one, and otherwise 8 px before the
        // right edge. It is elided to fit.
        const int textRight = g.chipDeletes[i].isNull() ? chip.right() - 8 : g.chipDeletes[i].left();
        const QRect textRect(chip.left() + 22, chip.top(), textRight - chip.left() - 22, chip.height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                   QFontMetrics(p.font()).elidedText(qs(data.tags[i]), Qt::ElideRight, textRect.width()));
        if (!g.chipDeletes[i].isNull())
            drawHistorySymbol(p, "xmark.circle.fill", QRectF(g.chipDeletes[i]).adjusted(3, 3, -3, -3), orange);
    }

    if (data.commit->parentIDs.size() >= 2)
        drawHistorySymbol(p, "arrow.triangle.merge", g.icon, purple);
    else
        drawHistorySymbol(p, "circle.fill", g.icon, blue);
    p.setPen(text);
    p.setFont(headlineFont(option.font));
    // The message is re-wrapped with the same font, width and limit as geometry, so the line count
    // matches messageLines.
    const QStringList lines = wrapped(qs(data.commit->message), p.font(), g.message.width(), 2);
    const int ls = QFontMetrics(p.font()).lineSpacing();
    for (int i = 0; i < lines.size(); ++i)
        p.drawText(QRect(g.message.left(), g.message.top() + i * ls, g.message.width(), ls), Qt::AlignLeft | Qt::AlignVCenter,
                   lines[i]);
    if (!g.check.isNull()) drawHistorySymbol(p, "checkmark.circle.fill", g.check, green);

    p.setPen(withAlpha(QColor(128, 128, 128), 0.4));
    p.drawLine(g.card.left() + 12, g.dividerY, g.card.right() - 12, g.dividerY);

    p.setPen(secondary);
    p.setFont(caption);
    p.drawText(g.hashLabel, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Hash:"));
    if (!g.parentsLabel.isNull()) p.drawText(g.parentsLabel, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Parents:"));
    if (!g.eventsLabel.isNull()) p.drawText(g.eventsLabel, Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Events:"));
    for (const auto& [r, line] : g.events)
        p.drawText(r, Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere, line);
    p.setFont(monoFont(option.font));
    p.drawText(g.hash, Qt::AlignLeft | Qt::AlignVCenter, qs(abbreviatedHash(data.commit->id)));
    if (!g.parents.isNull()) p.drawText(g.parents, Qt::AlignLeft | Qt::AlignVCenter, qs(parentList(*data.commit)));

    p.setFont(caption2);
    for (const auto& [r, label] : g.labels) {
        // The pill colour is chosen by its text, so the event count pill falls through to blue.
        const QColor c = label == QLatin1String("HEAD") ? green : label == QLatin1String("Merge") ? purple : blue;
        roundedFill(p, r, 6, withAlpha(c, 0.2));
        p.setPen(c);
        p.drawText(r, Qt::AlignCenter, label);
    }
    if (!g.button.isNull()) {
        // The button is green when it returns to HEAD and blue otherwise.
        const QColor tint = g.buttonTitle == QLatin1String("Return to HEAD") ? green : blue;
        roundedFill(p, g.button, 6, withAlpha(tint, 0.15));
        p.setPen(tint);
        p.setFont(caption);
        p.drawText(g.button, Qt::AlignCenter, g.buttonTitle);
    }
    p.restore();
}

bool CommitCardDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                     const QModelIndex& index) {
    // Only left-button releases are handled. Returning true consumes the click, and false lets the
    // view handle it.
    if (event->type() != QEvent::MouseButtonRelease) return false;
    const auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() != Qt::LeftButton) return false;
    const CommitCardData data = model_.card(index.row());
    if (!data.commit) return false;
    // The geometry is rebuilt for the clicked row. The mouse position is in viewport coordinates,
    // the same as option.rect.
    const CommitCardGeometry g = geometry(data, option.rect, option.font);
    const QPoint at = mouse->position().toPoint();
    // The action button is checked before the delete boxes. Null delete rects contain no point, so
    // a read-only list never emits deleteTagPressed.
    if (g.button.contains(at)) {
        emit buttonPressed(index.row());
        return true;
    }
    for (std::size_t i = 0; i < g.chipDeletes.size(); ++i)
        if (g.chipDeletes[i].contains(at)) {
            emit deleteTagPressed(qs(data.tags[i]));
            return true;
        }
    return false;
}

// ---- list ----

namespace {
// A card with a one-line message, one event and a parent, the most common shape.
int estimatedCardHeight(const CommitCardDelegate& delegate, const QFont& font, int width) {
    // Built once and reused. It has one parent and one default event, and the card has no tags and
    // default flags, so no chips, check mark or HEAD pill are counted.
    static const Commit typical{CommitID{std::string(64, '0')}, {CommitID{std::string(64, '0')}}, "", {DAWEvent{}}, "Edit", Date{}};
    CommitCardData card;
    card.commit = &typical;
    return delegate.geometry(card, QRect(0, 0, width, 0), font).height;
}
} // namespace

CommitCardList::CommitCardList(CommitCardModel& model, CommitCardDelegate& delegate, QWidget* parent)
    : QTableView(parent), model_(model), delegate_(delegate) {
    // The list only references the model and delegate, so both must outlive it.
    setModel(&model_);
    setItemDelegate(&delegate_);
    setShowGrid(false);
    horizontalHeader()->hide();
    // The single column stretches to the full width, so each card spans the view.
    horizontalHeader()->setStretchLastSection(true);
    verticalHeader()->hide();
    // Fixed sections mean heights change only through the default size and setRowHeight.
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    setSelectionMode(QAbstractItemView::NoSelection);
    setFocusPolicy(Qt::NoFocus);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    // With the scroll bar always shown, the viewport width does not change as the bar comes and
    // goes, which would otherwise make every measured height stale.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    setMouseTracking(true);
}

// Runs after every setRows. The default height is re-estimated at a width of 600 only when the
// font has changed. Every row is then marked unmeasured so it is measured again when seen.
void CommitCardList::resetHeights() {
    // A typical card is as tall at any width the sheet can take, so the estimate is made once.
    if (!hasEstimate_ || estimateFont_ != font()) {
        hasEstimate_ = true;
        estimateFont_ = font();
        verticalHeader()->setDefaultSectionSize(estimatedCardHeight(delegate_, font(), 600));
    }
    measuredWidth_ = std::max(200, viewport()->width());
    measured_.clear();
    // One flag per row, while measured_ lists the set flags so a width change can clear them
    // without scanning every row.
    isMeasured_.assign(static_cast<std::size_t>(model_.rowCount()), false);
}

// Replaces the estimated height with the exact height for rows now in view, once per row and
// width.
void CommitCardList::measureVisibleRows() {
    const int width = std::max(200, viewport()->width());
    if (width != measuredWidth_) {
        // Rows measured at the old width keep that height as their estimate until seen again.
        for (const int row : measured_)
            isMeasured_[static_cast<std::size_t>(row)] = false;
        measured_.clear();
        measuredWidth_ = width;
    }
    // Measuring changes heights and so what is in view; a few rounds settle it.
    for (int round = 0; round < 4; ++round) {
        // rowAt returns −1 when no row is at that point, for example with an empty model.
        const int first = rowAt(0);
        if (first < 0) return;
        int last = rowAt(viewport()->height() - 1);
        // When the viewport reaches past the last row, measuring runs to the end of the model.
        if (last < 0) last = model_.rowCount() - 1;
        bool changed = false;
        // The size check protects against a model that has grown beyond isMeasured_ since the last
        // resetHeights.
        for (int row = first; row <= last && static_cast<std::size_t>(row) < isMeasured_.size(); ++row) {
            if (isMeasured_[static_cast<std::size_t>(row)]) continue;
            const CommitCardData card = model_.card(row);
            if (!card.commit) continue;
            isMeasured_[static_cast<std::size_t>(row)] = true;
            measured_.push_back(row);
            const int height = delegate_.geometry(card, QRect(0, 0, width, 0), font()).height;
            // A row already at its measured height is left alone, so no relayout is triggered.
            if (rowHeight(row) == height) continue;
            setRowHeight(row, height);
            changed = true;
        }
        // Stops once a round changes no height, and after four rounds at most.
        if (!changed) return;
    }
}

bool CommitCardList::viewportEvent(QEvent* event) {
    // Measuring runs before each viewport paint, so rows scrolled into view are drawn at their
    // exact height.
    if (event->type() == QEvent::Paint) measureVisibleRows();
    return QTableView::viewportEvent(event);
}

void CommitCardList::resizeEvent(QResizeEvent* event) {
    QTableView::resizeEvent(event);
    // A resize can change the width, so rows in view are measured again.
    measureVisibleRows();
}

// ---- sheet ----

CommitsModalView::CommitsModalView(SongProject& project, SaveCallback save, bool canEditTags, QWidget* parent)
    : QDialog(parent), project_(project), save_(std::move(save)), canEditTags_(canEditTags) {
    setObjectName(QStringLiteral("commitsModalView"));
    setWindowTitle(QStringLiteral("Version History"));
    // Window-modal blocks only the parent window and its ancestors.
    setWindowModality(Qt::WindowModal);
    resize(640, 720);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* titleBar = new QHBoxLayout;
    titleBar->setContentsMargins(16, 10, 16, 10);
    auto* title = new QLabel(QStringLiteral("Version History"), this);
    title->setFont(headlineFont(font()));
    titleBar->addWidget(title);
    titleBar->addStretch(1);
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("historyDone"));
    done->setDefault(false);
    // No button is default or auto-default, so Return in the name field presses nothing.
    done->setAutoDefault(false);
    titleBar->addWidget(done);
    layout->addLayout(titleBar);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("historyHeader"));
    header->setAutoFillBackground(true);
    QPalette headerPalette = header->palette();
    // The header band is a slightly darker shade (106%) of the window colour.
    headerPalette.setColor(QPalette::Window, headerPalette.color(QPalette::Window).darker(106));
    header->setPalette(headerPalette);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(16, 16, 16, 16);
    headerLayout->setSpacing(12);
    auto* row = new QHBoxLayout;
    nameField_ = new QLineEdit(header);
    nameField_->setObjectName(QStringLiteral("versionNameField"));
    nameField_->setPlaceholderText(QStringLiteral("Version name"));
    row->addWidget(nameField_, 1);
    tagButton_ = new QPushButton(QStringLiteral("Tag Current"), header);
    tagButton_->setObjectName(QStringLiteral("tagCurrentButton"));
    tagButton_->setAutoDefault(false);
    tagButton_->setStyleSheet(QStringLiteral(
        "QPushButton { color: rgb(255,149,0); border: 1px solid rgba(255,149,0,150); border-radius: 6px; padding: 4px 12px; }"
        "QPushButton:disabled { color: rgba(128,128,128,150); border-color: rgba(128,128,128,90); }"));
    row->addWidget(tagButton_);
    headerLayout->addLayout(row);
    message_ = new QLabel(header);
    message_->setObjectName(QStringLiteral("historyMessage"));
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    message_->setStyleSheet(QStringLiteral("color: rgb(220,60,50);"));
    // The red message line stays hidden until showMessage gets non-empty text.
    message_->hide();
    headerLayout->addWidget(message_);
    auto* filterRow = new QHBoxLayout;
    filterRow->setSpacing(0);
    auto* group = new QButtonGroup(this);
    // Buttons get index 0 and 1, and setFilterOption checks index 0 for tagged and 1 for all, so
    // the order of allCommitFilterOptions must match.
    for (int i = 0; i < 2; ++i) {
        const auto option = allCommitFilterOptions[i];
        auto* b = new QPushButton(QString::fromLatin1(rawValue(option).data(), static_cast<int>(rawValue(option).size())), header);
        b->setObjectName(i == 0 ? QStringLiteral("filterTagged") : QStringLiteral("filterAll"));
        b->setCheckable(true);
        b->setAutoDefault(false);
        b->setAccessibleName(QStringLiteral("Filter"));
        group->addButton(b, i);
        filterRow->addWidget(b, 1);
        filterButtons_[i] = b;
        connect(b, &QPushButton::clicked, this, [this, option] { setFilterOption(option); });
    }
    headerLayout->addLayout(filterRow);
    layout->addWidget(header);

    pages_ = new QStackedWidget(this);
    // The model and delegate are children of the dialog, which owns them. The list only holds
    // references.
    model_ = new CommitCardModel(this);
    delegate_ = new CommitCardDelegate(*model_, canEditTags_, this);
    list_ = new CommitCardList(*model_, *delegate_, pages_);
    list_->setObjectName(QStringLiteral("commitCards"));
    // Page 0 is the list and page 1 the empty state, the indexes showRows switches between.
    pages_->addWidget(list_);

    auto* empty = new QWidget(pages_);
    empty->setObjectName(QStringLiteral("noTaggedVersions"));
    auto* emptyLayout = new QVBoxLayout(empty);
    emptyLayout->setContentsMargins(16, 40, 16, 16);
    emptyLayout->setSpacing(8);
    auto* icon = new QLabel(empty);
    QPixmap tag(44, 44);
    tag.fill(Qt::transparent);
    {
        // The painter is scoped so it finishes on the pixmap before setPixmap reads it.
        QPainter p(&tag);
        drawHistorySymbol(p, "tag", QRectF(4, 4, 36, 36), QColor(140, 140, 140));
    }
    icon->setPixmap(tag);
    emptyLayout->addWidget(icon, 0, Qt::AlignHCenter);
    auto* heading = new QLabel(QStringLiteral("No tagged versions"), empty);
    heading->setFont(headlineFont(font()));
    heading->setStyleSheet(QStringLiteral("color: rgb(130,130,130);"));
    emptyLayout->addWidget(heading, 0, Qt::AlignHCenter);
    auto* hint = new QLabel(QStringLiteral("Create a tag above to mark important versions"), empty);
    hint->setFont(captionFont(font()));
    hint->setStyleSheet(QStringLiteral("color: rgb(130,130,130);"));
    emptyLayout->addWidget(hint, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    pages_->addWidget(empty);
    layout->addWidget(pages_, 1);

    connect(nameField_, &QLineEdit::textChanged, this, [this] {
        // Editing the name clears a stale save error, so validation messages can show again.
        if (!saveError_.isEmpty()) saveError_.clear();
        updateTagControls();
    });
    connect(tagButton_, &QPushButton::clicked, this, &CommitsModalView::createTag);
    connect(delegate_, &CommitCardDelegate::buttonPressed, this, &CommitsModalView::pressCardButton);
    connect(delegate_, &CommitCardDelegate::deleteTagPressed, this,
            [this](const QString& name) { deleteTag(name.toStdString()); });
    // Other edits of the song (a sync, the song screen) show at once.
    connect(&project_, &SongProject::stateVersionChanged, this, &CommitsModalView::reload);
    connect(&project_, &SongProject::checkedOutCommitIDChanged, this, &CommitsModalView::reload);

    // Starts on the tagged filter. This first showRows also runs the first history walk.
    setFilterOption(CommitFilterOption::tagged);
    updateTagControls();
}

void CommitsModalView::setFilterOption(CommitFilterOption option) {
    filter_ = option;
    // Both buttons are set explicitly, so the checked state always follows filter_, including the
    // initial call.
    filterButtons_[0]->setChecked(option == CommitFilterOption::tagged);
    filterButtons_[1]->setChecked(option == CommitFilterOption::all);
    showRows();
}

void CommitsModalView::reload() {
    // Dropping the cached walk makes the next showRows read the DAG again.
    ancestry_.reset();
    showRows();
}

void CommitsModalView::showRows() {
    const CommitDAG& dag = project_.dag();
    // A change of filter reads no history again: both filters list from the same walk.
    if (!ancestry_) ancestry_ = filteredPositions(dag, CommitFilterOption::all);
    // branch_ and checkedOut_ are set before setRows, so the flags in card() are current once the
    // reset ends.
    model_->branch_ = dag.currentBranch();
    model_->checkedOut_ = project_.checkedOutCommitID();
    // The tagged list is filtered from the cached walk, not walked again.
    model_->setRows(dag, filter_ == CommitFilterOption::all ? *ancestry_ : taggedPositions(dag, *ancestry_));
    list_->resetHeights();
    // The empty page shows only under the tagged filter. An empty "all" list shows as an empty
    // list.
    pages_->setCurrentIndex(isShowingEmptyState() ? 1 : 0);
    updateTagControls();
}

bool CommitsModalView::isShowingEmptyState() const {
    return model_->rowCount() == 0 && filter_ == CommitFilterOption::tagged;
}

bool CommitsModalView::canCreateTag() const {
    // A tag can be created only when editing is allowed and tagNameRefusal gives no reason for the
    // trimmed name.
    return canEditTags_ && !tagNameRefusal(trimmedTagName(nameField_->text().toStdString()), project_.dag());
}

void CommitsModalView::updateTagControls() {
    nameField_->setEnabled(canEditTags_);
    tagButton_->setEnabled(canCreateTag());
    // Messages take priority in this order: read-only clears them, then a save error, then the
    // name refusal.
    if (!canEditTags_) {
        nameField_->setPlaceholderText(QStringLiteral("Read only: tags cannot be changed"));
        showMessage({});
        return;
    }
    if (!saveError_.isEmpty()) {
        showMessage(saveError_);
        return;
    }
    // A name being typed that cannot be used says why; an empty field says nothing.
    const std::string name = trimmedTagName(nameField_->text().toStdString());
    const auto refusal = nameField_->text().isEmpty() ? std::nullopt : tagNameRefusal(name, project_.dag());
    showMessage(refusal ? qs(*refusal) : QString());
}

void CommitsModalView::showMessage(const QString& text) {
    message_->setText(text);
    message_->setVisible(!text.isEmpty());
}

void CommitsModalView::createTag() {
    // Repeats the button's enabled rule, so a call while the name is refused does nothing.
    if (!canCreateTag()) return;
    const std::string name = trimmedTagName(nameField_->text().toStdString());
    // If tagging fails, the name stays in the field and nothing is saved.
    if (!project_.dag().tagCurrentHead(name)) return;
    // Clearing the field fires textChanged, which clears saveError_ and refreshes the controls
    // before the save runs.
    nameField_->clear();
    saveTagChange();
}

void CommitsModalView::deleteTag(const std::string& name) {
    // A read-only dialog, or a deletion the DAG refuses, saves nothing.
    if (!canEditTags_ || !project_.dag().deleteTag(name)) return;
    saveTagChange();
}

void CommitsModalView::saveTagChange() {
    saveError_.clear();
    // A save exception is turned into the message shown under the name field. The DAG change stays
    // in memory.
    try {
        if (save_) save_();
    } catch (const std::exception& e) {
        saveError_ = QStringLiteral("The change is kept in the open song but could not be saved: ") +
                     QString::fromUtf8(e.what());
    }
    // Reloads whether or not the save succeeded. Through showRows and updateTagControls, this
    // shows the new tags and any save error.
    reload();
}

void CommitsModalView::pressCardButton(int row) {
    const CommitCardData card = model_->card(row);
    if (!card.commit) return;
    // The action comes from the card's flags, so it matches the button title that geometry drew.
    switch (cardAction(card.flags)) {
    case CardAction::none:
        return;
    case CardAction::checkout: {
        // The id is copied out before checkout, so the call does not depend on card.commit staying
        // valid while it runs.
        const CommitID id = card.commit->id;
        project_.checkoutCommit(id);
        // Both actions close the dialog after changing the checked-out commit.
        accept();
        return;
    }
    case CardAction::returnToHead:
        project_.returnToLatest();
        accept();
        return;
    }
}

// Returns the message only while it is shown, and an empty string otherwise.
QString CommitsModalView::messageText() const { return message_->isVisible() ? message_->text() : QString(); }

CommitCardGeometry CommitsModalView::geometryAt(int row) const {
    const CommitCardData card = model_->card(row);
    if (!card.commit) return {};
    // Uses the list's current visual rect and font, the same inputs paint uses, so the rects are
    // in viewport coordinates. A row without a commit yields default geometry with null rects.
    return delegate_->geometry(card, list_->visualRect(model_->index(row)), list_->font());
}

QRect CommitsModalView::cardButtonRect(int row) const { return geometryAt(row).button; }

QRect CommitsModalView::tagDeleteRect(int row, int tag) const {
    // at() throws std::out_of_range for a tag index beyond the row's chips.
    return geometryAt(row).chipDeletes.at(static_cast<std::size_t>(tag));
}

} // namespace qv
