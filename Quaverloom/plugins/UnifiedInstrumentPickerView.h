#pragma once

#include "InstrumentPickerModel.h"

#include <QWidget>

#include <functional>
#include <vector>

class QLineEdit;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace qv {

// Chooses what a MIDI track plays: a General MIDI program or an installed instrument. It changes
// nothing itself; its opener turns the reported choice into an edit and closes it.
class UnifiedInstrumentPickerView : public QWidget {
    Q_OBJECT
public:
    UnifiedInstrumentPickerView(std::uint8_t currentMIDIProgram, std::optional<Plugin> currentInstrumentPlugin,
                                std::function<void(std::uint8_t)> onSelectGM,
                                std::function<void(const PluginComponent&)> onSelectAUv3,
                                PluginCatalogue& catalogue, QWidget* parent = nullptr);

    InstrumentPickerModel::Tab selectedTab() const { return selectedTab_; }
    void setSelectedTab(InstrumentPickerModel::Tab tab);
    bool isLoadingAU() const { return isLoadingAU_; }

signals:
    void instrumentsLoaded();

private:
    void loadAUInstruments();
    void refresh();
    void rebuildPrograms();
    void rebuildInstruments();

    InstrumentPickerModel model_;
    std::function<void(std::uint8_t)> onSelectGM_;
    std::function<void(const PluginComponent&)> onSelectAUv3_;
    PluginCatalogue& catalogue_;
    InstrumentPickerModel::Tab selectedTab_;
    std::vector<PluginComponent> auComponents_;
    bool isLoadingAU_ = true;

    QTabBar* tabs_ = nullptr;
    QLineEdit* search_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    QVBoxLayout* programRows_ = nullptr;
    QStackedWidget* instrumentPages_ = nullptr;
    QVBoxLayout* instrumentRows_ = nullptr;
};

} // namespace qv
