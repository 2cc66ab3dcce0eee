/*
 * Builds the MIDI input chooser: a toolbar button that shows the selected source and whether the
 * service is listening, and a popup list of the MIDIInputService's sources. Both widgets read
 * everything from the service and redraw on its changed signal. Clicking a row calls selectSource
 * and the refresh button calls refreshSources, so neither widget keeps a selection of its own.
 * pianoKeysSymbol draws the keyboard glyph that both widgets use.
 */
#include "MIDISourcePicker.h"

#include "midi/MIDIInputService.h"

#include <QHBoxLayout>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace qv {

namespace {
// Purple tints the button while the service is listening; green marks the selected row while
// listening.
const QColor kPurple(175, 82, 222);
const QColor kGreen(52, 199, 89);

QLabel* plain(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText); // device names are never markup
    return label;
}

QFrame* line(QWidget* parent) {
    auto* l = new QFrame(parent);
    l->setFrameShape(QFrame::HLine);
    l->setFrameShadow(QFrame::Sunken);
    return l;
}

// A style sheet fragment that sets only the text colour, for example "color: #af52de;" for
// kPurple.
QString colored(const QColor& c) { return QStringLiteral("color: %1;").arg(c.name()); }
} // namespace

QPixmap pianoKeysSymbol(int size, const QColor& color) {
    // Drawn at the screen's pixel ratio so the glyph stays sharp; without an application object
    // the ratio falls back to 1.
    const qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
    // The pixmap holds size × ratio device pixels, but setDevicePixelRatio makes it paint and lay
    // out as size × size logical pixels.
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // The keyboard outline is centred and takes 84% of the width and 60% of the height. For size
    // 24 it is 20.16 × 14.4 px at (1.92, 4.8).
    const QRectF body(size * 0.08, size * 0.2, size * 0.84, size * 0.6);
    // The stroke scales with size but never drops below 1 px: size 12 gives 1, size 24 about 1.7.
    p.setPen(QPen(color, std::max(1.0, size / 14.0)));
    p.drawRoundedRect(body, size * 0.08, size * 0.08);
    const double key = body.width() / 4;
    // Three lines split the body into four white keys.
    for (int i = 1; i < 4; ++i) p.drawLine(QPointF(body.left() + i * key, body.top()), QPointF(body.left() + i * key, body.bottom()));
    p.setBrush(color);
    // Three filled black keys, each centred on a divider, 60% of a white key wide and 55% of the
    // body high.
    for (int i = 1; i < 4; ++i)
        p.drawRect(QRectF(body.left() + i * key - key * 0.3, body.top(), key * 0.6, body.height() * 0.55));
    return pixmap;
}

