// Tracker nodes on a document whose image is half the height of the analysed frames (540 against
// 1080 px): the transform a layer follows at any time, runs driven by a scripted analyser, deleting
// and pasting track data, the planar node's settings and the archive.
#include "paint/DBXMotionTracker.h"

#include <gtest/gtest.h>

#include "appkit/NSPasteboard.h"
#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXController.h"
#include "paint/DBXPath.h"
#include "paint_fixture.h"

namespace {

using painttest::atSample;

// Frame pixels of 1080-high analysed frames; the document's image is 540 high (scale 0.5).
class TrackingHost : public painttest::TestHost, public ComQuenlarFxDBXTrackingVideoSource {
public:
    // Half scale turns document units into image pixels, so (100, 100) becomes (50, 50). Frame
    // pixels of 1080-high frames shrink by the same factor here.
    TrackingHost() { scale = 0.5; }
    // Media and effect time are the same, so a sample number means the same frame in the viewer,
    // the clip and the track.
    CMTime mediaTimeForEffectTime(CMTime t) override { return t; }
    CMTime effectTimeForMediaTime(CMTime t) override { return t; }
    CMTimeScale timeScale() override { return 25; }
    CMTime frameDuration() override { return CMTimeMake(1, 25); }
    // The requested properties are kept for the tests to inspect, with a null request stored as an
    // empty dictionary. Without an analyser the error carries two texts divided by '#': the part
    // before it becomes the alert's message, the part after it the informative text.
    std::shared_ptr<ComQuenlarFxVideoAnalyzeProtocol> createVideoAnalyzerWithProperties(const fnd::Dictionary* p, CMTime,
                                                                                       std::string* error) override {
        asked = p ? *p : fnd::Dictionary{};
        if (!analyser && error) *error = "No Clip#The frames cannot be read";
        return analyser;
    }
    std::shared_ptr<ComQuenlarFxVideoAnalyzeProtocol> analyser;
    fnd::Dictionary asked;
};

// An analyser whose deliveries and states the test makes.
class ScriptedAnalyser : public fnd::Object, public ComQuenlarFxVideoAnalyzeProtocol {
public:
    fnd::Dictionary properties() const override { return props; }
    VideoReaderRef videoReader() const override { return nullptr; }
    // Starting only announces the state; no sample arrives until a test calls deliver().
    void start() override { announce(kVideoAnalyzerStateStarted); }
    void cancel() override { announce(kVideoAnalyzerStateCancelled); }
    std::uint64_t state() const override { return state_; }
    double progress() const override { return 0; }
    fnd::Error error() const override { return {}; }
    // Empty, so a run can get its samples only through the progressive data below.
    fnd::Value getCompleteAnalysisData() override { return {}; }
    // The swap empties pending, so each delivery is handed out once and a poll with nothing new
    // gets an empty dictionary.
    fnd::Value getProgressiveAnalysisData() override {
        fnd::Dictionary d;
        d.swap(pending);
        return fnd::Value(d);
    }
    // The key is a sample number and the offset is in frame pixels, counted from the start of the
    // run, not from the previous sample. Delivering the same key twice before a poll keeps the
    // later transform.
    void deliver(float key, double dx, double dy) {
        auto t = ComQuenlarFxHGTransform::transform();
        t->translateXBy(dx, dy);
        pending[fnd::Key(key)] = fnd::Value(std::static_pointer_cast<fnd::Object>(t));
    }
    void announce(std::uint64_t s) {
        // The state is stored before the post, so an observer that calls state() from its handler
        // sees the announced value.
        state_ = s;
        fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarFxDorvixFxVideoAnalyze_Notification, this,
                                                                      {{"state", fnd::Value(s)}});
    }
    // These bounds give a run its frame height of 1080, which the node takes over as its track
    // bounds.
    fnd::Dictionary props{{"displayBounds", fnd::Value(fnd::stringFromRect(fnd::makeRect(0, 0, 1920, 1080)))},
                          {"fieldOrder", fnd::Value(0)}};
    fnd::Dictionary pending;
    std::uint64_t state_ = kVideoAnalyzerStateCreated;
};

HGTransformPtr translation(double dx, double dy) {
    auto t = ComQuenlarFxHGTransform::transform();
    t->translateXBy(dx, dy);
    return t;
}

// Translations of (step · n) frame pixels at the given samples.
TrackTransformMap track(std::initializer_list<float> keys, double sx, double sy) {
    TrackTransformMap m;
    // Every key gets a transform object of its own. Half keys scale too: 1.5 with a step of 10
    // gives 15 frame pixels.
    for (float k : keys) m[k] = translation(sx * k, sy * k);
    return m;
}

