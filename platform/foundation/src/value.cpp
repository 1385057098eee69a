/*
 * Converts dates to and from calendar fields, orders dictionary keys, and reads, compares, copies
 * and prints a variant that holds a scalar, string, data, date, container or object. Accessors
 * answer a type mismatch with a fallback, zero or a shared null instead of an error, which is what
 * lets lookups be chained. Integers above INT64_MAX sit in a separate unsigned alternative, so
 * code that handles Type::Integer has to consider both representations. Equality, deep copy and
 * printing call into Object for object values, and the Object base class supplies default naming
 * and refuses to be encoded.
 */
#include "foundation/value.h"

#include <chrono>
#include <cmath>

#include "foundation/archive.h"
#include "foundation/error.h"
#include "foundation/geometry.h"

namespace fnd {

Date Date::now() {
  using namespace std::chrono;
  // Counting in double seconds keeps the fraction of a second, which an integer count would drop.
  double unix = duration<double>(system_clock::now().time_since_epoch()).count();
  return fromUnix(unix);
}

// Nothing is range-checked. The day and the time fields enter linearly, so day 0 gives the last
// day of the previous month, but a month outside 1 to 12 is not normalised.
double Date::secondsFromCalendar(std::int64_t y, int m, int d, int hh, int mm, int ss) {
  // Days from 1970-01-01 of a proleptic Gregorian date (the era-based civil-day count).
  y -= m <= 2;
  // Subtracting 399 turns truncating division into floor division for negative years: -1 gives era
  // -1 and year-of-era 399, where plain division would give era 0 and a negative year-of-era.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // The year is counted from March so that the leap day falls at its end. April maps to 1, and
  // (153 * 1 + 2) / 5 = 31 is the length of March.
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to the Unix epoch. For 1970-01-01 the era is 4
  // and doe is 135080, so 584388 + 135080 - 719468 = 0.
  std::int64_t days = era * 146097 + doe - 719468;
  return double(days) * 86400.0 + hh * 3600.0 + mm * 60.0 + ss - kUnixToReference;
}

// Inverse of secondsFromCalendar at whole-second precision, in UTC.
std::optional<Date::Calendar> Date::calendar() const {
  if (!isValid()) return std::nullopt;
  // Floor, not truncation, so that a time half a second before the reference date belongs to the
  // second before it (-0.5 becomes -1).
  auto t = std::int64_t(std::floor(sinceReferenceDate)) + std::int64_t(kUnixToReference);
  // Floor division again: t = -1 gives day -1, and the next line then yields 86399 seconds,
  // 23:59:59 of the day before the epoch.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  std::int64_t doe = days - era * 146097;
  // The divisions remove the leap days already passed so the last day of a cycle stays in its own
  // year: doe 146096 becomes 146096 - 100 + 4 - 1 = 145999, and 145999 / 365 = 399, not 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  Calendar c;
  c.day = int(doy - (153 * mp + 2) / 5 + 1);
  c.month = int(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began in the previous calendar year,
  // hence the added one.
  c.year = yoe + era * 400 + (c.month <= 2);
  c.hour = int(secs / 3600), c.minute = int(secs / 60 % 60), c.second = int(secs % 60);
  return c;
}

// An invalid date gives an empty string, and fractions of a second are lost because calendar()
// floors them.
std::string Date::iso8601() const {
  auto c = calendar();
  if (!c) return {};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02dZ", (long long)c->year, c->month, c->day, c->hour,
                c->minute, c->second);
  return buf;
}

// ---- Key

const std::string& Key::string() const {
  // Returned by reference for numeric keys, so it has to outlive the call.
  static const std::string empty;
  const std::string* s = std::get_if<std::string>(&v_);
  return s ? *s : empty;
}

double Key::number() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return double(*i);
  if (auto d = std::get_if<double>(&v_)) return *d;
  return 0;
}

