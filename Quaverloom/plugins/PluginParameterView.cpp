#include "PluginParameterView.h"

#include "plugins/PluginAvailability.h"

#include "ViewSupport.h"
#include "plugins/PluginCatalogue.h"
#include "plugins/PluginInstance.h"
#include "plugins/PluginInterfaces.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSlider>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/ui/ui.h>
#include <lv2/urid/urid.h>
#include <qdrawutil.h>
#include <suil/suil.h>

#include "PluginEditorSizing.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>

namespace qv {

using namespace views;

namespace {
constexpr int loadingPage = 0; // the content's first page; the others are found by their widget

constexpr std::uint32_t silentBlockFrames = 64;
constexpr int idleMilliseconds = 33;
constexpr std::size_t firstParameterRows = 8; // about what the editor's first screen shows
constexpr std::size_t laterParameterRows = 8;
} // namespace

// A native child window the plug-in's X11 interface is reparented into, with the suil instance
// that drives it. Writes from the interface go to the editor's instance and to `onWrite`; each new
// size it takes, whether asked for or made by resizing its own window, goes to `onResize`.
class PluginInterfaceHost : public QWidget {
public:
    using WriteHandler = std::function<void(const std::string& symbol)>;
    using ResizeHandler = InterfaceSizeFollower::ResizeHandler;
    PluginInterfaceHost(PluginInterfaceInfo info, std::shared_ptr<PluginInstance> instance,
                        const PluginInstanceSettings& settings, WriteHandler onWrite, ResizeHandler onResize,
                        QWidget* parent)
        : QWidget(parent)
        , info_(std::move(info))
        , instance_(std::move(instance))
        , onWrite_(std::move(onWrite))
        , sizes_(std::move(onResize))
        , sampleRate_(float(settings.sampleRate))
        , blockFrames_(std::int32_t(settings.maxBlockFrames)) {
        setObjectName(QStringLiteral("pluginInterface"));
        setAttribute(Qt::WA_NativeWindow);
        setAttribute(Qt::WA_DontCreateNativeAncestors);
    }
    ~PluginInterfaceHost() override {
        if (ui_) suil_instance_free(ui_);
        if (host_) suil_host_free(host_);
    }

    // False when the interface refuses to start; the editor then shows sliders only.
    bool start() {
        host_ = suil_host_new(&PluginInterfaceHost::write, &PluginInterfaceHost::portIndex, nullptr, nullptr);
        const LV2_Feature parentFeature{LV2_UI__parent, reinterpret_cast<void*>(winId())};
        const LV2_Feature resizeFeature{LV2_UI__resize, sizes_.resizeFeature()};
        const LV2_Feature mapFeature{LV2_URID__map, sharedUridMap()};
        const LV2_Feature unmapFeature{LV2_URID__unmap, sharedUridUnmap()};
        const LV2_Feature idleFeature{LV2_UI__idleInterface, nullptr};
        // Interfaces that draw for a sample rate (filter curves, spectra) guess one without these.
        auto* map = sharedUridMap();
        const auto urid = [map](const char* uri) { return map->map(map->handle, uri); };
        const LV2_URID intType = urid(LV2_ATOM__Int);
        options_[0] = {LV2_OPTIONS_INSTANCE, 0, urid(LV2_PARAMETERS__sampleRate), sizeof(float), urid(LV2_ATOM__Float),
                       &sampleRate_};
        options_[1] = {LV2_OPTIONS_INSTANCE, 0, urid(LV2_BUF_SIZE__minBlockLength), sizeof(std::int32_t), intType,
                       &minBlockFrames_};
        options_[2] = {LV2_OPTIONS_INSTANCE, 0, urid(LV2_BUF_SIZE__maxBlockLength), sizeof(std::int32_t), intType,
                       &blockFrames_};
        options_[3] = {LV2_OPTIONS_INSTANCE, 0, urid(LV2_BUF_SIZE__nominalBlockLength), sizeof(std::int32_t),
                       intType, &blockFrames_};
        options_[4] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        const LV2_Feature optionsFeature{LV2_OPTIONS__options, options_};
        const LV2_Feature* features[] = {&parentFeature, &resizeFeature, &mapFeature,    &unmapFeature,
                                         &idleFeature,   &optionsFeature, nullptr};
        ui_ = suil_instance_new(host_, this, LV2_UI__X11UI, info_.pluginURI.c_str(), info_.uiURI.c_str(),
                                info_.uiTypeURI.c_str(), info_.bundlePath.c_str(), info_.binaryPath.c_str(), features);
        if (!ui_) return false;
        idle_ = static_cast<const LV2UI_Idle_Interface*>(suil_instance_extension_data(ui_, LV2_UI__idleInterface));
        sendPortValues();
        sizes_.follow(winId(), reinterpret_cast<std::uintptr_t>(suil_instance_get_widget(ui_)));
        return true;
    }

