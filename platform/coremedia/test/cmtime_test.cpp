/*
 * Checks the media time API by comparing results against hand-worked values: construction,
 * rescaling, arithmetic, ordering and ranges first, then dictionary and archive round trips.
 * Rounding and arithmetic run from tables, so a new case is usually one more row. Special times
 * (invalid, indefinite, the infinities) go through the same calls as ordinary ones, because they
 * travel in flags that each operation has to honour. The tests share no state and can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "coremedia/coremedia.h"
#include "foundation/archive.h"

namespace {
// Compares the four fields exactly, unlike CMTimeCompare, which finds 1/2 and 300/600 equal. A
// result with the right number of seconds but another timescale, epoch or rounding flag therefore
// fails.
bool same(CMTime a, CMTime b) {
  return a.value == b.value && a.timescale == b.timescale && a.flags == b.flags && a.epoch == b.epoch;
}
std::string show(CMTime t) { return CMTimeCopyDescription(t); }
}  // namespace

TEST(CMTimeTest, MakeAndSeconds) {
  // A zero or negative timescale gives an invalid time, so no later division meets one.
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMake(1, 0)));
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMake(1, -5)));
  EXPECT_DOUBLE_EQ(CMTimeGetSeconds(CMTimeMake(1001, 30000)), 1001.0 / 30000);
  // NaN never equals itself, so isnan is needed here where the infinities below can use EXPECT_EQ.
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeInvalid)));
  EXPECT_TRUE(std::isnan(CMTimeGetSeconds(kCMTimeIndefinite)));
  EXPECT_EQ(CMTimeGetSeconds(kCMTimePositiveInfinity), INFINITY);
  EXPECT_EQ(CMTimeGetSeconds(kCMTimeNegativeInfinity), -INFINITY);
  CMTime s = CMTimeMakeWithSeconds(-1.25, 2);  // -2.5 exactly
  EXPECT_EQ(s.value, -3);  // half away from zero
  EXPECT_TRUE(CMTIME_HAS_BEEN_ROUNDED(s));
  // 1e300 × 600 is far beyond a 64-bit value; the result saturates to infinity instead of
  // wrapping.
  EXPECT_TRUE(CMTIME_IS_POSITIVE_INFINITY(CMTimeMakeWithSeconds(1e300, 600)));
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMakeWithSeconds(NAN, 600)));
}

// Each row rescales v/from to the timescale to, that is v × to / from rounded by m. For 1001/30000
// at 600 this is 600600 / 30000 = 20.02, which gives 20 with the rounded flag set.
TEST(CMTimeTest, ConvertScaleRoundingTable) {
  struct {
    CMTimeValue v;
    CMTimeScale from, to;
    CMTimeRoundingMethod m;
    CMTimeValue expect;
    // Whether the result must carry the rounded flag: false when the division is exact, as in 3003
    // × 30000 / 90000 = 1001.
    bool rounded;
  } cases[] = {
      {1, 2, 1, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 1, true},    // 0.5 → 1
      {-1, 2, 1, kCMTimeRoundingMethod_RoundHalfAwayFromZero, -1, true},  // -0.5 → -1
      {1, 3, 1, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 0, true},
      {2, 3, 1, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 1, true},
      {1, 2, 1, kCMTimeRoundingMethod_RoundTowardZero, 0, true},
      {-3, 2, 1, kCMTimeRoundingMethod_RoundTowardZero, -1, true},
      {-3, 2, 1, kCMTimeRoundingMethod_RoundTowardNegativeInfinity, -2, true},
      {-3, 2, 1, kCMTimeRoundingMethod_RoundTowardPositiveInfinity, -1, true},
      {1, 3, 1, kCMTimeRoundingMethod_RoundAwayFromZero, 1, true},
      {1001, 30000, 600, kCMTimeRoundingMethod_RoundHalfAwayFromZero, 20, true},  // 20.02
      {3003, 90000, 30000, kCMTimeRoundingMethod_RoundTowardZero, 1001, false},
      {INT64_MAX / 2, 1, 1000, kCMTimeRoundingMethod_RoundTowardZero, 0, false},  // overflow → invalid
  };
  for (auto& c : cases) {
    CMTime t = CMTimeConvertScale(CMTimeMake(c.v, c.from), c.to, c.m);
    // The overflow row is recognised by its input. Its result is invalid, so its expect and
    // rounded columns mean nothing and the numeric checks are skipped.
    if (c.v == INT64_MAX / 2) {
      EXPECT_TRUE(CMTIME_IS_INVALID(t));
      continue;
    }
    EXPECT_EQ(t.value, c.expect) << c.v << "/" << c.from << " → " << c.to << " method " << c.m;
    EXPECT_EQ(t.timescale, c.to);
    EXPECT_EQ(CMTIME_HAS_BEEN_ROUNDED(t), c.rounded) << show(t);
  }
  // An infinity passes through with every field unchanged; it does not take on the requested
  // timescale.
  EXPECT_TRUE(same(CMTimeConvertScale(kCMTimePositiveInfinity, 600, kCMTimeRoundingMethod_Default), kCMTimePositiveInfinity));
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeConvertScale(CMTimeMake(1, 2), 0, kCMTimeRoundingMethod_Default)));
}

// Equal timescales are kept without reducing, so 1/30 + 1/30 is 2/30. Different ones meet in the
// lcm: 1/30 + 1/25 = 5/150 + 6/150 = 11/150. Among special operands invalid wins over indefinite,
// and indefinite over infinity. Opposite infinities, or times from different epochs, add up to
// invalid, and a sum past INT64_MAX becomes positive infinity.
TEST(CMTimeTest, ArithmeticTable) {
  struct {
    CMTime a, b, sum, diff;
  } cases[] = {
      {CMTimeMake(1, 30), CMTimeMake(1, 30), CMTimeMake(2, 30), CMTimeMake(0, 30)},
      {CMTimeMake(1, 30), CMTimeMake(1, 25), CMTimeMake(11, 150), CMTimeMake(-1, 150)},  // exact in the lcm
      {CMTimeMake(1, 30), kCMTimePositiveInfinity, kCMTimePositiveInfinity, kCMTimeNegativeInfinity},
      {kCMTimePositiveInfinity, kCMTimeNegativeInfinity, kCMTimeInvalid, kCMTimePositiveInfinity},
      {kCMTimeIndefinite, kCMTimePositiveInfinity, kCMTimeIndefinite, kCMTimeIndefinite},
      {kCMTimeInvalid, kCMTimeIndefinite, kCMTimeInvalid, kCMTimeInvalid},
      {CMTimeMake(INT64_MAX, 1), CMTimeMake(1, 1), kCMTimePositiveInfinity, CMTimeMake(INT64_MAX - 1, 1)},
      {CMTimeMakeWithEpoch(1, 1, 0), CMTimeMakeWithEpoch(1, 1, 1), kCMTimeInvalid, kCMTimeInvalid},
  };
  for (auto& c : cases) {
    EXPECT_TRUE(same(CMTimeAdd(c.a, c.b), c.sum)) << show(c.a) << " + " << show(c.b) << " = " << show(CMTimeAdd(c.a, c.b));
    EXPECT_TRUE(same(CMTimeSubtract(c.a, c.b), c.diff))
        << show(c.a) << " - " << show(c.b) << " = " << show(CMTimeSubtract(c.a, c.b));
  }
  // Timescales whose lcm is too large fall back to the larger one, rounded.
  CMTime r = CMTimeAdd(CMTimeMake(1, 999999937), CMTimeMake(1, 999999929));
  // The two timescales are odd and differ by 8, so they share no factor and their lcm is their
  // product, near 10^18, too large for a 32-bit timescale. At the larger scale the second operand
  // is slightly more than 1, hence the rounded flag.
  EXPECT_EQ(r.timescale, 999999937);
  EXPECT_TRUE(CMTIME_HAS_BEEN_ROUNDED(r));
  // Halving a duration both ways.
  CMTime d = CMTimeMake(1001, 30000);
  // Doubling the timescale halves the time without touching the odd value 1001, which could not be
  // halved exactly. Scaling by two is exact in floating point, so plain equality holds.
  EXPECT_EQ(CMTimeGetSeconds(CMTimeMake(d.value, d.timescale * 2)), CMTimeGetSeconds(d) / 2);
  EXPECT_EQ(CMTimeMultiply(CMTimeMake(3, 1), -2).value, -6);
}

TEST(CMTimeTest, CompareOrdersInvalidLast) {
  // Listed in strictly ascending order, so comparing two indices gives the expected sign.
  // Indefinite sorts above the numbers but below positive infinity.
  CMTime order[] = {kCMTimeNegativeInfinity, CMTimeMake(-1, 1), CMTimeMake(0, 7), CMTimeMake(1, 3), CMTimeMake(1, 2),
                    kCMTimeIndefinite,       kCMTimePositiveInfinity, kCMTimeInvalid};
  // Visits both orders of every pair and each element against itself, so special times must also
  // equal themselves.
  for (std::size_t i = 0; i < std::size(order); ++i)
    for (std::size_t j = 0; j < std::size(order); ++j)
      EXPECT_EQ(CMTimeCompare(order[i], order[j]), i < j ? -1 : i > j ? 1 : 0) << show(order[i]) << " vs " << show(order[j]);
  EXPECT_EQ(CMTimeCompare(CMTimeMake(1, 2), CMTimeMake(300, 600)), 0);
  // Because invalid sorts last, the minimum drops it and the maximum returns it.
  EXPECT_TRUE(same(CMTimeMinimum(kCMTimeInvalid, CMTimeMake(1, 2)), CMTimeMake(1, 2)));
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMaximum(kCMTimeInvalid, CMTimeMake(1, 2))));
  EXPECT_TRUE(same(CMTimeMaximum(CMTimeMake(1, 2), CMTimeMake(2, 3)), CMTimeMake(2, 3)));
}

TEST(CMTimeRangeTest, ValidityEndContainsIntersection) {
  CMTimeRange r = CMTimeRangeMake(CMTimeMake(10, 1), CMTimeMake(5, 1));
  EXPECT_TRUE(CMTIMERANGE_IS_VALID(r));
  EXPECT_FALSE(CMTIMERANGE_IS_EMPTY(r));
  EXPECT_TRUE(CMTIMERANGE_IS_EMPTY(CMTimeRangeMake(CMTimeMake(3, 1), kCMTimeZero)));
  // A range needs a valid start and a duration that is neither negative nor in a nonzero epoch;
  // these three lines break one condition each.
  EXPECT_FALSE(CMTIMERANGE_IS_VALID(CMTimeRangeMake(CMTimeMake(3, 1), CMTimeMake(-1, 1))));
  EXPECT_FALSE(CMTIMERANGE_IS_VALID(CMTimeRangeMake(CMTimeMake(3, 1), CMTimeMakeWithEpoch(1, 1, 2))));
  EXPECT_FALSE(CMTIMERANGE_IS_VALID(CMTimeRangeMake(kCMTimeInvalid, CMTimeMake(1, 1))));
  EXPECT_TRUE(same(CMTimeRangeGetEnd(r), CMTimeMake(15, 1)));
  EXPECT_TRUE(CMTimeRangeContainsTime(r, CMTimeMake(10, 1)));
  // 14.99 s, just inside the end and in another timescale than the range.
  EXPECT_TRUE(CMTimeRangeContainsTime(r, CMTimeMake(1499, 100)));
  EXPECT_FALSE(CMTimeRangeContainsTime(r, CMTimeMake(15, 1)));  // end is exclusive
  EXPECT_FALSE(CMTimeRangeContainsTime(r, kCMTimeInvalid));
  CMTimeRange other = CMTimeRangeFromTimeToTime(CMTimeMake(12, 1), CMTimeMake(20, 1));
  // [10, 15) and [12, 20) overlap in [12, 15), stored as start 12 and duration 3.
  CMTimeRange both = CMTimeRangeGetIntersection(r, other);
  EXPECT_TRUE(CMTimeRangeEqual(both, CMTimeRangeMake(CMTimeMake(12, 1), CMTimeMake(3, 1))));
  // Disjoint ranges give the zero range, whereas an invalid input gives an invalid one, so the two
  // outcomes stay distinguishable.
  EXPECT_TRUE(CMTimeRangeEqual(CMTimeRangeGetIntersection(r, CMTimeRangeMake(CMTimeMake(30, 1), CMTimeMake(1, 1))),
                               kCMTimeRangeZero));
  EXPECT_TRUE(CMTimeRangeEqual(CMTimeRangeGetUnion(r, other), CMTimeRangeFromTimeToTime(CMTimeMake(10, 1), CMTimeMake(20, 1))));
  EXPECT_TRUE(CMTIMERANGE_IS_INVALID(CMTimeRangeGetIntersection(r, kCMTimeRangeInvalid)));
}

TEST(CMTimeDictionaries, RoundTripAndRejectWrongShapes) {
  // The samples include special flags, a negative value and a nonzero epoch, so a dictionary form
  // that lost any of the four fields would fail.
  for (CMTime t : {CMTimeMake(1001, 30000), kCMTimeInvalid, kCMTimePositiveInfinity, CMTimeMakeWithEpoch(-5, 600, 3)}) {
    fnd::Value d(CMTimeCopyAsDictionary(t));
    EXPECT_TRUE(same(CMTimeMakeFromDictionary(d), t)) << show(t);
    // Dictionary forms survive keyed archives and property lists.
    auto data = fnd::KeyedArchiver::archivedDataWithRootObject(d);
    // Must stop the test here, since the next line dereferences the optional.
    ASSERT_TRUE(data);
    EXPECT_TRUE(same(CMTimeMakeFromDictionary(fnd::KeyedUnarchiver::unarchiveObjectWithData(*data)), t));
  }
  CMTimeRange r = CMTimeRangeMake(CMTimeMake(10, 600), CMTimeMake(20, 600));
  EXPECT_TRUE(CMTimeRangeEqual(CMTimeRangeMakeFromDictionary(fnd::Value(CMTimeRangeCopyAsDictionary(r))), r));
  EXPECT_EQ(fnd::Value(CMTimeCopyAsDictionary(CMTimeMake(3, 600)))["timescale"].integerValue(), 600);
  // Not a dictionary at all, a value of the wrong type, a zero timescale, and a timescale of 2^40,
  // which cut down to 32 bits would silently become 0.
  fnd::Value bad[] = {fnd::Value(), fnd::Value("x"), fnd::Value(fnd::dict({{"value", "1"}, {"timescale", 1}, {"flags", 1}})),
                      fnd::Value(fnd::dict({{"value", 1}, {"timescale", 0}, {"flags", 1}})),
                      fnd::Value(fnd::dict({{"value", 1}, {"timescale", std::int64_t(1) << 40}, {"flags", 1}}))};
  for (auto& b : bad) EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeMakeFromDictionary(b))) << b.description();
}

TEST(CMTimeBoxes, TimesAndRangesTravelInArchivesAsNSValue) {
  CMTime t = CMTimeMake(1001, 30000);
  // The infinite duration makes the archive carry flags as well as plain numbers.
  CMTimeRange r = CMTimeRangeMake(CMTimeMake(10, 600), kCMTimePositiveInfinity);
  auto point = fnd::BoxedValue::valueWithPoint({1, 2});
  float color[4] = {0.1f, 0.2f, 0.3f, 1};
  auto bytes = fnd::BoxedValue::valueWithBytes(color, sizeof color, "[4f]");
  fnd::Value root(fnd::array({fnd::Value(valueWithCMTime(t)), fnd::Value(valueWithCMTimeRange(r)), fnd::Value(point),
                              fnd::Value(bytes)}));
  auto data = fnd::KeyedArchiver::archivedDataWithRootObject(root);
  ASSERT_TRUE(data);
  fnd::Error e;
  // Allowing NSValue alone is enough: arrays are always allowed, and all four boxes are archived
  // under that one class name.
  fnd::Value back = fnd::KeyedUnarchiver::unarchivedObjectOfClasses({"NSValue"}, *data, &e);
  // Decoding failures come back as null with the error filled in, so the count is asserted before
  // any element is read.
  ASSERT_EQ(back.count(), 4u) << e.description();
  EXPECT_TRUE(same(CMTimeFromValue(back.at(0).objectAs<fnd::BoxedValue>()), t));
  EXPECT_TRUE(CMTimeRangeEqual(CMTimeRangeFromValue(back.at(1).objectAs<fnd::BoxedValue>()), r));
  EXPECT_EQ(back.at(2), root.at(2));  // boxes compare by contents
  EXPECT_EQ(back.at(3).objectAs<fnd::BoxedValue>()->objCType(), "[4f]");
  EXPECT_EQ(back.at(3).objectAs<fnd::BoxedValue>()->bytes().size(), sizeof color);
  // Asking a point box for a time answers an invalid time, not a zero one.
  EXPECT_TRUE(CMTIME_IS_INVALID(CMTimeFromValue(back.at(2).objectAs<fnd::BoxedValue>())));
}
