/*
 * Builds the chain editor: a horizontally scrolling canvas holding an input terminal, one card per
 * plug-in in chain order and an output terminal, with the edges between them painted by
 * ChainCanvas underneath. Positions come from the chain_graph geometry functions (contentWidth,
 * cardCentreX, inputCentreX, outputCentreX), shifted by the canvas offset so a narrow chain sits
 * centred. Cards send presses, drags and button clicks back to PluginChainGraphView, which keeps
 * the selection and the ChainDrag state and lays the cards out again. Edits go to the song and
 * then to onSave; the shown chain changes only when setPlugins hands in a new one and rebuild
 * recreates every card.
 */
#include "PluginChainGraphView.h"

#include "PluginBrowserView.h"
#include "PluginWindowManager.h"
#include "ViewSupport.h"
#include "plugins/PluginAvailability.h"
#include "plugins/PluginCatalogue.h"
#include "ui/UserText.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QApplication>
#include <QScrollBar>

#include <cmath>
#include <QScrollArea>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

using namespace views;
using namespace chain_graph;

namespace {
// Pointer travel in pixels from the press before a press counts as a drag; a release below it is a
// tap.
constexpr int minimumDrag = 10;
// Marks cards whose plug-in is unavailable, in both the fill and the border.
const QColor orange(255, 149, 0);
// Border of a master card that is the current drop target.
const QColor green(52, 199, 89);

QColor withAlpha(QColor colour, double alpha) {
    colour.setAlphaF(float(alpha));
    return colour;
}
// Read from the application palette at each call, so painting follows a palette change.
QColor accent() { return QApplication::palette().color(QPalette::Highlight); }
QColor secondary() { return QApplication::palette().color(QPalette::WindowText); }

QToolButton* iconButton(const QString& glyph, const QString& tip, QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setText(glyph);
    button->setToolTip(plainToolTip(tip));
    button->setAutoRaise(true);
    button->setFont(sizedFont(11));
    return button;
}

// `text` cut to `width` pixels before its end, which stays: names of one family share their start
// and differ at their end ("... Highpass", "... Lowpass"). Its last word stays whole when that leaves
// room for some of the start.
QString cutBeforeTheEnd(const QString& text, const QFontMetrics& metrics, int width) {
    // Text that already fits comes back unchanged.
    if (metrics.horizontalAdvance(text) <= width) return text;
    // Example: for "Filter Lowpass" in too narrow a width, last is " Lowpass" and the start is
    // elided into the room left, giving something like "Fil… Lowpass". A space at index 0, or no
    // space at all, skips this branch.
    const qsizetype space = text.lastIndexOf(QLatin1Char(' '));
    if (space > 0) {
        const QString last = text.mid(space);
        const int room = width - metrics.horizontalAdvance(last);
        // The room must hold at least one wide letter and the ellipsis, or the start would vanish
        // entirely.
        if (room >= metrics.horizontalAdvance(QStringLiteral("W\u2026")))
            return metrics.elidedText(text.left(space), Qt::ElideRight, room) + last;
    }
    // Otherwise the ellipsis goes in the middle, so both ends still show.
    return metrics.elidedText(text, Qt::ElideMiddle, width);
}

// `text` in at most two lines of `width` pixels, broken between words where it can; when the rest
// does not fit the second line it is cut before its end (`cut` then set).
QString twoLines(const QString& text, const QFont& font, int width, bool& cut) {
    // The layout is used only to find the line breaks at this width and is never drawn; only the
    // first two lines it produces are used.
    QTextLayout layout(text, font);
    QTextOption option(Qt::AlignCenter);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    std::vector<std::pair<int, int>> lines; // start, length
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines.emplace_back(line.textStart(), line.textLength());
    }
    layout.endLayout();
    cut = false;
    // A single line (or none) needs no break and is returned as it is, with cut left false.
    if (lines.size() <= 1) return text;
    const QString first = text.mid(lines[0].first, lines[0].second).trimmed();
    // Everything from the second line's start is taken, so a third or later line is folded into
    // the second and cut there.
    const QString rest = text.mid(lines[1].first).trimmed();
    const QString second = cutBeforeTheEnd(rest, QFontMetrics(font), width);
    // Cut only when cutBeforeTheEnd had to shorten the rest; the caller uses this to decide on a
    // tooltip.
    cut = second != rest;
    return first + QLatin1Char('\n') + second;
}