    // Tells the interface each control port whose value differs from what it last heard: inputs
    // moved elsewhere (the sliders) and outputs the last block left (meters, displays).
    void sendPortValues() {
        if (!ui_) return;
        for (const auto& [port, value] : instance_->controlPortValues()) {
            const auto bits = std::bit_cast<std::uint32_t>(value);
            const auto told = told_.find(port);
            if (told != told_.end() && told->second == bits) continue;
            told_[port] = bits;
            suil_instance_port_event(ui_, port, sizeof value, 0, &value);
        }
    }

    void idle() {
        if (ui_ && idle_) idle_->idle(suil_instance_get_handle(ui_));
    }
    EditorSize requestedSize() const { return sizes_.requestedSize(); }
    EditorSize naturalSize() const { return sizes_.naturalSize(); }

private:
    static void write(SuilController controller, uint32_t index, uint32_t size, uint32_t protocol, const void* buffer) {
        auto* self = static_cast<PluginInterfaceHost*>(controller);
        const auto symbol = self->info_.controlSymbols.find(index);
        if (protocol != 0 || size != sizeof(float) || symbol == self->info_.controlSymbols.end()) return;
        float value;
        std::memcpy(&value, buffer, sizeof value);
        // The interface shows what it wrote; a clamped value is told back on the next send.
        self->told_[index] = std::bit_cast<std::uint32_t>(value);
        if (self->instance_->setControl(symbol->second, value) && self->onWrite_) self->onWrite_(symbol->second);
    }
    static uint32_t portIndex(SuilController controller, const char* symbol) {
        auto* self = static_cast<PluginInterfaceHost*>(controller);
        for (const auto& [index, name] : self->info_.controlSymbols)
            if (name == symbol) return index;
        return LV2UI_INVALID_PORT_INDEX;
    }