std::int64_t Key::integer() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return *i;
  if (auto d = std::get_if<double>(&v_)) {
    // Written as a negated less-than so that NaN fails it too. The bound lies just under 2^63,
    // about 9.223e18, which keeps the cast below defined.
    if (!(std::fabs(*d) < 9.2e18)) return 0;
    return std::int64_t(*d);
  }
  return 0;
}

Value Key::toValue() const {
  if (auto i = std::get_if<std::int64_t>(&v_)) return Value(*i);
  if (auto d = std::get_if<double>(&v_)) return Value(*d);
  return Value(string());
}

std::string Key::description() const {
  if (isString()) return string();
  if (isInteger()) return std::to_string(integer());
  return formatNumber(number());
}

// Numbers sort before strings. Integer 2 and real 2.0 compare as 0, so a container ordered by this
// function treats them as one key.
int Key::compare(const Key& a, const Key& b) {
  if (a.isString() != b.isString()) return a.isString() ? 1 : -1;
  if (a.isString()) {
    int c = a.string().compare(b.string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.isInteger() && b.isInteger()) {
    auto x = a.integer(), y = b.integer();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  // Mixed or real: compare exactly in long double; NaN sorts last and equals itself, which keeps
  // the ordering strict-weak for std::map.
  long double x = a.isInteger() ? (long double)a.integer() : (long double)a.number();
  long double y = b.isInteger() ? (long double)b.integer() : (long double)b.number();
  bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---- Value

Value::Value(std::shared_ptr<Object> o) {
  // A null pointer leaves the value null instead of making an Object value around nothing.
  // operator==, deepCopy and describe dereference the object without a check and depend on that.
  if (o) v_ = std::move(o);
}

Value::Value(unsigned long long i) {
  // The unsigned alternative is used only when the number does not fit in int64_t, so 5 built from
  // an unsigned argument is stored just like a signed 5.
  if (i > (unsigned long long)INT64_MAX)
    v_ = std::uint64_t(i);
  else
    v_ = std::int64_t(i);
}

namespace {
// An integer of either representation, widened.
__int128 wideInteger(const std::variant<std::monostate, bool, std::int64_t, double, std::string, Data, Date, Array,
                                        Dictionary, std::shared_ptr<Object>, std::uint64_t>& v) {
  if (auto u = std::get_if<std::uint64_t>(&v)) return __int128(*u);
  return __int128(std::get<std::int64_t>(v));
}
}  // namespace

const char* Value::typeName(Type t) {
  switch (t) {
    case Type::Null: return "null";
    case Type::Bool: return "bool";
    case Type::Integer: return "integer";
    case Type::Real: return "real";
    case Type::String: return "string";
    case Type::Data: return "data";
    case Type::Date: return "date";
    case Type::Array: return "array";
    case Type::Dictionary: return "dictionary";
    case Type::Object: return "object";
  }
  return "?";
}

// The fallback covers only types with no truth value, such as null or containers. A string that
// does not look true is false, whatever the fallback.
bool Value::boolValue(bool fallback) const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Integer: return wideInteger(v_) != 0;
    case Type::Real: return std::get<double>(v_) != 0;
    case Type::String: {
      // NSString boolValue: leading "Y", "y", "T", "t" or a non-zero digit.
      const std::string& s = std::get<std::string>(v_);
      // Skips blanks, one sign and leading zeros, then judges a single character. " -012" stops at
      // '1' and is true, while "0.5" stops at '.' and is false.
      std::size_t i = s.find_first_not_of(" \t\n");
      if (i == std::string::npos) return false;
      std::size_t j = i;
      if (s[j] == '+' || s[j] == '-') ++j;
      while (j < s.size() && s[j] == '0') ++j;
      char c = j < s.size() ? s[j] : 0;
      return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
    }
    default: return fallback;
  }
}

// Saturates instead of wrapping. Strings are read as a decimal prefix, so "12abc" is 12 and "abc"
// is 0 rather than the fallback.
std::int64_t Value::integerValue(std::int64_t fallback) const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return isLargeUnsigned() ? INT64_MAX : std::get<std::int64_t>(v_);
    case Type::Real: {
      double d = std::get<double>(v_);
      if (std::isnan(d)) return 0;
      // The literal rounds to 2^63 as a double, so >= catches the first value whose cast would be
      // undefined.
      if (d >= 9223372036854775807.0) return INT64_MAX;
      if (d <= -9223372036854775808.0) return INT64_MIN;
      return std::int64_t(d);
    }
    case Type::String: {
      const std::string& s = std::get<std::string>(v_);
      char* end = nullptr;
      long long v = std::strtoll(s.c_str(), &end, 10);
      return end == s.c_str() ? 0 : v;
    }
    default: return fallback;
  }
}

