/*
 * Builds the sync merge's conflict sheet over a shared view model. The sheet has a title bar with
 * Cancel, a header with both branch pills and a progress bar, a scrolling list with one card per
 * conflict (or an empty state instead), and an action bar. Each change the model announces runs
 * refresh, which rebuilds the cards when their count no longer matches, then restyles the
 * progress, the cards and the Complete button. Completing hands a copy of the set to the host and
 * holds a RunGate until the host calls setRunning(false). The destructor stops observing.
 */
#include "history/merge/ConflictResolutionView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "history/merge/MergeWidgets.h"
#include "ui/UserText.h"

namespace qv {

using namespace merge;
using Resolution = Conflict::ConflictResolution;

namespace {

// Qt style sheets take alpha from 0 to 1 here, so a tint at 0.1 yields a faint wash of that
// colour.
QString rgba(const QColor& c, double alpha) {
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(alpha);
}

QLabel* icon(std::string_view symbol, int size, const QColor& color, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(symbol, size, color));
    return label;
}

// Fills with the palette's window colour, so the header and action bar stand opaque between the
// dividers.
QFrame* windowBackground(const char* name, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QString::fromLatin1(name));
    frame->setAutoFillBackground(true);
    frame->setBackgroundRole(QPalette::Window);
    return frame;
}

// "Local" or "Remote" above the branch name in a tinted pill.
QWidget* branchLabel(const std::string& name, bool isLocal, QLabel** nameLabel, QWidget* parent) {
    auto* column = new QWidget(parent);
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    auto* caption = styled(new QLabel(isLocal ? QStringLiteral("Local") : QStringLiteral("Remote"), column), 0.85, true);
    caption->setAlignment(Qt::AlignCenter);
    v->addWidget(caption);
    auto* pill = new QFrame(column);
    pill->setObjectName(isLocal ? QStringLiteral("localBranchLabel") : QStringLiteral("remoteBranchLabel"));
    const QColor tint = tintColor(isLocal ? Tint::blue : Tint::orange);
    pill->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 6px; }")
                            .arg(pill->objectName(), rgba(tint, 0.1)));
    auto* h = new QHBoxLayout(pill);
    h->setContentsMargins(8, 4, 8, 4);
    h->setSpacing(4);
    h->addWidget(icon(isLocal ? "laptopcomputer" : "cloud", 14, QColor(60, 60, 60), pill));
    // This label goes back through the nameLabel out-parameter, so refresh can update the branch
    // name without rebuilding the pill.
    auto* shown = styled(new ElidedLabel(text(name), pill), 0.95, false, QFont::Medium);
    shown->setObjectName(QStringLiteral("branchName"));
    keepWhole(shown, 220);
    h->addWidget(shown);
    v->addWidget(pill, 0, Qt::AlignCenter);
    *nameLabel = shown;
    return column;
}

} // namespace

