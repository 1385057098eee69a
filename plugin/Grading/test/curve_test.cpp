// Interpolators, sampled tables and the curve model: evaluation, edits, moves and hit tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "grading/CGRCurve.h"
#include "grading_test_support.h"

using gradingtest::LogCapture;

namespace {

// Tests three layers that build on one another: interpolators that read points from a source,
// tables sampled from an interpolator, and the curve model, which acts as the source of its own
// interpolator. Points pass from the source into start(), from there into a table, and a curve's
// valueAtX answers from such a table. The interpolator is given its source as a plain pointer, so
// these tests keep the source in a local declared before it. Several failures come back as false,
// null or zero together with a logged message, which is why LogCapture is created before the calls
// it watches.
std::shared_ptr<ComQuenlarFxCGRArrayCurveInterpolatorSource> source(std::vector<CGRPoint> pts) {
    const std::string title = "test curve";
    return ComQuenlarFxCGRArrayCurveInterpolatorSource::initWithArray(&pts, &title);
}

// The options go to the constructor and the source is set afterwards. start() is left to the
// caller, so a test can check its result or hand on an interpolator that has not been started.
template <class I>
std::shared_ptr<I> interpolator(fnd::Dictionary options, ComQuenlarFxCGRCurveInterpolatorSource* src) {
    auto i = std::make_shared<I>(fnd::Value(std::move(options)));
    i->setSource(src);
    return i;
}

// Makes new point objects on each call, so two curves built here share no points.
CGRCurvePtr curveWith(std::vector<CGRPoint> pts) {
    std::vector<CGRCurvePointPtr> points;
    for (auto p : pts) points.push_back(ComQuenlarFxCGRCurvePoint::curvePointWithPoint(p));
    const std::string title = "Red", channel = "redChannel";
    auto c = ComQuenlarFxCGRCurve::initWithPoints(&points, &title, &channel);
    c->setInterpolator(ComQuenlarFxCGRCurve::defaultCurveInterpolator());
    return c;
}

// Counts the two notifications separately, so a test can tell a refused edit (0 and 0) from one
// reported edit (1 and 1), however many points it touched.
struct Recorder : ComQuenlarFxCGRCurveDelegate {
    int will = 0, did = 0;
    void curveWillChange(ComQuenlarFxCGRCurve&) override { ++will; }
    void curveDidChange(ComQuenlarFxCGRCurve&) override { ++did; }
};

}  // namespace

TEST(GradingInterpolators, CatmullRomCases) {
    LogCapture log;
    auto two = source({{0.2, 0.1}, {0.6, 0.5}});
    // The two points have slope 0.4 / 0.4 = 1, so the line is y = x - 0.1. At 0.4 that gives 0.3,
    // and at 1.5, well past the last point at 0.6, it gives 1.4.
    auto line = interpolator<ComQuenlarFxCGRCurveCatmullRomInterpolator>({}, two.get());
    ASSERT_TRUE(line->start());
    EXPECT_NEAR(line->valueAtX(0.4), 0.3, 1e-12);
    EXPECT_NEAR(line->valueAtX(1.5), 1.4, 1e-12);  // the straight line continues
    line->finish();

    // Boundary type -1 asks for a periodic curve, which needs a period length. Leaving it out is
    // logged but start() still succeeds, so the return value alone does not reveal it.
    auto periodic = interpolator<ComQuenlarFxCGRCurveCatmullRomInterpolator>({{"boundaryType", -1}}, two.get());
    EXPECT_TRUE(periodic->start());
    EXPECT_TRUE(log.contains("Invalid period length"));

    // A tension of 1.5 makes the spline build fail. The message begins with the title of the
    // source, so the log shows which curve was affected.
    auto tense = interpolator<ComQuenlarFxCGRCurveCatmullRomInterpolator>({{"tension", 1.5}}, two.get());
    EXPECT_FALSE(tense->start());
    EXPECT_TRUE(log.contains("test curve: spline1dbuildcatmullrom failed"));
    log.clear();
    // After a failed start there is no spline to evaluate, so the answer is 0 plus a message.
    EXPECT_EQ(tense->valueAtX(0.3), 0.0);
    EXPECT_TRUE(log.contains("No interpolant, call 'start/finish'"));

    // The points are given out of order, yet the value at 0.5 must be 0.8, so start() does not
    // depend on sorted input. Two points at the same x are another matter: no function passes
    // through both, and start() fails.
    auto unsorted = source({{1, 1}, {0, 0}, {0.5, 0.8}});
    auto u = interpolator<ComQuenlarFxCGRCurveCatmullRomInterpolator>({}, unsorted.get());
    ASSERT_TRUE(u->start());
    EXPECT_NEAR(u->valueAtX(0.5), 0.8, 1e-12);
    auto equal = source({{0.5, 0}, {0.5, 1}});
    EXPECT_FALSE(interpolator<ComQuenlarFxCGRCurveCatmullRomInterpolator>({}, equal.get())->start());

    const std::vector<CGRPoint> single{{0, 0}};
    const std::string title = "x";
    // A single point is refused when the source is made. The factory returns null, so its result
    // has to be checked before use.
    EXPECT_FALSE(ComQuenlarFxCGRArrayCurveInterpolatorSource::initWithArray(&single, &title));
    EXPECT_TRUE(log.contains("Invalid Array"));
    log.clear();
    // Index 2 is one past the end of a two-point source and yields a zero point.
    EXPECT_EQ(two->sampleAtIndex(2), (CGRPoint{}));
    EXPECT_TRUE(log.contains("'Index too large': 2"));
}

