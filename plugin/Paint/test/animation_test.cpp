// Keyframe tracks: values held, interpolated or stepped between keyframes; undoable table changes.
#include "paint_fixture.h"

using namespace painttest;

namespace {

// Gives a track what it asks of its owner: sample and time conversion and the undo manager come
// from the test host, and the playhead is the plain member now, so a test can move it and see
// where an undo puts it.
class TrackDelegate : public ComQuenlarFxDBXAnimationDelegate {
public:
    std::int64_t sampleNumberAtTime(CMTime t) override { return host.sampleNumberAtTime(t); }
    CMTime timeAtSampleNumber(std::int64_t n) override { return host.timeAtSampleNumber(n); }
    fnd::UndoManager* undoManager() override { return &host.undo; }
    // "mix" has a title, and the undo action names below quote it as 'Blend Level' instead of the
    // raw key. Other keys answer nullopt.
    std::optional<std::string> titleForKey(const std::string& key) override {
        return key == "mix" ? std::optional<std::string>("Blend Level") : std::nullopt;
    }
    CMTime currentTime() override { return now; }
    void gotoTime(CMTime t) override { now = t; }
    void animationChanged(ComQuenlarFxDBXAnimation&) override { ++changes; }
    TestHost host;
    CMTime now = kCMTimeZero;
    int changes = 0;
};

class AnimationTest : public ::testing::Test {
protected:
    // With automatic grouping off, undo groups open and close where step() says so, and one undo()
    // takes back exactly what one step did.
    void SetUp() override { d.host.undo.setGroupsByEvent(false); }
    template <class F>
    void step(F&& f) {
        d.host.undo.beginUndoGrouping();
        f();
        d.host.undo.endUndoGrouping();
    }
    // Builds a track that runs from 0 at sample 10 to 1 at sample 20. The style under test sits on
    // the first keyframe, because that one governs the span up to the next. The delegate is set
    // before the keyframes are added.
    std::shared_ptr<ComQuenlarFxDBXFloatAnimation> floats(std::uint64_t firstStyle) {
        auto t = ComQuenlarFxDBXFloatAnimation::animationWithKey("mix");
        t->setDelegate(&d);
        t->addKeyframes({{fnd::Value(10), std::make_shared<ComQuenlarFxDBXFloatAnimationKeyframe>(0.0f, firstStyle)},
                         {fnd::Value(20), std::make_shared<ComQuenlarFxDBXFloatAnimationKeyframe>(1.0f, 2)}});
        return t;
    }
    TrackDelegate d;
};

// Style 2 interpolates linearly: sample 15 gives (15 − 10) / (20 − 10) = 0.5 and sample 12 gives
// 0.2. Samples 5 and 25 lie outside the keyframes and take the nearest one's value, 0 and 1.
// Styles 1, 0 and 7 read 0 right up to the next keyframe.
TEST_F(AnimationTest, FloatKeyframesHoldInterpolateOrZeroByStyle) {
    struct Case {
        std::uint64_t style;
        std::int64_t sample;
        double value;
    };
    const Case cases[] = {{2, 15, 0.5}, {2, 5, 0.0}, {2, 25, 1.0}, {2, 10, 0.0}, {2, 20, 1.0}, {2, 12, 0.2f},
                          {1, 15, 0.0}, {0, 15, 0.0}, {7, 19, 0.0}};
    for (const Case& c : cases) {
        auto t = floats(c.style);
        EXPECT_FLOAT_EQ(float(t->valueAtTime(atSample(c.sample)).doubleValue()), float(c.value))
            << "style " << c.style << " sample " << c.sample;
    }
    // 151/250 s is 0.604 s, or 15.1 samples at 25 per second. The fraction has to go before
    // interpolating, otherwise the result would be 0.51.
    auto t = floats(2);
    // Values step from sample to sample: a time inside sample 15 reads sample 15.
    EXPECT_FLOAT_EQ(float(t->valueAtTime(CMTimeMake(151, 250)).doubleValue()), 0.5f);
    // A negative time has no value at all, unlike sample 5 above, which merely precedes the first
    // keyframe and still reads its value.
    EXPECT_TRUE(t->valueAtTime(CMTimeMake(-1, 25)).isNull());
    // The track needs its delegate to turn a time into a sample number. Without one it answers
    // null and logs the reason.
    t->setDelegate(nullptr);
    EXPECT_TRUE(t->valueAtTime(atSample(15)).isNull());
    EXPECT_TRUE(dorvix::recentLogContains("delegate = nil"));
}

TEST_F(AnimationTest, BooleanTracksStep) {
    auto t = ComQuenlarFxDBXBoolAnimation::animationWithKey("enabled");
    t->setDelegate(&d);
    step([&] { t->addKeyframeAtTime(atSample(20), fnd::Value(true)); });
    EXPECT_TRUE(t->valueAtTime(atSample(3)).boolValue());  // before the first keyframe
    step([&] { t->addKeyframeAtTime(atSample(10), fnd::Value(false)); });
    // Sample 19 is the last one before the switch: the value stays false there and jumps at 20,
    // with nothing in between.
    for (std::int64_t n : {10, 15, 19}) EXPECT_FALSE(t->valueAtTime(atSample(n)).boolValue()) << n;
    for (std::int64_t n : {20, 40}) EXPECT_TRUE(t->valueAtTime(atSample(n)).boolValue()) << n;
}

// A sample holds at most one keyframe. Adding a second at sample 10 replaces the first, still
// answers true, and is named as a change instead of an addition.
TEST_F(AnimationTest, ReplacingAKeyframeIsUndoneWithThePlayhead) {
    auto t = ComQuenlarFxDBXFloatAnimation::animationWithKey("mix");
    t->setDelegate(&d);
    step([&] { EXPECT_TRUE(t->addKeyframeAtTime(atSample(10), fnd::Value(0.3))); });
    EXPECT_EQ(d.host.undo.undoActionName(), "add Keyframe to 'Blend Level'");
    step([&] { EXPECT_TRUE(t->addKeyframeAtTime(atSample(10), fnd::Value(0.8))); });
    EXPECT_EQ(d.host.undo.undoActionName(), "change Keyframe in 'Blend Level'");
    EXPECT_EQ(t->keyframesCount(), 1u);
    EXPECT_FLOAT_EQ(t->valueAtTime(atSample(10)).floatValue(), 0.8f);

    // Undoing a keyframe edit also brings the playhead back to the edited sample, here from 40 to
    // 10, so the user sees what changed.
    d.now = atSample(40);  // the playhead moved away
    d.host.undo.undo();
    EXPECT_FLOAT_EQ(t->valueAtTime(atSample(10)).floatValue(), 0.3f);
    EXPECT_EQ(d.host.sampleNumberAtTime(d.now), 10);
    d.host.undo.redo();
    EXPECT_FLOAT_EQ(t->valueAtTime(atSample(10)).floatValue(), 0.8f);
}

TEST_F(AnimationTest, DeletionAnswersWhetherItDeleted) {
    auto t = floats(2);
    // Read after floats(), so that whatever the setup registered is already part of the count
    // compared below.
    const std::size_t undoSteps = d.host.undo.undoCount();
    EXPECT_FALSE(t->deleteKeyframeAtTime(atSample(13)));
    EXPECT_EQ(d.host.undo.undoCount(), undoSteps);  // nothing registered
    // Sample 20 does hold a keyframe, unlike 13, which lies between two. The deletion is named for
    // the undo menu and one undo brings the keyframe back.
    step([&] { EXPECT_TRUE(t->deleteKeyframeAtTime(atSample(20))); });
    EXPECT_EQ(t->keyframesCount(), 1u);
    EXPECT_EQ(d.host.undo.undoActionName(), "delete Keyframe from 'Blend Level'");
    d.host.undo.undo();
    EXPECT_EQ(t->keyframesCount(), 2u);
}

TEST_F(AnimationTest, KeyframeAtIndexCountsInSampleOrder) {
    auto t = floats(2);
    ASSERT_NE(t->keyframeAtIndex(0), nullptr);
    EXPECT_FLOAT_EQ(t->keyframeAtIndex(0)->value().floatValue(), 0.0f);
    EXPECT_FLOAT_EQ(t->keyframeAtIndex(1)->value().floatValue(), 1.0f);
    // An index past the end or below zero gives null; -1 does not wrap round to the last keyframe.
    EXPECT_EQ(t->keyframeAtIndex(2), nullptr);
    EXPECT_EQ(t->keyframeAtIndex(-1), nullptr);
    // Both searches are strict: starting on a keyframe finds its neighbour and not itself. With no
    // neighbour on that side the answer is an invalid time, which callers have to test for before
    // using it.
    EXPECT_EQ(t->nextKeyframeAfter(atSample(10)).value, 20);
    EXPECT_EQ(t->prevKeyframeBefore(atSample(20)).value, 10);
    EXPECT_TRUE(CMTIME_IS_INVALID(t->nextKeyframeAfter(atSample(20))));
    EXPECT_TRUE(CMTIME_IS_INVALID(t->prevKeyframeBefore(atSample(10))));
}

// An integer key is a sample number and a CMTime key is converted to one, so 3 and the time of
// sample 8 end up as {3, 8}. The string key is skipped without making the whole call fail.
TEST_F(AnimationTest, AddKeyframesTakesSampleNumbersAndTimesOnly) {
    auto t = ComQuenlarFxDBXFloatAnimation::animationWithKey("mix");
    t->setDelegate(&d);
    auto k = std::make_shared<ComQuenlarFxDBXFloatAnimationKeyframe>(0.25f, 2);
    EXPECT_TRUE(t->addKeyframes({{fnd::Value(3), k},
                                 {fnd::Value(valueWithCMTime(atSample(8))), k},
                                 {fnd::Value("nine"), k}}));
    EXPECT_EQ(t->sortedKeyframeNumber(), (std::vector<std::int64_t>{3, 8}));
}

TEST_F(AnimationTest, CopiesAreIndependentAndHaveNoDelegate) {
    auto empty = ComQuenlarFxDBXFloatAnimation::animationWithKey("mix");
    auto emptyCopy = std::static_pointer_cast<ComQuenlarFxDBXAnimation>(empty->copy());
    EXPECT_EQ(emptyCopy->keyframesCount(), 0u);
    EXPECT_EQ(emptyCopy->delegate(), nullptr);

    auto t = floats(2);
    auto c = std::static_pointer_cast<ComQuenlarFxDBXAnimation>(t->copy());
    EXPECT_TRUE(c->isEqual(*t));
    EXPECT_EQ(c->delegate(), nullptr);
    // The copy came without a delegate, so it gets one before it can place a keyframe by time. The
    // original must still have its two keyframes afterwards.
    c->setDelegate(&d);
    step([&] { c->addKeyframeAtTime(atSample(30), fnd::Value(0.5)); });
    EXPECT_EQ(t->keyframesCount(), 2u);
    EXPECT_FALSE(ComQuenlarFxDBXAnimation::init());
}

}  // namespace
