#include <gtest/gtest.h>

#include "ShownToolTip.h"
#include "ui/UserText.h"

namespace qv {
namespace {

// Names come from users and servers; the tooltip holding the whole name must read as written.
// Escaping alone fails for "Tom & Jerry": without a tag the tooltip is taken as plain text and shows
// "&amp;".
TEST(UserText, ElidedLabelToolTipReadsAsWritten) {
    for (const QString name : {QStringLiteral("Tom & Jerry"), QStringLiteral("<b>x</b> %1 %s"),
                               QStringLiteral("a \"quoted\" name"), QStringLiteral("x<y"),
                               QStringLiteral("<img src=x>"), QStringLiteral("plain")}) {
        ElidedLabel label(name);
        EXPECT_EQ(test::shownToolTip(label).toStdString(), name.toStdString());
        EXPECT_EQ(label.text(), name);
    }
    EXPECT_TRUE(ElidedLabel(QString()).toolTip().isEmpty());
}

} // namespace
} // namespace qv