// The object name lets layoutCards find the terminal with findChild after every rebuild.
QWidget* terminal(const QString& label, bool isInput, QWidget* parent) {
    auto* box = new QFrame(parent);
    box->setObjectName(isInput ? QStringLiteral("inputTerminal") : QStringLiteral("outputTerminal"));
    box->setFixedSize(int(terminalWidth), 50);
    // The selector names this frame, so the background and rounding stay on the box and do not
    // reach its child labels.
    box->setStyleSheet(QStringLiteral("QFrame#%1 { background: rgba(128,128,128,26); border-radius: 8px; }")
                           .arg(box->objectName()));
    auto* column = new QVBoxLayout(box);
    column->setSpacing(4);
    column->setContentsMargins(0, 4, 0, 4);
    auto* symbol = plainLabel(isInput ? QStringLiteral("➜") : QStringLiteral("♫"), box);
    symbol->setAlignment(Qt::AlignCenter);
    applyStyle(symbol, TextStyle::body, true);
    auto* text = plainLabel(label, box);
    text->setAlignment(Qt::AlignCenter);
    applyStyle(text, TextStyle::caption, true);
    column->addWidget(symbol);
    column->addWidget(text);
    return box;
}
} // namespace

// Draws the edges behind the terminals and cards.
class ChainCanvas : public QWidget {
public:
    // The canvas is owned, through the scroll area, by the graph it refers to.
    explicit ChainCanvas(PluginChainGraphView& graph, QWidget* parent) : QWidget(parent), graph_(graph) {}

protected:
    // Edges are recomputed from the chain on each paint and shifted by the same offset as the
    // cards, so lines and cards stay aligned.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const double shift = offset();
        for (const auto& edge : edges(graph_.chain_)) {
            // Active edges use the highlight colour at 60%; inactive ones the text colour at 30%,
            // dashed.
            QPen pen(edge.isActive ? withAlpha(accent(), 0.6) : withAlpha(secondary(), 0.3), 2, Qt::SolidLine,
                     Qt::FlatCap, Qt::MiterJoin);
            if (!edge.isActive) pen.setDashPattern({2.5, 1.5}); // 5 on, 3 off at width 2
            painter.setPen(pen);
            painter.drawLine(QPointF(edge.from.x + shift, edge.from.y), QPointF(edge.to.x + shift, edge.to.y));
        }
    }

    // A width change alters the centring offset, so every child has to be moved again.
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        graph_.layoutCards();
    }

public:
    // Centres the laid-out graph when the canvas is wider than it.
    double offset() const { return std::max(0.0, (width() - contentWidth(graph_.chain_.size())) / 2); }

private:
    PluginChainGraphView& graph_;
};

