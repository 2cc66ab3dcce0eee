/*
 * Builds the modal plug-in browser: a header with a title and Cancel, a search field with a row of
 * type buttons for a target without a role, and a stack of loading, empty and list pages. The
 * constructor shows the loading page and starts listing the catalogue in the background. When the
 * list arrives it is stored, loading ends and refresh rebuilds the view. Search edits and type
 * buttons call refresh, which filters the stored list, and a row's Add button or double-click
 * calls selectComponent, which hands the component to the target and closes the dialog as
 * accepted.
 */
#include "PluginBrowserView.h"

#include "ViewSupport.h"
#include "plugins/ComponentCodes.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace qv {

using namespace views;

namespace {
// These values are the stack's page indices, so the pages must be inserted in this order.
enum Page { loadingPage, emptyPage, listPage };

QString typeSymbol(std::uint32_t type) {
    // Effects and music effects share a symbol; any other unmatched type gets the last one.
    if (type == component_type::effect || type == component_type::musicEffect) return QStringLiteral("∿");
    if (type == component_type::generator) return QStringLiteral("≈");
    if (type == component_type::instrument) return QStringLiteral("♪");
    return QStringLiteral("☰");
}
} // namespace

PluginComponentRow::PluginComponentRow(const PluginComponent& component, QWidget* parent)
    : QWidget(parent), component_(component) {
    auto* row = new QHBoxLayout(this);
    row->setSpacing(12);
    row->setContentsMargins(8, 4, 8, 4);
    auto* symbol = plainLabel(typeSymbol(component.componentType), this);
    symbol->setFont(sizedFont(18));
    symbol->setFixedWidth(32);
    symbol->setAlignment(Qt::AlignCenter);
    // The symbol is drawn in the palette's highlight colour.
    QPalette accent = symbol->palette();
    accent.setColor(QPalette::WindowText, accent.color(QPalette::Highlight));
    symbol->setPalette(accent);
    row->addWidget(symbol);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = plainLabel(component.name, this);
    name->setObjectName(QStringLiteral("name"));
    name->setFont(sizedFont(12, QFont::Medium));
    texts->addWidget(name);
    auto* detail = new QHBoxLayout;
    detail->setSpacing(8);
    // One caption line: the maker, a bullet, then the type name.
    for (const auto& text : {QString::fromStdString(component.manufacturerName), QStringLiteral("•"),
                             QString::fromStdString(component.typeName)}) {
        auto* label = plainLabel(text, this);
        applyStyle(label, TextStyle::caption, true);
        detail->addWidget(label);
    }
    detail->addStretch();
    texts->addLayout(detail);
    row->addLayout(texts);
    row->addStretch();

    auto* add = new QPushButton(tr("Add"), this);
    add->setObjectName(QStringLiteral("add"));
    // The Add button and a double-click anywhere on the row both emit selected; the row itself
    // does nothing more.
    connect(add, &QPushButton::clicked, this, &PluginComponentRow::selected);
    row->addWidget(add);
}

void PluginComponentRow::mouseDoubleClickEvent(QMouseEvent*) { emit selected(); }

