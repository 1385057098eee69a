// Grade archives, adjustment archives and presets: round trips, foreign classes, damaged input, and
// readers outside this code (plistutil, Python's plistlib).
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "foundation/archive.h"
#include "foundation/property_list.h"
#include "grading/CGRCurvesEffect.h"
#include "grading_fixtures.h"
#include "grading_test_support.h"

using gradingtest::LogCapture;

namespace {

// The grade shared by these tests: a root holding a gain of 1.5 at mix 0.25, followed by a
// disabled RGB curves adjustment. The order matters, since tests address them as effects()[0] and
// effects()[1]. Mix, comment and the disabled state are set by hand so that a round trip has
// something specific to bring back.
class GradingArchiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerTestClasses();
        const std::string empty;
        root = ComQuenlarFxCGRRootEffect::initWithTitle(&empty);
        gain = TestGainEffect::make("Gain", 1.5);
        gain->setMix(0.25);
        gain->setComment("warm");
        curves = ComQuenlarFxCGRRGBCurvesEffect::init();
        // The curve is edited as a copy and then handed back. setCurve gets no key, so the channel
        // must come from the copy itself. With its two end points the red curve now has three
        // points.
        auto red = curves->curveForChannelKey("redChannel")->copyCurve();
        red->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0.7}));
        curves->setCurve(red);
        curves->setEnabled(false);
        const std::vector<CGREffectPtr> list{gain, curves};
        root->setEffects(&list);
    }
    fnd::Data archive(const CGRStacks& stacks) {
        auto a = ComQuenlarFxCGRArchiver::archiverWithEffects(&stacks);
        // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function
        // returning void. On failure the caller gets empty data, and its own ASSERT on the result
        // stops the test.
        EXPECT_TRUE(a);
        return a ? a->archiveData() : fnd::Data{};
    }

    std::shared_ptr<ComQuenlarFxCGRRootEffect> root;
    std::shared_ptr<TestGainEffect> gain;
    std::shared_ptr<ComQuenlarFxCGRRGBCurvesEffect> curves;
};

// The object dictionary of the archive whose "title" is title.
fnd::Dictionary* objectWithTitle(fnd::Value& archive, const std::string& title) {
    // A keyed archive stores its objects in one flat table, and objects refer to each other by
    // position in it through CF$UID. The returned pointer leads into that table, so append new
    // entries before looking one up: growing the table can move them.
    fnd::Array* objects = (*archive.dictionary())["$objects"].array();
    for (auto& o : *objects) {
        fnd::Dictionary* d = o.dictionary();
        // The table also holds entries that are not dictionaries, such as plain strings, and
        // objects that have no title. Both are passed over.
        if (!d || !d->count("title")) continue;
        const fnd::Value& ref = (*d)["title"];
        const fnd::Value& uid = ref["CF$UID"];
        // The title is itself a reference, so the text has to be fetched from the table before
        // comparing. The first match wins, so titles should be distinct in a test that looks
        // objects up this way.
        if (uid.isInteger() && (*objects)[static_cast<std::size_t>(uid.integerValue())] == fnd::Value(title)) return d;
    }
    return nullptr;
}

}  // namespace

