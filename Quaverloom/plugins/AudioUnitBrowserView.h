#pragma once

#include "AudioUnitCatalogue.h"

#include <QDialog>

#include <vector>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QWidget;

namespace qv {

// One listed component: its kind, name, maker and type, and an "Add" button.
class AudioUnitComponentRow : public QWidget {
    Q_OBJECT
public:
    AudioUnitComponentRow(const AudioUnitComponent& component, QWidget* parent = nullptr);
    const AudioUnitComponent& component() const { return component_; }
signals:
    void selected();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    AudioUnitComponent component_;
};

// The modal sheet from which one installed plug-in is chosen and added to a chain, or handed to
// the caller. Lists the catalogue anew each time it is made.
class AudioUnitBrowserView : public QDialog {
    Q_OBJECT
public:
    AudioUnitBrowserView(BrowserTarget target, PluginSongEditing* song, PluginCatalogue& catalogue,
                         QWidget* parent = nullptr);

    bool isLoading() const { return isLoading_; }
    std::vector<AudioUnitComponent> filteredComponents() const;
    void selectComponent(const AudioUnitComponent& component);

signals:
    void componentsLoaded();

private:
    void loadComponents();
    void refresh();

    BrowserTarget target_;
    PluginSongEditing* song_;
    PluginCatalogue& catalogue_;
    std::vector<AudioUnitComponent> components_;
    bool isLoading_ = true;
    AudioUnitTypeFilter selectedTypeFilter_ = AudioUnitTypeFilter::effects;

    QLineEdit* search_ = nullptr;
    QButtonGroup* typeButtons_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* emptyHint_ = nullptr;
    QListWidget* list_ = nullptr;
};

} // namespace qv
