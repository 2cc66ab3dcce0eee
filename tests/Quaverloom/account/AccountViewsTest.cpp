/*
 * Exercises the sign-in sheet (LoginView) and the account popover (ProfileView) against a real
 * AccountStore that AccountRig starts over an in-memory secure store. Each test builds a widget,
 * clicks its named child buttons, pumps the event loop until the store reaches a wanted state, and
 * then checks which named children are visible, their texts and sizes, and how many times the
 * dismiss or close callback has run. Output the store prints during sign-in and sign-out is
 * captured into the fixture's log rather than reaching the test output. A screenshot is taken of
 * each visual state.
 */
#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <QBuffer>
#include <QImage>

#include "AccountRig.h"
#include "CaptureStdout.h"
#include "account/AccountViews.h"
#include "servers/LoopbackHttpServer.h"
#include "Screenshot.h"

namespace qv::test {
namespace {

// The predicate never holds, so this always runs the event loop for the full `ms` and ignores
// pumpUntil's false result.
void drainEventsFor(int ms) {
    pumpUntil([] { return false; }, ms);
}

// A missing child counts as hidden instead of crashing. isVisibleTo judges the child relative to
// `root`, so the answer does not depend on whether `root` itself has been shown.
bool shown(QWidget& root, const char* name) {
    auto* child = root.findChild<QWidget*>(name);
    return child && child->isVisibleTo(&root);
}

// `secrets` must stay declared before `rig`, which takes it by reference, because members are
// initialised in declaration order. `store` exists only after SetUp.
struct ViewsTest : ::testing::Test {
    keychain::MemorySecureStore secrets;
    AccountRig rig{secrets};
    std::unique_ptr<AccountStore> store;
    std::string log;