MIDISourcePickerView::MIDISourcePickerView(MIDIInputService& service, QWidget* parent)
    : QFrame(parent)
    , service_(service) {
    setMinimumWidth(280);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* title = plain(QStringLiteral("MIDI Input"), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    header->addWidget(title);
    header->addStretch();
    auto* refresh = new QToolButton(this);
    refresh->setObjectName(QStringLiteral("refresh"));
    refresh->setText(QStringLiteral("↻"));
    refresh->setAutoRaise(true);
    refresh->setToolTip(QStringLiteral("Refresh MIDI sources"));
    // Only asks the service to rescan; redrawing is left to the changed connection.
    connect(refresh, &QToolButton::clicked, this, [this] { service_.refreshSources(); });
    header->addWidget(refresh);
    column->addLayout(header);
    column->addWidget(line(this));

    // A placeholder shown instead of the list while the service reports no sources.
    empty_ = new QWidget(this);
    empty_->setObjectName(QStringLiteral("empty"));
    auto* emptyColumn = new QVBoxLayout(empty_);
    emptyColumn->setSpacing(8);
    emptyColumn->setContentsMargins(12, 12, 12, 12);
    auto* keys = new QLabel(empty_);
    keys->setPixmap(pianoKeysSymbol(24, palette().color(QPalette::PlaceholderText)));
    auto* none = plain(QStringLiteral("No MIDI devices found"), empty_);
    auto* hint = plain(QStringLiteral("Connect a MIDI controller"), empty_);
    for (auto* l : {keys, none, hint}) {
        l->setAlignment(Qt::AlignCenter);
        l->setForegroundRole(QPalette::PlaceholderText);
        emptyColumn->addWidget(l);
    }
    column->addWidget(empty_);

    list_ = new QScrollArea(this);
    list_->setObjectName(QStringLiteral("sources"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setMaximumHeight(200);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    column->addWidget(list_);

    error_ = plain({}, this);
    error_->setObjectName(QStringLiteral("error"));
    error_->setWordWrap(true);
    error_->setStyleSheet(colored(Qt::red));
    error_->setContentsMargins(12, 12, 12, 12);
    column->addWidget(error_);

    // Every change in the service rebuilds the rows, the error line and the size.
    connect(&service_, &MIDIInputService::changed, this, &MIDISourcePickerView::rebuild);
    rebuild();
}

void MIDISourcePickerView::rebuild() {
    const auto& sources = service_.availableSources();
    const auto& selected = service_.selectedSource();
    empty_->setVisible(sources.empty());
    list_->setVisible(!sources.empty());
    // A fresh rows widget is built on every rebuild instead of updating the old rows.
    auto* rows = new QWidget;
    auto* column = new QVBoxLayout(rows);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (const auto& source : sources) {
        // Rows match the selection by id alone.
        const bool isSelected = selected && selected->id == source.id;
        auto* row = new QPushButton(rows);
        // The object name carries the source id, so a row can be looked up by it.
        row->setObjectName(QStringLiteral("source%1").arg(source.id));
        row->setFlat(true);
        row->setCursor(Qt::PointingHandCursor);
        QColor fill = palette().color(QPalette::Highlight);
        fill.setAlphaF(0.1f);
        row->setStyleSheet(isSelected ? QStringLiteral("QPushButton { background: %1; border: none; text-align: left; }")
                                            .arg(fill.name(QColor::HexArgb))
                                      : QStringLiteral("QPushButton { background: transparent; border: none; }"));
        auto* label = new QHBoxLayout(row);
        label->setContentsMargins(12, 10, 12, 10);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(plain(QString::fromStdString(source.name), row));
        if (!source.manufacturer.empty()) {
            auto* maker = plain(QString::fromStdString(source.manufacturer), row);
            QFont small = maker->font();
            small.setPointSizeF(small.pointSizeF() * 0.85);
            maker->setFont(small);
            maker->setForegroundRole(QPalette::PlaceholderText);
            texts->addWidget(maker);
        }
        label->addLayout(texts);
        label->addStretch();
        if (isSelected) {
            // The mark tells "selected and listening" (dot and tick, in green) apart from
            // "selected only" (tick, in the highlight colour).
            auto* mark = plain(service_.isListening() ? QStringLiteral("●✓") : QStringLiteral("✓"), row);
            mark->setObjectName(service_.isListening() ? QStringLiteral("listening") : QStringLiteral("chosen"));
            mark->setStyleSheet(colored(service_.isListening() ? kGreen : palette().color(QPalette::Highlight)));
            label->addWidget(mark);
        }
        // The button has no text of its own, so its height is taken from the layout that holds the
        // names and the mark.
        row->setMinimumHeight(label->sizeHint().height());
        // The source is captured by value, so the click never depends on the service's source list
        // staying as it was.
        const auto chosen = source;
        connect(row, &QPushButton::clicked, this, [this, chosen] { service_.selectSource(chosen); });
        column->addWidget(row);
        column->addWidget(line(rows));
    }
    column->addStretch();
    // The list's height follows its rows up to 200 px. Rows of 140 px give a 140 px list; rows of
    // 320 px give 200 px and a scroll bar.
    list_->setFixedHeight(std::min(200, rows->sizeHint().height()));
    list_->setWidget(rows); // the previous rows go with it
    const auto& error = service_.lastError();
    // The error line shows only while the service reports one.
    error_->setVisible(error.has_value());
    error_->setText(error ? QString::fromStdString(*error) : QString());
    // Resizes the view to fit its new rows and error line.
    adjustSize();
}

MIDISourcePickerButton::MIDISourcePickerButton(MIDIInputService& service, QWidget* parent)
    : QPushButton(parent)
    , service_(service) {
    setFlat(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);
    keys_ = new QLabel(this);
    name_ = plain({}, this);
    name_->setObjectName(QStringLiteral("sourceName"));
    QFont small = name_->font();
    small.setPixelSize(11);
    name_->setFont(small);
    auto* chevron = plain(QStringLiteral("⌄"), this);
    chevron->setForegroundRole(QPalette::PlaceholderText);
    row->addWidget(keys_);
    row->addWidget(name_);
    row->addWidget(chevron);
    connect(this, &QPushButton::clicked, this, &MIDISourcePickerButton::showPicker);
    connect(&service_, &MIDIInputService::changed, this, &MIDISourcePickerButton::refresh);
    refresh();
}

void MIDISourcePickerButton::refresh() {
    const auto& selected = service_.selectedSource();
    const bool listening = service_.isListening();
    // Without a selection the button reads "MIDI Input".
    name_->setText(selected ? QString::fromStdString(selected->displayName()) : QStringLiteral("MIDI Input"));
    // While listening, glyph, name and background are tinted purple. Otherwise they take the
    // placeholder colour, with a fainter 5% fill instead of 10%.
    const QString tint = listening ? colored(kPurple) : colored(palette().color(QPalette::PlaceholderText));
    keys_->setPixmap(pianoKeysSymbol(12, listening ? kPurple : palette().color(QPalette::PlaceholderText)));
    name_->setStyleSheet(tint);
    QColor fill = listening ? kPurple : palette().color(QPalette::PlaceholderText);
    fill.setAlphaF(listening ? 0.1f : 0.05f);
    setStyleSheet(QStringLiteral("QPushButton { background: %1; border: none; border-radius: 6px; }")
                      .arg(fill.name(QColor::HexArgb)));
    // The tooltip names the source only while listening, and says "None" when listening with
    // nothing selected.
    setToolTip(listening ? QStringLiteral("MIDI input: ") +
                               (selected ? QString::fromStdString(selected->displayName()) : QStringLiteral("None"))
                         : QStringLiteral("Select MIDI input device"));
    // A push button does not size itself from a child layout, so the layout's size hint becomes
    // the minimum size to keep the name visible.
    setMinimumSize(layout()->sizeHint());
}

void MIDISourcePickerButton::showPicker() {
    // A click while a popup is still open does not open a second one.
    if (popover_) return;
    // A Qt::Popup window closes on a click outside it, and WA_DeleteOnClose then deletes it
    // together with its picker view.
    popover_ = new QFrame(this, Qt::Popup);
    popover_->setObjectName(QStringLiteral("midiSourcePopover"));
    popover_->setAttribute(Qt::WA_DeleteOnClose);
    popover_->setFrameShape(QFrame::StyledPanel);
    auto* column = new QVBoxLayout(popover_);
    column->setContentsMargins(0, 0, 0, 0);
    // The popup holds its own picker view, which builds itself from the service like any other.
    column->addWidget(new MIDISourcePickerView(service_, popover_));
    popover_->adjustSize();
    // Placed 4 px below the button's bottom-left corner, in screen coordinates.
    popover_->move(mapToGlobal(QPoint(0, height() + 4)));
    popover_->show();
}

} // namespace qv
