// BoxedValue: NSValue's role, an archivable box around a point, size, rect, a media time or time
// range (filled by coremedia's valueWithCMTime / valueWithCMTimeRange), or plain bytes with a
// type string such as "[4f]". Archived with class name "NSValue":
//   point "NS.special" 1 + "NS.pointval" "{x, y}"; size 2 + "NS.sizeval"; rect 3 + "NS.rectval";
//   time 16 + "CMTimeValue", "CMTimeScale", "CMTimeFlags", "CMTimeEpoch";
//   time range 17 + the same keys prefixed "start." and "duration.";
//   bytes: "NS.objctype" (string) + "NS.bytes" (data).
// Keyed coding only.
#pragma once

#include "foundation_export.h"
#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/geometry.h"
#include "foundation/value.h"

namespace fnd {

class FOUNDATION_EXPORT BoxedValue : public Object {
 public:
  enum class Kind { None, Point, Size, Rect, Time, TimeRange, Bytes };

  static std::shared_ptr<BoxedValue> valueWithPoint(Point p);
  static std::shared_ptr<BoxedValue> valueWithSize(Size s);
  static std::shared_ptr<BoxedValue> valueWithRect(const Rect& r);
  static std::shared_ptr<BoxedValue> valueWithBytes(const void* bytes, std::size_t length, const std::string& objCType);
  // Times as their four fields (value, timescale, flags, epoch); ranges as start then duration.
  static std::shared_ptr<BoxedValue> valueWithTimeFields(const std::array<std::int64_t, 4>& t);
  static std::shared_ptr<BoxedValue> valueWithTimeRangeFields(const std::array<std::int64_t, 8>& r);

  Kind kind() const { return kind_; }
  // Zero values when the box holds another kind.
  Point pointValue() const { return kind_ == Kind::Point ? rect_.origin : Point{}; }
  Size sizeValue() const { return kind_ == Kind::Size ? rect_.size : Size{}; }
  Rect rectValue() const { return kind_ == Kind::Rect ? rect_ : Rect{}; }
  const std::array<std::int64_t, 8>& timeFields() const { return time_; }
  const std::string& objCType() const { return type_; }
  const Data& bytes() const { return bytes_; }

  std::string className() const override { return "NSValue"; }
  std::string description() const override;
  bool isEqual(const Object& other) const override;
  std::shared_ptr<Object> copy() const override;
  void encodeWithCoder(Coder& coder) const override;
  void initWithCoder(Coder& coder) override;

 private:
  Kind kind_ = Kind::None;
  Rect rect_;
  std::array<std::int64_t, 8> time_{};
  std::string type_;
  Data bytes_;
};

}  // namespace fnd