ConflictResolutionView::ConflictResolutionView(std::shared_ptr<ConflictResolutionViewModel> viewModel,
                                               CompleteAction onComplete, CancelAction onCancel, QWidget* parent)
    : QWidget(parent)
    , viewModel_(std::move(viewModel))
    , onComplete_(std::move(onComplete))
    , onCancel_(std::move(onCancel)) {
    setObjectName(QStringLiteral("conflictResolutionView"));
    setAccessibleName(QStringLiteral("Resolve Conflicts"));
    auto* v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);

    // Title bar with the cancellation action.
    auto* bar = new QHBoxLayout();
    bar->setContentsMargins(12, 8, 12, 8);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelConflictResolution"));
    cancel->setAutoDefault(false);
    auto* title = new QLabel(QStringLiteral("Resolve Conflicts"), this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    bar->addWidget(cancel);
    bar->addWidget(title, 1);
    // A spacer as wide as Cancel balances the bar, so the title stays centred in the window rather
    // than in the space beside the button.
    bar->addSpacing(cancel->sizeHint().width());
    v->addLayout(bar);
    v->addWidget(divider(this));

    // Header: the two branches, then the progress.
    auto* header = windowBackground("conflictHeader", this);
    auto* hv = new QVBoxLayout(header);
    hv->setContentsMargins(16, 16, 16, 16);
    hv->setSpacing(12);
    auto* branches = new QHBoxLayout();
    branches->addStretch(1);
    const auto& set = viewModel_->conflictSet();
    // Each call stores its name label in localName_ or remoteName_, which refresh rewrites on
    // every change.
    branches->addWidget(branchLabel(set.localBranch, true, &localName_, header));
    branches->addWidget(icon("arrow.left.arrow.right", 16, secondaryColor(), header));
    branches->addWidget(branchLabel(set.remoteBranch, false, &remoteName_, header));
    branches->addStretch(1);
    hv->addLayout(branches);
    progress_ = new QProgressBar(header);
    progress_->setObjectName(QStringLiteral("conflictProgress"));
    progress_->setTextVisible(false);
    progress_->setFixedHeight(6);
    hv->addWidget(progress_);
    progressText_ = styled(new QLabel(header), 0.85, true);
    progressText_->setObjectName(QStringLiteral("conflictProgressText"));
    progressText_->setAlignment(Qt::AlignCenter);
    hv->addWidget(progressText_);
    v->addWidget(header);
    v->addWidget(divider(this));

    list_ = new QScrollArea(this);
    list_->setObjectName(QStringLiteral("conflictsList"));
    list_->setWidgetResizable(true);
    list_->setFrameShape(QFrame::NoFrame);
    v->addWidget(list_, 1);

    empty_ = new QWidget(this);
    empty_->setObjectName(QStringLiteral("noConflictsView"));
    auto* ev = new QVBoxLayout(empty_);
    ev->addStretch(1);
    auto* emptyIcon = icon("checkmark.circle", 44, secondaryColor(), empty_);
    emptyIcon->setAlignment(Qt::AlignCenter);
    ev->addWidget(emptyIcon);
    auto* emptyTitle = styled(new QLabel(QStringLiteral("No Conflicts"), empty_), 1.3, false, QFont::Bold);
    emptyTitle->setAlignment(Qt::AlignCenter);
    ev->addWidget(emptyTitle);
    auto* emptyText = styled(new QLabel(QStringLiteral("All changes merged automatically"), empty_), 1.0, true);
    emptyText->setAlignment(Qt::AlignCenter);
    ev->addWidget(emptyText);
    ev->addStretch(1);
    v->addWidget(empty_, 1);
    v->addWidget(divider(this));

    // Action bar.
    auto* actions = windowBackground("conflictActionBar", this);
    auto* av = new QVBoxLayout(actions);
    av->setContentsMargins(16, 16, 16, 16);
    av->setSpacing(12);
    auto* bulk = new QHBoxLayout();
    bulk->setSpacing(12);
    auto* keepAll =
        pushButton(QStringLiteral("Keep All Mine"), "laptopcomputer", QColor(60, 60, 60), "keepAllLocalButton", actions);
    auto* acceptAll =
        pushButton(QStringLiteral("Accept All Theirs"), "cloud", QColor(60, 60, 60), "acceptAllRemoteButton", actions);
    bulk->addWidget(keepAll, 1);
    bulk->addWidget(acceptAll, 1);
    av->addLayout(bulk);
    complete_ = pushButton(QStringLiteral("Complete Merge"), {}, tintColor(Tint::blue), "completeMergeButton", actions);
    makeProminent(complete_, tintColor(Tint::blue));
    complete_->setIcon({});
    av->addWidget(complete_);
    v->addWidget(actions);

    // Calls a copy of the action, so the callable stays alive even if it deletes this view; an
    // empty action does nothing.
    connect(cancel, &QPushButton::clicked, this, [this] {
        if (auto action = onCancel_) action();
    });
    // These handlers change only the view model; the widgets catch up when refresh runs.
    connect(keepAll, &QPushButton::clicked, this, [this] { viewModel_->keepAllLocal(); });
    connect(acceptAll, &QPushButton::clicked, this, [this] { viewModel_->acceptAllRemote(); });
    connect(complete_, &QPushButton::clicked, this, [this] {
        // A tap before every conflict is chosen, or while a completion is already running, does
        // nothing. Taking the gate and refreshing first disables the button before the host is
        // called.
        if (!viewModel_->conflictSet().allResolved() || !gate_.tryBegin()) return;
        refresh();
        // The set as it is now: later taps in the sheet cannot change what is being merged.
        RemoteMergeConflictSet taken = viewModel_->conflictSet();
        // As with Cancel, the action is copied before the call; the gate stays held until the host
        // calls setRunning(false).
        if (auto action = onComplete_) action(std::move(taken));
    });

    // Every change in the model reruns refresh; the token is kept so the destructor can stop this.
    token_ = viewModel_->changes().observe([this] { refresh(); });
    buildCards();
    refresh();
}

