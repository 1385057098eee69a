/*
 * Flattens a graph of Values and Objects into a table of records that refer to each other by
 * index, stores it as a property list, and rebuilds the graph from such a table. Writer fills the
 * table and Reader walks it; the keyed and the sequential coders share both and plug in callbacks
 * for an object's own fields. An object's encodeWithCoder or initWithCoder calls back into the
 * same coder, so each coder keeps a stack of frames whose last entry is the record in progress.
 * Errors are thrown; the static one-call functions turn them into an Error and an empty result.
 */
#include "foundation/archive.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "foundation/process.h"

namespace fnd {

// ---- registry

ClassRegistry::ClassRegistry() = default;

ClassRegistry& ClassRegistry::shared() {
  static ClassRegistry r;
  return r;
}

void ClassRegistry::registerClass(const std::string& name, ClassFactory factory) {
  std::lock_guard<std::mutex> g(mutex_);
  // Registering a name again replaces its earlier factory.
  factories_[name] = std::move(factory);
}

bool ClassRegistry::isRegistered(const std::string& name) const {
  std::lock_guard<std::mutex> g(mutex_);
  return factories_.count(name) != 0;
}

// Answers null for an unknown name and for an empty factory; the unarchivers decode such an object
// as null.
std::shared_ptr<Object> ClassRegistry::make(const std::string& name) const {
  ClassFactory f;
  {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = factories_.find(name);
    if (it == factories_.end()) return nullptr;
    // The factory is copied out so that it runs after the lock is released. A factory that used
    // the registry itself would otherwise block on the mutex its own thread holds.
    f = it->second;
  }
  return f ? f() : nullptr;
}

std::vector<std::string> ClassRegistry::classNames() const {
  std::lock_guard<std::mutex> g(mutex_);
  std::vector<std::string> out;
  for (const auto& [k, v] : factories_) out.push_back(k);
  return out;
}

// ---- Coder defaults: every call unsupported unless a subclass provides it

Coder::~Coder() = default;

// Must not return: the value-returning defaults below have no return statement and rely on this
// throw.
void Coder::unsupported(const char* what) const {
  throw ArchiveError(std::string(what) + " is not supported by this coder");
}

void Coder::requireKeyedCoding(const std::string& className) const {
  if (!allowsKeyedCoding()) throw ArchiveError(className + " only supports keyed coding");
}

void Coder::encodeObject(const Value&, const std::string&) { unsupported("encodeObject:forKey:"); }
void Coder::encodeBool(bool, const std::string&) { unsupported("encodeBool:forKey:"); }
void Coder::encodeInt32(std::int32_t, const std::string&) { unsupported("encodeInt32:forKey:"); }
void Coder::encodeInt64(std::int64_t, const std::string&) { unsupported("encodeInt64:forKey:"); }
void Coder::encodeFloat(float, const std::string&) { unsupported("encodeFloat:forKey:"); }
void Coder::encodeDouble(double, const std::string&) { unsupported("encodeDouble:forKey:"); }
void Coder::encodeBytes(const void*, std::size_t, const std::string&) { unsupported("encodeBytes:length:forKey:"); }
// Points, sizes and rects travel as text, so encodeText is the one method a coder needs for all
// three.
void Coder::encodePoint(Point p, const std::string& key) { encodeText(stringFromPoint(p), key); }
void Coder::encodeSize(Size s, const std::string& key) { encodeText(stringFromSize(s), key); }
void Coder::encodeRect(const Rect& r, const std::string& key) { encodeText(stringFromRect(r), key); }

bool Coder::containsValueForKey(const std::string&) const { unsupported("containsValueForKey:"); }
Value Coder::decodeObjectForKey(const std::string&) { unsupported("decodeObjectForKey:"); }
// Forwards a one-element set, so a subclass has to provide just the set form.
Value Coder::decodeObjectOfClass(const std::string& className, const std::string& key) {
  return decodeObjectOfClasses(ClassSet{className}, key);
}
Value Coder::decodeObjectOfClasses(const ClassSet&, const std::string&) {
  unsupported("decodeObjectOfClasses:forKey:");
}
// An absent key and a value of another type both give an empty string, whereas the point, size and
// rect readers below throw on a wrong type.
std::string Coder::decodeStringForKey(const std::string& key) {
  Value v = decodeObjectForKey(key);
  return v.isString() ? *v.string() : std::string();
}
bool Coder::decodeBoolForKey(const std::string&) { unsupported("decodeBoolForKey:"); }
std::int32_t Coder::decodeInt32ForKey(const std::string&) { unsupported("decodeInt32ForKey:"); }
std::int64_t Coder::decodeInt64ForKey(const std::string&) { unsupported("decodeInt64ForKey:"); }
float Coder::decodeFloatForKey(const std::string&) { unsupported("decodeFloatForKey:"); }
double Coder::decodeDoubleForKey(const std::string&) { unsupported("decodeDoubleForKey:"); }
Data Coder::decodeBytesForKey(const std::string&) { unsupported("decodeBytesForKey:returnedLength:"); }
// Null, which covers an absent key in the keyed coder, gives a default Point; other non-text
// values throw. This works with encodePoint because KeyedUnarchiver answers a string stored inline
// as it is.
Point Coder::decodePointForKey(const std::string& key) {
  Value v = decodeObjectForKey(key);
  if (v.isNull()) return {};
  if (!v.isString()) throw ArchiveError("value for key " + key + " is not a point");
  return pointFromString(*v.string());
}
Size Coder::decodeSizeForKey(const std::string& key) {
  Value v = decodeObjectForKey(key);
  if (v.isNull()) return {};
  if (!v.isString()) throw ArchiveError("value for key " + key + " is not a size");
  return sizeFromString(*v.string());
}
Rect Coder::decodeRectForKey(const std::string& key) {
  Value v = decodeObjectForKey(key);
  if (v.isNull()) return {};
  if (!v.isString()) throw ArchiveError("value for key " + key + " is not a rect");
  return rectFromString(*v.string());
}
void Coder::encodeValueOfObjCType(const char*, const void*) { unsupported("encodeValueOfObjCType:at:"); }
void Coder::decodeValueOfObjCType(const char*, void*) { unsupported("decodeValueOfObjCType:at:"); }
void Coder::encodeBytes(const void*, std::size_t) { unsupported("encodeBytes:length:"); }
Data Coder::decodeBytes() { unsupported("decodeBytesWithReturnedLength:"); }
void Coder::encodeObject(const Value&) { unsupported("encodeObject:"); }
Value Coder::decodeObject() { unsupported("decodeObject"); }

namespace {

// A reference is a dictionary with this single key: {"CF$UID": 5} stands for record 5 of
// "$objects".
const char* const kUID = "CF$UID";

Value uidValue(std::int64_t n) {
  Dictionary d;
  d[Key(kUID)] = Value(n);
  return Value(std::move(d));
}

// The UID a value holds, or -1.
std::int64_t uidOf(const Value& v) {
  // Exactly one entry is required, so a dictionary that has this key among others is not taken for
  // a reference. A negative number counts as no reference either.
  const Dictionary* d = v.dictionary();
  if (!d || d->size() != 1) return -1;
  auto it = d->begin();
  if (!it->first.isString() || it->first.string() != kUID || !it->second.isInteger()) return -1;
  return it->second.integerValue() >= 0 ? it->second.integerValue() : -1;
}

// Keys beginning with "$" are the archive's own; callers' keys that do are escaped with another "$".
std::string escapeKey(const std::string& k) { return !k.empty() && k[0] == '$' ? "$" + k : k; }

// All of these decode to a plain Array: the stored order is kept, duplicates are not removed and
// the kind of collection is not remembered.
bool isArrayClass(const std::string& n) {
  return n == "NSArray" || n == "NSMutableArray" || n == "NSSet" || n == "NSMutableSet" || n == "NSOrderedSet" ||
         n == "NSMutableOrderedSet";
}
bool isDictionaryClass(const std::string& n) { return n == "NSDictionary" || n == "NSMutableDictionary"; }

// One element of an unkeyed type string: its code and repeat count ("[9d]" → 'd' × 9).
struct TypeCode {
  // For an array this is the code of one element.
  char code;
  std::size_t count;
};

// For "[9d]" strtoul reads 9 and stops at 'd', the character after it is ']', and the result is
// {'d', 9}. A plain "d" gives {'d', 1}.
TypeCode parseType(const char* type) {
  if (!type || !*type) throw ArchiveError("empty type encoding");
  if (type[0] == '[') {
    char* end = nullptr;
    unsigned long n = std::strtoul(type + 1, &end, 10);
    // The order of the tests matters: *end is checked before end[1], so "[9" stops at the
    // terminator. Counts run from 1 to 1048576; "[d]" yields 0 and is refused.
    if (!end || !*end || end[1] != ']' || n == 0 || n > 1u << 20)
      throw ArchiveError(std::string("unsupported type encoding ") + type);
    return {*end, n};
  }
  // One call handles one element, so a string of several codes such as "ii" is refused.
  if (type[1] != 0) throw ArchiveError(std::string("unsupported type encoding ") + type);
  return {type[0], 1};
}

// Bytes one element takes in the caller's memory, used as the stride through arrays. It must agree
// with the widths copied in scalarValue and storeScalar; the two long codes follow the platform.
std::size_t typeSize(char c) {
  switch (c) {
    case 'c':
    case 'C':
    case 'B': return 1;
    case 's':
    case 'S': return 2;
    case 'i':
    case 'I':
    case 'f': return 4;
    case 'l':
    case 'L': return sizeof(long);
    case 'q':
    case 'Q':
    case 'd': return 8;
    default: throw ArchiveError(std::string("unsupported type code ") + c);
  }
}

// Scalar at address (of code c) as a value.
Value scalarValue(char c, const void* p) {
  // Bytes are copied with memcpy, so the address needs no particular alignment. The width is not
  // recorded: integer codes become 64-bit integers, and the reading side names its own type and
  // has storeScalar check the fit.
  switch (c) {
    case 'c': {
      std::int8_t v;
      std::memcpy(&v, p, 1);
      return Value(int(v));
    }
    case 'C': {
      std::uint8_t v;
      std::memcpy(&v, p, 1);
      return Value(int(v));
    }
    case 'B': {
      bool v;
      std::memcpy(&v, p, 1);
      return Value(v);
    }
    case 's': {
      std::int16_t v;
      std::memcpy(&v, p, 2);
      return Value(int(v));
    }
    case 'S': {
      std::uint16_t v;
      std::memcpy(&v, p, 2);
      return Value(int(v));
    }
    case 'i': {
      std::int32_t v;
      std::memcpy(&v, p, 4);
      return Value(v);
    }
    case 'I': {
      std::uint32_t v;
      std::memcpy(&v, p, 4);
      return Value(std::int64_t(v));
    }
    case 'l': {
      long v;
      std::memcpy(&v, p, sizeof v);
      return Value(std::int64_t(v));
    }
    case 'L': {
      unsigned long v;
      std::memcpy(&v, p, sizeof v);
      return Value(std::int64_t(v));
    }
    case 'q': {
      std::int64_t v;
      std::memcpy(&v, p, 8);
      return Value(v);
    }
    case 'Q': {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      // The cast keeps the bits, so 2^64 - 1 is stored as -1; storeScalar converts -1 back to 2^64
      // - 1.
      return Value(std::int64_t(v));
    }
    case 'f': {
      float v;
      std::memcpy(&v, p, 4);
      // Every float is exact as a double, so narrowing it again on reading restores the same
      // number.
      return Value(double(v));
    }
    case 'd': {
      double v;
      std::memcpy(&v, p, 8);
      return Value(v);
    }
    default: throw ArchiveError(std::string("unsupported type code ") + c);
  }
}

// T decides how many bytes are written, which is why callers cast first: passing integerValue()
// uncast for code 'c' would write eight bytes into a one-byte slot.
template <class T>
void put(void* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The counterpart of scalarValue: converts v to the width of c and writes it at p. Booleans count
// as numbers here, null does not.
void storeScalar(char c, const Value& v, void* p) {
  if (!v.isNumber()) throw ArchiveError(std::string("value for type ") + c + " is not a number");
  // long double represents all the limits passed below exactly. The negated test also refuses NaN,
  // and a large unsigned integer reads as INT64_MAX, which is above every one of these limits.
  auto range = [&](long double lo, long double hi) {
    long double x = v.isReal() ? (long double)v.doubleValue() : (long double)v.integerValue();
    if (!(x >= lo && x <= hi)) throw ArchiveError(std::string("value out of range for type ") + c);
  };
  switch (c) {
    case 'c':
      range(-128, 127);
      put(p, std::int8_t(v.integerValue()));
      break;
    case 'C':
      range(0, 255);
      put(p, std::uint8_t(v.integerValue()));
      break;
    case 'B': put(p, v.boolValue()); break;
    case 's':
      range(-32768, 32767);
      put(p, std::int16_t(v.integerValue()));
      break;
    case 'S':
      range(0, 65535);
      put(p, std::uint16_t(v.integerValue()));
      break;
    case 'i':
      range(INT32_MIN, INT32_MAX);
      put(p, std::int32_t(v.integerValue()));
      break;
    case 'I':
      range(0, UINT32_MAX);
      put(p, std::uint32_t(v.integerValue()));
      break;
    case 'l': put(p, long(v.integerValue())); break;
    case 'L':
      // integerValue would clamp a value above INT64_MAX, so such a value is read unsigned; a
      // negative one regains its unsigned meaning through the cast.
      put(p, (unsigned long)(v.isLargeUnsigned() ? v.unsignedIntegerValue() : std::uint64_t(v.integerValue())));
      break;
    case 'q': put(p, std::int64_t(v.integerValue())); break;
    // Stored files hold these as signed bits; a value read from elsewhere may be a large unsigned one.
    case 'Q': put(p, v.isLargeUnsigned() ? v.unsignedIntegerValue() : std::uint64_t(v.integerValue())); break;
    case 'f': put(p, float(v.doubleValue())); break;
    case 'd': put(p, v.doubleValue()); break;
    default: throw ArchiveError(std::string("unsupported type code ") + c);
  }
}

// Decodes an unkeyed type string into caller memory, shared by both unarchivers: `next` yields
// the following stored value, `object` decodes one object.
template <class Next, class Obj>
void decodeTyped(const char* type, void* address, Next next, Obj object) {
  TypeCode t = parseType(type);
  // The address must hold a constructed Value, because the result is assigned to it rather than
  // built in raw memory.
  if (t.code == '@') {
    if (t.count != 1) throw ArchiveError("arrays of objects are not supported");
    *static_cast<Value*>(address) = object();
    return;
  }
  // The encoders store a C string as a reference to a string record, so it can be read back with
  // '@'.
  if (t.code == '*') throw ArchiveError("C strings cannot be decoded into caller memory");
  std::size_t sz = typeSize(t.code);
  // "[3i]" takes the next three stored values and writes them at offsets 0, 4 and 8. If a later
  // one throws, the earlier elements have already been written.
  for (std::size_t i = 0; i < t.count; ++i) storeScalar(t.code, next(), static_cast<char*>(address) + i * sz);
}

// ---- writing: the object table shared by the keyed and the sequential coder

struct Writer {
  // Slot 0 is taken from the start, so uid 0 means null and real records begin at 1.
  Array objects{Value("$null")};
  // Class name to its record, so that a class is described once however many instances there are.
  std::map<std::string, std::int64_t> classUids;
  // Keyed by address: a shared object gets one record, and a reference back to an object in
  // progress finds its slot.
  std::map<const Object*, std::int64_t> objectUids;
  // Equal strings share one record; numbers and data do not.
  std::map<std::string, std::int64_t> stringUids;
  std::vector<std::shared_ptr<Object>> keepAlive;  // substituted objects must outlive the map
  // Set by the owning coder. It fills objects[slot], which is already an empty dictionary when it
  // is called.
  std::function<void(const Object&, std::size_t slot)> encodeBody;
  // May be left empty, as the sequential coder does; objects are then encoded as they are.
  std::function<Value(const Value&)> substitute;
  // Borrowed from the archiver, and may be null.
  const std::map<std::string, std::string>* classNameMap = nullptr;
  int depth = 0;

  // Answers the uid of the new record. The push can move the whole table, so references to records
  // must not be held across it; keep the slot number instead.
  std::int64_t append(Value v) {
    objects.push_back(std::move(v));
    return std::int64_t(objects.size() - 1);
  }

  // The lookup is by name alone, so the hierarchy given at the first call is the one recorded.
  std::int64_t classUid(const std::string& name, std::vector<std::string> hierarchy) {
    auto it = classUids.find(name);
    if (it != classUids.end()) return it->second;
    // Makes sure the chain starts with the class itself, as it may not when name has been mapped.
    if (hierarchy.empty() || hierarchy[0] != name) hierarchy.insert(hierarchy.begin(), name);
    Array chain;
    for (auto& h : hierarchy) chain.push_back(Value(h));
    Dictionary d;
    d[Key("$classname")] = Value(name);
    d[Key("$classes")] = Value(std::move(chain));
    std::int64_t u = append(Value(std::move(d)));
    classUids[name] = u;
    return u;
  }

  std::int64_t builtinClass(const std::string& name) { return classUid(name, {name, "NSObject"}); }

  // Answers the uid of in, adding records as needed. It recurses through containers directly and
  // through objects by way of encodeBody, which calls the coder and so comes back here.
  std::int64_t encode(const Value& in) {
    if (++depth > kMaxArchiveDepth)
      throw ArchiveError("object graph nested too deeply", NSPropertyListWriteInvalidError);
    // Restores the depth on every way out, including exceptions from nested values.
    struct Guard {
      int& d;
      ~Guard() { --d; }
    } guard{depth};
    // The substitution is asked for before the table lookup, so each reference to an object is
    // offered again and sharing is decided on the replacement. The replacement may be of any type,
    // since the switch below works on it. v refers to one or the other, which avoids copying a
    // whole container.
    Value sv = substitute && in.isObject() ? substitute(in) : Value();
    const Value& v = substitute && in.isObject() ? sv : in;
    switch (v.type()) {
      case Value::Type::Null: return 0;
      case Value::Type::String: {
        auto it = stringUids.find(*v.string());
        if (it != stringUids.end()) return it->second;
        std::int64_t u = append(v);
        stringUids[*v.string()] = u;
        return u;
      }
      case Value::Type::Bool:
      case Value::Type::Integer:
      case Value::Type::Real:
      case Value::Type::Data: return append(v);
      case Value::Type::Date: {
        // A date is a record of its own. As the first thing in an archive it puts the class record
        // in slot 1 and the date in slot 2.
        Dictionary d;
        d[Key("NS.time")] = Value(v.date()->sinceReferenceDate);
        d[Key("$class")] = uidValue(builtinClass("NSDate"));
        return append(Value(std::move(d)));
      }
      case Value::Type::Array: {
        // The slot is reserved before the elements are encoded. For ["a", "a"] as the first value,
        // the array takes slot 1, the string slot 2, the class slot 3, and the references are 2
        // and 2.
        std::int64_t slot = append(Value(Dictionary{}));
        Array refs;
        refs.reserve(v.array()->size());
        for (const auto& e : *v.array()) refs.push_back(uidValue(encode(e)));
        Dictionary d;
        d[Key("NS.objects")] = Value(std::move(refs));
        d[Key("$class")] = uidValue(builtinClass("NSArray"));
        // Written by index, because encoding the elements may have moved the table.
        objects[std::size_t(slot)] = Value(std::move(d));
        return slot;
      }
      case Value::Type::Dictionary: {
        std::int64_t slot = append(Value(Dictionary{}));
        Array keys, vals;
        // Keys become records too, and NS.keys and NS.objects are matched by position, so both
        // lists must grow together.
        for (const auto& [k, e] : *v.dictionary()) {
          keys.push_back(uidValue(encode(k.toValue())));
          vals.push_back(uidValue(encode(e)));
        }
        Dictionary d;
        d[Key("NS.keys")] = Value(std::move(keys));
        d[Key("NS.objects")] = Value(std::move(vals));
        d[Key("$class")] = uidValue(builtinClass("NSDictionary"));
        objects[std::size_t(slot)] = Value(std::move(d));
        return slot;
      }
      case Value::Type::Object: {
        const auto& obj = v.object();
        auto it = objectUids.find(obj.get());
        // Also found while the object is still being encoded: a cycle ends here with the uid of
        // the unfinished record.
        if (it != objectUids.end()) return it->second;
        // The replacement may have no other owner. If it were freed, a later object at the same
        // address would be mistaken for it in objectUids.
        if (&v == &sv) keepAlive.push_back(obj);
        std::int64_t slot = append(Value(Dictionary{}));
        // Must be set before encodeBody, or an object that reaches itself through its members
        // would recurse up to the depth limit.
        objectUids[obj.get()] = slot;
        encodeBody(*obj, std::size_t(slot));
        std::string name = obj->className();
        std::vector<std::string> chain = obj->classHierarchy();
        // With "A" mapped to "B", the record is named "B" and its chain reads "B", "A", then the
        // superclasses, so the real class can still be seen.
        if (classNameMap) {
          auto m = classNameMap->find(name);
          if (m != classNameMap->end()) {
            name = m->second;
            chain.insert(chain.begin(), name);
          }
        }
        std::int64_t cls = classUid(name, chain);
        // Added after the body, and the record is looked up again since both the body and classUid
        // may have appended.
        objects[std::size_t(slot)].dictionary()->insert_or_assign(Key("$class"), uidValue(cls));
        return slot;
      }
    }
    return 0;
  }
};

// ---- reading

struct ClassInfo {
  std::string name;
  // Most derived first; classOf fills it with at least the name itself.
  std::vector<std::string> chain;
};

// Rebuilds values depth first. A container is cached when complete, but an object is cached before
// its members are read; hence cycles through objects resolve and cycles through containers alone
// are refused.
struct Reader {
  // Points into the archive held by the owning coder, which must stay unchanged while the reader
  // is in use.
  const Array* objects = nullptr;
  std::vector<std::uint8_t> state;  // 0 unseen, 1 decoding, 2 decoded
  // The decoded value and the number of values it counts for, which is charged again at each
  // reuse.
  std::unordered_map<std::int64_t, std::pair<Value, std::uint64_t>> cache;
  std::uint64_t produced = 0, limit = 0;
  int depth = 0;
  // Makes and fills a registered object: answers null to drop it. The reader has already cached
  // nothing for the uid; fill must call remember() before decoding members so cycles resolve.
  std::function<Value(std::int64_t uid, const Dictionary& body, const ClassInfo& cls, const ClassSet* allowed)>
      makeObject;

  void init(const Array* objs) {
    objects = objs;
    state.assign(objs->size(), 0);
    // At least 262144 values are allowed, and eight per record once there are more than 32768
    // records: 100000 records allow 800000.
    limit = std::max<std::uint64_t>(1u << 18, 8 * objs->size());
  }

  // Containers are copied by value, so a small file can expand enormously: if each of six arrays
  // lists the next one ten times, about a million values result. The total runs over the reader's
  // whole life and is not reset between decodes.
  void charge(std::uint64_t n) {
    produced += n;
    if (produced > limit) throw ArchiveError("archive expands beyond its limit");
  }

  void remember(std::int64_t uid, const Value& v, std::uint64_t size) { cache[uid] = {v, size}; }

  // Answers an index that is in range for the table, or throws; an inline value is refused as
  // well.
  std::int64_t uidFrom(const Value& v) const {
    std::int64_t u = uidOf(v);
    if (u < 0) throw ArchiveError("expected an object reference");
    if (std::uint64_t(u) >= objects->size()) throw ArchiveError("object reference out of range");
    return u;
  }

  ClassInfo classOf(const Value& ref) {
    std::int64_t cu = uidFrom(ref);
    // Lookups in a record that is not a dictionary give null, so a reference to the wrong kind of
    // record fails at the name test below.
    const Value& c = (*objects)[std::size_t(cu)];
    const Value& name = c["$classname"];
    if (!name.isString() || name.string()->empty()) throw ArchiveError("class record without a name");
    ClassInfo info{*name.string(), {}};
    if (const Array* a = c["$classes"].array())
      for (const auto& e : *a)
        if (e.isString()) info.chain.push_back(*e.string());
    if (info.chain.empty()) info.chain.push_back(info.name);
    return info;
  }

  // Counts a value and all it contains; dictionary keys are left out and an object counts as one.
  // [1, [2, 3]] gives 5: the outer array, the 1, the inner array and its two numbers.
  static std::uint64_t sizeOf(const Value& v) {
    std::uint64_t n = 1;
    if (auto a = v.array())
      for (const auto& e : *a) n += sizeOf(e);
    if (auto d = v.dictionary())
      for (const auto& [k, e] : *d) n += sizeOf(e);
    return n;
  }

  // Answers the value of a record. The allow-list is handed down unchanged to members and
  // consulted in makeObject; strings, numbers and containers decode whatever it holds.
  Value decode(std::int64_t uid, const ClassSet* allowed) {
    // Comes before everything else, so null needs no record and is not charged.
    if (uid == 0) return Value();
    if (std::uint64_t(uid) >= objects->size()) throw ArchiveError("object reference out of range");
    auto hit = cache.find(uid);
    if (hit != cache.end()) {
      // A repeated reference costs as much as the first result, because the copy takes that much
      // space again.
      charge(hit->second.second);
      return hit->second.first;
    }
    // In progress yet not cached means an unfinished container, such as an array in record 5 that
    // lists reference 5. Objects leave by the cache test above.
    if (state[std::size_t(uid)] == 1) throw ArchiveError("archive holds a reference cycle through a container");
    if (++depth > kMaxArchiveDepth) throw ArchiveError("archive nested too deeply");
    struct Guard {
      Reader& r;
      std::int64_t uid;
      ~Guard() {
        --r.depth;
        // After a failure the record goes back to unseen, so that a later attempt is not reported
        // as a cycle. On success the state is already 2.
        if (r.state[std::size_t(uid)] == 1) r.state[std::size_t(uid)] = 0;
      }
    } guard{*this, uid};
    state[std::size_t(uid)] = 1;

    const Value& o = (*objects)[std::size_t(uid)];
    Value out;
    switch (o.type()) {
      case Value::Type::String:
        // The text "$null" means null in whichever record it stands; out then keeps its null
        // value.
        if (*o.string() != "$null") out = o;
        break;
      case Value::Type::Bool:
      case Value::Type::Integer:
      case Value::Type::Real:
      case Value::Type::Data:
      case Value::Type::Date: out = o; break;
      case Value::Type::Dictionary: {
        const Dictionary& d = *o.dictionary();
        auto cit = d.find(Key("$class"));
        if (cit == d.end()) throw ArchiveError("object without a class");
        ClassInfo cls = classOf(cit->second);
        // The built-in names are matched before makeObject is reached, so neither a class mapping
        // nor a registered class can take them over.
        if (isArrayClass(cls.name)) {
          const Array* refs = o["NS.objects"].array();
          if (!refs) throw ArchiveError(cls.name + " without NS.objects");
          Array a;
          a.reserve(refs->size());
          for (const auto& r : *refs) a.push_back(decode(uidFrom(r), allowed));
          out = Value(std::move(a));
        } else if (isDictionaryClass(cls.name)) {
          const Array* keys = o["NS.keys"].array();
          const Array* vals = o["NS.objects"].array();
          // Keys and values belong together by position, so lists of different length cannot be
          // paired.
          if (!keys || !vals || keys->size() != vals->size()) throw ArchiveError(cls.name + " with mismatched keys");
          Dictionary dd;
          for (std::size_t i = 0; i < keys->size(); ++i) {
            Value k = decode(uidFrom((*keys)[i]), allowed);
            // Booleans become integer keys, so true and 1 are the same key, as are 5 and 5.0.
            // Where keys coincide, the last value wins.
            Key key;
            if (k.isString()) key = Key(*k.string());
            else if (k.isInteger() || k.isBool()) key = Key(k.integerValue());
            else if (k.isReal()) key = Key(k.doubleValue());
            else throw ArchiveError("dictionary key of type " + std::string(Value::typeName(k.type())));
            dd[key] = decode(uidFrom((*vals)[i]), allowed);
          }
          out = Value(std::move(dd));
        } else if (cls.name == "NSDate") {
          const Value& t = o["NS.time"];
          if (!t.isNumber()) throw ArchiveError("NSDate without NS.time");
          Date d{t.doubleValue()};
          // NaN or a date beyond years 1 to 9999 is no time any reader can show.
          if (!d.isValid()) throw ArchiveError("NSDate out of range: " + formatNumber(d.sinceReferenceDate));
          out = Value(d);
        } else if (cls.name == "NSString" || cls.name == "NSMutableString") {
          const Value& s = o["NS.string"];
          if (!s.isString()) throw ArchiveError(cls.name + " without NS.string");
          out = s;
        } else if (cls.name == "NSData" || cls.name == "NSMutableData") {
          const Value& s = o["NS.data"];
          if (!s.isData()) throw ArchiveError(cls.name + " without NS.data");
          out = s;
        } else if (cls.name == "NSNull") {
          out = Value();
        } else {
          // This may come back into decode for the object's members before it answers.
          Value made = makeObject(uid, d, cls, allowed);
          // makeObject caches registered objects itself; nulls (refused, unknown) are cached here.
          state[std::size_t(uid)] = 2;
          // With the null cached, further references to the same record do not ask again, so an
          // unknown class is logged once per record.
          if (!cache.count(uid)) remember(uid, made, 1);
          // The object's members are charged as they are decoded, so the object itself adds just
          // one.
          charge(1);
          return made;
        }
        break;
      }
      default: throw ArchiveError("unexpected " + std::string(Value::typeName(o.type())) + " in the object table");
    }
    std::uint64_t size = sizeOf(out);
    state[std::size_t(uid)] = 2;
    remember(uid, out, size);
    // Nested contents count again at each enclosing level: [1, [2, 3]] charges 3 for the numbers,
    // 3 for the inner array and 5 for the outer, 11 in all.
    charge(size);
    return out;
  }
};

std::optional<Value> parseArchive(const Data& data, Error* error) {
  return PropertyListSerialization::propertyListWithData(data, nullptr, error);
}

}  // namespace

// ---- KeyedArchiver

struct KeyedArchiver::Impl {
  Writer writer;
  // The values encoded outside any object; they become "$top".
  Dictionary top;
  struct Frame {
    std::size_t slot;  // SIZE_MAX: $top
    // Number of the next unkeyed value in this record, stored under "$0", "$1" and so on.
    int unkeyed = 0;
  };
  // The bottom frame is never popped, so back() is valid at all times.
  std::vector<Frame> frames{Frame{SIZE_MAX}};
  bool finished = false;
  Value archive;

