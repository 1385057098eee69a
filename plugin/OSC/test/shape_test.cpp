/*
 * Exercises the shape classes without drawing to a canvas: which input they refuse, how handle
 * parts map to nodes, how keyframed transforms blend, and what survives copying, the pasteboard
 * and the archive. A typical test builds a shape through a static init call, which gives null for
 * bad geometry, changes it through handles or transforms, and reads back nodes, bounds, masks or
 * paths. The log is shared between tests, so it is cleared before a call whose message is checked.
 * Towards the end a small document acts as the owner of attached shapes, handing out identifiers
 * and counting the changes they report.
 */
#include "osc/Shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/archive.h"
#include "misc/Log.h"
#include "osc/Pasteboard.h"
#include "parameters/BaseParameter.h"

namespace {

const int kLinear[3] = {1, 1, 1};

// Nodes go round from the lower left: 0 at (0.3, 0.3), 1 at (0.6, 0.3), 2 at (0.6, 0.6), 3 at
// (0.3, 0.6). Several tests below rely on these numbers.
std::vector<BezierRecord> square() {
    return {{{0.3, 0.3}, {0, 0}, {0, 0}},
            {{0.6, 0.3}, {0, 0}, {0, 0}},
            {{0.6, 0.6}, {0, 0}, {0, 0}},
            {{0.3, 0.6}, {0, 0}, {0, 0}}};
}

TEST(Shape, HostileNodeListsAreRefusedWithTheirReasons) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<BezierRecord> records;
        const char* logged;
    };
    // Three nodes are the minimum, and the message carries the count that was given. The last two
    // rows have enough nodes but hide a NaN in a point and an infinity in an incoming offset, so
    // offsets are checked as well as points.
    const Case cases[] = {
        {{}, "'Too few points': 0"},
        {{{{0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, 0}, {0, 0}}}, "'Too few points': 2"},
        {{{{0, 0}, {0, 0}, {0, 0}}, {{nan, 0}, {0, 0}, {0, 0}}, {{1, 1}, {0, 0}, {0, 0}}}, "float is nan or inf"},
        {{{{0, 0}, {0, 0}, {0, 0}}, {{1, 0}, {0, inf}, {0, 0}}, {{1, 1}, {0, 0}, {0, 0}}}, "float is nan or inf"},
    };
    for (const Case& c : cases) {
        dorvix::clearRecentLogLines();
        EXPECT_FALSE(ComQuenlarFxBezierShape::initWithPoints(c.records, kLinear, 0));
        EXPECT_TRUE(dorvix::recentLogContains(c.logged)) << c.logged;
    }
    // A refused replacement keeps the nodes the shape had.
    auto shape = ComQuenlarFxBezierShape::initWithPoints(square(), kLinear, 0);
    ASSERT_TRUE(shape);
    // The list with two nodes is refused before anything is replaced, so the four nodes are still
    // there.
    EXPECT_FALSE(shape->setPoints(cases[1].records, kLinear, 0));
    EXPECT_EQ(shape->nodes().size(), 4u);
    // A non-finite user transform is refused, and the one in place stays.
    ComQuenlarFxHGTransform bad;
    // Elements 6 and 7 of the nine are the x and y translation, so the NaN sits in the x shift and
    // the rest is the identity.
    double m[9] = {1, 0, 0, 0, 1, 0, nan, 0, 1};
    bad.setMatrix(m);
    dorvix::clearRecentLogLines();
    shape->setUserTransform(bad, 0);
    EXPECT_TRUE(dorvix::recentLogContains("transform is not valid"));
    EXPECT_TRUE(shape->userTransformAtTime(0)->isValid());
    // An empty base shape draws and masks nothing.
    ComQuenlarFxShape base;
    EXPECT_TRUE(base.pathWithBounds({{0, 0}, {100, 100}}, 0)->isEmpty());
    ShapeMask mask{4, 4, std::vector<std::uint8_t>(16, 7)};
    // The input mask comes back unchanged: the sevens are neither cleared nor covered.
    EXPECT_EQ(base.getMaskWithInputMask(mask, {{0, 0}, {4, 4}}, 0).alpha, mask.alpha);
    dorvix::clearRecentLogLines();
    // A 4 x 4 mask needs 16 bytes and this one has none. It must be logged and returned as it is,
    // without a pixel being written.
    ShapeMask broken{4, 4, {}};
    EXPECT_TRUE(shape->getMaskWithInputMask(broken, {{0, 0}, {4, 4}}, 0).alpha.empty());
    EXPECT_TRUE(dorvix::recentLogContains("invalid mask"));
}

