/*
 * Builds the window-modal sheets shown over the song screen: delete confirmation, missing
 * plug-ins, update required, and a generic unavailable notice. Every sheet starts from
 * sheetHeader, which lays out a symbol, a bold title, grey explanation text and a divider, and
 * returns the outer layout for the caller to add its own rows to. The delete sheet keeps the typed
 * name in the view model and asks the screen rules on each edit whether Delete is enabled and
 * whether the mismatch note shows. The missing plug-ins sheet rebuilds its whole list from the
 * project whenever the project's unavailable IDs or current state change.
 */
#include "SongSheets.h"

#include <QButtonGroup>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

#include "SongDetailViewModel.h"
#include "SongScreenRules.h"
#include "project/SongProject.h"
#include "ui/Symbols.h"
#include "ui/UserText.h"

namespace qv {

namespace {
// Draws the symbol once as a pixmap at `size` pixels; the label does not redraw if the palette
// changes later.
QLabel* symbolLabel(Symbol symbol, int size, const QColor& colour, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolPixmap(symbol, size, colour));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// Plain text makes song and plug-in names show literally even when they look like markup. The
// placeholder colour gives the grey secondary tone.
QLabel* secondaryText(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, p.color(QPalette::PlaceholderText));
    label->setPalette(p);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Fixed size and window modality are shared by three of the sheets; UnavailableSheet sets the same
// things by hand with its own size.
void prepareSheet(QDialog* sheet, const char* name, QSize size) {
    sheet->setObjectName(QString::fromLatin1(name));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setFixedSize(size);
}
} // namespace

// `symbol` arrives as an int and is cast back to Symbol. The title is 1.6 times the default point
// size. The returned layout is owned by the sheet, and anything added to it goes below the
// divider.
QVBoxLayout* sheetHeader(QDialog* sheet, int symbol, const QColor& colour, const QString& title,
                         const QString& explanation) {
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(20, 32, 20, 24);
    layout->setSpacing(24);
    auto* header = new QVBoxLayout();
    header->setSpacing(12);
    header->addWidget(symbolLabel(static_cast<Symbol>(symbol), 48, colour, sheet));
    auto* titleLabel = new QLabel(title, sheet);
    QFont f = titleLabel->font();
    f.setPointSizeF(f.pointSizeF() * 1.6);
    f.setBold(true);
    titleLabel->setFont(f);
    titleLabel->setAlignment(Qt::AlignCenter);
    header->addWidget(titleLabel);
    auto* text = secondaryText(explanation, sheet);
    text->setAlignment(Qt::AlignCenter);
    header->addWidget(text);
    layout->addLayout(header);
    layout->addWidget(divider(sheet));
    return layout;
}

// ---- delete ----

DeleteSongSheet::DeleteSongSheet(SongDetailViewModel& viewModel, std::function<void()> onConfirm, QWidget* parent)
    : QDialog(parent)
    , viewModel_(viewModel) {
    prepareSheet(this, "deleteSongSheet", {400, 450});
    setWindowTitle(QStringLiteral("Delete Song"));
    auto* layout = sheetHeader(this, static_cast<int>(Symbol::exclamationmarkTriangleFill), QColor(255, 59, 48),
                               QStringLiteral("Delete Song"),
                               QStringLiteral("This action cannot be undone. The song and all its data will be "
                                              "permanently deleted."));
    auto* form = new QVBoxLayout();
    form->setSpacing(12);
    form->addWidget(secondaryText(QStringLiteral("To confirm, type the song name:"), this));
    // The label shows the name read at construction, while refresh and the Delete handler read
    // displayName again each time.
    auto* name = new ElidedLabel(QString::fromStdString(viewModel.project()->displayName()), this);
    name->setObjectName(QStringLiteral("deleteSongName"));
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    name->setStyleSheet(QStringLiteral("QLabel { background: rgba(128,128,128,0.1); border-radius: 6px; "
                                       "padding: 8px 12px; }"));
    form->addWidget(name);
    field_ = new QLineEdit(this);
    field_->setObjectName(QStringLiteral("deleteSongField"));
    field_->setPlaceholderText(QStringLiteral("Type song name here"));
    // The field starts with the name already stored in the view model. Because this happens before
    // the textChanged connection, it does not write back; the refresh at the end sets the initial
    // button state.
    field_->setText(QString::fromStdString(viewModel.deleteConfirmationName()));
    form->addWidget(field_);
    mismatch_ = new QLabel(QStringLiteral("Song name doesn't match"), this);
    mismatch_->setObjectName(QStringLiteral("deleteSongMismatch"));
    mismatch_->setStyleSheet(QStringLiteral("color: rgb(255,59,48);"));
    form->addWidget(mismatch_);
    layout->addLayout(form);
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(16);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("deleteSongCancel"));
    // Neither button is auto-default, so Return in the name field presses nothing and a delete
    // needs a deliberate click.
    cancel->setAutoDefault(false);
    delete_ = new QPushButton(symbolIcon(Symbol::trash, Qt::white), QStringLiteral("Delete Song"), this);
    delete_->setObjectName(QStringLiteral("deleteSongConfirm"));
    delete_->setAutoDefault(false);
    delete_->setStyleSheet(QStringLiteral("QPushButton { background: rgb(255,59,48); color: white; border-radius: 6px; "
                                          "padding: 5px 14px; } QPushButton:disabled { background: "
                                          "rgba(255,59,48,0.35); }"));
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(delete_);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // Ctrl+Escape cancels; plain Escape is not this sheet's.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape), this);
    // The shortcut clicks Cancel, so it takes the same path: clear the delete state, then close.
    connect(shortcut, &QShortcut::activated, cancel, &QPushButton::click);
    // The text is stored in the view model before refresh, because refresh reads the typed name
    // from the view model and not from the field.
    connect(field_, &QLineEdit::textChanged, this, [this](const QString& text) {
        viewModel_.setDeleteConfirmationName(text.toStdString());
        refresh();
    });
    // Cancel closes with accept, not reject, after the view model's cancelDelete has run.
    connect(cancel, &QPushButton::clicked, this, [this] {
        viewModel_.cancelDelete();
        accept();
    });
    connect(delete_, &QPushButton::clicked, this, [this, onConfirm = std::move(onConfirm)] {
        // Checks the same rule refresh uses, so onConfirm runs only for a matching name even if
        // the click arrives by some other route.
        if (!deleteNameMatches(viewModel_.deleteConfirmationName(), viewModel_.project()->displayName())) return;
        // Confirm before closing: closing clears the typed name the confirmation checks.
        onConfirm();
        accept();
    });
    refresh();
    field_->setFocus();
}