// The width follows from 16:9, so 1080 gives 1920. A height of 0 leaves displayBounds out
// altogether, which is how a track of unknown frame size is made.
fnd::Dictionary frameProperties(double height, int fieldOrder = 0) {
    fnd::Dictionary p{{"fieldOrder", fnd::Value(fieldOrder)}};
    if (height > 0) p["displayBounds"] = fnd::Value(fnd::stringFromRect(fnd::makeRect(0, 0, height * 16 / 9, height)));
    return p;
}

// The tree under test is a root with one layer and that layer's own tracker. Viewer time comes
// from the test controller and scale from the host, so a test moves the viewer by setting
// controller.now and needs no editor.
class Tracker : public ::testing::Test {
protected:
    void SetUp() override {
        fnd::RunLoop::main().makeCurrentThreadMain();
        // The run loop is shared by the process. On the manual clock its timers fire only when a
        // test advances it, so polling happens at known points; TearDown has to return to the real
        // clock.
        fnd::RunLoop::main().useManualClock(0);
        const std::string title = "Root";
        root = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXRoot>(&title);
        root->setParamController(&host);
        root->setController(&controller);
        layer = addLayer();
        node = layer->tracker();
        ASSERT_TRUE(std::dynamic_pointer_cast<ComQuenlarFxDBXFennickTracker>(node)) << "new layers get a planar tracker";
        node->setTrackProperties(frameProperties(1080));
        // With a frame duration of 1/25 s, sample n lies at n/25 s. Track keys are sample numbers,
        // so a time needs this mapper before it can be looked up.
        node->setSampleTimeMapper(ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(1, 25));
    }
    void TearDown() override {
        appkit::script::reset();
        fnd::RunLoop::main().useRealClock();
    }
    // The layer is appended to the root before it is returned, so its tracker can reach the host
    // and the controller through the tree.
    std::shared_ptr<ComQuenlarFxDBXTrackableLayer> addLayer() {
        auto l = std::static_pointer_cast<ComQuenlarFxDBXTrackableLayer>(ComQuenlarFxDBXLayer::getNewDefaultLayerWithNumber(1));
        DBXNodeArray one{l};
        root->appendChildren(&one);
        return l;
    }
    // Where the layer's track carries the image origin at a sample.
    std::optional<fnd::Point> moved(const DBXMotionTrackerPtr& t, std::int64_t n, fnd::Point p = {0, 0}) {
        // No transform is reported as nullopt, so a missing track cannot be mistaken for one that
        // does not move.
        HGTransformPtr T = t->trackTransformAtTime(atSample(n));
        if (!T) return std::nullopt;
        return T->transformPoint(p);
    }

    // The root is given the addresses of host and controller. Members are destroyed in reverse
    // order, so declaring these two first keeps them alive until the nodes are gone.
    TrackingHost host;
    painttest::TestController controller;
    DBXRootPtr root;
    std::shared_ptr<ComQuenlarFxDBXTrackableLayer> layer;
    DBXMotionTrackerPtr node;
};

TEST_F(Tracker, TheTransformAtAnyTimeHoldsBeforeAndAfterAndBlendsAcrossGaps) {
    // 10 frame pixels per sample in 1080-high frames: 5 image pixels per sample here.
    node->setTrackTransforms(track({2, 3, 7}, 10, 0));
    // The list holds start and end pairs: 2 to 3, then 7 to 7. A lone sample is a stretch that
    // starts and ends on itself, so the length is always even.
    EXPECT_EQ(node->trackSampleRanges(), (std::vector<float>{2, 3, 7, 7}));
    // Sample 0 takes key 2, 20 frame pixels or 10 in the image. Sample 5 takes the mean of 30 and
    // 70, which is 50 frame pixels or 25 in the image.
    struct Case { std::int64_t sample; double x; const char* what; } cases[] = {
        {0, 10, "before the first stretch: the first transform"}, {3, 15, "a tracked sample"},
        {5, 25, "the gap: halfway between samples 3 and 7"}, {9, 35, "after the last: the last transform"}};
    for (const Case& c : cases) {
        auto p = moved(node, c.sample);
        ASSERT_TRUE(p) << c.what;
        EXPECT_NEAR(p->x, c.x, 1e-9) << c.what;
        EXPECT_NEAR(p->y, 0, 1e-9) << c.what;
    }
    // The layer appends the track to its parent transform: its strokes move with it.
    const fnd::Point doc = layer->parentTransformAtTime(atSample(3))->transformPoint(fnd::Point{100, 100});
    // The point is first scaled from 100 to 50, then moved by sample 3's 30 frame pixels, which
    // are 15 image pixels. Moving before scaling with the same 15 would give 57.5.
    EXPECT_NEAR(doc.x, 50 + 15, 1e-9);
    EXPECT_NEAR(doc.y, 50, 1e-9);

    // Switching the track off keeps its data; the lookup still returns a transform, the identity,
    // and not null.
    node->setValueForKey(fnd::Value(false), "applyTrackTransform");
    EXPECT_NEAR(moved(node, 3)->x, 0, 1e-12) << "not applied: the identity";
}

