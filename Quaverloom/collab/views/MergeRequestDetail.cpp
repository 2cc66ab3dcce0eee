/*
 * Shows one merge request in a dialog: its header, description, owner actions, closed state and
 * comments, plus a composer for new comments. All state lives in model_. Each action asks the
 * model to begin, calls refresh, sends the request through client_ and settle, hands the answer or
 * error back to the model, and refreshes again. refresh is the one place that pushes model state
 * into widgets: it picks the stacked page, rebuilds section and comment widgets from scratch on
 * the loaded page, and syncs the comment editor and the reject sheet. syncing_ is set for the
 * whole of refresh, so widget signals it causes are not written back into the model.
 */
#include "collab/views/MergeRequestDetail.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "collab/views/CollabWidgets.h"
#include "collab/views/CommentView.h"
#include "collab/MergeRequestClient.h"
#include "collab/views/MergeRequestList.h"
#include "collab/views/MergeRequestLook.h"
#include "collab/views/RejectSheet.h"
#include "async/Async.h"
#include "ui/Symbols.h"
#include "ui/UserText.h"

namespace qv {

namespace {

// Shared tints: green marks the target branch chip and Approve, red marks Reject, and blue marks
// the source branch chip and Send.
const QColor green(52, 199, 89);
const QColor red(255, 59, 48);
const QColor blue(0, 122, 255);

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QPixmap paperPlane(int size, const QColor& colour) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    const double w = size;
    // The Send icon is a single filled four-corner shape on a transparent square, with corners at
    // fractions of `size`; for size 16 the first corner is at (1.28, 7.2).
    p.drawPolygon(QPolygonF({QPointF(w * 0.08, w * 0.45), QPointF(w * 0.92, w * 0.1), QPointF(w * 0.6, w * 0.92),
                             QPointF(w * 0.45, w * 0.58)}));
    return pixmap;
}

// Widgets that leave the sheet go at once from its tree (so nothing finds them any more) and are freed
// later (one of them may be the button whose click is being handled).
void clear(QVBoxLayout* layout) {
    // Takes items from the front until the layout is empty. Deleting the item frees only the
    // layout entry; the widget itself goes through deleteLater.
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->setParent(nullptr);
            w->deleteLater();
        }
        delete item;
    }
}

QString tintedButton(const QColor& colour, bool prominent) {
    // Prominent buttons show white text on a solid colour and a lighter background when disabled.
    // Other buttons use the colour as text over a faint tint of itself.
    if (prominent)
        return QStringLiteral("QPushButton { color: white; background: %1; border-radius: 6px; padding: 5px 12px; }"
                              " QPushButton:disabled { background: %2; }")
            .arg(colour.name(), colour.lighter(150).name());
    // Each arg call fills the lowest remaining placeholder. For red (255, 59, 48) the background
    // becomes rgba(255,59,48,38), and the disabled text colour comes from red.lighter(150).
    return QStringLiteral("QPushButton { color: %1; background: rgba(%2,%3,%4,38); border-radius: 6px;"
                          " padding: 5px 12px; } QPushButton:disabled { color: %5; }")
        .arg(colour.name())
        .arg(colour.red())
        .arg(colour.green())
        .arg(colour.blue())
        .arg(colour.lighter(150).name());
}

QLabel* secondaryLabel(const QString& text, TextStyle style, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    applyTextStyle(label, style);
    secondaryText(label);
    return label;
}

} // namespace