  // The dictionary that receives fields now. The reference is good until the writer next appends,
  // so take it after encoding any nested value.
  Dictionary& current() {
    std::size_t slot = frames.back().slot;
    if (slot == SIZE_MAX) return top;
    return *writer.objects[slot].dictionary();
  }
  void check() {
    if (finished) throw ArchiveError("encoding after finishEncoding", NSPropertyListWriteInvalidError);
  }
  void set(const std::string& key, Value v) {
    check();
    // Escaping turns a caller's "$class" into "$$class", which keeps it apart from the record's
    // own entries and from unkeyed numbers. Using a key twice keeps the later value.
    current()[Key(escapeKey(key))] = std::move(v);
  }
  std::string nextUnkeyed() { return std::string("$").append(std::to_string(frames.back().unkeyed++)); }
};

KeyedArchiver::KeyedArchiver() : impl_(std::make_unique<Impl>()) {
  // The map is borrowed, so a change to it affects classes whose objects are encoded later.
  impl_->writer.classNameMap = &classNameMap_;
  impl_->writer.encodeBody = [this](const Object& obj, std::size_t slot) {
    // While this frame is on top, whatever the object encodes goes into its own record.
    impl_->frames.push_back(Impl::Frame{slot});
    try {
      obj.encodeWithCoder(*this);
    } catch (...) {
      // The frame is removed on failure too, so a caller that catches the exception continues in
      // its own record.
      impl_->frames.pop_back();
      throw;
    }
    impl_->frames.pop_back();
  };
  // The delegate is looked up at each call, so it may be set after construction.
  impl_->writer.substitute = [this](const Value& v) { return delegate_ ? delegate_->willEncodeObject(*this, v) : v; };
}

KeyedArchiver::~KeyedArchiver() = default;

void KeyedArchiver::encodeObject(const Value& object, const std::string& key) {
  // Checked before the writer is touched, because finishing moves the object table away.
  impl_->check();
  // Encoded before set looks up the current record, since nested values can move the table.
  std::int64_t u = impl_->writer.encode(object);
  impl_->set(key, uidValue(u));
}
// Text is stored inline in the record, not as a reference into the object table.
void KeyedArchiver::encodeText(const std::string& text, const std::string& key) { impl_->set(key, Value(text)); }
void KeyedArchiver::encodeBool(bool v, const std::string& key) { impl_->set(key, Value(v)); }
void KeyedArchiver::encodeInt32(std::int32_t v, const std::string& key) { impl_->set(key, Value(v)); }
void KeyedArchiver::encodeInt64(std::int64_t v, const std::string& key) { impl_->set(key, Value(v)); }
void KeyedArchiver::encodeFloat(float v, const std::string& key) { impl_->set(key, Value(double(v))); }
void KeyedArchiver::encodeDouble(double v, const std::string& key) { impl_->set(key, Value(v)); }
void KeyedArchiver::encodeBytes(const void* bytes, std::size_t length, const std::string& key) {
  auto p = static_cast<const std::uint8_t*>(bytes);
  // A null pointer gives empty data, whatever the length.
  impl_->set(key, Value(Data(p, p + (p ? length : 0))));
}

void KeyedArchiver::encodeValueOfObjCType(const char* type, const void* address) {
  impl_->check();
  TypeCode t = parseType(type);
  if (t.code == '@') {
    if (t.count != 1) throw ArchiveError("arrays of objects are not supported");
    encodeObject(*static_cast<const Value*>(address));
    return;
  }
  if (t.code == '*') {
    if (t.count != 1) throw ArchiveError("arrays of strings are not supported");
    const char* s = *static_cast<const char* const*>(address);
    // A null C string is stored as a reference to record 0 and so differs from an empty one.
    std::int64_t u = s ? impl_->writer.encode(Value(s)) : 0;
    impl_->current()[Key(impl_->nextUnkeyed())] = uidValue(u);
    return;
  }
  std::size_t sz = typeSize(t.code);
  // Each element takes its own number: "[3d]" in a fresh record fills "$0", "$1" and "$2", the
  // order in which decodeTyped asks for them.
  for (std::size_t i = 0; i < t.count; ++i)
    impl_->current()[Key(impl_->nextUnkeyed())] = scalarValue(t.code, static_cast<const char*>(address) + i * sz);
}

void KeyedArchiver::encodeBytes(const void* bytes, std::size_t length) {
  impl_->check();
  auto p = static_cast<const std::uint8_t*>(bytes);
  impl_->current()[Key(impl_->nextUnkeyed())] = Value(Data(p, p + (p ? length : 0)));
}

void KeyedArchiver::encodeObject(const Value& object) {
  impl_->check();
  // Nested objects number their values in frames of their own, so the count of this record goes up
  // by one however much the object holds.
  std::int64_t u = impl_->writer.encode(object);
  impl_->current()[Key(impl_->nextUnkeyed())] = uidValue(u);
}

// May be called repeatedly; the first call moves both tables into the archive, and encoding throws
// from then on.
void KeyedArchiver::finishEncoding() {
  if (impl_->finished) return;
  Dictionary a;
  a[Key("$archiver")] = Value("NSKeyedArchiver");
  a[Key("$version")] = Value(100000);
  a[Key("$top")] = Value(std::move(impl_->top));
  a[Key("$objects")] = Value(std::move(impl_->writer.objects));
  impl_->archive = Value(std::move(a));
  impl_->finished = true;
}

// Ends the encoding. The reference lives as long as the archiver.
const Value& KeyedArchiver::archiveValue() {
  finishEncoding();
  return impl_->archive;
}

Data KeyedArchiver::encodedData() {
  Error e;
  auto d = PropertyListSerialization::dataWithPropertyList(archiveValue(), format_, &e);
  if (!d) throw ArchiveError(e.localizedDescription(), NSPropertyListWriteInvalidError);
  return *d;
}

std::optional<Data> KeyedArchiver::archivedDataWithRootObject(const Value& root, Error* error) {
  try {
    KeyedArchiver a;
    a.encodeObject(root, "root");
    return a.encodedData();
  } catch (const Exception& e) {
    // An exception that carries an Error passes it on; otherwise one is made from its message.
    setError(error, e.error() ? e.error() : Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError, e.what()));
  } catch (const std::exception& e) {
    setError(error, Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError, e.what()));
  }
  return std::nullopt;
}