// Delete is enabled only on a match. The mismatch note follows its own rule, so the two are not
// simply opposites.
void DeleteSongSheet::refresh() {
    const auto& typed = viewModel_.deleteConfirmationName();
    const auto name = viewModel_.project()->displayName();
    delete_->setEnabled(deleteNameMatches(typed, name));
    mismatch_->setVisible(showsDeleteMismatch(typed, name));
}

// Plain Escape reaches QDialog::reject; the flag is cleared by whoever opened the sheet.

// ---- missing plug-ins ----

MissingPluginsSheet::MissingPluginsSheet(std::shared_ptr<SongProject> project, QWidget* parent)
    : QDialog(parent)
    , project_(std::move(project)) {
    prepareSheet(this, "missingPluginsSheet", {420, 450});
    setWindowTitle(QStringLiteral("Missing Plugins"));
    auto* layout = sheetHeader(this, static_cast<int>(Symbol::exclamationmarkTriangleFill), QColor(255, 149, 0),
                               QStringLiteral("Missing Plugins"),
                               QStringLiteral("This song uses plugins that aren't installed on this machine. "
                                              "They will be skipped during playback."));
    // The list is capped at 200 high and scrolls inside it, so a long list does not change the
    // fixed sheet size.
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setMaximumHeight(200);
    list_ = new QWidget(scroll);
    list_->setObjectName(QStringLiteral("missingPluginsList"));
    // The layout is created without keeping a pointer; refresh gets it back through
    // list_->layout().
    new QVBoxLayout(list_);
    scroll->setWidget(list_);
    layout->addWidget(scroll);
    layout->addStretch(1);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("missingPluginsOK"));
    ok->setDefault(true);
    layout->addWidget(ok, 0, Qt::AlignCenter);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    // Both signals rebuild the list, so it follows the project while the sheet stays open.
    connect(project_.get(), &SongProject::unavailablePluginIDsChanged, this, &MissingPluginsSheet::refresh);
    connect(project_.get(), &SongProject::currentStateChanged, this, &MissingPluginsSheet::refresh);
    refresh();
}