MergeRequestDetailSheet::MergeRequestDetailSheet(Uuid songID, Uuid mergeRequestID, bool isOwner,
                                                 MergeRequestClient& client,
                                                 std::function<void(const MergeRequest&)> onStatusChange,
                                                 std::function<void(const ApprovedMergeInfo&)> onApproveMerge,
                                                 Clock clock, QWidget* parent)
    : QDialog(parent)
    , model_(songID, mergeRequestID, isOwner)
    , client_(client)
    , onStatusChange_(std::move(onStatusChange))
    , onApproveMerge_(std::move(onApproveMerge))
    , clock_(clock ? std::move(clock) : Clock([] { return Date::now(); })) {
    // Read from UnmarkedMerges once, keyed by song and the request id as text. approve removes the
    // entry when the server reports the request closed.
    model_.mergedHereUnmarked = UnmarkedMerges::contains(songID, mergeRequestID.toString());
    setObjectName(QStringLiteral("mergeRequestDetail"));
    setWindowTitle(QStringLiteral("Merge Request"));
    setMinimumSize(500, 500);
    auto* outer = new QVBoxLayout(this);
    auto* toolbar = new QHBoxLayout();
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    done->setObjectName(QStringLiteral("detailDone"));
    done->setAutoDefault(false);
    connect(done, &QPushButton::clicked, this, &QDialog::reject);
    toolbar->addWidget(done);
    toolbar->addStretch();
    auto* title = plainLabel(QStringLiteral("Merge Request"), this);
    applyTextStyle(title, TextStyle::headline);
    toolbar->addWidget(title);
    toolbar->addStretch();
    // Spacing as wide as Done balances the row so the title sits in the middle.
    toolbar->addSpacing(done->sizeHint().width());
    outer->addLayout(toolbar);
    stack_ = new QStackedLayout();
    outer->addLayout(stack_, 1);

    // The order of pages in the stack does not matter, because refresh selects pages by widget.
    const auto pages = addLoadPages(stack_, this, QStringLiteral("Loading..."), QStringLiteral("detailError"),
                                    QStringLiteral("detailRetry"));
    loadingPage_ = pages.loading;
    errorPage_ = pages.error;
    errorText_ = pages.errorText;
    connect(pages.retry, &QPushButton::clicked, this, [this] { load(); });
    emptyPage_ = new QWidget(this);
    stack_->addWidget(emptyPage_);

    auto* scroll = new QScrollArea(this);
    // A resizable body follows the viewport's width, so wrapping labels wrap to it. The always-on
    // vertical bar keeps that width from changing when the content grows past the view.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    contentPage_ = scroll;
    // body_ is the parent of every section and comment card that the rebuilds create.
    auto* body = body_ = new QWidget(scroll);
    auto* column = new QVBoxLayout(body);
    column->setSpacing(16);
    // sections_ and comments_ are emptied and refilled on each refresh of the loaded page; the
    // heading, divider and composer around them are built only once, here.
    sections_ = new QVBoxLayout();
    sections_->setSpacing(16);
    column->addLayout(sections_);
    auto* divider = new QFrame(body);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);

    auto* commentsGroup = new QVBoxLayout();
    commentsGroup->setSpacing(12);
    commentsHeading_ = plainLabel(QString(), body);
    commentsHeading_->setObjectName(QStringLiteral("commentsHeading"));
    applyTextStyle(commentsHeading_, TextStyle::headline);
    commentsGroup->addWidget(commentsHeading_);
    comments_ = new QVBoxLayout();
    comments_->setSpacing(12);
    commentsGroup->addLayout(comments_);

    auto* composer = new QVBoxLayout();
    composer->setSpacing(8);
    composer->addWidget(secondaryLabel(QStringLiteral("Add a comment"), TextStyle::subheadline, body));
    auto* row = new QHBoxLayout();
    row->setSpacing(8);
    commentEditor_ = new QPlainTextEdit(body);
    commentEditor_->setObjectName(QStringLiteral("commentEditor"));
    commentEditor_->setAccessibleName(QStringLiteral("Add a comment"));
    commentEditor_->setMinimumHeight(60);
    commentEditor_->setMaximumHeight(120);
    row->addWidget(commentEditor_, 1, Qt::AlignTop);
    send_ = new BusyButton(QString(), body);
    send_->setObjectName(QStringLiteral("sendComment"));
    send_->setAccessibleName(QStringLiteral("Send"));
    send_->setToolTip(QStringLiteral("Send"));
    send_->setAutoDefault(false);
    send_->setIcon(QIcon(paperPlane(16, Qt::white)));
    send_->setStyleSheet(tintedButton(blue, true));
    row->addWidget(send_, 0, Qt::AlignTop);
    composer->addLayout(row);
    commentError_ = plainLabel(QString(), body);
    commentError_->setObjectName(QStringLiteral("commentError"));
    commentError_->setWordWrap(true);
    commentError_->setStyleSheet(QStringLiteral("color: #d70015;"));
    composer->addWidget(commentError_);
    commentsGroup->addLayout(composer);
    column->addLayout(commentsGroup);
    column->addStretch();
    scroll->setWidget(body);
    stack_->addWidget(contentPage_);

    connect(commentEditor_, &QPlainTextEdit::textChanged, this, [this] {
        // Ignores the change refresh makes with setPlainText. Typed text goes only into the model
        // and Send's enabled state, without a full refresh that would rebuild the page.
        if (syncing_) return;
        model_.newComment = commentEditor_->toPlainText().toStdString();
        send_->setEnabled(model_.canSendComment());
    });
    connect(send_, &QPushButton::clicked, this, [this] { sendComment(); });

    // The first load starts as soon as the sheet is built.
    load();
}