bool KeyedArchiver::archiveRootObject(const Value& root, const std::string& path, Error* error) {
  auto d = archivedDataWithRootObject(root, error);
  // Nothing is written unless encoding succeeded.
  return d && writeFileAtomically(path, *d, error);
}

// ---- KeyedUnarchiver

struct KeyedUnarchiver::Impl {
  // Owns the tree that the reader and the frames point into, so it must not be replaced after
  // construction.
  Value archive;
  Reader reader;
  struct Frame {
    const Dictionary* dict;
    int unkeyed = 0;
    const ClassSet* allowed;  // null: every registered class
  };
  std::vector<Frame> frames;
  // Held by pointer so that their addresses stay put when the vector grows; frames and running
  // decodes keep raw pointers to them.
  std::vector<std::unique_ptr<ClassSet>> sets;  // allow-lists of the decodes in progress
  const ClassSet* openAllowList(const ClassSet& top, bool secure);

  // Reads the innermost record and answers null for an absent key, which the typed readers turn
  // into their defaults.
  const Value& lookup(const std::string& key) const {
    const Dictionary* d = frames.back().dict;
    auto it = d->find(Key(escapeKey(key)));
    return it == d->end() ? Value::null() : it->second;
  }
  const Value& nextUnkeyed() {
    Frame& f = frames.back();
    // Built in the same way as by the archiver and not escaped, so values come back in the order
    // they were encoded.
    std::string k = std::string("$").append(std::to_string(f.unkeyed++));
    auto it = f.dict->find(Key(k));
    if (it == f.dict->end()) throw ArchiveError("no more unkeyed values to decode");
    return it->second;
  }
};