TEST(GradingInterpolators, CubicAndHermite) {
    LogCapture log;
    auto hump = source({{0.2, 0}, {0.5, 0.3}, {0.8, 0}});
    auto periodic = interpolator<ComQuenlarFxCGRCurveCubicInterpolator>(
        {{"boundaryTypeLeft", -1}, {"boundaryTypeRight", -1}, {"periodLength", 1.0}}, hump.get());
    ASSERT_TRUE(periodic->start());
    // 0.1 and 1.1 are one period of 1.0 apart. Repeating by the 0.6 that the points span would map
    // them to 0.7 and 0.5 instead, so this shows that the period comes from the option.
    EXPECT_NEAR(periodic->valueAtX(0.1), periodic->valueAtX(1.1), 1e-9);

    // Periodic on the left but not on the right is a contradiction, because a repeating curve
    // joins its own other end. The build is refused.
    auto oneSided = interpolator<ComQuenlarFxCGRCurveCubicInterpolator>(
        {{"boundaryTypeLeft", -1}, {"boundaryTypeRight", 0}}, hump.get());
    EXPECT_FALSE(oneSided->start());
    EXPECT_TRUE(log.contains("spline1dbuildcubic failed"));

    // Type 1 fixes the slope at that end, here 2.0 on the left.
    auto slope = interpolator<ComQuenlarFxCGRCurveCubicInterpolator>(
        {{"boundaryTypeLeft", 1}, {"boundaryValueLeft", 2.0}, {"boundaryValueRight", 99.0}}, hump.get());
    ASSERT_TRUE(slope->start());
    const double h = 1e-6;
    // The slope is measured over a step of 1e-6. The error of such a quotient is about half the
    // step times the second derivative, far below the tolerance of 1e-4.
    EXPECT_NEAR((slope->valueAtX(0.2 + h) - slope->valueAtX(0.2)) / h, 2.0, 1e-4);

    auto unit = source({{0, 0}, {1, 1}});
    auto hermite = interpolator<ComQuenlarFxCGRCurveHermiteInterpolator>({{"defaultDerivative", 0.0}}, unit.get());
    ASSERT_TRUE(hermite->start());
    // With slope 0 at both ends the piece is 3x² - 2x³, which is 0.5 at 0.5. A straight line would
    // give the same, so the next check reads the slope at 0: about 3e-6 here, but 1 for a line.
    EXPECT_NEAR(hermite->valueAtX(0.5), 0.5, 1e-12);
    EXPECT_NEAR((hermite->valueAtX(h) - hermite->valueAtX(0)) / h, 0.0, 1e-5);

    // A single control point: neither starts, and the table made from them holds zero samples.
    ComQuenlarFxCGRArrayCurveInterpolatorSource* none = nullptr;
    auto cubic = interpolator<ComQuenlarFxCGRCurveCubicInterpolator>({}, none);
    EXPECT_FALSE(cubic->start());
    // The table is made even though the interpolator cannot start. It is not null, so isValid() is
    // what tells it from a usable one.
    auto table = ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(cubic.get(), -1, 2, 16);
    ASSERT_TRUE(table);
    EXPECT_FALSE(table->isValid());
    EXPECT_EQ(table->samplePointAtIndex(3), (CGRPoint{}));
    // Outside its range the zero table holds its end value instead of dividing zero by zero.
    EXPECT_EQ(table->valueAtX(5.0), 0.0);
    EXPECT_EQ(table->valueAtX(-5.0), 0.0);
}

