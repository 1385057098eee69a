/*
 * Holds one geometry, time or raw-bytes value behind a kind tag and converts it to text, to a
 * keyed archive and back. Each factory fills the storage for its kind and leaves the rest at its
 * defaults, which lets equality compare all the storage without a switch. Encoding and decoding
 * are mirror images: the number written under "NS.special" selects the branch that reads the
 * fields back, so both switches must change together.
 */
#include "foundation/boxed_value.h"

#include "foundation/archive.h"

namespace fnd {

FND_REGISTER_CLASS(BoxedValue, "NSValue");

namespace {
// Slot order of a time in time_: index 0 is the value, 1 the scale, 2 the flags, 3 the epoch. The
// archive loops pair key i with slot i, so reordering this table would change which number each
// archived key holds.
const char* const kTimeKeys[4] = {"CMTimeValue", "CMTimeScale", "CMTimeFlags", "CMTimeEpoch"};
}

std::shared_ptr<BoxedValue> BoxedValue::valueWithPoint(Point p) {
  auto b = std::make_shared<BoxedValue>();
  b->kind_ = Kind::Point;
  b->rect_.origin = p;
  return b;
}

std::shared_ptr<BoxedValue> BoxedValue::valueWithSize(Size s) {
  auto b = std::make_shared<BoxedValue>();
  b->kind_ = Kind::Size;
  b->rect_.size = s;
  return b;
}

std::shared_ptr<BoxedValue> BoxedValue::valueWithRect(const Rect& r) {
  auto b = std::make_shared<BoxedValue>();
  b->kind_ = Kind::Rect;
  b->rect_ = r;
  return b;
}

// Copies the bytes, so the caller's buffer may go away afterwards. A null pointer yields empty
// data whatever length says; the type string is kept either way.
std::shared_ptr<BoxedValue> BoxedValue::valueWithBytes(const void* bytes, std::size_t length, const std::string& type) {
  auto b = std::make_shared<BoxedValue>();
  b->kind_ = Kind::Bytes;
  b->type_ = type;
  auto p = static_cast<const std::uint8_t*>(bytes);
  if (p) b->bytes_.assign(p, p + length);
  return b;
}

// Fills only the first four of the eight time_ slots; the other four belong to the duration of a
// time range and stay at their defaults.
std::shared_ptr<BoxedValue> BoxedValue::valueWithTimeFields(const std::array<std::int64_t, 4>& t) {
  auto b = std::make_shared<BoxedValue>();
  b->kind_ = Kind::Time;
  for (int i = 0; i < 4; ++i) b->time_[std::size_t(i)] = t[std::size_t(i)];
  return b;
}

std::shared_ptr<BoxedValue> BoxedValue::valueWithTimeRangeFields(const std::array<std::int64_t, 8>& r) {
  auto b = std::make_shared<BoxedValue>();
  b->kind_ = Kind::TimeRange;
  b->time_ = r;
  return b;
}

std::string BoxedValue::description() const {
  switch (kind_) {
    case Kind::Point: return "NSPoint: " + stringFromPoint(rect_.origin);
    case Kind::Size: return "NSSize: " + stringFromSize(rect_.size);
    case Kind::Rect: return "NSRect: " + stringFromRect(rect_);
    // Shown as value over scale, without flags and epoch: the fields {1200, 600, 1, 0} print as
    // "CMTime: {1200/600}".
    case Kind::Time: return "CMTime: {" + std::to_string(time_[0]) + "/" + std::to_string(time_[1]) + "}";
    case Kind::TimeRange:
      return "CMTimeRange: {{" + std::to_string(time_[0]) + "/" + std::to_string(time_[1]) + "}, {" +
             std::to_string(time_[4]) + "/" + std::to_string(time_[5]) + "}}";
    case Kind::Bytes: return "<NSValue " + type_ + ", " + std::to_string(bytes_.size()) + " bytes>";
    case Kind::None: break;
  }
  return "<NSValue>";
}

// An object of another class fails the cast and compares unequal. The kind is compared too, so a
// point and a size with the same numbers differ.
bool BoxedValue::isEqual(const Object& other) const {
  auto o = dynamic_cast<const BoxedValue*>(&other);
  return o && o->kind_ == kind_ && o->rect_ == rect_ && o->time_ == time_ && o->type_ == type_ && o->bytes_ == bytes_;
}

std::shared_ptr<Object> BoxedValue::copy() const { return std::make_shared<BoxedValue>(*this); }

void BoxedValue::encodeWithCoder(Coder& c) const {
  c.requireKeyedCoding("NSValue");
  switch (kind_) {
    case Kind::Point:
      c.encodeInt32(1, "NS.special");
      c.encodePoint(rect_.origin, "NS.pointval");
      break;
    case Kind::Size:
      c.encodeInt32(2, "NS.special");
      c.encodeSize(rect_.size, "NS.sizeval");
      break;
    case Kind::Rect:
      c.encodeInt32(3, "NS.special");
      c.encodeRect(rect_, "NS.rectval");
      break;
    case Kind::Time:
      c.encodeInt32(16, "NS.special");
      for (int i = 0; i < 4; ++i) c.encodeInt64(time_[std::size_t(i)], kTimeKeys[i]);
      break;
    case Kind::TimeRange:
      c.encodeInt32(17, "NS.special");
      for (int i = 0; i < 4; ++i) c.encodeInt64(time_[std::size_t(i)], std::string("start.") + kTimeKeys[i]);
      // Slots 4 to 7 hold the duration, so slot 5 is written as "duration.CMTimeScale" while slot
      // 1 went out as "start.CMTimeScale".
      for (int i = 0; i < 4; ++i) c.encodeInt64(time_[std::size_t(i + 4)], std::string("duration.") + kTimeKeys[i]);
      break;
    case Kind::Bytes:
    case Kind::None:
      // This form carries no "NS.special" number; the decoder recognises it by matching none of
      // the numbered cases.
      c.encodeObject(Value(type_), "NS.objctype");
      c.encodeBytes(bytes_.data(), bytes_.size(), "NS.bytes");
      break;
  }
}

void BoxedValue::initWithCoder(Coder& c) {
  c.requireKeyedCoding("NSValue");
  switch (c.decodeInt32ForKey("NS.special")) {
    case 1:
      kind_ = Kind::Point;
      rect_.origin = c.decodePointForKey("NS.pointval");
      break;
    case 2:
      kind_ = Kind::Size;
      rect_.size = c.decodeSizeForKey("NS.sizeval");
      break;
    case 3:
      kind_ = Kind::Rect;
      rect_ = c.decodeRectForKey("NS.rectval");
      break;
    case 16:
      kind_ = Kind::Time;
      for (int i = 0; i < 4; ++i) time_[std::size_t(i)] = c.decodeInt64ForKey(kTimeKeys[i]);
      break;
    case 17:
      kind_ = Kind::TimeRange;
      for (int i = 0; i < 4; ++i) time_[std::size_t(i)] = c.decodeInt64ForKey(std::string("start.") + kTimeKeys[i]);
      for (int i = 0; i < 4; ++i)
        time_[std::size_t(i + 4)] = c.decodeInt64ForKey(std::string("duration.") + kTimeKeys[i]);
      break;
    // Every number not listed above lands here and is read as a type string with raw bytes.
    default:
      kind_ = Kind::Bytes;
      type_ = c.decodeStringForKey("NS.objctype");
      bytes_ = c.decodeBytesForKey("NS.bytes");
      break;
  }
}

}  // namespace fnd