void MissingPluginsSheet::refresh() {
    auto* layout = static_cast<QVBoxLayout*>(list_->layout());
    // Every entry goes: rows, headings, dividers and the trailing stretch. Stretch items have no
    // widget, so deleting their null widget does nothing.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    layout->setSpacing(12);
    // Splits the project's unavailable IDs into instruments and effects, with track labels, as the
    // screen rules define them.
    const auto groups = groupMissingPlugins(project_->unavailablePluginIDs(), project_->currentState());
    auto heading = [&](const QString& text) {
        auto* label = new QLabel(text, list_);
        QFont f = label->font();
        f.setBold(true);
        label->setFont(f);
        layout->addWidget(label);
    };
    auto row = [&](const MissingPlugin& entry, bool instrument) {
        auto* w = new QWidget(list_);
        // Each row is named after its plug-in id, which gives it a distinct object name.
        w->setObjectName(QStringLiteral("missingPlugin_") + QString::fromStdString(entry.plugin.id.toString()));
        auto* h = new QHBoxLayout(w);
        h->setContentsMargins(0, 0, 0, 0);
        h->addWidget(symbolLabel(instrument ? Symbol::pianokeys : Symbol::waveform, 18, QColor(255, 149, 0), w));
        auto* v = new QVBoxLayout();
        v->setSpacing(2);
        v->addWidget(new ElidedLabel(QString::fromStdString(entry.plugin.displayName), w));
        // The second line appears only when the plug-in has a track label, "Master" or a track
        // name.
        if (entry.trackLabel) v->addWidget(secondaryText(QString::fromStdString(*entry.trackLabel), w));
        h->addLayout(v, 1);
        layout->addWidget(w);
    };
    if (!groups.instruments.empty()) {
        heading(QStringLiteral("Instruments"));
        for (const auto& e : groups.instruments)
            row(e, true);
    }
    if (!groups.effects.empty()) {
        // A divider goes between the groups only when both exist; a lone Effects group starts
        // straight with its heading.
        if (!groups.instruments.empty()) layout->addWidget(divider(list_));
        heading(QStringLiteral("Effects"));
        for (const auto& e : groups.effects)
            row(e, false);
    }
    // The stretch keeps the rows at the top of the scroll area; the next refresh removes it along
    // with the rows.
    layout->addStretch(1);
}

// ---- update required ----

UpdateRequiredSheet::UpdateRequiredSheet(std::function<void()> onSwitchSong, QWidget* parent)
    : QDialog(parent) {
    prepareSheet(this, "updateRequiredSheet", {400, 350});
    setWindowTitle(QStringLiteral("Update Required"));
    auto* layout = sheetHeader(this, static_cast<int>(Symbol::arrowUpCircleFill), QColor(255, 149, 0),
                               QStringLiteral("Update Required"),
                               QStringLiteral("This song contains changes made with a newer version of Quaverloom. "
                                              "Update the app to edit this song."));
    // Both lines are centred under the header, like the explanation text.
    for (const char* line :
         {"While on this version, this song is read-only.", "Syncing and editing are disabled until you update."}) {
        auto* label = secondaryText(QString::fromUtf8(line), this);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
    }
    layout->addStretch(1);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(16);
    auto* switchSong = new QPushButton(QStringLiteral("Switch Song"), this);
    switchSong->setObjectName(QStringLiteral("switchSongButton"));
    switchSong->setAutoDefault(false);
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("updateRequiredOK"));
    ok->setAutoDefault(false); // Return does not press it
    buttons->addStretch(1);
    buttons->addWidget(switchSong);
    buttons->addWidget(ok);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    // Here Ctrl+Escape clicks Switch Song, while on the delete sheet it cancels.
    auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape), this);
    connect(shortcut, &QShortcut::activated, switchSong, &QPushButton::click);
    // The sheet closes before the callback runs, the reverse of the delete sheet's order. A null
    // callback just closes it.
    connect(switchSong, &QPushButton::clicked, this, [this, onSwitchSong = std::move(onSwitchSong)] {
        accept();
        if (onSwitchSong) onSwitchSong();
    });
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

// ---- collaboration stand-ins ----

UnavailableSheet::UnavailableSheet(const QString& title, const QString& explanation, QWidget* parent)
    : QDialog(parent) {
    // Builds the same way as the other sheets, with its own size. `title` serves as both the
    // window title and the header title.
    setObjectName(QStringLiteral("unavailableSheet"));
    setWindowModality(Qt::WindowModal);
    setWindowTitle(title);
    setFixedSize(400, 220);
    auto* layout = sheetHeader(this, static_cast<int>(Symbol::personCircle), QColor(120, 120, 120), title, explanation);
    layout->addStretch(1);
    // Done only closes the sheet; it has no object name and no shortcut.
    auto* done = new QPushButton(QStringLiteral("Done"), this);
    connect(done, &QPushButton::clicked, this, &QDialog::accept);
    layout->addWidget(done, 0, Qt::AlignCenter);
}

} // namespace qv