void MergeRequestDetailSheet::load() {
    // The generation is captured by both handlers and handed back to the model with the result.
    // Pressing Retry starts a new load while an earlier one may still answer.
    const unsigned generation = model_.beginLoad();
    refresh();
    settle(
        client_.getMergeRequest(model_.songID(), model_.mergeRequestID()), this,
        [this, generation](const MergeRequestWithComments& answer) {
            model_.loadSucceeded(generation, answer);
            refresh();
        },
        [this, generation](std::exception_ptr error) {
            model_.loadFailed(generation, describeError(error));
            refresh();
        });
}

void MergeRequestDetailSheet::approve() {
    // Does nothing when the model refuses to start an approval.
    if (!model_.beginApproval()) return;
    refresh();
    // Rejected or merged elsewhere since it was loaded, the request must not reach the merge.
    settle(
        client_.getMergeRequest(model_.songID(), model_.mergeRequestID()), this,
        [this](const MergeRequestWithComments& answer) {
            const auto check = model_.approvalChecked(answer);
            // Closed on the server: a merge made here has nothing left to be marked.
            if (check.closed) UnmarkedMerges::remove(model_.songID(), model_.mergeRequestID().toString());
            // refresh runs before either callback, so the sheet already shows the checked state
            // when the opener is told.
            refresh();
            if (check.closed && onStatusChange_) onStatusChange_(*check.closed);
            if (check.approve && onApproveMerge_) onApproveMerge_(*check.approve);
        },
        [this](std::exception_ptr error) {
            model_.approvalCheckFailed(describeError(error));
            refresh();
        });
}

void MergeRequestDetailSheet::showRejectSheet() {
    // These are the same conditions that enable the Reject button, so a click from a panel that
    // has gone stale is ignored.
    if (!model_.showsOwnerPanel() || !model_.ownerButtonsEnabled()) return;
    model_.openRejectSheet();
    refresh();
}

void MergeRequestDetailSheet::sendReject() {
    const auto reason = model_.beginReject();
    // No reason back from the model means there is nothing to send.
    if (!reason) return;
    refresh();
    settle(
        client_.rejectMergeRequest(model_.songID(), model_.mergeRequestID(), *reason), this,
        [this] {
            // The model gets the current time and a fresh random id along with the success. It
            // returns an updated request only when it has one to report.
            const auto updated = model_.rejectSucceeded(clock_(), Uuid::random());
            refresh();
            if (updated && onStatusChange_) onStatusChange_(*updated);
        },
        [this](std::exception_ptr error) {
            // The log receives the diagnostic text, while the sheet shows the described error.
            logger_.error([&] { return "Failed to reject: " + diagnosticText(error); });
            model_.rejectFailed("Failed to reject: " + describeError(error));
            refresh();
        });
}

void MergeRequestDetailSheet::sendComment() {
    // beginComment returns the text to send, or nothing when no comment may be sent now.
    const auto content = model_.beginComment();
    if (!content) return;
    refresh();
    settle(
        client_.addComment(model_.songID(), model_.mergeRequestID(), *content), this,
        [this](const MergeRequestComment& comment) {
            model_.commentSucceeded(comment);
            refresh();
        },
        [this](std::exception_ptr error) {
            logger_.error([&] { return "Failed to add comment: " + diagnosticText(error); });
            model_.commentFailed("Failed to add comment: " + describeError(error));
            refresh();
        });
}

