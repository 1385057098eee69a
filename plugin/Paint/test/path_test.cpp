// Strokes: the flattened polyline, the walker's equal steps, the cropped path, free-hand points and
// their lists, the start/stop sliders, archives.
#include "paint/DBXPath.h"
#include "paint_fixture.h"

using namespace painttest;

namespace {

// Passes neither durations nor pressures, for tests that care about geometry alone.
DBXFreeDrawPathPtr line(std::initializer_list<NSPoint> pts) {
    return ComQuenlarFxDBXFreeDrawPath::initWithPoints(pts, nullptr, nullptr);
}

// Collects the x of each point until the iterator returns nothing, which is what ends the loop.
// The y is dropped, so this suits horizontal strokes only. Each call makes a new iterator and so
// walks the stroke from its beginning.
std::vector<double> walk(ComQuenlarFxDBXPath& p, double step) {
    auto it = ComQuenlarFxDBXPathIterator::pathIteratorWithPath(&p);
    std::vector<double> xs;
    while (auto q = it->nextPathPointAfterDist(step)) xs.push_back(q->x);
    return xs;
}

class PathTest : public PaintTest {};

TEST_F(PathTest, TrimmedStrokesKeepTheirDabPlaces) {
    auto p = line({{0, 0}, {100, 0}});
    EXPECT_DOUBLE_EQ(p->fullLength(), 100);
    p->setValueForKey(fnd::Value(0.25), "pathStart");
    p->setValueForKey(fnd::Value(0.5), "pathStop");
    // Start and stop are fractions of the full length, here 25 and 50 of 100. Dabs stay on
    // multiples of the step counted from the untrimmed start, so trimming removes dabs without
    // shifting those that remain.
    EXPECT_EQ(walk(*p, 10), (std::vector<double>{20, 30, 40, 50}));  // the first snaps down to 20
    p->setValueForKey(fnd::Value(0.0), "pathStart");
    p->setValueForKey(fnd::Value(1.0), "pathStop");
    const std::vector<double> full = walk(*p, 30);
    EXPECT_EQ(full, (std::vector<double>{0, 30, 60, 90, 100}));  // the last lies exactly at the stop
    // A step of zero gives no points at all; if it gave any, the loop in walk might never end.
    EXPECT_TRUE(walk(*p, 0).empty());
    // Both ends of the length belong to the stroke; a distance outside them gives no point instead
    // of the nearest end.
    EXPECT_EQ(p->pointAlongPath(100)->x, 100);
    EXPECT_FALSE(p->pointAlongPath(100.5));
    EXPECT_FALSE(p->pointAlongPath(-1));
}

TEST_F(PathTest, PointsFollowTheFlattenedPolylineAcrossSubpathsAndCurves) {
    auto p = line({{0, 0}, {10, 0}, {10, 10}});
    // 10 units use up the first leg, the other 5 go up the second.
    EXPECT_EQ(*p->pointAlongPath(15), (NSPoint{10, 5}));
    // A closed square walks back to its start.
    p->setValueForKey(fnd::Value(true), "closePath");
    // Closing adds a straight leg from (10, 10) to the origin, about 14.14 long, which counts
    // towards the length like any other.
    EXPECT_DOUBLE_EQ(p->fullLength(), 10 + 10 + std::hypot(10.0, 10.0));
    EXPECT_EQ(*p->endPoint(), (NSPoint{0, 0}));
    // A quarter circle of radius 100: the polyline is within the flatness of the arc, so its length
    // is just under the arc's.
    auto arc = NSBezierPath::bezierPath();
    arc->appendBezierPathWithArcWithCenter({0, 0}, 100, 0, 90);
    auto c = ComQuenlarFxDBXFlattenedPathCache::initWithBezierPath(arc.get(), false);
    EXPECT_NEAR(c->fullLength(), M_PI * 50, 1.0);
    // Chords between points of an arc are never longer than the arc, so the upper limit needs room
    // for rounding only.
    EXPECT_LE(c->fullLength(), M_PI * 50 + 1e-9);
    // Between two vertices a point lies on a chord, slightly inside the circle, hence the wider
    // tolerance on the radius.
    for (double d = 0; d <= c->fullLength(); d += 7) EXPECT_NEAR(std::hypot(c->pointAlongPath(d)->x, c->pointAlongPath(d)->y), 100, 0.7);
    EXPECT_EQ(ComQuenlarFxDBXFlattenedPathCache::initWithBezierPath(nullptr, false), nullptr);
    NSPoint untouched{7, 7};
    // An index below zero or one past the last returns -1 and must leave the caller's point as it
    // was.
    EXPECT_EQ(p->elementAtIndex(-1, &untouched), -1);
    EXPECT_EQ(p->elementAtIndex(p->elementCount(), &untouched), -1);
    EXPECT_EQ(untouched, (NSPoint{7, 7}));
}

TEST_F(PathTest, ASinglePointStrokeIsADot) {
    auto p = ComQuenlarFxDBXFreeDrawPath::defaultPath();
    p->addPoint({5, 6}, 0.5f);
    EXPECT_EQ(p->fullLength(), 0);
    auto it = ComQuenlarFxDBXPathIterator::pathIteratorWithPath(p.get());
    // A stroke without length still yields its point once, whatever the step, and then ends.
    EXPECT_EQ(it->nextPathPointAfterDist(4), (NSPoint{5, 6}));
    EXPECT_FALSE(it->nextPathPointAfterDist(4));
    ASSERT_NE(p->path(), nullptr);
    EXPECT_EQ(p->path()->elementCount(), 1);
    // The dot gets bounds of 1 by 1 at its place, so it isn't lost as an empty rectangle.
    EXPECT_EQ(ComQuenlarFxDBXPath::pathWithPaths({p})->bounds(), fnd::makeRect(5, 6, 1, 1));
    // A drag at the last point adds no element but both lists still grow.
    p->addPoint({5, 6}, 0.7f);
    EXPECT_EQ(p->elementCount(), 1);
    EXPECT_EQ(p->durations()->size(), 2u);
    EXPECT_EQ(p->pressures()->back(), 0.7f);
    EXPECT_EQ(p->durations()->front(), 0.0);
}

TEST_F(PathTest, MismatchedListsAreDroppedAndRepeatedPointsSkipped) {
    const std::vector<double> durations{0, 0.1};
    const std::vector<float> pressures{1, 1, 1};
    // Each list is checked by itself against the number of points passed in, not the elements left
    // after skipping. Two durations for three points are dropped, while three pressures are kept
    // although only two elements remain.
    auto p = ComQuenlarFxDBXFreeDrawPath::initWithPoints({{0, 0}, {0, 0}, {3, 4}}, &durations, &pressures);
    EXPECT_EQ(p->title(), "Path");
    EXPECT_EQ(p->elementCount(), 2);
    EXPECT_FALSE(p->durations());
    EXPECT_TRUE(p->pressures());
    EXPECT_TRUE(dorvix::recentLogContains("durations count doesn't match"));
    EXPECT_FALSE(ComQuenlarFxDBXPath::init());
}

TEST_F(PathTest, StartAndStopSlidersPushEachOtherInOneUndoStep) {
    auto layer = addLayer("L");
    const std::string t = "E";
    auto effect = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXEffect>(&t);
    auto p = line({{0, 0}, {50, 0}});
    DBXNodeArray kids{p};
    // The fixture gives the undo manager's host to the root alone, so the stroke is hung below it
    // before the sliders move.
    step([&] { effect->appendChildren(&kids); });
    DBXNodeArray one{effect};
    step([&] { layer->appendChildren(&one); });
    step([&] { p->pathStopSliderAction(0.4); });
    const std::size_t before = host.undo.undoCount();
    // The stop stands at 0.4, so a start of 0.7 pushes it up to 0.7. Both changes share one group,
    // and a single undo brings back 0 and 0.4.
    step([&] { p->pathStartSliderAction(0.7); });
    EXPECT_EQ(p->pathStop(), 0.7);
    EXPECT_EQ(host.undo.undoCount(), before + 1);
    EXPECT_EQ(host.undo.undoActionName(), "change Path Start");
    host.undo.undo();
    EXPECT_EQ(p->pathStart(), 0.0);
    EXPECT_EQ(p->pathStop(), 0.4);
    // The push works downwards too, and the value isn't limited to zero: a stop of -0.1 takes the
    // start with it.
    step([&] { p->pathStopSliderAction(-0.1); });
    EXPECT_EQ(p->pathStart(), -0.1);

    // The cropped path follows a range change.
    step([&] { p->pathStopSliderAction(1.0); });
    // Half of the 50 long line puts the start at 25.
    step([&] { p->pathStartSliderAction(0.5); });
    EXPECT_EQ(p->path()->bounds().origin.x, 24);  // 25 snapped down to a multiple of 2
}

TEST_F(PathTest, StrokesRoundTripThroughTheDocumentArchive) {
    auto layer = addLayer("L");
    const std::string t = "E";
    auto effect = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXEffect>(&t);
    auto p = ComQuenlarFxDBXFreeDrawPath::defaultPath();
    for (double x : {0.0, 3.5, 9.25}) p->addPoint({x, x * 2}, float(x / 10));
    p->setValueForKey(fnd::Value(0.1), "pathStart");
    DBXNodeArray kids{p};
    effect->appendChildren(&kids);
    DBXNodeArray one{effect};
    layer->appendChildren(&one);
    auto a = ComQuenlarFxDBXArchiver::archiverWithNodes({{"Default", fnd::Value(root)}});
    ASSERT_NE(a, nullptr);
    auto u = ComQuenlarFxDBXUnarchiver::unarchiverWithData(&a->archiveData());
    auto back = u->nodes().at("Default").objectAs<ComQuenlarFxDBXRoot>();
    ASSERT_NE(back, nullptr);
    auto l = std::dynamic_pointer_cast<ComQuenlarFxDBXContainer>(back->childAtIndex(0));
    auto e = std::dynamic_pointer_cast<ComQuenlarFxDBXContainer>(l->childAtIndex(0));
    auto q = std::dynamic_pointer_cast<ComQuenlarFxDBXFreeDrawPath>(e->childAtIndex(0));
    ASSERT_NE(q, nullptr);
    EXPECT_TRUE(q->bezierPath()->isEqual(*p->bezierPath()));
    EXPECT_EQ(q->pressures(), p->pressures());
    EXPECT_EQ(q->pathStart(), 0.1);
    // Archiving the restored tree again must give the same bytes, which also covers fields that
    // the checks above don't compare.
    EXPECT_EQ(ComQuenlarFxDBXArchiver::archiverWithNodes({{"Default", fnd::Value(back)}})->archiveData(), a->archiveData());
}

}  // namespace