TEST_F(Tracker, ATrackWithoutFrameSizeMovesInImagePixelsInsteadOfDividingByZero) {
    auto bare = addLayer()->tracker();
    // With no frame height there is nothing to form the frame-to-image ratio from, so it has to
    // count as 1: sample 2 moves by 2 · 10 and 2 · 4 unchanged.
    bare->setTrackProperties(frameProperties(0));
    bare->setSampleTimeMapper(ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(1, 25));
    bare->setTrackTransforms(track({0, 1, 2}, 10, 4));
    auto p = moved(bare, 2);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 20, 1e-9);
    EXPECT_NEAR(p->y, 8, 1e-9);
}

TEST_F(Tracker, TranslationOnlyFollowsTheAnchorWithoutTurning) {
    // A quarter turn about the frame origin: the anchor at (100, 100) document units, (50, 50) image
    // pixels, (100, 100) frame pixels, goes to (−100, 100) frame pixels, (−50, 50) image pixels.
    auto turn = ComQuenlarFxHGTransform::transform();
    turn->rotateByRadians(M_PI / 2);
    node->setTrackTransforms({{0.0f, turn}});
    // The anchor is given in document units while the track is in frame pixels, so it has to pass
    // through both scales before the turn is applied to it.
    layer->setAnchor(fnd::Point{100, 100});
    node->setValueForKey(fnd::Value(std::int64_t(kDBXTrackMethodTranslationOnly)), "applyTrackMethod");
    HGTransformPtr T = node->trackTransformAtTime(atSample(0));
    ASSERT_TRUE(T);
    // The second point lies 10 pixels to the right of the anchor. The full turn would put it 10
    // pixels below or above the moved anchor, a difference of (0, 10); translation only must keep
    // (10, 0).
    const fnd::Point a = T->transformPoint(fnd::Point{50, 50}), b = T->transformPoint(fnd::Point{60, 50});
    EXPECT_NEAR(a.x, -50, 1e-6);
    EXPECT_NEAR(a.y, 50, 1e-6);
    EXPECT_NEAR(b.x - a.x, 10, 1e-6) << "no turn";
    EXPECT_NEAR(b.y - a.y, 0, 1e-6);
}

TEST_F(Tracker, DeletingForwardAndBackwardSplitsAtWholeSamples) {
    // With a field order set, the half keys are second fields: 2 and 2.5 belong to one frame and
    // have to be deleted together.
    node->setTrackProperties(frameProperties(1080, 1));
    const TrackTransformMap fields = track({1, 1.5f, 2, 2.5f, 3, 3.5f, 4}, 1, 0);
    // Reads the node's track afresh at each call, so one lambda serves after every deletion.
    auto keys = [&] {
        std::vector<float> k;
        for (const auto& e : *node->trackTransforms()) k.push_back(e.first);
        return k;
    };
    node->setTrackTransforms(fields);
    // Sample 3 itself goes with a forward deletion, so 2.5 is the last key left. The backward
    // deletion below keeps 3 and removes only what lies before it; the two together cover every
    // key once.
    node->_deleteTrackingData(kDBXDeleteTrackForward, 3);
    EXPECT_EQ(keys(), (std::vector<float>{1, 1.5f, 2, 2.5f}));
    EXPECT_EQ(host.undo.undoActionName(), "Delete Tracking Data Forward");
    // Deleting changes the node's track, so the full set is put back before the next direction.
    node->setTrackTransforms(fields);
    node->_deleteTrackingData(kDBXDeleteTrackBackward, 3);
    EXPECT_EQ(keys(), (std::vector<float>{3, 3.5f, 4}));
    // At this frame: sample 2 and its second field; nothing at a sample without a key.
    node->setTrackTransforms(fields);
    controller.now = atSample(2);
    EXPECT_TRUE(node->tryDeleteTrackingDataAtCurrentFrame());
    EXPECT_EQ(keys(), (std::vector<float>{1, 1.5f, 3, 3.5f, 4}));
    controller.now = atSample(9);
    // True means the request was taken, not that something was removed: sample 9 has no key, and
    // all five remaining keys stay.
    EXPECT_TRUE(node->tryDeleteTrackingDataAtCurrentFrame());
    EXPECT_EQ(keys().size(), 5u);
}

