/*
 * Computes with rational times by widening 64-bit values to 128 bits, so that sums, products and
 * comparisons are exact before they are narrowed again. Results of integer arithmetic are narrowed
 * by numeric(), which turns overflow into an infinity, while scale conversion and the
 * floating-point paths make their own bounds checks. Non-numeric times are sorted out by their
 * flags before value and timescale are used. The range functions keep no arithmetic of their own:
 * they derive ends and durations with the add and subtract functions and order them with
 * CMTimeCompare, so they inherit its treatment of infinities and epochs.
 */
#include "coremedia/CMTime.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <numeric>

const CMTime kCMTimeInvalid = {0, 0, 0, 0};
// The non-numeric constants carry timescale 0, so code that divides by the timescale has to rule
// them out first.
const CMTime kCMTimeIndefinite = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_Indefinite, 0};
const CMTime kCMTimePositiveInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_PositiveInfinity, 0};
const CMTime kCMTimeNegativeInfinity = {0, 0, kCMTimeFlags_Valid | kCMTimeFlags_NegativeInfinity, 0};
const CMTime kCMTimeZero = {0, 1, kCMTimeFlags_Valid, 0};
// Copies the time constants above, so it has to stay below them: objects in one source file are
// initialised in order of definition.
const CMTimeRange kCMTimeRangeZero = {kCMTimeZero, kCMTimeZero};
const CMTimeRange kCMTimeRangeInvalid = {kCMTimeInvalid, kCMTimeInvalid};