TEST(GradingFlattenedCurve, LookupAndExtrapolation) {
    LogCapture log;
    auto unit = source({{0, 0}, {1, 1}});
    auto cr = interpolator<ComQuenlarFxCGRCurveCatmullRomInterpolator>({}, unit.get());
    // Unusable arguments give a null table: no interpolator, no samples, or a range whose ends are
    // equal and so leave no width to spread samples over.
    EXPECT_FALSE(ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(nullptr, 0, 1, 4));
    EXPECT_TRUE(log.contains("curveInterpolator = nil"));
    EXPECT_FALSE(ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(cr.get(), 0, 1, 0));
    EXPECT_TRUE(log.contains("At least 1 sample is required"));
    EXPECT_FALSE(ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(cr.get(), 1, 1, 4));

    auto hump = source({{0, 0}, {0.5, 0.9}, {1, 0.2}});
    auto ci = interpolator<ComQuenlarFxCGRCurveCatmullRomInterpolator>({}, hump.get());
    auto t = ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(ci.get(), -1, 2, 1024);
    ASSERT_TRUE(t);
    // The 1024 samples have indices 0 to 1023, the last of them at x = 2, so -1 and 1024 are the
    // nearest indices outside.
    const CGRPoint last = t->samplePointAtIndex(1023), prev = t->samplePointAtIndex(1022);
    EXPECT_EQ(t->samplePointAtIndex(-1), (CGRPoint{}));
    EXPECT_EQ(t->samplePointAtIndex(1024), (CGRPoint{}));
    // A new table continues in a straight line. 2.5 is 0.5 past the end, so the result is the last
    // value plus 0.5 times the slope between the last two samples.
    EXPECT_NEAR(t->valueAtX(2.5), last.y + 0.5 * (last.y - prev.y) / (last.x - prev.x), 1e-9);
    auto held = std::static_pointer_cast<ComQuenlarFxCGRFlattenedCurveData>(t->copy());
    // Method 0 holds the end value beyond the range.
    held->setExtrapolationMethod(0);
    EXPECT_EQ(held->valueAtX(2.5), last.y);
    // NaN passes through instead of becoming an end value, while infinity counts as past the end
    // and is held.
    EXPECT_TRUE(std::isnan(held->valueAtX(NAN)));
    EXPECT_EQ(held->valueAtX(INFINITY), last.y);
    // An unknown method gives 0 even at 0.5, which is inside the table, so the setting affects
    // more than the look-ups beyond its ends.
    held->setExtrapolationMethod(2);
    EXPECT_EQ(held->valueAtX(0.5), 0.0);
    EXPECT_TRUE(log.contains("'Unrecognized extrapolation method': 2"));
}

