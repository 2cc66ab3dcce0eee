/*
 * Builds the small list widgets shown from track headers and the frame that holds them. Each
 * picker row is a button whose click calls the given callback with the take id or channel index
 * captured by value, and the lists never close themselves. DeletedClipsView turns either kind of
 * clip into text rows, then shares one layout routine. Popover wraps any content widget. With no
 * owner it is a Qt::Popup parented to its anchor; with an owner it is a frameless tool window
 * parented to that owner, watching application events to close on an outside click or Escape.
 * Hiding it runs its close callback once.
 */
#include "TimelinePopovers.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "TimelineText.h"

namespace qv {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent, int pointSize = 0, bool bold = false) {
    auto* label = new QLabel(text, parent);
    // PlainText keeps names coming from the song or the audio device from being read as rich text.
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    // A pointSize of 0 keeps the widget's default size.
    if (pointSize > 0) font.setPointSize(pointSize);
    font.setBold(bold);
    label->setFont(font);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: rgba(128,128,128,80);");
    return line;
}

// One row of a picker: the name, a flexible space, and a check mark when selected.
QPushButton* pickerRow(const QString& name, bool selected, bool flat, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFlat(flat);
    // Rows are never checked. The selection shows only as the check mark, the tint and the
    // "selected" property.
    button->setCheckable(false);
    auto* layout = new QHBoxLayout(button);
    layout->setContentsMargins(10, 12, 10, 12);
    layout->addWidget(plainLabel(name, button));
    layout->addStretch();
    if (selected) layout->addWidget(plainLabel(QString::fromUtf8("\u2713"), button));
    button->setMinimumHeight(40);
    button->setProperty("selected", selected);
    if (selected) button->setStyleSheet("QPushButton { background: rgba(10,132,255,26); border: none; }");
    else button->setStyleSheet("QPushButton { border: none; }");
    return button;
}

} // namespace

TakePickerView::TakePickerView(const std::vector<ProjectState::Take>& takes, std::optional<Uuid> selectedTakeID,
                               std::function<void(const Uuid&)> onSelect, QWidget* parent)
    : QWidget(parent) {
    setMinimumWidth(200);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* title = plainLabel("Select Take", this, 0, true);
    title->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(title);
    layout->addWidget(divider(this));
    for (const auto& take : takes) {
        // Comparing the optional with a take id is false when it is empty, so with no selected
        // take no row gets a mark.
        auto* row = pickerRow(QString::fromStdString(take.name), selectedTakeID == take.id, false, this);
        // Object names come from ids, so two takes with the same display name still get distinct
        // rows.
        row->setObjectName(QString::fromStdString("take-" + take.id.toString()));
        // Copies of the callback and the id are captured, so the row does not refer to the takes
        // vector after construction.
        connect(row, &QPushButton::clicked, this, [onSelect, id = take.id] { onSelect(id); });
        layout->addWidget(row);
    }
}

InputChannelPickerView::InputChannelPickerView(const std::vector<AudioInputChannel>& channels,
                                               std::int64_t selectedChannelIndex, const std::string& deviceName,
                                               std::function<void(std::int64_t)> onSelect, QWidget* parent)
    : QWidget(parent) {
    setMinimumWidth(200);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* titleBlock = new QWidget(this);
    auto* titleLayout = new QVBoxLayout(titleBlock);
    titleLayout->setContentsMargins(10, 10, 10, 10);
    titleLayout->setSpacing(2);
    titleLayout->addWidget(plainLabel("Select Input", titleBlock, 0, true));
    auto* device = plainLabel(QString::fromStdString(deviceName), titleBlock, 8);
    device->setStyleSheet("color: gray;");
    titleLayout->addWidget(device);
    layout->addWidget(titleBlock);
    layout->addWidget(divider(this));
    for (const auto& channel : channels) {
        // These rows are flat, unlike the take rows. The match is by channel index, not by name.
        auto* row = pickerRow(QString::fromStdString(channel.name), channel.index == selectedChannelIndex, true, this);
        // The channel number gives each row a distinct object name.
        row->setObjectName(QString("channel-%1").arg(channel.index));
        connect(row, &QPushButton::clicked, this, [onSelect, index = channel.index] { onSelect(index); });
        layout->addWidget(row);
    }
}