    void SetUp() override {
        log += captureStdout([&] { store = rig.start(); });
    }
};

TEST_F(ViewsTest, SheetIdleAndWithoutADismissAction) {
    {
        // An empty-bodied callback still counts as a dismiss action, so the sheet offers the way
        // out without signing in.
        LoginView sheet(*store, [] {});
        sheet.resize(420, 560);
        sheet.show();
        EXPECT_TRUE(shown(sheet, "continueWithoutSignIn"));
        EXPECT_TRUE(shown(sheet, "localUseNote"));
        EXPECT_FALSE(shown(sheet, "signInProgress"));
        EXPECT_FALSE(shown(sheet, "signInError"));
        EXPECT_FALSE(shown(sheet, "browserWait"));
        EXPECT_GE(sheet.minimumWidth(), 400);
        EXPECT_GE(sheet.minimumHeight(), 500);
        screenshot(sheet, "sign-in-sheet-idle");
    }

    // `{}` passes an empty callback, which the sheet treats as having no dismiss action.
    LoginView bare(*store, {});
    bare.resize(420, 560);
    bare.show();
    EXPECT_FALSE(shown(bare, "continueWithoutSignIn"));
    EXPECT_FALSE(shown(bare, "localUseNote"));
    screenshot(bare, "sign-in-sheet-no-dismiss");
    bare.findChild<QPushButton*>("logIn")->click();
    // Waits until the sign-in started by the click has ended authenticated. The capture keeps the
    // store's output in `log`.
    log += captureStdout([&] { ASSERT_TRUE(pumpUntil([&] { return store->isAuthenticated() && !store->isLoading(); })); });
    EXPECT_TRUE(bare.isVisible()) << "without onDismiss the sheet stays open";
}

TEST_F(ViewsTest, SheetWaitsForTheBrowserThenShowsTheCancelledSignIn) {
    // With `follow` off, the sign-in stays in its browser-waiting state until the test cancels it.
    rig.browser.follow = false;
    int dismissed = 0;
    LoginView sheet(*store, [&] { ++dismissed; });
    sheet.resize(420, 600);
    sheet.show();
    sheet.findChild<QPushButton*>("logIn")->click();
    ASSERT_TRUE(pumpUntil([&] { return store->isWaitingForBrowser(); }));
    EXPECT_TRUE(shown(sheet, "signInProgress"));
    EXPECT_TRUE(shown(sheet, "browserWait"));
    EXPECT_FALSE(sheet.findChild<QPushButton*>("logIn")->isEnabled());
    EXPECT_FALSE(sheet.findChild<QPushButton*>("signUp")->isEnabled());
    // Only the way out stays usable while the browser is awaited. Both sign-in buttons are
    // disabled.
    EXPECT_TRUE(sheet.findChild<QPushButton*>("continueWithoutSignIn")->isEnabled());
    screenshot(sheet, "sign-in-sheet-waiting");

    sheet.findChild<QPushButton*>("cancelSignIn")->click();
    ASSERT_TRUE(pumpUntil([&] { return !store->isLoading(); }));
    EXPECT_TRUE(shown(sheet, "signInError"));
    EXPECT_EQ(sheet.findChild<QLabel*>("signInError")->text(), "Network error: The sign-in was cancelled");
    // Plain text keeps the error message from being read as rich text.
    EXPECT_EQ(sheet.findChild<QLabel*>("signInError")->textFormat(), Qt::PlainText);
    EXPECT_FALSE(shown(sheet, "browserWait"));
    EXPECT_TRUE(sheet.findChild<QPushButton*>("logIn")->isEnabled());
    // A cancelled sign-in never counts as a dismissal.
    EXPECT_EQ(dismissed, 0);
    screenshot(sheet, "sign-in-sheet-error");

    // The error stays in the repository and shows again when the sheet reopens.
    LoginView again(*store, [] {});
    again.show();
    EXPECT_TRUE(shown(again, "signInError"));
}

TEST_F(ViewsTest, SheetDismissesOnceAfterSignInAndContinueWorksWhileSigningIn) {
    int dismissed = 0;
    auto sheet = std::make_unique<LoginView>(*store, [&] { ++dismissed; });
    sheet->show();
    // Delays the token so the sign-up is still loading when "continue" is clicked.
    rig.provider.tokenDelayMs = 300;
    sheet->findChild<QPushButton*>("signUp")->click();
    ASSERT_TRUE(pumpUntil([&] { return store->isLoading(); }));
    sheet->findChild<QPushButton*>("continueWithoutSignIn")->click();
    EXPECT_EQ(dismissed, 1) << "continue closes at once";
    sheet.reset(); // the main window closes the sheet; the sign-in goes on
    // The sign-in goes on in the store after the sheet has been destroyed.
    log += captureStdout([&] { ASSERT_TRUE(pumpUntil([&] { return !store->isLoading(); })); });
    EXPECT_TRUE(store->isAuthenticated());
    // The second call comes after the sheet object is gone, so the finished sign-in reaches the
    // callback without the sheet.
    ASSERT_TRUE(pumpUntil([&] { return dismissed == 2; }));
    EXPECT_EQ(dismissed, 2) << "the finished sign-in dismisses again";
}

TEST_F(ViewsTest, SheetOwnSignInDismissesExactlyOnceAndASignInElsewhereClosesItToo) {
    int dismissed = 0;
    {
        LoginView sheet(*store, [&] { ++dismissed; });
        sheet.show();
        sheet.findChild<QPushButton*>("logIn")->click();
        log += captureStdout([&] { ASSERT_TRUE(pumpUntil([&] { return !store->isLoading(); })); });
        ASSERT_TRUE(pumpUntil([&] { return dismissed > 0; }));
        drainEventsFor(100); // a second dismissal would come meanwhile
        EXPECT_EQ(dismissed, 1);
    }

    // Signs out first so the next sheet opens over a signed-out store.
    log += captureStdout([&] { await(store->logout()); });
    LoginView other(*store, [&] { ++dismissed; });
    other.show();
    // The sign-in happens on the store directly, and the open sheet still dismisses once, which
    // raises the count to 2.
    log += captureStdout([&] { await(store->login()); }); // not through this sheet
    EXPECT_EQ(dismissed, 2);
}

TEST_F(ViewsTest, PopoverShowsTheUserAndKeepsThePlaceholderWhenThePictureFails) {
    // A loopback address this test serves nothing on, so loading the picture fails.
    rig.provider.user.picture = "https://127.0.0.1:1/avatar.png";
    log += captureStdout([&] { await(store->login()); });
    ProfileView popover(*store);
    popover.show();
    EXPECT_EQ(popover.size(), QSize(300, 450));
    EXPECT_EQ(popover.findChild<QLabel*>("profileName")->text(), "Ada");
    EXPECT_EQ(popover.findChild<QLabel*>("profileEmail")->text(), "ada@example.org");
    auto* avatar = popover.findChild<QLabel*>("avatar");
    EXPECT_EQ(avatar->size(), QSize(80, 80));
    // Gives the failed picture load a fixed 300 ms to settle. No state signals that it has ended.
    pumpUntil([] { return false; }, 300);
    EXPECT_TRUE(avatar->property("placeholder").toBool());
    screenshot(popover, "account-popover-picture-failing");
}

TEST_F(ViewsTest, PopoverDrawsALoadedPicture) {
    // Builds a 64×48 PNG in memory, which the loopback server then returns for the picture URL.
    QImage image(64, 48, QImage::Format_RGB32);
    image.fill(QColor(230, 120, 40));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    LoopbackHttpServer pictures;
    pictures.server.Get("/ada.png", [&](const httplib::Request& req, httplib::Response& res) {
        // The picture request must not carry the account's Authorization header.
        EXPECT_FALSE(req.has_header("Authorization"));
        res.set_content(png.toStdString(), "image/png");
    });
    pictures.start();
    rig.provider.user.picture = pictures.base() + "/ada.png";
    log += captureStdout([&] { await(store->login()); });
    ProfileView popover(*store);
    popover.show();
    auto* avatar = popover.findChild<QLabel*>("avatar");
    // The placeholder flag clears once the loaded picture is drawn.
    ASSERT_TRUE(pumpUntil([&] { return !avatar->property("placeholder").toBool(); }));
    screenshot(popover, "account-popover-picture");
}

TEST_F(ViewsTest, PopoverWithoutAUserAndLogOut) {
    // A profile with only an id and a picture text that is not a URL. The popover then shows no
    // name or email labels.
    rig.provider.user = {"u-9", std::nullopt, std::nullopt, "not a url"};
    log += captureStdout([&] { await(store->login()); });
    bool closed = false;
    {
        ProfileView popover(*store, [&] { closed = true; });
        popover.show();
        EXPECT_FALSE(popover.findChild<QLabel*>("profileName"));
        EXPECT_FALSE(popover.findChild<QLabel*>("profileEmail"));
        EXPECT_NE(popover.findChild<QLabel*>("avatar")->size(), QSize(80, 80)) << "no frame for a text that is no URL";
        screenshot(popover, "account-popover-no-name");
        popover.findChild<QPushButton*>("logOut")->click();
        // Logging out is already flagged right after the click, and it is no longer flagged once
        // the close callback has run.
        EXPECT_TRUE(popover.model().isLoggingOut());
        ASSERT_TRUE(pumpUntil([&] { return closed; }));
        EXPECT_FALSE(popover.model().isLoggingOut());
        EXPECT_FALSE(store->isAuthenticated());
        EXPECT_FALSE(shown(popover, "profileHeader"));
        EXPECT_EQ(popover.size(), QSize(300, 450));
        screenshot(popover, "account-popover-signed-out");
    }
    // A popover can also be built from a view model. Its model reports the store it was built
    // over.
    ProfileView byModel(new ProfileViewModel(*store));
    EXPECT_EQ(&byModel.model().authRepository(), store.get());
    closed = false;
    ProfileView signedOut(*store, [&] { closed = true; });
    signedOut.show();
    signedOut.findChild<QPushButton*>("logOut")->click();
    ASSERT_TRUE(pumpUntil([&] { return closed; })) << "Log Out still runs and closes when nobody is signed in";
}

} // namespace
} // namespace qv::test
