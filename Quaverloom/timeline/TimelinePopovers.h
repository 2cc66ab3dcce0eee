#pragma once

// The small lists the track headers show in popovers: takes, input channels and deleted clips. They
// only list and report a choice; the header stores it and closes the popover.

#include <QFrame>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

#include "audio/AudioInputService.h"
#include "model/ProjectState.h"

namespace qv {

class TakePickerView : public QWidget {
    Q_OBJECT
public:
    TakePickerView(const std::vector<ProjectState::Take>& takes, std::optional<Uuid> selectedTakeID,
                   std::function<void(const Uuid&)> onSelect, QWidget* parent = nullptr);
};

class InputChannelPickerView : public QWidget {
    Q_OBJECT
public:
    InputChannelPickerView(const std::vector<AudioInputChannel>& channels, std::int64_t selectedChannelIndex,
                           const std::string& deviceName, std::function<void(std::int64_t)> onSelect,
                           QWidget* parent = nullptr);
};

// Deleted audio clips (start as m:ss.t) or MIDI clips (start in beats), each with "Restore".
class DeletedClipsView : public QWidget {
    Q_OBJECT
public:
    DeletedClipsView(const std::vector<ProjectState::Clip>& clips, std::function<void(const Uuid&)> onRestore,
                     QWidget* parent = nullptr);
    DeletedClipsView(const std::vector<MIDIClip>& clips, std::function<void(const Uuid&)> onRestore,
                     QWidget* parent = nullptr);

private:
    struct Row {
        Uuid id;
        std::string first, second;
    };
    void build(const QString& title, const std::vector<Row>& rows, std::function<void(const Uuid&)> onRestore);
};

// A popover: a frameless popup holding one content widget, anchored under a control; closing it
// runs `onClosed` (the header's flag back to false). It belongs to the anchor unless an `owner`
// window is given: content that edits the song outlives the anchor, which the screen rebuilds after
// each edit, and stays open over the sheets and windows it opens. Such a popover closes on a click
// elsewhere in its owner window or on Escape.
class Popover : public QFrame {
    Q_OBJECT
public:
    Popover(QWidget* content, QWidget* anchor, std::function<void()> onClosed = {}, QWidget* owner = nullptr);
    QWidget* content() const { return content_; }

protected:
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* content_;
    QWidget* owner_;
    std::function<void()> onClosed_;
};

} // namespace qv
