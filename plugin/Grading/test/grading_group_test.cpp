// Grading group records, label colours and the group menus, over the registry of this process.
#include <gtest/gtest.h>

#include "appkit/NSColor.h"
#include "appkit/NSMenu.h"
#include "foundation/archive.h"
#include "grading/CGRGradingGroup.h"
#include "grading_test_support.h"

namespace {

// Checks grading group records by themselves, then the registry and the menus built from it. A
// record is created from its strings, archived and read back; groups of two projects are then
// registered and the menus of one project are read. The registry outlives a single test, so the
// second test resets it before and after.
TEST(GradingGroups, RecordsNeedTheirStringsAndSurviveTheArchive) {
    gradingtest::LogCapture log;
    const std::string title = "Day", uuid = "A1", event = "E1";
    EXPECT_FALSE(ComQuenlarFxCGRGradingGroup::initWithTitle(nullptr, &uuid, &event, 1));
    EXPECT_TRUE(log.contains("title = nil"));
    auto g = ComQuenlarFxCGRGradingGroup::initWithTitle(&title, &uuid, &event, 4);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->dataVersion(), 1);
    // A value other than the default 1, so the archive is seen to carry it.
    g->setDataVersion(7);
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(g));
    ASSERT_TRUE(data);
    auto back = fnd::KeyedUnarchiver::unarchiveObjectWithData(*data).objectAs<ComQuenlarFxCGRGradingGroup>();
    ASSERT_TRUE(back);
    EXPECT_TRUE(back->isEqual(*g));
    EXPECT_EQ(back->labelColorIndex(), 4);
    EXPECT_EQ(back->dataVersion(), 7);
    // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(ComQuenlarFxCGRGradingGroup::newGroupWithTitle("x", "E1", -1)->uuid()->size(), 36u);
}

TEST(GradingGroups, LabelColoursAndMenusFollowTheGroupsOfTheEvent) {
    ComQuenlarFxCGRGradingGroup::resetForTesting();
    ASSERT_EQ(ComQuenlarFxCGRGradingGroup::labelColors().size(), 15u);
    EXPECT_FALSE(ComQuenlarFxCGRGradingGroup::labelColorByIndex(15));
    EXPECT_FALSE(ComQuenlarFxCGRGradingGroup::labelColorByIndex(-1));
    struct Hue {
        int index;
        double hue;
    };
    // Labels 0 to 5 lie a sixth of the colour circle apart, starting at red. Labels 6 to 11 use
    // the same steps shifted by a twelfth: label 11 is 5/6 + 1/12 = 11/12.
    for (const Hue& h : {Hue{0, 0}, Hue{1, 1.0 / 6}, Hue{5, 5.0 / 6}, Hue{6, 1.0 / 12}, Hue{11, 11.0 / 12}})
        EXPECT_NEAR(ComQuenlarFxCGRGradingGroup::labelColorByIndex(h.index)->hueComponent(), h.hue, 1e-6) << h.index;
    EXPECT_NEAR(ComQuenlarFxCGRGradingGroup::labelColorByIndex(13)->whiteComponent(), 0.5, 1e-6);

    const std::string event = "PROJECT-1", other = "PROJECT-2";
    auto day = ComQuenlarFxCGRGradingGroup::newGroupWithTitle("Day", event, 3);
    ComQuenlarFxCGRGradingGroup::registerGroup(day.get(), nullptr);
    auto far = ComQuenlarFxCGRGradingGroup::newGroupWithTitle("Far", other, 2);
    ComQuenlarFxCGRGradingGroup::registerGroup(far.get(), nullptr);

    auto labels = ComQuenlarFxCGRGradingGroup::colorLabelsMenuForEventID(&event);
    EXPECT_EQ(labels->title(), "Color Labels");
    // The item for no label, one item after it, and the 15 labels. Label n is therefore item 2 +
    // n, which the lookups below rely on.
    ASSERT_EQ(labels->numberOfItems(), 17);
    EXPECT_EQ(labels->itemAtIndex(0)->title(), "No Color Label");
    EXPECT_EQ(labels->itemAtIndex(0)->tag(), -1);
    auto used = labels->itemAtIndex(2 + 3), free = labels->itemAtIndex(2 + 2);
    EXPECT_EQ(used->title(), " (Day)");
    EXPECT_FALSE(used->isEnabled());
    EXPECT_TRUE(free->isEnabled()) << "label 2 is used in another project only";
    EXPECT_EQ(free->tag(), 2);

    auto groups = ComQuenlarFxCGRGradingGroup::groupsMenuForEventID(&event);
    // No Group, one item after it, and Day. Far belongs to the other project and is left out.
    ASSERT_EQ(groups->numberOfItems(), 3);
    EXPECT_EQ(groups->itemAtIndex(0)->title(), "No Group");
    EXPECT_EQ(groups->itemAtIndex(2)->title(), "Day");
    // The item carries the UUID, so a choice does not depend on the title.
    EXPECT_EQ(groups->itemAtIndex(2)->representedObject().stringValue(), *day->uuid());

    // The highest data version among registrations wins; a version already held changes nothing.
    const fnd::Data v2{2}, v1{1};
    day->setDataVersion(2);
    ComQuenlarFxCGRGradingGroup::registerGroup(day.get(), &v2);
    day->setDataVersion(1);
    // Version 1 arrives after version 2 and must not replace its data, whatever the order of
    // registration.
    ComQuenlarFxCGRGradingGroup::registerGroup(day.get(), &v1);
    std::int64_t version = 0;
    EXPECT_EQ(ComQuenlarFxCGRGradingGroup::groupDataByUUID(&*day->uuid(), &version), v2);
    EXPECT_EQ(version, 2);
    const std::string missing = "none";
    // An unknown UUID is answered with -1 and creates no group.
    EXPECT_EQ(ComQuenlarFxCGRGradingGroup::updateGroupData(&v1, &missing, nullptr), -1);
    ComQuenlarFxCGRGradingGroup::resetForTesting();
}

}  // namespace
