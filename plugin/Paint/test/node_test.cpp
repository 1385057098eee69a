// The node base: undoable values by key, the change path, drags, tracks on behalf of the editor, copies.
#include "foundation/notification.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// Gathers the user info of each parameter notification, so the tests can check how many were
// posted, when, and for which key.
class NodeTest : public PaintTest {
protected:
    void SetUp() override {
        PaintTest::SetUp();
        layer = addLayer("L");
        // The observer is added after the layer, so the layer's own insertion leaves nothing in
        // posted.
        token = fnd::NotificationCenter::defaultCenter().addObserverForName(
            kDBXNodeParameterChangedNotification, nullptr, [this](const fnd::Notification& n) { posted.push_back(n.userInfo); });
    }
    void TearDown() override {
        // The observer holds a pointer to this fixture and would write into a destroyed object if
        // it stayed registered.
        fnd::NotificationCenter::defaultCenter().removeObserverToken(token);
        PaintTest::TearDown();
    }
    DBXLayerPtr layer;
    fnd::ObserverToken token{};
    std::vector<fnd::Dictionary> posted;
};

TEST_F(NodeTest, SettingTheSameValueStillRegistersAndPosts) {
    // A new layer's mix is already 1.0, so this sets the value it has.
    step([&] { layer->setValueForKey(fnd::Value(1.0), "mix"); });
    EXPECT_EQ(host.undo.undoCount(), 2u);  // the layer's insertion, then this
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0]["paramKey"].stringValue(), "mix");
    EXPECT_EQ(controller.dirty, 2);  // every change reaches the root, which marks the client dirty
    // A null key changes nothing that could be undone by name; it is reported in the log and does
    // not crash.
    layer->setValueForKey(fnd::Value(0.5), nullptr);
    EXPECT_TRUE(dorvix::recentLogContains("key = nil"));
}

TEST_F(NodeTest, ADragIsOneUndoStepFromItsStartValue) {
    step([&] { layer->setValueForKey(fnd::Value(0.2), "mix"); });
    const std::size_t before = host.undo.undoCount();
    // Between start and end the values are applied but not registered one by one. Undo therefore
    // goes from 0.9 straight to 0.2, the value at the start, and never stops at 0.5.
    layer->startTrackingParameter("mix");
    for (double v : {0.5, 0.9}) layer->setValueForKey(fnd::Value(v), "mix");
    step([&] { layer->endTrackingParameter("mix"); });
    EXPECT_EQ(host.undo.undoCount(), before + 1);
    EXPECT_FLOAT_EQ(layer->mix(), 0.9f);
    host.undo.undo();
    EXPECT_FLOAT_EQ(layer->mix(), 0.2f);
}

TEST_F(NodeTest, ChangesMadeByOneUndoAreHandledOnceLater) {
    step([&] {
        layer->setValueForKey(fnd::Value(0.4), "mix");
        layer->setValueForKey(fnd::Value(false), "enabled");
    });
    posted.clear();
    host.undo.undo();
    EXPECT_TRUE(posted.empty());  // not during the undo
    fnd::RunLoop::main().advance(0.05);
    EXPECT_TRUE(posted.empty());
    // Adds up to 0.11 s after the undo. Nothing is posted at 0.05 s and a single notification by
    // 0.11 s, so the delay lies between the two.
    fnd::RunLoop::main().advance(0.06);
    ASSERT_EQ(posted.size(), 1u);
    // The undo restores "enabled" first and "mix" last (reverse order): the last change is reported.
    EXPECT_EQ(posted[0]["paramKey"].stringValue(), "mix");
    EXPECT_FLOAT_EQ(float(posted[0]["newValue"].doubleValue()), 1.0f);
}

TEST_F(NodeTest, FirstTrackIsUndoneToNone) {
    EXPECT_FALSE(layer->animations().has_value());
    step([&] { EXPECT_TRUE(layer->addKeyFrameAtTime(atSample(5), "mix")); });
    ASSERT_TRUE(layer->animations().has_value());
    const std::string mixKey = "mix";
    auto track = layer->animationForKey(&mixKey, false);
    ASSERT_NE(track, nullptr);
    // The track reports to the node that owns it, which is how a change in a keyframe reaches the
    // document.
    EXPECT_EQ(track->delegate(), layer.get());
    host.undo.undo();
    // Undo leads back to no set of tracks at all, not to an empty one.
    EXPECT_FALSE(layer->animations().has_value());
}