std::uint64_t Value::unsignedIntegerValue(std::uint64_t fallback) const {
  if (auto u = std::get_if<std::uint64_t>(&v_)) return *u;
  // Reals are handled here because going through integerValue would cap them at INT64_MAX. The
  // negated test sends NaN as well as negatives to 0.
  if (type() == Type::Real) {
    double d = std::get<double>(v_);
    if (!(d > 0)) return 0;
    return d >= 18446744073709551615.0 ? UINT64_MAX : std::uint64_t(d);
  }
  std::int64_t i = integerValue(std::int64_t(fallback));
  return i < 0 ? 0 : std::uint64_t(i);
}

double Value::doubleValue(double fallback) const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return double(wideInteger(v_));
    case Type::Real: return std::get<double>(v_);
    case Type::String: {
      const std::string& s = std::get<std::string>(v_);
      char* end = nullptr;
      double v = std::strtod(s.c_str(), &end);
      return end == s.c_str() ? 0 : v;
    }
    default: return fallback;
  }
}

std::string Value::stringValue(const std::string& fallback) const {
  switch (type()) {
    case Type::String: return std::get<std::string>(v_);
    case Type::Bool: return std::get<bool>(v_) ? "1" : "0";
    case Type::Integer:
      return isLargeUnsigned() ? std::to_string(std::get<std::uint64_t>(v_)) : std::to_string(std::get<std::int64_t>(v_));
    case Type::Real: return formatNumber(std::get<double>(v_));
    default: return fallback;
  }
}

const std::shared_ptr<Object>& Value::object() const {
  static const std::shared_ptr<Object> none;
  auto o = std::get_if<std::shared_ptr<Object>>(&v_);
  return o ? *o : none;
}

const Value& Value::null() {
  static const Value n;
  return n;
}

// An absent key, or a value that is not a dictionary, yields the shared null, so a["x"]["y"] needs
// no checks in between. A hit refers into the dictionary and lasts only as long as that entry.
const Value& Value::operator[](const Key& key) const {
  if (auto d = dictionary()) {
    auto it = d->find(key);
    if (it != d->end()) return it->second;
  }
  return null();
}

const Value& Value::at(std::size_t index) const {
  if (auto a = array())
    if (index < a->size()) return (*a)[index];
  return null();
}

// Counts elements, entries or bytes. Strings report 0, as scalars do.
std::size_t Value::count() const {
  if (auto a = array()) return a->size();
  if (auto d = dictionary()) return d->size();
  if (auto d = data()) return d->size();
  return 0;
}

bool Value::contains(const Key& key) const {
  auto d = dictionary();
  return d && d->count(key);
}

bool operator==(const Value& a, const Value& b) {
  using T = Value::Type;
  T ta = a.type(), tb = b.type();
  // Integers and reals form one numeric family, so 1 equals 1.0. Bool stays outside it, which
  // makes true and 1 unequal.
  bool na = ta == T::Integer || ta == T::Real, nb = tb == T::Integer || tb == T::Real;
  if (na && nb) {
    if (ta == T::Integer && tb == T::Integer) return wideInteger(a.v_) == wideInteger(b.v_);
    long double x = ta == T::Integer ? (long double)wideInteger(a.v_) : std::get<double>(a.v_);
    long double y = tb == T::Integer ? (long double)wideInteger(b.v_) : std::get<double>(b.v_);
    return x == y;
  }
  if (ta != tb) return false;
  if (ta == T::Object) {
    const auto& x = a.object();
    const auto& y = b.object();
    // Identity is tested first, which spares the isEqual call when both sides share one object.
    return x == y || x->isEqual(*y);
  }
  return a.v_ == b.v_;
}

