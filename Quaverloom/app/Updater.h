#pragma once

#include <QAction>
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QNetworkAccessManager;

namespace qv {

// The software-update component: says whether a check can start now and starts a user-initiated
// check, showing the outcome itself. `canCheckForUpdatesChanged` may be emitted on any thread.
class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    virtual bool canCheckForUpdates() const = 0;
    virtual void checkForUpdates() = 0;
signals:
    void canCheckForUpdatesChanged();
};

// The outcome of one check, as the user is told it.
struct UpdateCheckOutcome {
    enum class Kind { newerVersion, upToDate, failed } kind;
    std::string message;
};

// Checks a version feed: an HTTP(S) address answering {"version": "1.2.3"}. It tells the user when
// a newer version exists; it never downloads or runs anything. Without a feed no check can start.
class FeedUpdater : public Updater {
    Q_OBJECT
public:
    using Presenter = std::function<void(const UpdateCheckOutcome&)>;

    // `presenter` shows the outcome (a message box by default).
    FeedUpdater(QUrl feed, std::string currentVersion, Presenter presenter = {}, QObject* parent = nullptr);
    ~FeedUpdater() override;

    void start();
    bool canCheckForUpdates() const override { return canCheck_.load(); }
    void checkForUpdates() override;

    // "1.10.0" > "1.9.2"; missing parts count as 0; anything that is not digits and dots gives none.
    static std::optional<int> compareVersions(const std::string& a, const std::string& b);

signals:
    void checkFinished(const qv::UpdateCheckOutcome& outcome);

private:
    void setCanCheck(bool value);
    void finish(UpdateCheckOutcome outcome);

    QUrl feed_;
    std::string currentVersion_;
    Presenter presenter_;
    std::atomic<bool> canCheck_{false};
    bool started_ = false;
    QNetworkAccessManager* network_ = nullptr;
};

// The key of the user default naming the version feed.
inline constexpr const char* updateFeedKey = "updateFeedURL";

// The framework's standard controller: owns the updater and starts it at once when asked.
class UpdaterController {
public:
    UpdaterController(std::unique_ptr<Updater> updater, std::function<void(Updater&)> start);
    Updater& updater() const { return *updater_; }

private:
    std::unique_ptr<Updater> updater_;
};

// Mirrors on the main thread whether a check can start. Every mirrored assignment notifies.
class CheckForUpdatesViewModel : public QObject {
    Q_OBJECT
public:
    explicit CheckForUpdatesViewModel(Updater& updater, QObject* parent = nullptr);

    bool canCheckForUpdates() const { return canCheckForUpdates_; }
    Updater& updater() const { return updater_; }

signals:
    void canCheckForUpdatesChanged();

private:
    void scheduleRead();

    bool canCheckForUpdates_ = false;
    Updater& updater_;
    QMetaObject::Connection observation_;
};

// The "Check for Updates…" menu item.
class CheckForUpdatesView : public QAction {
    Q_OBJECT
public:
    explicit CheckForUpdatesView(CheckForUpdatesViewModel& viewModel, QObject* parent = nullptr);

private:
    CheckForUpdatesViewModel& viewModel_;
};

} // namespace qv