KeyedUnarchiver::KeyedUnarchiver(const Data& data)
    : KeyedUnarchiver([&] {
        Error e;
        auto v = parseArchive(data, &e);
        if (!v) throw ArchiveError("not a property list: " + e.localizedDescription());
        return *v;
      }()) {}

KeyedUnarchiver::KeyedUnarchiver(const Value& archive) : impl_(std::make_unique<Impl>()) {
  // Stored first: all pointers below are taken into this copy, as the argument may not outlive the
  // call.
  impl_->archive = archive;
  const Value& a = impl_->archive;
  if (!a.isDictionary()) throw ArchiveError("archive root is not a dictionary");
  const Array* objs = a["$objects"].array();
  const Dictionary* top = a["$top"].dictionary();
  if (!objs || !top) throw ArchiveError("archive lacks $objects or $top");
  const Value& ver = a["$version"];
  // A missing version is accepted; a different one is refused.
  if (!ver.isNull() && ver.integerValue() != 100000)
    throw ArchiveError("unsupported archive version " + ver.stringValue());
  impl_->reader.init(objs);
  impl_->frames.push_back(Impl::Frame{top, 0, nullptr});
  // Makes one registered object: settles the class name, checks it, creates the instance, caches
  // it, then lets it read its fields from a frame over its record. A class that cannot be used
  // gives null, so the rest of the archive still decodes.
  impl_->reader.makeObject = [this](std::int64_t uid, const Dictionary& body, const ClassInfo& cls,
                                    const ClassSet* allowed) -> Value {
    std::string name = cls.name;
    auto mapped = classMap_.find(name);
    if (mapped != classMap_.end()) name = mapped->second;
    auto& reg = ClassRegistry::shared();
    if (!reg.isRegistered(name)) {
      std::string sub =
          delegate_ ? delegate_->cannotDecodeObjectOfClassName(*this, cls.name, cls.chain) : std::string();
      // A replacement named by the delegate counts only if it is registered. Otherwise the name
      // from the archive, not the mapped one, is recorded.
      if (sub.empty() || !reg.isRegistered(sub)) {
        unknown_.push_back(cls.name);
        logMessage("cannot decode object of class (" + cls.name + "); decoded as nil");
        return Value();
      }
      name = sub;
    } else if (allowed && !allowed->count(name) && !allowed->count(cls.name)) {
      // The list may name either the mapped class or the one in the archive; neither was found.
      refused_.push_back(cls.name);
      logMessage("value of class (" + cls.name + ") is not among the allowed classes; decoded as nil");
      return Value();
    }
    std::shared_ptr<Object> obj = reg.make(name);
    if (!obj) return Value();
    // Cached before initWithCoder so that a member pointing back gets this same object, which at
    // that moment is only partly initialised.
    impl_->reader.remember(uid, Value(obj), 1);
    // The allow-list stays in the frame, where openAllowList finds it for plain decodes made by
    // the object.
    impl_->frames.push_back(Impl::Frame{&body, 0, allowed});
    // Removes the frame even when initWithCoder throws.
    struct Pop {
      std::vector<Impl::Frame>& f;
      ~Pop() { f.pop_back(); }
    } pop{impl_->frames};
    obj->initWithCoder(*this);
    Value result(obj);
    if (delegate_) {
      result = delegate_->didDecodeObject(*this, result);
      // References decoded from now on get the delegate's answer; members that pointed back during
      // initWithCoder keep the original object.
      impl_->reader.remember(uid, result, 1);
    }
    return result;
  };
}