// The block look-up answers what the one-by-one look-up answers, inside the table, beyond both ends,
// at the sample positions themselves and for values that are not numbers, in place or not.
TEST(GradingFlattenedCurve, BlockLookupEqualsOneByOne) {
    auto hump = source({{0, 0}, {0.3, 0.9}, {0.7, 0.1}, {1, 0.6}});
    auto ci = interpolator<ComQuenlarFxCGRCurveCatmullRomInterpolator>({}, hump.get());
    auto table = ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(ci.get(), -1, 2, 1024);
    ASSERT_TRUE(table);
    auto held = std::static_pointer_cast<ComQuenlarFxCGRFlattenedCurveData>(table->copy());
    held->setExtrapolationMethod(0);
    // Two degenerate tables. The first has one sample, so there is no neighbour to interpolate
    // with or take a slope from. The second has three samples at the same x, so a plain slope
    // would be 0 / 0.
    auto one = ComQuenlarFxCGRFlattenedCurveData::initWithSamples({{0.5, 0.25}}, 0, 1);
    auto flat = ComQuenlarFxCGRFlattenedCurveData::initWithSamples({{0, 0}, {0, 0}, {0, 0}}, 0, 1);
    std::vector<float> x;
    // The fixed seed and the defined wrap-around of unsigned numbers repeat the same inputs on
    // each run. The upper 24 bits fit a float exactly, and scaling spreads x from -3 to 4, inside
    // the table's -1 to 2 and beyond both ends.
    std::uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        x.push_back(-3.0f + 7.0f * float(seed >> 8) / float(1 << 24));
    }
    // 1023 is 33 × 31, so steps of 31 reach both ends exactly. Rounding to float can push a
    // position slightly to either side of its sample, where the choice of interval may change.
    for (int i = 0; i <= 1023; i += 31) x.push_back(float(-1.0 + 3.0 * i / 1023.0));
    // 1e-40 is below the smallest normal float.
    for (float v : {-1.0f, 2.0f, 0.0f, 1.0f, NAN, INFINITY, -INFINITY, 1e30f, -1e30f, 1e-40f}) x.push_back(v);
    for (const auto& t : {table, held, one, flat}) {
        std::vector<float> out(x.size()), inPlace = x;
        t->valuesAtX(x.data(), out.data(), x.size());
        // Input and output are the same array here, so the look-up has to read a value before
        // overwriting it.
        t->valuesAtX(inPlace.data(), inPlace.data(), inPlace.size());
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float want = static_cast<float>(t->valueAtX(double(x[i])));
            // NaN compares unequal even to itself, so it needs isnan. Infinities are compared
            // exactly because inf - inf is NaN, which would fail a tolerance check.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(out[i]) && std::isnan(inPlace[i])) << x[i];
                continue;
            }
            if (std::isinf(want)) {
                EXPECT_EQ(out[i], want) << x[i];
                continue;
            }
            // The tolerance is absolute up to magnitude 1 and relative above it: an expected 1e30
            // may be off by 1e24, as a float holds only about seven digits.
            const double tol = 1e-6 * std::max(1.0, std::fabs(double(want)));
            EXPECT_NEAR(out[i], want, tol) << "x = " << x[i];
            EXPECT_EQ(inPlace[i], out[i]) << "x = " << x[i];
        }
    }
}

TEST(GradingCurve, DefaultCurveIsIdentityEverywhere) {
    auto c = ComQuenlarFxCGRCurve::defaultCurve();
    EXPECT_EQ(c->title(), "Untitled");
    EXPECT_EQ(c->channelKey(), "");
    // Outside 0 to 1 the default curve goes on as y = x and does not hold its end values: -3 gives
    // -3 and 4 gives 4.
    for (double x : {-3.0, -1.0, -0.25, 0.0, 0.37, 1.0, 1.9, 2.0, 4.0}) EXPECT_NEAR(c->valueAtX(x), x, 1e-9) << x;
    EXPECT_TRUE(c->isDefault());
}

TEST(GradingCurve, AddRemoveAndDefaultState) {
    auto c = curveWith({{1, 1}, {0, 0}});
    Recorder rec;
    c->setDelegate(&rec);
    EXPECT_EQ(c->points()[0]->point().x, 0.0);  // sorted
    // The curve already has a point at x = 1 and keeps one point per x, so the add is refused and
    // the delegate hears nothing.
    EXPECT_FALSE(c->addPoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({1, 0.3})));
    EXPECT_EQ(rec.did, 0);
    // One accepted point is enough for the batch to return true, and the whole batch is reported
    // as a single change.
    EXPECT_TRUE(c->addPoints({ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0.7}),
                              ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0.2})}));
    ASSERT_EQ(c->points().size(), 3u);
    EXPECT_EQ(c->points()[1]->point().y, 0.7);  // the first of two equal x only
    EXPECT_EQ(rec.will, 1);
    EXPECT_EQ(rec.did, 1);
    // The tolerance is wide because the curve answers from a sampled table, and x = 0.5 need not
    // fall on a sample.
    EXPECT_NEAR(c->valueAtX(0.5), 0.7, 1e-3);
    EXPECT_FALSE(c->isDefault());
    // Catmull-Rom needs two points: removing two of three is refused.
    EXPECT_FALSE(c->removePoints({c->points()[0], c->points()[1]}));
    EXPECT_TRUE(c->removePoint(ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.5, 0})));  // found by x
    EXPECT_EQ(c->points().size(), 2u);
    EXPECT_TRUE(c->isDefault());
    // Moved only vertically: no longer the default curve, so a reset is offered.
    c->points()[1]->setPoint({1, 0.6});
    EXPECT_FALSE(c->isDefault());
    c->resetToDefault();
    EXPECT_TRUE(c->isDefault());
    // Reads a value as well as the flag, so a table still holding 0.6 at x = 1 would show.
    EXPECT_NEAR(c->valueAtX(1.0), 1.0, 1e-9);
}