TEST_F(GradingArchiveTest, GradeRoundTrip) {
    const fnd::Data data = archive({{"groupPostStack", root}});
    auto reader = ComQuenlarFxCGRUnarchiver::unarchiverWithData(&data);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->version(), 1);
    ASSERT_EQ(reader->effects().size(), 1u);
    auto back = reader->effects().at("groupPostStack");
    EXPECT_EQ(back->className(), "ComQuenlarFxCGRRootEffect");
    EXPECT_EQ(back->title(), "");
    const auto effects = back->effects();
    ASSERT_EQ(effects.size(), 2u);
    auto g = std::dynamic_pointer_cast<TestGainEffect>(effects[0]);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->gain, 1.5);
    EXPECT_EQ(g->mix(), 0.25);
    EXPECT_EQ(g->comment(), "warm");
    EXPECT_TRUE(g->enabled());
    // The owner is a link back to the containing group and must lead to the newly decoded root,
    // not to the fixture's root.
    EXPECT_EQ(g->owner(), back.get());
    auto cv = std::dynamic_pointer_cast<ComQuenlarFxCGRRGBCurvesEffect>(effects[1]);
    ASSERT_TRUE(cv);
    EXPECT_FALSE(cv->enabled());
    auto red = cv->curveForChannelKey("redChannel");
    ASSERT_TRUE(red);
    // The same holds inside the adjustment: the decoded curve reports to the decoded adjustment,
    // and further down its interpolator has the decoded curve as its source. A stale link here
    // would make edits notify the wrong object.
    EXPECT_EQ(red->delegate(), cv.get());
    // Three stored points against two default ones: the added point at 0.5 is what makes isDefault
    // false.
    EXPECT_EQ(red->points().size(), 3u);
    EXPECT_EQ(red->title(), "Red");
    EXPECT_EQ(red->valueClipBounds(), fnd::makeRect(0, -0.1, 1, 1.2));
    EXPECT_EQ(red->xGrid(), std::vector<double>{0.5});
    EXPECT_EQ(red->color().red, 1.0f);
    EXPECT_EQ(red->defaultPoints().size(), 2u);
    EXPECT_FALSE(red->isDefault());
    // The curve passes through its points, so at 0.5 it gives the 0.7 of the added point. The
    // tolerance leaves room for interpolation error.
    EXPECT_NEAR(red->valueAtX(0.5), 0.7, 1e-3);
    ASSERT_TRUE(red->interpolator());
    EXPECT_EQ(red->interpolator()->className(), "ComQuenlarFxCGRCurveCatmullRomInterpolator");
    EXPECT_EQ(red->interpolator()->source(), red.get());
}

TEST_F(GradingArchiveTest, ForeignClassesDropOutAndTheRestLoads) {
    // The adjustment is archived as an ordinary gain first and renamed in the property list
    // afterwards, because an archive can't be written from a class that does not exist. It sits in
    // the middle so that a neighbour on each side shows whether the rest survives.
    auto middle = TestGainEffect::make("Future", 9.0);
    const std::vector<CGREffectPtr> list{gain, middle, curves};
    root->setEffects(&list);
    // Write the middle adjustment under a class name this build does not have.
    fnd::KeyedArchiver archiver;
    fnd::Dictionary roots{{"spatialOverall", fnd::Value(root)}};
    archiver.encodeInt64(1, "version");
    archiver.encodeObject(fnd::Value(roots), "rootEffects");
    archiver.finishEncoding();
    fnd::Value plist = archiver.archiveValue();
    fnd::Array* objects = (*plist.dictionary())["$objects"].array();
    // A class entry names the class and its chain of superclasses. Neither name in this chain
    // offers the reader a grading class to fall back on.
    objects->push_back(fnd::Dictionary{{"$classname", "ComQuenlarFxCGRNotInThisBuildEffect"},
                                       {"$classes", fnd::array({"ComQuenlarFxCGRNotInThisBuildEffect", "NSObject"})}});
    // The new class entry is the last one in the table, so its position is size - 1, and that
    // position is its UID. The object found next has its $class reference redirected to it.
    const auto classUid = static_cast<std::int64_t>(objects->size() - 1);
    fnd::Dictionary* future = objectWithTitle(plist, "Future");
    ASSERT_TRUE(future);
    (*future)["$class"] = fnd::Dictionary{{"CF$UID", classUid}};
    const auto data = fnd::PropertyListSerialization::dataWithPropertyList(plist, fnd::PropertyListFormat::Binary);
    ASSERT_TRUE(data);

    // The capture has to exist before the unarchiver is made, since the unknown class is reported
    // during loading.
    LogCapture log;
    auto reader = ComQuenlarFxCGRUnarchiver::unarchiverWithData(&*data);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->effects().count("spatialOverall"), 1u);
    const auto effects = reader->effects().at("spatialOverall")->effects();
    // Three adjustments were stored and one was dropped. The list closes up without a hole, so the
    // curves move from index 2 to index 1.
    ASSERT_EQ(effects.size(), 2u);
    EXPECT_EQ(effects[0]->title(), "Gain");
    EXPECT_EQ(effects[1]->className(), "ComQuenlarFxCGRRGBCurvesEffect");
    EXPECT_TRUE(log.contains("ComQuenlarFxCGRNotInThisBuildEffect"));
}

