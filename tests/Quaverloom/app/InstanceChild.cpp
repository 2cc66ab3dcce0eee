// A child process for the one-instance tests, started by them with QUAVERLOOM_DATA_DIR set.
//   hold:  takes the data root's instance lock, prints "held" and waits to be killed.
//   quit-while-scanning: starts the program with its first plug-in scan held before a plug-in until
//          the program stops it, quits as soon as the scan is held, and prints whether the scan's
//          thread is still there once the program has returned.
//   start: starts the program as its entry point does. A message box it shows is printed ("box:",
//          the text format, the text) and answered with Enter; a main window is closed after a
//          while, so a start that should have been refused ends too.

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/InstanceLock.h"
#include "app/QuaverloomApp.h"
#include "plugins/PluginCatalogue.h"
#include "VirtualDisplay.h"

#include <atomic>
#include <string>
#include <unistd.h>

namespace {

// Global: a scan that outlives main must not find them gone.
std::atomic<pid_t> scanThread{0};

int quitWhileScanning(int argc, char** argv) {
    qv::setPluginScanObserver([](const std::atomic<bool>& stopRequested) {
        pid_t none = 0;
        scanThread.compare_exchange_strong(none, gettid());
        while (!stopRequested.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    QApplication::setOrganizationName(QStringLiteral("Quaverloom"));
    QApplication::setApplicationName(QStringLiteral("Quaverloom"));
    QApplication app(argc, argv);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (scanThread.load() == 0) return;
        poll.stop();
        QApplication::quit();
    });
    poll.start(1);
    const int code = qv::runQuaverloom(argc, argv);
    const pid_t thread = scanThread.load();
    if (thread == 0) {
        std::printf("no scan\n");
    } else {
        const bool alive = std::filesystem::exists("/proc/self/task/" + std::to_string(thread));
        std::printf("scan thread %s\n", alive ? "still running" : "ended");
    }
    std::fflush(stdout);
    return code;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const char* dataRoot = std::getenv("QUAVERLOOM_DATA_DIR");
    if (!dataRoot) return 2;
    if (std::strcmp(argv[1], "hold") == 0) {
        QCoreApplication app(argc, argv);
        const qv::InstanceLock lock{std::filesystem::path(dataRoot)};
        if (lock.outcome() != qv::InstanceLock::Outcome::acquired) return 3;
        std::printf("held\n");
        std::fflush(stdout);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    // Started by a test that set up the sanitizers: this only keeps the GL driver, which the main window
    // loads, there for the leak check.
    qv::test::restartUnderDisplayOnce(argc, argv, QV_COMMON_TEST_DIR "/lsan.supp");
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 0);
    if (std::strcmp(argv[1], "quit-while-scanning") == 0) return quitWhileScanning(argc, argv);
    if (std::strcmp(argv[1], "start") != 0) return 2;
    QApplication::setOrganizationName(QStringLiteral("Quaverloom"));
    QApplication::setApplicationName(QStringLiteral("Quaverloom"));
    QApplication app(argc, argv);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); box && box->isVisible()) {
            poll.stop();
            const auto* label = box->findChild<QLabel*>("qt_msgbox_label");
            std::printf("box: %s %s\n", label && label->textFormat() == Qt::PlainText ? "plain" : "rich",
                        box->text().toUtf8().constData());
            std::fflush(stdout);
            if (const char* shot = std::getenv("QV_SCREENSHOT")) box->grab().save(QString::fromLocal8Bit(shot));
            QTest::keyClick(box, Qt::Key_Return);
        }
    });
    poll.start(20);
    // A refused start never gets here; a start that goes on is ended after a few seconds.
    QTimer::singleShot(std::chrono::seconds(3), &app, [] {
        std::printf("main window\n");
        std::fflush(stdout);
        QApplication::quit();
    });
    return qv::runQuaverloom(argc, argv);
}