ConflictResolutionView::~ConflictResolutionView() {
    // The notifier may outlive the view through the shared model; without this step it would call
    // refresh on a destroyed widget.
    viewModel_->changes().forget(token_);
}

void ConflictResolutionView::setRunning(bool running) {
    // Repeated calls with the same state change nothing. Setting running while idle takes the gate
    // as a tap would, so Complete stays disabled while the host works; clearing it allows another
    // attempt.
    if (running == gate_.running()) return;
    if (running)
        gate_.tryBegin();
    else
        gate_.end();
    refresh();
}

void ConflictResolutionView::buildCards() {
    // The old card pointers die with the old content, which setWidget at the end replaces and the
    // scroll area deletes, so the list is emptied first.
    cards_.clear();
    auto* content = new QWidget();
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(12);
    const auto& conflicts = viewModel_->conflictSet().conflicts;
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        const Conflict& c = conflicts[i];
        auto* card = new QFrame(content);
        // Named by position, so each card's style sheet in refresh can select just that frame.
        card->setObjectName(QString::fromStdString(conflictCardID(i)));
        auto* cv = new QVBoxLayout(card);
        cv->setContentsMargins(16, 16, 16, 16);
        cv->setSpacing(12);
        auto* top = new QHBoxLayout();
        top->addWidget(icon(conflictSymbol(c.property), 18, QColor(60, 60, 60), card));
        auto* name = styled(new ElidedLabel(text(c.property.description()), card), 1.05, false, QFont::DemiBold);
        name->setObjectName(QStringLiteral("conflictTitle"));
        top->addWidget(name, 1);
        auto* check = icon("checkmark.circle.fill", 18, tintColor(Tint::green), card);
        check->setObjectName(QStringLiteral("resolvedMark"));
        top->addWidget(check);
        cv->addLayout(top);
        auto* original = new QHBoxLayout();
        original->addWidget(styled(new QLabel(QStringLiteral("Original:"), card), 0.85, true));
        auto* base = styled(new ElidedLabel(text(c.baseValue), card), 0.85, false);
        base->setObjectName(QStringLiteral("baseValue"));
        QFont mono = base->font();
        mono.setFamily(QStringLiteral("monospace"));
        base->setFont(mono);
        original->addWidget(base, 1);
        cv->addLayout(original);
        auto* options = new QHBoxLayout();
        options->setSpacing(12);
        auto* keep = new OptionButton(QStringLiteral("Keep Local"), text(c.oursValue), tintColor(Tint::blue),
                                      OptionButton::Look::filled, card);
        keep->setObjectName(QString::fromStdString(optionButtonID("Keep Local")));
        auto* accept = new OptionButton(QStringLiteral("Accept Remote"), text(c.theirsValue), tintColor(Tint::orange),
                                        OptionButton::Look::filled, card);
        accept->setObjectName(QString::fromStdString(optionButtonID("Accept Remote")));
        options->addWidget(keep, 1);
        options->addWidget(accept, 1);
        cv->addLayout(options);
        v->addWidget(card);
        // Buttons address their conflict by its position in the set, so the cards must be rebuilt
        // whenever the list changes length.
        const auto position = static_cast<std::ptrdiff_t>(i);
        connect(keep, &QAbstractButton::clicked, this,
                [this, position] { viewModel_->setResolution(position, Resolution::keepLocal); });
        connect(accept, &QAbstractButton::clicked, this,
                [this, position] { viewModel_->setResolution(position, Resolution::acceptRemote); });
        // Kept in list order, so cards_[i] belongs to conflicts[i].
        cards_.push_back({card, check, keep, accept});
    }
    v->addStretch(1);
    list_->setWidget(content);
}

