/*
 * Runs a song's merge-request list dialog: a stacked layout shows a loading page, an error page
 * with Retry, or the list page with Open and Closed tabs. `loadMergeRequests` fetches through the
 * client and stores the result in `MergeRequestListState`. Every change funnels into `refresh`,
 * which picks the page and rebuilds all rows from that state: a load result, a created request, a
 * status change reported by the detail sheet, or a tab switch. A click on a row opens one
 * `MergeRequestDetailSheet` at a time. Its approval callback closes both sheets before handing the
 * request on.
 */
#include "collab/views/MergeRequestList.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTabBar>

#include <cmath>

#include "collab/MergeRequestClient.h"
#include "collab/views/MergeRequestDetail.h"
#include "collab/views/MergeRequestLook.h"
#include "async/Async.h"
#include "collab/views/CollabWidgets.h"
#include "ui/Symbols.h"

namespace qv {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// A request's row: opens its detail sheet on a click, or on Return or Space when focused.
class RequestRow : public QWidget {
public:
    RequestRow(std::function<void()> open, QWidget* parent)
        : QWidget(parent)
        , open_(std::move(open)) {
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        setAttribute(Qt::WA_Hover);
    }

protected:
    // Accepting the left press makes this widget receive the matching release, which is where the
    // row opens.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) return event->accept();
        QWidget::mousePressEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Opens only if the release falls inside the row, so pressing and then dragging off the
        // row cancels.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) return open_();
        QWidget::mouseReleaseEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)
            return open_();
        QWidget::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override {
        // Paints nothing unless hovered or focused; `WA_Hover` in the constructor is what makes
        // hover changes repaint. Focus draws a stronger tint (alpha 40) than hover alone (alpha
        // 20).
        if (!underMouse() && !hasFocus()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(128, 128, 128, hasFocus() ? 40 : 20));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    std::function<void()> open_;
};

} // namespace

std::string relativeTimeText(Date then, Date now) {
    // A NaN or infinite difference, for example from an unset date, gives an empty text rather
    // than a count.
    const double seconds = now.secondsSince2001 - then.secondsSince2001;
    if (!std::isfinite(seconds)) return "";
    const bool future = seconds < 0;
    const double s = std::fabs(seconds);
    struct Unit {
        double seconds;
        const char* one;
        const char* many;
    };
    // Units run largest first; years and months use average lengths (365.25 and 30.44 days), so
    // the counts are approximate.
    static constexpr Unit units[] = {{365.25 * 86400, "yr.", "yr."}, {30.44 * 86400, "mo.", "mo."},
                                     {7 * 86400, "wk.", "wk."},       {86400, "day", "days"},
                                     {3600, "hr.", "hr."},            {60, "min.", "min."},
                                     {1, "sec.", "sec."}};
    for (const auto& unit : units) {
        // Skips units longer than the span, but the one-second unit is never skipped, so anything
        // under a second reads "0 sec. ago". Example: 7200 s skips years through days, then gives
        // floor(7200/3600) = 2, "2 hr. ago". A span of −7200 s gives "in 2 hr.", and 129600 s
        // gives "1 day ago".
        if (s < unit.seconds && unit.seconds > 1) continue;
        const auto count = static_cast<long long>(std::floor(s / unit.seconds));
        const std::string text = std::to_string(count) + " " + (count == 1 ? unit.one : unit.many);
        return future ? "in " + text : text + " ago";
    }
    return "";
}

// Keeps server order within each tab; `isClosed` alone decides which tab a request belongs to.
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

void MergeRequestListState::insertCreated(MergeRequest request) {
    mergeRequests.insert(mergeRequests.begin(), std::move(request));
}

// Only the first request with a matching id is replaced.
void MergeRequestListState::replace(const MergeRequest& updated) {
    for (auto& r : mergeRequests)
        if (r.id == updated.id) {
            r = updated;
            return;
        }
}

