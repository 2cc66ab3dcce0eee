#include "PluginWindowManager.h"

#include "PluginParameterView.h"
#include "plugins/PluginCatalogue.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace qv {

PluginWindow::PluginWindow(const Plugin& plugin, PluginSongEditing& song, std::function<void()> onSave,
                           PluginCatalogue& catalogue)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint |
                           Qt::CustomizeWindowHint) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(plugin.displayName));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    editor_ = new PluginParameterView(plugin, song, std::move(onSave), catalogue, this);
    layout->addWidget(editor_);
    resize(500, 400);
    if (auto* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void PluginWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    if (event->isAccepted()) emit closed();
}

PluginWindowManager& PluginWindowManager::shared() {
    static auto* manager = new PluginWindowManager; // lives for the whole run, like the windows it tracks
    return *manager;
}

PluginWindow* PluginWindowManager::openWindow(const Plugin& plugin, PluginSongEditing& song, std::function<void()> onSave) {
    const Registry::Key key{song.songID(), plugin.id};
    auto [window, made] = registry_.open(
        key, [](const QPointer<PluginWindow>& w) { return w && w->isVisible(); },
        [&]() -> QPointer<PluginWindow> {
            auto* made = new PluginWindow(plugin, song, std::move(onSave), *catalogue_);
            made->editor()->setAvailability(availability_);
            connect(made, &PluginWindow::closed, this, [this, key, made] { registry_.windowClosed(key, made); });
            return made;
        });
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void PluginWindowManager::closeSongWindows(const Uuid& songID) {
    for (const auto& window : registry_.takeSong(songID))
        if (window) {
            window->editor()->detachSong();
            window->close();
        }
}

PluginWindow* PluginWindowManager::window(const Uuid& songID, const Uuid& pluginID) const {
    return registry_.find({songID, pluginID});
}

} // namespace qv
