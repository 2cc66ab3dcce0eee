/*
 * Opens one top-level editor window per plug-in of a song, tracked in a registry keyed by song and
 * plug-in, and sizes each window to its editor. A PluginWindow fills itself with a
 * PluginParameterView, starts at the default size centred on the working screen, and refits when
 * the editor reports it has loaded or its interface has resized. The manager hands each new editor
 * its availability and playback session before it is shown. When a song closes, its windows are
 * removed from the registry and their editors detached before closing, so nothing saves into it
 * afterwards.
 */
#include "PluginWindowManager.h"

#include "PluginParameterView.h"
#include "X11Keys.h"
#include "plugins/PluginCatalogue.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace qv {

namespace {

// The screen the user works on: the active window's, else the pointer's.
QScreen* openingScreen() {
    // Falls back from the active window's screen to the pointer's screen, then to the primary
    // screen; the caller still checks for null.
    if (auto* active = QApplication::activeWindow()) return active->screen();
    if (auto* pointed = QGuiApplication::screenAt(QCursor::pos())) return pointed;
    return QGuiApplication::primaryScreen();
}

ScreenRect screenRect(const QRect& rect) { return {rect.x(), rect.y(), rect.width(), rect.height()}; }

} // namespace

PluginWindow::PluginWindow(const Plugin& plugin, PluginSongEditing& song, std::function<void()> onSave,
                           PluginCatalogue& catalogue)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint |
                           Qt::CustomizeWindowHint) {
    // Closing destroys the window and its editor, so any unsaved settings go with it, and the
    // registry's QPointer then reads null.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromStdString(plugin.displayName));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    editor_ = new PluginParameterView(plugin, song, std::move(onSave), catalogue, this);
    layout->addWidget(editor_);
    QRect opened(QPoint(), QSize(int(defaultWindowSize.width), int(defaultWindowSize.height)));
    if (auto* screen = openingScreen()) {
        setScreen(screen);
        // The default-size rectangle is centred on the screen's available area, which excludes
        // panels.
        opened.moveCenter(screen->availableGeometry().center());
    }
    setGeometry(opened);
    // The interface's size is known once it loads, with the window already on screen.
    connect(editor_, &PluginParameterView::loaded, this, [this] { fitToEditor(WindowAnchor::centre); });
    connect(editor_, &PluginParameterView::interfaceSizeChanged, this, [this] { fitToEditor(WindowAnchor::topLeft); });
}

void PluginWindow::fitToEditor(WindowAnchor anchor) {
    auto* screen = this->screen();
    if (!screen) return;
    const QRect content = geometry(), frame = frameGeometry();
    // Frame thickness per side, e.g. content left 105 and frame left 100 gives a left margin of 5.
    const FrameMargins margins{content.left() - frame.left(), content.top() - frame.top(),
                               frame.right() - content.right(), frame.bottom() - content.bottom()};
    const auto available = screenRect(screen->availableGeometry());
    editor_->setRoom(roomOnScreen(available, margins));
    // A maximized or full-screen window keeps its geometry; only the editor's room is updated.
    if (isMaximized() || isFullScreen()) return;
    // The window's minimum follows the editor's now, so a smaller size is not refused.
    layout()->activate();
    const auto placed = placeEditorWindow(available, margins, screenRect(content), editor_->wantedSize(), anchor);
    setGeometry(placed.x, placed.y, placed.width, placed.height);
}

void PluginWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The plug-in's own interface may take the keyboard: the program still quits from here.
    grabQuitKeys(*this);
}

void PluginWindow::closeEvent(QCloseEvent* event) {
    QWidget::closeEvent(event);
    // Only an accepted close is reported, so a refused close leaves the registry entry in place.
    if (event->isAccepted()) emit closed();
}

PluginWindowManager& PluginWindowManager::shared() {
    static auto* manager = new PluginWindowManager; // lives for the whole run, like the windows it tracks
    return *manager;
}

PluginWindow* PluginWindowManager::openWindow(const Plugin& plugin, PluginSongEditing& song, std::function<void()> onSave) {
    const Registry::Key key{song.songID(), plugin.id};
    // A held window is reused only while it is still alive and visible; otherwise the factory
    // makes a new one.
    auto [window, made] = registry_.open(
        key, [](const QPointer<PluginWindow>& w) { return w && w->isVisible(); },
        [&]() -> QPointer<PluginWindow> {
            auto* made = new PluginWindow(plugin, song, std::move(onSave), *catalogue_);
            made->editor()->setAvailability(availability_);
            // With no source, or no session yet, the editor keeps its defaults.
            if (const auto session = sessionSource_ ? sessionSource_() : std::nullopt)
                made->editor()->setSession(session->sampleRate, session->blockFrames);
            // Captures the key and this window by value, so the registry forgets only this window,
            // not a later one for the same key.
            connect(made, &PluginWindow::closed, this, [this, key, made] { registry_.windowClosed(key, made); });
            return made;
        });
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

void PluginWindowManager::closeSongWindows(const Uuid& songID) {
    // Entries may already be null where windows deleted themselves on close.
    for (const auto& window : registry_.takeSong(songID))
        if (window) {
            // Detaching first means the closing editor no longer asks the song anything.
            window->editor()->detachSong();
            window->close();
        }
}

PluginWindow* PluginWindowManager::window(const Uuid& songID, const Uuid& pluginID) const {
    return registry_.find({songID, pluginID});
}

} // namespace qv