// Unavailability is read once here; a card shows a change in it only after rebuild makes a new
// card.
PluginNodeView::PluginNodeView(PluginChainGraphView& graph, const Plugin& plugin, QWidget* parent)
    : QFrame(parent), graph_(graph), plugin_(plugin), unavailable_(graph.isUnavailable(plugin)) {
    const bool master = graph.kind() == GraphKind::master;
    // Each card gets a name that includes its plug-in's id, so cards can be told apart by name.
    setObjectName(QString::fromStdString("card_" + plugin.id.toString()));
    setFixedSize(int(nodeWidth), int(nodeHeight));
    auto* column = new QVBoxLayout(this);
    column->setSpacing(4);
    column->setContentsMargins(4, 4, 4, 4);
    // The warning sign belongs to the name, so it counts in the width and appears in the tooltip
    // too.
    const QString wholeName = (unavailable_ ? QStringLiteral("⚠ ") : QString()) + QString::fromStdString(plugin.displayName);
    auto* name = plainLabel(QString(), this);
    name->setObjectName(QStringLiteral("name"));
    name->setAlignment(Qt::AlignCenter);
    name->setFont(sizedFont(master ? 8 : 9, QFont::Medium));
    if (unavailable_) name->setStyleSheet(QStringLiteral("color: rgb(255,149,0);"));
    else if (plugin.isBypassed && !master) applyStyle(name, TextStyle::caption, true), name->setFont(sizedFont(9, QFont::Medium));
    const QMargins margins = column->contentsMargins();
    bool cut = false;
    // The width left for the name is the card width minus the column's left and right margins (4
    // each).
    const QString shown = twoLines(wholeName, name->font(), int(nodeWidth) - margins.left() - margins.right(), cut);
    name->setText(shown);
    // The full name appears as a tooltip only when twoLines had to shorten it.
    if (cut) name->setToolTip(plainToolTip(wholeName));
    // Room for two lines in the label's own font, so neither is cut at the top or the bottom.
    name->setFixedHeight(name->fontMetrics().boundingRect(QRect(0, 0, int(nodeWidth), 1000), Qt::AlignCenter,
                                                          QStringLiteral("X\nX")).height());
    column->addWidget(name);

    // Which buttons exist, and whether bypass is enabled, follows from the graph kind, read-only
    // mode and availability.
    const auto controls = cardControls(graph.kind(), graph.isReadOnly(), unavailable_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(master ? 4 : 8);
    buttons->addStretch();
    if (controls.showsBypass) {
        // The tip names what a click will do, so it flips with the bypass state.
        const QString tip = master ? (plugin.isBypassed ? tr("Enable") : tr("Bypass"))
                                   : (plugin.isBypassed ? tr("Enable plugin") : tr("Bypass plugin"));
        auto* bypass = iconButton(plugin.isBypassed ? QStringLiteral("○") : QStringLiteral("●"), tip, this);
        bypass->setObjectName(QStringLiteral("bypass"));
        bypass->setStyleSheet(plugin.isBypassed ? QStringLiteral("color: gray;") : QStringLiteral("color: rgb(52,199,89);"));
        bypass->setEnabled(controls.bypassEnabled);
        // Button handlers act on plugin_, the card's own copy of the plug-in as it was when the
        // card was built.
        connect(bypass, &QToolButton::clicked, this, [this] { graph_.toggleBypass(plugin_); });
        buttons->addWidget(bypass);
    }
    if (controls.showsEditorButton) {
        auto* edit = iconButton(QStringLiteral("☰"), tr("Edit parameters"), this);
        edit->setObjectName(QStringLiteral("edit"));
        connect(edit, &QToolButton::clicked, this, [this] { graph_.openEditor(plugin_); });
        buttons->addWidget(edit);
    }
    if (controls.showsRemove) {
        auto* remove = iconButton(QStringLiteral("✕"), master ? tr("Remove") : tr("Remove plugin"), this);
        remove->setObjectName(QStringLiteral("remove"));
        remove->setStyleSheet(master ? QStringLiteral("color: red;") : QStringLiteral("color: gray;"));
        connect(remove, &QToolButton::clicked, this, [this] { graph_.remove(plugin_); });
        buttons->addWidget(remove);
    }
    // The timeout lookup runs only for unavailable cards; available ones never show a retry
    // button.
    const auto timedOut = unavailable_ ? graph.timedOutURI(plugin) : std::nullopt;
    if (timedOut) {
        auto* retry = iconButton(QStringLiteral("↻"), tr("Try Again"), this);
        retry->setObjectName(QStringLiteral("retry"));
        // One retry per card: the button disables itself after the request and stays so until a
        // rebuild makes a fresh card.
        connect(retry, &QToolButton::clicked, this, [uri = *timedOut, retry] {
            if (auto* availability = PluginWindowManager::shared().availability()) availability->retry(uri);
            retry->setEnabled(false);
        });
        buttons->addWidget(retry);
    }
    buttons->addStretch();
    column->addLayout(buttons);
    // The card tooltip tells a probe that ran out of time apart from a plug-in that is not
    // installed.
    if (timedOut) setToolTip(tr("Plugin did not answer in time"));
    else if (unavailable_) setToolTip(tr("Plugin not installed"));
}

// Called by layoutCards on every layout pass; the repaint shows the new state.
void PluginNodeView::setFlags(bool isSelected, bool isDragging, bool isDropTarget) {
    isSelected_ = isSelected;
    isDragging_ = isDragging;
    isDropTarget_ = isDropTarget;
    update();
}

// Fill priority runs unavailable, dragging, drop target, selected, bypassed, then the plain fill;
// master cards skip the drag, drop and selection fills and show those states through the border
// instead.
void PluginNodeView::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool master = graph_.kind() == GraphKind::master;
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 8, 8);
    QColor fill;
    if (unavailable_) fill = withAlpha(orange, 0.1);
    else if (!master && isDragging_) fill = withAlpha(accent(), 0.3);
    else if (!master && isDropTarget_) fill = withAlpha(accent(), 0.2);
    else if (!master && isSelected_) fill = withAlpha(accent(), 0.15);
    else if (plugin_.isBypassed) fill = withAlpha(secondary(), 0.1);
    else fill = master ? withAlpha(accent(), 0.15) : withAlpha(secondary(), 0.15);
    painter.fillPath(shape, fill);
    QPen border(Qt::NoPen);
    if (master) {
        if (unavailable_) border = QPen(withAlpha(orange, 0.4), 2);
        else if (isDropTarget_) border = QPen(green, 2);
        else if (isSelected_) border = QPen(accent(), 2);
        else border = QPen(withAlpha(secondary(), 0.3), 1);
    } else {
        // A track card marks the drop target with a 3-pixel highlight bar on its left edge.
        if (isDropTarget_) painter.fillRect(QRectF(0, 0, 3, height()), accent());
        if (unavailable_) border = QPen(withAlpha(orange, 0.4), 2);
        else if (isSelected_) border = QPen(accent(), 2);
    }
    painter.setPen(border);
    painter.drawPath(shape);
    // The frame's own painting runs after the custom shape, so it draws on top of the fill.
    QFrame::paintEvent(event);
}