TEST(GradingCurve, EditBatchReportsOnce) {
    auto c = curveWith({{0, 0}, {0.5, 0.5}, {1, 1}});
    Recorder rec;
    c->setDelegate(&rec);
    const double before = c->valueAtX(0.5);
    c->beginEditing();
    const auto moving = std::vector<CGRCurvePointPtr>{c->points()[1]};
    // tryMovePoints only answers how far the points may go. They stay where they are until
    // setPoint applies the shift.
    const CGRPoint d = c->tryMovePoints(moving, {0.0, 0.2});
    c->points()[1]->setPoint({0.5 + d.x, 0.5 + d.y});
    c->points()[1]->setPoint({0.5 + d.x, 0.5 + d.y + 0.01});
    c->endEditing();
    EXPECT_EQ(rec.will, 1);
    EXPECT_EQ(rec.did, 1);
    EXPECT_NE(c->valueAtX(0.5), before);  // the table was rebuilt
    // 0.5 + 0.2 from the first move and 0.01 more from the second.
    EXPECT_NEAR(c->valueAtX(0.5), 0.71, 1e-3);
}

// The answers are shifts, not positions: from x = 0.1 there is room for -0.1 before 0, and from
// 0.9 for 0.1 before 1. Asking moves nothing, so the checks do not depend on one another.
TEST(GradingCurve, MovesAreClamped) {
    auto c = curveWith({{0.1, 0.1}, {0.5, 0.5}, {0.9, 0.9}});
    const auto& p = c->points();
    // First point: not left of the range; last: not right of it; y stays inside.
    EXPECT_NEAR(c->tryMovePoints({p[0]}, {-0.5, 0}).x, -0.1, 1e-7);
    EXPECT_NEAR(c->tryMovePoints({p[2]}, {0.5, 0.5}).x, 0.1, 1e-7);
    EXPECT_NEAR(c->tryMovePoints({p[2]}, {0.5, 0.5}).y, 0.1, 1e-7);
    EXPECT_NEAR(c->tryMovePoints({p[0]}, {0, -1}).y, -0.1, 1e-7);
    // An inner point stops 0.001 (single precision) short of a neighbour that stays.
    const CGRPoint d = c->tryMovePoints({p[1]}, {0.7, 0});
    // The limit is about 0.399. The comparison is exact, so the expected value must be rounded
    // through float in the same way as the model's.
    EXPECT_EQ(d.x, static_cast<double>(static_cast<float>(0.9 - 0.5 - 0.001f)));
    // Two selected neighbours do not limit each other.
    EXPECT_NEAR(c->tryMovePoints({p[0], p[1]}, {0.3, 0}).x, 0.3, 1e-7);
    // A point of another curve is ignored; no points answers the request.
    auto stray = ComQuenlarFxCGRCurvePoint::curvePointWithPoint({0.3, 0.3});
    // {5, 5} comes back unclamped, although no point of this curve could go that far.
    EXPECT_EQ(c->tryMovePoints({stray}, {5, 5}), (CGRPoint{5, 5}));
    EXPECT_EQ(c->tryMovePoints({}, {5, 5}), (CGRPoint{5, 5}));
}