// The pasted track keeps the layer where it is at the viewer's time and moves on as the pasted one
// does; both tracks measured in 1080-high frames shown 540 high.
TEST_F(Tracker, PastedTrackDataIsRebasedAtTheViewerTimeInImagePixels) {
    node->setTrackTransforms(track({0, 1, 2, 3, 4}, 10, 0));  // image: (5n, 0)
    auto other = addLayer()->tracker();
    other->setTrackProperties(frameProperties(1080));
    other->setSampleTimeMapper(ComQuenlarFxEqualDurSampleTimeMapper::initWithFrameDuration(1, 25));
    other->setTrackTransforms(track({0, 1, 2, 3, 4}, 0, 8));  // image: (0, 4n)
    // The other layer's track is the source, so the paste cannot pass by merely giving the node
    // its own data back.
    other->copyTrackDataToPasteBoard();
    ASSERT_TRUE(NSPasteboard::generalPasteboard()->availableTypeFromArray({kDBXTrackDataPasteboardType}));

    controller.now = atSample(2);
    // Undo groups close when the run loop turns. Without this, the undo below would also take back
    // the track set at the start.
    fnd::RunLoop::main().runUntilIdle();  // the set-up's changes are a group of their own
    // At sample 2 the node is at (10, 0) and the copied track at (0, 8), so the paste shifts the
    // copy by (10, −8). Sample 0 then lands at (10, −8), sample 2 at (10, 0) where the layer
    // already was, and sample 4 at (10, 8).
    node->pasteTrackDataFromPasteBoard();
    EXPECT_EQ(host.undo.undoActionName(), "Paste Track Data");
    for (std::int64_t n = 0; n <= 4; ++n) {
        auto p = moved(node, n);
        ASSERT_TRUE(p);
        EXPECT_NEAR(p->x, 10, 1e-9) << "sample " << n;
        EXPECT_NEAR(p->y, 4.0 * n - 8, 1e-9) << "sample " << n;
    }
    // Closes the paste's own group, so that the undo covers just that.
    fnd::RunLoop::main().runUntilIdle();
    host.undo.undo();
    EXPECT_NEAR(moved(node, 4)->x, 20, 1e-9) << "undo pastes back the track held before";
    EXPECT_NEAR(moved(node, 4)->y, 0, 1e-9);
}

TEST_F(Tracker, ThePostTrackingMenuOffersWhatTheTrackAllows) {
    // The menu is chosen by the identity of the sender, so plain objects can stand for the two
    // option buttons. A sender that is neither gets an empty menu, not null.
    NSObject pre, post, other;
    node->setOptionButtons(&pre, &post);
    auto titles = [](const NSMenu& m) {
        std::map<std::string, NSMenuItem*> items;
        // The map holds raw item pointers, valid only while their menu lives. That is why each
        // menu is kept in a variable beside its map.
        for (const auto& i : m.itemArray()) items[i->title()] = i.get();
        return items;
    };
    EXPECT_EQ(node->menuForEvent(nullptr, &other)->numberOfItems(), 0);
    // No track, track data on the pasteboard: only Paste, and the apply switch shows mixed.
    auto source = addLayer()->tracker();
    // The source needs a track before copying; the node itself still has none, so Paste is enabled
    // by the pasteboard alone.
    source->setTrackTransforms(track({0, 1}, 1, 0));
    source->copyTrackDataToPasteBoard();
    auto empty = node->menuForEvent(nullptr, &post);
    auto e = titles(*empty);
    EXPECT_FALSE(e.at("Post Tracking Options")->isEnabled());
    EXPECT_FALSE(e.at("Apply Track Transform")->isEnabled());
    EXPECT_EQ(e.at("Apply Track Transform")->state(), NSControlStateValueMixed);
    for (const char* t : {"Apply Track as", "Copy Track Data", "Delete Track Data at this Frame ('Q')", "Delete Track Data Forward",
                          "Delete Track Data Backward", "Delete All Track Data"})
        EXPECT_FALSE(e.at(t)->isEnabled()) << t;
    EXPECT_TRUE(e.at("Paste Track Data")->isEnabled());

    // With a track at samples 0 … 4 and the viewer at 4: nothing after it to delete forward.
    node->setTrackTransforms(track({0, 1, 2, 3, 4}, 1, 0));
    controller.now = atSample(4);
    auto full = node->menuForEvent(nullptr, &post);
    auto f = titles(*full);
    EXPECT_TRUE(f.at("Delete Track Data at this Frame ('Q')")->isEnabled());
    EXPECT_FALSE(f.at("Delete Track Data Forward")->isEnabled());
    EXPECT_TRUE(f.at("Delete Track Data Backward")->isEnabled());
    // The item carries the viewer's sample from the moment the menu was built.
    EXPECT_EQ(f.at("Delete Track Data Backward")->representedObject().doubleValue(), 4);
    // The items act on the node: "Translation Only", then delete backward from the viewer's sample.
    NSMenu* as = f.at("Apply Track as")->submenu().get();
    ASSERT_TRUE(as);
    // Performing the item by index runs its action as a real choice would, which also checks that
    // the item is connected to the node.
    as->performActionForItemAtIndex(as->indexOfItemWithTitle("Translation Only"));
    EXPECT_EQ(node->applyTrackMethod(), kDBXTrackMethodTranslationOnly);
    full->performActionForItemAtIndex(full->indexOfItemWithTitle("Delete Track Data Backward"));
    // Deleting backward from 4 removes samples 0 to 3 and leaves 4.
    EXPECT_EQ(node->trackTransforms()->size(), 1u);
    // The planar node's pre-tracking menu: its settings, disabled while a run is under way.
    auto preMenu = node->menuForEvent(nullptr, &pre);
    auto p = titles(*preMenu);
    ASSERT_TRUE(p.count("Tracking Model") && p.count("Tracking Quality") && p.count("Track Shape Oversize"));
    NSMenu* quality = p.at("Tracking Quality")->submenu().get();
    // The item tags are the quality values themselves: 2 is the setting of a new node, and
    // choosing tag 3 makes trackQuality() return 3.
    EXPECT_EQ(quality->itemWithTag(2)->state(), NSControlStateValueOn);
    quality->performActionForItemAtIndex(quality->indexOfItemWithTag(3));
    EXPECT_EQ(std::static_pointer_cast<ComQuenlarFxDBXFennickTracker>(node)->trackQuality(), 3);
}