// Only a left press arms the card; moved_ starts false so a release without travel counts as a
// tap.
void PluginNodeView::mousePressEvent(QMouseEvent* event) {
    pressed_ = event->button() == Qt::LeftButton;
    moved_ = false;
    // Global coordinates, because the card itself moves while dragged and local positions would
    // shift under the pointer.
    pressAt_ = event->globalPosition();
}

void PluginNodeView::mouseMoveEvent(QMouseEvent* event) {
    if (!pressed_) return;
    const auto dx = event->globalPosition().x() - pressAt_.x();
    const auto dy = event->globalPosition().y() - pressAt_.y();
    // Example: pressing at x 100 and moving to x 106 gives a distance of 6, which is ignored; at x
    // 112 the distance is 12, and the drag starts with dx 12. Once moved_ is set, every later move
    // reports its total offset from the press, even if that falls below the threshold.
    if (!moved_ && std::hypot(dx, dy) < minimumDrag) return;
    moved_ = true;
    // In read-only mode the card still counts as moved, so releasing it is not taken as a tap.
    if (graph_.cardControlsAllowDrag()) graph_.dragChanged(plugin_, dx);
}

void PluginNodeView::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing another button leaves pressed_ as it is.
    if (!pressed_ || event->button() != Qt::LeftButton) return;
    pressed_ = false;
    if (moved_) {
        if (graph_.cardControlsAllowDrag()) graph_.dragEnded();
    } else {
        graph_.tapped(plugin_);
    }
}

