// Anchors, handles and outlines of items: where the anchor settles, where each handle lies, and how
// containers combine their children's outlines.
#include "foundation/boxed_value.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// An item whose outline is a fixed local rectangle carried through its total transform.
class BoxItem : public ComQuenlarFxDBXEffect {
public:
    DBX_DECLARE_CLASS(BoxItem, "ComQuenlarFxDBXEffect", "ComQuenlarFxDBXContainer", "ComQuenlarFxDBXOutlineItem",
                      "ComQuenlarFxDBXNode", "NSObject")
    NSBezierPath::Ref outlinePathAtTime(CMTime time) override {
        if (local.size.width <= 0) return NSBezierPath::bezierPath();
        return totalTransformAtTime(time)->transformBezierPath(NSBezierPath::bezierPathWithRect(local).get());
    }
    NSRect local = fnd::makeRect(10, 20, 40, 60);
};

fnd::Point pointAt(const fnd::Dictionary& h, int part) {
    auto it = h.find(part);
    return it == h.end() ? fnd::Point{NAN, NAN} : it->second.objectAs<fnd::BoxedValue>()->pointValue();
}

class OutlineTest : public PaintTest {
protected:
    void SetUp() override {
        PaintTest::SetUp();
        layer = addLayer("L");
        const std::string t = "box";
        box = ComQuenlarFxDBXContainer::initWithTitle<BoxItem>(&t);
        DBXNodeArray one{box};
        step([&] { layer->appendChildren(&one); });
    }
    DBXLayerPtr layer;
    std::shared_ptr<BoxItem> box;
};

TEST_F(OutlineTest, AnAnchorSettlesAtTheOutlineCentreOnce) {
    // Root scale 2: local (30, 50) is (60, 100) in the image.
    const fnd::Point a = box->anchorAtTime(atSample(0));
    EXPECT_NEAR(a.x, 60, 1e-9);
    EXPECT_NEAR(a.y, 100, 1e-9);
    EXPECT_EQ(box->anchor(), (fnd::Point{30, 50}));
    box->local = fnd::makeRect(0, 0, 2, 2);  // a later outline does not move a stored anchor
    EXPECT_EQ(box->anchorAtTime(atSample(0)), a);

    const std::string t = "empty";
    auto empty = ComQuenlarFxDBXContainer::initWithTitle<BoxItem>(&t);
    empty->local = NSRect{};
    DBXNodeArray one{empty};
    step([&] { layer->appendChildren(&one); });
    EXPECT_TRUE(empty->handlesAtTime(atSample(0)).empty());
    EXPECT_EQ(empty->anchorAtTime(atSample(0)), (fnd::Point{kDBXAnchorUnset, kDBXAnchorUnset}));
}

TEST_F(OutlineTest, HandlesLieOnTheTransformedBoundsAndTheRotationHandleKeepsItsDistance) {
    for (double scale : {1.0, 2.0}) {
        auto t = ComQuenlarFxHGTransform::transform();
        t->scaleBy(scale);
        step([&] { box->setValueForKey(fnd::Value(t), "transform"); });
        box->setAnchor({kDBXAnchorUnset, kDBXAnchorUnset});
        const fnd::Dictionary h = box->handlesAtTime(atSample(0));
        // Corners: the local rectangle through the item's scale, then the root's ×2.
        EXPECT_EQ(pointAt(h, kDBXPartMinXMinY), (fnd::Point{10 * scale * 2, 20 * scale * 2}));
        EXPECT_EQ(pointAt(h, kDBXPartMaxXMaxY), (fnd::Point{50 * scale * 2, 80 * scale * 2}));
        const fnd::Point anchor = pointAt(h, kDBXPartAnchor), rot = pointAt(h, kDBXPartRotation);
        // 64 document units (128 image pixels at root scale 2) along x from the anchor.
        EXPECT_NEAR(rot.x - anchor.x, 128, 1e-9) << scale;
        EXPECT_NEAR(rot.y, anchor.y, 1e-9);
    }
}

TEST_F(OutlineTest, ContainersUniteTheirChildrensOutlines) {
    NSBezierPath::Ref outline = layer->outlinePathAtTime(atSample(0));
    ASSERT_NE(outline, nullptr);
    EXPECT_EQ(outline->bounds(), fnd::makeRect(20, 40, 80, 120));
    step([&] { box->setValueForKey(fnd::Value(false), "enabled"); });
    EXPECT_EQ(layer->outlinePathAtTime(atSample(0)), nullptr);  // no child adds one
    step([&] { layer->setValueForKey(fnd::Value(false), "enabled"); });
    EXPECT_TRUE(layer->outlinePathAtTime(atSample(0))->isEmpty());

    // A container without outline: its bounds path has four points at the origin.
    const std::string t = "G";
    auto group = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXContainer>(&t);
    NSBezierPath::Ref bounds = group->outlinePathBoundsAtTime(atSample(0));
    ASSERT_EQ(bounds->elementCount(), 5);
    for (int i = 0; i < 4; ++i) {
        NSPoint p;
        bounds->elementAtIndex(i, &p);
        EXPECT_EQ(p, (NSPoint{0, 0}));
    }
}

TEST_F(OutlineTest, MarqueeSelectionFindsEnabledEffectsItMeets) {
    EXPECT_EQ(layer->intersectingNodesWithBounds(fnd::makeRect(0, 0, 25, 45), atSample(0)).size(), 1u);
    EXPECT_TRUE(layer->intersectingNodesWithBounds(fnd::makeRect(500, 500, 5, 5), atSample(0)).empty());
    step([&] { box->setValueForKey(fnd::Value(false), "enabled"); });
    EXPECT_TRUE(layer->intersectingNodesWithBounds(fnd::makeRect(0, 0, 25, 45), atSample(0)).empty());
}

}  // namespace
