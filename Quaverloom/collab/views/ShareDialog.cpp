/*
 * Builds a song's sharing dialog over a ShareModel that it creates and parents to itself. A
 * stacked layout switches between a loading page, an error page with retry, and the list page. The
 * list page holds the search field with a busy bar, the search result rows, an action error line
 * and the rows of people with access. User acts are passed to the model: search text, chosen
 * level, add, change level, remove and retry. The model's changed signal runs refresh, which picks
 * the page and rebuilds both row lists from the model's state every time. The constructor
 * refreshes once before asking the model to load permissions.
 */
#include "collab/views/ShareDialog.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QToolButton>

#include "collab/views/CollabWidgets.h"
#include "ui/Symbols.h"

namespace qv {

namespace {

// QString::fromStdString reads the bytes as UTF-8.
QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// Section headings are bold plain labels in the secondary text colour.
QLabel* header(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    secondaryText(label);
    return label;
}

// Takes items from the front until takeAt returns null. Widgets are deleted later rather than at
// once, because refresh can run while a row's own button or menu signal is still being handled.
// Items that are not widgets are only deleted as layout items.
void clear(QVBoxLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
}

// A missing name shows "Unknown". The email is drawn at 85% of the font size in the secondary
// colour, and it is left out when absent.
QWidget* nameColumn(const std::optional<std::string>& name, const std::optional<std::string>& email, QWidget* parent) {
    auto* column = new QWidget(parent);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    auto* n = plainLabel(qs(name.value_or("Unknown")), column);
    n->setObjectName(QStringLiteral("personName"));
    layout->addWidget(n);
    if (email) {
        auto* e = plainLabel(qs(*email), column);
        QFont f = e->font();
        f.setPointSizeF(f.pointSizeF() * 0.85);
        e->setFont(f);
        secondaryText(e);
        layout->addWidget(e);
    }
    return column;
}

} // namespace

// Draws a translucent grey disc with the initials centred at two fifths of the side. For example,
// size 36 gives 14-pixel letters, and sizes 0 to 2 give 0 and are raised to 1 by std::max.
QWidget* makeAvatar(const std::optional<std::string>& name, int size, QWidget* parent) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(128, 128, 128, 77));
    painter.drawEllipse(0, 0, size, size);
    QFont font = painter.font();
    font.setPixelSize(std::max(1, size * 2 / 5));
    font.setWeight(QFont::Medium);
    painter.setFont(font);
    painter.setPen(QColor(100, 100, 100));
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, qs(initials(name)));
    // The painter is ended before the pixmap is handed to the label, so the label gets the
    // finished picture.
    painter.end();
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("avatar"));
    label->setPixmap(pixmap);
    label->setFixedSize(size, size);
    return label;
}

ShareDialog::ShareDialog(Uuid songID, std::string songName, PermissionServiceProtocol* service, QWidget* parent,
                         std::chrono::milliseconds searchPause)
    : QDialog(parent)
    , model_(new ShareModel(songID, std::move(songName), service, searchPause, this)) {
    setObjectName(QStringLiteral("shareDialog"));
    setWindowTitle(QStringLiteral("Share \"%1\"").arg(qs(model_->songName())));
    setMinimumSize(450, 400);
    auto* outer = new QVBoxLayout(this);
    stack_ = new QStackedLayout();
    outer->addLayout(stack_, 1);

    const auto pages = addLoadPages(stack_, this, QStringLiteral("Loading..."), QStringLiteral("shareLoadError"),
                                    QStringLiteral("shareRetry"));
    loadingPage_ = pages.loading;
    errorPage_ = pages.error;
    errorText_ = pages.errorText;
    // Retry asks the model to load again. The page shown then follows the model through refresh.
    connect(pages.retry, &QPushButton::clicked, this, [this] { model_->loadPermissions(); });

    listPage_ = new QWidget(this);
    auto* list = new QVBoxLayout(listPage_);
    list->addWidget(header(QStringLiteral("Add People"), listPage_));
    auto* searchRow = new QHBoxLayout();
    search_ = new QLineEdit(listPage_);
    search_->setObjectName(QStringLiteral("shareSearch"));
    search_->setPlaceholderText(QStringLiteral("Search by email or name"));
    searchRow->addWidget(search_, 1);
    searching_ = new QProgressBar(listPage_);
    // A range of 0 to 0 makes the bar an indeterminate busy indicator.
    searching_->setRange(0, 0);
    searching_->setMaximumWidth(40);
    searching_->setObjectName(QStringLiteral("shareSearching"));
    searchRow->addWidget(searching_);
    list->addLayout(searchRow);
    // textEdited fires only for user edits. When refresh writes the model's query into the field,
    // it is therefore not sent back to the model.
    connect(search_, &QLineEdit::textEdited, this, [this](const QString& text) {
        model_->setSearchQuery(text.toStdString());
    });
    results_ = new QVBoxLayout();
    list->addLayout(results_);
    actionError_ = plainLabel(QString(), listPage_);
    actionError_->setObjectName(QStringLiteral("shareActionError"));
    actionError_->setWordWrap(true);
    actionError_->setStyleSheet(QStringLiteral("color: #c0392b;"));
    list->addWidget(actionError_);
    peopleHeader_ = header(QStringLiteral("People with Access"), listPage_);
    list->addWidget(peopleHeader_);
    people_ = new QVBoxLayout();
    list->addLayout(people_);
    list->addStretch();
    stack_->addWidget(listPage_);

    auto* buttons = new QDialogButtonBox(this);
    // Done has the reject role, so it closes the dialog through QDialog::reject, the same path as
    // Escape.
    auto* done = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::RejectRole);
    done->setObjectName(QStringLiteral("shareDone"));
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(buttons);

    connect(model_, &ShareModel::changed, this, [this] { refresh(); });
    // The first refresh shows whatever state the new model starts in before the load request is
    // made.
    refresh();
    model_->loadPermissions();
}

