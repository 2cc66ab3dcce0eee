/*
 * Builds the merge panel once from its model: a header with All and None, the merging line, one
 * block per section, and a Cancel and Apply footer. Each checkbox is recorded in `boxes_` with its
 * section index and row id. Toggling a box writes the model and calls `refresh`, which copies the
 * model back into every box with signals blocked and enables Apply only while something is chosen.
 * The host hears from the panel only through its two callbacks.
 */
#include "history/merge/MergeDiffPreviewView.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "history/merge/MergeWidgets.h"
#include "ui/UserText.h"

namespace qv {

using namespace merge;

namespace {

// Font scale factors relative to the widget's own size, and the left indent in pixels of list rows
// under their heading.
constexpr double caption = 0.85;
constexpr double subheadline = 0.95;
constexpr int rowIndent = 24;

// The text beside a row's checkbox, in one of the three layouts.
QWidget* rowLabel(const MergeSection& section, const MergeRow& row, QWidget* parent) {
    // The returned widget owns its layout and labels; the caller passes it to a CheckRow beside
    // the box.
    auto* label = new QWidget(parent);
    switch (section.layout) {
    case RowLayout::track: {
        auto* h = new QHBoxLayout(label);
        h->setContentsMargins(0, 0, 0, 0);
        // Stretch 1 lets the elided name take all the width the volume texts leave, so a long name
        // is shortened rather than the volume.
        h->addWidget(styled(new ElidedLabel(text(row.name), label), 1.0, false, QFont::Medium), 1);
        for (const auto& t : row.texts)
        {
            auto* volume = new QLabel(label);
            volume->setTextFormat(Qt::PlainText);
            volume->setText(text(t));
            // The volume text is kept whole and gets no stretch, so it sits at the far side at its
            // natural width.
            h->addWidget(keepWhole(styled(volume, caption, true)));
        }
        break;
    }
    case RowLayout::trackPair: {
        // Two lines: the name on top, then the change texts side by side, pushed left by the
        // trailing stretch.
        auto* v = new QVBoxLayout(label);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(2);
        v->addWidget(styled(new ElidedLabel(text(row.name), label), 1.0, false, QFont::Medium));
        auto* h = new QHBoxLayout();
        for (const auto& t : row.texts)
            h->addWidget(styled(new ElidedLabel(text(t), label), caption, true));
        h->addStretch(1);
        v->addLayout(h);
        break;
    }
    case RowLayout::text: {
        auto* h = new QHBoxLayout(label);
        h->setContentsMargins(0, 0, 0, 0);
        for (const auto& t : row.texts)
            h->addWidget(styled(new ElidedLabel(text(t), label), caption, false), 1);
        break;
    }
    }
    return label;
}

} // namespace

MergeDiffPreviewView::MergeDiffPreviewView(std::shared_ptr<MergeDiffPreviewModel> model, AcceptAction onAccept,
                                           DeclineAction onDecline, QWidget* parent)
    : QFrame(parent)
    , model_(std::move(model))
    , onAccept_(std::move(onAccept))
    , onDecline_(std::move(onDecline)) {
    // `build` must run first: it creates the boxes and `apply_` that `refresh` then sets from the
    // model.
    build();
    refresh();
}

MergeDiffPreviewView::MergeDiffPreviewView(MergePreview preview, AcceptAction onAccept, DeclineAction onDecline,
                                           QWidget* parent)
    : MergeDiffPreviewView(std::make_shared<MergeDiffPreviewModel>(std::move(preview)), std::move(onAccept),
                           std::move(onDecline), parent) {}

void MergeDiffPreviewView::build() {
    const QColor purple = tintColor(Tint::purple);
    setObjectName(QStringLiteral("mergeDiffPreview"));
    // The object name scopes the rule to this frame, so child frames do not pick up the 10% purple
    // background.
    setStyleSheet(QStringLiteral("QFrame#mergeDiffPreview { background: rgba(%1,%2,%3,0.1); border-radius: 12px; }")
                      .arg(purple.red())
                      .arg(purple.green())
                      .arg(purple.blue()));
    auto* v = new QVBoxLayout(this);
    v->setSpacing(12);
    v->setContentsMargins(16, 16, 16, 16);

    auto* header = new QHBoxLayout();
    auto* title = heading("arrow.triangle.merge", QStringLiteral("Merge Preview"), purple, this, 1.1, true);
    // The heading is drawn in purple; its text label is repainted in the panel's normal text
    // colour.
    if (auto* label = title->findChild<ElidedLabel*>()) {
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, this->palette().color(QPalette::WindowText));
        label->setPalette(palette);
    }
    header->addWidget(title, 1);
    auto* all = pushButton(QStringLiteral("All"), {}, purple, "mergeSelectAll", this);
    auto* none = pushButton(QStringLiteral("None"), {}, purple, "mergeSelectNone", this);
    for (auto* b : {all, none}) {
        QFont font = b->font();
        // All and None are drawn at the caption scale, 0.85 of their current point size.
        font.setPointSizeF(font.pointSizeF() * caption);
        b->setFont(font);
        header->addWidget(b);
    }
    v->addLayout(header);
    v->addWidget(styled(new ElidedLabel(text(mergingText(model_->preview())), this), subheadline, true));
    v->addWidget(divider(this));

