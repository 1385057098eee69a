// Media times and time ranges with the platform's names and semantics.
//  - A time is value/timescale seconds, with flags (bit 0 valid, 1 rounded, 2 +infinity,
//    3 -infinity, 4 indefinite) and an epoch.
//  - Order: -infinity < numeric < indefinite < +infinity < invalid (invalid equals invalid).
//  - Arithmetic is exact in a common timescale when one fits; otherwise it falls back to the
//    larger timescale with rounding (flag kCMTimeFlags_HasBeenRounded). Overflow answers the
//    signed infinity. Anything with an invalid operand is invalid; indefinite beats infinity;
//    +infinity + -infinity is invalid.
//  - Dictionary forms use the keys "value", "timescale", "flags", "epoch"; ranges "start" and
//    "duration".
#pragma once

#include "coremedia_export.h"
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/boxed_value.h"
#include "foundation/value.h"

using CMTimeValue = std::int64_t;
using CMTimeScale = std::int32_t;
using CMTimeEpoch = std::int64_t;
using CMTimeFlags = std::uint32_t;

enum : CMTimeFlags {
  kCMTimeFlags_Valid = 1u << 0,
  kCMTimeFlags_HasBeenRounded = 1u << 1,
  kCMTimeFlags_PositiveInfinity = 1u << 2,
  kCMTimeFlags_NegativeInfinity = 1u << 3,
  kCMTimeFlags_Indefinite = 1u << 4,
  kCMTimeFlags_ImpliedValueFlagsMask =
      kCMTimeFlags_PositiveInfinity | kCMTimeFlags_NegativeInfinity | kCMTimeFlags_Indefinite,
};

inline constexpr CMTimeScale kCMTimeMaxTimescale = 1000000000;

struct COREMEDIA_EXPORT CMTime {
  CMTimeValue value = 0;
  CMTimeScale timescale = 0;
  CMTimeFlags flags = 0;
  CMTimeEpoch epoch = 0;
};

enum CMTimeRoundingMethod : std::uint32_t {
  kCMTimeRoundingMethod_RoundHalfAwayFromZero = 1,
  kCMTimeRoundingMethod_RoundTowardZero = 2,
  kCMTimeRoundingMethod_RoundAwayFromZero = 3,
  kCMTimeRoundingMethod_QuickTime = 4,
  kCMTimeRoundingMethod_RoundTowardPositiveInfinity = 5,
  kCMTimeRoundingMethod_RoundTowardNegativeInfinity = 6,
  kCMTimeRoundingMethod_Default = kCMTimeRoundingMethod_RoundHalfAwayFromZero,
};

extern COREMEDIA_EXPORT const CMTime kCMTimeInvalid;
extern COREMEDIA_EXPORT const CMTime kCMTimeIndefinite;
extern COREMEDIA_EXPORT const CMTime kCMTimePositiveInfinity;
extern COREMEDIA_EXPORT const CMTime kCMTimeNegativeInfinity;
extern COREMEDIA_EXPORT const CMTime kCMTimeZero;

// A timescale of 0 or less gives an invalid time.
COREMEDIA_EXPORT CMTime CMTimeMake(CMTimeValue value, CMTimeScale timescale);
COREMEDIA_EXPORT CMTime CMTimeMakeWithEpoch(CMTimeValue value, CMTimeScale timescale, CMTimeEpoch epoch);
// Seconds rounded half away from zero in the given timescale; NaN gives invalid, ±inf the infinities.
COREMEDIA_EXPORT CMTime CMTimeMakeWithSeconds(double seconds, CMTimeScale preferredTimescale);
// NaN for invalid and indefinite, ±inf for the infinities.
COREMEDIA_EXPORT double CMTimeGetSeconds(CMTime t);

inline bool CMTIME_IS_VALID(CMTime t) { return (t.flags & kCMTimeFlags_Valid) != 0; }
inline bool CMTIME_IS_INVALID(CMTime t) { return !CMTIME_IS_VALID(t); }
inline bool CMTIME_IS_POSITIVE_INFINITY(CMTime t) {
  return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_PositiveInfinity);
}
inline bool CMTIME_IS_NEGATIVE_INFINITY(CMTime t) {
  return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_NegativeInfinity);
}
inline bool CMTIME_IS_INDEFINITE(CMTime t) { return CMTIME_IS_VALID(t) && (t.flags & kCMTimeFlags_Indefinite); }
inline bool CMTIME_IS_NUMERIC(CMTime t) {
  return CMTIME_IS_VALID(t) && !(t.flags & kCMTimeFlags_ImpliedValueFlagsMask);
}
inline bool CMTIME_HAS_BEEN_ROUNDED(CMTime t) {
  return CMTIME_IS_NUMERIC(t) && (t.flags & kCMTimeFlags_HasBeenRounded);
}