TEST_F(Tracker, ShiftQOnTheCanvasDeletesTheShownLayersTrackAtTheViewerFrame) {
    painttest::usePrivateHome();
    node->setTrackProperties(frameProperties(1080, 1));
    node->setTrackTransforms(track({0, 0.5f, 1}, 1, 0));
    {
        // A real editor takes over the root for this block. It is detached before it goes out of
        // scope, and the fixture's controller is put back afterwards, so the root is not left with
        // a pointer to a destroyed editor.
        ComQuenlarFxDBXController editor;
        editor.setRootNode(root);
        ComQuenlarFxDBXOSCEvent q;
        // Shift is expressed by the capital letter alone; no modifier flags are set on the event.
        q.setCharacters("Q");
        EXPECT_TRUE(editor.performKeyEquivalent(q)) << "taken even with no layer shown";
        EXPECT_EQ(node->trackTransforms()->size(), 3u);
        // The key acts on the layer the editor shows. Before this, the event was taken but all
        // three keys stayed.
        editor.setCurrentNode(layer);
        EXPECT_TRUE(editor.performKeyEquivalent(q));
        // Keys 0 and 0.5 make up the frame at time 0; key 1 is what remains.
        EXPECT_EQ(node->trackTransforms()->size(), 1u) << "the frame's both fields, at the viewer's time 0";
        editor.setRootNode(nullptr);
    }
    root->setController(&controller);
}