TEST_F(NodeTest, ResetAndKeyframesFollowWhatTheNodeAllows) {
    const std::string unknown = "strength";
    const std::string before = host.undo.undoActionName();
    // The layer has no such key, so the call fails and must leave no undo entry behind; the
    // unchanged action name shows this.
    EXPECT_FALSE(layer->deleteAnimationForKey(&unknown));
    EXPECT_EQ(host.undo.undoActionName(), before);
    EXPECT_FALSE(layer->addKeyFrameAtTime(atSample(1), unknown));  // no track may be made for it

    step([&] { layer->setValueForKey(fnd::Value(0.3), "mix"); });
    const std::string mix = "mix";
    // The mix has no track here, so deleting its animation falls back to resetting the value: 0.3
    // returns to the default 1.0, and the undo name says reset.
    step([&] { EXPECT_TRUE(layer->deleteAnimationForKey(&mix)); });
    EXPECT_FLOAT_EQ(layer->mix(), 1.0f);
    EXPECT_EQ(host.undo.undoActionName(), "reset 'Blend Level'");

    // A free item (outside a document) may not animate.
    const std::string t = "free";
    auto free = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXLayer>(&t);
    EXPECT_FALSE(free->addKeyFrameAtTime(atSample(1), "mix"));
}

TEST_F(NodeTest, KeyframedMixDrivesTheValueAtATime) {
    step([&] { layer->setValueForKey(fnd::Value(0.0), "mix"); });
    // The keyframe at sample 10 takes the value of the moment, 0.0. With 1.0 at sample 20, the
    // line between them gives 0.5 at sample 15 and 0.2 at sample 12.
    step([&] { layer->addKeyFrameAtTime(atSample(10), "mix"); });
    const std::string mixKey = "mix";
    auto track = layer->animationForKey(&mixKey, false);
    // The key's own value at a keyframed time is the track's: a second keyframe takes the slider's value.
    step([&] { layer->setValueForKey(fnd::Value(1.0), "mix"); });
    step([&] { track->addKeyframeAtTime(atSample(20), fnd::Value(1.0)); });
    EXPECT_FLOAT_EQ(layer->mixAtTime(atSample(15)), 0.5f);
    EXPECT_FLOAT_EQ(float(layer->valueForKeyAtTime("mix", atSample(12)).doubleValue()), 0.2f);
    // With the track off, the stored value counts again. That is the 1.0 set after the first
    // keyframe, which had left the keyframe itself at 0.0.
    track->setEnabled(false);
    EXPECT_FLOAT_EQ(layer->mixAtTime(atSample(15)), 1.0f);
}

TEST_F(NodeTest, CopiesKeepVersionAndSelectionButNoOwner) {
    layer->updateSelection(true);
    auto copy = std::static_pointer_cast<ComQuenlarFxDBXLayer>(layer->copyNode());
    EXPECT_EQ(copy->className(), "ComQuenlarFxDBXLayer");
    EXPECT_TRUE(copy->isSelected());
    EXPECT_EQ(copy->version(), layer->version());
    // The copy belongs to no container and no controller until it is inserted somewhere, so
    // changes to it do not reach the original's document.
    EXPECT_EQ(copy->owner(), nullptr);
    EXPECT_EQ(copy->controller(), nullptr);
    EXPECT_EQ(copy->title(), "L");
}

TEST_F(NodeTest, TopLevelNodesDropDescendants) {
    auto fx = TraceEffect::make("E");
    DBXNodeArray one{fx};
    step([&] { layer->appendChildren(&one); });
    // The child is listed before its parent on purpose: it must be dropped whatever the order of
    // the list.
    const DBXNodeArray top = ComQuenlarFxDBXNode::topLevelNodesInNodes({fx, layer});
    ASSERT_EQ(top.size(), 1u);
    EXPECT_EQ(top[0], layer);
    // The effect sits two levels below the root, so the search has to climb past the direct
    // parent.
    EXPECT_TRUE(fx->isDescendantOfNode(root.get()));
    EXPECT_FALSE(root->isDescendantOfNode(fx.get()));
}

}  // namespace