TEST(Shape, OwnPartsAreTheShapesExceptModifiedClicksOnPartZero) {
    ComQuenlarFxShape shape;
    shape.setPartBase(3000);
    struct Case {
        std::int32_t part;
        std::uint32_t modifiers;
        bool own;
    };
    // A shape owns the 1000 parts from its base on, so 3999 is its own and 4000 isn't. The base
    // part itself is given up when shift or command is held, while option makes no difference.
    // Other parts, such as 3001, ignore the modifiers.
    const Case cases[] = {{3000, 0, true},
                          {3000, kFxModifierKey_SHIFT, false},
                          {3000, kFxModifierKey_COMMAND, false},
                          {3000, kFxModifierKey_OPTION, true},
                          {3001, kFxModifierKey_SHIFT, true},
                          {3999, 0, true},
                          {4000, 0, false},
                          {2999, 0, false},
                          {1, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(shape.itemForPart(c.part, c.modifiers) != nullptr, c.own) << c.part << " " << c.modifiers;
}

TEST(Shape, ShapeSpaceConversionsAndTheBoundsTransformAgree) {
    const NSRect bounds{{160, 90}, {320, 180}};
    NSPoint pts[2] = {{214, 144}, {480, 270}};
    // Converts in place: the origin is subtracted and both axes are divided by the height, so (214
    // - 160) / 180 = 0.3 and (480 - 160) / 180 = 1.78. Dividing x by the width would give 1 for
    // the second point.
    ComQuenlarFxShape::convertShapePoints(pts, 2, bounds);
    EXPECT_DOUBLE_EQ(pts[0].x, 0.3);
    EXPECT_DOUBLE_EQ(pts[0].y, 0.3);
    EXPECT_NEAR(pts[1].x, 320.0 / 180, 1e-15) << "both axes are measured in heights";
    auto t = ComQuenlarFxShape::transformToBounds(bounds);
    // This is computed before the next call overwrites pts with bounds coordinates. Both ways back
    // must agree: 1.78 * 180 + 160 = 480.
    const NSPoint viaTransform = t->transformPoint(pts[1]);
    ComQuenlarFxShape::convertShapePointsToBounds(pts, 2, bounds);
    EXPECT_NEAR(pts[1].x, 480, 1e-12);
    EXPECT_NEAR(pts[1].y, 270, 1e-12);
    EXPECT_NEAR(viaTransform.x, 480, 1e-12);
    EXPECT_NEAR(viaTransform.y, 270, 1e-12);
    // Zero-height bounds leave the points alone.
    NSPoint p{5, 6};
    // A height of 0 can't be divided by, so the points must come back untouched and not as
    // infinities.
    ComQuenlarFxShape::convertShapePoints(&p, 1, {{1, 1}, {10, 0}});
    EXPECT_EQ(p.x, 5);
    EXPECT_EQ(p.y, 6);
}

TEST(Shape, KeyframesAnswerTheirNeighboursAndHoldOutsideTheirSpan) {
    auto shape = ComQuenlarFxBezierShape::initWithPoints(square(), kLinear, 0);
    ASSERT_TRUE(shape);
    ComQuenlarFxHGTransform move;
    move.translateXBy(1, 0);
    shape->setUserTransform(move, 7);  // not keyframing: one static transform
    // Without keyframing the time plays no part: a transform set at frame 7 answers for frame 100
    // too. Element 6 is the x translation.
    EXPECT_EQ(shape->userTransformAtTime(100)->matrix()[6], 1);
    shape->setKeyFraming(true);
    // Removing all keys gives a known start, whatever became of the static transform when
    // keyframing was switched on. Only the keys at 10 and 20 exist after the next two calls.
    shape->removeAllKeyFrames();
    shape->setUserTransform(ComQuenlarFxHGTransform(), 10);
    shape->setUserTransform(move, 20);
    bool isKey = false;
    // Frame 15 is halfway between shifts of 0 and 1, so the blend is 0.5, and the flag says that
    // this frame isn't a key.
    EXPECT_NEAR(shape->userTransformAtTime(15, &isKey)->transformPoint({0, 0}).x, 0.5, 1e-12);
    EXPECT_FALSE(isKey);
    shape->userTransformAtTime(20, &isKey);
    EXPECT_TRUE(isKey);
    // Before the first key its value holds, and after the last key that one's does; nothing is
    // extrapolated.
    EXPECT_EQ(shape->userTransformAtTime(0)->matrix()[6], 0);
    EXPECT_EQ(shape->userTransformAtTime(30)->matrix()[6], 1);
    EXPECT_EQ(shape->previousKeyFrameTime(15), 10);
    EXPECT_EQ(shape->nextKeyFrameTime(15), 20);
    // A key isn't its own neighbour: the search is strict in both directions, so the first key has
    // none before it and the last none after.
    EXPECT_FALSE(shape->previousKeyFrameTime(10));
    EXPECT_FALSE(shape->nextKeyFrameTime(20));
    shape->removeKeyFrameAtTime(20);
    // With the key at 20 gone, the identity at 10 is the only one left and holds for later frames.
    EXPECT_EQ(shape->userTransformAtTime(30)->matrix()[6], 0);
    EXPECT_NEAR(shape->boundsAtTime(0).origin.x, 0.3, 1e-12);
}

TEST(Shape, SmoothingKeepsThePointsThatStandOut) {
    // A square with a point in the middle of each side: only the corners stand out.
    std::vector<BezierRecord> r;
    // The points at odd positions are the middles of the sides and lie exactly on the line between
    // their neighbours. Leaving them out changes nothing in the outline.
    const NSPoint pts[] = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
    for (NSPoint p : pts) r.push_back({p, {0.1, 0.1}, {0.2, 0.2}});
    const auto kept = ComQuenlarFxBezierShape::smoothPoints(r, 0.1);
    ASSERT_EQ(kept.size(), 4u);
    // The second point kept is the corner (2, 0), so the middle point (1, 0) before it was dropped
    // and the order is preserved.
    EXPECT_EQ(kept[1].point.x, 2);
    EXPECT_EQ(kept[1].point.y, 0);
    EXPECT_EQ(kept[0].outgoing.x, 0) << "offsets are cleared";
    // A slight bend is kept or dropped by the tolerance.
    std::vector<BezierRecord> bend = {{{0, 0}, {}, {}}, {{1, 0.05}, {}, {}}, {{2, 0}, {}, {}}, {{1, 3}, {}, {}}};
    // The point (1, 0.05) lies 0.05 away from the line between its neighbours. A tolerance of 0.01
    // keeps it, while one of exactly 0.05 drops it, so a point has to stand out by more than the
    // tolerance.
    EXPECT_EQ(ComQuenlarFxBezierShape::smoothPoints(bend, 0.01).size(), 4u);
    EXPECT_EQ(ComQuenlarFxBezierShape::smoothPoints(bend, 0.05).size(), 3u);
    const std::vector<BezierRecord> two = {{{0, 0}, {1, 1}, {}}, {{1, 1}, {}, {}}};
    // Two points can't be thinned any further, and both are returned.
    EXPECT_EQ(ComQuenlarFxBezierShape::smoothPoints(two, 0.1).size(), 2u);
}

TEST(Shape, CurvedNodesGiveCurvesAndControlHandlesTheirOwnParts) {
    auto r = square();
    // Offsets are relative to the node, so with node 1 at (0.6, 0.3) the outgoing handle sits at
    // (0.7, 0.3).
    r[1].incoming = {0, -0.1};
    r[1].outgoing = {0.1, 0};
    const int curve[3] = {2, 2, 2};
    auto shape = ComQuenlarFxBezierShape::initWithPoints(r, curve, 0);
    ASSERT_TRUE(shape);
    const auto handles = shape->handlesAtTime(0);
    // Four node points plus the two control handles of node 1. The other nodes have zero offsets
    // and show no control handles.
    ASSERT_EQ(handles.size(), 6u);
    // A handle number is 16 plus four per node plus the kind: 0 for the point, 1 for the incoming
    // and 2 for the outgoing control. Node 1 therefore has 20, 21 and 22.
    EXPECT_EQ(handles[1].part, 20);
    EXPECT_EQ(handles[2].part, 21);
    EXPECT_EQ(handles[3].part, 22);
    EXPECT_NEAR(handles[3].point.x, 0.7, 1e-15);
    // The handle is given an absolute position, but the node stores the difference: 0.8 - 0.6 =
    // 0.2.
    EXPECT_TRUE(shape->moveHandle(22, {0.8, 0.3}, 0));
    EXPECT_NEAR(shape->nodes()[1].outgoing.x, 0.2, 1e-15);
    // This is 52, the point of node 9, and the shape has four nodes.
    EXPECT_FALSE(shape->moveHandle(16 + 4 * 9, {0, 0}, 0)) << "no such node";
    // 19 is node 0 with kind 3, one past the last kind.
    EXPECT_FALSE(shape->moveHandle(19, {0, 0}, 0)) << "no such handle kind";
    const auto path = shape->shapePathAtTime(0);
    // Element 0 is the starting move, so element 1 is the side from node 0 to node 1.
    EXPECT_EQ(path->elementAtIndex(1), NSBezierPathElementCurveTo);
    // No node lies beyond x = 0.6, so a larger extent can only come from the curve.
    EXPECT_GT(path->bounds().origin.x + path->bounds().size.width, 0.6) << "the outgoing handle bulges the outline";
}

}  // namespace

namespace {

TEST(Shape, PasteboardCopyCarriesNodesAndUserTransformKeyframes) {
    auto shape = ComQuenlarFxBezierShape::initWithPoints(square(), kLinear, 0);
    ASSERT_TRUE(shape);
    shape->setIdentifier(42);
    shape->setMode("modeMask");
    shape->setFeatures({{"featureMask", fnd::Value(true)}});
    shape->setKeyFraming(true);
    ComQuenlarFxHGTransform moved;
    moved.translateXBy(0.25, -0.5);
    shape->setUserTransform(ComQuenlarFxHGTransform(), 0);
    shape->setUserTransform(moved, 12.5);
    // Earlier tests may have left a shape on the pasteboard, and without clearing it a copy that
    // stored nothing could go unnoticed.
    ComQuenlarFxPasteboard::clear();
    ASSERT_TRUE(shape->copyToPasteBoard());
    const auto data = ComQuenlarFxPasteboard::getDataForType("pbTypeShape");
    ASSERT_TRUE(data);
    fnd::Error error;
    // The allowed classes have to include the transform as well, since the shape's keyframes hold
    // transform objects inside the archive.
    auto pasted = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(
                      {"ComQuenlarFxBezierShape", "ComQuenlarFxHGTransform"}, *data, &error)
                      .objectAs<ComQuenlarFxBezierShape>();
    ASSERT_TRUE(pasted) << error.description();
    EXPECT_EQ(pasted->identifier(), 42);
    EXPECT_EQ(pasted->mode(), "modeMask");
    EXPECT_TRUE(pasted->hasFeature("featureMask"));
    ASSERT_EQ(pasted->nodes().size(), 4u);
    EXPECT_EQ(pasted->nodes()[2].point.x, 0.6);
    EXPECT_EQ(pasted->nextKeyFrameTime(0), 12.5);
    EXPECT_TRUE(pasted->userTransformAtTime(12.5)->isEqual(moved));
    // 6.25 is halfway to the key at 12.5, so the x shift is half of 0.25. This shows that the
    // pasted keys still blend, beyond being present.
    EXPECT_NEAR(pasted->userTransformAtTime(6.25)->transformPoint({0, 0}).x, 0.125, 1e-12);
    // A copy is independent of its original.
    auto copied = std::static_pointer_cast<ComQuenlarFxBezierShape>(shape->copy());
    // Part 16 is the point of node 0. Moving it in the copy must leave the original at 0.3.
    copied->moveHandle(16, {0, 0}, 0);
    EXPECT_EQ(shape->nodes()[0].point.x, 0.3);
}

TEST(Shape, DamagedArchivesGiveShapesWithoutNodesOrBadKeys) {
    // The classes have to be registered before the archive is read, so that the decoder can find
    // them by name.
    ComQuenlarFxShape::registerArchiveClasses();
    auto shape = ComQuenlarFxBezierShape::initWithPoints(square(), kLinear, 0);
    ASSERT_TRUE(shape);
    // Two nodes only: the archive is cut down by hand.
    struct TwoNodes : ComQuenlarFxBezierShape {
        // The sound shape is encoded first, then two of its entries are written again under the
        // same keys with damaged values. Everything else in the archive stays valid.
        void encodeWithCoder(fnd::Coder& coder) const override {
            ComQuenlarFxBezierShape::encodeWithCoder(coder);
            // A node takes six doubles, so two nodes are 96 bytes, all zero. The length is well
            // formed and the node count is the only fault.
            coder.encodeObject(fnd::Value(fnd::Data(2 * 6 * sizeof(double), 0)), "points");
            // One sound key and one whose matrix is not finite.
            auto bad = std::make_shared<ComQuenlarFxHGTransform>(
                ComQuenlarFxHGTransform::Matrix{1, 0, 0, 0, 1, 0, std::numeric_limits<double>::infinity(), 0, 1});
            fnd::Dictionary good{{"time", fnd::Value(1.0)},
                                 {"transform", fnd::Value(std::make_shared<ComQuenlarFxHGTransform>())}};
            fnd::Dictionary broken{{"time", fnd::Value(2.0)}, {"transform", fnd::Value(bad)}};
            coder.encodeObject(fnd::Value(fnd::Array{fnd::Value(good), fnd::Value(broken)}),
                               "propUserTransformKeyframes");
        }
    } cut;
    const int linear[3] = {1, 1, 1};
    // The shape itself gets four good nodes, so an empty result after decoding can only come from
    // the overwritten entry.
    cut.setPoints(square(), linear, 0);
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(std::make_shared<TwoNodes>(cut)));
    ASSERT_TRUE(data);
    dorvix::clearRecentLogLines();
    auto decoded = fnd::KeyedUnarchiver::unarchiveObjectWithData(*data).objectAs<ComQuenlarFxBezierShape>();
    // Damage inside the shape doesn't make decoding fail. The shape is returned without nodes, and
    // the reasons go to the log.
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->nodes().empty());
    EXPECT_TRUE(decoded->shapePathAtTime(0)->isEmpty());
    EXPECT_TRUE(dorvix::recentLogContains("Too few points"));
    EXPECT_TRUE(dorvix::recentLogContains("invalid keyframe"));
    // The key at 1 survives and the one at 2 is dropped, so one bad keyframe doesn't cost the
    // others.
    EXPECT_EQ(decoded->nextKeyFrameTime(0), 1.0);
    EXPECT_FALSE(decoded->nextKeyFrameTime(1.0));
}

}  // namespace

