// The universal value: null, boolean, integer, real, string, data, date, array, dictionary and
// a shared reference to a runtime object. Containers have value semantics (copying a Value copies
// its arrays and dictionaries); objects inside are shared references.
#pragma once

#include "foundation_export.h"
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace fnd {

class Object;
class Value;

using Data = std::vector<std::uint8_t>;

// A point in time as seconds since 2001-01-01 00:00:00 UTC (the property-list reference date).
// Calendar dates are proleptic Gregorian in UTC, as property lists and Python's datetime use them.
struct FOUNDATION_EXPORT Date {
  double sinceReferenceDate = 0;

  static constexpr double kUnixToReference = 978307200.0;
  // The range stored files can hold: 0001-01-01T00:00:00Z up to (not including) 10000-01-01.
  static constexpr double kEarliest = -63113904000.0;
  static constexpr double kLatest = 252423993600.0;
  static Date now();
  static Date fromUnix(double unixSeconds) { return {unixSeconds - kUnixToReference}; }
  double unixTime() const { return sinceReferenceDate + kUnixToReference; }
  // Finite and within [kEarliest, kLatest).
  bool isValid() const { return sinceReferenceDate >= kEarliest && sinceReferenceDate < kLatest; }
  // Whole seconds of a calendar date (fields unchecked beyond what the arithmetic needs).
  static double secondsFromCalendar(std::int64_t year, int month, int day, int hour, int minute, int second);
  struct Calendar {
    std::int64_t year;
    int month, day, hour, minute, second;
  };
  // The calendar fields of the whole second at or before this date; nullopt when not isValid().
  std::optional<Calendar> calendar() const;
  // "YYYY-MM-DDTHH:MM:SSZ" of calendar(); empty when not isValid().
  std::string iso8601() const;
  auto operator<=>(const Date&) const = default;
};

// A dictionary key: a string or a number. Numbers compare by numeric value whether stored as
// integer or real (5 == 5.0), and sort before strings.
class FOUNDATION_EXPORT Key {
 public:
  Key() = default;
  Key(std::string s) : v_(std::move(s)) {}
  Key(const char* s) : v_(std::string(s)) {}
  Key(std::string_view s) : v_(std::string(s)) {}
  Key(int v) : v_(std::int64_t(v)) {}
  Key(unsigned v) : v_(std::int64_t(v)) {}
  Key(long v) : v_(std::int64_t(v)) {}
  Key(long long v) : v_(std::int64_t(v)) {}
  Key(unsigned long v) : v_(std::int64_t(v)) {}
  Key(double v) : v_(v) {}
  Key(float v) : v_(double(v)) {}

  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isNumber() const { return !isString(); }
  bool isInteger() const { return std::holds_alternative<std::int64_t>(v_); }
  const std::string& string() const;  // empty for a number key
  double number() const;              // 0 for a string key
  std::int64_t integer() const;       // truncated for a real key
  Value toValue() const;
  std::string description() const;

  friend bool operator==(const Key& a, const Key& b) { return compare(a, b) == 0; }
  friend bool operator<(const Key& a, const Key& b) { return compare(a, b) < 0; }
  static int compare(const Key& a, const Key& b);

 private:
  std::variant<std::string, std::int64_t, double> v_;
};

using Array = std::vector<Value>;
using Dictionary = std::map<Key, Value>;

class FOUNDATION_EXPORT Value {
 public:
  enum class Type { Null, Bool, Integer, Real, String, Data, Date, Array, Dictionary, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t(i)) {}
  Value(unsigned i) : v_(std::int64_t(i)) {}
  Value(long i) : v_(std::int64_t(i)) {}
  Value(long long i) : v_(std::int64_t(i)) {}
  // Unsigned values above INT64_MAX are kept as they are (an integer; see unsignedIntegerValue).
  Value(unsigned long i) : Value((unsigned long long)i) {}
  Value(unsigned long long i);
  Value(float d) : v_(double(d)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(char* s) : Value(static_cast<const char*>(s)) {}
  // A raw pointer would silently become a bool; hold objects by shared_ptr instead.
  template <class T>
  Value(T*) = delete;
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(fnd::Data d) : v_(std::move(d)) {}
  Value(fnd::Date d) : v_(d) {}
  Value(fnd::Array a) : v_(std::move(a)) {}
  Value(fnd::Dictionary d) : v_(std::move(d)) {}
  Value(std::shared_ptr<Object> o);
  template <class T, class = std::enable_if_t<std::is_base_of_v<Object, T>>>
  Value(std::shared_ptr<T> o) : Value(std::static_pointer_cast<Object>(std::move(o))) {}

  Type type() const { return isLargeUnsigned() ? Type::Integer : Type(v_.index()); }
  static const char* typeName(Type t);
  bool isNull() const { return type() == Type::Null; }
  bool isBool() const { return type() == Type::Bool; }
  bool isInteger() const { return type() == Type::Integer; }
  // An integer above INT64_MAX (up to 2^64 - 1), as unsigned 64-bit property-list integers hold.
  bool isLargeUnsigned() const { return std::holds_alternative<std::uint64_t>(v_); }
  bool isReal() const { return type() == Type::Real; }
  bool isNumber() const { return isBool() || isInteger() || isReal(); }
  bool isString() const { return type() == Type::String; }
  bool isData() const { return type() == Type::Data; }
  bool isDate() const { return type() == Type::Date; }
  bool isArray() const { return type() == Type::Array; }
  bool isDictionary() const { return type() == Type::Dictionary; }
  bool isObject() const { return type() == Type::Object; }
  explicit operator bool() const { return !isNull(); }

  // Lenient readers in the manner of NSNumber: numbers convert among themselves; anything else
  // answers the fallback.
  bool boolValue(bool fallback = false) const;
  // A large unsigned integer answers INT64_MAX here.
  std::int64_t integerValue(std::int64_t fallback = 0) const;
  // Negative numbers answer 0; large unsigned integers their value.
  std::uint64_t unsignedIntegerValue(std::uint64_t fallback = 0) const;
  std::int32_t intValue(std::int32_t fallback = 0) const { return std::int32_t(integerValue(fallback)); }
  double doubleValue(double fallback = 0) const;
  float floatValue(float fallback = 0) const { return float(doubleValue(fallback)); }
  // A string answers itself; a number its description; anything else the fallback.
  std::string stringValue(const std::string& fallback = {}) const;

  // Direct access; null when the value is of another type.
  const std::string* string() const { return std::get_if<std::string>(&v_); }
  const fnd::Data* data() const { return std::get_if<fnd::Data>(&v_); }
  const fnd::Date* date() const { return std::get_if<fnd::Date>(&v_); }
  const fnd::Array* array() const { return std::get_if<fnd::Array>(&v_); }
  fnd::Array* array() { return std::get_if<fnd::Array>(&v_); }
  const fnd::Dictionary* dictionary() const { return std::get_if<fnd::Dictionary>(&v_); }
  fnd::Dictionary* dictionary() { return std::get_if<fnd::Dictionary>(&v_); }
  const std::shared_ptr<Object>& object() const;  // null unless an object
  template <class T>
  std::shared_ptr<T> objectAs() const {
    return std::dynamic_pointer_cast<T>(object());
  }

  // Dictionary lookup: the entry, or a shared null value when absent or not a dictionary.
  const Value& operator[](const Key& key) const;
  // Array element: the element, or a shared null value when out of range or not an array.
  const Value& at(std::size_t index) const;
  std::size_t count() const;  // elements of an array or dictionary, bytes of data, else 0
  bool contains(const Key& key) const;

  // Equality is deep for containers, numeric across integer and real (not bool), by isEqual for
  // objects.
  friend FOUNDATION_EXPORT bool operator==(const Value& a, const Value& b);
  // A copy that shares no mutable state with this one: containers are copied and objects that
  // support copying are copied (Object::copy); other objects stay shared.
  Value deepCopy() const;
  // An OpenStep-style text in the manner of -description, for logs and messages.
  std::string description() const;

  static const Value& null();

 private:
  std::variant<std::monostate, bool, std::int64_t, double, std::string, fnd::Data, fnd::Date, fnd::Array,
               fnd::Dictionary, std::shared_ptr<Object>, std::uint64_t>
      v_;
};

// A Dictionary from a brace list of string-keyed pairs: dict({{"a", 1}, {"b", "x"}}).
inline Dictionary dict(std::initializer_list<std::pair<const Key, Value>> items) { return Dictionary(items); }
inline Array array(std::initializer_list<Value> items) { return Array(items); }

// The root of reference types that travel inside values and archives (NSObject's role).
// Archivable classes override className, encodeWithCoder and initWithCoder and register with the
// ClassRegistry (archive.h).
class Coder;
class FOUNDATION_EXPORT Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object();
  // The class name recorded in archives and used by the registry.
  virtual std::string className() const { return "NSObject"; }
  // The class and its superclasses, most derived first, as "$classes" records them.
  virtual std::vector<std::string> classHierarchy() const;
  virtual std::string description() const;
  // Identity by default.
  virtual bool isEqual(const Object& other) const { return this == &other; }
  // A copy for deepCopy; null (the default) means the object is shared, not copied.
  virtual std::shared_ptr<Object> copy() const { return nullptr; }

  // Keyed coding. The default encode throws ArchiveError (the class is not archivable).
  virtual void encodeWithCoder(Coder& coder) const;
  // Called on a freshly made instance during decoding; may throw ArchiveError.
  virtual void initWithCoder(Coder& coder) {}
  // Answered by classes that decode only with an allow-list (all of ours do).
  virtual bool supportsSecureCoding() const { return true; }
};

}  // namespace fnd
