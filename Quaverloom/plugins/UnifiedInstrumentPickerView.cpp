/*
 * Builds the instrument picker: a headline, a tab bar choosing between General MIDI programs and
 * installed instruments, a search field, and a stack of pages whose indices match the tab values.
 * The instrument page is itself a stack of scanning, empty and list pages. Every search edit and
 * tab change calls `refresh`, which shows the page for the selected tab and rebuilds both lists
 * from scratch using the model's filters. The instrument list is filled on a pool thread and
 * handed back through `runInBackground`. Until that result arrives, `isLoadingAU_` keeps the
 * scanning page up. A row's click only reports the choice through the stored callback.
 */
#include "UnifiedInstrumentPickerView.h"

#include "ViewSupport.h"
#include "plugins/ComponentCodes.h"
#include "plugins/PluginCatalogue.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace qv {

using namespace views;
using Tab = InstrumentPickerModel::Tab;

namespace {
// Values are the page indices inside `instrumentPages_`, so they must follow the insertion order
// in the constructor.
enum InstrumentPage { scanningPage, nothingPage, instrumentListPage };

// Empties the layout by taking its first item until none is left, deleting every item and
// scheduling its widget, if any, for deletion.
void clearLayout(QVBoxLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->setParent(nullptr); // gone from the view at once, freed after the current event
            widget->deleteLater();
        }
        delete item;
    }
}

// A flat, full-width row: a title (with an optional detail line) and a check mark when current.
QPushButton* choiceRow(const QString& title, const QString& detail, bool current, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setFlat(true);
    button->setCheckable(false);
    // A dynamic property with the same flag that chooses the check mark and tint below.
    button->setProperty("current", current);
    button->setAccessibleName(title);
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(12, 8, 12, 8);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = plainLabel(title, button);
    name->setObjectName(QStringLiteral("name"));
    // With a detail line, the title gets a slightly heavier 11-point font to stand out above it.
    if (!detail.isEmpty()) name->setFont(sizedFont(11, QFont::Medium));
    texts->addWidget(name);
    if (!detail.isEmpty()) {
        auto* maker = plainLabel(detail, button);
        applyStyle(maker, TextStyle::caption, true);
        texts->addWidget(maker);
    }
    row->addLayout(texts);
    row->addStretch();
    if (current) {
        auto* check = plainLabel(QStringLiteral("✓"), button);
        check->setObjectName(QStringLiteral("checkmark"));
        QPalette accent = check->palette();
        accent.setColor(QPalette::WindowText, accent.color(QPalette::Highlight));
        check->setPalette(accent);
        row->addWidget(check);
        button->setAutoFillBackground(true);
        QPalette tint = button->palette();
        QColor highlight = tint.color(QPalette::Highlight);
        highlight.setAlphaF(0.1f);
        tint.setColor(QPalette::Button, highlight);
        button->setPalette(tint);
        // The same tint is repeated as a style sheet, with alpha 26 of 255, about 0.1, matching
        // the palette value, and `border: none` keeps the flat look.
        button->setStyleSheet(QStringLiteral("QPushButton { background: rgba(%1,%2,%3,26); border: none; }")
                                  .arg(highlight.red()).arg(highlight.green()).arg(highlight.blue()));
    }
    // A push button's size hint comes from its own text and icon, not from a layout set on it, so
    // the height is taken from the row layout to keep both text lines visible.
    button->setMinimumHeight(row->sizeHint().height());
    return button;
}

// Returns the scroll area and hands back, through `column`, the layout that rows are added to.
QScrollArea* scrollingColumn(QVBoxLayout*& column, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    // Resizable so the inner widget follows the viewport's width and rows span it.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* inner = new QWidget(scroll);
    column = new QVBoxLayout(inner);
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    // Top alignment keeps a few rows stacked at the top instead of spread over the page.
    column->setAlignment(Qt::AlignTop);
    scroll->setWidget(inner);
    return scroll;
}
} // namespace

