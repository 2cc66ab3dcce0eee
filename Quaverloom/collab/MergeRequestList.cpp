/*
 * Shows one song's merge requests in a dialog, split between an open tab and a closed tab. The
 * constructor builds a toolbar and a stacked layout with loading, error and list pages, then
 * starts the first load. refresh picks the page from isLoading_ and error_, and on the list page
 * it rebuilds every row from MergeRequestListState each time it runs. Loads are tagged with a
 * generation, so only the latest answer is shown. Changes made in other windows arrive through
 * mergeRequestCreated and statusChanged, which edit the state and then refresh.
 */
#include "collab/MergeRequestList.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTabBar>

#include <cmath>

#include "collab/MergeRequestClient.h"
#include "net/Async.h"
#include "collab/CollabWidgets.h"
#include "ui/Symbols.h"

namespace qv {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The background is the same colour at alpha 38 out of 255, and radius sets the corner rounding in
// pixels.
QLabel* chip(const QString& text, const QColor& colour, int radius, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: rgba(%2,%3,%4,38); border-radius: %5px;"
                                        " padding: 2px 6px; }")
                             .arg(colour.name())
                             .arg(colour.red())
                             .arg(colour.green())
                             .arg(colour.blue())
                             .arg(radius));
    return label;
}

struct StatusLook {
    Symbol symbol;
    QColor colour;
    const char* text;
};

// Maps each status to its icon, colour and badge text. The trailing return covers values outside
// the enum and looks the same as open.
StatusLook lookOf(MergeRequestStatus status) {
    switch (status) {
    case MergeRequestStatus::open: return {Symbol::branchMerge, QColor(0, 122, 255), "Open"};
    case MergeRequestStatus::merged: return {Symbol::checkmarkCircleFill, QColor(52, 199, 89), "Merged"};
    case MergeRequestStatus::rejected: return {Symbol::xmarkCircleFill, QColor(255, 59, 48), "Rejected"};
    }
    return {Symbol::branchMerge, QColor(0, 122, 255), "Open"};
}

} // namespace

std::string relativeTimeText(Date then, Date now) {
    // A non-finite difference, such as one involving NaN or infinity, gives empty text; a negative
    // one is a time in the future.
    const double seconds = now.secondsSince2001 - then.secondsSince2001;
    if (!std::isfinite(seconds)) return "";
    const bool future = seconds < 0;
    const double s = std::fabs(seconds);
    struct Unit {
        double seconds;
        const char* one;
        const char* many;
    };
    // Units are ordered largest first, and the first unit the span reaches is used. For example,
    // 90000 s is below a week but at least a day, so floor(90000 / 86400) = 1 gives "1 day ago". A
    // span of -120 s gives "in 2 min.".
    static constexpr Unit units[] = {{365.25 * 86400, "yr.", "yr."}, {30.44 * 86400, "mo.", "mo."},
                                     {7 * 86400, "wk.", "wk."},       {86400, "day", "days"},
                                     {3600, "hr.", "hr."},            {60, "min.", "min."},
                                     {1, "sec.", "sec."}};
    for (const auto& unit : units) {
        // Skips every unit larger than the span except the one-second unit. A span under a second
        // therefore still gives text, for example 0.4 s gives "0 sec. ago", and the final return
        // is not reached for finite spans.
        if (s < unit.seconds && unit.seconds > 1) continue;
        const auto count = static_cast<long long>(std::floor(s / unit.seconds));
        const std::string text = std::to_string(count) + " " + (count == 1 ? unit.one : unit.many);
        return future ? "in " + text : text + " ago";
    }
    return "";
}

// Both filters keep the list's order, and together they split it by isClosed with no request in
// both.
std::vector<MergeRequest> MergeRequestListState::openMergeRequests() const {
    std::vector<MergeRequest> out;
    for (const auto& r : mergeRequests)
        if (!isClosed(r.status)) out.push_back(r);
    return out;
}

std::vector<MergeRequest> MergeRequestListState::closedMergeRequests() const {
    std::vector<MergeRequest> out;
    for (const auto& r : mergeRequests)
        if (isClosed(r.status)) out.push_back(r);
    return out;
}

// A new request goes to the front, so it heads the open tab ahead of the loaded order.
void MergeRequestListState::insertCreated(MergeRequest request) {
    mergeRequests.insert(mergeRequests.begin(), std::move(request));
}