// Without a client, one is created here with this dialog passed to it. The clock defaults to
// `Date::now` and drives the "ago" texts in the rows.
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
    // "Done" rejects the dialog; nothing here closes it on its own except an approval.
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    toolbar->addWidget(done);
    toolbar->addStretch();
    auto* add = new QPushButton(QIcon(symbolPixmap(Symbol::plus, 14, palette().color(QPalette::ButtonText))),
                                QStringLiteral("New"), this);
    add->setObjectName(QStringLiteral("mergeRequestsNew"));
    // "New" only notifies `onNew`; the created request comes back through `mergeRequestCreated`.
    connect(add, &QPushButton::clicked, this, [this] {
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
    // Retry runs a whole new load, which moves the page back to loading.
    connect(pages.retry, &QPushButton::clicked, this, [this] { loadMergeRequests(); });

    listPage_ = new QWidget(this);
    auto* list = new QVBoxLayout(listPage_);
    list->setContentsMargins(0, 0, 0, 0);
    tabs_ = new QTabBar(listPage_);
    tabs_->setObjectName(QStringLiteral("mergeRequestTabs"));
    tabs_->setAccessibleName(QStringLiteral("Status"));
    // Both tabs start with empty titles; `refresh` sets "Open (n)" and "Closed (n)" once the
    // counts are known.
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

    // `isLoading_` starts true, so this first `refresh` shows the loading page before any request
    // is sent.
    refresh();
    loadMergeRequests();
}

int MergeRequestListWindow::selectedTab() const {
    return tabs_->currentIndex();
}

void MergeRequestListWindow::setSelectedTab(int tab) {
    // Any index other than 0 selects the Closed tab, so the index always stays 0 or 1.
    tabs_->setCurrentIndex(tab == 0 ? 0 : 1);
}

void MergeRequestListWindow::loadMergeRequests() {
    // Each load takes a new generation number. A reply from an older load, for example one still
    // pending when Retry was pressed, fails the generation check and is dropped.
    const unsigned generation = ++generation_;
    isLoading_ = true;
    // Clearing the old error lets `refresh` show the loading page instead of the stale message.
    error_.reset();
    refresh();
    settle(
        client_->listMergeRequests(songID_), this,
        [this, generation](const std::vector<MergeRequest>& list) {
            if (generation != generation_) return;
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
    // An unknown id leaves the list unchanged, but the rows are still rebuilt.
    state_.replace(updated);
    refresh();
}

void MergeRequestListWindow::openDetail(const Uuid& mergeRequestID) {
    // While a detail sheet exists, further row clicks are ignored.
    if (detail_) return;
    detail_ = new MergeRequestDetailSheet(
        songID_, mergeRequestID, isOwner_, *client_, [this](const MergeRequest& updated) { statusChanged(updated); },
        [this](const ApprovedMergeInfo& info) {
            // The detail sheet goes, then this sheet, then the song screen merges. Nothing of this
            // sheet is touched after it closed: its owner may delete it then.
            const auto approveMerge = onApproveMerge;
            closeDetail();
            reject();
            if (approveMerge) approveMerge(info);
        },
        clock_, this);
    // Closing the sheet any other way, such as with "Done", ends in `closeDetail` through
    // `finished`.
    connect(detail_, &QDialog::finished, this, [this] { closeDetail(); });
    detail_->open();
}

MergeRequestDetailSheet* MergeRequestListWindow::detail() const {
    return detail_.data();
}

void MergeRequestListWindow::closeDetail() {
    if (!detail_) return;
    auto* detail = detail_.data();
    // The pointer is cleared and the signals are cut before hiding. That way a `finished` emitted
    // while the sheet goes cannot call back in, and a later `openDetail` is allowed.
    detail_ = nullptr;
    detail->disconnect(this);
    detail->hide();
    // Deferred deletion, because this runs from inside the sheet's own signal or callback, and the
    // sheet must outlive that call.
    detail->deleteLater();
}

QWidget* MergeRequestListWindow::row(const MergeRequest& request, QWidget* parent) {
    const auto look = statusLook(request.status);
    // The row captures only the id, so it opens the sheet by id; the sheet loads the request
    // itself.
    auto* row = new RequestRow([this, id = request.id] { openDetail(id); }, parent);
    row->setObjectName(qs("mergeRequestRow_" + request.id.toString()));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(12);
    auto* icon = new QLabel(row);
    icon->setPixmap(statusIcon(request.status, 22));
    layout->addWidget(icon, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout();
    column->setSpacing(4);
    auto* title = plainLabel(qs(request.title), row);
    title->setObjectName(QStringLiteral("mergeRequestTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    // An ignored horizontal policy lets the title shrink below its text width, so long titles are
    // clipped at the row's edge instead of widening the list.
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred); // one line, cut at the edge
    column->addWidget(title);
    auto* branches = new QHBoxLayout();
    branches->setSpacing(4);
    branches->addWidget(colourChip(qs(request.sourceBranch), QColor(0, 122, 255), 4, row));
    auto* arrow = plainLabel(QStringLiteral("→"), row);
    secondaryText(arrow);
    branches->addWidget(arrow);
    branches->addWidget(colourChip(qs(request.targetBranch), QColor(52, 199, 89), 4, row));
    branches->addStretch();
    column->addLayout(branches);
    auto* meta = new QHBoxLayout();
    meta->setSpacing(8);
    if (request.authorName) {
        auto* authorLine = new QHBoxLayout();
        authorLine->setSpacing(4);
        // The avatar is shown only when the author's picture address parses as absolute. Otherwise
        // the name stands alone.
        if (isPictureAddress(request.authorPicture))
            authorLine->addWidget(new PictureAvatar(request.authorPicture, 16, row), 0, Qt::AlignVCenter);
        auto* author = plainLabel(qs(*request.authorName), row);
        author->setObjectName(QStringLiteral("mergeRequestAuthor"));
        secondaryText(author);
        authorLine->addWidget(author);
        meta->addLayout(authorLine);
    }
    // The time text is computed once when the row is built; it changes only when the next
    // `refresh` rebuilds the rows.
    auto* when = plainLabel(qs(relativeTimeText(request.createdAt, clock_())), row);
    when->setObjectName(QStringLiteral("mergeRequestTime"));
    secondaryText(when);
    meta->addWidget(when);
    meta->addStretch();
    column->addLayout(meta);
    layout->addLayout(column, 1);
    auto* badge = colourChip(look.text, look.colour, 6, row);
    badge->setObjectName(QStringLiteral("mergeRequestBadge"));
    layout->addWidget(badge, 0, Qt::AlignTop);
    return row;
}

void MergeRequestListWindow::refresh() {
    // Loading takes precedence over an error, and an error over the list.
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
    tabs_->setTabText(0, QStringLiteral("Open (%1)").arg(open.size()));
    tabs_->setTabText(1, QStringLiteral("Closed (%1)").arg(closed.size()));
    // Empties the list layout: `takeAt(0)` returns null once it is empty. Widgets are deleted
    // later, since a row's own click may be running this. Each layout item, stretches included, is
    // deleted here.
    while (auto* item = rows_->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    const bool openTab = tabs_->currentIndex() == 0;
    const auto& shown = openTab ? open : closed;
    auto* body = rows_->parentWidget();
    // An empty tab shows a centred message between two stretches. Only the Open tab adds the hint
    // about creating a request.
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
    rows_->addStretch();
}

} // namespace qv