TEST_F(GradingArchiveTest, MissingKeysReadAsTheirDefaults) {
    // No "rootEffects": no stacks, not an error.
    fnd::KeyedArchiver archiver;
    archiver.encodeInt64(1, "version");
    archiver.finishEncoding();
    const fnd::Data empty = archiver.encodedData();
    auto reader = ComQuenlarFxCGRUnarchiver::unarchiverWithData(&empty);
    ASSERT_TRUE(reader);
    EXPECT_TRUE(reader->effects().empty());
    EXPECT_FALSE(reader->error());

    // No "mix" reads as 1, no "enabled" as disabled, no "curves" as an empty dictionary.
    fnd::KeyedArchiver a2;
    // Here the root itself is stored under the key, not a dictionary of stacks. The archive is
    // therefore read below with a plain KeyedUnarchiver and not with the grade reader, which
    // expects stacks by name.
    a2.encodeObject(fnd::Value(root), "rootEffects");
    a2.finishEncoding();
    fnd::Value plist = a2.archiveValue();
    (*objectWithTitle(plist, "Gain")).erase("mix");
    (*objectWithTitle(plist, "Gain")).erase("enabled");
    (*objectWithTitle(plist, "RGB Curves")).erase("curves");
    const auto data = fnd::PropertyListSerialization::dataWithPropertyList(plist, fnd::PropertyListFormat::Binary);
    fnd::KeyedUnarchiver u(*data);
    auto back = u.decodeObjectForKey("rootEffects").objectAs<ComQuenlarFxCGRRootEffect>();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->effects().size(), 2u);
    // The gain was archived with mix 0.25 and enabled, so 1.0 and false can only come from the
    // missing keys.
    EXPECT_EQ(back->effects()[0]->mix(), 1.0);
    EXPECT_FALSE(back->effects()[0]->enabled());
    auto cv = std::dynamic_pointer_cast<ComQuenlarFxCGRCurvesEffect>(back->effects()[1]);
    ASSERT_TRUE(cv);
    EXPECT_TRUE(cv->curves().empty());
    // A curve adjustment without curves changes nothing.
    CGRColor c = CGRColorMake(0.3f, 0.6f, 0.9f);
    // The fixture archived this adjustment as disabled. It is switched on so that the unchanged
    // colour shows the effect of having no curves, not of being off.
    cv->setEnabled(true);
    cv->transformCGRColor(&c, CGRColorRange{0, 1});
    EXPECT_EQ(c.red, 0.3f);
}