    PluginInterfaceInfo info_;
    std::shared_ptr<PluginInstance> instance_;
    WriteHandler onWrite_;
    InterfaceSizeFollower sizes_;
    std::map<std::uint32_t, std::uint32_t> told_; // port → bits of the value the interface last heard
    SuilHost* host_ = nullptr;
    SuilInstance* ui_ = nullptr;
    const LV2UI_Idle_Interface* idle_ = nullptr;
    float sampleRate_;
    std::int32_t blockFrames_;
    std::int32_t minBlockFrames_ = 1;
    LV2_Options_Option options_[5]{};
};

namespace {
// Fonts and colours are made once: an editor makes dozens of rows as it opens.
struct RowLook {
    QFont name = sizedFont(11, QFont::Medium);
    QFont symbol = sizedFont(9);
    QFont value = [] {
        QFont font = sizedFont(10);
        font.setFamily(QStringLiteral("monospace"));
        font.setStyleHint(QFont::Monospace);
        return font;
    }();
    QFontMetrics nameMetrics{name}, symbolMetrics{symbol}, valueMetrics{value};
    int columnHeight = nameMetrics.height() + 2 + symbolMetrics.height();
    QColor secondary = [] {
        QColor text = QApplication::palette().color(QPalette::WindowText);
        text.setAlpha(150);
        return text;
    }();
};
const RowLook& rowLook() {
    static const auto* look = new RowLook; // outlives the application's fonts' users
    return *look;
}
// The labels get at least the first, and the slider keeps the second when they take more.
constexpr int nameColumnWidth = 120, minSliderWidth = 120, valueWidth = 70;
constexpr int rowPadding = 16, rowVerticalPadding = 8, rowSpacing = 16;
} // namespace

// The texts are painted and the control placed by hand: rows are most of what an editor makes as
// it opens, and labels and a layout per row would double their cost.
ParameterRowView::ParameterRowView(PluginParameter parameter, std::function<void(float)> onValueChanged, QWidget* parent)
    : QWidget(parent), parameter_(std::move(parameter)), onValueChanged_(std::move(onValueChanged)),
      localValue_(parameter_.value) {
    if (parameter_.unit == parameter_unit::boolean) {
        auto* toggle = new QCheckBox(this);
        toggle->setObjectName(QStringLiteral("toggle"));
        toggle->setChecked(toggleIsOn(localValue_));
        connect(toggle, &QCheckBox::toggled, this, [this](bool on) { setLocalValue(on ? 1.0f : 0.0f); });
        control_ = toggle;
    } else {
        auto* slider = new QSlider(Qt::Horizontal, this);
        slider->setObjectName(QStringLiteral("slider"));
        slider->setRange(0, sliderSteps);
        slider->setValue(int(std::lround(sliderPosition(parameter_.value, parameter_.minValue, parameter_.maxValue) *
                                         sliderSteps)));
        connect(slider, &QSlider::valueChanged, this, [this](int step) {
            setLocalValue(valueAtPosition(float(step) / sliderSteps, parameter_.minValue, parameter_.maxValue));
        });
        control_ = slider;
    }
    control_->setAccessibleName(QString::fromStdString(parameter_.displayName));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize ParameterRowView::sizeFor(QSize control) const {
    return {rowPadding + nameColumnWidth + rowSpacing + control.width() + rowSpacing + valueWidth + rowPadding,
            std::max(rowLook().columnHeight, control.height()) + 2 * rowVerticalPadding};
}

QSize ParameterRowView::sizeHint() const { return sizeFor(control_->sizeHint()); }
QSize ParameterRowView::minimumSizeHint() const { return sizeFor(control_->minimumSizeHint()); }

void ParameterRowView::setLabelWidth(int wanted) {
    wantedLabelWidth_ = wanted;
    placeControl();
    update();
}

int ParameterRowView::labelWidthFor(const PluginParameter& parameter) {
    const auto& look = rowLook();
    // A pixel to spare, so a label exactly as wide as its room is never cut by rounding.
    return 1 + std::max(look.nameMetrics.horizontalAdvance(QString::fromStdString(parameter.displayName)),
                        look.symbolMetrics.horizontalAdvance(QString::fromStdString(parameter.name)));
}

int ParameterRowView::labelWidth() const {
    const int room = width() - rowPadding - rowSpacing - minSliderWidth - rowSpacing - valueWidth - rowPadding;
    return std::max(nameColumnWidth, std::min(wantedLabelWidth_, room));
}

QString ParameterRowView::shownName() const {
    return rowLook().nameMetrics.elidedText(QString::fromStdString(parameter_.displayName), Qt::ElideRight,
                                            labelWidth());
}

QString ParameterRowView::shownSymbol() const {
    return rowLook().symbolMetrics.elidedText(QString::fromStdString(parameter_.name), Qt::ElideRight, labelWidth());
}

void ParameterRowView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeControl();
}

void ParameterRowView::placeControl() {
    const int left = rowPadding + labelWidth() + rowSpacing;
    const int width = std::max(0, this->width() - left - rowSpacing - valueWidth - rowPadding);
    const int height = std::min(control_->sizeHint().height(), this->height());
    control_->setGeometry(left, (this->height() - height) / 2, width, height);
}

void ParameterRowView::setDividerAbove(bool divided) {
    dividerAbove_ = divided;
    update();
}

void ParameterRowView::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    const auto& look = rowLook();
    QPainter painter(this);
    const int top = (height() - look.columnHeight) / 2;
    const int labels = labelWidth();
    const QRect name(rowPadding, top, labels, look.nameMetrics.height());
    painter.setFont(look.name);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(name, Qt::AlignLeft | Qt::AlignVCenter, shownName());
    painter.setFont(look.symbol);
    painter.setPen(look.secondary);
    painter.drawText(QRect(rowPadding, name.bottom() + 1 + 2, labels, look.symbolMetrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter, shownSymbol());
    painter.setFont(look.value);
    painter.drawText(QRect(width() - rowPadding - valueWidth, 0, valueWidth, height()), Qt::AlignRight | Qt::AlignVCenter,
                     valueText());
    if (dividerAbove_) qDrawShadeLine(&painter, 0, 0, width(), 0, palette(), true, 1, 0);
}

QString ParameterRowView::valueText() const {
    return QString::fromStdString(formattedValue(parameter_.unit, localValue_));
}

void ParameterRowView::showValue(float value) {
    parameter_.value = value;
    localValue_ = value;
    update();
    if (auto* slider = findChild<QSlider*>(QStringLiteral("slider"))) {
        const QSignalBlocker quiet(slider);
        slider->setValue(int(std::lround(sliderPosition(value, parameter_.minValue, parameter_.maxValue) * sliderSteps)));
    }
    if (auto* toggle = findChild<QCheckBox*>(QStringLiteral("toggle"))) {
        const QSignalBlocker quiet(toggle);
        toggle->setChecked(toggleIsOn(value));
    }
}

void ParameterRowView::setLocalValue(float value) {
    localValue_ = value;
    update();
    if (onValueChanged_) onValueChanged_(localValue_);
}

struct PluginParameterView::LoadResult {
    std::shared_ptr<PluginInstance> instance;
    std::string error;
    std::optional<PluginInterfaceInfo> interface;
};

PluginParameterView::PluginParameterView(Plugin plugin, PluginSongEditing& song, std::function<void()> onSave,
                                         PluginCatalogue& catalogue, QWidget* parent)
    : QWidget(parent), plugin_(std::move(plugin)), song_(&song), onSave_(std::move(onSave)), catalogue_(catalogue) {
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(12, 12, 12, 12);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* name = plainLabel(plugin_.displayName, this);
    name->setObjectName(QStringLiteral("displayName"));
    applyStyle(name, TextStyle::headline);
    titles->addWidget(name);
    if (plugin_.isBypassed) {
        auto* bypassed = plainLabel(tr("○ Bypassed"), this);
        bypassed->setObjectName(QStringLiteral("bypassed"));
        bypassed->setFont(sizedFont(10));
        // Palettes, not style sheets: a style sheet restyles the widget and everything in it.
        QPalette orange = bypassed->palette();
        orange.setColor(QPalette::WindowText, QColor(0xff, 0xa5, 0x00));
        bypassed->setPalette(orange);
        titles->addWidget(bypassed);
    }
    header->addLayout(titles);
    header->addStretch();

    modePicker_ = new QWidget(this);
    modePicker_->setObjectName(QStringLiteral("viewMode"));
    modePicker_->setAccessibleName(tr("View"));
    modePicker_->setFixedWidth(120);
    auto* segments = new QHBoxLayout(modePicker_);
    segments->setContentsMargins(0, 0, 0, 0);
    segments->setSpacing(0);
    auto* group = new QButtonGroup(modePicker_);
    pluginModeButton_ = new QToolButton(modePicker_);
    pluginModeButton_->setText(tr("Plugin"));
    slidersModeButton_ = new QToolButton(modePicker_);
    slidersModeButton_->setText(tr("Sliders"));
    for (auto* button : {pluginModeButton_, slidersModeButton_}) {
        button->setCheckable(true);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        group->addButton(button);
        segments->addWidget(button);
    }
    connect(pluginModeButton_, &QToolButton::clicked, this, [this] { setViewMode(PluginViewMode::nativeUI); });
    connect(slidersModeButton_, &QToolButton::clicked, this, [this] { setViewMode(PluginViewMode::parameters); });
    header->addWidget(modePicker_);
    header->addSpacing(12);

    saveButton_ = new QPushButton(tr("Save Preset"), this);
    saveButton_->setObjectName(QStringLiteral("savePreset"));
    // Looked up in the icon theme once: each look-up reads the theme's folders.
    static const auto* saveIcon = new QIcon(QIcon::fromTheme(QStringLiteral("document-save")));
    saveButton_->setIcon(*saveIcon);
    connect(saveButton_, &QPushButton::clicked, this, &PluginParameterView::savePreset);
    header->addWidget(saveButton_);
    header->addSpacing(12);
    auto* done = new QPushButton(tr("Done"), this);
    done->setObjectName(QStringLiteral("done"));
    done->setDefault(true);
    // Closes this editor's own window, whichever window has the focus.
    connect(done, &QPushButton::clicked, this, [this] { window()->close(); });
    header->addWidget(done);
    layout->addLayout(header);
    layout->addWidget(divider(this));

    saveErrorBanner_ = plainLabel(QString(), this);
    saveErrorBanner_->setObjectName(QStringLiteral("saveError"));
    saveErrorBanner_->setWordWrap(true);
    saveErrorBanner_->setContentsMargins(12, 6, 12, 6);
    QPalette warning = saveErrorBanner_->palette();
    warning.setColor(QPalette::WindowText, QColor(0xb4, 0x53, 0x09));
    warning.setColor(QPalette::Window, QColor(255, 165, 0, 30));
    saveErrorBanner_->setPalette(warning);
    saveErrorBanner_->setAutoFillBackground(true);
    layout->addWidget(saveErrorBanner_);

    content_ = new QStackedWidget(this);
    auto* loading = new QWidget(content_);
    auto* loadingLayout = new QVBoxLayout(loading);
    loadingLayout->addStretch();
    auto* spinner = new QProgressBar(loading);
    spinner->setRange(0, 0);
    spinner->setMaximumWidth(160);
    loadingLayout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* loadingText = plainLabel(tr("Loading plugin..."), loading);
    applyStyle(loadingText, TextStyle::caption, true);
    loadingLayout->addWidget(loadingText, 0, Qt::AlignHCenter);
    loadingLayout->addStretch();
    content_->addWidget(loading);

    // The error page and the interface's layer are made when first needed: most editors never
    // show the one, and a plug-in without an interface never needs the other.
    layers_ = new QStackedWidget(content_);
    parameterLayer_ = new QWidget(layers_);
    new QVBoxLayout(parameterLayer_);
    parameterLayer_->layout()->setContentsMargins(0, 0, 0, 0);
    layers_->addWidget(parameterLayer_);
    content_->addWidget(layers_);
    layout->addWidget(content_, 1);

    idleTimer_ = new QTimer(this);
    idleTimer_->setInterval(idleMilliseconds);
    // The interface's refresh: control changes and output values reach it at this rate, however
    // often a slider moves in between.
    connect(idleTimer_, &QTimer::timeout, this, [this] {
        runSilentBlock();
        if (!interfaceHost_) return;
        interfaceHost_->sendPortValues();
        interfaceHost_->idle();
    });
    refresh();
}

PluginParameterView::~PluginParameterView() {
    idleTimer_->stop();
    delete interfaceHost_; // the interface goes before the instance it writes to
    // Unloading a plug-in's library can take milliseconds; a closing window does not wait for it.
    if (instance_) QThreadPool::globalInstance()->start([instance = std::move(instance_)]() mutable { instance.reset(); });
}

void PluginParameterView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (isLoading_ && loadGeneration_ == 0) loadPlugin();
}