void MergeRequestDetailSheet::refresh() {
    syncing_ = true;
    switch (model_.page()) {
    case MergeRequestDetailModel::Page::loading: stack_->setCurrentWidget(loadingPage_); break;
    case MergeRequestDetailModel::Page::error:
        errorText_->setText(qs(*model_.error()));
        stack_->setCurrentWidget(errorPage_);
        break;
    case MergeRequestDetailModel::Page::empty: stack_->setCurrentWidget(emptyPage_); break;
    case MergeRequestDetailModel::Page::loaded:
        // Sections and comment cards are rebuilt on every refresh of the loaded page, including a
        // refresh caused by a button inside them, which is why clear defers freeing.
        rebuildSections();
        rebuildComments();
        stack_->setCurrentWidget(contentPage_);
        break;
    }

    // The text is set only when it differs, since setPlainText moves the cursor to the start and
    // clears the editor's undo history.
    if (commentEditor_->toPlainText().toStdString() != model_.newComment)
        commentEditor_->setPlainText(qs(model_.newComment));
    send_->setBusy(model_.isSubmittingComment());
    send_->setEnabled(model_.canSendComment());
    commentError_->setText(qs(model_.commentError().value_or("")));
    commentError_->setVisible(model_.commentError().has_value());

    // The reject sheet is made on first use and then kept. Its callbacks feed the model and
    // refresh.
    if (model_.showingRejectSheet()) {
        if (!rejectSheet_) {
            rejectSheet_ = new RejectMergeRequestSheet(this);
            rejectSheet_->onReasonChanged = [this](const std::string& reason) {
                // Reasons echoed back by setReason during refresh are ignored.
                if (!syncing_) model_.rejectReason = reason;
            };
            rejectSheet_->onReject = [this] { sendReject(); };
            // Cancel and dismissal go to different model calls.
            rejectSheet_->onCancel = [this] {
                model_.cancelRejectSheet();
                refresh();
            };
            rejectSheet_->onDismiss = [this] {
                model_.dismissRejectSheet();
                refresh();
            };
        }
        rejectSheet_->setReason(model_.rejectReason);
        rejectSheet_->setSubmitting(model_.isRejecting());
        rejectSheet_->setError(model_.rejectError());
        if (!rejectSheet_->isVisible()) rejectSheet_->open();
    } else if (rejectSheet_) {
        // A hidden sheet is still synced, so it shows the current state when it opens again.
        rejectSheet_->setReason(model_.rejectReason);
        rejectSheet_->setSubmitting(model_.isRejecting());
        rejectSheet_->setError(model_.rejectError());
        rejectSheet_->hide();
    }
    syncing_ = false;
}

void MergeRequestDetailSheet::rebuildSections() {
    clear(sections_);
    const auto& request = *model_.mergeRequest();
    auto* body = body_;
    // Sections go in a fixed order: header, description when shown, owner panel, closed banner,
    // then approval notice.
    sections_->addWidget(header(request, body));
    if (model_.showsDescription()) {
        auto* panel = new RoundedPanel(QColor(128, 128, 128, 13), 12, body);
        panel->setObjectName(QStringLiteral("descriptionSection"));
        auto* column = new QVBoxLayout(panel);
        column->setSpacing(8);
        auto* heading = plainLabel(QStringLiteral("Description"), panel);
        applyTextStyle(heading, TextStyle::headline);
        column->addWidget(heading);
        auto* text = new WrappingLabel(qs(*request.description), panel);
        text->setObjectName(QStringLiteral("detailDescription"));
        applyTextStyle(text, TextStyle::body);
        secondaryText(text);
        column->addWidget(text);
        sections_->addWidget(panel);
    }
    if (model_.showsOwnerPanel()) sections_->addWidget(ownerPanel(body));
    if (model_.showsClosedBanner()) sections_->addWidget(closedBanner(request, body));
    if (const auto& notice = model_.approvalNotice()) {
        auto* label = new WrappingLabel(qs(*notice), body);
        label->setObjectName(QStringLiteral("approvalNotice"));
        applyTextStyle(label, TextStyle::subheadline, QFont::Medium);
        label->setStyleSheet(QStringLiteral("color: #d70015;"));
        sections_->addWidget(label);
    }
}