TEST_F(GradingArchiveTest, RefusalsAndDamagedInput) {
    LogCapture log;
    EXPECT_FALSE(ComQuenlarFxCGRArchiver::archiverWithEffects(nullptr));
    // A null pointer and an empty set of stacks are both refused, so a grade archive holds at
    // least one stack. The empty case also logs the condition that failed.
    const CGRStacks none;
    EXPECT_FALSE(ComQuenlarFxCGRArchiver::archiverWithEffects(&none));
    EXPECT_TRUE(log.contains("[effects count] == 0"));
    EXPECT_FALSE(ComQuenlarFxCGRUnarchiver::unarchiverWithData(nullptr));
    EXPECT_TRUE(log.contains("data = nil"));
    // Neither class can be made without its input: plain init returns nothing.
    EXPECT_FALSE(ComQuenlarFxCGRArchiver::init());
    EXPECT_FALSE(ComQuenlarFxCGRUnarchiver::init());
    // A non-keyed coder is refused.
    EXPECT_FALSE(fnd::Archiver::archivedDataWithRootObject(fnd::Value(gain)));
    EXPECT_TRUE(log.contains("No keyed coding supported"));

    // Every truncation and a run of byte flips: an error or a partial grade, never a crash.
    const fnd::Data good = archive({{"spatialInside", root}});
    // Cutting at 0, 7, 14 and so on covers empty data as well as cuts throughout the archive.
    // Unlike null data, damaged data still yields an unarchiver: callers must look at error() and
    // effects(), not only at the pointer.
    for (std::size_t n = 0; n < good.size(); n += 7) {
        fnd::Data cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
        auto r = ComQuenlarFxCGRUnarchiver::unarchiverWithData(&cut);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->effects().empty()) << n;
        EXPECT_TRUE(r->error()) << n;
    }
    // A key with a NUL character inside is refused as damaged.
    {
        fnd::Data nul = good;
        const std::string key = "rootEffects";
        // The key is found as plain bytes inside the archive. Overwriting the one at offset 4, the
        // E, keeps every length and offset as it was, so the damage lies in the key's text alone.
        auto it = std::search(nul.begin(), nul.end(), key.begin(), key.end());
        ASSERT_NE(it, nul.end());
        *(it + 4) = 0;
        auto r = ComQuenlarFxCGRUnarchiver::unarchiverWithData(&nul);
        ASSERT_TRUE(r);
        EXPECT_TRUE(r->effects().empty());
        EXPECT_TRUE(r->error());
        // The same bytes wrapped as a preset give no adjustment at all, since a preset has no
        // partial result to return.
        EXPECT_FALSE(ComQuenlarFxCGREffect::effectFromPreset(fnd::Dictionary{{"archiveData", fnd::Value(nul)}}));
    }
    // The fixed seed makes the 300 damaged copies the same in each run, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    for (int k = 0; k < 300; ++k) {
        fnd::Data bad = good;
        // Each pass picks a random byte and flips one of its eight bits. Up to three bits change
        // per copy; the same bit may be hit twice and so return to its old value.
        for (int f = 0; f < 3; ++f) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        auto r = ComQuenlarFxCGRUnarchiver::unarchiverWithData(&bad);
        ASSERT_TRUE(r);
        // A flip may land in a harmless value, so neither error() nor the number of stacks is
        // predicted. Whatever did load is run on a colour, because damage that decoding lets
        // through could still break the transform.
        for (const auto& [name, stack] : r->effects()) {
            CGRColor c = CGRColorMake(0.5f, 0.5f, 0.5f);
            stack->transformCGRColor(&c, CGRColorRange{0, 1});
        }
    }
}

TEST_F(GradingArchiveTest, GroupsThatContainThemselvesAreCut) {
    // The root lists itself, and a nested group lists the root: both entries go.
    const std::string t = "Inner";
    // The inner group holds a gain of 2, so it still has one valid entry after the reference to
    // the root is removed.
    const std::vector<CGREffectPtr> innerList{TestGainEffect::make("Deep", 2.0)};
    auto inner = ComQuenlarFxCGRGroupEffect::initWithTitle(&t, &innerList);
    const std::vector<CGREffectPtr> list{gain, inner};
    root->setEffects(&list);
    fnd::KeyedArchiver archiver;
    archiver.encodeObject(fnd::Value(fnd::Dictionary{{"spatialOverall", fnd::Value(root)}}), "rootEffects");
    archiver.finishEncoding();
    fnd::Value plist = archiver.archiveValue();
    fnd::Array* objects = (*plist.dictionary())["$objects"].array();
    fnd::Dictionary* rootObject = objectWithTitle(plist, "");
    fnd::Dictionary* innerObject = objectWithTitle(plist, "Inner");
    ASSERT_TRUE(rootObject && innerObject);
    // The UID of the root is its position in the table. It is found by comparing dictionary
    // addresses, which works because rootObject points at the entry itself and not at a copy.
    std::int64_t rootUid = -1;
    for (std::size_t k = 0; k < objects->size(); ++k) {
        if ((*objects)[k].dictionary() == rootObject) rootUid = static_cast<std::int64_t>(k);
    }
    // A group's "effects" is a reference to an array object whose NS.objects holds the references
    // to the members. Appending there changes that list only; the object table does not grow, so
    // rootObject and innerObject stay valid.
    auto listOf = [&](fnd::Dictionary* o) {
        const auto uid = (*o)["effects"]["CF$UID"].integerValue();
        return (*objects)[static_cast<std::size_t>(uid)].dictionary()->at("NS.objects").array();
    };
    // The loop is patched into the property list. The root's list becomes gain, inner, root, and
    // the inner list becomes Deep, root: one direct and one indirect loop.
    listOf(rootObject)->push_back(fnd::Dictionary{{"CF$UID", rootUid}});
    listOf(innerObject)->push_back(fnd::Dictionary{{"CF$UID", rootUid}});
    const auto data = fnd::PropertyListSerialization::dataWithPropertyList(plist, fnd::PropertyListFormat::Binary);
    LogCapture log;
    auto reader = ComQuenlarFxCGRUnarchiver::unarchiverWithData(&*data);
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->effects().size(), 1u);
    auto back = reader->effects().at("spatialOverall");
    // The counts are back to two and one, so just the looping references were removed and their
    // valid neighbours stayed.
    ASSERT_EQ(back->effects().size(), 2u);
    auto backInner = std::dynamic_pointer_cast<ComQuenlarFxCGRGroupEffect>(back->effects()[1]);
    ASSERT_TRUE(backInner);
    ASSERT_EQ(backInner->effects().size(), 1u);
    EXPECT_TRUE(log.contains("lists itself"));
    EXPECT_TRUE(back->hasEnabledEffects());
    CGRColor c = CGRColorMake(0.1f, 0.1f, 0.1f);
    // This call would never return if a loop were left, since each group runs its members in turn.
    back->transformCGRColor(&c, CGRColorRange{0, 1});
    // The gain at mix 0.25 turns 0.1 into 0.15 * 0.25 + 0.1 * 0.75 = 0.1125, and the nested gain
    // of 2 doubles that to 0.225. The expected value is this product written out.
    EXPECT_FLOAT_EQ(c.red, 0.1f * 1.5f * 2.0f * 0.25f + 0.1f * 2.0f * 0.75f);
}