namespace {

TEST(Shape, RoundedRectanglesResizeFromTheOppositeCornerAndRefuseBadBounds) {
    auto r = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.2, 0.2}, {0.4, 0.2}});
    ASSERT_TRUE(r);
    // Without a given radius it is a tenth of the shorter side: 0.2 / 10.
    EXPECT_NEAR(r->radius(), 0.02, 1e-15);
    const NSRect b = r->shapePathAtTime(0)->bounds();
    EXPECT_NEAR(b.origin.x, 0.2, 1e-12);
    EXPECT_NEAR(b.size.width, 0.4, 1e-12);
    // The rounded corner leaves the box corner outside.
    ShapeMask mask{100, 100, std::vector<std::uint8_t>(100 * 100, 0)};
    // The mask spreads bounds 1 wide over 100 pixels, so the rectangle covers columns 20 to 59 and
    // rows 20 to 39 and the radius is 2 pixels. The centre of pixel (20, 20) is about 2.12 from
    // the arc's centre at (22, 22), just outside it.
    const auto m = r->getMaskWithInputMask(mask, {{0, 0}, {1, 1}}, 0);
    EXPECT_EQ(m.at(20, 20), 0);
    EXPECT_EQ(m.at(22, 22), 255);
    EXPECT_EQ(m.at(59, 39), 0);
    EXPECT_EQ(m.at(50, 30), 255);
    // The upper-right corner dragged past the lower-left one flips the rectangle about it.
    EXPECT_TRUE(r->moveHandle(24, {0.1, 0.1}, 0));
    EXPECT_NEAR(r->rect().origin.x, 0.1, 1e-15);
    EXPECT_NEAR(r->rect().size.width, 0.1, 1e-15);
    // After the flip the fixed corner is (0.1, 0.1), so a target with x = 0.1 leaves no width.
    EXPECT_FALSE(r->moveHandle(24, {0.1, 0.3}, 0)) << "a zero-width rectangle is refused";
    // Part 21 would be a control handle of corner 1, and rectangles have none.
    EXPECT_FALSE(r->moveHandle(21, {0.5, 0.5}, 0));
    dorvix::clearRecentLogLines();
    EXPECT_FALSE(ComQuenlarFxRoundedRectangleShape::initWithBounds({{0, 0}, {0, 1}}));
    EXPECT_FALSE(ComQuenlarFxRoundedRectangleShape::initWithBounds({{NAN, 0}, {1, 1}}));
    EXPECT_TRUE(dorvix::recentLogContains("invalid bounds"));
}