DeletedClipsView::DeletedClipsView(const std::vector<ProjectState::Clip>& clips,
                                   std::function<void(const Uuid&)> onRestore, QWidget* parent)
    : QWidget(parent) {
    std::vector<Row> rows;
    for (const auto& c : clips)
        rows.push_back({c.id, "Clip at " + timeline::clipStartText(c.startTime),
                        timeline::oneDecimalText(c.duration) + "s duration"});
    build("Deleted Clips", rows, std::move(onRestore));
}

DeletedClipsView::DeletedClipsView(const std::vector<MIDIClip>& clips, std::function<void(const Uuid&)> onRestore,
                                   QWidget* parent)
    : QWidget(parent) {
    std::vector<Row> rows;
    for (const auto& c : clips)
        rows.push_back({c.id, "Clip at beat " + timeline::oneDecimalText(c.startBeat),
                        timeline::oneDecimalText(c.durationBeats) + " beats"});
    build("Deleted MIDI Clips", rows, std::move(onRestore));
}

void DeletedClipsView::build(const QString& title, const std::vector<Row>& rows,
                             std::function<void(const Uuid&)> onRestore) {
    setMinimumWidth(250);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* heading = plainLabel(title, this, 0, true);
    heading->setContentsMargins(10, 10, 10, 10);
    layout->addWidget(heading);
    layout->addWidget(divider(this));
    // With no rows there is only a gray message, and no scroll area is built.
    if (rows.empty()) {
        auto* empty = plainLabel("No deleted clips", this);
        empty->setStyleSheet("color: gray;");
        empty->setContentsMargins(10, 10, 10, 10);
        layout->addWidget(empty);
        return;
    }
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // The list scrolls once it would grow past 200 points.
    scroll->setMaximumHeight(200);
    auto* list = new QWidget(scroll);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    for (const auto& row : rows) {
        auto* line = new QWidget(list);
        auto* h = new QHBoxLayout(line);
        h->setContentsMargins(10, 8, 10, 8);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        texts->addWidget(plainLabel(QString::fromStdString(row.first), line));
        auto* second = plainLabel(QString::fromStdString(row.second), line, 8);
        second->setStyleSheet("color: gray;");
        texts->addWidget(second);
        h->addLayout(texts);
        h->addStretch();
        // Each row's Restore button reports that row's clip id, named like the picker rows.
        auto* restore = new QPushButton(QString::fromUtf8("\u21B6 Restore"), line);
        restore->setObjectName(QString::fromStdString("restore-" + row.id.toString()));
        connect(restore, &QPushButton::clicked, this, [onRestore, id = row.id] { onRestore(id); });
        h->addWidget(restore);
        listLayout->addWidget(line);
        // A divider follows every row, the last one included.
        listLayout->addWidget(divider(list));
    }
    scroll->setWidget(list);
    layout->addWidget(scroll);
}

Popover::Popover(QWidget* content, QWidget* anchor, std::function<void()> onClosed, QWidget* owner)
    : QFrame(owner ? owner : anchor, owner ? Qt::Tool | Qt::FramelessWindowHint : Qt::Popup)
    , content_(content)
    , owner_(owner)
    , onClosed_(std::move(onClosed)) {
    // close() deletes the popover, and the content with it, once reparented below.
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(1, 1, 1, 1);
    // Reparenting makes the content's lifetime that of the popover.
    content->setParent(this);
    layout->addWidget(content);
    // The size is settled first, then the frame is placed at the anchor's bottom-left corner in
    // screen coordinates.
    adjustSize();
    move(anchor->mapToGlobal(QPoint(0, anchor->height())));
    // A popup would close at the first click in a sheet it opened, and take the sheet along.
    if (owner_) qApp->installEventFilter(this);
}

void Popover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // std::exchange empties onClosed_ before calling it, so the callback runs at most once even if
    // the frame is hidden again.
    if (auto closed = std::exchange(onClosed_, nullptr)) closed();
}

bool Popover::eventFilter(QObject* watched, QEvent* event) {
    // The filter is application-wide, so it ignores non-widgets, and everything while the popover
    // is hidden.
    if (!watched->isWidgetType() || !isVisible()) return false;
    auto* widget = static_cast<QWidget*>(watched);
    // A click inside means on the popover or any descendant, including the content's own controls.
    const bool inside = widget == this || isAncestorOf(widget);
    // Only presses in the owner's window close it. Clicks in other windows, such as sheets the
    // content opened, leave it open.
    if (event->type() == QEvent::MouseButtonPress && !inside && widget->window() == owner_->window())
        close();
    else if (event->type() == QEvent::KeyPress && inside && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
        close();
    // The filter always returns false, so every watched event still reaches its widget.
    return false;
}

} // namespace qv