TEST_F(GradingArchiveTest, HostileFlattenedTablesAreRefused) {
    // A sampled table from outside with no samples, a reversed span or a short sample block.
    struct Case {
        // Signed, so that a negative count can be stored.
        std::int64_t count;
        double start, stop;
        std::size_t bytes;
        // Whether a table is expected back. When false, decoding may either throw or return
        // nothing.
        bool decodes;
    };
    // A sample takes 16 bytes, so 4 samples need 64. With 63 the table still decodes but keeps
    // zeros. A count of 1 << 30 would ask for 16 GiB with no bytes behind it and is refused. A
    // span whose start equals its stop is refused as well as a reversed one.
    const Case cases[] = {{0, 0, 1, 0, false},     {-5, 0, 1, 0, false},     {4, 1, 1, 64, false},
                          {4, 2, 1, 64, false},    {1 << 30, 0, 1, 0, false}, {4, 0, 1, 63, true},
                          {4, 0, 1, 64, true}};
    for (const Case& c : cases) {
        fnd::KeyedArchiver a;
        fnd::Data bytes(c.bytes, 0);
        // A valid table is archived first and then patched, so each case differs from a good
        // archive only in the four fields under test.
        auto table = ComQuenlarFxCGRFlattenedCurveData::initWithSamples({{0, 0}, {1, 1}}, 0, 1);
        a.encodeObject(fnd::Value(table), "t");
        a.finishEncoding();
        fnd::Value plist = a.archiveValue();
        for (auto& o : *(*plist.dictionary())["$objects"].array()) {
            // Among the objects stored here, the one with a "sampleCount" key is the table.
            if (fnd::Dictionary* d = o.dictionary(); d && d->count("sampleCount")) {
                (*d)["sampleCount"] = c.count;
                (*d)["start"] = c.start;
                (*d)["stop"] = c.stop;
                (*d)["samplePoints"] = fnd::Value(bytes);
            }
        }
        LogCapture log;
        const auto data = fnd::PropertyListSerialization::dataWithPropertyList(plist, fnd::PropertyListFormat::Binary);
        fnd::KeyedUnarchiver u(*data);
        std::shared_ptr<ComQuenlarFxCGRFlattenedCurveData> back;
        // Both ways of refusing leave back empty: an exception skips the assignment, and a null
        // result is assigned as such. The check below treats them alike.
        try {
            back = u.decodeObjectForKey("t").objectAs<ComQuenlarFxCGRFlattenedCurveData>();
        } catch (const fnd::ArchiveError&) {
        }
        EXPECT_EQ(static_cast<bool>(back), c.decodes) << c.count << " " << c.bytes;
        if (back) {
            EXPECT_EQ(back->valueAtX(0.5), 0.0);  // a short sample block keeps zero samples
            // 7.0 lies far outside the span from 0 to 1, so reading beyond the table's end must
            // work on the decoded table too.
            EXPECT_EQ(back->valueAtX(7.0), 0.0);
        }
    }
}