COREMEDIA_EXPORT CMTime CMTimeAdd(CMTime a, CMTime b);
COREMEDIA_EXPORT CMTime CMTimeSubtract(CMTime a, CMTime b);
COREMEDIA_EXPORT CMTime CMTimeMultiply(CMTime t, std::int32_t multiplier);
COREMEDIA_EXPORT CMTime CMTimeMultiplyByFloat64(CMTime t, double multiplier);
// -1, 0 or 1. Epochs compare first. Invalid sorts after everything; two invalids are equal.
COREMEDIA_EXPORT std::int32_t CMTimeCompare(CMTime a, CMTime b);
inline bool CMTimeEqual(CMTime a, CMTime b) { return CMTimeCompare(a, b) == 0; }
COREMEDIA_EXPORT CMTime CMTimeMinimum(CMTime a, CMTime b);  // an invalid operand loses (the other is answered)
COREMEDIA_EXPORT CMTime CMTimeMaximum(CMTime a, CMTime b);  // an invalid operand wins
COREMEDIA_EXPORT CMTime CMTimeAbsoluteValue(CMTime t);
// The same time in newTimescale, rounded by method; sets kCMTimeFlags_HasBeenRounded when
// inexact. Non-numeric times are answered unchanged; a bad timescale or overflow gives invalid.
COREMEDIA_EXPORT CMTime CMTimeConvertScale(CMTime t, CMTimeScale newTimescale, CMTimeRoundingMethod method);

// "{value/timescale = seconds}" style text for logs; "INVALID", "INDEFINITE", "+INFINITY", "-INFINITY".
COREMEDIA_EXPORT std::string CMTimeCopyDescription(CMTime t);

COREMEDIA_EXPORT fnd::Dictionary CMTimeCopyAsDictionary(CMTime t);
// kCMTimeInvalid when the dictionary lacks the keys or holds values of the wrong kind.
COREMEDIA_EXPORT CMTime CMTimeMakeFromDictionary(const fnd::Value& dictionary);

struct COREMEDIA_EXPORT CMTimeRange {
  CMTime start;
  CMTime duration;
};

extern COREMEDIA_EXPORT const CMTimeRange kCMTimeRangeZero;
extern COREMEDIA_EXPORT const CMTimeRange kCMTimeRangeInvalid;

COREMEDIA_EXPORT CMTimeRange CMTimeRangeMake(CMTime start, CMTime duration);
COREMEDIA_EXPORT CMTimeRange CMTimeRangeFromTimeToTime(CMTime start, CMTime end);
// Both times valid, the duration's epoch 0 and its value not negative.
COREMEDIA_EXPORT bool CMTIMERANGE_IS_VALID(CMTimeRange r);
inline bool CMTIMERANGE_IS_INVALID(CMTimeRange r) { return !CMTIMERANGE_IS_VALID(r); }
// Valid with a zero duration.
COREMEDIA_EXPORT bool CMTIMERANGE_IS_EMPTY(CMTimeRange r);
COREMEDIA_EXPORT bool CMTIMERANGE_IS_INDEFINITE(CMTimeRange r);
// start + duration (exclusive); invalid for an invalid range.
COREMEDIA_EXPORT CMTime CMTimeRangeGetEnd(CMTimeRange r);
// start <= t < end.
COREMEDIA_EXPORT bool CMTimeRangeContainsTime(CMTimeRange r, CMTime t);
COREMEDIA_EXPORT bool CMTimeRangeContainsTimeRange(CMTimeRange r, CMTimeRange other);
// The overlap; kCMTimeRangeZero when they do not meet; kCMTimeRangeInvalid for an invalid operand.
COREMEDIA_EXPORT CMTimeRange CMTimeRangeGetIntersection(CMTimeRange a, CMTimeRange b);
COREMEDIA_EXPORT CMTimeRange CMTimeRangeGetUnion(CMTimeRange a, CMTimeRange b);
COREMEDIA_EXPORT bool CMTimeRangeEqual(CMTimeRange a, CMTimeRange b);
COREMEDIA_EXPORT CMTime CMTimeClampToRange(CMTime t, CMTimeRange r);

COREMEDIA_EXPORT std::string CMTimeRangeCopyDescription(CMTimeRange r);
COREMEDIA_EXPORT fnd::Dictionary CMTimeRangeCopyAsDictionary(CMTimeRange r);
COREMEDIA_EXPORT CMTimeRange CMTimeRangeMakeFromDictionary(const fnd::Value& dictionary);

// NSValue boxes of times and ranges for keyed archives (foundation/boxed_value.h).
COREMEDIA_EXPORT std::shared_ptr<fnd::BoxedValue> valueWithCMTime(CMTime t);
COREMEDIA_EXPORT std::shared_ptr<fnd::BoxedValue> valueWithCMTimeRange(CMTimeRange r);
// kCMTimeInvalid / kCMTimeRangeInvalid when the box holds something else (or is null).
COREMEDIA_EXPORT CMTime CMTimeFromValue(const std::shared_ptr<fnd::BoxedValue>& box);
COREMEDIA_EXPORT CMTimeRange CMTimeRangeFromValue(const std::shared_ptr<fnd::BoxedValue>& box);