void ConflictResolutionView::refresh() {
    const auto& set = viewModel_->conflictSet();
    // A count mismatch, such as 3 cards for a set that now holds 4 conflicts, rebuilds every card,
    // so the loop below can index both lists alike.
    if (set.conflicts.size() != cards_.size()) buildCards();
    localName_->setText(text(set.localBranch));
    remoteName_->setText(text(set.remoteBranch));
    keepWhole(localName_, 220);
    keepWhole(remoteName_, 220);

    const ConflictProgress progress = conflictProgress(set);
    progress_->setVisible(progress.shown);
    progressText_->setVisible(progress.shown);
    // The range is capped so the cast to int stays valid, and the value never exceeds the total.
    // For example, 2 of 5 resolved sets the range to 0–5 and the value to 2.
    progress_->setRange(0, static_cast<int>(std::min<std::size_t>(progress.total, 1'000'000)));
    progress_->setValue(static_cast<int>(std::min(progress.resolved, progress.total)));
    // The tint property records the colour name as plain text, beside the style sheet that
    // actually paints it.
    progress_->setProperty("tint", progress.tint == Tint::green ? QStringLiteral("green") : QStringLiteral("blue"));
    progress_->setStyleSheet(QStringLiteral("QProgressBar { border: none; border-radius: 3px; background: "
                                            "rgba(128,128,128,0.2); } QProgressBar::chunk { border-radius: 3px; "
                                            "background: %1; }")
                                 .arg(tintColor(progress.tint).name()));
    progressText_->setText(QString::fromStdString(progress.text));

    // Exactly one of the list and the empty state shows; the empty state shows only when the set
    // has no conflicts.
    list_->setVisible(!set.conflicts.empty());
    empty_->setVisible(set.conflicts.empty());
    for (std::size_t i = 0; i < cards_.size(); ++i) {
        const Resolution r = set.conflicts[i].resolution;
        const bool resolved = r != Resolution::pending;
        cards_[i].frame->setProperty("resolved", resolved);
        // Unresolved cards keep a transparent 2-point border, so turning green on resolve does not
        // shift the layout.
        cards_[i].frame->setStyleSheet(QStringLiteral("QFrame#%1 { background: palette(base); border-radius: 12px; "
                                                      "border: 2px solid %2; }")
                                           .arg(cards_[i].frame->objectName(),
                                                resolved ? rgba(tintColor(Tint::green), 0.5)
                                                         : QStringLiteral("transparent")));
        cards_[i].check->setVisible(resolved);
        // Both option buttons stay unselected while pending; a choice selects exactly one of them.
        cards_[i].keepLocal->setSelected(r == Resolution::keepLocal);
        cards_[i].acceptRemote->setSelected(r == Resolution::acceptRemote);
    }
    // Enabled only once every conflict is chosen and no completion is running, matching the guard
    // in the Complete handler.
    complete_->setEnabled(set.allResolved() && !gate_.running());
}

} // namespace qv