PluginInstanceSettings PluginParameterView::editorInstanceSettings() const {
    PluginInstanceSettings settings;
    // The rate and block playback runs at: what the interface draws and the state a save reads
    // are then the ones the song plays with.
    if (sampleRate_ > 0) settings.sampleRate = sampleRate_;
    if (blockFrames_ > 0) settings.maxBlockFrames = blockFrames_;
    if (song_) settings.songFolder = song_->songFolder();
    return settings;
}

void PluginParameterView::loadPlugin() {
    isLoading_ = true;
    loadFailed_ = false;
    error_.reset();
    refresh();
    const auto generation = ++loadGeneration_;
    auto settings = editorInstanceSettings();
    auto& catalogue = catalogue_;
    // A first load lays the rows out from the plug-in's description while the instance is made; a
    // later one keeps the rows of the instance shown until its own is ready.
    // The pool thread only passes the pointer on: whether the editor is still there is asked on
    // the GUI thread, which may be destroying it meanwhile.
    const bool layOutEarly = !instance_;
    const QPointer<PluginParameterView> early(this);
    runInBackground(this, [&catalogue, availability = availability_, plugin = plugin_, settings, layOutEarly, early,
                           generation] {
        LoadResult result;
        const auto uri = catalogue.resolve(plugin.componentDescription, plugin.presetData);
        // A plug-in that crashes while starting would take the program down with it.
        if (availability && uri && !availability->waitForAvailability(*uri)) {
            result.error = availability->outcome(*uri) == ProbeOutcome::timedOut
                               ? "The plug-in did not answer in time. Try again when the computer is less busy."
                               : "The plug-in failed to start in a separate process, so it is not loaded here.";
            return result;
        }
        if (uri && layOutEarly)
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [early, generation, controls = pluginControls(catalogue, *uri, settings.sampleRate)] {
                    if (early && generation == early->loadGeneration_) early->layOutControls(controls, generation);
                },
                Qt::QueuedConnection);
        auto made = catalogue.instantiate(plugin, settings);
        result.error = made.error;
        result.instance = std::move(made.instance);
        if (result.instance)
            result.interface = findPluginInterface(*result.instance);
        return result;
    }, [this, generation](LoadResult result) {
        // The last load to end wins, as each replaces the instance and the interface.
        if (generation == loadGeneration_ || !instance_) finishLoading(std::move(result), generation);
    });
}