PluginBrowserView::PluginBrowserView(BrowserTarget target, PluginSongEditing* song, PluginCatalogue& catalogue,
                                           QWidget* parent)
    : QDialog(parent), target_(std::move(target)), song_(song), catalogue_(catalogue) {
    setModal(true);
    setMinimumSize(500, 400);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    // An instrument target titles the dialog Select Instrument, and the window title copies the
    // label.
    const bool instrument = target_.targetRole == PluginBrowserRole::instrument;
    auto* title = plainLabel(instrument ? tr("Select Instrument") : tr("Add Plugin"), this);
    title->setObjectName(QStringLiteral("title"));
    applyStyle(title, TextStyle::headline);
    setWindowTitle(title->text());
    header->addWidget(title);
    header->addStretch();
    auto* cancel = new QPushButton(tr("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancel"));
    cancel->setFlat(true);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    header->addWidget(cancel);
    layout->addLayout(header);
    layout->addWidget(divider(this));

    auto* filters = new QHBoxLayout;
    filters->setContentsMargins(12, 12, 12, 12);
    filters->setSpacing(12);
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(tr("Search plugins..."));
    search_->setClearButtonEnabled(true);
    search_->addAction(QIcon::fromTheme(QStringLiteral("edit-find")), QLineEdit::LeadingPosition);
    connect(search_, &QLineEdit::textChanged, this, &PluginBrowserView::refresh);
    filters->addWidget(search_, 1);
    // Type buttons are built only when the target has no role. With a role, selectedTypeFilter_
    // keeps its initial value, and the role is passed to listing and filtering instead.
    if (!target_.targetRole) {
        auto* picker = new QWidget(this);
        picker->setObjectName(QStringLiteral("typePicker"));
        picker->setAccessibleName(tr("Type"));
        picker->setMaximumWidth(400);
        auto* segments = new QHBoxLayout(picker);
        segments->setContentsMargins(0, 0, 0, 0);
        segments->setSpacing(0);
        typeButtons_ = new QButtonGroup(this);
        for (auto filter : allTypeFilters) {
            auto* button = new QToolButton(picker);
            button->setText(QString::fromUtf8(toString(filter).data(), qsizetype(toString(filter).size())));
            button->setCheckable(true);
            button->setChecked(filter == selectedTypeFilter_);
            // Each button's id is its filter's integer value, which the idClicked handler casts
            // back.
            typeButtons_->addButton(button, int(filter));
            segments->addWidget(button);
        }
        connect(typeButtons_, &QButtonGroup::idClicked, this, [this](int id) {
            selectedTypeFilter_ = PluginTypeFilter(id);
            refresh();
        });
        filters->addWidget(picker);
    }
    layout->addLayout(filters);
    layout->addWidget(divider(this));

    content_ = new QStackedWidget(this);
    auto* loading = new QWidget(content_);
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch();
    auto* spinner = new QProgressBar(loading);
    // A range of 0 to 0 makes the bar an endless busy indicator.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* loadingText = plainLabel(tr("Loading Plugins..."), loading);
    applyStyle(loadingText, TextStyle::caption, true);
    loadingLayout->addWidget(loadingText, 0, Qt::AlignHCenter);
    loadingLayout->addStretch();
    content_->insertWidget(loadingPage, loading);

    emptyState_ = centredMessage(QStringLiteral("∅"), {tr("No Plugins found"), tr("Try a different search term")},
                                 content_);
    emptyState_->setObjectName(QStringLiteral("emptyState"));
    // refresh shows this label, found by the name messageLine1, only while the search box holds
    // text.
    emptyHint_ = emptyState_->findChild<QLabel*>(QStringLiteral("messageLine1"));
    content_->insertWidget(emptyPage, emptyState_);

    list_ = new QListWidget(content_);
    list_->setObjectName(QStringLiteral("components"));
    // No selection: rows act only through their own button and a double-click.
    list_->setSelectionMode(QAbstractItemView::NoSelection);
    list_->setFrameShape(QFrame::NoFrame);
    content_->insertWidget(listPage, list_);
    layout->addWidget(content_, 1);

    // loadComponents sets isLoading_ and refreshes again, so the loading page shows until listing
    // ends.
    refresh();
    loadComponents();
}

void PluginBrowserView::loadComponents() {
    isLoading_ = true;
    refresh();
    auto& catalogue = catalogue_;
    // The catalogue is captured by reference, so it must outlive the listing; the role is copied.
    // The second callable stores the result, rebuilds the view and only then emits
    // componentsLoaded.
    runInBackground(
        this, [&catalogue, role = target_.targetRole] { return listComponents(catalogue, role); },
        [this](std::vector<PluginComponent> listed) {
            components_ = std::move(listed);
            isLoading_ = false;
            refresh();
            emit componentsLoaded();
        });
}

std::vector<PluginComponent> PluginBrowserView::filteredComponents() const {
    // Filtered on every call by the chosen type, the live search text and the target's role.
    return browseComponents(components_, selectedTypeFilter_, search_->text().toStdString(), target_.targetRole);
}

void PluginBrowserView::refresh() {
    if (isLoading_) {
        // While loading, search and type changes only keep the loading page showing.
        content_->setCurrentIndex(loadingPage);
        return;
    }
    const auto shown = filteredComponents();
    if (shown.empty()) {
        emptyHint_->setVisible(!search_->text().isEmpty());
        content_->setCurrentIndex(emptyPage);
        return;
    }
    // The list is rebuilt on each refresh: clear drops the previous items, and each shown
    // component gets a new row, with its id stored under Qt::UserRole.
    list_->clear();
    for (const auto& component : shown) {
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, QString::fromStdString(component.id));
        auto* row = new PluginComponentRow(component, list_);
        // The component is copied into the handler, so it outlives the local shown list.
        connect(row, &PluginComponentRow::selected, this, [this, component] { selectComponent(component); });
        item->setSizeHint(row->sizeHint());
        list_->setItemWidget(item, row);
    }
    content_->setCurrentIndex(listPage);
}

void PluginBrowserView::selectComponent(const PluginComponent& component) {
    // Qualified so that it reaches the free selectComponent rather than this member, which would
    // recurse; accept then closes the dialog as accepted.
    qv::selectComponent(target_, song_, component);
    accept();
}

} // namespace qv
