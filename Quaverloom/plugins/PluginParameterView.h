#pragma once

#include "ParameterModel.h"
#include "PluginSongEditing.h"
#include "model/ProjectState.h"

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QSlider;
class QStackedWidget;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace qv {

struct PluginControl;
struct PluginInstanceSettings;

class BackgroundPluginAvailability;
class PluginCatalogue;
class PluginInstance;
class PluginInterfaceHost;

enum class PluginViewMode { nativeUI, parameters };

// One parameter: its names, a switch or slider, and its value text.
class ParameterRowView : public QWidget {
    Q_OBJECT
public:
    ParameterRowView(PluginParameter parameter, std::function<void(float)> onValueChanged, QWidget* parent = nullptr);
    float localValue() const { return localValue_; }
    std::uint64_t parameterID() const { return parameter_.id; }
    QString valueText() const;
    // Slider steps across the range; positions are step / sliderSteps.
    static constexpr int sliderSteps = 10000;
    // Shows a value set elsewhere (the plug-in's interface) without reporting it back.
    void showValue(float value);
    // A line along the top edge, separating the row from the one before it.
    void setDividerAbove(bool divided);
    // The room the labels of the editor's rows want, the same for each so their sliders line up;
    // a row gives them what it has beyond a usable slider.
    void setLabelWidth(int wanted);
    static int labelWidthFor(const PluginParameter& parameter);
    // The name and the symbol as painted: whole where the row has the room, else cut.
    QString shownName() const;
    QString shownSymbol() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setLocalValue(float value);
    QSize sizeFor(QSize control) const;
    int labelWidth() const;
    void placeControl();

    PluginParameter parameter_;
    std::function<void(float)> onValueChanged_;
    float localValue_;
    QWidget* control_ = nullptr; // the slider or the toggle
    bool dividerAbove_ = false;
    int wantedLabelWidth_ = 0;
};

// The editor of one plug-in of a song: its own instance, restored from the song's preset, shown
// through the plug-in's X11 interface or as sliders. Settings reach the song only through
// "Save Preset"; closing the window drops unsaved changes.
class PluginParameterView : public QWidget {
    Q_OBJECT
public:
    PluginParameterView(Plugin plugin, PluginSongEditing& song, std::function<void()> onSave,
                        PluginCatalogue& catalogue, QWidget* parent = nullptr);
    ~PluginParameterView() override;

    void loadPlugin();
    PluginInstanceSettings editorInstanceSettings() const;
    void updateParameter(std::size_t index, float value);
    void savePreset();

    bool isLoading() const { return isLoading_; }
    const std::optional<std::string>& error() const { return error_; }
    const std::vector<PluginParameter>& parameters() const { return parameters_; }
    PluginViewMode viewMode() const { return viewMode_; }
    void setViewMode(PluginViewMode mode);
    bool hasPluginInterface() const;
    EditorSize pluginViewSize() const { return pluginViewSize_; }
    PluginInstance* instance() const { return instance_.get(); }
    // The song is closing: the editor stops asking it anything, and can no longer save.
    void detachSong();
    // Set before the editor is shown: only a plug-in whose probe passed is loaded into this
    // process, one not probed yet is probed first.
    void setAvailability(std::shared_ptr<BackgroundPluginAvailability> availability) {
        availability_ = std::move(availability);
    }
    // Set before the editor is shown: the rate and block size playback runs at, which the editor's
    // instance and interface then run at too. Unset: 48 kHz and 512 frames.
    void setSession(double sampleRate, std::uint32_t blockFrames) {
        sampleRate_ = sampleRate;
        blockFrames_ = blockFrames;
    }
    // The most room its window has on the screen: the editor asks no more, and an interface larger
    // than that scrolls.
    void setRoom(EditorSize room);
    // The size the editor shows whole at (with scroll bars where the room is short): its minimum
    // before the room cuts it.
    EditorSize wantedSize() const;

signals:
    void loaded();
    // The interface took another size after loading; the editor's minimum follows it.
    void interfaceSizeChanged();

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct LoadResult;
    void layOutControls(const std::vector<PluginControl>& controls, unsigned generation);
    void finishLoading(LoadResult result, unsigned generation);
    void runSilentBlock();
    void showInterfaceWrite(const std::string& symbol);
    void interfaceResized(EditorSize size);
    // Its own limits, with the scroll bars the room makes needed; not yet cut to the room.
    EditorSizeLimits sizeLimits() const;
    void makeInterfaceLayer();
    void showLoadError();
    void rebuildParameterLayer();
    void appendParameterRows(QWidget* list, std::size_t from, std::size_t count, unsigned generation);
    void continueRows(QWidget* list, unsigned generation);
    void refresh();
    bool canSave() const;

    Plugin plugin_;
    PluginSongEditing* song_; // none once the song is gone
    std::function<void()> onSave_;
    PluginCatalogue& catalogue_;
    // Shared: a load may still wait on a probe when the program that made it goes.
    std::shared_ptr<BackgroundPluginAvailability> availability_;
    double sampleRate_ = 0;        // 0: the default
    std::uint32_t blockFrames_ = 0; // 0: the default
    std::shared_ptr<PluginInstance> instance_;
    std::vector<PluginParameter> parameters_;
    bool isLoading_ = true;
    bool loadFailed_ = false;
    std::optional<std::string> error_;
    bool isSaving_ = false;
    PluginViewMode viewMode_ = PluginViewMode::nativeUI;
    EditorSize pluginViewSize_ = defaultInterfaceSize;
    EditorSize room_{QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    unsigned loadGeneration_ = 0;
    unsigned laidOutFor_ = 0; // the load whose rows were laid out before its instance came
    unsigned rowsGeneration_ = 0; // rows still to come belong to the list of this generation
    QWidget* rowList_ = nullptr;  // the list of that generation; gone with the parameter layer's rebuild
    std::size_t rowsMade_ = 0;
    int rowLabelWidth_ = 0; // what the longest label of the parameters wants

    QWidget* modePicker_ = nullptr;
    QToolButton* pluginModeButton_ = nullptr;
    QToolButton* slidersModeButton_ = nullptr;
    QPushButton* saveButton_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QLabel* errorText_ = nullptr;
    QLabel* saveErrorBanner_ = nullptr;
    QStackedWidget* layers_ = nullptr;
    QScrollArea* interfaceLayer_ = nullptr;
    QWidget* interfaceFrame_ = nullptr; // holds the interface, at least its size; both made with it
    PluginInterfaceHost* interfaceHost_ = nullptr;
    QWidget* parameterLayer_ = nullptr;
    QTimer* idleTimer_ = nullptr;
};

} // namespace qv
