#include <gtest/gtest.h>

#include <QTextDocument>

#include <algorithm>
#include <cmath>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include "Screenshot.h"
#include "sync/SyncStatusViews.h"

namespace qv {
namespace {

using S = BranchSyncState;

IndicatorInputs online() {
    IndicatorInputs in;
    in.isConfigured = in.isOnline = in.isServerReachable = true;
    return in;
}

QString tooltipText(const QWidget& widget) {
    QTextDocument tip;
    tip.setHtml(widget.toolTip());
    return tip.toPlainText().replace(QChar(0x2028), '\n');
}

// Catches: a click that refreshes while disabled, or twice; the identifier or tooltip not on the button.
TEST(SyncStatusIndicatorWidget, ClickRefreshesOnlyWhenEnabled) {
    SyncStatusIndicator indicator;
    int refreshes = 0;
    QObject::connect(&indicator, &SyncStatusIndicator::refreshRequested, [&] { ++refreshes; });
    indicator.setInputs(online());
    indicator.click();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(indicator.objectName(), "syncStatus_synced");
    EXPECT_EQ(tooltipText(indicator), "All your songs are synced.\nClick to refresh from the server.");

    IndicatorInputs busy = online();
    busy.isSyncing = true;
    indicator.setInputs(busy);
    indicator.click();
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(indicator.isEnabled());
    EXPECT_EQ(tooltipText(indicator), "Your songs are being synced with the server.\nKeep working; nothing needs doing.");
    indicator.setInputs({});
    indicator.click();
    EXPECT_EQ(refreshes, 1);
    EXPECT_EQ(indicator.objectName(), "syncStatus_notConfigured");
}

// Catches: a long or multi-line error breaking the toolbar's height or shown in several lines.
TEST(SyncStatusIndicatorWidget, ErrorTextIsOneLine) {
    SyncStatusIndicator indicator;
    IndicatorInputs in = online();
    in.lastError = "<b>Bold</b> failure\nsecond line " + std::string(300, 'x');
    indicator.setInputs(in);
    // Shown as written, on one line, cut to the toolbar's room.
    EXPECT_TRUE(indicator.shownText().startsWith("<b>Bold</b> failure")) << indicator.shownText().toStdString();
    EXPECT_TRUE(indicator.shownText().endsWith(QChar(0x2026)));
    EXPECT_FALSE(indicator.shownText().contains('\n'));
    // The whole text is there to read, as written, in the tooltip.
    const QString tipText = tooltipText(indicator);
    EXPECT_TRUE(tipText.startsWith(QString::fromStdString(*in.lastError))) << tipText.toStdString();
    EXPECT_TRUE(tipText.endsWith("Click to try again."));
    // So are the reasons work waits for, names of songs and files as written.
    IndicatorInputs waiting = online();
    waiting.pendingOps = 1;
    waiting.waiting = {"Local file not found: \"audio/<b>take</b>.wav\" of the song \"Demo\""};
    indicator.setInputs(waiting);
    EXPECT_EQ(tooltipText(indicator), "1 change waits to be sent.\nWaiting:\n" +
                                          QString::fromStdString(waiting.waiting[0]) + "\nClick to sync now.");
    SyncStatusIndicator plain;
    plain.setInputs(online());
    EXPECT_EQ(indicator.sizeHint().height(), plain.sizeHint().height());
    EXPECT_LT(indicator.sizeHint().width(), 320);
}

// How a region of a picture is inked, against one colour drawn over its background: the coverage
// of the pixel of that colour most covered (0 ... 1, more where strokes overlap), and the pixels
// of any other colour.
struct Ink {
    double strongest = 0;
    int foreign = 0;
};

Ink inkOf(const QImage& image, const QRect& region, const QColor& background, const QColor& color) {
    // The colour, its alpha applied, where it covers a pixel whole.
    const double a = color.alphaF();
    const double full[3] = {background.redF() * (1 - a) + color.redF() * a,
                            background.greenF() * (1 - a) + color.greenF() * a,
                            background.blueF() * (1 - a) + color.blueF() * a};
    const double under[3] = {background.redF(), background.greenF(), background.blueF()};
    double length2 = 0;
    for (int i = 0; i < 3; ++i)
        length2 += (full[i] - under[i]) * (full[i] - under[i]);
    Ink ink;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            const double v[3] = {c.redF() - under[0], c.greenF() - under[1], c.blueF() - under[2]};
            if (std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) < 0.04) continue;
            // Antialiasing mixes the colour with the background: such a pixel lies on the line
            // between them, at its coverage.
            double t = 0, off = 0;
            for (int i = 0; i < 3; ++i)
                t += v[i] * (full[i] - under[i]) / length2;
            for (int i = 0; i < 3; ++i)
                off += (v[i] - t * (full[i] - under[i])) * (v[i] - t * (full[i] - under[i]));
            if (std::sqrt(off) > 0.08)
                ++ink.foreign;
            else
                ink.strongest = std::max(ink.strongest, t);
        }
    return ink;
}

