/*
 * Shows the conflict step of a selective merge as a tinted frame with a heading, "all ours"/"all
 * theirs" buttons, one row per conflict, and Back/Apply buttons. All choice state lives in the
 * shared `SelectiveMergeChoices` model. Every button changes the model first and then calls
 * `refresh()`, which sets each option's selection and every control's enabled state from the
 * model. A view rebuilt on the same model therefore shows the existing choices. Apply hands the
 * model's result to `onResolve_` only when `apply()` returns a value; Back only calls `onCancel_`.
 */
#include "history/merge/SelectiveMergeConflictView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "history/merge/MergeWidgets.h"
#include "ui/UserText.h"

namespace qv {

using namespace merge;
using Resolution = Conflict::ConflictResolution;

namespace {

// The base column: a caption over the common ancestor's value, no control.
QWidget* baseColumn(const std::string& value, QWidget* parent) {
    auto* column = new QWidget(parent);
    auto* v = new QVBoxLayout(column);
    v->setContentsMargins(8, 8, 8, 8);
    // The caption is muted and small, and centred over the base value.
    auto* caption = styled(new QLabel(QStringLiteral("Base"), column), 0.8, true);
    caption->setAlignment(Qt::AlignCenter);
    auto* shown = styled(new ElidedLabel(text(value), column), 0.85, false);
    // The value label gets an object name so it can be found by name inside its column.
    shown->setObjectName(QStringLiteral("baseValue"));
    shown->setAlignment(Qt::AlignCenter);
    v->addWidget(caption);
    v->addWidget(shown);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    return column;
}

} // namespace

// Wraps the given conflicts in a new model and delegates, so callers without a model of their own
// get one.
SelectiveMergeConflictView::SelectiveMergeConflictView(std::vector<Conflict> conflicts, std::string sourceBranch,
                                                       std::string targetBranch, ResolveAction onResolve,
                                                       CancelAction onCancel, QWidget* parent)
    : SelectiveMergeConflictView(std::make_shared<SelectiveMergeChoices>(std::move(conflicts)), std::move(sourceBranch),
                                 std::move(targetBranch), std::move(onResolve), std::move(onCancel), parent) {}

SelectiveMergeConflictView::SelectiveMergeConflictView(std::shared_ptr<SelectiveMergeChoices> choices,
                                                       std::string sourceBranch, std::string targetBranch,
                                                       ResolveAction onResolve, CancelAction onCancel, QWidget* parent)
    : QFrame(parent)
    , choices_(std::move(choices))
    , sourceBranch_(std::move(sourceBranch))
    , targetBranch_(std::move(targetBranch))
    , onResolve_(std::move(onResolve))
    , onCancel_(std::move(onCancel)) {
    const QColor orange = tintColor(Tint::orange), blue = tintColor(Tint::blue), green = tintColor(Tint::green);
    setObjectName(QStringLiteral("selectiveMergeConflicts"));
    // The selector names this frame only, so child frames such as dividers are not tinted.
    setStyleSheet(
        QStringLiteral("QFrame#selectiveMergeConflicts { background: rgba(%1,%2,%3,0.1); border-radius: 12px; }")
            .arg(orange.red())
            .arg(orange.green())
            .arg(orange.blue()));
    auto* v = new QVBoxLayout(this);
    v->setSpacing(12);
    v->setContentsMargins(16, 16, 16, 16);

    auto* title = heading("exclamationmark.triangle.fill", QStringLiteral("Conflicts Detected"), orange, this, 1.1, true);
    // `heading` draws both its symbol and its title in the given colour. Here the title is reset
    // to the normal text colour, so only the symbol stays orange.
    if (auto* label = title->findChild<ElidedLabel*>()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, this->palette().color(QPalette::WindowText));
        label->setPalette(palette);
    }
    v->addWidget(title);
    v->addWidget(styled(new QLabel(QStringLiteral("Both branches modified these properties"), this), 0.95, true));
    v->addWidget(divider(this));

    auto* bulk = new QHBoxLayout();
    auto* keepAll = pushButton(QStringLiteral("Keep All Ours"), "arrow.left.circle.fill", blue, "keepAllOurs", this);
    auto* acceptAll =
        pushButton(QStringLiteral("Accept All Theirs"), "arrow.right.circle.fill", green, "acceptAllTheirs", this);
    bulk->addWidget(keepAll);
    bulk->addWidget(acceptAll);
    bulk->addStretch(1);
    v->addLayout(bulk);
    v->addWidget(divider(this));