TEST(Shape, ProjectionSurfacesMoveTheirCornersAndRefuseMissingPoints) {
    const NSPoint corners[4] = {{0.1, 0.1}, {0.5, 0.1}, {0.5, 0.5}, {0.1, 0.5}};
    auto p = ComQuenlarFxProjectionShape::initWithPoints(corners, nullptr);
    ASSERT_TRUE(p);
    // Part 24 is corner 2, the upper right. Moving it changes that corner alone, so the surface is
    // no longer a square.
    EXPECT_TRUE(p->moveHandle(24, {0.9, 0.9}, 0));
    EXPECT_EQ(p->handlesAtTime(0)[2].point.x, 0.9);
    // moveHandle takes the bare handle number, while itemForPart expects it with the part base
    // added.
    EXPECT_TRUE(p->itemForPart(p->partBase() + 24, 0));
    ShapeMask mask{10, 10, std::vector<std::uint8_t>(100, 0)};
    // Pixel (7, 7) is centred on (0.75, 0.75), beyond the old corner at (0.5, 0.5). It is covered
    // only because the mask uses the moved one.
    EXPECT_EQ(p->getMaskWithInputMask(mask, {{0, 0}, {1, 1}}, 0).at(7, 7), 255);
    dorvix::clearRecentLogLines();
    // The log isn't cleared between the two refusals, so both messages can be looked for at the
    // end.
    EXPECT_FALSE(ComQuenlarFxProjectionShape::initWithPoints(nullptr, nullptr));
    const NSPoint bad[4] = {{0, 0}, {1, 0}, {1, INFINITY}, {0, 1}};
    EXPECT_FALSE(ComQuenlarFxProjectionShape::initWithPoints(bad, nullptr));
    EXPECT_TRUE(dorvix::recentLogContains("points = nil"));
    EXPECT_TRUE(dorvix::recentLogContains("float is nan or inf"));
}

}  // namespace