    // With no sections, the loop below adds nothing and this italic label stands in their place.
    if (!model_->hasChanges()) {
        auto* empty = styled(new QLabel(QStringLiteral("No changes to merge"), this), 1.0, true);
        empty->setObjectName(QStringLiteral("noChangesToMerge"));
        QFont font = empty->font();
        font.setItalic(true);
        empty->setFont(font);
        v->addWidget(empty);
    }
    const auto& sections = model_->sections();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const MergeSection& section = sections[i];
        const QColor color = tintColor(section.tint);
        auto* block = new QWidget(this);
        // The object name carries the section index, e.g. the third section is "mergeSection_2".
        block->setObjectName(QStringLiteral("mergeSection_%1").arg(i));
        auto* b = new QVBoxLayout(block);
        b->setContentsMargins(0, 0, 0, 0);
        b->setSpacing(4);
        if (section.form == SectionForm::list) {
            b->addWidget(heading(section.symbol, text(section.title), color, block, subheadline));
            for (const MergeRow& row : section.rows) {
                auto* check = new CheckRow(rowLabel(section, row, block), rowIndent, block,
                                           section.layout == RowLayout::trackPair ? Qt::AlignTop : Qt::AlignVCenter);
                check->setObjectName(QStringLiteral("mergeRow"));
                // The first row text becomes the box's accessible name; the row name is used only
                // when the row has no texts, as in a trackPair row with no listed change.
                check->box()->setAccessibleName(QString::fromStdString(row.texts.empty() ? row.name : row.texts.front()));
                b->addWidget(check);
                // The box remembers its section index and row id so the toggle handler and
                // `refresh` address the same selection entry.
                boxes_.push_back({check->box(), i, row.id, false});
            }
        } else {
            QWidget* label = heading(section.symbol, text(section.title), color, block, subheadline);
            // For tempo, the heading is moved into a row with the change detail at the far side,
            // and that whole row becomes the box's label.
            if (section.form == SectionForm::tempo) {
                auto* row = new QWidget(block);
                auto* h = new QHBoxLayout(row);
                h->setContentsMargins(0, 0, 0, 0);
                label->setParent(row);
                h->addWidget(label);
                h->addStretch(1);
                auto* detail = keepWhole(styled(new QLabel(text(section.detail), row), caption, true));
                detail->setTextFormat(Qt::PlainText);
                detail->setObjectName(QStringLiteral("tempoChangeDetail"));
                h->addWidget(detail);
                label = row;
            }
            auto* check = new CheckRow(label, 0, block);
            check->setObjectName(section.form == SectionForm::tempo ? QStringLiteral("tempoChangeRow")
                                                                    : QStringLiteral("mergeFlagRow"));
            check->box()->setAccessibleName(text(section.title));
            b->addWidget(check);
            // Flag and tempo boxes carry an empty id; `isFlag` routes them to `setFlag`/`flag`
            // instead.
            boxes_.push_back({check->box(), i, {}, true});
        }
        v->addWidget(block);
    }
    v->addWidget(divider(this));

    auto* footer = new QHBoxLayout();
    auto* cancel = pushButton(QStringLiteral("Cancel"), "xmark", secondaryColor(), "mergeCancel", this);
    apply_ = pushButton(QStringLiteral("Apply Selected"), {}, purple, "mergeApplySelected", this);
    makeProminent(apply_, purple);
    footer->addWidget(cancel);
    footer->addStretch(1);
    footer->addWidget(apply_);
    v->addLayout(footer);

    // Connected only after every box exists. Each entry is captured by value, so the handler does
    // not depend on `boxes_` staying in place.
    for (const Box& entry : boxes_) {
        connect(entry.box, &QCheckBox::toggled, this, [this, entry](bool on) {
            if (entry.isFlag)
                model_->setFlag(entry.section, on);
            else
                model_->setChosen(entry.section, entry.id, on);
            // Redraws every box, not just this one, and updates Apply, which depends on the whole
            // selection.
            refresh();
        });
    }
    connect(all, &QPushButton::clicked, this, [this] {
        // All and None change many entries at once, so `refresh` is what puts the boxes back in
        // step with the model.
        model_->selectAll();
        refresh();
    });
    connect(none, &QPushButton::clicked, this, [this] {
        model_->deselectAll();
        refresh();
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        // The host may delete this panel inside the call, so the call runs on a copy.
        if (auto decline = onDecline_) decline();
    });
    connect(apply_, &QPushButton::clicked, this, [this] {
        // A copy of the selection as it is at the tap; the host may drop this panel in the call.
        MergeSelection selection = model_->selection();
        // The emptiness check repeats the disabled Apply state, so an empty selection never
        // reaches the host.
        if (auto accept = onAccept_; accept && selection.hasSelection()) accept(std::move(selection));
    });
}

void MergeDiffPreviewView::refresh() {
    for (const Box& entry : boxes_) {
        // Blocks `toggled` while the box is set from the model; otherwise each `setChecked` would
        // run the handler, write the same value back and call `refresh` again.
        const QSignalBlocker block(entry.box);
        entry.box->setChecked(entry.isFlag ? model_->flag(entry.section) : model_->isChosen(entry.section, entry.id));
    }
    // `canApply` is true as long as any list id or flag is chosen.
    apply_->setEnabled(model_->canApply());
}

} // namespace qv