QWidget* MergeRequestDetailSheet::header(const MergeRequest& request, QWidget* parent) {
    const auto look = statusLook(request.status);
    auto* panel = new RoundedPanel(QColor(128, 128, 128, 13), 12, parent);
    panel->setObjectName(QStringLiteral("detailHeader"));
    auto* column = new QVBoxLayout(panel);
    column->setSpacing(8);

    auto* titleRow = new QHBoxLayout();
    auto* icon = new QLabel(panel);
    icon->setObjectName(QStringLiteral("detailStatusIcon"));
    icon->setPixmap(statusIcon(request.status, 24));
    titleRow->addWidget(icon, 0, Qt::AlignVCenter);
    auto* title = new WrappingLabel(qs(request.title), panel);
    title->setObjectName(QStringLiteral("detailTitle"));
    applyTextStyle(title, TextStyle::title2, QFont::Bold);
    titleRow->addWidget(title, 1, Qt::AlignVCenter);
    // The status badge takes its text and colour from statusLook.
    auto* badge = colourChip(look.text, look.colour, 8, panel);
    badge->setObjectName(QStringLiteral("detailStatusBadge"));
    applyTextStyle(badge, TextStyle::subheadline, QFont::Medium);
    titleRow->addWidget(badge, 0, Qt::AlignVCenter);
    column->addLayout(titleRow);

    auto* branches = new QHBoxLayout();
    branches->setSpacing(8);
    auto* source = colourChip(qs(request.sourceBranch), blue, 6, panel);
    source->setObjectName(QStringLiteral("detailSourceBranch"));
    applyTextStyle(source, TextStyle::subheadline);
    branches->addWidget(source);
    branches->addWidget(secondaryLabel(QStringLiteral("→"), TextStyle::subheadline, panel));
    auto* target = colourChip(qs(request.targetBranch), green, 6, panel);
    target->setObjectName(QStringLiteral("detailTargetBranch"));
    applyTextStyle(target, TextStyle::subheadline);
    branches->addWidget(target);
    branches->addStretch();
    column->addLayout(branches);

    auto* author = new QHBoxLayout();
    author->setSpacing(8);
    // The avatar appears only when authorPicture passes isPictureAddress, and the name only when
    // one is present.
    if (isPictureAddress(request.authorPicture))
        author->addWidget(new PictureAvatar(request.authorPicture, 24, panel), 0, Qt::AlignVCenter);
    if (request.authorName) {
        auto* name = new ElidedLabel(qs(*request.authorName), panel);
        name->setObjectName(QStringLiteral("detailAuthor"));
        applyTextStyle(name, TextStyle::subheadline);
        author->addWidget(name, 0, Qt::AlignVCenter);
    }
    // The age is measured against clock_ at the time of this rebuild.
    auto* opened = secondaryLabel(qs("opened " + relativeTimeText(request.createdAt, clock_())),
                                  TextStyle::subheadline, panel);
    opened->setObjectName(QStringLiteral("detailOpened"));
    author->addWidget(opened, 0, Qt::AlignVCenter);
    author->addStretch();
    column->addLayout(author);
    return panel;
}

