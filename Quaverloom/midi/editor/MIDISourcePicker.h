#pragma once

// The MIDI input source of the transport: a compact button showing the chosen source and whether
// it is heard, and the list it opens. Both only read the input service and call it.

#include <QFrame>
#include <QPointer>
#include <QPushButton>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qv {

class MIDIInputService;

// The piano-keys symbol of the MIDI input, drawn by the program.
QPixmap pianoKeysSymbol(int size, const QColor& color);

class MIDISourcePickerView : public QFrame {
    Q_OBJECT
public:
    explicit MIDISourcePickerView(MIDIInputService& service, QWidget* parent = nullptr);
    void rebuild();

private:
    MIDIInputService& service_;
    QWidget* empty_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* rows_ = nullptr;
    QLabel* error_ = nullptr;
};

class MIDISourcePickerButton : public QPushButton {
    Q_OBJECT
public:
    explicit MIDISourcePickerButton(MIDIInputService& service, QWidget* parent = nullptr);
    // The popover with the source list; none while it is closed.
    QFrame* popover() const { return popover_; }
    void showPicker();
    void refresh();

private:
    MIDIInputService& service_;
    QLabel* keys_ = nullptr;
    QLabel* name_ = nullptr;
    QPointer<QFrame> popover_; // cleared when the popover closes
};

} // namespace qv