namespace {

using i128 = __int128;

// Held as 128-bit values so that wide results are compared with the limits before any narrowing.
constexpr i128 kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr i128 kMin64 = std::numeric_limits<std::int64_t>::min();

// num/den rounded by method; den > 0.
i128 divRound(i128 num, i128 den, CMTimeRoundingMethod method, bool* inexact) {
  // For -7/2 this gives q = -3 and r = -1. Half away from zero, away from zero and toward negative
  // infinity then answer -4; toward zero and toward positive infinity answer -3.
  i128 q = num / den, r = num % den;  // truncates toward zero
  *inexact = r != 0;
  if (r == 0) return q;
  // The sign comes from num because q loses it when it truncates to 0, as in -1/2.
  bool neg = num < 0;
  i128 ar = r < 0 ? -r : r;
  switch (method) {
    case kCMTimeRoundingMethod_RoundTowardZero: return q;
    case kCMTimeRoundingMethod_RoundAwayFromZero: return neg ? q - 1 : q + 1;
    case kCMTimeRoundingMethod_RoundTowardPositiveInfinity: return neg ? q : q + 1;
    case kCMTimeRoundingMethod_RoundTowardNegativeInfinity: return neg ? q - 1 : q;
    case kCMTimeRoundingMethod_RoundHalfAwayFromZero:
    case kCMTimeRoundingMethod_QuickTime:
    default:
      // The doubled remainder is compared with den so that a half is recognised without a
      // fraction. QuickTime and unknown methods round this way too.
      if (2 * ar >= den) return neg ? q - 1 : q + 1;
      return q;
  }
}

CMTime infinity(bool positive) { return positive ? kCMTimePositiveInfinity : kCMTimeNegativeInfinity; }

// A non-numeric time times a factor: an infinity keeps or flips its sign (invalid times zero);
// invalid and indefinite times stay as they are.
template <typename M>
CMTime multiplyNonNumeric(CMTime t, M multiplier) {
  if (CMTIME_IS_POSITIVE_INFINITY(t) || CMTIME_IS_NEGATIVE_INFINITY(t)) {
    if (multiplier == 0) return kCMTimeInvalid;
    // The result is positive when the signs agree: -infinity times -2 compares false with false
    // and gives +infinity.
    return infinity(CMTIME_IS_POSITIVE_INFINITY(t) == (multiplier > 0));
  }
  return t;
}

// Narrows a wide result to a time. The scale is taken as given, so callers must pass a positive
// one; extra carries the rounded flag onward.
CMTime numeric(i128 value, CMTimeScale scale, CMTimeEpoch epoch, CMTimeFlags extra) {
  if (value > kMax64) return infinity(true);
  if (value < kMin64) return infinity(false);
  return {CMTimeValue(value), scale, kCMTimeFlags_Valid | extra, epoch};
}

// Rank of the non-numeric kinds for ordering.
int rank(CMTime t) {
  // Validity is tested first because the other flags mean nothing without the valid bit. Numeric
  // times get rank 1, and CMTimeCompare looks at their values only when both ranks are 1.
  if (CMTIME_IS_INVALID(t)) return 4;
  if (t.flags & kCMTimeFlags_PositiveInfinity) return 3;
  if (t.flags & kCMTimeFlags_Indefinite) return 2;
  if (t.flags & kCMTimeFlags_NegativeInfinity) return 0;
  return 1;
}

// Shared core of add and subtract. The checks run from strongest to weakest, invalid, indefinite,
// infinite, then epoch, so that only numeric times of one epoch reach the arithmetic.
CMTime addSigned(CMTime a, CMTime b, bool subtract) {
  if (CMTIME_IS_INVALID(a) || CMTIME_IS_INVALID(b)) return kCMTimeInvalid;
  if (CMTIME_IS_INDEFINITE(a) || CMTIME_IS_INDEFINITE(b)) return kCMTimeIndefinite;
  bool aPos = CMTIME_IS_POSITIVE_INFINITY(a), aNeg = CMTIME_IS_NEGATIVE_INFINITY(a);
  bool bPos = CMTIME_IS_POSITIVE_INFINITY(b), bNeg = CMTIME_IS_NEGATIVE_INFINITY(b);
  // Subtracting an infinity is adding the opposite one, so +infinity minus +infinity ends up
  // invalid on the next line.
  if (subtract) std::swap(bPos, bNeg);
  if ((aPos && bNeg) || (aNeg && bPos)) return kCMTimeInvalid;
  if (aPos || bPos) return kCMTimePositiveInfinity;
  if (aNeg || bNeg) return kCMTimeNegativeInfinity;
  if (a.epoch != b.epoch) return kCMTimeInvalid;
  CMTimeFlags rounded = (a.flags | b.flags) & kCMTimeFlags_HasBeenRounded;
  // Widened before negation, because the smallest 64-bit value has no positive counterpart in 64
  // bits.
  i128 bv = subtract ? -i128(b.value) : i128(b.value);
  if (a.timescale == b.timescale) return numeric(i128(a.value) + bv, a.timescale, a.epoch, rounded);
  // Exact in the least common timescale when it is allowed; else in the larger one, rounded.
  i128 g = std::gcd(a.timescale, b.timescale);
  // Dividing by the gcd first gives the least common multiple. For 1/600 + 1/1000 the gcd is 200
  // and l is 3000, so the sum is 5 + 3 = 8/3000, exactly.
  i128 l = i128(a.timescale) / g * b.timescale;
  if (l <= kCMTimeMaxTimescale) {
    i128 v = i128(a.value) * (l / a.timescale) + bv * (l / b.timescale);
    return numeric(v, CMTimeScale(l), a.epoch, rounded);
  }
  // For 1/3 + 1/1000000000 the common scale would be 3000000000, above the limit. In the larger
  // scale the terms become 333333333 and 1, and the sum 333333334/1000000000 is marked rounded.
  CMTimeScale s = std::max(a.timescale, b.timescale);
  bool ia = false, ib = false;
  i128 va = divRound(i128(a.value) * s, a.timescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero, &ia);
  i128 vb = divRound(bv * s, b.timescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero, &ib);
  return numeric(va + vb, s, a.epoch, rounded | ((ia || ib) ? std::uint32_t(kCMTimeFlags_HasBeenRounded) : 0u));
}

std::string secondsText(double s) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", s);
  return buf;
}

}  // namespace

CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale) { return CMTimeMakeWithEpoch(value, timescale, 0); }

CMTime CMTimeMakeWithEpoch(CMTimeValue value, CMTimeScale timescale, CMTimeEpoch epoch) {
  if (timescale <= 0) return kCMTimeInvalid;
  return {value, timescale, kCMTimeFlags_Valid, epoch};
}

CMTime CMTimeMakeWithSeconds(double seconds, CMTimeScale preferredTimescale) {
  if (preferredTimescale <= 0 || std::isnan(seconds)) return kCMTimeInvalid;
  if (std::isinf(seconds)) return infinity(seconds > 0);
  long double v = (long double)seconds * preferredTimescale;
  // Adding a half and flooring the magnitude rounds both signs alike: 1.5 gives 2 and -1.5 gives
  // -2.
  long double r = v < 0 ? -std::floor(-v + 0.5L) : std::floor(v + 0.5L);
  // Tested before the cast, since converting an out-of-range floating value to an integer is
  // undefined. The largest 64-bit value itself already counts as overflow here.
  if (r >= 9223372036854775807.0L) return kCMTimePositiveInfinity;
  if (r <= -9223372036854775808.0L) return kCMTimeNegativeInfinity;
  CMTime t{CMTimeValue(r), preferredTimescale, kCMTimeFlags_Valid, 0};
  // The flag reflects the double actually passed. Where long double is wider than double, 0.1 s at
  // scale 600 gives 60 yet is marked rounded, because 0.1 has no exact binary form.
  if (r != v) t.flags |= kCMTimeFlags_HasBeenRounded;
  return t;
}