QWidget* MergeRequestDetailSheet::ownerPanel(QWidget* parent) {
    auto* panel = new RoundedPanel(QColor(52, 199, 89, 13), 12, parent);
    panel->setObjectName(QStringLiteral("ownerPanel"));
    auto* column = new QVBoxLayout(panel);
    column->setSpacing(12);
    auto* heading = plainLabel(QStringLiteral("Merge"), panel);
    applyTextStyle(heading, TextStyle::headline);
    column->addWidget(heading);
    auto* explain = new WrappingLabel(qs(model_.mergeExplanation()), panel);
    explain->setObjectName(QStringLiteral("mergeExplanation"));
    applyTextStyle(explain, TextStyle::caption);
    secondaryText(explain);
    column->addWidget(explain);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    // A single & in a button label marks a keyboard shortcut, so each & is doubled to show
    // literally: "A & B" becomes "A && B" and displays as "A & B".
    auto* approve = new QPushButton(QIcon(symbolPixmap(Symbol::checkmarkCircleFill, 16, QColor(20, 110, 45))),
                                    qs(model_.approveButtonText()).replace(QLatin1Char('&'), QStringLiteral("&&")),
                                    panel);
    approve->setObjectName(QStringLiteral("approveMerge"));
    approve->setAutoDefault(false);
    approve->setStyleSheet(tintedButton(green, true));
    // Both owner buttons follow ownerButtonsEnabled, which is the same check showRejectSheet
    // makes.
    approve->setEnabled(model_.ownerButtonsEnabled());
    // this-> is needed because the local button named approve hides the member function.
    connect(approve, &QPushButton::clicked, this, [this] { this->approve(); });
    buttons->addWidget(approve);
    auto* reject = new QPushButton(QIcon(symbolPixmap(Symbol::xmarkCircleFill, 16, red)), QStringLiteral("Reject"),
                                   panel);
    reject->setObjectName(QStringLiteral("rejectMerge"));
    reject->setAutoDefault(false);
    reject->setStyleSheet(tintedButton(red, false));
    reject->setEnabled(model_.ownerButtonsEnabled());
    connect(reject, &QPushButton::clicked, this, [this] { showRejectSheet(); });
    buttons->addWidget(reject);
    buttons->addStretch();
    column->addLayout(buttons);
    // A rejection that failed after its sheet was put away is still told here.
    if (model_.rejectError() && !model_.showingRejectSheet()) {
        auto* failed = plainLabel(qs(*model_.rejectError()), panel);
        failed->setObjectName(QStringLiteral("ownerPanelError"));
        failed->setWordWrap(true);
        failed->setStyleSheet(QStringLiteral("color: #d70015;"));
        column->addWidget(failed);
    }
    return panel;
}

QWidget* MergeRequestDetailSheet::closedBanner(const MergeRequest& request, QWidget* parent) {
    // Any status other than rejected is shown as merged, in green.
    const bool rejected = request.status == MergeRequestStatus::rejected;
    auto* panel = new RoundedPanel(rejected ? QColor(255, 59, 48, 26) : QColor(52, 199, 89, 26), 12, parent);
    panel->setObjectName(QStringLiteral("closedBanner"));
    auto* row = new QHBoxLayout(panel);
    row->setSpacing(8);
    auto* icon = new QLabel(panel);
    icon->setPixmap(statusIcon(request.status, 16));
    row->addWidget(icon);
    auto* label = plainLabel(rejected ? QStringLiteral("Rejected") : QStringLiteral("Merged"), panel);
    label->setObjectName(QStringLiteral("closedLabel"));
    applyTextStyle(label, TextStyle::subheadline, QFont::Medium);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, rejected ? red : green);
    label->setPalette(p);
    row->addWidget(label);
    // The closing time is measured against clock_ at this rebuild.
    auto* when = secondaryLabel(qs(relativeTimeText(*request.closedAt, clock_())), TextStyle::subheadline, panel);
    when->setObjectName(QStringLiteral("closedTime"));
    row->addWidget(when);
    row->addStretch();
    return panel;
}

void MergeRequestDetailSheet::rebuildComments() {
    clear(comments_);
    const auto& comments = model_.comments();
    // The heading counts the comments; for example, three comments give "Comments (3)".
    commentsHeading_->setText(QStringLiteral("Comments (%1)").arg(comments.size()));
    auto* body = body_;
    if (comments.empty()) {
        auto* none = secondaryLabel(QStringLiteral("No comments yet"), TextStyle::subheadline, body);
        none->setObjectName(QStringLiteral("noComments"));
        none->setContentsMargins(0, 8, 0, 8);
        comments_->addWidget(none);
        return;
    }
    // All cards share one instant so their ages agree with each other.
    const Date now = clock_();
    for (const auto& comment : comments)
        comments_->addWidget(new CommentView(comment, now, body));
}

} // namespace qv
