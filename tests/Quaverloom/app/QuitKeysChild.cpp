// The program as the quit tests start it: what its entry point runs, in a process of its own. With an
// argument it also opens one more window once its main window shows, as the user would, and says on
// standard output when that window has the keyboard:
//   spectrum       the Spectrum Analyzer, from the Window menu: "quit-child: spectrum <X window>"
//   plugin-editor  the editor of the test bundle's gain with its own X11 interface loaded in it:
//                  "quit-child: editor <X window> interface-host <X window of the interface's parent>"
//   held-at-show   holds its main thread once its main window has been shown, as a long first step of
//                  a start would, until a line comes on standard input: "quit-child: held"

#include "../plugins/RecordingSong.h"
#include "VirtualDisplay.h"
#include "app/MainWindow.h"
#include "app/QuaverloomApp.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginParameterView.h"
#include "plugins/PluginWindowManager.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

std::string mode;

void say(const std::string& line) {
    std::printf("quit-child: %s\n", line.c_str());
    std::fflush(stdout);
}

qv::MainWindow* shownMainWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (auto* window = qobject_cast<qv::MainWindow*>(widget); window && window->isVisible())
            return window;
    return nullptr;
}

// Calls `then` once `ready` holds, looking again at each turn of the program's own loop.
void once(std::function<bool()> ready, std::function<void()> then) {
    auto* timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer,
                     [timer, ready = std::move(ready), then = std::move(then)] {
                         if (!ready()) return;
                         timer->deleteLater();
                         timer->stop();
                         then();
                     });
    timer->start(20);
}

bool hasKeyboard(QWidget* window) {
    return window && QGuiApplication::focusWindow() == window->windowHandle();
}

void openSpectrumAnalyzer(qv::MainWindow& main) {
    for (QAction* menu : main.menuBar()->actions())
        if (menu->menu() && menu->text() == QLatin1String("Window"))
            for (QAction* item : menu->menu()->actions())
                if (item->text() == QLatin1String("Spectrum Analyzer")) item->trigger();
    const auto spectrum = [] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->objectName() == QLatin1String("spectrum-analyzer") && widget->isVisible())
                return widget;
        return static_cast<QWidget*>(nullptr);
    };
    once([spectrum] { return hasKeyboard(spectrum()); },
         [spectrum] { say("spectrum " + std::to_string(spectrum()->winId())); });
}

void openPluginEditor() {
    static qv::test::RecordingSong song; // edited by the window until the program ends
    qv::Plugin plugin;
    for (const auto& entry : qv::programPluginCatalogue().components())
        if (entry.uris.front() == "http://quaverloom.test/plugins/gain") {
            plugin.id = qv::Uuid::random();
            plugin.trackID = qv::Uuid::random();
            plugin.componentDescription = entry.description;
            plugin.displayName = entry.name;
        }
    if (plugin.displayName.empty()) {
        say("the test bundle's gain is not listed");
        return;
    }
    QPointer<qv::PluginWindow> window = qv::PluginWindowManager::shared().openWindow(plugin, song, {});
    const auto host = [window] {
        return window ? window->findChild<QWidget*>(QStringLiteral("pluginInterface")) : nullptr;
    };
    once([window, host] { return window && !window->editor()->isLoading() && host() && hasKeyboard(window); },
         [window, host] {
             say("editor " + std::to_string(window->winId()) + " interface-host " +
                 std::to_string(host()->winId()));
         });
}

// Holds the main thread as the main window's first show ends, after what the window does then itself
// (its own filters, installed later, come first).
class HoldAtShow : public QObject {
public:
    HoldAtShow() : QObject(qApp) { qApp->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!qobject_cast<qv::MainWindow*>(watched)) return false;
        if (event->type() == QEvent::Show && watched != held_) {
            held_ = watched;
            qApp->removeEventFilter(this); // it would come before the window's own filters
            watched->installEventFilter(this);
        } else if (event->type() == QEvent::ShowToParent && watched == held_) {
            watched->removeEventFilter(this);
            say("held");
            std::string line;
            std::getline(std::cin, line);
        }
        return false;
    }

private:
    QObject* held_ = nullptr;
};

// Runs in the application object's constructor: the rest waits for its loop.
void startWatching() {
    if (mode == "held-at-show") new HoldAtShow;
    QMetaObject::invokeMethod(
        qApp,
        [] {
            once([] { return shownMainWindow() != nullptr; },
                 [] {
                     if (mode == "spectrum") openSpectrumAnalyzer(*shownMainWindow());
                     if (mode == "plugin-editor")
                         qv::programPluginCatalogue().whenListed([] {
                             QMetaObject::invokeMethod(qApp, &openPluginEditor, Qt::QueuedConnection);
                         });
                 });
        },
        Qt::QueuedConnection);
}

} // namespace

int main(int argc, char** argv) {
    // Started by a test that set up the sanitizers and the display: this only keeps the GL driver
    // loaded for the leak check.
    qv::test::restartUnderDisplayOnce(argc, argv, QV_COMMON_TEST_DIR "/lsan.supp");
    if (argc > 1) {
        mode = argv[1];
        qAddPreRoutine(&startWatching);
    }
    return qv::runQuaverloom(argc, argv);
}