TEST_F(Tracker, ARunMergesItsDeliveriesAndACancelKeepsTheLastOnes) {
    auto analyser = std::make_shared<ScriptedAnalyser>();
    host.analyser = analyser;
    // The answer is queued before the action that raises the alert, since no user is there to
    // close it.
    appkit::script::answerAlertsWith(NSAlertFirstButtonReturn);
    // The analyser is available here, so the refusal comes from the layer having no strokes, and
    // no run is begun.
    node->trackForwardAction();
    EXPECT_FALSE(node->isTracking()) << "an empty layer has no region to track";
    ASSERT_EQ(appkit::script::alertLog().size(), 1u);
    EXPECT_EQ(appkit::script::alertLog().back().message, "Cannot Track with Empty Layer");

    registerBrushDocumentClasses();
    auto brush = ComQuenlarFxDBXRadialGradientBrush::getDefault();
    brush->setSize(100);
    // The stroke runs from x = 200 to 600, so the centre of its bounds is 400 whatever the brush
    // adds on both sides.
    auto stroke = ComQuenlarFxDBXColorEffect::initWithBrush(
        brush, ComQuenlarFxDBXFreeDrawPath::initWithPoints({{200, 400}, {600, 400}}, nullptr, nullptr));
    DBXNodeArray one{stroke};
    layer->appendChildren(&one);

    node->trackForwardAction();
    ASSERT_TRUE(node->isTracking());
    const fnd::Value asked(host.asked);
    EXPECT_EQ(asked["trackBackward"].integerValue(), 0);
    auto shape = asked["maskShape2"].objectAs<NSBezierPath>();
    ASSERT_TRUE(shape);
    // With the host at half scale, image pixels would give a centre of 200; 400 shows that the
    // shape is passed in document units.
    EXPECT_NEAR(shape->bounds().origin.x + shape->bounds().size.width / 2, 400, 1) << "the layer's bounds, in document units";
    EXPECT_EQ(fnd::Value(host.asked)["trackModel"].integerValue(), 0) << "the planar node's settings";

    // The run takes over the analyser's properties once the loop has turned, not inside the
    // action, so the bounds are read only now.
    fnd::RunLoop::main().runUntilIdle();
    EXPECT_EQ(node->trackBounds().size.height, 1080) << "the run's properties";
    analyser->deliver(0, 0, 0);
    analyser->deliver(1, 10, 0);
    // Advancing the manual clock lets the poll fire and collect both deliveries.
    fnd::RunLoop::main().advance(0.11);
    EXPECT_EQ(controller.now.value, 1) << "the viewer follows the newest sample";
    EXPECT_NEAR(moved(node, 1)->x, 5, 1e-9) << "the run's transforms apply while it runs";
    // A running track is held apart from the stored one: lookups already use it, but the node's
    // own track is written only when the run ends, as a single undoable change.
    EXPECT_TRUE(node->trackTransforms()->empty());
    // Delivered after the last poll, then cancelled before the next one.
    analyser->deliver(2, 20, 0);
    // Cancelling has to fetch what is still pending before the run is dropped. Otherwise sample 2
    // would be lost and only 0 and 1 would remain.
    node->cancelTrackingAction();
    fnd::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(node->isTracking());
    EXPECT_EQ(node->trackTransforms()->size(), 3u) << "a cancelled run keeps everything it tracked";
    EXPECT_EQ(host.undo.undoActionName(), "Add Track");
    EXPECT_NEAR(moved(node, 2)->x, 10, 1e-9);

    // A second run from sample 2 continues from where the track has the layer there.
    auto again = std::make_shared<ScriptedAnalyser>();
    host.analyser = again;
    // The viewer's time decides where a run starts, so it is set before the action.
    controller.now = atSample(2);
    node->trackForwardAction();
    ASSERT_TRUE(node->isTracking());
    fnd::RunLoop::main().runUntilIdle();
    // The new run counts from its own start at sample 2, where the track already stands at 20
    // frame pixels. Its 5 is added to that: 25 frame pixels, or 12.5 in the image. Taken alone it
    // would make the layer jump back to 2.5.
    again->deliver(3, 5, 0);
    again->announce(kVideoAnalyzerStateFinished);
    fnd::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(node->isTracking());
    EXPECT_NEAR(moved(node, 3)->x, 12.5, 1e-9) << "20 + 5 frame pixels";

    // No analyser: the reason from the clip is the alert.
    host.analyser = nullptr;
    node->trackBackwardAction();
    fnd::RunLoop::main().runUntilIdle();
    // The count includes the empty-layer alert from the start; the new one appears only after the
    // loop has turned.
    ASSERT_EQ(appkit::script::alertLog().size(), 2u);
    EXPECT_EQ(appkit::script::alertLog().back().message, "No Clip");
    EXPECT_EQ(appkit::script::alertLog().back().informative, "The frames cannot be read");
    EXPECT_EQ(appkit::script::alertLog().back().buttons, std::vector<std::string>{"Ok"});
}