namespace {
PluginParameter parameterOf(std::size_t index, const PluginControl& control, float value) {
    return {index, control.symbol, value, control.minimum, control.maximum, unitCodeFor(control.unitURI, control.toggled),
            control.name};
}
} // namespace

void PluginParameterView::layOutControls(const std::vector<PluginControl>& controls, unsigned generation) {
    parameters_.clear();
    for (std::size_t i = 0; i < controls.size(); ++i)
        parameters_.push_back(parameterOf(i, controls[i], controls[i].defaultValue));
    rebuildParameterLayer();
    laidOutFor_ = generation;
}

void PluginParameterView::finishLoading(LoadResult result, unsigned generation) {
    isLoading_ = false;
    const bool laidOut = laidOutFor_ == generation;
    laidOutFor_ = 0;
    if (!result.instance) {
        if (laidOut) parameters_.clear();
        loadFailed_ = true;
        error_ = result.error.empty() ? std::string("The plugin could not be loaded") : result.error;
        refresh();
        emit loaded();
        return;
    }
    idleTimer_->stop();
    delete interfaceHost_;
    interfaceHost_ = nullptr;
    instance_ = std::move(result.instance);

    std::vector<PluginParameter> loadedParameters;
    const auto& controls = instance_->controls();
    for (std::size_t i = 0; i < controls.size(); ++i)
        loadedParameters.push_back(
            parameterOf(i, controls[i], instance_->control(controls[i].symbol).value_or(controls[i].defaultValue)));
    // Rows laid out from the description only take the values the preset restored; a row whose
    // range or unit differs from the instance's is made again.
    const auto sameControls = [&] {
        return std::equal(parameters_.begin(), parameters_.end(), loadedParameters.begin(), loadedParameters.end(),
                          [](const auto& a, const auto& b) {
                              return a.name == b.name && a.minValue == b.minValue && a.maxValue == b.maxValue &&
                                     a.unit == b.unit && a.displayName == b.displayName;
                          });
    };
    const bool keepRows = laidOut && sameControls();
    parameters_ = std::move(loadedParameters);
    if (keepRows)
        for (auto* row : parameterLayer_->findChildren<ParameterRowView*>())
            if (const auto value = parameters_.at(row->parameterID()).value; value != row->localValue())
                row->showValue(value);

    pluginViewSize_ = defaultInterfaceSize;
    if (result.interface) {
        makeInterfaceLayer();
        // Native, so the X server clips the interface's window to the part scrolled into view, and
        // moves it with the frame as it scrolls.
        for (auto* widget : {interfaceLayer_->viewport(), interfaceFrame_}) {
            widget->setAttribute(Qt::WA_DontCreateNativeAncestors);
            widget->setAttribute(Qt::WA_NativeWindow);
        }
        auto* host = new PluginInterfaceHost(
            *result.interface, instance_, editorInstanceSettings(),
            [this](const std::string& symbol) { showInterfaceWrite(symbol); },
            [this](EditorSize size) { interfaceResized(size); }, interfaceFrame_);
        interfaceFrame_->layout()->addWidget(host);
        if (host->start()) {
            interfaceHost_ = host;
            pluginViewSize_ = interfaceSize(host->requestedSize(), host->naturalSize(),
                                            {double(host->sizeHint().width()), double(host->sizeHint().height())});
        } else {
            delete host;
        }
    }
    if (interfaceHost_)
        interfaceFrame_->setMinimumSize(int(std::ceil(pluginViewSize_.width)), int(std::ceil(pluginViewSize_.height)));
    viewMode_ = interfaceHost_ ? PluginViewMode::nativeUI : PluginViewMode::parameters;
    if (!keepRows) rebuildParameterLayer();
    else if (rowList_ && rowsMade_ < parameters_.size()) continueRows(rowList_, rowsGeneration_);
    idleTimer_->start();
    refresh();
    emit loaded();
}

