/*
 * Builds and keeps current one track's header cell: the arm, mute and solo buttons, a name label
 * that turns into an inline rename field, the restore and delete buttons, an instrument row and
 * channel badge for MIDI tracks or an input button for audio ones, and volume and pan sliders.
 * Each edit calls SongProject directly through the shared TimelineContext and then saves, except
 * input choices, which go to the input settings store. The owner passes a new lane and arm state
 * through update(), and refresh() rewrites every visible state from lane_ and the context, so it
 * can run any number of times. At most one popover is open per header, tracked in popover_.
 */
#include "TrackHeaderView.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QSlider>
#include <QVBoxLayout>

#include <cmath>

#include "TimelinePopovers.h"
#include "TimelineText.h"
#include "audio/AudioInputService.h"
#include "midi/GeneralMIDIProgram.h"
#include "project/SongProject.h"
#include "storage/TrackInputSettings.h"
#include "ui/UserText.h"

namespace qv {

using namespace timeline;

namespace {

// Pause after the last wheel or key change of a slider before its value is committed.
constexpr int kDebounceMs = 400;

// The fixed 22-pixel size, together with the 11-pixel border radius set in styleCircle, makes
// these buttons round.
QPushButton* circleButton(const QString& letter, QWidget* parent) {
    auto* button = new QPushButton(letter, parent);
    button->setFixedSize(22, 22);
    QFont font = button->font();
    font.setPointSize(8);
    font.setBold(true);
    button->setFont(font);
    return button;
}

// Each setting of a style sheet restyles the widget and repaints it, the same sheet too: a refresh
// of every row after an edit sets only the sheets that changed.
void setSheet(QWidget* widget, const QString& sheet) {
    if (widget->styleSheet() != sheet) widget->setStyleSheet(sheet);
}

// Off state uses the same translucent gray for every circle; only the on state carries the
// button's own colour.
void styleCircle(QPushButton* button, bool on, const char* onColor, const char* onText) {
    setSheet(button, QString("QPushButton { border-radius: 11px; border: none; background: %1; color: %2; }")
                         .arg(on ? onColor : "rgba(142,142,147,77)", on ? onText : "gray"));
}

// A template so an ElidedButton comes back as its own type and nameButton can still set its
// elision options.
template <class Button>
Button* flat(Button* button, const QString& text, int pointSize = 8) {
    button->setText(text);
    button->setFlat(true);
    QFont font = button->font();
    font.setPointSize(pointSize);
    button->setFont(font);
    button->setStyleSheet("QPushButton { border: none; text-align: left; padding: 0px; }");
    return button;
}

QPushButton* flatButton(const QString& text, QWidget* parent, int pointSize = 8) {
    return flat(new QPushButton(parent), text, pointSize);
}

// A button showing a name: cut to the width the cell leaves it, a short one kept whole beside a
// long one.
ElidedButton* nameButton(QWidget* parent) {
    auto* button = flat(new ElidedButton(parent), "");
    button->setMinimumCharacters(10);
    return button;
}

// A width of zero leaves the label free to size itself; plain text format keeps song names from
// being read as markup.
QLabel* smallLabel(const QString& text, QWidget* parent, int width = 0, Qt::Alignment align = Qt::AlignLeft) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSize(7);
    label->setFont(font);
    label->setStyleSheet("color: gray;");
    if (width) label->setFixedWidth(width);
    label->setAlignment(align | Qt::AlignVCenter);
    return label;
}

// The text of a button whose label is a name from the song: shown as given, never as markup (a
// push button never interprets markup; an ampersand would become a shortcut, so it is doubled).
QString plainButtonText(const std::string& text) {
    return QString::fromStdString(text).replace("&", "&&");
}

} // namespace