// The node's settings view driven by queued clicks: its buttons start and cancel a run and follow it.
TEST_F(Tracker, TheSettingsViewButtonsStartAndCancelARun) {
    registerBrushDocumentClasses();
    auto stroke = ComQuenlarFxDBXColorEffect::initWithBrush(ComQuenlarFxDBXRadialGradientBrush::getDefault(),
        ComQuenlarFxDBXFreeDrawPath::initWithPoints({{200, 400}, {600, 400}}, nullptr, nullptr));
    DBXNodeArray one{stroke};
    // The stroke gives the layer a region to track; an empty layer would answer the click with an
    // alert and no run.
    layer->appendChildren(&one);
    auto analyser = std::make_shared<ScriptedAnalyser>();
    host.analyser = analyser;

    NSView* view = node->controllerView();
    ASSERT_TRUE(view);
    ASSERT_TRUE(node->trackForwardButton() && node->cancelTrackingButton() && node->postTrackOptionsButton());
    EXPECT_EQ(node->trackForwardButton()->appearance()->name(), "NSAppearanceNameVibrantDark");
    auto planar = std::static_pointer_cast<ComQuenlarFxDBXFennickTracker>(node);
    ASSERT_TRUE(planar->trackOverSizeSlider());
    // Nothing here connects the slider to the node. It exists before the view is put in the
    // window, and finds the node's tracked stretches without being handed them.
    ComQuenlarFxDBXTimeSlider slider;
    auto window = std::make_shared<NSWindow>(NSRect{{100, 100}, {300, 120}}, NSWindowStyleMaskTitled);
    // addSubview needs an owning pointer, while controllerView() returns a plain one.
    // shared_from_this() joins the existing ownership; a new shared_ptr made from the raw pointer
    // would delete the view twice.
    window->contentView()->addSubview(std::static_pointer_cast<NSView>(view->shared_from_this()));
    window->makeKeyAndOrderFront(nullptr);
    // A frame is in its superview's coordinates, so the result can be used as a point in the
    // settings view only for buttons placed directly in it.
    auto centre = [](NSButton* b) {
        const NSRect f = b->frame();
        return NSPoint{f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2};
    };
    EXPECT_TRUE(node->trackForwardButton()->isEnabled());
    EXPECT_FALSE(node->cancelTrackingButton()->isEnabled());
    // The button's title row as drawn: a disabled title is drawn in another colour.
    auto titleRow = [&](NSButton* b) {
        std::vector<std::array<std::uint8_t, 4>> row;
        const NSPoint c = centre(b);
        // 49 pixels across the centre of the button, enough to cross letters; a single pixel could
        // fall between them and look the same in both states.
        for (double dx = -24; dx <= 24; dx += 1) row.push_back(appkit::script::pixelAt(view, NSPoint{c.x + dx, c.y}));
        return row;
    };
    // Taken while no run is under way, as the disabled look to compare with later.
    const auto idleCancel = titleRow(node->cancelTrackingButton());

    appkit::script::click(view, centre(node->trackForwardButton()));
    // Two loops are drained in turn: the script delivers the click to the button, then the main
    // run loop carries out what the action has scheduled.
    appkit::script::run();
    fnd::RunLoop::main().runUntilIdle();
    ASSERT_TRUE(node->isTracking());
    EXPECT_FALSE(node->trackForwardButton()->isEnabled());
    EXPECT_FALSE(node->trackBackwardButton()->isEnabled());
    EXPECT_TRUE(node->cancelTrackingButton()->isEnabled());
    EXPECT_NE(titleRow(node->cancelTrackingButton()), idleCancel) << "cancel drawn enabled";

    // Left pending on purpose: no clock advance follows, so the single sample can reach the track
    // only through the cancel.
    analyser->deliver(0, 0, 0);
    appkit::script::click(view, centre(node->cancelTrackingButton()));
    appkit::script::run();
    fnd::RunLoop::main().runUntilIdle();
    EXPECT_FALSE(node->isTracking());
    EXPECT_TRUE(node->trackForwardButton()->isEnabled());
    EXPECT_FALSE(node->cancelTrackingButton()->isEnabled());
    EXPECT_EQ(node->trackTransforms()->size(), 1u);
    // While its settings view is shown, the time slider marks the tracked stretches.
    ASSERT_EQ(slider.trackTimeRanges().size(), 1u);
    EXPECT_EQ(CMTimeGetSeconds(slider.trackTimeRanges()[0].start), 0);
    // The option buttons ask the node for their menus.
    EXPECT_EQ(node->menuForEvent(nullptr, *node->postTrackOptionsButton())->itemAtIndex(0)->title(), "Post Tracking Options");
    EXPECT_EQ(node->menuForEvent(nullptr, *node->preTrackOptionsButton())->itemAtIndex(0)->title(), "Pre Tracking Options");
    window->contentView()->subviews().front()->removeFromSuperview();
    // The slider is told through the run loop, so the marks are checked after it has turned.
    fnd::RunLoop::main().runUntilIdle();
    EXPECT_TRUE(slider.trackTimeRanges().empty()) << "the marks go with the settings view";
}