// Each result row holds an avatar, the name and email, a level combo and an add button. The combo
// edits the single selected level held by the model, not a level per row. Any selected level other
// than read shows "Can Edit".
QWidget* ShareDialog::resultRow(const UserSearchResult& user) {
    auto* row = new QWidget(listPage_);
    row->setObjectName(qs("resultRow_" + user.id));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->addWidget(makeAvatar(user.name, 36, row));
    layout->addWidget(nameColumn(user.name, user.email, row), 1);
    auto* level = new QComboBox(row);
    level->setObjectName(QStringLiteral("resultLevel"));
    level->setAccessibleName(QStringLiteral("Access"));
    level->addItem(QStringLiteral("Can Edit"), static_cast<int>(AccessLevel::readWrite));
    level->addItem(QStringLiteral("Read Only"), static_cast<int>(AccessLevel::read));
    level->setCurrentIndex(model_->selectedAccessLevel() == AccessLevel::read ? 1 : 0);
    // activated fires only on a user choice, not on the setCurrentIndex above. The item data holds
    // the AccessLevel as an int, and that int is cast back here.
    connect(level, &QComboBox::activated, this, [this, level](int index) {
        model_->setSelectedAccessLevel(static_cast<AccessLevel>(level->itemData(index).toInt()));
    });
    layout->addWidget(level);
    auto* add = new QToolButton(row);
    add->setObjectName(QStringLiteral("resultAdd"));
    add->setAutoRaise(true);
    add->setIcon(QIcon(symbolPixmap(Symbol::plusCircle, 20, palette().color(QPalette::Highlight))));
    add->setToolTip(QStringLiteral("Add"));
    // The user is captured by value, so the button adds the person its row was built for.
    connect(add, &QToolButton::clicked, this, [this, user] { model_->addUser(user); });
    layout->addWidget(add);
    return row;
}

// When the model says the person's level cannot change, the row shows a plain label and no menu.
QWidget* ShareDialog::personRow(const PermissionDetail& person) {
    auto* row = new QWidget(listPage_);
    row->setObjectName(qs("personRow_" + person.userID));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 2, 0, 2);
    layout->addWidget(makeAvatar(person.userName, 36, row));
    layout->addWidget(nameColumn(person.userName, person.userEmail, row), 1);
    const QString label = qs(std::string(displayName(person.accessLevel)));
    if (!model_->canChange(person)) {
        auto* fixed = plainLabel(label, row);
        fixed->setObjectName(QStringLiteral("personLevel"));
        layout->addWidget(fixed);
        return row;
    }
    auto* menuButton = new QToolButton(row);
    menuButton->setObjectName(QStringLiteral("personLevel"));
    menuButton->setText(label + QStringLiteral("  ▾"));
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setStyleSheet(
        QStringLiteral("QToolButton { background: rgba(128,128,128,51); border-radius: 6px; padding: 4px 8px; }"
                       "QToolButton::menu-indicator { image: none; }"));
    auto* menu = new QMenu(menuButton);
    // The ID is copied because the lambdas outlive this call, and person refers into the list that
    // refresh reads again each time.
    const std::string userID = person.userID;
    // Adds one checkable action per level, with the current level checked. Picking one asks the
    // model for the change, and the row is rebuilt on the next refresh.
    for (const auto level : {AccessLevel::readWrite, AccessLevel::read}) {
        auto* action = menu->addAction(qs(std::string(displayName(level))));
        action->setCheckable(true);
        action->setChecked(person.accessLevel == level);
        connect(action, &QAction::triggered, this, [this, userID, level] { model_->changeAccessLevel(userID, level); });
    }
    menu->addSeparator();
    auto* remove = menu->addAction(QStringLiteral("Remove"));
    remove->setObjectName(QStringLiteral("removeAction"));
    connect(remove, &QAction::triggered, this, [this, userID] { model_->removeUser(userID); });
    menuButton->setMenu(menu);
    layout->addWidget(menuButton);
    return row;
}

// Loading takes precedence over an error, and an error over the list. The list widgets are touched
// only when the list page is shown.
void ShareDialog::refresh() {
    if (model_->isLoading()) {
        stack_->setCurrentWidget(loadingPage_);
        return;
    }
    if (model_->error()) {
        errorText_->setText(qs(*model_->error()));
        stack_->setCurrentWidget(errorPage_);
        return;
    }
    stack_->setCurrentWidget(listPage_);
    // The field is overwritten only when it differs, so the user's typing keeps its cursor.
    if (search_->text().toStdString() != model_->searchQuery()) search_->setText(qs(model_->searchQuery()));
    searching_->setVisible(model_->isSearching());
    actionError_->setVisible(model_->actionError().has_value());
    actionError_->setText(qs(model_->actionError().value_or("")));
    // Both lists are rebuilt from scratch on every refresh, and no row is reused.
    clear(results_);
    for (const auto& user : model_->searchResults())
        results_->addWidget(resultRow(user));
    clear(people_);
    // The "People with Access" heading is hidden when the model holds no permissions.
    peopleHeader_->setVisible(!model_->permissions().empty());
    for (const auto& person : model_->permissions())
        people_->addWidget(personRow(person));
}

} // namespace qv