// Relative luminance and contrast ratio as the web's accessibility guidelines define them.
double luminanceOf(const QColor& c) {
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}
double contrastOf(const QColor& a, const QColor& b) {
    const double la = luminanceOf(a), lb = luminanceOf(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}
// The contrast of the region's most distinct pixel against the background: what its ink reaches.
double inkContrast(const QImage& image, const QRect& region, const QColor& background) {
    double best = 1;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            best = std::max(best, contrastOf(image.pixelColor(x, y), background));
    return best;
}

// Every state of the indicator side by side, for a person to look at; each drawn in its colours, on
// a light and on a dark window.
// Faults caught: the text or the symbol drawn in the palette's colour instead of the state's, either
// left out, or no spinner while syncing; a state that cannot be read, measured on the rendered pixels
// (the signed-out symbol faded twice, by the dimmed colour and by the disabled state's grey, or
// orange, green or red text too light on the light box), or that has no tooltip.
TEST(SyncStatusIndicatorWidget, Screenshot) {
    std::vector<IndicatorInputs> states;
    states.push_back({});
    IndicatorInputs in = online();
    in.isOnline = false;
    states.push_back(in);
    in = online();
    in.isSyncing = true;
    in.syncPhase = "Syncing Demo song...";
    states.push_back(in);
    in = online();
    in.isServerReachable = false;
    states.push_back(in);
    in = online();
    in.pendingOps = 3;
    in.waiting = {"Local file not found: \"audio/take.wav\" of the song \"Demo\""};
    states.push_back(in);
    in = online();
    in.lastError = "Server error (500)";
    states.push_back(in);
    in = online();
    in.pendingOps = 4;
    in.unstoredOps = 2;
    states.push_back(in);
    states.push_back(online());

    QPalette dark;
    dark.setColor(QPalette::Window, QColor(40, 40, 44));
    dark.setColor(QPalette::WindowText, QColor(232, 232, 232));
    const struct {
        const char* name;
        QPalette palette;
    } themes[] = {{"light", QApplication::palette()}, {"dark", dark}};
    for (const auto& theme : themes) {
        SCOPED_TRACE(theme.name);
        QWidget window;
        window.setPalette(theme.palette);
        auto* grid = new QGridLayout(&window);
        int row = 0;
        std::vector<SyncStatusIndicator*> indicators;
        for (const auto& state : states) {
            auto* indicator = new SyncStatusIndicator(&window);
            indicator->setInputs(state);
            indicators.push_back(indicator);
            grid->addWidget(new QLabel(QString::fromStdString(indicator->model().identifier), &window), row, 0);
            grid->addWidget(indicator, row++, 1, Qt::AlignLeft);
        }
        window.resize(460, 340);
        window.show();
        test::screenshot(window, std::string("sync_indicator_states_") + theme.name);

        const QImage picture = window.grab().toImage();
        for (auto* indicator : indicators) {
            const IndicatorModel& m = indicator->model();
            SCOPED_TRACE(m.identifier);
            EXPECT_FALSE(indicator->toolTip().isEmpty());
            const QImage image = picture.copy(indicator->geometry());
            const QColor background = image.pixelColor(3, image.height() / 2);
            const QColor color = syncColor(m.color, indicator->palette());
            // The symbol (the spinner while syncing, in the text's colour), then the text.
            const int symbolEnd = 8 + (m.showsProgress ? 16 : 12);
            const QRect symbolRegion(8, 0, symbolEnd - 8, image.height());
            const Ink symbol = inkOf(image, symbolRegion, background, color);
            EXPECT_GT(symbol.strongest, 0.8); // other colours are allowed: the synced cloud's ring is white
            EXPECT_GE(inkContrast(image, symbolRegion, background), 3.0);
            ASSERT_TRUE(m.text);
            const QRect textRegion(symbolEnd + 6, 0, image.width() - symbolEnd - 14, image.height());
            const Ink text = inkOf(image, textRegion, background, color);
            EXPECT_GT(text.strongest, 0.8);
            EXPECT_EQ(text.foreign, 0);
            EXPECT_GE(inkContrast(image, textRegion, background), 3.0);
        }
    }
}

QPushButton* buttonTitled(QWidget& root, const QString& title) {
    for (QPushButton* b : root.findChildren<QPushButton*>())
        if (b->text() == title) return b;
    return nullptr;
}

// Catches: buttons wired to the wrong action, disabled buttons that still act, or rows built from
// something other than the states given.
TEST(SyncStatusViewWidget, ButtonsRowsAndScreenshots) {
    SyncStatusView view;
    std::vector<std::string> actions;
    QObject::connect(&view, &SyncStatusView::fetchRequested, [&] { actions.push_back("fetch"); });
    QObject::connect(&view, &SyncStatusView::pushRequested, [&] { actions.push_back("push"); });
    QObject::connect(&view, &SyncStatusView::pullRequested, [&] { actions.push_back("pull"); });
    view.resize(360, 380);
    view.show();

    view.setInputs({SyncStatus{},
                    {{"main", S{S::diverged{2, 5}}},
                     {"feature/<i>x</i>", S{S::ahead{3}}},
                     {"Alpha", S{S::remoteOnly{}}},
                     {"beta", S{S::behind{1}}},
                     {"local", S{S::noRemote{}}},
                     {"old", S{S::unknown{}}}},
                    Date{Date::now().secondsSince2001 - 150},
                    "Push rejected - server has new changes. Please sync again."});
    for (const char* title : {"Fetch", "Push", "Pull"}) {
        QPushButton* b = buttonTitled(view, title);
        ASSERT_NE(b, nullptr) << title;
        b->click();
    }
    EXPECT_EQ(actions, (std::vector<std::string>{"fetch", "push", "pull"}));
    EXPECT_NE(view.findChild<QWidget*>("branchRow_feature/<i>x</i>"), nullptr);
    auto* fetched = view.findChild<QLabel*>("lastFetched");
    ASSERT_NE(fetched, nullptr);
    EXPECT_EQ(fetched->text(), "Last fetched: 2 minutes ago");
    test::screenshot(view, "sync_panel_diverged");

    view.setInputs({SyncStatus{SyncStatus::fetching{}}, {{"main", S{S::behind{4}}}}, {}, {}});
    actions.clear();
    for (QPushButton* b : view.findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
        b->click();
    }
    EXPECT_TRUE(actions.empty());
    EXPECT_EQ(buttonTitled(view, "Push"), nullptr);
    test::screenshot(view, "sync_panel_fetching");

    view.setInputs({SyncStatus{SyncStatus::error{"Access denied"}}, {}, {}, "Access denied"});
    EXPECT_EQ(view.findChild<QLabel*>("syncStatusText")->text(), "Error: Access denied");
    EXPECT_EQ(view.findChildren<QPushButton*>().size(), 1);
    test::screenshot(view, "sync_panel_error");
}

} // namespace
} // namespace qv
