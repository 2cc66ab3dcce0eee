/*
 * Keeps the new-merge-request rules in MergeRequestDraft and builds the dialog that edits one.
 * Each widget signal writes its value into draft_ and calls refresh. refresh rebuilds both branch
 * pickers from the draft, shows or hides the footer and the error, and enables Create only for a
 * valid draft that is not already being sent. submit sends the draft through the client, and
 * settle then either hands the created request to onCreate_ or stores the error and refreshes.
 */
#include "collab/views/CreateMergeRequestForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "collab/MergeRequestClient.h"
#include "async/Async.h"

namespace qv {

namespace {

// Trims through QString, so for example "  Fix\n" gives "Fix".
std::string trimmed(const std::string& text) {
    return QString::fromStdString(text).trimmed().toStdString();
}

// Keeps every branch not equal to `other`, in order, and drops all copies of it: {main, dev, main}
// without "main" gives {dev}.
std::vector<std::string> without(const std::vector<std::string>& branches, const std::string& other) {
    std::vector<std::string> out;
    for (const auto& b : branches)
        if (b != other) out.push_back(b);
    return out;
}

bool contains(const std::vector<std::string>& branches, const std::string& name) {
    return std::find(branches.begin(), branches.end(), name) != branches.end();
}

} // namespace

void MergeRequestDraft::selectDefaultBranches(const std::vector<std::string>& branches,
                                              const std::string& currentBranch) {
    // With branches {dev, main, feature}, current branch "feature" becomes the source; current
    // branch "main" leaves the source as it was, so the author has to pick one.
    if (currentBranch != "main" && contains(branches, currentBranch)) sourceBranch = currentBranch;
    // "main" is the preferred target. Without it the first branch is taken, e.g. {dev, feature}
    // gives "dev". With no branches at all the target keeps its previous value.
    if (contains(branches, "main")) targetBranch = "main";
    else if (!branches.empty()) targetBranch = branches.front();
}

std::vector<std::string> MergeRequestDraft::sourceOptions(const std::vector<std::string>& branches) const {
    return without(branches, targetBranch);
}

std::vector<std::string> MergeRequestDraft::targetOptions(const std::vector<std::string>& branches) const {
    return without(branches, sourceBranch);
}

bool MergeRequestDraft::isValid() const {
    // A title of only white space counts as empty, and equal branches are refused even when both
    // are set.
    return !trimmedTitle().empty() && !sourceBranch.empty() && !targetBranch.empty() && sourceBranch != targetBranch;
}

std::string MergeRequestDraft::trimmedTitle() const {
    return trimmed(title);
}

std::optional<std::string> MergeRequestDraft::trimmedDescription() const {
    auto text = trimmed(description);
    if (text.empty()) return std::nullopt;
    return text;
}

CreateMergeRequestForm::CreateMergeRequestForm(Uuid songID, std::vector<std::string> branches,
                                               std::string currentBranch,
                                               std::function<void(const MergeRequest&)> onCreate,
                                               MergeRequestClient& client, QWidget* parent)
    : QDialog(parent)
    , songID_(songID)
    , branches_(std::move(branches))
    , onCreate_(std::move(onCreate))
    , client_(client) {
    setObjectName(QStringLiteral("createMergeRequest"));
    setWindowTitle(QStringLiteral("New Merge Request"));
    setMinimumSize(400, 350);
    // Reads branches_ because the `branches` argument has already been moved into it. The defaults
    // must be in the draft before the final refresh fills the pickers.
    draft_.selectDefaultBranches(branches_, currentBranch);

    auto* outer = new QVBoxLayout(this);
    auto* form = new QFormLayout();
    source_ = new QComboBox(this);
    source_->setObjectName(QStringLiteral("sourceBranch"));
    target_ = new QComboBox(this);
    target_->setObjectName(QStringLiteral("targetBranch"));
    form->addRow(QStringLiteral("From branch"), source_);
    form->addRow(QStringLiteral("Into branch"), target_);
    footer_ = new QLabel(QStringLiteral("Source and target branches must be different"), this);
    footer_->setObjectName(QStringLiteral("branchesFooter"));
    footer_->setStyleSheet(QStringLiteral("color: #d70015;"));
    form->addRow(footer_);
    title_ = new QLineEdit(this);
    title_->setObjectName(QStringLiteral("mergeRequestTitleField"));
    form->addRow(QStringLiteral("Title"), title_);
    description_ = new QPlainTextEdit(this);
    description_->setObjectName(QStringLiteral("mergeRequestDescription"));
    description_->setMinimumHeight(80);
    form->addRow(QStringLiteral("Description (optional)"), description_);
    outer->addLayout(form);
    errorLabel_ = new QLabel(this);
    errorLabel_->setObjectName(QStringLiteral("createError"));
    errorLabel_->setTextFormat(Qt::PlainText);
    errorLabel_->setWordWrap(true);
    errorLabel_->setStyleSheet(QStringLiteral("color: #d70015;"));
    outer->addWidget(errorLabel_);
    outer->addStretch();
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // Create's click goes straight to submit. The box's accepted signal is left unconnected, so
    // pressing Create never closes the dialog through accept.
    create_ = buttons->addButton(QStringLiteral("Create"), QDialogButtonBox::AcceptRole);
    create_->setObjectName(QStringLiteral("createButton"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(create_, &QPushButton::clicked, this, [this] { submit(); });
    outer->addWidget(buttons);

    connect(source_, &QComboBox::activated, this, [this](int index) {
        // Item data holds the branch name. The source placeholder's data is empty, so choosing it
        // clears the source again.
        draft_.sourceBranch = source_->itemData(index).toString().toStdString();
        refresh();
    });
    connect(target_, &QComboBox::activated, this, [this](int index) {
        draft_.targetBranch = target_->itemData(index).toString().toStdString();
        refresh();
    });
    connect(title_, &QLineEdit::textChanged, this, [this](const QString& text) {
        draft_.title = text.toStdString();
        refresh();
    });
    // Only the description skips refresh, because neither isValid nor the pickers depend on it.
    connect(description_, &QPlainTextEdit::textChanged, this,
            [this] { draft_.description = description_->toPlainText().toStdString(); });
    refresh();
}

void CreateMergeRequestForm::refresh() {
    // A refresh started while another is still running returns at once.
    if (refreshing_) return;
    refreshing_ = true;
    const auto fill = [](QComboBox* box, const std::vector<std::string>& names, const std::string& selected,
                         bool withPlaceholder) {
        box->clear();
        // Only the source gets a placeholder. An unchosen source ("") matches its empty data, so
        // the placeholder shows.
        if (withPlaceholder) box->addItem(QStringLiteral("Select branch"), QString());
        for (const auto& name : names)
            box->addItem(QString::fromStdString(name), QString::fromStdString(name));
        const int at = box->findData(QString::fromStdString(selected));
        // A selection that is not among the items leaves the box with no current item. For
        // example, the default target "main" shows nothing when no branch has that name.
        box->setCurrentIndex(at >= 0 ? at : -1);
    };
    fill(source_, draft_.sourceOptions(branches_), draft_.sourceBranch, true);
    fill(target_, draft_.targetOptions(branches_), draft_.targetBranch, false);
    footer_->setVisible(draft_.branchesEqual());
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->setText(QString::fromStdString(error_.value_or("")));
    // Create stays disabled while a request is in flight; together with submit's own check this
    // stops a second send.
    create_->setEnabled(draft_.isValid() && !isCreating_);
    create_->setText(isCreating_ ? QStringLiteral("Creating…") : QStringLiteral("Create"));
    refreshing_ = false;
}

void CreateMergeRequestForm::submit() {
    if (!draft_.isValid() || isCreating_) return;
    isCreating_ = true;
    // The previous failure is cleared before sending so it is not shown next to "Creating…".
    error_.reset();
    refresh();
    settle(
        client_.createMergeRequest(songID_, draft_.sourceBranch, draft_.targetBranch, draft_.trimmedTitle(),
                                   draft_.trimmedDescription()),
        this,
        [this](const MergeRequest& created) {
            if (onCreate_) onCreate_(created); // stays "creating": the opener closes the form
        },
        [this](std::exception_ptr error) {
            // On failure the message is kept and the form becomes editable again, so the author
            // can change the draft and retry.
            error_ = describeError(error);
            isCreating_ = false;
            refresh();
        });
}

} // namespace qv