namespace {

TEST(Shape, TransformationParametersAreNodesTheParameterFactoryBuilds) {
    const fnd::Array nodes = ComQuenlarFxShape::transformationParameters();
    const struct {
        const char* name;
        FxParameterID id;
        int type;
    } expected[] = {{"Position", 5030, kControlType_Point}, {"Scale X", 5031, kControlType_Slider},
                    {"Scale Y", 5032, kControlType_Slider}, {"Rotation", 5033, kControlType_Angle},
                    {"Anchor", 5034, kControlType_Point},   {"Roundness", 5035, kControlType_Point}};
    // The sizes must match before the loop, which uses the same index for both lists. The order of
    // the parameters is checked along with their content.
    ASSERT_EQ(nodes.size(), std::size(expected));
    for (size_t i = 0; i < nodes.size(); ++i) {
        // Each node has to be a dictionary, because the pointer is dereferenced without a check.
        // Building the parameter shows that the factory accepts the node's type.
        auto p = ComQuenlarFxBaseParameter::parameterWithDict(*nodes[i].dictionary());
        ASSERT_TRUE(p) << expected[i].name;
        EXPECT_EQ(p->name(), expected[i].name);
        EXPECT_EQ(p->paramID(), expected[i].id);
        EXPECT_EQ(p->parameterType(), expected[i].type);
    }
}

}  // namespace