double CMTimeGetSeconds(CMTime t) {
  if (CMTIME_IS_INVALID(t) || CMTIME_IS_INDEFINITE(t)) return std::numeric_limits<double>::quiet_NaN();
  if (CMTIME_IS_POSITIVE_INFINITY(t)) return std::numeric_limits<double>::infinity();
  if (CMTIME_IS_NEGATIVE_INFINITY(t)) return -std::numeric_limits<double>::infinity();
  if (t.timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  return double(t.value) / double(t.timescale);
}

CMTime CMTimeAdd(CMTime a, CMTime b) { return addSigned(a, b, false); }
CMTime CMTimeSubtract(CMTime a, CMTime b) { return addSigned(a, b, true); }

CMTime CMTimeMultiply(CMTime t, std::int32_t multiplier) {
  if (!CMTIME_IS_NUMERIC(t)) return multiplyNonNumeric(t, multiplier);
  // A 64-bit value times a 32-bit factor fits in 128 bits, so numeric() sees the true product.
  // Timescale and epoch stay as they were.
  return numeric(i128(t.value) * multiplier, t.timescale, t.epoch, t.flags & kCMTimeFlags_HasBeenRounded);
}

CMTime CMTimeMultiplyByFloat64(CMTime t, double multiplier) {
  // NaN has to go first: it compares false with everything, so multiplyNonNumeric would take it
  // for a negative factor and flip an infinity.
  if (std::isnan(multiplier)) return kCMTimeInvalid;
  if (!CMTIME_IS_NUMERIC(t)) return multiplyNonNumeric(t, multiplier);
  long double v = (long double)t.value * multiplier;
  if (std::isinf(v)) return infinity(v > 0);
  // The timescale is kept, so precision can be lost: 3/10 times 0.5 is 1.5 tenths and becomes
  // 2/10, marked rounded.
  long double r = v < 0 ? -std::floor(-v + 0.5L) : std::floor(v + 0.5L);
  if (r >= 9223372036854775807.0L) return kCMTimePositiveInfinity;
  if (r <= -9223372036854775808.0L) return kCMTimeNegativeInfinity;
  CMTimeFlags f = t.flags & kCMTimeFlags_HasBeenRounded;
  if (r != v) f |= kCMTimeFlags_HasBeenRounded;
  return {CMTimeValue(r), t.timescale, kCMTimeFlags_Valid | f, t.epoch};
}

std::int32_t CMTimeCompare(CMTime a, CMTime b) {
  int ra = rank(a), rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra != 1) return 0;
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  if (a.timescale <= 0 || b.timescale <= 0) return 0;
  // Cross-multiplying avoids division: 1/3 against 333/1000 compares 1000 with 999 and gives 1,
  // while 1/2 equals 300/600. The rounded flag plays no part.
  i128 x = i128(a.value) * b.timescale, y = i128(b.value) * a.timescale;
  return x < y ? -1 : x > y ? 1 : 0;
}

// On a tie both this and the maximum answer a, which matters when equal times differ in timescale
// or flags.
CMTime CMTimeMinimum(CMTime a, CMTime b) { return CMTimeCompare(a, b) <= 0 ? a : b; }
CMTime CMTimeMaximum(CMTime a, CMTime b) { return CMTimeCompare(a, b) >= 0 ? a : b; }

CMTime CMTimeAbsoluteValue(CMTime t) {
  if (CMTIME_IS_NEGATIVE_INFINITY(t)) return kCMTimePositiveInfinity;
  if (!CMTIME_IS_NUMERIC(t) || t.value >= 0) return t;
  // Negating the smallest 64-bit value exceeds the 64-bit range, so numeric() answers +infinity
  // for it.
  return numeric(-i128(t.value), t.timescale, t.epoch, t.flags & kCMTimeFlags_HasBeenRounded);
}