// The chain is kept in the order sortedChain gives it; card index i always refers to chain_[i].
PluginChainGraphView::PluginChainGraphView(GraphKind kind, std::optional<Uuid> trackID, std::vector<Plugin> plugins,
                                           PluginChainEditing& song, bool isReadOnly, std::function<void()> onSave,
                                           PluginCatalogue& catalogue, QWidget* parent)
    : QWidget(parent), kind_(kind), trackID_(trackID), chain_(sortedChain(std::move(plugins))), song_(song),
      isReadOnly_(isReadOnly), onSave_(std::move(onSave)), catalogue_(catalogue) {
    const bool master = kind == GraphKind::master;
    setMinimumWidth(400);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* title = plainLabel(master ? tr("Master Effects") : tr("Track Plugins"), this);
    applyStyle(title, TextStyle::headline);
    header->addWidget(title);
    header->addStretch();
    // Read-only graphs get no add button here or in the empty state.
    if (showsAddButtons(isReadOnly)) {
        auto* add = iconButton(QStringLiteral("+"), master ? tr("Add master effect") : tr("Add plugin"), this);
        add->setObjectName(QStringLiteral("addPlugin"));
        add->setFont(sizedFont(14, QFont::Medium));
        connect(add, &QToolButton::clicked, this, &PluginChainGraphView::showBrowser);
        header->addWidget(add);
    }
    layout->addLayout(header);
    layout->addWidget(divider(this));

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The resizable scroll area stretches the canvas to the viewport; rebuild sets its minimum
    // width from the chain, so a scroll bar appears only when the chain is wider than the view.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    canvas_ = new ChainCanvas(*this, scroll_);
    canvas_->setObjectName(QStringLiteral("canvas"));
    canvas_->setFixedHeight(int(graphHeight));
    scroll_->setWidget(canvas_);
    // The extra height makes room for the horizontal scroll bar so it does not cover the cards.
    scroll_->setFixedHeight(int(graphHeight) + scroll_->horizontalScrollBar()->sizeHint().height() + 2);
    layout->addSpacing(8);
    layout->addWidget(scroll_);
    layout->addSpacing(8);

    latency_ = plainLabel(QString(), this);
    latency_->setObjectName(QStringLiteral("latency"));
    latency_->setAlignment(Qt::AlignCenter);
    latency_->setContentsMargins(12, 0, 12, 4);
    applyStyle(latency_, TextStyle::caption, true);
    layout->addWidget(latency_);
    // Runs last, because rebuild needs both canvas_ and latency_ to exist.
    rebuild();
}

// Availability comes from the song's set of unavailable plug-in ids.
bool PluginChainGraphView::isUnavailable(const Plugin& plugin) const {
    return song_.unavailablePluginIDs().count(plugin.id) > 0;
}

std::optional<std::string> PluginChainGraphView::timedOutURI(const Plugin& plugin) const {
    auto* availability = PluginWindowManager::shared().availability();
    // There is no answer while the availability service is absent or its catalogue is not listed
    // yet.
    if (!availability || !availability->probes().catalogue().isListed()) return std::nullopt;
    const auto uri = availability->probes().catalogue().resolve(plugin.componentDescription, plugin.presetData);
    // Also none when the plug-in resolves to no URI, or its probe ended in any outcome other than
    // a timeout.
    if (!uri || availability->outcome(*uri) != ProbeOutcome::timedOut) return std::nullopt;
    return uri;
}

bool PluginChainGraphView::cardControlsAllowDrag() const { return !isReadOnly_; }

// Selection and drag state are kept across the rebuild; only the cards are made anew.
void PluginChainGraphView::setPlugins(std::vector<Plugin> plugins) {
    chain_ = sortedChain(std::move(plugins));
    rebuild();
}