namespace {

TEST(Shape, RectanglesAndSurfacesKeepTheirGeometryThroughTheArchiveAndRefuseDamage) {
    ComQuenlarFxShape::registerArchiveClasses();
    // Writes a shape to an archive and reads it back as the base class, giving null when either
    // step fails. The check inside is an EXPECT because ASSERT can't be used in a function that
    // returns a value, so callers test the result themselves.
    auto roundTrip = [](const std::shared_ptr<ComQuenlarFxShape>& s) {
        auto data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(s));
        EXPECT_TRUE(data);
        return data ? fnd::KeyedUnarchiver::unarchiveObjectWithData(*data).objectAs<ComQuenlarFxShape>() : nullptr;
    };
    auto rect = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0.1, 0.2}, {0.3, 0.4}});
    auto r = std::dynamic_pointer_cast<ComQuenlarFxRoundedRectangleShape>(roundTrip(rect));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rect().origin.y, 0.2);
    EXPECT_EQ(r->rect().size.width, 0.3);
    // The radius is compared with the original's, so it too has to come through the archive
    // unchanged or be derived again to the same value.
    EXPECT_EQ(r->radius(), rect->radius());
    const NSPoint corners[4] = {{0, 0}, {1, 0.1}, {0.9, 1}, {0.1, 0.8}};
    auto p = std::dynamic_pointer_cast<ComQuenlarFxProjectionShape>(
        roundTrip(ComQuenlarFxProjectionShape::initWithPoints(corners, nullptr)));
    ASSERT_TRUE(p);
    EXPECT_EQ(p->corners()[2].x, 0.9);
    EXPECT_EQ(p->corners()[3].y, 0.8);

    // Damaged geometry: a non-finite rectangle and a corner list of the wrong length.
    struct BadRect : ComQuenlarFxRoundedRectangleShape {
        // The normal entries are written first and the bounds then written again with a NaN as the
        // y origin, so that this is the only damage.
        void encodeWithCoder(fnd::Coder& coder) const override {
            ComQuenlarFxRoundedRectangleShape::encodeWithCoder(coder);
            coder.encodeObject(fnd::Value(fnd::Array{fnd::Value(0.0), fnd::Value(NAN), fnd::Value(1.0), fnd::Value(1.0)}),
                               "bounds");
        }
    };
    struct BadSurface : ComQuenlarFxProjectionShape {
        void encodeWithCoder(fnd::Coder& coder) const override {
            ComQuenlarFxProjectionShape::encodeWithCoder(coder);
            coder.encodeObject(fnd::Value(fnd::Array{fnd::Value(1.0), fnd::Value(2.0)}), "corners");
        }
    };
    dorvix::clearRecentLogLines();
    auto badRect = roundTrip(std::make_shared<BadRect>());
    ASSERT_TRUE(badRect);
    // The rectangle is still returned, but without an outline, so later drawing or masking finds
    // an empty path instead of NaN coordinates.
    EXPECT_TRUE(badRect->shapePathAtTime(0)->isEmpty());
    EXPECT_TRUE(dorvix::recentLogContains("invalid bounds"));
    auto badSurface = std::dynamic_pointer_cast<ComQuenlarFxProjectionShape>(roundTrip(std::make_shared<BadSurface>()));
    ASSERT_TRUE(badSurface);
    // Two numbers are no list of four corners, so they are ignored: corner 1 stays at 0.
    EXPECT_EQ(badSurface->corners()[1].x, 0);
}