UnifiedInstrumentPickerView::UnifiedInstrumentPickerView(std::uint8_t currentMIDIProgram,
                                                         std::optional<Plugin> currentInstrumentPlugin,
                                                         std::function<void(std::uint8_t)> onSelectGM,
                                                         std::function<void(const PluginComponent&)> onSelectAUv3,
                                                         PluginCatalogue& catalogue, QWidget* parent)
    : QWidget(parent), model_(currentMIDIProgram, std::move(currentInstrumentPlugin)), onSelectGM_(std::move(onSelectGM)),
      onSelectAUv3_(std::move(onSelectAUv3)), catalogue_(catalogue), selectedTab_(model_.initialTab()) {
    setMinimumWidth(280);
    setMaximumHeight(500);
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* title = plainLabel(tr("Select Instrument"), this);
    applyStyle(title, TextStyle::headline);
    title->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(title);

    tabs_ = new QTabBar(this);
    tabs_->setObjectName(QStringLiteral("tabs"));
    tabs_->setExpanding(true);
    tabs_->setDrawBase(false);
    // Tabs are added in enum order, because the `currentChanged` handler turns a tab index
    // straight into a `Tab`.
    for (auto tab : {Tab::generalMIDI, Tab::auInstruments}) {
        const auto label = InstrumentPickerModel::tabLabel(tab);
        tabs_->addTab(QString::fromUtf8(label.data(), qsizetype(label.size())));
    }
    tabs_->setCurrentIndex(int(selectedTab_));
    connect(tabs_, &QTabBar::currentChanged, this, [this](int index) { setSelectedTab(Tab(index)); });
    auto* tabRow = new QHBoxLayout;
    tabRow->setContentsMargins(12, 0, 12, 8);
    tabRow->addWidget(tabs_);
    layout->addLayout(tabRow);

    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("search"));
    search_->setPlaceholderText(tr("Search..."));
    connect(search_, &QLineEdit::textChanged, this, &UnifiedInstrumentPickerView::refresh);
    auto* searchRow = new QHBoxLayout;
    searchRow->setContentsMargins(12, 0, 12, 8);
    searchRow->addWidget(search_);
    layout->addLayout(searchRow);
    layout->addWidget(divider(this));

    pages_ = new QStackedWidget(this);
    // Pages are inserted at the `Tab` values' indices, so `refresh` can select a page with the
    // same integer as the tab.
    pages_->insertWidget(int(Tab::generalMIDI), scrollingColumn(programRows_, pages_));

    instrumentPages_ = new QStackedWidget(pages_);
    auto* scanning = new QWidget(instrumentPages_);
    auto* scanningLayout = new QVBoxLayout(scanning);
    auto* spinner = new QProgressBar(scanning);
    // A range of 0 to 0 makes the progress bar an indeterminate busy indicator.
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(120);
    scanningLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* scanningText = plainLabel(tr("Scanning instruments..."), scanning);
    applyStyle(scanningText, TextStyle::caption, true);
    scanningLayout->addWidget(scanningText, 0, Qt::AlignHCenter);
    scanning->setMinimumHeight(100);
    instrumentPages_->insertWidget(scanningPage, scanning);
    auto* nothing = centredMessage({}, {tr("No AU instruments found")}, instrumentPages_);
    nothing->setMinimumHeight(100);
    instrumentPages_->insertWidget(nothingPage, nothing);
    instrumentPages_->insertWidget(instrumentListPage, scrollingColumn(instrumentRows_, instrumentPages_));
    pages_->insertWidget(int(Tab::auInstruments), instrumentPages_);
    layout->addWidget(pages_, 1);

    // Builds the program list at once; the instrument page shows scanning because `isLoadingAU_`
    // starts true.
    refresh();
    loadAUInstruments();
}