// Every direct child of the canvas (terminals, empty state, cards) is removed and recreated from
// chain_.
void PluginChainGraphView::rebuild() {
    for (auto* child : canvas_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
        // Unparenting first takes old children out of findChild at once; deletion is deferred so a
        // card whose button led, through onSave, to setPlugins is not destroyed inside its own
        // handler.
        child->setParent(nullptr);
        child->deleteLater();
    }
    cards_.clear();
    const bool master = kind_ == GraphKind::master;
    // The canvas's minimum width follows the chain length, which drives the scroll range.
    canvas_->setMinimumWidth(int(contentWidth(chain_.size())));
    auto* input = terminal(master ? tr("Mix") : tr("Input"), true, canvas_);
    auto* output = terminal(master ? tr("Out") : tr("Output"), false, canvas_);
    input->show();
    output->show();
    if (chain_.empty()) {
        auto* empty = new QWidget(canvas_);
        empty->setObjectName(QStringLiteral("emptyState"));
        auto* column = new QVBoxLayout(empty);
        column->setSpacing(8);
        column->setContentsMargins(0, 0, 0, 0);
        auto* text = plainLabel(master ? tr("No master effects") : tr("No plugins"), empty);
        text->setAlignment(Qt::AlignCenter);
        applyStyle(text, TextStyle::subheadline, true);
        column->addWidget(text);
        if (showsAddButtons(isReadOnly_)) {
            auto* add = new QPushButton(master ? tr("Add Effect") : tr("Add Plugin"), empty);
            add->setObjectName(QStringLiteral("addFromEmpty"));
            connect(add, &QPushButton::clicked, this, &PluginChainGraphView::showBrowser);
            column->addWidget(add, 0, Qt::AlignHCenter);
        }
        // The placeholder is not managed by any layout, so it has to size itself before
        // layoutCards centres it.
        empty->adjustSize();
        empty->show();
    }
    // cards_ follows chain order, so layoutCards can pass i to cardCentreX and isDropTarget.
    for (const auto& plugin : chain_) {
        auto* card = new PluginNodeView(*this, plugin, canvas_);
        card->show();
        cards_.push_back(card);
    }
    layoutCards();

    // The label stays hidden when the latency function returns nothing, or for a track graph that
    // has no track id.
    std::optional<QString> label;
    if (master) {
        if (auto text = masterLatencyLabel(chain_.size(), song_.masterLatencySeconds())) label = QString::fromStdString(*text);
    } else if (trackID_) {
        const auto info = song_.trackLatencyInfo(*trackID_);
        if (auto lines = trackLatencyLabel(chain_.size(), info ? std::optional(info->latency) : std::nullopt,
                                           info ? std::optional(info->compensation) : std::nullopt))
            label = QString::fromStdString((*lines)[0] + "   " + (*lines)[1]);
    }
    latency_->setVisible(label.has_value());
    latency_->setText(label.value_or(QString()));
}

// Each child is centred on its x plus the canvas offset and vertically on half the graph height.
// Example: a card 120 wide centred at x 200 with an offset of 50 moves its left edge to 190.
void PluginChainGraphView::layoutCards() {
    const double shift = static_cast<ChainCanvas*>(canvas_)->offset();
    const double mid = graphHeight / 2;
    const auto centre = [&](QWidget* w, double x) {
        w->move(int(x + shift - w->width() / 2.0), int(mid - w->height() / 2.0));
    };
    if (auto* input = canvas_->findChild<QWidget*>("inputTerminal")) centre(input, inputCentreX());
    if (auto* output = canvas_->findChild<QWidget*>("outputTerminal")) centre(output, outputCentreX(chain_.size()));
    // The empty placeholder sits at the centre of a chain with no cards.
    if (auto* empty = canvas_->findChild<QWidget*>("emptyState")) centre(empty, contentWidth(0) / 2);
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        auto* card = cards_[i];
        // The dragged card follows the pointer by the drag offset and is raised so it passes over
        // its neighbours.
        const bool dragging = drag_.draggingPluginID() == card->plugin().id;
        card->setFlags(selectedPluginID_ == card->plugin().id, dragging, drag_.isDropTarget(chain_, i));
        centre(card, cardCentreX(i) + (dragging ? drag_.dragOffsetX() : 0));
        if (dragging) card->raise();
    }
    // Edges are painted by the canvas, so they must be redrawn after cards move.
    canvas_->update();
}