// A document that counts what its shapes report and carries them by a translation.
struct CountingDocument : ComQuenlarFxShapeDelegate {
    std::int64_t next = 0;
    // These are plain pointers that the test fills in after attaching. A shape listed here must
    // stay alive while identifierInUse can be called, as that reads its identifier.
    std::vector<ComQuenlarFxShape*> attached;
    int dirty = 0, spatial = 0;
    double shiftX = 0;
    std::int64_t newUniqueIdentifier() override { return ++next; }
    bool identifierInUse(std::int64_t id, const ComQuenlarFxShape* except) const override {
        for (auto* s : attached)
            if (s != except && s->identifier() == id) return true;
        return false;
    }
    void setDirty() override { ++dirty; }
    void spatialPropertiesChangedForShape(ComQuenlarFxShape*) override { ++spatial; }
    HGTransformPtr externalTransformForShape(const ComQuenlarFxShape*, double) override {
        auto t = ComQuenlarFxHGTransform::transform();
        t->translateXBy(shiftX, 0);
        return t;
    }
};

TEST(Shape, AttachingGivesUniqueIdentifiersAndChangesReachTheDocument) {
    CountingDocument doc;
    auto a = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0, 0}, {1, 1}});
    auto b = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0, 0}, {1, 1}});
    auto c = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0, 0}, {1, 1}});
    // This identifier is set before attaching, which is when the document is asked whether it is
    // in use.
    c->setIdentifier(40);
    for (auto* s : {a.get(), b.get(), c.get()}) {
        s->setShapeManager(&doc);
        doc.attached.push_back(s);
    }
    EXPECT_EQ(a->identifier(), 1);
    EXPECT_EQ(b->identifier(), 2);
    EXPECT_EQ(c->identifier(), 40) << "an unused identifier is kept";
    auto dup = ComQuenlarFxRoundedRectangleShape::initWithBounds({{0, 0}, {1, 1}});
    dup->setIdentifier(2);
    // Identifier 2 already belongs to b, so a new one is taken. The counter stood at 2, as c kept
    // its 40 without drawing a number, and the next is 3.
    dup->setShapeManager(&doc);
    EXPECT_EQ(dup->identifier(), 3) << "a duplicate is renumbered";

    a->setUserTransform(ComQuenlarFxHGTransform(), 0);
    // One change gives one report of each kind, and a count of 1 also shows that attaching the
    // shape didn't mark the document dirty.
    EXPECT_EQ(doc.dirty, 1);
    EXPECT_EQ(doc.spatial, 1);
    // The document's transform carries the outline; a detached shape has none.
    doc.shiftX = 0.5;
    // The shape's own left edge is at 0, so the 0.5 comes entirely from the document's transform,
    // which is asked for when the bounds are computed.
    EXPECT_NEAR(a->boundsAtTime(0).origin.x, 0.5, 1e-9);
    a->removeFromShapeManager(&doc);
    EXPECT_NEAR(a->boundsAtTime(0).origin.x, 0, 1e-9);
    a->setUserTransform(ComQuenlarFxHGTransform(), 0);
    // The count is still 1 after both the detach and the later change, so neither was reported.
    EXPECT_EQ(doc.dirty, 1) << "a detached shape reports nothing";
}

}  // namespace