void UnifiedInstrumentPickerView::setSelectedTab(Tab tab) {
    selectedTab_ = tab;
    // From the tab bar's own signal the index already matches and is left alone. From outside,
    // setting it re-enters here once through `currentChanged`, which also refreshes.
    if (tabs_->currentIndex() != int(tab)) tabs_->setCurrentIndex(int(tab));
    refresh();
}

void UnifiedInstrumentPickerView::loadAUInstruments() {
    isLoadingAU_ = true;
    refresh();
    // Only the catalogue reference goes to the pool thread. `this` is used only in the completion,
    // which `runInBackground` skips if this view is destroyed first.
    auto& catalogue = catalogue_;
    runInBackground(
        this,
        [&catalogue] {
            std::vector<PluginComponent> list;
            // Each catalogue entry of the instrument component type is converted into a
            // `PluginComponent` copy that the view can keep.
            for (const auto& entry : catalogue.components(component_type::instrument)) list.emplace_back(entry);
            return list;
        },
        [this](std::vector<PluginComponent> list) {
        auComponents_ = std::move(list);
        isLoadingAU_ = false;
        refresh();
            // Emitted after the rows are rebuilt, so a listener already finds the loaded list in
            // the view.
            emit instrumentsLoaded();
        });
}

// Both lists are rebuilt whatever the tab, so switching tabs shows a page already filtered by the
// current search text.
void UnifiedInstrumentPickerView::refresh() {
    pages_->setCurrentIndex(int(selectedTab_));
    rebuildPrograms();
    rebuildInstruments();
}

void UnifiedInstrumentPickerView::rebuildPrograms() {
    clearLayout(programRows_);
    auto* parent = programRows_->parentWidget();
    // A family left with no matching program is expected to be dropped by the model; each one
    // returned gets a header followed by its rows.
    for (const auto& family : InstrumentPickerModel::filteredFamilies(search_->text().toStdString())) {
        auto* header = plainLabel(std::string(family.name), parent);
        applyStyle(header, TextStyle::caption, true);
        header->setFont(sizedFont(10, QFont::DemiBold));
        header->setContentsMargins(12, 12, 12, 4);
        programRows_->addWidget(header);
        for (auto gm : family.programs) {
            const auto program = static_cast<std::uint8_t>(gm);
            auto* row = choiceRow(QString::fromStdString(InstrumentPickerModel::programName(gm)), {},
                                  model_.isCurrentProgram(program), parent);
            // Object names carry the program number, for example `program0` for program 0, so a
            // row can be found by name.
            row->setObjectName(QStringLiteral("program%1").arg(program));
            connect(row, &QPushButton::clicked, this, [this, program] {
                if (onSelectGM_) onSelectGM_(program);
            });
            programRows_->addWidget(row);
        }
    }
}

void UnifiedInstrumentPickerView::rebuildInstruments() {
    // While scanning, the old rows, if any, are left in place under the scanning page.
    if (isLoadingAU_) {
        instrumentPages_->setCurrentIndex(scanningPage);
        return;
    }
    const auto shown = InstrumentPickerModel::filteredComponents(auComponents_, search_->text().toStdString());
    // With nothing to show, the old rows are not cleared; the empty page covers them.
    if (shown.empty()) {
        instrumentPages_->setCurrentIndex(nothingPage);
        return;
    }
    clearLayout(instrumentRows_);
    auto* parent = instrumentRows_->parentWidget();
    for (const auto& component : shown) {
        auto* row = choiceRow(QString::fromStdString(component.name), QString::fromStdString(component.manufacturerName),
                              model_.isCurrentInstrument(component), parent);
        // The name is `instrument_` followed by the component's id, one per component.
        row->setObjectName(QString::fromStdString("instrument_" + component.id));
        connect(row, &QPushButton::clicked, this, [this, component] {
            if (onSelectAUv3_) onSelectAUv3_(component);
        });
        instrumentRows_->addWidget(row);
    }
    instrumentPages_->setCurrentIndex(instrumentListPage);
}

} // namespace qv
