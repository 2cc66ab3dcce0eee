/*
 * Checks a version feed over HTTP(S) and tells the user whether a newer version exists, and links
 * that check to a menu action. A FeedUpdater becomes checkable only after start() runs with a
 * usable feed. checkForUpdates turns checking off, fetches the feed, reads its "version" string
 * and compares it with the running version; finish then turns checking back on, emits
 * checkFinished and hands the outcome to the presenter. The availability flag is atomic, and its
 * change signal may fire on any thread. CheckForUpdatesViewModel copies the flag onto its own
 * thread through a queued call, and CheckForUpdatesView enables its action from that copy.
 */
#include "Updater.h"

#include <QMessageBox>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

namespace qv {

namespace {

// Splits text into non-negative numbers joined by single dots. For example, "1.10.0" gives {1, 10,
// 0}. An empty string, a sign, any other character, an empty part such as "1..2", a trailing dot
// such as "1.", or a number too big for long gives none.
std::optional<std::vector<long>> versionParts(const std::string& text) {
    std::vector<long> parts;
    const char* p = text.data();
    const char* end = p + text.size();
    if (p == end) return std::nullopt;
    while (p < end) {
        long value = 0;
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc{} || value < 0) return std::nullopt;
        parts.push_back(value);
        p = next;
        if (p == end) break;
        if (*p != '.' || p + 1 == end) return std::nullopt;
        ++p;
    }
    return parts;
}

// The default presenter shows a modal box, with a warning icon for failures and an information
// icon otherwise. Plain text keeps a version string taken from the feed from being read as markup.
void showInMessageBox(const UpdateCheckOutcome& outcome) {
    QMessageBox box(outcome.kind == UpdateCheckOutcome::Kind::failed ? QMessageBox::Warning
                                                                     : QMessageBox::Information,
                    "Check for Updates", QString::fromStdString(outcome.message));
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

// Pads the shorter list with zeros, then compares the lists element by element. For example, "1.2"
// against "1.2.0" compares {1,2,0} with {1,2,0} and gives 0, while "1.10.0" against "1.9.2" gives
// 1 because 10 > 9. The result is -1 when a is older than b.
std::optional<int> FeedUpdater::compareVersions(const std::string& a, const std::string& b) {
    auto pa = versionParts(a), pb = versionParts(b);
    if (!pa || !pb) return std::nullopt;
    const auto n = std::max(pa->size(), pb->size());
    pa->resize(n, 0);
    pb->resize(n, 0);
    return *pa < *pb ? -1 : (*pa == *pb ? 0 : 1);
}

// An empty feed left here keeps canCheck_ false once start() runs.
FeedUpdater::FeedUpdater(QUrl feed, std::string currentVersion, Presenter presenter, QObject* parent)
    : Updater(parent)
    , feed_(std::move(feed))
    , currentVersion_(std::move(currentVersion))
    , presenter_(presenter ? std::move(presenter) : Presenter(showInMessageBox)) {
    // Only web addresses: a feed is read, never anything else.
    if (!feed_.isValid() || (feed_.scheme() != "https" && feed_.scheme() != "http")) feed_ = QUrl();
}

FeedUpdater::~FeedUpdater() = default;

// Calling start again does nothing. Until start runs, canCheck_ stays false, so checkForUpdates
// returns at once.
void FeedUpdater::start() {
    if (started_) return;
    started_ = true;
    setCanCheck(!feed_.isEmpty());
}

// Emits even when the value is unchanged; each emission makes the view model read the value again.
void FeedUpdater::setCanCheck(bool value) {
    canCheck_.store(value);
    emit canCheckForUpdatesChanged();
}

void FeedUpdater::checkForUpdates() {
    // Turning the flag off before the request makes a second trigger return here while a reply is
    // pending. The transfer timeout is in milliseconds, so a stalled transfer is given up after 30
    // seconds.
    if (!canCheck_.load()) return;
    setCanCheck(false);
    if (!network_) network_ = new QNetworkAccessManager(this);
    QNetworkRequest request(feed_);
    request.setTransferTimeout(30000);
    QNetworkReply* reply = network_->get(request);
    connect(reply, &QNetworkReply::finished, this, [this, reply] {
        // deleteLater keeps the reply usable for the rest of this handler.
        reply->deleteLater();
        // With no HTTP status the attribute reads as 0, which fails the 200 to 299 range and
        // counts as a failure.
        const auto status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (reply->error() != QNetworkReply::NoError || status < 200 || status > 299) {
            const auto reason = reply->error() != QNetworkReply::NoError
                                    ? reply->errorString().toStdString()
                                    : "HTTP status " + std::to_string(status);
            finish({UpdateCheckOutcome::Kind::failed, "Could not check for updates: " + reason});
            return;
        }
        const auto body = reply->readAll().toStdString();
        // Parsing without exceptions yields a discarded value for a malformed body, which is not
        // an object, so order stays empty.
        const auto json = nlohmann::json::parse(body, nullptr, false);
        std::optional<int> order;
        std::string latest;
        if (json.is_object() && json.contains("version") && json["version"].is_string()) {
            latest = json["version"].get<std::string>();
            order = compareVersions(currentVersion_, latest);
        }
        // This is also reached when currentVersion_ itself does not parse. An equal version, or a
        // running version newer than the feed's, reports up to date.
        if (!order) {
            finish(
                {UpdateCheckOutcome::Kind::failed, "Could not check for updates: the feed is not readable."});
        } else if (*order < 0) {
            finish({UpdateCheckOutcome::Kind::newerVersion,
                    "Quaverloom " + latest + " is available. You have " + currentVersion_ + "."});
        } else {
            finish({UpdateCheckOutcome::Kind::upToDate,
                    "Quaverloom " + currentVersion_ + " is the newest version available."});
        }
    });
}

// Checking is turned back on first, so a handler of checkFinished, or the presenter, can start
// another check. The default presenter blocks until the box is closed.
void FeedUpdater::finish(UpdateCheckOutcome outcome) {
    setCanCheck(true);
    emit checkFinished(outcome);
    presenter_(outcome);
}

UpdaterController::UpdaterController(std::unique_ptr<Updater> updater, std::function<void(Updater&)> start)
    : updater_(std::move(updater)) {
    // With no start function the updater is never started, so a FeedUpdater stays unable to check.
    if (start) start(*updater_);
}

// The direct connection runs the handler on whatever thread emits the signal.
CheckForUpdatesViewModel::CheckForUpdatesViewModel(Updater& updater, QObject* parent)
    : QObject(parent)
    , updater_(updater) {
    // The handler only schedules; the value is read on the main thread when the block runs.
    observation_ = connect(
        &updater_, &Updater::canCheckForUpdatesChanged, this, [this] { scheduleRead(); },
        Qt::DirectConnection);
    // The mirrored value stays false until this first queued read runs.
    scheduleRead(); // the initial value
}

void CheckForUpdatesViewModel::scheduleRead() {
    // If the view model is destroyed before the queued call runs, the QPointer goes null and the
    // call does nothing.
    QPointer<CheckForUpdatesViewModel> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (!self) return;
            self->canCheckForUpdates_ = self->updater_.canCheckForUpdates();
            emit self->canCheckForUpdatesChanged();
        },
        Qt::QueuedConnection);
}

// The action starts disabled until the view model's first read arrives. Triggering it calls
// checkForUpdates, which ignores the call while no check can start.
CheckForUpdatesView::CheckForUpdatesView(CheckForUpdatesViewModel& viewModel, QObject* parent)
    : QAction(QStringLiteral("Check for Updates\u2026"), parent)
    , viewModel_(viewModel) {
    setMenuRole(QAction::ApplicationSpecificRole);
    setEnabled(viewModel_.canCheckForUpdates());
    connect(&viewModel_, &CheckForUpdatesViewModel::canCheckForUpdatesChanged, this,
            [this] { setEnabled(viewModel_.canCheckForUpdates()); });
    connect(this, &QAction::triggered, this, [this] { viewModel_.updater().checkForUpdates(); });
}

} // namespace qv
