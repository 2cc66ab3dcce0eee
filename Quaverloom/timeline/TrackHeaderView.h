#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>

#include "CanvasIndex.h"
#include "TimelineContext.h"
#include "TimelineGestures.h"
#include "TimelinePopovers.h"
#include "ui/UserText.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QToolButton;
class QHBoxLayout;

namespace qv {

// The header cell of one track (audio or MIDI) in the 200-point column: arm, mute, solo, name,
// restore and delete; take, effects and input channel (audio) or instrument and channel (MIDI);
// volume and pan sliders that preview every value and commit once.
class TrackHeaderView : public QWidget {
    Q_OBJECT
public:
    TrackHeaderView(const TimelineContext& context, const timeline::CanvasLane& lane, bool isArmed, QWidget* parent = nullptr);

    // The row's track as the canvas now holds it; local slider and name state survive.
    void update(const timeline::CanvasLane& lane, bool isArmed);
    const Uuid& trackID() const { return lane_.track.id; }

    // For tests and the popovers.
    QPushButton* armButton() const { return arm_; }
    QPushButton* muteButton() const { return mute_; }
    QPushButton* soloButton() const { return solo_; }
    QPushButton* deleteButton() const { return delete_; }
    QPushButton* restoreButton() const { return restore_; }
    ElidedButton* takeButton() const { return take_; }
    ElidedButton* inputButton() const { return input_; }
    ElidedButton* effectsButton() const { return effects_; }
    ElidedButton* instrumentButton() const { return instrument_; }
    QPushButton* removeInstrumentButton() const { return removeInstrument_; }
    ElidedLabel* nameLabel() const { return name_; }
    QLineEdit* nameField() const { return nameField_; }
    QLabel* channelBadge() const { return channel_; }
    QLabel* volumeLabel() const { return volumeText_; }
    QSlider* volumeSlider() const { return volume_; }
    QSlider* panSlider() const { return pan_; }
    Popover* popover() const { return popover_; }
    void beginRename();
    void commitRename();
    void cancelRename();
    // The context menu's entries; empty while read-only.
    std::vector<QAction*> contextActions();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void refresh();
    void openPopover(QWidget* content, QWidget* anchor);
    void openHostedPopover(QWidget* content, QWidget* anchor);
    void closePopover();
    void chooseTake(const Uuid& takeID);
    void chooseInput(std::int64_t channel);
    void restoreClip(const Uuid& clipID);
    std::int64_t selectedInputChannel() const;
    double sliderGain() const;
    double sliderPan() const;
    void showVolume(double gain);
    void showNameToolTip();

    const TimelineContext& context_;
    timeline::CanvasLane lane_;
    bool isArmed_ = false;
    timeline::SliderCommit volumeCommit_, panCommit_;
    QTimer volumeDebounce_, panDebounce_;

    QPushButton *arm_, *mute_, *solo_, *delete_, *restore_;
    // Names from the song and the devices: cut to the cell's width, never widening it.
    ElidedButton *take_, *input_ = nullptr, *effects_, *instrument_ = nullptr;
    QPushButton *removeInstrument_ = nullptr, *chevron_ = nullptr;
    ElidedLabel* name_;
    QLabel *channel_ = nullptr, *instrumentSymbol_ = nullptr, *volumeText_;
    QWidget* instrumentRow_ = nullptr;
    QLineEdit* nameField_;
    QSlider *volume_, *pan_;
    QPointer<Popover> popover_;
    bool isEditingName_ = false;
};

} // namespace qv