CMTime CMTimeConvertScale(CMTime t, CMTimeScale newTimescale, CMTimeRoundingMethod method) {
  if (!CMTIME_IS_NUMERIC(t)) return t;
  if (newTimescale <= 0 || t.timescale <= 0) return kCMTimeInvalid;
  if (newTimescale == t.timescale) return t;
  bool inexact = false;
  // Converting 1/3 to scale 1000 divides 1000 by 3: 333 toward zero, 334 away from zero, inexact
  // either way.
  i128 v = divRound(i128(t.value) * newTimescale, t.timescale, method, &inexact);
  if (v > kMax64 || v < kMin64) return kCMTimeInvalid;
  // A rounded flag from earlier arithmetic is kept even if this conversion is exact, since the
  // lost precision does not come back.
  CMTimeFlags f = t.flags & kCMTimeFlags_HasBeenRounded;
  if (inexact) f |= kCMTimeFlags_HasBeenRounded;
  return {CMTimeValue(v), newTimescale, kCMTimeFlags_Valid | f, t.epoch};
}

std::string CMTimeCopyDescription(CMTime t) {
  if (CMTIME_IS_INVALID(t)) return "{INVALID}";
  if (CMTIME_IS_INDEFINITE(t)) return "{INDEFINITE}";
  if (CMTIME_IS_POSITIVE_INFINITY(t)) return "{+INFINITY}";
  if (CMTIME_IS_NEGATIVE_INFINITY(t)) return "{-INFINITY}";
  std::string s = "{";  // appended: gcc 12 warns falsely on a literal plus a string
  // A time of 3/2 reads "{3/2 = 1.500}"; the rounded mark and a non-zero epoch are added before
  // the closing brace.
  s.append(std::to_string(t.value)).append("/").append(std::to_string(t.timescale)).append(" = ");
  s.append(secondsText(CMTimeGetSeconds(t)));
  if (CMTIME_HAS_BEEN_ROUNDED(t)) s += ", rounded";
  if (t.epoch) s += ", epoch " + std::to_string(t.epoch);
  return s + "}";
}

fnd::Dictionary CMTimeCopyAsDictionary(CMTime t) {
  fnd::Dictionary d;
  d["value"] = fnd::Value(std::int64_t(t.value));
  d["timescale"] = fnd::Value(std::int64_t(t.timescale));
  d["flags"] = fnd::Value(std::int64_t(t.flags));
  d["epoch"] = fnd::Value(std::int64_t(t.epoch));
  return d;
}

CMTime CMTimeMakeFromDictionary(const fnd::Value& dictionary) {
  const fnd::Value& v = dictionary["value"];
  const fnd::Value& s = dictionary["timescale"];
  const fnd::Value& f = dictionary["flags"];
  const fnd::Value& e = dictionary["epoch"];
  auto isInt = [](const fnd::Value& x) {
    // A real with no fraction, such as 600.0, is accepted as an integer.
    return x.isInteger() || (x.isReal() && std::floor(x.doubleValue()) == x.doubleValue());
  };
  if (!isInt(v) || !isInt(s) || !isInt(f)) return kCMTimeInvalid;
  if (!e.isNull() && !isInt(e)) return kCMTimeInvalid;
  std::int64_t scale = s.integerValue(), flags = f.integerValue();
  // Checked while still 64 bits wide: narrowing 4294967297 first would turn it into a plausible
  // timescale of 1. Zero passes because the non-numeric constants are stored with timescale 0.
  if (scale < 0 || scale > std::numeric_limits<CMTimeScale>::max() || flags < 0 || flags > 0xffffffffLL)
    return kCMTimeInvalid;
  CMTime t{v.integerValue(), CMTimeScale(scale), CMTimeFlags(flags), e.integerValue()};
  // A numeric time needs a positive timescale; anything else is not a time.
  if (CMTIME_IS_NUMERIC(t) && t.timescale <= 0) return kCMTimeInvalid;
  return t;
}

CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration) { return {start, duration}; }

// An end before the start leaves a negative duration, which CMTIMERANGE_IS_VALID then rejects.
CMTimeRange CMTimeRangeFromTimeToTime(CMTime start, CMTime end) { return {start, CMTimeSubtract(end, start)}; }

bool CMTIMERANGE_IS_VALID(CMTimeRange r) {
  // Negative infinity needs its own test because kCMTimeNegativeInfinity has value 0 and passes
  // the sign check. Durations of +infinity or indefinite are valid.
  return CMTIME_IS_VALID(r.start) && CMTIME_IS_VALID(r.duration) && r.duration.epoch == 0 && r.duration.value >= 0 &&
         !CMTIME_IS_NEGATIVE_INFINITY(r.duration);
}

bool CMTIMERANGE_IS_EMPTY(CMTimeRange r) {
  // Compared as a time, since the infinite and indefinite constants also hold value 0 but are not
  // empty.
  return CMTIMERANGE_IS_VALID(r) && CMTimeCompare(r.duration, kCMTimeZero) == 0;
}

