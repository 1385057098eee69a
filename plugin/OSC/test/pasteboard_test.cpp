/*
 * Checks the pasteboard through its static calls: a second write for a type replaces the first,
 * other types keep their own data, and a type nobody wrote yields nothing. The store is shared by
 * the whole process, so the test clears it before its first write.
 */
#include "osc/Pasteboard.h"

#include <gtest/gtest.h>

#include "misc/Log.h"

TEST(Pasteboard, TypesAreKeptApartAndReplacedAndUnknownTypesHaveNothing) {
    ComQuenlarFxPasteboard::clear();
    ComQuenlarFxPasteboard::setData({1, 2, 3}, "pbTypeShape");
    ComQuenlarFxPasteboard::setData({9}, "pbTypeTrackData");
    ComQuenlarFxPasteboard::setData({4, 5}, "pbTypeShape");
    EXPECT_EQ(ComQuenlarFxPasteboard::getDataForType("pbTypeShape"), (fnd::Data{4, 5}));
    EXPECT_EQ(ComQuenlarFxPasteboard::getDataForType("pbTypeTrackData"), (fnd::Data{9}));
    EXPECT_TRUE(ComQuenlarFxPasteboard::hasItemForType("pbTypeShape"));
    EXPECT_FALSE(ComQuenlarFxPasteboard::hasItemForType("public.png"));
    EXPECT_FALSE(ComQuenlarFxPasteboard::getDataForType("public.png"));
    // An empty payload is still an item.
    ComQuenlarFxPasteboard::setData({}, "empty");
    EXPECT_TRUE(ComQuenlarFxPasteboard::hasItemForType("empty"));

    // Clearing here makes the count below exact: the three calls that follow leave two lines in
    // all.
    dorvix::clearRecentLogLines();
    EXPECT_FALSE(ComQuenlarFxPasteboard::hasItemForType(""));
    ComQuenlarFxPasteboard::setData({7}, "");
    EXPECT_FALSE(ComQuenlarFxPasteboard::getDataForType(""));
    EXPECT_EQ(dorvix::recentLogLines().size(), 2u);
    EXPECT_TRUE(dorvix::recentLogContains("type = nil"));
}