KeyedUnarchiver::~KeyedUnarchiver() = default;

// A null that was encoded counts as present, because a reference to record 0 is stored for it.
bool KeyedUnarchiver::containsValueForKey(const std::string& key) const {
  const Dictionary* d = impl_->frames.back().dict;
  return d->count(Key(escapeKey(key))) != 0;
}

// Without secure coding every registered class is allowed. With it, a plain decodeObjectForKey
// allows the unarchiver's classes and those of every decodeObjectOfClasses in progress, so a
// class allowed by its container may decode its own members without naming them again.
const ClassSet* KeyedUnarchiver::Impl::openAllowList(const ClassSet& top, bool secure) {
  if (!secure) return nullptr;
  // If the unarchiver allows "B" and an enclosing object was decoded with "A" allowed, the new
  // list holds both.
  auto set = std::make_unique<ClassSet>(top);
  for (const auto& f : frames)
    if (f.allowed) set->insert(f.allowed->begin(), f.allowed->end());
  // The caller must pop this list when its decode ends, and only when the answer is not null.
  sets.push_back(std::move(set));
  return sets.back().get();
}

Value KeyedUnarchiver::decodeObjectForKey(const std::string& key) {
  const Value& v = impl_->lookup(key);
  if (v.isNull()) return Value();
  if (uidOf(v) < 0) {
    // A scalar stored inline: answer it as the object it stands for.
    if (v.isNumber() || v.isString() || v.isData()) return v;
    throw ArchiveError("value for key " + key + " is not an object reference");
  }
  std::int64_t uid = impl_->reader.uidFrom(v);
  const ClassSet* allowed = impl_->openAllowList(allowed_, secure_);
  // The list is dropped after decode has returned, when no frame that points to it is left.
  struct Pop {
    Impl& impl;
    bool on;
    ~Pop() {
      if (on) impl.sets.pop_back();
    }
  } pop{*impl_, allowed != nullptr};
  return impl_->reader.decode(uid, allowed);
}