void PluginChainGraphView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutCards();
}

void PluginChainGraphView::afterEdit() {
    if (onSave_) onSave_();
}

// Unavailable master cards can be neither selected nor opened; on a track graph, whether a tap
// opens the editor depends on cardControls.
void PluginChainGraphView::tapped(const Plugin& plugin) {
    const bool master = kind_ == GraphKind::master;
    if (master && isUnavailable(plugin)) return;
    selectedPluginID_ = plugin.id;
    layoutCards();
    if (cardControls(kind_, isReadOnly_, isUnavailable(plugin)).tapOpensEditor) openEditor(plugin);
}

// The read-only checks are repeated in these public actions because they can be called directly,
// not only from cards.
void PluginChainGraphView::dragChanged(const Plugin& plugin, double dx) {
    if (isReadOnly_) return;
    drag_.change(chain_, plugin.id, dx);
    layoutCards();
}

void PluginChainGraphView::dragEnded() {
    if (isReadOnly_) return;
    // A drop that yields no reorder changes nothing in the song and skips onSave.
    if (const auto reorder = drag_.end(chain_)) {
        if (kind_ == GraphKind::master) song_.reorderMasterPlugins(reorder->from, reorder->to);
        else if (trackID_) song_.reorderTrackPlugins(*trackID_, reorder->from, reorder->to);
        afterEdit();
    }
    // chain_ itself is not reordered here; the new order appears once the caller passes it back
    // through setPlugins.
    layoutCards();
}

// The card is left as it is; the new bypass state shows after setPlugins rebuilds the cards.
void PluginChainGraphView::toggleBypass(const Plugin& plugin) {
    if (isReadOnly_) return;
    if (kind_ == GraphKind::master) song_.setMasterPluginBypassed(plugin.id);
    else song_.setTrackPluginBypassed(plugin.id);
    afterEdit();
}

void PluginChainGraphView::remove(const Plugin& plugin) {
    if (isReadOnly_) return;
    if (kind_ == GraphKind::master) song_.removeMasterPlugin(plugin.id);
    else song_.removeTrackPlugin(plugin.id);
    afterEdit();
}

// Editors never open for unavailable plug-ins, whichever path asks.
void PluginChainGraphView::openEditor(const Plugin& plugin) {
    if (isUnavailable(plugin)) return;
    // The editor records the state itself, under the chain's own save operation: one commit.
    PluginWindowManager::shared().openWindow(plugin, song_, onSave_);
}

// The target has no component callback, so a chosen component goes straight into the song for this
// track or the master bus, followed by onSave.
PluginBrowserView* PluginChainGraphView::showBrowser() {
    if (isReadOnly_) return nullptr;
    BrowserTarget target;
    target.trackID = trackID_;
    target.isMaster = kind_ == GraphKind::master;
    target.onSave = onSave_;
    // The sheet belongs to the window under a popover showing this graph: the popover closes at the
    // first click outside it and must not take the sheet along.
    QWidget* host = window();
    while (host->windowType() == Qt::Popup && host->parentWidget()) host = host->parentWidget()->window();
    // The graph's song is passed as the browser's song.
    auto* browser = new PluginBrowserView(target, &song_, catalogue_, host);
    // The browser deletes itself when closed, so the returned pointer is valid only until then.
    browser->setAttribute(Qt::WA_DeleteOnClose);
    // open() shows the dialog modal to its window and returns without waiting.
    browser->open();
    return browser;
}

} // namespace qv