bool CMTIMERANGE_IS_INDEFINITE(CMTimeRange r) {
  return CMTIMERANGE_IS_VALID(r) && (CMTIME_IS_INDEFINITE(r.start) || CMTIME_IS_INDEFINITE(r.duration));
}

CMTime CMTimeRangeGetEnd(CMTimeRange r) {
  if (!CMTIMERANGE_IS_VALID(r)) return kCMTimeInvalid;
  return CMTimeAdd(r.start, r.duration);
}

bool CMTimeRangeContainsTime(CMTimeRange r, CMTime t) {
  if (!CMTIMERANGE_IS_VALID(r) || CMTIME_IS_INVALID(t)) return false;
  // A range from 1 to 3 holds 1 but not 3, and an empty range holds nothing. With a numeric start
  // and an indefinite duration the end is indefinite, which sorts after any numeric time.
  return CMTimeCompare(t, r.start) >= 0 && CMTimeCompare(t, CMTimeRangeGetEnd(r)) < 0;
}

bool CMTimeRangeContainsTimeRange(CMTimeRange r, CMTimeRange o) {
  if (!CMTIMERANGE_IS_VALID(r) || !CMTIMERANGE_IS_VALID(o)) return false;
  // Ends may coincide, so a range contains itself, and an empty range sitting exactly at the end
  // of r counts as contained.
  return CMTimeCompare(o.start, r.start) >= 0 && CMTimeCompare(CMTimeRangeGetEnd(o), CMTimeRangeGetEnd(r)) <= 0;
}

CMTimeRange CMTimeRangeGetIntersection(CMTimeRange a, CMTimeRange b) {
  if (!CMTIMERANGE_IS_VALID(a) || !CMTIMERANGE_IS_VALID(b)) return kCMTimeRangeInvalid;
  CMTime start = CMTimeMaximum(a.start, b.start);
  CMTime end = CMTimeMinimum(CMTimeRangeGetEnd(a), CMTimeRangeGetEnd(b));
  // Ranges that only touch have end equal to start and count as not meeting. For 0 to 10 and 5 to
  // 20 the overlap starts at 5 and lasts 5.
  if (CMTimeCompare(end, start) <= 0) return kCMTimeRangeZero;
  return {start, CMTimeSubtract(end, start)};
}

CMTimeRange CMTimeRangeGetUnion(CMTimeRange a, CMTimeRange b) {
  if (!CMTIMERANGE_IS_VALID(a) || !CMTIMERANGE_IS_VALID(b)) return kCMTimeRangeInvalid;
  // The result spans any gap between the two: 0 to 2 and 5 to 6 give start 0 and duration 6.
  CMTime start = CMTimeMinimum(a.start, b.start);
  CMTime end = CMTimeMaximum(CMTimeRangeGetEnd(a), CMTimeRangeGetEnd(b));
  return {start, CMTimeSubtract(end, start)};
}

bool CMTimeRangeEqual(CMTimeRange a, CMTimeRange b) {
  // Equality is by time, not by field, so ranges in different timescales can be equal, and two
  // invalid ranges are too.
  return CMTimeCompare(a.start, b.start) == 0 && CMTimeCompare(a.duration, b.duration) == 0;
}

CMTime CMTimeClampToRange(CMTime t, CMTimeRange r) {
  if (!CMTIMERANGE_IS_VALID(r) || CMTIME_IS_INVALID(t)) return kCMTimeInvalid;
  if (CMTimeCompare(t, r.start) < 0) return r.start;
  CMTime end = CMTimeRangeGetEnd(r);
  // The end itself is answered although it is exclusive: 12 clamped to the range 0 to 10 gives 10.
  if (CMTimeCompare(t, end) > 0) return end;
  return t;
}

std::string CMTimeRangeCopyDescription(CMTimeRange r) {
  std::string s = "{";
  s.append(CMTimeCopyDescription(r.start)).append(", ").append(CMTimeCopyDescription(r.duration)).append("}");
  return s;
}

fnd::Dictionary CMTimeRangeCopyAsDictionary(CMTimeRange r) {
  fnd::Dictionary d;
  d["start"] = fnd::Value(CMTimeCopyAsDictionary(r.start));
  d["duration"] = fnd::Value(CMTimeCopyAsDictionary(r.duration));
  return d;
}

CMTimeRange CMTimeRangeMakeFromDictionary(const fnd::Value& dictionary) {
  // Each half is decoded separately, so one bad half becomes kCMTimeInvalid and makes the range
  // fail CMTIMERANGE_IS_VALID.
  return {CMTimeMakeFromDictionary(dictionary["start"]), CMTimeMakeFromDictionary(dictionary["duration"])};
}