Value KeyedUnarchiver::decodeObjectOfClasses(const ClassSet& classes, const std::string& key) {
  const Value& v = impl_->lookup(key);
  if (v.isNull()) return Value();
  if (uidOf(v) < 0) {
    if (v.isNumber() || v.isString() || v.isData()) return v;
    throw ArchiveError("value for key " + key + " is not an object reference");
  }
  // Here only the given classes count: neither the unarchiver's own nor those of enclosing decodes
  // are added, and they apply without secure coding too.
  impl_->sets.push_back(std::make_unique<ClassSet>(classes));
  struct Pop {
    std::vector<std::unique_ptr<ClassSet>>& s;
    ~Pop() { s.pop_back(); }
  } pop{impl_->sets};
  return impl_->reader.decode(impl_->reader.uidFrom(v), impl_->sets.back().get());
}

bool KeyedUnarchiver::decodeBoolForKey(const std::string& key) {
  const Value& v = impl_->lookup(key);
  if (v.isNull()) return false;
  // Integers are accepted for a boolean, but reals fall through to the error.
  if (v.isBool() || v.isInteger()) return v.boolValue();
  throw ArchiveError("value for key " + key + " is not a boolean");
}

std::int64_t KeyedUnarchiver::decodeInt64ForKey(const std::string& key) {
  const Value& v = impl_->lookup(key);
  if (v.isNull()) return 0;
  if (v.isLargeUnsigned()) throw ArchiveError("value for key " + key + " does not fit a 64-bit integer");
  if (v.isBool() || v.isInteger()) return v.integerValue();
  if (v.isReal()) {
    double d = v.doubleValue();
    // The upper bound is exclusive because 2^63 is exact as a double but one more than the largest
    // 64-bit integer. NaN fails both comparisons. What passes is truncated, so 2.9 gives 2.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
      throw ArchiveError("value for key " + key + " does not fit a 64-bit integer");
    return std::int64_t(d);
  }
  throw ArchiveError("value for key " + key + " is not an integer");
}