TEST_F(GradingArchiveTest, CurvesReadBackSortedWithTheirInterpolator) {
    auto curve = curves->curveForChannelKey("greenChannel")->copyCurve();
    curve->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.3, 0.5}));
    // Another interpolator than the Catmull-Rom one seen in the round trip, with options of its
    // own, so that reading back a default would be noticed.
    curve->setInterpolator(std::make_shared<ComQuenlarFxCGRCurveCubicInterpolator>(
        fnd::Value(fnd::Dictionary{{"boundaryTypeLeft", 1}, {"boundaryValueLeft", 2.0}})));
    fnd::KeyedArchiver archiver;
    archiver.encodeObject(fnd::Value(curve), "curve");
    archiver.finishEncoding();
    fnd::Value plist = archiver.archiveValue();
    // Reverse the stored point order, as an archive from elsewhere may have it.
    fnd::Array* objects = (*plist.dictionary())["$objects"].array();
    for (auto& o : *objects) {
        fnd::Dictionary* d = o.dictionary();
        if (!d || !d->count("points")) continue;
        const auto uid = (*d)["points"]["CF$UID"].integerValue();
        fnd::Array* list = (*objects)[static_cast<std::size_t>(uid)].dictionary()->at("NS.objects").array();
        // Only the references are reversed; the point objects stay where they are. The stored
        // order becomes x = 1, 0.3, 0.
        std::reverse(list->begin(), list->end());
    }
    const auto data = fnd::PropertyListSerialization::dataWithPropertyList(plist, fnd::PropertyListFormat::Binary);
    fnd::KeyedUnarchiver reader(*data);
    auto back = reader.decodeObjectForKey("curve").objectAs<ComQuenlarFxCGRCurve>();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->points().size(), 3u);
    // The reader has to restore ascending x itself, since interpolation between neighbouring
    // points relies on that order.
    EXPECT_EQ(back->points()[0]->point().x, 0.0);
    EXPECT_EQ(back->points()[1]->point().x, 0.3);
    EXPECT_EQ(back->points()[2]->point().x, 1.0);
    EXPECT_EQ(back->points()[1]->delegate(), back.get());
    ASSERT_TRUE(back->interpolator());
    EXPECT_EQ(back->interpolator()->className(), "ComQuenlarFxCGRCurveCubicInterpolator");
    EXPECT_EQ(back->interpolator()->options()["boundaryValueLeft"], fnd::Value(2.0));
    EXPECT_NEAR(back->valueAtX(0.3), 0.5, 1e-3);
    EXPECT_EQ(back->channelKey(), "greenChannel");
}

TEST_F(GradingArchiveTest, TableArchiveKeepsSamplesBitForBit) {
    auto curve = curves->curveForChannelKey("redChannel");
    // The curve gives out its table as const, while an archived value takes a non-const pointer.
    // The cast serves only that; the table is not changed.
    auto table = std::const_pointer_cast<ComQuenlarFxCGRFlattenedCurveData>(curve->flattenedCurveData());
    const auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(table));
    ASSERT_TRUE(data);
    auto back = fnd::KeyedUnarchiver::unarchiveObjectWithData(*data).objectAs<ComQuenlarFxCGRFlattenedCurveData>();
    ASSERT_TRUE(back);
    ASSERT_EQ(back->sampleCount(), 1024);
    // Compared with exact equality and no tolerance, because the samples are archived as one block
    // of bytes and not number by number.
    EXPECT_EQ(back->samplePoints(), table->samplePoints());
    EXPECT_EQ(back->extrapolationMethod(), 1u);
}

