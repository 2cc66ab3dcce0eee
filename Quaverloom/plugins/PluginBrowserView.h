#pragma once

#include "PluginComponents.h"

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
class PluginComponentRow : public QWidget {
    Q_OBJECT
public:
    PluginComponentRow(const PluginComponent& component, QWidget* parent = nullptr);
    const PluginComponent& component() const { return component_; }
signals:
    void selected();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    PluginComponent component_;
};

// The modal sheet from which one installed plug-in is chosen and added to a chain, or handed to
// the caller. Lists the catalogue anew each time it is made.
class PluginBrowserView : public QDialog {
    Q_OBJECT
public:
    PluginBrowserView(BrowserTarget target, PluginSongEditing* song, PluginCatalogue& catalogue,
                         QWidget* parent = nullptr);

    bool isLoading() const { return isLoading_; }
    std::vector<PluginComponent> filteredComponents() const;
    void selectComponent(const PluginComponent& component);

signals:
    void componentsLoaded();

private:
    void loadComponents();
    void refresh();

    BrowserTarget target_;
    PluginSongEditing* song_;
    PluginCatalogue& catalogue_;
    std::vector<PluginComponent> components_;
    bool isLoading_ = true;
    PluginTypeFilter selectedTypeFilter_ = PluginTypeFilter::effects;

    QLineEdit* search_ = nullptr;
    QButtonGroup* typeButtons_ = nullptr;
    QStackedWidget* content_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QLabel* emptyHint_ = nullptr;
    QListWidget* list_ = nullptr;
};

} // namespace qv