// Matches by id and replaces only the first match; an id that is not in the list changes nothing.
void MergeRequestListState::replace(const MergeRequest& updated) {
    for (auto& r : mergeRequests)
        if (r.id == updated.id) {
            r = updated;
            return;
        }
}

// Without a client, one is created with this window as its parent. Without a clock, Date::now is
// used, so the row times follow the current time on each refresh.
MergeRequestListWindow::MergeRequestListWindow(Uuid songID, bool isOwner, MergeRequestClient* client, Clock clock,
                                               QWidget* parent)
    : QDialog(parent)
    , songID_(songID)
    , isOwner_(isOwner)
    , client_(client ? client : new MergeRequestClient(nullptr, this))
    , clock_(clock ? std::move(clock) : Clock([] { return Date::now(); })) {
    setObjectName(QStringLiteral("mergeRequestList"));
    setWindowTitle(QStringLiteral("Merge Requests"));
    setMinimumSize(500, 450);
    auto* outer = new QVBoxLayout(this);
    auto* toolbar = new QHBoxLayout();
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("mergeRequestsDone"));
    // Done closes the dialog through reject, so its result is always rejected.
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    toolbar->addWidget(done);
    toolbar->addStretch();
    auto* add = new QPushButton(QIcon(symbolPixmap(Symbol::plus, 14, palette().color(QPalette::ButtonText))),
                                QStringLiteral("New"), this);
    add->setObjectName(QStringLiteral("mergeRequestsNew"));
    connect(add, &QPushButton::clicked, this, [this] {
        // When onNew is unset, the New button does nothing.
        if (onNew) onNew();
    });
    toolbar->addWidget(add);
    outer->addLayout(toolbar);
    stack_ = new QStackedLayout();
    outer->addLayout(stack_, 1);

    const auto pages = addLoadPages(stack_, this, QStringLiteral("Loading..."), QStringLiteral("mergeRequestsError"),
                                    QStringLiteral("mergeRequestsRetry"));
    loadingPage_ = pages.loading;
    errorPage_ = pages.error;
    errorText_ = pages.errorText;
    // Retry starts a fresh load with a new generation.
    connect(pages.retry, &QPushButton::clicked, this, [this] { loadMergeRequests(); });

    listPage_ = new QWidget(this);
    auto* list = new QVBoxLayout(listPage_);
    list->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabBar(listPage_);
    tabs_->setObjectName(QStringLiteral("mergeRequestTabs"));
    tabs_->setAccessibleName(QStringLiteral("Status"));
    // Both tabs start with no text; refresh fills in their counts, and changing the tab rebuilds
    // the rows.
    tabs_->addTab(QString());
    tabs_->addTab(QString());
    tabs_->setExpanding(true);
    connect(tabs_, &QTabBar::currentChanged, this, [this] { refresh(); });
    list->addWidget(tabs_);
    auto* scroll = new QScrollArea(listPage_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget(scroll);
    rows_ = new QVBoxLayout(body);
    scroll->setWidget(body);
    list->addWidget(scroll, 1);
    stack_->addWidget(listPage_);

    // The first refresh lays out the page before the load has started.
    refresh();
    loadMergeRequests();
}

int MergeRequestListWindow::selectedTab() const {
    return tabs_->currentIndex();
}

void MergeRequestListWindow::setSelectedTab(int tab) {
    // Any value other than 0 selects the closed tab.
    tabs_->setCurrentIndex(tab == 0 ? 0 : 1);
}

void MergeRequestListWindow::loadMergeRequests() {
    // A new generation is taken before sending. Both handlers compare it with generation_, so an
    // answer from an older load, such as one still pending when Retry is pressed, is ignored.
    const unsigned generation = ++generation_;
    isLoading_ = true;
    error_.reset();
    refresh();
    settle(
        client_->listMergeRequests(songID_), this,
        [this, generation](const std::vector<MergeRequest>& list) {
            if (generation != generation_) return;
            // The whole list is replaced by the server's, which drops earlier local inserts and
            // updates.
            state_.mergeRequests = list;
            isLoading_ = false;
            refresh();
        },
        [this, generation](std::exception_ptr error) {
            if (generation != generation_) return;
            error_ = describeError(error);
            isLoading_ = false;
            refresh();
        });
}

void MergeRequestListWindow::mergeRequestCreated(MergeRequest request) {
    state_.insertCreated(std::move(request));
    refresh();
}