// The two commit helpers start from the track's stored volume and pan; their preview and commit
// callbacks are filled in further down.
TrackHeaderView::TrackHeaderView(const TimelineContext& context, const timeline::CanvasLane& lane, bool isArmed, QWidget* parent)
    : QWidget(parent), context_(context), lane_(lane), isArmed_(isArmed), volumeCommit_(lane.track.volume),
      panCommit_(lane.track.pan) {
    setAutoFillBackground(true);
    // MIDI or audio decides which rows get built, and which of the optional member widgets stay
    // null.
    const bool midi = lane.track.isMIDI();
    // The rows scroll inside the cell when the track height is too small to show them all.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    // The wheel scrolls the lanes (the section forwards it from the header column), not the cell.
    scroll->viewport()->installEventFilter(this);
    outer->addWidget(scroll);
    auto* body = new QWidget(scroll);
    body->setAutoFillBackground(false);
    scroll->setWidget(body);
    auto* layout = new QVBoxLayout(body);
    // A MIDI header has a row more (its instrument): tighter, it fits the default track height too.
    layout->setContentsMargins(8, midi ? 4 : 8, 8, midi ? 4 : 8);
    layout->setSpacing(midi ? 2 : 4);

    auto* top = new QHBoxLayout;
    top->setSpacing(6);
    arm_ = circleButton("R", this);
    mute_ = circleButton("M", this);
    solo_ = circleButton("S", this);
    top->addWidget(arm_);
    top->addWidget(mute_);
    top->addWidget(solo_);
    if (midi) {
        auto* keys = new QLabel(QString::fromUtf8("\u266B"), this);
        keys->setStyleSheet("color: purple;");
        top->addWidget(keys);
    }
    name_ = new ElidedLabel(QString(), this);
    QFont nameFont = name_->font();
    nameFont.setPointSize(9);
    nameFont.setBold(true);
    name_->setFont(nameFont);
    name_->setMinimumWidth(20);
    // The filter catches a double-click to start a rename and resizes to refresh the tooltip.
    name_->installEventFilter(this);
    nameField_ = new QLineEdit(this);
    nameField_->setPlaceholderText("Track name");
    nameField_->setFont(nameFont);
    nameField_->setFrame(false);
    nameField_->hide();
    // The filter catches Escape to cancel the rename.
    nameField_->installEventFilter(this);
    // Return is the only key that commits; Escape is handled in eventFilter.
    connect(nameField_, &QLineEdit::returnPressed, this, &TrackHeaderView::commitRename);
    top->addWidget(name_, 1);
    top->addWidget(nameField_, 1);
    restore_ = flatButton(QString::fromUtf8("\u21BA"), this, 10);
    restore_->setStyleSheet("QPushButton { border: none; color: orange; }");
    delete_ = flatButton("", this, 9);
    delete_->setIcon(style()->standardIcon(QStyle::SP_TrashIcon));
    delete_->setIconSize(QSize(12, 12));
    delete_->setToolTip("Delete track");
    top->addWidget(restore_);
    top->addWidget(delete_);
    layout->addLayout(top);

    // Built only for MIDI tracks; later code tests instrument_ and input_ to know which kind of
    // header this is.
    if (midi) {
        instrumentRow_ = new QWidget(this);
        auto* row = new QHBoxLayout(instrumentRow_);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(4);
        instrumentSymbol_ = new QLabel(instrumentRow_);
        instrument_ = nameButton(instrumentRow_);
        instrument_->setWholeTextToolTip("Browse instruments");
        removeInstrument_ = flatButton(QString::fromUtf8("\u2715"), instrumentRow_);
        removeInstrument_->setToolTip("Remove instrument plugin");
        chevron_ = flatButton(QString::fromUtf8("\u25BE"), instrumentRow_);
        chevron_->setToolTip("Browse instruments");
        row->addWidget(instrumentSymbol_);
        row->addWidget(instrument_, 1);
        row->addWidget(removeInstrument_);
        row->addWidget(chevron_);
        layout->addWidget(instrumentRow_);
    }

    auto* second = new QHBoxLayout;
    second->setSpacing(midi ? 12 : 8);
    take_ = nameButton(this);
    effects_ = nameButton(this);
    effects_->setWholeTextToolTip("Track plugins");
    second->addWidget(take_);
    second->addWidget(effects_);
    if (!midi) {
        input_ = nameButton(this);
        input_->setWholeTextToolTip("Select input channel");
        // A channel's label is short and ends in what tells it apart: kept whole beside a long
        // effect name, and cut in its middle when it must be cut.
        input_->setMinimumCharacters(11);
        input_->setElideMode(Qt::ElideMiddle);
        second->addWidget(input_);
    }
    if (midi) {
        channel_ = smallLabel("", this);
        channel_->setStyleSheet("color: gray; background: rgba(128,0,128,26); padding: 0px 4px; border-radius: 3px;");
        channel_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        second->addWidget(channel_);
    }
    second->addStretch();
    layout->addLayout(second);
    layout->addStretch();

    auto* volumeRow = new QHBoxLayout;
    volumeRow->setSpacing(4);
    auto* speaker = smallLabel("", this, 12);
    speaker->setPixmap(style()->standardIcon(QStyle::SP_MediaVolume).pixmap(10, 10));
    volumeRow->addWidget(speaker);
    volume_ = new QSlider(Qt::Horizontal, this);
    // The range −600 to 60 matches the −60 to +6 dB clamp in decibelsFromGain.
    volume_->setRange(-600, 60); // tenths of a decibel
    // A page step is 3 dB; the single step below is 0.5 dB.
    volume_->setPageStep(30);
    volume_->setSingleStep(5);
    volumeRow->addWidget(volume_, 1);
    volumeText_ = smallLabel("", this, 24, Qt::AlignRight);
    volumeRow->addWidget(volumeText_);
    layout->addLayout(volumeRow);
    auto* panRow = new QHBoxLayout;
    panRow->setSpacing(4);
    panRow->addWidget(smallLabel("L", this, 12, Qt::AlignHCenter));
    pan_ = new QSlider(Qt::Horizontal, this);
    // Hundredths of the pan range, so −100 to 100 maps to −1.0 to 1.0 in sliderPan.
    pan_->setRange(-100, 100);
    pan_->setPageStep(10);
    panRow->addWidget(pan_, 1);
    panRow->addWidget(smallLabel("R", this, 20, Qt::AlignRight));
    layout->addLayout(panRow);

    auto* project = context_.project;
    // Reads the id at call time, so handlers keep working after update() has replaced lane_.
    const auto id = [this] { return lane_.track.id; };
    connect(arm_, &QPushButton::clicked, this, [project, id] { project->toggleTrackArmed(id()); });
    connect(mute_, &QPushButton::clicked, this, [this, project, id] {
        project->toggleTrackMute(id());
        context_.save();
    });
    connect(solo_, &QPushButton::clicked, this, [this, project, id] {
        project->toggleTrackSolo(id());
        context_.save();
    });
    connect(delete_, &QPushButton::clicked, this, [this, project, id] {
        project->deleteTrack(id());
        context_.save();
    });
    // Chooses the MIDI or audio deleted-clip list when the button is clicked, from the lane
    // current at that moment.
    connect(restore_, &QPushButton::clicked, this, [this] {
        auto* view = lane_.track.isMIDI()
                         ? new DeletedClipsView(lane_.deletedMIDIClips, [this](const Uuid& c) { restoreClip(c); })
                         : new DeletedClipsView(lane_.deletedClips, [this](const Uuid& c) { restoreClip(c); });
        openPopover(view, restore_);
    });
    connect(take_, &QPushButton::clicked, this, [this] {
        std::optional<Uuid> selected;
        if (lane_.selectedTake) selected = lane_.selectedTake->id;
        // The current take, if any, is passed so the picker can mark it.
        openPopover(new TakePickerView(lane_.takes, selected, [this](const Uuid& t) { chooseTake(t); }), take_);
    });
    connect(effects_, &QPushButton::clicked, this, [this] {
        // When a hook supplies an editor it is hosted in the window, so it survives this header
        // being rebuilt by its own edits.
        if (QWidget* editor = context_.hooks.makeChainEditor ? context_.hooks.makeChainEditor(nullptr, lane_.track.id)
                                                             : nullptr)
            return openHostedPopover(editor, effects_);
        // Stand-in until the chain editor is plugged in: the chain's names, read only.
        auto* list = new QListWidget;
        for (const auto& name : lane_.effectNames)
            list->addItem(QString::fromStdString(name));
        if (lane_.effectNames.empty()) list->addItem("No effect plug-ins");
        list->setMinimumWidth(220);
        openPopover(list, effects_);
    });
    if (input_)
        connect(input_, &QPushButton::clicked, this, [this] {
            // Without an injected service the shared one is used, the same rule refresh follows.
            auto& inputs = context_.inputs ? *context_.inputs : AudioInputService::shared();
            openPopover(new InputChannelPickerView(inputs.availableChannels(), selectedInputChannel(),
                                                   inputs.deviceName(), [this](std::int64_t c) { chooseInput(c); }),
                        input_);
        });
    if (instrument_) {
        const auto openPicker = [this] {
            if (QWidget* picker = context_.hooks.makeInstrumentPicker
                                      ? context_.hooks.makeInstrumentPicker(nullptr, lane_.track.id)
                                      : nullptr)
                return openHostedPopover(picker, instrumentRow_);
            // Stand-in until the instrument picker is plugged in: the General MIDI programs.
            auto* list = new QListWidget;
            // The row index is the program number, which the click handler below relies on.
            for (int program = 0; program < 128; ++program) {
                const auto name = *generalMIDIProgramDisplayName(program);
                list->addItem(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
            }
            // A program outside the list clears the selection with −1.
            list->setCurrentRow(lane_.track.midiProgram < 128 ? lane_.track.midiProgram : -1);
            list->setMinimumSize(240, 300);
            // Choosing a General MIDI program also removes any instrument plugin, so the chosen
            // program is what plays; the removal happens only when a plugin was present.
            connect(list, &QListWidget::itemClicked, this, [this, list](QListWidgetItem* item) {
                auto* project = context_.project;
                const Uuid track = lane_.track.id;
                const bool hadPlugin = lane_.instrumentPlugin.has_value();
                project->setMIDIProgram(track, list->row(item));
                if (hadPlugin) project->removeInstrumentPlugin(track);
                context_.save();
                closePopover();
            });
            openPopover(list, instrumentRow_);
        };
        connect(instrument_, &QPushButton::clicked, this, openPicker);
        connect(chevron_, &QPushButton::clicked, this, openPicker);
        connect(removeInstrument_, &QPushButton::clicked, this, [this, project, id] {
            project->removeInstrumentPlugin(id());
            context_.save();
        });
    }

    // Sliders: every value previews; a mouse drag commits on release, a wheel or key change after a
    // short pause (no release follows those).
    volumeCommit_.preview = [project, id](double gain) { project->previewTrackVolume(id(), gain); };
    volumeCommit_.commit = [this, project, id](double gain) {
        project->setTrackVolume(id(), gain);
        context_.save();
    };
    panCommit_.preview = [project, id](double pan) { project->previewTrackPan(id(), pan); };
    panCommit_.commit = [this, project, id](double pan) {
        project->setTrackPan(id(), pan);
        context_.save();
    };
    // Single-shot timers that valueChanged restarts, so a commit fires only 400 ms after the last
    // change.
    for (auto* timer : {&volumeDebounce_, &panDebounce_}) {
        timer->setSingleShot(true);
        timer->setInterval(kDebounceMs);
    }
    connect(volume_, &QSlider::sliderPressed, this, [this] { volumeCommit_.press(); });
    connect(volume_, &QSlider::valueChanged, this, [this](int) {
        // The label is taken from the slider's tenths directly: the bottom position, −600, shows
        // minus infinity.
        volumeText_->setText(QString::fromStdString(volumeText(volume_->value() / 10.0)));
        // The pause timer restarts only when the helper's valueChanged returns true.
        if (volumeCommit_.valueChanged(sliderGain())) volumeDebounce_.start();
    });
    // On release the helper gets the slider's gain and the stored volume.
    connect(volume_, &QSlider::sliderReleased, this, [this] { volumeCommit_.release(sliderGain(), lane_.track.volume); });
    connect(&volumeDebounce_, &QTimer::timeout, this,
            [this] { volumeCommit_.debounceElapsed(sliderGain(), lane_.track.volume); });
    connect(pan_, &QSlider::sliderPressed, this, [this] { panCommit_.press(); });
    connect(pan_, &QSlider::valueChanged, this, [this](int) {
        if (panCommit_.valueChanged(sliderPan())) panDebounce_.start();
    });
    connect(pan_, &QSlider::sliderReleased, this, [this] { panCommit_.release(sliderPan(), lane_.track.pan); });
    connect(&panDebounce_, &QTimer::timeout, this, [this] { panCommit_.debounceElapsed(sliderPan(), lane_.track.pan); });

    // Both initial settings run with the slider signals blocked, so building the header neither
    // previews nor commits.
    showVolume(lane.track.volume);
    {
        const QSignalBlocker block(pan_);
        // Clamped to −1 to 1, then rounded to hundredths: a pan of 0.255 sets 26.
        pan_->setValue(static_cast<int>(std::lround(std::clamp(lane.track.pan, -1.0, 1.0) * 100)));
    }
    // The store's signal covers every track; only this track's changes trigger a refresh.
    if (context_.inputSettings)
        connect(context_.inputSettings, &TrackInputSettingsStore::inputChannelChanged, this,
                [this](const Uuid& track, qint64) {
                    if (track == lane_.track.id) refresh();
                });
    refresh();
}

// Called on every resize of the label as well, since whether the name is cut depends on its width.
void TrackHeaderView::showNameToolTip() {
    // The whole name when it is cut (or cannot be edited); else how to rename it.
    const QString name = QString::fromStdString(lane_.track.name);
    if (context_.isReadOnly) name_->setToolTip(plainToolTip(name));
    else if (name_->isElided()) name_->setToolTip(plainToolTip(name + "\nDouble-click to rename"));
    else name_->setToolTip("Double-click to rename");
}

// The lowest slider position gives gain 0, because gainFromDecibels returns 0 at −60 dB and below.
double TrackHeaderView::sliderGain() const { return gainFromDecibels(volume_->value() / 10.0); }
double TrackHeaderView::sliderPan() const { return pan_->value() / 100.0; }

// A gain of 0.5 is −6.02 dB, which sets the slider to −60 and the label to "-6"; signals are
// blocked so the change is not previewed or committed.
void TrackHeaderView::showVolume(double gain) {
    const QSignalBlocker block(volume_);
    const double db = decibelsFromGain(gain);
    volume_->setValue(static_cast<int>(std::lround(db * 10)));
    volumeText_->setText(QString::fromStdString(volumeText(db)));
}

// Called with each new lane, so refresh must handle being run any number of times.
void TrackHeaderView::update(const timeline::CanvasLane& lane, bool isArmed) {
    const double oldVolume = lane_.track.volume, oldPan = lane_.track.pan;
    lane_ = lane;
    isArmed_ = isArmed;
    // A committed value changed elsewhere (checkout, merge, sync) moves the slider.
    if (lane.track.volume != oldVolume && differs(lane.track.volume, volumeCommit_.value())) {
        volumeCommit_.committedChanged(lane.track.volume);
        showVolume(lane.track.volume);
    }
    if (lane.track.pan != oldPan && differs(lane.track.pan, panCommit_.value())) {
        panCommit_.committedChanged(lane.track.pan);
        const QSignalBlocker block(pan_);
        pan_->setValue(static_cast<int>(std::lround(std::clamp(lane.track.pan, -1.0, 1.0) * 100)));
    }
    refresh();
}

std::int64_t TrackHeaderView::selectedInputChannel() const {
    // Without a store every track reads channel 0.
    return context_.inputSettings ? context_.inputSettings->inputChannel(lane_.track.id) : 0;
}

void TrackHeaderView::refresh() {
    const auto& track = lane_.track;
    const bool ro = context_.isReadOnly;
    const bool midi = track.isMIDI();
    // Only the tint is the header's own: an unarmed audio header takes its parent's background, not
    // the one its own palette may still hold from when it was armed.
    QPalette pal;
    if (isArmed_) pal.setColor(QPalette::Window, QColor(255, 59, 48, 26));
    else if (midi) pal.setColor(QPalette::Window, QColor(128, 0, 128, 13));
    setPalette(pal);

    styleCircle(arm_, isArmed_, "rgb(255,59,48)", "white");
    arm_->setToolTip(isArmed_ ? (midi ? "Disarm track for recording" : "Disarm track") : "Arm track for recording");
    // The mixer's mute colour: one state, one colour on the whole screen (purple marks MIDI here).
    styleCircle(mute_, track.isMuted, "rgb(255,149,0)", "white");
    mute_->setToolTip(track.isMuted ? "Unmute track" : "Mute track");
    styleCircle(solo_, track.isSolo, "rgb(255,204,0)", "black");
    solo_->setToolTip(track.isSolo ? "Unsolo track" : "Solo track");
    arm_->setEnabled(!ro);
    // A read-only MIDI track hides the arm button; an audio one shows it disabled.
    arm_->setVisible(!(midi && ro));
    mute_->setEnabled(!ro);
    solo_->setEnabled(!ro);

    // Read-only mode overrides a rename in progress, showing the label again.
    const bool editing = isEditingName_ && !ro;
    name_->setText(QString::fromStdString(track.name));
    showNameToolTip();
    name_->setVisible(!editing);
    nameField_->setVisible(editing);

    // Counts only the deleted clips matching the track's kind, the same list the restore popover
    // shows.
    const std::size_t deleted = midi ? lane_.deletedMIDIClips.size() : lane_.deletedClips.size();
    restore_->setVisible(!ro && deleted > 0);
    restore_->setToolTip(QString::fromStdString(restoreTooltip(deleted)));
    delete_->setVisible(!ro);

    // Hidden when the track has no takes; the picker opens only with two or more to choose from.
    take_->setVisible(!lane_.takes.empty());
    const std::string takeName = lane_.selectedTake ? lane_.selectedTake->name : "No Take";
    take_->setText(plainButtonText(takeName) + (lane_.takes.size() >= 2 ? QString::fromUtf8(" \u25BE") : ""));
    take_->setEnabled(lane_.takes.size() >= 2 && !ro);

    const bool hasEffects = !lane_.effectNames.empty();
    // The plus marks an empty chain that can still be edited.
    effects_->setText(QString::fromUtf8(hasEffects || ro ? "\u223F " : "\u223F+ ") + plainButtonText(chainLabel(lane_.effectNames)));
    setSheet(effects_, QString("QPushButton { border: none; text-align: left; color: %1; }")
                           .arg(hasEffects ? "rgb(10,132,255)" : "gray"));
    // A read-only song's chain opens too: it can be looked at, the editor offers no edit.
    effects_->setEnabled(true);

    if (input_) {
        auto& inputs = context_.inputs ? *context_.inputs : AudioInputService::shared();
        const auto& channels = inputs.availableChannels();
        const auto selected = selectedInputChannel();
        // A selection outside the device's channels falls back to a numbered label: channel 3 on a
        // two-channel device shows "Input 4".
        const std::string label = selected >= 0 && static_cast<std::size_t>(selected) < channels.size()
                                      ? channels[static_cast<std::size_t>(selected)].name
                                      : "Input " + std::to_string(selected + 1);
        input_->setText(QString::fromUtf8("\u25CF ") + plainButtonText(label) +
                        (channels.size() >= 2 ? QString::fromUtf8(" \u25BE") : ""));
        // Only enabled when there is more than one channel to pick from.
        input_->setEnabled(!ro && channels.size() >= 2);
    }
    if (midi) {
        // Marked unavailable only when the track names a plugin, the lane resolved one, and the
        // project lists that ID as unavailable.
        const bool unavailable = track.instrumentPluginID && lane_.instrumentPlugin &&
                                 context_.project->unavailablePluginIDs().contains(*track.instrumentPluginID);
        std::optional<std::string> pluginName;
        if (lane_.instrumentPlugin) pluginName = lane_.instrumentPlugin->displayName;
        const char* color = unavailable ? "orange" : "purple";
        instrumentSymbol_->setText(lane_.instrumentPlugin ? QString::fromUtf8("\u25A3") : QString::fromUtf8("\u25A1"));
        setSheet(instrumentSymbol_, QString("color: %1;").arg(color));
        instrument_->setText(plainButtonText(instrumentLabel(track.midiProgram, pluginName, unavailable)));
        setSheet(instrument_, QString("QPushButton { border: none; text-align: left; color: %1; }").arg(color));
        instrument_->setVisible(!ro);
        chevron_->setVisible(!ro);
        removeInstrument_->setVisible(!ro && lane_.instrumentPlugin.has_value());
        instrumentRow_->setToolTip(unavailable ? QString::fromUtf8("Instrument plugin not installed \u2014 using GM sampler fallback")
                                               : QString());
        channel_->setText(QString::fromStdString(channelBadgeText(track.midiChannel)));
    }
    volume_->setEnabled(!ro);
    pan_->setEnabled(!ro);
}

// Any open popover is closed first; the callback clears popover_ when this one closes.
void TrackHeaderView::openPopover(QWidget* content, QWidget* anchor) {
    closePopover();
    popover_ = new Popover(content, anchor, [this] { popover_ = nullptr; });
    popover_->show();
}

// The QPointer guards the close callback, since a window-owned popover can outlive this header.
void TrackHeaderView::openHostedPopover(QWidget* content, QWidget* anchor) {
    closePopover();
    // Owned by the window: the edits made in it rebuild this header, and the popover stays open.
    popover_ = new Popover(
        content, anchor,
        [self = QPointer<TrackHeaderView>(this)] {
            if (self) self->popover_ = nullptr;
        },
        anchor->window());
    popover_->show();
}

void TrackHeaderView::closePopover() {
    // popover_ is cleared before close so the close callback finds it already empty.
    if (Popover* p = popover_) {
        popover_ = nullptr;
        p->close();
    }
}

void TrackHeaderView::chooseTake(const Uuid& takeID) {
    context_.project->selectTake(takeID, lane_.track.id);
    context_.save(); // the selection is a commit; unsaved it would be lost at quit
    closePopover();
}

// Stored in the input settings store, not the song, so no save follows; the refresh updates the
// button label at once.
void TrackHeaderView::chooseInput(std::int64_t channel) {
    if (context_.inputSettings) context_.inputSettings->setInputChannel(lane_.track.id, channel);
    closePopover();
    refresh();
}

// The track id is read before the restore, and the popover stays open while this track still has
// deleted clips of its kind.
void TrackHeaderView::restoreClip(const Uuid& clipID) {
    auto* project = context_.project;
    const Uuid track = lane_.track.id;
    const bool midi = lane_.track.isMIDI();
    if (midi) project->restoreMIDIClip(clipID); else project->restoreClip(clipID);
    context_.save();
    const bool empty = midi ? project->deletedMIDIClipsForTrack(track).empty() : project->deletedClipsForTrack(track).empty();
    if (empty) closePopover();
}

void TrackHeaderView::beginRename() {
    if (context_.isReadOnly) return;
    // The field starts from the current name, so Escape or an unchanged name leaves nothing to
    // commit.
    nameField_->setText(QString::fromStdString(lane_.track.name));
    isEditingName_ = true;
    refresh();
    nameField_->setFocus();
}

void TrackHeaderView::commitRename() {
    // Guards against a Return arriving after the rename has already ended.
    if (!isEditingName_) return;
    const auto name = renamedTrackName(nameField_->text().toStdString(), lane_.track.name);
    // Editing ends whether or not the text made a rename, so an empty or unchanged name just shows
    // the label again.
    isEditingName_ = false;
    if (name) {
        context_.project->renameTrack(lane_.track.id, *name);
        context_.save();
    }
    refresh();
}

void TrackHeaderView::cancelRename() {
    nameField_->setText(QString::fromStdString(lane_.track.name));
    isEditingName_ = false;
    refresh();
}

bool TrackHeaderView::eventFilter(QObject* watched, QEvent* event) {
    // Wheel events on the scroll area's viewport are swallowed here so the cell itself never
    // scrolls.
    if (event->type() == QEvent::Wheel && qobject_cast<QScrollArea*>(watched->parent())) {
        event->ignore(); // on to the header column, which hands it to the lanes
        return true;
    }
    // A resize can change whether the name is cut, so the tooltip is rebuilt.
    if (watched == name_ && event->type() == QEvent::Resize) showNameToolTip();
    if (watched == name_ && event->type() == QEvent::MouseButtonDblClick) {
        beginRename();
        return true;
    }
    if (watched == nameField_ && event->type() == QEvent::KeyPress &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        cancelRename();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Read-only songs get no actions; each action captures the track id at the time the menu is built.
std::vector<QAction*> TrackHeaderView::contextActions() {
    if (context_.isReadOnly) return {};
    auto* project = context_.project;
    auto* duplicate = new QAction("Duplicate Track", this);
    connect(duplicate, &QAction::triggered, this, [this, project, id = lane_.track.id] {
        project->duplicateTrack(id);
        context_.save();
    });
    auto* remove = new QAction("Delete Track", this);
    connect(remove, &QAction::triggered, this, [this, project, id = lane_.track.id] {
        project->deleteTrack(id);
        context_.save();
    });
    return {duplicate, remove};
}

// The menu runs modally; the actions are freed later, after exec has returned.
void TrackHeaderView::contextMenuEvent(QContextMenuEvent* event) {
    const auto actions = contextActions();
    if (actions.empty()) return;
    QMenu menu(this);
    menu.addAction(actions[0]);
    menu.addSeparator();
    menu.addAction(actions[1]);
    menu.exec(event->globalPos());
    for (auto* a : actions)
        a->deleteLater();
}

} // namespace qv