void PluginParameterView::makeInterfaceLayer() {
    if (interfaceLayer_) return;
    // An interface larger than the screen's room scrolls; one that fits fills the layer.
    interfaceLayer_ = new QScrollArea(layers_);
    interfaceLayer_->setObjectName(QStringLiteral("interfaceScroll"));
    interfaceLayer_->setFrameShape(QFrame::NoFrame);
    interfaceLayer_->setWidgetResizable(true);
    interfaceFrame_ = new QWidget(interfaceLayer_);
    // No margins: the editor's minimum is the interface's own size, so any margin would cut it.
    new QVBoxLayout(interfaceFrame_);
    interfaceFrame_->layout()->setContentsMargins(0, 0, 0, 0);
    interfaceLayer_->setWidget(interfaceFrame_);
    layers_->addWidget(interfaceLayer_);
}

void PluginParameterView::showLoadError() {
    if (!errorText_) {
        auto* failure = centredMessage(QStringLiteral("⚠"), {tr("Error loading plugin"), QString()}, content_);
        failure->findChild<QLabel*>(QStringLiteral("messageLine0"))->setFont(sizedFont(13, QFont::DemiBold));
        errorText_ = failure->findChild<QLabel*>(QStringLiteral("messageLine1"));
        errorText_->setObjectName(QStringLiteral("errorText"));
        content_->addWidget(failure);
    }
    errorText_->setText(QString::fromStdString(error_.value_or("")));
    content_->setCurrentWidget(errorText_->parentWidget());
}