void MergeRequestListWindow::statusChanged(const MergeRequest& updated) {
    state_.replace(updated);
    refresh();
}

QWidget* MergeRequestListWindow::row(const MergeRequest& request, QWidget* parent) {
    const auto look = lookOf(request.status);
    auto* row = new QWidget(parent);
    // The object name includes the request id, so each row can be found by its request.
    row->setObjectName(qs("mergeRequestRow_" + request.id.toString()));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    icon->setPixmap(symbolPixmap(look.symbol, 22, look.colour));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    auto* title = plainLabel(qs(request.title), row);
    title->setObjectName(QStringLiteral("mergeRequestTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // one line, cut at the edge
    column->addWidget(title);
    auto* branches = new QHBoxLayout();
    branches->setSpacing(4);
    branches->addWidget(chip(qs(request.sourceBranch), QColor(0, 122, 255), 4, row));
    auto* arrow = plainLabel(QStringLiteral("→"), row);
    secondaryText(arrow);
    branches->addWidget(arrow);
    branches->addWidget(chip(qs(request.targetBranch), QColor(52, 199, 89), 4, row));
    branches->addStretch();
    column->addLayout(branches);
    auto* meta = new QHBoxLayout();
    meta->setSpacing(8);
    if (request.authorName) {
        auto* author = plainLabel(qs(*request.authorName), row);
        author->setObjectName(QStringLiteral("mergeRequestAuthor"));
        secondaryText(author);
        meta->addWidget(author);
    }
    // The time is read from the clock when the row is built, so it only changes when refresh
    // rebuilds the rows.
    auto* when = plainLabel(qs(relativeTimeText(request.createdAt, clock_())), row);
    when->setObjectName(QStringLiteral("mergeRequestTime"));
    secondaryText(when);
    meta->addWidget(when);
    meta->addStretch();
    column->addLayout(meta);
    layout->addLayout(column, 1);
    auto* badge = chip(QString::fromLatin1(look.text), look.colour, 6, row);
    badge->setObjectName(QStringLiteral("mergeRequestBadge"));
    layout->addWidget(badge, 0, Qt::AlignTop);
    return row;
}

void MergeRequestListWindow::refresh() {
    // Loading wins over an error, and an error wins over the list.
    if (isLoading_) {
        stack_->setCurrentWidget(loadingPage_);
        return;
    }
    if (error_) {
        errorText_->setText(qs(*error_));
        stack_->setCurrentWidget(errorPage_);
        return;
    }
    stack_->setCurrentWidget(listPage_);
    const auto open = state_.openMergeRequests(), closed = state_.closedMergeRequests();
    // Both counts come from the full state, so both tab titles stay current even though only one
    // tab's rows are built.
    tabs_->setTabText(0, QStringLiteral("Open (%1)").arg(open.size()));
    tabs_->setTabText(1, QStringLiteral("Closed (%1)").arg(closed.size()));
    // Takes out every item, including stretches and labels. Widgets are deleted through
    // deleteLater, which waits for the event loop, so rows are not destroyed while a signal from
    // one of them is still being handled.
    while (auto* item = rows_->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    // Tab 0 shows the open list, and any other index shows the closed list.
    const bool openTab = tabs_->currentIndex() == 0;
    const auto& shown = openTab ? open : closed;
    auto* body = rows_->parentWidget();
    // An empty tab shows centred text between two stretches, with a creation hint on the open tab
    // only.
    if (shown.empty()) {
        rows_->addStretch();
        auto* line = plainLabel(openTab ? QStringLiteral("No open merge requests") : QStringLiteral("No closed merge requests"), body);
        line->setObjectName(QStringLiteral("mergeRequestsEmpty"));
        secondaryText(line);
        rows_->addWidget(line, 0, Qt::AlignHCenter);
        if (openTab) {
            auto* hint = plainLabel(QStringLiteral("Create a merge request to propose changes from one branch to another."), body);
            hint->setWordWrap(true);
            hint->setAlignment(Qt::AlignCenter);
            secondaryText(hint);
            rows_->addWidget(hint);
        }
        rows_->addStretch();
        return;
    }
    for (const auto& request : shown)
        rows_->addWidget(row(request, body));
    // The trailing stretch keeps the rows packed at the top of the scroll area.
    rows_->addStretch();
}

} // namespace qv
