#pragma once

#include "ParameterModel.h"
#include "PluginSongEditing.h"
#include "PluginWindowRegistry.h"
#include "model/ProjectState.h"
#include "plugins/PluginAvailability.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

namespace qv {

class PluginCatalogue;
class PluginParameterView;

// A plug-in editor's own top-level window. It opens at the default size in the middle of the
// screen the user works on, then takes the size its editor needs, as far as that screen holds it.
class PluginWindow : public QWidget {
    Q_OBJECT
public:
    PluginWindow(const Plugin& plugin, PluginSongEditing& song, std::function<void()> onSave, PluginCatalogue& catalogue);
    PluginParameterView* editor() const { return editor_; }
signals:
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void fitToEditor(WindowAnchor anchor);
    PluginParameterView* editor_;
};

// Opens at most one editor window per plug-in of a song and brings an open one to the front.
// Main thread only.
class PluginWindowManager : public QObject {
    Q_OBJECT
public:
    static PluginWindowManager& shared();
    // The catalogue editors instantiate from; set once at start-up before any window opens.
    void setCatalogue(PluginCatalogue* catalogue) { catalogue_ = catalogue; }
    // The probes new editors consult before loading a plug-in; none: editors load without asking.
    void setAvailability(std::shared_ptr<BackgroundPluginAvailability> availability) {
        availability_ = std::move(availability);
    }
    BackgroundPluginAvailability* availability() const { return availability_.get(); }
    // Asked as each new editor opens: the rate and block size playback runs at; nothing leaves the
    // editor at its defaults.
    using SessionSource = std::function<std::optional<PluginAvailability::Session>()>;
    void setSessionSource(SessionSource source) { sessionSource_ = std::move(source); }

    // The plug-in's window, made or brought to the front.
    PluginWindow* openWindow(const Plugin& plugin, PluginSongEditing& song, std::function<void()> onSave);
    // Closes a song's windows; the song project calls this when the song closes or is replaced,
    // so no editor saves into a song that is gone.
    void closeSongWindows(const Uuid& songID);
    PluginWindow* window(const Uuid& songID, const Uuid& pluginID) const;

private:
    using Registry = PluginWindowRegistry<QPointer<PluginWindow>>;
    Registry registry_;
    PluginCatalogue* catalogue_ = nullptr;
    std::shared_ptr<BackgroundPluginAvailability> availability_;
    SessionSource sessionSource_;
};

} // namespace qv