std::int32_t KeyedUnarchiver::decodeInt32ForKey(const std::string& key) {
  // Goes through the 64-bit reader for its type checks and defaults, then refuses what does not
  // fit, such as 3000000000.
  std::int64_t v = decodeInt64ForKey(key);
  if (v < INT32_MIN || v > INT32_MAX) throw ArchiveError("value for key " + key + " does not fit a 32-bit integer");
  return std::int32_t(v);
}

double KeyedUnarchiver::decodeDoubleForKey(const std::string& key) {
  const Value& v = impl_->lookup(key);
  if (v.isNull()) return 0;
  if (v.isNumber()) return v.doubleValue();
  throw ArchiveError("value for key " + key + " is not a number");
}

float KeyedUnarchiver::decodeFloatForKey(const std::string& key) { return float(decodeDoubleForKey(key)); }

Data KeyedUnarchiver::decodeBytesForKey(const std::string& key) {
  const Value& v = impl_->lookup(key);
  if (v.isNull()) return {};
  if (v.isData()) return *v.data();
  throw ArchiveError("value for key " + key + " is not data");
}

void KeyedUnarchiver::decodeValueOfObjCType(const char* type, void* address) {
  decodeTyped(
      type, address, [&]() -> const Value& { return impl_->nextUnkeyed(); }, [&] { return decodeObject(); });
}

Data KeyedUnarchiver::decodeBytes() {
  const Value& v = impl_->nextUnkeyed();
  if (!v.isData()) throw ArchiveError("unkeyed value is not data");
  return *v.data();
}

Value KeyedUnarchiver::decodeObject() {
  const Value& v = impl_->nextUnkeyed();
  // Unlike decodeObjectForKey, this takes references only, so a scalar stored unkeyed has to be
  // read by its type code.
  std::int64_t uid = impl_->reader.uidFrom(v);
  const ClassSet* allowed = impl_->openAllowList(allowed_, secure_);
  struct Pop {
    Impl& impl;
    bool on;
    ~Pop() {
      if (on) impl.sets.pop_back();
    }
  } pop{*impl_, allowed != nullptr};
  return impl_->reader.decode(uid, allowed);
}

Value KeyedUnarchiver::decodeRootObject() {
  // Looks in "$top", while the decode it calls reads the innermost frame, so this is for use
  // outside an object's initWithCoder.
  const Dictionary* top = impl_->frames.front().dict;
  if (top->count(Key("root"))) return decodeObjectForKey("root");
  // Without a "root" entry, a sole entry under another name serves as the root.
  if (top->size() == 1) return decodeObjectForKey(top->begin()->first.string());
  throw ArchiveError("archive has no root object");
}

Value KeyedUnarchiver::decodeRootObjectOfClasses(const ClassSet& classes) {
  const Dictionary* top = impl_->frames.front().dict;
  if (top->count(Key("root"))) return decodeObjectOfClasses(classes, "root");
  if (top->size() == 1) return decodeObjectOfClasses(classes, top->begin()->first.string());
  throw ArchiveError("archive has no root object");
}

namespace {
// Runs f and turns exceptions into an Error. A null answer can also be a valid result, so callers
// tell the two apart by the error.
template <class F>
Value guarded(Error* error, F&& f) {
  try {
    return f();
  } catch (const Exception& e) {
    setError(error, e.error() ? e.error() : Error::make(NSCocoaErrorDomain, NSCoderReadCorruptError, e.what()));
  } catch (const std::exception& e) {
    setError(error, Error::make(NSCocoaErrorDomain, NSCoderReadCorruptError, e.what()));
  }
  return Value();
}
}  // namespace

Value KeyedUnarchiver::unarchivedObjectOfClasses(const ClassSet& classes, const Data& data, Error* error,
                                                 KeyedUnarchiverDelegate* delegate) {
  return guarded(error, [&] {
    KeyedUnarchiver u(data);
    u.setDelegate(delegate);
    u.setRequiresSecureCoding(true);
    // Set on the unarchiver as well as passed for the root, so that plain decodes at the top level
    // follow the same list.
    u.setAllowedClasses(classes);
    return u.decodeRootObjectOfClasses(classes);
  });
}

Value KeyedUnarchiver::unarchivedObjectOfClass(const std::string& className, const Data& data, Error* error,
                                               KeyedUnarchiverDelegate* delegate) {
  return unarchivedObjectOfClasses(ClassSet{className}, data, error, delegate);
}

Value KeyedUnarchiver::unarchiveObjectWithData(const Data& data, Error* error, KeyedUnarchiverDelegate* delegate) {
  return guarded(error, [&] {
    // Secure coding is not switched on here, and no class list is given.
    KeyedUnarchiver u(data);
    u.setDelegate(delegate);
    return u.decodeRootObject();
  });
}