TEST_F(GradingArchiveTest, PresetsRoundTripAndRefuseOtherClasses) {
    LogCapture log;
    const fnd::Value preset = gain->getPreset();
    ASSERT_TRUE(preset.isDictionary());
    EXPECT_EQ(preset["archiveVersion"], fnd::Value(1));
    auto back = std::dynamic_pointer_cast<TestGainEffect>(ComQuenlarFxCGREffect::effectFromPreset(preset));
    ASSERT_TRUE(back);
    // The preset yields a separate adjustment without an owner; it gets one only when it is put
    // into a group.
    EXPECT_NE(back.get(), gain.get());
    EXPECT_EQ(back->gain, 1.5);
    EXPECT_EQ(back->owner(), nullptr);
    EXPECT_FALSE(ComQuenlarFxCGREffect::effectFromPreset(fnd::Value("preset")));
    EXPECT_TRUE(log.contains("Preset is not a dictionary"));
    // A dictionary that carries a version but no archive data holds nothing to decode.
    EXPECT_FALSE(ComQuenlarFxCGREffect::effectFromPreset(fnd::Dictionary{{"archiveVersion", 1}}));
    // A preset whose root is a registered class outside the grading classes is refused.
    class Outsider : public fnd::Object {
    public:
        std::string className() const override { return "GradingTestOutsider"; }
        void encodeWithCoder(fnd::Coder&) const override {}
    };
    // The class is registered so that it could be decoded. The refusal must then come from the
    // limit to grading classes, not from an unknown name.
    fnd::ClassRegistry::shared().registerClass<Outsider>("GradingTestOutsider");
    const auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(std::make_shared<Outsider>()));
    ASSERT_TRUE(data);
    EXPECT_FALSE(ComQuenlarFxCGREffect::effectFromPreset(fnd::Dictionary{{"archiveData", fnd::Value(*data)}}));
    const fnd::Data junk{1, 2, 3};
    EXPECT_FALSE(ComQuenlarFxCGREffect::effectFromPreset(fnd::Dictionary{{"archiveData", fnd::Value(junk)}}));
}

TEST_F(GradingArchiveTest, OtherReadersDecodeTheGrade) {
    const fnd::Data data = archive({{"groupPostStack", root}, {"spatialOverall", root}});
    const std::string path = gradingtest::tempDir() + "/grade.archive";
    ASSERT_TRUE(fnd::writeFile(path, data));
    // A tool that is not installed skips its part without failing the test, so a pass does not
    // prove that both readers ran.
    if (gradingtest::haveTool("plistutil")) {
        auto xml = gradingtest::run("plistutil -i " + path + " -f xml -o -");
        ASSERT_TRUE(xml);
        EXPECT_NE(xml->find("<string>NSKeyedArchiver</string>"), std::string::npos);
        EXPECT_NE(xml->find("rootEffects"), std::string::npos);
        EXPECT_NE(xml->find("ComQuenlarFxCGRRGBCurvesEffect"), std::string::npos);
    }
    if (gradingtest::haveTool("python3")) {
        const std::string script = gradingtest::tempDir() + "/read_grade.py";
        // The script follows the references by hand: from $top to the dictionary of stacks, from
        // there to the first root, its list of adjustments and their class names. It knows nothing
        // of the grading classes, so it checks the layout alone.
        gradingtest::writeText(script,
                               "import plistlib, sys\n"
                               "p = plistlib.load(open(sys.argv[1], 'rb'))\n"
                               "o = p['$objects']\n"
                               "top = p['$top']\n"
                               "roots = o[top['rootEffects'].data]\n"
                               "names = sorted(o[k.data] for k in roots['NS.keys'])\n"
                               "root = o[roots['NS.objects'][0].data]\n"
                               "kids = [o[u.data] for u in o[root['effects'].data]['NS.objects']]\n"
                               "cls = [o[k['$class'].data]['$classname'] for k in kids]\n"
                               "print(p['$archiver'], p['$version'], top['version'], ','.join(names), ','.join(cls),\n"
                               "      kids[0]['mix'], kids[1]['enabled'])\n");
        auto out = gradingtest::run("python3 " + script + " " + path);
        ASSERT_TRUE(out);
        // The stack names are sorted in the script, so their order in the archive does not matter.
        // 0.25 and False are the mix of the gain and the disabled curves from the fixture.
        EXPECT_EQ(*out, "NSKeyedArchiver 100000 1 groupPostStack,spatialOverall TestGainEffect,"
                        "ComQuenlarFxCGRRGBCurvesEffect 0.25 False\n");
    }
}
