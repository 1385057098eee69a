/*
 * Packs times and ranges into boxes as 64-bit fields and unpacks them with checks. A time takes
 * four fields in the order value, timescale, flags, epoch, and a range takes two such groups,
 * start first. Writing and reading must keep to that same order.
 */
#include "coremedia/CMTime.h"
#include "foundation/boxed_value.h"

std::shared_ptr<fnd::BoxedValue> valueWithCMTime(CMTime t) {
  return fnd::BoxedValue::valueWithTimeFields({t.value, t.timescale, std::int64_t(t.flags), t.epoch});
}

std::shared_ptr<fnd::BoxedValue> valueWithCMTimeRange(CMTimeRange r) {
  return fnd::BoxedValue::valueWithTimeRangeFields({r.start.value, r.start.timescale, std::int64_t(r.start.flags),
                                                    r.start.epoch, r.duration.value, r.duration.timescale,
                                                    std::int64_t(r.duration.flags), r.duration.epoch});
}

namespace {
// Fields read from an archive are untrusted: out-of-range scales or flags give an invalid time.
CMTime fromFields(const std::array<std::int64_t, 8>& f, std::size_t at) {
  std::int64_t scale = f[at + 1], flags = f[at + 2];
  // The bounds are tested before the casts below, which would otherwise wrap a large field into an
  // ordinary-looking one.
  if (scale < 0 || scale > INT32_MAX || flags < 0 || flags > 0xffffffffLL) return kCMTimeInvalid;
  CMTime t{f[at], CMTimeScale(scale), CMTimeFlags(flags), f[at + 3]};
  if (CMTIME_IS_NUMERIC(t) && t.timescale <= 0) return kCMTimeInvalid;
  return t;
}
}  // namespace

CMTime CMTimeFromValue(const std::shared_ptr<fnd::BoxedValue>& box) {
  // The null test must come first, as the kind is read through the pointer.
  if (!box || box->kind() != fnd::BoxedValue::Kind::Time) return kCMTimeInvalid;
  return fromFields(box->timeFields(), 0);
}

CMTimeRange CMTimeRangeFromValue(const std::shared_ptr<fnd::BoxedValue>& box) {
  if (!box || box->kind() != fnd::BoxedValue::Kind::TimeRange) return kCMTimeRangeInvalid;
  // The duration group begins at field 4, right after the start's four.
  return {fromFields(box->timeFields(), 0), fromFields(box->timeFields(), 4)};
}