Value KeyedUnarchiver::unarchiveObjectWithFile(const std::string& path, Error* error,
                                               KeyedUnarchiverDelegate* delegate) {
  auto d = readPropertyListData(path, error);
  if (!d) return Value();
  return unarchiveObjectWithData(*d, error, delegate);
}

// ---- Archiver (sequential)

struct Archiver::Impl {
  Writer writer;
  // Values in order of encoding; the sequential format has no keys.
  Array top;
  // Slots of the objects being encoded; SIZE_MAX at the bottom stands for top.
  std::vector<std::size_t> frames{SIZE_MAX};

  // An object's values sit in the "$items" array of its record. As in the keyed coder, the
  // reference does not survive an append to the table.
  Array& current() {
    std::size_t slot = frames.back();
    if (slot == SIZE_MAX) return top;
    return *(*writer.objects[slot].dictionary())[Key("$items")].array();
  }
  void add(Value v) { current().push_back(std::move(v)); }
};

Archiver::Archiver() : impl_(std::make_unique<Impl>()) {
  // "$items" is created before the object encodes anything, so an object without fields still has
  // the array that the unarchiver insists on.
  impl_->writer.encodeBody = [this](const Object& obj, std::size_t slot) {
    (*impl_->writer.objects[slot].dictionary())[Key("$items")] = Value(Array{});
    impl_->frames.push_back(slot);
    try {
      obj.encodeWithCoder(*this);
    } catch (...) {
      impl_->frames.pop_back();
      throw;
    }
    impl_->frames.pop_back();
  };
}

Archiver::~Archiver() = default;

void Archiver::encodeValueOfObjCType(const char* type, const void* address) {
  TypeCode t = parseType(type);
  if (t.code == '@') {
    if (t.count != 1) throw ArchiveError("arrays of objects are not supported");
    encodeObject(*static_cast<const Value*>(address));
    return;
  }
  if (t.code == '*') {
    const char* s = *static_cast<const char* const*>(address);
    impl_->add(uidValue(s ? impl_->writer.encode(Value(s)) : 0));
    return;
  }
  std::size_t sz = typeSize(t.code);
  for (std::size_t i = 0; i < t.count; ++i) impl_->add(scalarValue(t.code, static_cast<const char*>(address) + i * sz));
}

void Archiver::encodeBytes(const void* bytes, std::size_t length) {
  auto p = static_cast<const std::uint8_t*>(bytes);
  impl_->add(Value(Data(p, p + (p ? length : 0))));
}

void Archiver::encodeObject(const Value& object) {
  // The object's whole record is complete before its reference is added, so the reference lands in
  // the list that was current at the call.
  std::int64_t u = impl_->writer.encode(object);
  impl_->add(uidValue(u));
}

std::optional<Data> Archiver::archivedDataWithRootObject(const Value& root, Error* error) {
  try {
    Archiver a;
    a.encodeObject(root);
    Dictionary d;
    // The unarchiver accepts only this name, which tells sequential archives from keyed ones.
    d[Key("$archiver")] = Value("NSArchiver");
    d[Key("$version")] = Value(1);
    // The root's reference is the sole entry here, and decodeRootObject reads it as the first
    // value.
    d[Key("$top")] = Value(std::move(a.impl_->top));
    d[Key("$objects")] = Value(std::move(a.impl_->writer.objects));
    return PropertyListSerialization::dataWithPropertyList(Value(std::move(d)), PropertyListFormat::Binary, error);
  } catch (const Exception& e) {
    setError(error, e.error() ? e.error() : Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError, e.what()));
  } catch (const std::exception& e) {
    setError(error, Error::make(NSCocoaErrorDomain, NSPropertyListWriteInvalidError, e.what()));
  }
  return std::nullopt;
}

// ---- Unarchiver (sequential)

struct Unarchiver::Impl {
  Value archive;
  Reader reader;
  struct Frame {
    const Array* items;
    // Index of the next value to hand out; it only moves forward.
    std::size_t next = 0;
  };
  std::vector<Frame> frames;

  // Values must be read in exactly the order they were encoded, since no key ties a value to a
  // field.
  const Value& next() {
    Frame& f = frames.back();
    if (f.next >= f.items->size()) throw ArchiveError("no more values to decode");
    return (*f.items)[f.next++];
  }
};

Unarchiver::Unarchiver(const Data& data) : impl_(std::make_unique<Impl>()) {
  Error e;
  auto v = parseArchive(data, &e);
  if (!v) throw ArchiveError("not a property list: " + e.localizedDescription());
  impl_->archive = std::move(*v);
  const Value& a = impl_->archive;
  const Array* objs = a["$objects"].array();
  const Array* top = a["$top"].array();
  // "$top" must be an array here, while the keyed form has a dictionary.
  if (!a["$archiver"].isString() || *a["$archiver"].string() != "NSArchiver" || !objs || !top)
    throw ArchiveError("not a sequential archive");
  impl_->reader.init(objs);
  impl_->frames.push_back(Impl::Frame{top});
  // As in the keyed unarchiver, but with no class mapping or delegate; refused classes are listed
  // in unknown_ along with unknown ones.
  impl_->reader.makeObject = [this](std::int64_t uid, const Dictionary& body, const ClassInfo& cls,
                                    const ClassSet*) -> Value {
    auto& reg = ClassRegistry::shared();
    if (!reg.isRegistered(cls.name)) {
      unknown_.push_back(cls.name);
      logMessage("cannot decode object of class (" + cls.name + "); decoded as nil");
      return Value();
    }
    if (allowed_ && !allowed_->count(cls.name)) {
      unknown_.push_back(cls.name);
      logMessage("value of class (" + cls.name + ") is not among the allowed classes; decoded as nil");
      return Value();
    }
    // The record is checked before an instance is made.
    auto it = body.find(Key("$items"));
    if (it == body.end() || !it->second.isArray()) throw ArchiveError("object without $items");
    std::shared_ptr<Object> obj = reg.make(cls.name);
    if (!obj) return Value();
    // Cached ahead of initWithCoder, so references back to this object resolve.
    impl_->reader.remember(uid, Value(obj), 1);
    impl_->frames.push_back(Impl::Frame{it->second.array()});
    struct Pop {
      std::vector<Impl::Frame>& f;
      ~Pop() { f.pop_back(); }
    } pop{impl_->frames};
    obj->initWithCoder(*this);
    return Value(obj);
  };
}

Unarchiver::~Unarchiver() = default;

void Unarchiver::decodeValueOfObjCType(const char* type, void* address) {
  decodeTyped(
      type, address, [&]() -> const Value& { return impl_->next(); }, [&] { return decodeObject(); });
}

Data Unarchiver::decodeBytes() {
  const Value& v = impl_->next();
  if (!v.isData()) throw ArchiveError("value is not data");
  return *v.data();
}

Value Unarchiver::decodeObject() {
  const Value& v = impl_->next();
  // No list is passed because makeObject above checks allowed_ instead.
  return impl_->reader.decode(impl_->reader.uidFrom(v), nullptr);
}

// The root is the first value, so call this before any other decoding.
Value Unarchiver::decodeRootObject() { return decodeObject(); }

Value Unarchiver::unarchiveObjectWithData(const Data& data, Error* error, const ClassSet* classes) {
  return guarded(error, [&] {
    Unarchiver u(data);
    // Borrowed for the duration of the call; null admits every registered class.
    u.allowed_ = classes;
    return u.decodeRootObject();
  });
}

}  // namespace fnd