    const auto& conflicts = choices_->conflicts();
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        const Conflict& c = conflicts[i];
        auto* row = new QWidget(this);
        // Each row gets its index in its name, while the option buttons inside are named just
        // "ours" and "theirs". A lookup by those names therefore has to start from the row.
        row->setObjectName(QStringLiteral("conflictRow_%1").arg(i));
        auto* r = new QVBoxLayout(row);
        r->setContentsMargins(0, 4, 0, 4);
        r->setSpacing(8);
        auto* rowTitle = styled(new ElidedLabel(text(c.property.description()), row), 0.95, false, QFont::Medium);
        rowTitle->setObjectName(QStringLiteral("conflictTitle"));
        r->addWidget(rowTitle);
        auto* columns = new QHBoxLayout();
        columns->setSpacing(16);
        // The base column and the two options all have stretch 1, so they split the row into three
        // equal columns.
        columns->addWidget(baseColumn(c.baseValue, row), 1);
        auto* ours = new OptionButton(QStringLiteral("Ours"), text(c.oursValue), blue, OptionButton::Look::outlined, row);
        ours->setObjectName(QStringLiteral("ours"));
        auto* theirs =
            new OptionButton(QStringLiteral("Theirs"), text(c.theirsValue), green, OptionButton::Look::outlined, row);
        theirs->setObjectName(QStringLiteral("theirs"));
        columns->addWidget(ours, 1);
        columns->addWidget(theirs, 1);
        r->addLayout(columns);
        v->addWidget(row);
        // `rows_[i]` must match `conflicts[i]`, because `refresh()` pairs them by index.
        rows_.push_back({ours, theirs});
        // `controls_` holds everything that locks once the merge is applied. `apply_` is left out
        // because its enabled state comes from `canApply()`.
        controls_.push_back(ours);
        controls_.push_back(theirs);
        // The row index is captured by value. `this` as context disconnects the lambda when the
        // view is destroyed.
        connect(ours, &QAbstractButton::clicked, this, [this, i] {
            choices_->choose(i, Resolution::keepLocal);
            refresh();
        });
        connect(theirs, &QAbstractButton::clicked, this, [this, i] {
            choices_->choose(i, Resolution::acceptRemote);
            refresh();
        });
    }
    v->addWidget(divider(this));

    auto* actions = new QHBoxLayout();
    // An empty symbol gives Back no icon.
    auto* back = pushButton(QStringLiteral("Back"), {}, orange, "conflictsBack", this);
    apply_ = pushButton(QStringLiteral("Apply with Resolutions"), {}, orange, "applyWithResolutions", this);
    makeProminent(apply_, orange);
    actions->addWidget(back);
    actions->addStretch(1);
    actions->addWidget(apply_);
    v->addLayout(actions);
    controls_.insert(controls_.end(), {keepAll, acceptAll, back});

    connect(keepAll, &QPushButton::clicked, this, [this] {
        choices_->keepAllOurs();
        refresh();
    });
    connect(acceptAll, &QPushButton::clicked, this, [this] {
        choices_->acceptAllTheirs();
        refresh();
    });
    connect(back, &QPushButton::clicked, this, [this] {
        // Works on a local copy of the callback, which stays valid even if the call destroys this
        // view. An empty callback is skipped.
        if (auto cancel = onCancel_) cancel();
    });
    connect(apply_, &QPushButton::clicked, this, [this] {
        auto resolved = choices_->apply();
        // If `apply()` gives no result, nothing changes and the host is not called.
        if (!resolved) return;
        // The view is refreshed before the host is called, so it already shows the applied state
        // if the host keeps it on screen.
        refresh();
        if (auto resolve = onResolve_) resolve(std::move(*resolved));
    });
    // The first refresh shows any choices already in a shared model.
    refresh();
}

void SelectiveMergeConflictView::refresh() {
    const auto& conflicts = choices_->conflicts();
    // Bounded by both sizes, so a model whose conflict list differs in length from the built rows
    // cannot index past either.
    for (std::size_t i = 0; i < rows_.size() && i < conflicts.size(); ++i) {
        rows_[i].ours->setSelected(conflicts[i].resolution == Resolution::keepLocal);
        rows_[i].theirs->setSelected(conflicts[i].resolution == Resolution::acceptRemote);
    }
    const bool applied = choices_->applied();
    for (QWidget* control : controls_)
        control->setEnabled(!applied);
    // This runs after the loop, so Apply's state comes from `canApply()` alone, even when all
    // other controls are locked.
    apply_->setEnabled(choices_->canApply());
}

} // namespace qv