void PluginParameterView::rebuildParameterLayer() {
    rowList_ = nullptr;
    rowsMade_ = 0;
    auto* layout = static_cast<QVBoxLayout*>(parameterLayer_->layout());
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (parameters_.empty()) {
        auto* empty = centredMessage(QStringLiteral("☰"), {tr("No parameters"), tr("This plugin has no adjustable parameters")},
                                     parameterLayer_);
        empty->setObjectName(QStringLiteral("noParameters"));
        layout->addWidget(empty);
        return;
    }
    auto* scroll = new QScrollArea(parameterLayer_);
    scroll->setObjectName(QStringLiteral("parameterList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto* list = new QWidget(scroll);
    auto* rows = new QVBoxLayout(list);
    rows->setSpacing(0);
    rows->setContentsMargins(0, 8, 0, 8);
    rows->setAlignment(Qt::AlignTop);
    rowList_ = list;
    rowLabelWidth_ = 0;
    for (const auto& parameter : parameters_)
        rowLabelWidth_ = std::max(rowLabelWidth_, ParameterRowView::labelWidthFor(parameter));
    // Rows are the costly part of opening an editor: the first screenful is made at once, the rest
    // in later turns of the event loop, so the editor shows before a large plug-in's last row.
    // The list is placed before its rows so that it is measured once, when the editor lays out.
    scroll->setWidget(list);
    layout->addWidget(scroll);
    const auto generation = ++rowsGeneration_;
    appendParameterRows(list, 0, firstParameterRows, generation);
}

void PluginParameterView::appendParameterRows(QWidget* list, std::size_t from, std::size_t count, unsigned generation) {
    auto* rows = static_cast<QVBoxLayout*>(list->layout());
    const std::size_t end = std::min(parameters_.size(), from + count);
    for (std::size_t i = from; i < end; ++i) {
        auto* row = new ParameterRowView(parameters_[i], [this, i](float v) { updateParameter(i, v); }, list);
        row->setDividerAbove(i > 0);
        row->setLabelWidth(rowLabelWidth_);
        row->setObjectName(QString::fromStdString("parameter_" + parameters_[i].name));
        rows->addWidget(row);
    }
    rowsMade_ = end;
    // Rows laid out while the instance is made wait for it: the load's end is not held up behind them.
    if (end < parameters_.size() && !isLoading_) continueRows(list, generation);
}

void PluginParameterView::continueRows(QWidget* list, unsigned generation) {
    QTimer::singleShot(0, list, [this, list, generation] {
        if (generation == rowsGeneration_) appendParameterRows(list, rowsMade_, laterParameterRows, generation);
    });
}

void PluginParameterView::updateParameter(std::size_t index, float value) {
    if (index >= parameters_.size()) return;
    parameters_[index].value = value;
    if (instance_) instance_->setControl(parameters_[index].name, value);
}

void PluginParameterView::showInterfaceWrite(const std::string& symbol) {
    const auto value = instance_ ? instance_->control(symbol) : std::nullopt;
    if (!value) return;
    for (auto& parameter : parameters_)
        if (parameter.name == symbol) parameter.value = *value;
    // Rows not made yet take the value from `parameters_` when they are.
    if (auto* row = parameterLayer_->findChild<ParameterRowView*>(QString::fromStdString("parameter_" + symbol)))
        row->showValue(*value);
}

void PluginParameterView::runSilentBlock() {
    if (!instance_) return;
    // The editor's instance never plays; running it lets settings made in its interface settle
    // into the state a save reads.
    const auto channels = instance_->channelCount();
    const auto frames = std::min(silentBlockFrames, std::max<std::uint32_t>(1, instance_->maxBlockFrames()));
    static thread_local std::vector<float> silence;
    silence.assign(std::size_t(frames) * channels, 0.0f);
    std::vector<float*> planes;
    for (std::uint32_t c = 0; c < channels; ++c) planes.push_back(silence.data() + std::size_t(c) * frames);
    instance_->process(planes.data(), frames, {});
}

void PluginParameterView::savePreset() {
    if (!instance_ || !canSave() || isSaving_) return;
    isSaving_ = true;
    refresh();
    runSilentBlock();
    auto saved = instance_->savePreset();
    if (!saved.bytes) {
        error_ = "Failed to save preset: " + saved.error;
    } else {
        // One commit carrying this state, under the operation of the plug-in's own chain.
        if (plugin_.isMaster()) song_->saveMasterPluginPreset(plugin_.id, *saved.bytes);
        else song_->saveTrackPluginPreset(plugin_.id, *saved.bytes);
        error_.reset();
        if (onSave_) onSave_();
    }
    isSaving_ = false;
    refresh();
}

bool PluginParameterView::canSave() const { return song_ && !song_->isReadOnly(); }

void PluginParameterView::detachSong() {
    song_ = nullptr;
    refresh();
}

void PluginParameterView::setViewMode(PluginViewMode mode) {
    viewMode_ = mode;
    // The interface shows at once what the sliders set, not a refresh later.
    if (mode == PluginViewMode::nativeUI && interfaceHost_) interfaceHost_->sendPortValues();
    refresh();
}

bool PluginParameterView::hasPluginInterface() const { return interfaceHost_ != nullptr; }

void PluginParameterView::refresh() {
    const bool ready = !isLoading_ && !loadFailed_;
    modePicker_->setVisible(ready && hasPluginInterface());
    pluginModeButton_->setChecked(viewMode_ == PluginViewMode::nativeUI);
    slidersModeButton_->setChecked(viewMode_ == PluginViewMode::parameters);
    saveButton_->setEnabled(instance_ && !isSaving_ && canSave());
    if (song_ && song_->isReadOnly()) saveButton_->setToolTip(tr("This song is read-only"));

    const bool saveFailed = ready && error_.has_value();
    saveErrorBanner_->setVisible(saveFailed);
    if (saveFailed) saveErrorBanner_->setText(QString::fromStdString(*error_));

    if (isLoading_) {
        content_->setCurrentIndex(loadingPage);
    } else if (loadFailed_) {
        showLoadError();
    } else {
        layers_->setCurrentWidget(viewMode_ == PluginViewMode::nativeUI && hasPluginInterface()
                                      ? static_cast<QWidget*>(interfaceLayer_)
                                      : parameterLayer_);
        content_->setCurrentWidget(layers_);
    }

    const auto limits = limitsWithin(sizeLimits(), room_);
    setMinimumSize(int(limits.minWidth), int(limits.minHeight));
    setMaximumHeight(limits.maxHeight > 0 ? int(limits.maxHeight) : QWIDGETSIZE_MAX);
}

} // namespace qv