TEST(GradingCurve, HitTests) {
    auto c = curveWith({{0, 0}, {1, 1}});
    const CGRRect value = fnd::makeRect(0, 0, 1, 1), display = fnd::makeRect(0, 0, 100, 100);
    // The line is y = x on screen; a point at right angles 1.9 units off hits, 2.0 does not.
    const double s = 1.0 / std::sqrt(2.0);
    // Stepping by -d × s in x and d × s in y moves d units at right angles to the line, so 1.9
    // lands at about (48.66, 51.34).
    EXPECT_TRUE(c->curvePathHitAtLocation({50 - 1.9 * s, 50 + 1.9 * s}, value, display));
    const double two = 2.0 + 1e-9;  // 2.0 itself, past the rounding of the mapping
    EXPECT_FALSE(c->curvePathHitAtLocation({50 - two * s, 50 + two * s}, value, display));
    // This location is on y = x extended, so the rectangle rejects it and not the distance.
    EXPECT_FALSE(c->curvePathHitAtLocation({150, 150}, value, display));  // outside the range rectangle
    // Handles: diameter 8, 9 when selected.
    EXPECT_EQ(c->curvePointHitAtLocation({103.9, 100}, value, display), c->points()[1]);
    // 104.4 is 4.4 from the centre, outside the radius of 4 but inside the 4.5 of a selected
    // handle. The same location therefore hits after the selection.
    EXPECT_FALSE(c->curvePointHitAtLocation({104.4, 100}, value, display));
    c->points()[1]->setSelected(true);
    EXPECT_EQ(c->curvePointHitAtLocation({104.4, 100}, value, display), c->points()[1]);
    // (100, 100) is on the handle and on the line, and the handle takes precedence. (30, 60) is
    // about 21 units from the line and gets no cursor.
    EXPECT_EQ(c->cursorAtLocation({100, 100}, value, display), CGRCurveCursor::Crosshair);
    EXPECT_EQ(c->cursorAtLocation({30, 30}, value, display), CGRCurveCursor::Add);
    EXPECT_EQ(c->cursorAtLocation({30, 60}, value, display), CGRCurveCursor::None);
    EXPECT_EQ(c->pointsInValueBounds(fnd::makeRect(0, 0, 1, 1)).size(), 1u);  // the max edge is excluded
    EXPECT_EQ(c->selectedPoints().size(), 1u);
}

TEST(GradingCurve, UninterpolatableCurveEvaluatesAsIdentity) {
    LogCapture log;
    auto c = curveWith({{0, 0}, {1, 1}});
    // An interpolator that has not started answers 0 by itself, so the curve has to supply x in
    // its place.
    c->setInterpolator(std::make_shared<ComQuenlarFxCGRCurveCatmullRomInterpolator>(
        fnd::Value(fnd::Dictionary{{"tension", 1.5}})));
    // The grade keeps the colour instead of turning it black.
    EXPECT_NEAR(c->valueAtX(0.3), 0.3, 1e-9);
    EXPECT_TRUE(log.contains("evaluating as identity"));
}

TEST(GradingCurve, CopyIsIndependent) {
    auto c = curveWith({{0, 0}, {0.4, 0.6}, {1, 1}});
    c->points()[1]->setSelected(true);
    Recorder rec;
    c->setDelegate(&rec);
    auto k = c->copyCurve();
    EXPECT_EQ(k->delegate(), nullptr);
    EXPECT_TRUE(k->points()[1]->selected());
    // The copied points report to the copy. If they still reported to c, moving one would not
    // refresh the copy's own table.
    EXPECT_EQ(k->points()[1]->delegate(), k.get());
    ASSERT_TRUE(k->interpolator());
    EXPECT_NE(k->interpolator(), c->interpolator());
    // An interpolator reads its points from its source, so a shared one would evaluate the wrong
    // curve for one of the two.
    EXPECT_EQ(k->interpolator()->source(), k.get());
    k->points()[1]->setPoint({0.4, 0.1});
    EXPECT_EQ(rec.did, 0);
    EXPECT_NEAR(c->valueAtX(0.4), 0.6, 1e-3);
    EXPECT_NEAR(k->valueAtX(0.4), 0.1, 1e-3);
    EXPECT_EQ(c->description(), "Red, redChannel");
}