// Containers are rebuilt level by level, while scalars, strings, data and dates are plainly
// copied.
Value Value::deepCopy() const {
  switch (type()) {
    case Type::Array: {
      Array out;
      out.reserve(array()->size());
      for (const auto& v : *array()) out.push_back(v.deepCopy());
      return out;
    }
    case Type::Dictionary: {
      Dictionary out;
      for (const auto& [k, v] : *dictionary()) out.emplace(k, v.deepCopy());
      return out;
    }
    case Type::Object: {
      auto c = object()->copy();
      // An object whose copy() returns null is shared between the original and the result, so the
      // copy is only as deep as its objects permit.
      return c ? Value(c) : *this;
    }
    default: return *this;
  }
}

namespace {

std::string quoted(const std::string& s) {
  // Unquoted when it is a plain word, as the OpenStep form writes it.
  bool plain = !s.empty();
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '_' || c == '.' || c == '$' || c == '/' || c == ':' || c == '-')) plain = false;
  if (plain) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// Appends to out and recurses once per nesting level. The caller has already written the
// indentation before the value, so pad serves only the inner lines and the closing bracket.
void describe(const Value& v, std::string& out, int indent) {
  std::string pad(indent * 4, ' ');
  switch (v.type()) {
    case Value::Type::Null: out += "<null>"; break;
    case Value::Type::Bool: out += v.boolValue() ? "1" : "0"; break;
    case Value::Type::Integer:
    case Value::Type::Real: out += v.stringValue(); break;
    case Value::Type::String: out += quoted(*v.string()); break;
    case Value::Type::Data: {
      out += "<";
      const Data& d = *v.data();
      static const char* hex = "0123456789abcdef";
      for (std::size_t i = 0; i < d.size(); ++i) {
        // Bytes are grouped in fours: 1, 2, 3, 4, 5 prints as 01020304 05.
        if (i && i % 4 == 0) out += ' ';
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
      }
      out += ">";
      break;
    }
    case Value::Type::Date: {
      auto c = v.date()->calendar();
      if (!c) {
        out += "<invalid date>";
        break;
      }
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d:%02d +0000", (long long)c->year, c->month, c->day,
                    c->hour, c->minute, c->second);
      out += buf;
      break;
    }
    case Value::Type::Array: {
      out += "(\n";
      const Array& a = *v.array();
      for (std::size_t i = 0; i < a.size(); ++i) {
        out += pad + "    ";
        describe(a[i], out, indent + 1);
        out += i + 1 < a.size() ? ",\n" : "\n";
      }
      out += pad + ")";
      break;
    }
    case Value::Type::Dictionary: {
      out += "{\n";
      for (const auto& [k, e] : *v.dictionary()) {
        out += pad + "    " + (k.isString() ? quoted(k.string()) : k.description()) + " = ";
        describe(e, out, indent + 1);
        out += ";\n";
      }
      out += pad + "}";
      break;
    }
    case Value::Type::Object: out += v.object()->description(); break;
  }
}

}  // namespace

std::string Value::description() const {
  std::string out;
  describe(*this, out, 0);
  return out;
}

// ---- Object

Object::~Object() = default;

// Ordered from the most derived class to the root. Subclasses with intermediate bases override
// this to list them.
std::vector<std::string> Object::classHierarchy() const {
  std::string n = className();
  if (n == "NSObject") return {n};
  return {n, "NSObject"};
}

std::string Object::description() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", static_cast<const void*>(this));
  std::string s = "<";
  s.append(className()).append(": ").append(buf).append(">");
  return s;
}

// Coding is opt-in: a class that does not override this makes archiving fail with an error naming
// the class.
void Object::encodeWithCoder(Coder& coder) const {
  throw ArchiveError("class " + className() + " does not support coding", NSPropertyListWriteInvalidError);
}

}  // namespace fnd
