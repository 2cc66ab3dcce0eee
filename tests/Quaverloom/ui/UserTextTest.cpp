#include <QApplication>
#include <QHBoxLayout>

#include <gtest/gtest.h>

#include "ShownToolTip.h"
#include "ui/UserText.h"

namespace qv {
namespace {

// Names come from users and servers; the tooltip holding the whole name must read as written.
// Escaping alone fails for "Tom & Jerry": without a tag the tooltip is taken as plain text and shows
// "&amp;".
TEST(UserText, ElidedLabelToolTipReadsAsWritten) {
    for (const QString& name : {QStringLiteral("Tom & Jerry"), QStringLiteral("<b>x</b> %1 %s"),
                               QStringLiteral("a \"quoted\" name"), QStringLiteral("x<y"),
                               QStringLiteral("<img src=x>"), QStringLiteral("plain")}) {
        ElidedLabel label(name);
        EXPECT_EQ(test::shownToolTip(label).toStdString(), name.toStdString());
        EXPECT_EQ(label.text(), name);
    }
    EXPECT_TRUE(ElidedLabel(QString()).toolTip().isEmpty());
}

// Catches: a button that widens its row to its whole text, a name cut without the whole of it in
// the tooltip (or with that tooltip kept once the name fits), an ampersand shown as a shortcut or
// twice, or a short name cut to make room for a long one.
TEST(UserText, ElidedButtonCutsToItsWidthWithTheWholeTextInItsToolTip) {
    QWidget row;
    auto* layout = new QHBoxLayout(&row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* name = new ElidedButton(&row);
    name->setText("Tom && Jerry's <b>very</b> own effect");
    name->setWholeTextToolTip("Track plugins");
    auto* input = new ElidedButton(&row);
    input->setText("Input 1");
    input->setMinimumCharacters(10);
    layout->addWidget(name);
    layout->addWidget(input);
    row.resize(input->sizeHint().width() + name->fontMetrics().horizontalAdvance("Tom & Jerry"), 30);
    row.show();
    QApplication::processEvents();
    EXPECT_LE(name->width() + input->width(), row.width());
    EXPECT_TRUE(name->isElided());
    EXPECT_TRUE(name->shownText().startsWith("Tom && J")) << name->shownText().toStdString();
    EXPECT_TRUE(name->shownText().endsWith(QChar(0x2026))) << name->shownText().toStdString();
    EXPECT_EQ(test::shownToolTip(*name).toStdString(), "Tom & Jerry's <b>very</b> own effect");
    EXPECT_FALSE(input->isElided()) << "the short name beside it stays whole";
    EXPECT_EQ(input->toolTip(), QString());

    row.resize(name->sizeHint().width() + input->sizeHint().width(), 30);
    QApplication::processEvents();
    EXPECT_FALSE(name->isElided());
    EXPECT_EQ(name->shownText(), name->text());
    EXPECT_EQ(name->toolTip(), "Track plugins");
}

} // namespace
} // namespace qv
