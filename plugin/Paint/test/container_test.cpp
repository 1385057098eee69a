// Containers, layers, root and effects: child edits with owners and undo, render and mask chains,
// the render gate, mix and transform chains, layer numbering.
#include "paint_fixture.h"

using namespace painttest;

namespace {

class ContainerTest : public PaintTest {
protected:
    void SetUp() override {
        PaintTest::SetUp();
        layer = addLayer("L");
        p = TraceEffect::make("P"), q = TraceEffect::make("Q"), r = TraceEffect::make("R"), s = TraceEffect::make("S");
        DBXNodeArray all{p, q, r, s};
        step([&] { layer->appendChildren(&all); });
        TraceEffect::masked.clear();
    }
    std::string order() const {
        std::string out;
        for (const auto& c : layer->children()) out += static_cast<ComQuenlarFxDBXOutlineItem&>(*c).title();
        return out;
    }
    static CIImageRef frame() {
        return CIImage::imageWithColor(CIColor(0.5, 0.5, 0.5, 1))->imageByCroppingToRect(CGRectMake(0, 0, 4, 4));
    }
    DBXLayerPtr layer;
    std::shared_ptr<TraceEffect> p, q, r, s;
};

TEST_F(ContainerTest, MovesKeepTheBlockOrderAfterTheAnchor) {
    struct Case {
        DBXNodeArray moving;
        std::shared_ptr<TraceEffect> anchor;
        const char* expected;
    };
    // Filled in the body: the nodes exist only after SetUp.
    const std::vector<Case> cases = {
        {{p, q}, r, "RPQS"},
        {{s}, nullptr, "SPQR"},
        {{p, r, s}, r, "QRPS"},  // the anchor in the array stops the move
        {{q}, p, "PQRS"},
    };
    for (const Case& c : cases) {
        step([&] { layer->moveChildren(c.moving, c.anchor); });
        EXPECT_EQ(order(), c.expected);
        host.undo.undo();
        EXPECT_EQ(order(), "PQRS");
    }
    // An anchor that is not a child moves the block to the front; nothing is lost.
    const std::string t = "X";
    auto stranger = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXEffect>(&t);
    step([&] { layer->moveChildren({r, s}, stranger); });
    EXPECT_EQ(order(), "RSPQ");
}

TEST_F(ContainerTest, EditsKeepOwnersAndUndoRestoresThem) {
    const std::string t = "Y";
    auto x = TraceEffect::make("X");
    DBXNodeArray one{x};
    step([&] { layer->insertChildren(&one, r); });
    EXPECT_EQ(order(), "PQRXS");
    EXPECT_EQ(x->ownerObject(), layer);

    auto other = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXEffect>(&t);
    step([&] { layer->insertChildren(&one, other); });  // an anchor that is not a child: the front
    EXPECT_EQ(order().substr(0, 1), "X");
    host.undo.undo();

    step([&] { layer->replaceChild(q, x); });
    EXPECT_EQ(order(), "PXRXS");
    EXPECT_EQ(q->ownerObject(), nullptr);
    host.undo.undo();
    EXPECT_EQ(q->ownerObject(), layer);

    step([&] { layer->removeChildren(&one); });
    EXPECT_EQ(order(), "PQRS");
    EXPECT_EQ(x->ownerObject(), nullptr);
    host.undo.undo();
    EXPECT_EQ(x->ownerObject(), layer);

    const std::string before = order();
    layer->replaceChild(x, nullptr);
    layer->replaceChild(TraceEffect::make("stranger"), q);
    layer->insertChildren(nullptr, nullptr);
    EXPECT_EQ(order(), before);
    for (const char* m : {"newChild = nil", "oldChild was not found", "children = nil"})
        EXPECT_TRUE(dorvix::recentLogContains(m)) << m;
}

TEST_F(ContainerTest, LaterSiblingsMaskEarlierOnes) {
    // Only children after the node contribute; disabled ones do not.
    step([&] { s->setValueForKey(fnd::Value(false), "enabled"); });
    EXPECT_NE(layer->maskForNode(*p, frame(), atSample(0), nullptr), nullptr);
    EXPECT_EQ(TraceEffect::masked, (std::vector<std::string>{"Q", "R"}));
    TraceEffect::masked.clear();
    EXPECT_EQ(layer->maskForNode(*r, frame(), atSample(0), nullptr), nullptr);  // S is disabled
    EXPECT_EQ(layer->maskForNode(*s, frame(), atSample(0), nullptr), nullptr);  // the last child
    step([&] { s->setValueForKey(fnd::Value(true), "enabled"); });
    EXPECT_NE(layer->maskForNode(*r, frame(), atSample(0), nullptr), nullptr);

    // The output mask is the inverse: 1 − m over the input's extent.
    CIImageRef inverse = p->getOutputMaskWithInputImage(frame(), atSample(0), {}, nullptr);
    ASSERT_NE(inverse, nullptr);
    float px[4];
    CIContext::contextWithOptions()->render(inverse, px, 16, CGRectMake(1, 1, 1, 1), kCIFormatRGBAf, nullptr);
    EXPECT_NEAR(px[0], 0.0f, 1e-6);
    EXPECT_NEAR(px[3], 1.0f, 1e-6);
}

TEST_F(ContainerTest, RenderChainAndTheOnlyTheseGate) {
    step([&] { q->setValueForKey(fnd::Value(false), "enabled"); });
    root->renderOutput(frame(), atSample(0), nullptr, {});
    EXPECT_EQ(p->rendered, 1);
    EXPECT_EQ(q->rendered, 0);
    const fnd::Dictionary only{{kDBXRenderOnlyTheseOption, fnd::Value(fnd::Array{fnd::Value(r)})}};
    root->renderOutput(frame(), atSample(0), nullptr, only);
    EXPECT_EQ(p->rendered, 1);
    EXPECT_EQ(r->rendered, 2);
}

TEST_F(ContainerTest, MixAndTransformChains) {
    // A stroke-like item at 0.5 in an effect at 0.1 in a layer at 0.5: the effect does not enter.
    const std::string t = "item";
    auto item = ComQuenlarFxDBXOutlineItem::initWithTitle(&t);
    DBXNodeArray one{item};
    step([&] { p->appendChildren(&one); });
    step([&] {
        item->setValueForKey(fnd::Value(0.5), "mix");
        p->setValueForKey(fnd::Value(0.1), "mix");
        layer->setValueForKey(fnd::Value(0.5), "mix");
    });
    EXPECT_FLOAT_EQ(item->overallMixAtTime(atSample(0)), 0.25f);

    // The item's own transform first, then its owners', then the root's scale into pixels.
    auto move = ComQuenlarFxHGTransform::transform();
    move->translateXBy(10, 0);
    step([&] { item->setValueForKey(fnd::Value(move), "transform"); });
    auto rot = ComQuenlarFxHGTransform::transform();
    rot->rotateByRadians(M_PI / 2);
    step([&] { layer->setValueForKey(fnd::Value(rot), "transform"); });
    const fnd::Point px = item->totalTransformAtTime(atSample(0))->transformPoint({1, 0});
    EXPECT_NEAR(px.x, 0.0, 1e-12);
    EXPECT_NEAR(px.y, 22.0, 1e-12);  // (1,0) → (11,0) → (0,11) → ×2
}

TEST_F(ContainerTest, LayerNumberingAndBlendModes) {
    EXPECT_EQ(root->newLayerNumber(), 1);
    EXPECT_EQ(root->newLayerNumber(), 2);
    auto seven = ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(7);
    EXPECT_EQ(seven->title(), "Layer 07");
    EXPECT_EQ(seven->className(), "ComQuenlarFxDBXTrackableLayer");
    EXPECT_EQ(ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(0)->title(), "Layer");

    EXPECT_EQ(layer->getBlendMode(), 1);  // inherited from the root
    step([&] { layer->setValueForKey(fnd::Value(6), "blendMode"); });
    EXPECT_EQ(p->getBlendMode(), 6);
    EXPECT_TRUE(root->doesAcceptNode(*layer, {}));
    EXPECT_FALSE(root->doesAcceptNode(*p, {}));
    EXPECT_TRUE(layer->pasteNodes({TraceEffect::make("pasted")}));
    EXPECT_EQ(host.undo.undoActionName(), "paste Item(s)");
    const std::string t = "stroke";
    EXPECT_FALSE(layer->pasteNodes({ComQuenlarFxDBXOutlineItem::initWithTitle(&t)}));  // neither layer nor effect
}

TEST_F(ContainerTest, CollapsingDeselects) {
    layer->updateSelection(true);
    const std::string t = "plain";
    auto item = ComQuenlarFxDBXOutlineItem::initWithTitle(&t);
    item->updateSelection(true);
    item->setExpanded(true);
    EXPECT_TRUE(item->isSelected());
    item->setExpanded(false);
    EXPECT_FALSE(item->isSelected());
    EXPECT_EQ(ComQuenlarFxDBXOutlineItem::initWithTitle(nullptr), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("title = nil"));
}

}  // namespace
