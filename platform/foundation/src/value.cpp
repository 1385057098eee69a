#include "foundation/value.h"

#include <chrono>
#include <cmath>

#include "foundation/archive.h"
#include "foundation/error.h"
#include "foundation/geometry.h"

namespace fnd {

Date Date::now() {
  using namespace std::chrono;
  double unix = duration<double>(system_clock::now().time_since_epoch()).count();
  return fromUnix(unix);
}

// ---- Key

const std::string& Key::string() const {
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
  if (o) v_ = std::move(o);
}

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

bool Value::boolValue(bool fallback) const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_);
    case Type::Integer: return std::get<std::int64_t>(v_) != 0;
    case Type::Real: return std::get<double>(v_) != 0;
    case Type::String: {
      // NSString boolValue: leading "Y", "y", "T", "t" or a non-zero digit.
      const std::string& s = std::get<std::string>(v_);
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

std::int64_t Value::integerValue(std::int64_t fallback) const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return std::get<std::int64_t>(v_);
    case Type::Real: {
      double d = std::get<double>(v_);
      if (std::isnan(d)) return 0;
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

double Value::doubleValue(double fallback) const {
  switch (type()) {
    case Type::Bool: return std::get<bool>(v_) ? 1 : 0;
    case Type::Integer: return double(std::get<std::int64_t>(v_));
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
    case Type::Integer: return std::to_string(std::get<std::int64_t>(v_));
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
  bool na = ta == T::Integer || ta == T::Real, nb = tb == T::Integer || tb == T::Real;
  if (na && nb) {
    if (ta == T::Integer && tb == T::Integer) return std::get<std::int64_t>(a.v_) == std::get<std::int64_t>(b.v_);
    long double x = ta == T::Integer ? (long double)std::get<std::int64_t>(a.v_) : std::get<double>(a.v_);
    long double y = tb == T::Integer ? (long double)std::get<std::int64_t>(b.v_) : std::get<double>(b.v_);
    return x == y;
  }
  if (ta != tb) return false;
  if (ta == T::Object) {
    const auto& x = a.object();
    const auto& y = b.object();
    return x == y || x->isEqual(*y);
  }
  return a.v_ == b.v_;
}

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
        if (i && i % 4 == 0) out += ' ';
        out += hex[d[i] >> 4];
        out += hex[d[i] & 15];
      }
      out += ">";
      break;
    }
    case Value::Type::Date: {
      char buf[64];
      std::time_t t = std::time_t(std::floor(v.date()->unixTime()));
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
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

void Object::encodeWithCoder(Coder& coder) const {
  throw ArchiveError("class " + className() + " does not support coding", NSPropertyListWriteInvalidError);
}

}  // namespace fnd