TEST_F(Tracker, PlanarSettingsBecomeAnalyserPropertiesAndTheShapeGrowsByTheOversize) {
    auto planar = std::static_pointer_cast<ComQuenlarFxDBXFennickTracker>(node);
    // The settings count from 1 and the analyser's properties from 0, so model 2 with quality 3
    // becomes 1 and 2. A setting of 0 stays at 0 instead of going to −1.
    struct Case { std::int64_t model, quality, wantModel, wantQuality; } cases[] = {
        {1, 2, 0, 1}, {2, 3, 1, 2}, {2, 1, 1, 0}, {0, 0, 0, 0}};
    for (const Case& c : cases) {
        planar->_trackingModelChanged(c.model);
        planar->_trackingQualityChanged(c.quality);
        const fnd::Value p(planar->motionTrackProperties());
        EXPECT_EQ(p["trackModel"].integerValue(), c.wantModel) << c.model;
        EXPECT_EQ(p["trackQuality"].integerValue(), c.wantQuality) << c.quality;
        EXPECT_FALSE(p.contains("trackDevice")) << "no devices here";
    }
    EXPECT_EQ(host.undo.undoActionName(), "change Track Quality");

    // The oversize adds oversize × 256 document units to each side's length, about the same centre.
    host.scale = 1;
    registerBrushDocumentClasses();
    auto stroke = ComQuenlarFxDBXColorEffect::initWithBrush(ComQuenlarFxDBXRadialGradientBrush::getDefault(),
        ComQuenlarFxDBXFreeDrawPath::initWithPoints({{200, 400}, {600, 400}}, nullptr, nullptr));
    DBXNodeArray one{stroke};
    layer->appendChildren(&one);
    // The qualified name calls the base class directly, past the planar override, and so gives the
    // layer's shape before any oversize.
    const fnd::Rect base = planar->ComQuenlarFxDBXMotionTracker::trackShapeAtTime(atSample(0))->bounds();
    ASSERT_GT(base.size.width, 0);
    EXPECT_EQ(planar->trackShapeAtTime(atSample(0))->bounds(), base) << "no oversize: the layer's bounds";
    // 0.5 · 256 = 128 units on the width and on the height, that is 64 at each edge, since the
    // centre must not move.
    planar->trackOverSizeSliderAction(0.5);
    const fnd::Rect grown = planar->trackShapeAtTime(atSample(0))->bounds();
    EXPECT_NEAR(grown.size.width, base.size.width + 128, 1e-6);
    EXPECT_NEAR(grown.size.height, base.size.height + 128, 1e-6);
    EXPECT_NEAR(grown.origin.x + grown.size.width / 2, base.origin.x + base.size.width / 2, 1e-6);
    EXPECT_NEAR(grown.origin.y + grown.size.height / 2, base.origin.y + base.size.height / 2, 1e-6);
}

TEST_F(Tracker, TheArchiveKeepsTheTrackAndReadsOlderForms) {
    // The gap between 1 and 5 checks that stretches survive the archive as well as keys: 0 to 1,
    // then 5 to 5.
    node->setTrackTransforms(track({0, 1, 5}, 10, 2));
    layer->setAnchor(fnd::Point{100, 100});
    node->setValueForKey(fnd::Value(std::int64_t(kDBXTrackMethodTranslationOnly)), "applyTrackMethod");
    std::static_pointer_cast<ComQuenlarFxDBXFennickTracker>(node)->trackOverSizeSliderAction(0.3);
    auto archiver = ComQuenlarFxDBXArchiver::archiverWithNodes({{"Default", fnd::Value(std::static_pointer_cast<fnd::Object>(root))}});
    ASSERT_TRUE(archiver);
    auto u = ComQuenlarFxDBXUnarchiver::unarchiverWithData(&archiver->archiveData());
    ASSERT_TRUE(u && !u->nodes().empty());
    // The layer and its tracker are reached through the restored root, so the comparison is made
    // on new objects and not on the ones that were archived.
    auto back = std::dynamic_pointer_cast<ComQuenlarFxDBXRoot>(u->nodes().begin()->second.objectAs<fnd::Object>());
    ASSERT_TRUE(back);
    auto l = std::dynamic_pointer_cast<ComQuenlarFxDBXTrackableLayer>(back->children().front());
    ASSERT_TRUE(l && l->tracker());
    auto t = std::dynamic_pointer_cast<ComQuenlarFxDBXFennickTracker>(l->tracker());
    ASSERT_TRUE(t);
    EXPECT_EQ(t->trackTransforms()->size(), 3u);
    EXPECT_EQ(t->trackSampleRanges(), (std::vector<float>{0, 1, 5, 5}));
    EXPECT_EQ(t->applyTrackMethod(), kDBXTrackMethodTranslationOnly);
    // The archive keeps the oversize as a float. The double 0.3 does not come back exactly, so the
    // expected value goes through the same narrowing.
    EXPECT_EQ(t->trackOverSize(), double(0.3f));
    EXPECT_EQ(t->trackBounds().size.height, 1080);
    ASSERT_TRUE(t->sampleTimeMapper());
    EXPECT_EQ(t->sampleTimeMapper()->sampleNumberAtTime(atSample(5)), 5);
    // The host is not part of the archive. It has to be attached again before a transform is asked
    // for, because the half scale comes from it.
    back->setParamController(&host);
    // Sample 5 holds 50 frame pixels, 25 in the image. The track has no turn, so every point moves
    // alike and the origin gives the same answer as the anchor.
    const fnd::Point p = t->trackTransformAtTime(atSample(5))->transformPoint(fnd::Point{0, 0});
    EXPECT_NEAR(p.x, 25, 1e-6) << "translation only still moves by the track";
}

}  // namespace
