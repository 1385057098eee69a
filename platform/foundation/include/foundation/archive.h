// Keyed archives in the standard layout, written as binary property lists:
//   {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": UID},
//    "$objects": ["$null", …]}
// Each object is a dictionary with "$class" → UID of {"$classname": name, "$classes": [name, …]}.
// Strings, numbers (integers, reals, booleans) and data are stored directly in "$objects";
// arrays and dictionaries as NSArray / NSDictionary with "NS.objects" and "NS.keys"; dates as
// NSDate with "NS.time". Keyed primitives are stored in the owning object's dictionary:
// bool, int32, int64 and float/double as plist booleans, integers and reals, bytes as data,
// points, sizes and rects as their text forms ("{x, y}", "{w, h}", "{{x, y}, {w, h}}").
// Unkeyed values inside a keyed coder take the automatic keys "$0", "$1", ….
// Registered objects are encoded once and shared by reference; cycles between registered
// objects are allowed. Reading accepts UIDs written as {"CF$UID": n} dictionaries (XML form).
//
// Decoding rules (chosen for safety with hostile archives):
//  - Strings, numbers, data, dates, arrays and dictionaries are always allowed; the allow-list
//    governs registered classes only.
//  - A class outside the allow-list decodes as null and is reported (refusedClassNames, log).
//  - An unknown class asks the delegate for a substitute; by default it decodes as null and is
//    reported (unknownClassNames, log).
//  - Malformed archives (bad UIDs, wrong types, cycles through arrays or dictionaries, nesting
//    deeper than kMaxArchiveDepth) throw ArchiveError; the static helpers catch it and answer
//    null with the error.
//  - Typed keyed decodes of an absent key answer 0 / false / empty; of a value of another type,
//    or out of range for the type, throw ArchiveError.
#pragma once

#include "foundation_export.h"
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/error.h"
#include "foundation/geometry.h"
#include "foundation/property_list.h"
#include "foundation/value.h"

namespace fnd {

inline constexpr int kMaxArchiveDepth = 1000;

using ClassSet = std::set<std::string>;
using ClassFactory = std::function<std::shared_ptr<Object>()>;

// Classes by name, so decoding makes the archived class.
class FOUNDATION_EXPORT ClassRegistry {
 public:
  static ClassRegistry& shared();
  void registerClass(const std::string& name, ClassFactory factory);
  template <class T>
  void registerClass(const std::string& name) {
    registerClass(name, [] { return std::static_pointer_cast<Object>(std::make_shared<T>()); });
  }
  bool isRegistered(const std::string& name) const;
  // A new instance, or null for an unknown name.
  std::shared_ptr<Object> make(const std::string& name) const;
  std::vector<std::string> classNames() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ClassFactory> factories_;
  ClassRegistry();
};

// Registers Type under Name at load time: FND_REGISTER_CLASS(MyCurve, "ComQuenlarFxCGRCurve");
#define FND_REGISTER_CLASS(Type, Name)                        \
  static const bool fnd_registered_##Type = [] {              \
    ::fnd::ClassRegistry::shared().registerClass<Type>(Name); \
    return true;                                              \
  }()

// The coder interface an archivable class sees. Keyed calls on a non-keyed coder, and encoding
// calls on a decoder (or the reverse), throw ArchiveError.
class FOUNDATION_EXPORT Coder {
 public:
  virtual ~Coder();
  virtual bool allowsKeyedCoding() const = 0;
  virtual bool isDecoding() const = 0;
  // For classes that refuse non-keyed coding: throws ArchiveError naming the class unless keyed.
  void requireKeyedCoding(const std::string& className) const;

  // Keyed encoding.
  virtual void encodeObject(const Value& object, const std::string& key);
  virtual void encodeBool(bool v, const std::string& key);
  virtual void encodeInt32(std::int32_t v, const std::string& key);
  virtual void encodeInt64(std::int64_t v, const std::string& key);
  void encodeInteger(std::int64_t v, const std::string& key) { encodeInt64(v, key); }
  void encodeInt(int v, const std::string& key) { encodeInt32(v, key); }
  virtual void encodeFloat(float v, const std::string& key);
  virtual void encodeDouble(double v, const std::string& key);
  virtual void encodeBytes(const void* bytes, std::size_t length, const std::string& key);
  void encodePoint(Point p, const std::string& key);
  void encodeSize(Size s, const std::string& key);
  void encodeRect(const Rect& r, const std::string& key);

  // Keyed decoding.
  virtual bool containsValueForKey(const std::string& key) const;
  // Decodes with the coder's current allow-list.
  virtual Value decodeObjectForKey(const std::string& key);
  Value decodeObjectOfClass(const std::string& className, const std::string& key);
  virtual Value decodeObjectOfClasses(const ClassSet& classes, const std::string& key);
  template <class T>
  std::shared_ptr<T> decodeObjectOfClass(const std::string& className, const std::string& key) {
    return decodeObjectOfClass(className, key).template objectAs<T>();
  }
  // The string stored under key; empty when absent, null or not a string.
  std::string decodeStringForKey(const std::string& key);
  virtual bool decodeBoolForKey(const std::string& key);
  virtual std::int32_t decodeInt32ForKey(const std::string& key);
  virtual std::int64_t decodeInt64ForKey(const std::string& key);
  std::int64_t decodeIntegerForKey(const std::string& key) { return decodeInt64ForKey(key); }
  int decodeIntForKey(const std::string& key) { return decodeInt32ForKey(key); }
  virtual float decodeFloatForKey(const std::string& key);
  virtual double decodeDoubleForKey(const std::string& key);
  virtual Data decodeBytesForKey(const std::string& key);
  Point decodePointForKey(const std::string& key);
  Size decodeSizeForKey(const std::string& key);
  Rect decodeRectForKey(const std::string& key);

  // Unkeyed coding, in order (both coder kinds). Types: c C s S i I l L q Q f d B, "*" (C string),
  // "@" (a Value*), and arrays of a scalar type such as "[9d]".
  virtual void encodeValueOfObjCType(const char* type, const void* address);
  virtual void decodeValueOfObjCType(const char* type, void* address);
  virtual void encodeBytes(const void* bytes, std::size_t length);
  virtual Data decodeBytes();
  virtual void encodeObject(const Value& object);
  virtual Value decodeObject();

 protected:
  Coder() = default;
  [[noreturn]] void unsupported(const char* what) const;
  // Stores the text form of a point, size or rect; keyed archives keep it inline.
  virtual void encodeText(const std::string& text, const std::string& key) { encodeObject(Value(text), key); }
};

class KeyedArchiver;

class FOUNDATION_EXPORT KeyedArchiverDelegate {
 public:
  virtual ~KeyedArchiverDelegate() = default;
  // May substitute the object about to be encoded; the default keeps it.
  virtual Value willEncodeObject(KeyedArchiver& archiver, const Value& object) { return object; }
};

class FOUNDATION_EXPORT KeyedArchiver : public Coder {
 public:
  KeyedArchiver();
  ~KeyedArchiver() override;
  // Archives root under "root". Answers nullopt with the error when an object fails to encode.
  static std::optional<Data> archivedDataWithRootObject(const Value& root, Error* error = nullptr);
  // The same written atomically to path.
  static bool archiveRootObject(const Value& root, const std::string& path, Error* error = nullptr);

  bool allowsKeyedCoding() const override { return true; }
  bool isDecoding() const override { return false; }
  void setDelegate(KeyedArchiverDelegate* d) { delegate_ = d; }
  // Binary (the default) or XML.
  void setOutputFormat(PropertyListFormat f) { format_ = f; }
  // Records a different class name for objects whose className() is from.
  void setClassName(const std::string& to, const std::string& from) { classNameMap_[from] = to; }

  void encodeObject(const Value& object, const std::string& key) override;
  void encodeBool(bool v, const std::string& key) override;
  void encodeInt32(std::int32_t v, const std::string& key) override;
  void encodeInt64(std::int64_t v, const std::string& key) override;
  void encodeFloat(float v, const std::string& key) override;
  void encodeDouble(double v, const std::string& key) override;
  void encodeBytes(const void* bytes, std::size_t length, const std::string& key) override;
  void encodeValueOfObjCType(const char* type, const void* address) override;
  void encodeBytes(const void* bytes, std::size_t length) override;
  void encodeObject(const Value& object) override;

  // The archive as a property-list value, then as data. Encoding after finishing throws.
  void finishEncoding();
  const Value& archiveValue();
  Data encodedData();

  struct Impl;

 protected:
  void encodeText(const std::string& text, const std::string& key) override;

 private:
  std::unique_ptr<Impl> impl_;
  KeyedArchiverDelegate* delegate_ = nullptr;
  PropertyListFormat format_ = PropertyListFormat::Binary;
  std::map<std::string, std::string> classNameMap_;
};

class KeyedUnarchiver;

class FOUNDATION_EXPORT KeyedUnarchiverDelegate {
 public:
  virtual ~KeyedUnarchiverDelegate() = default;
  // An archived class is not registered: answer the registered class to make instead, or an empty
  // string to decode null (the default). classes is the archived "$classes" chain.
  virtual std::string cannotDecodeObjectOfClassName(KeyedUnarchiver& unarchiver, const std::string& name,
                                                    const std::vector<std::string>& classes) {
    return {};
  }
  // May substitute a decoded object; the default keeps it.
  virtual Value didDecodeObject(KeyedUnarchiver& unarchiver, const Value& object) { return object; }
};

class FOUNDATION_EXPORT KeyedUnarchiver : public Coder {
 public:
  // Throws ArchiveError when data is not a keyed archive.
  explicit KeyedUnarchiver(const Data& data);
  // Wraps an already parsed archive dictionary.
  explicit KeyedUnarchiver(const Value& archive);
  ~KeyedUnarchiver() override;

  // Decodes the root with only the given registered classes allowed.
  static Value unarchivedObjectOfClasses(const ClassSet& classes, const Data& data, Error* error = nullptr,
                                         KeyedUnarchiverDelegate* delegate = nullptr);
  static Value unarchivedObjectOfClass(const std::string& className, const Data& data, Error* error = nullptr,
                                       KeyedUnarchiverDelegate* delegate = nullptr);
  // Decodes the root allowing every registered class.
  static Value unarchiveObjectWithData(const Data& data, Error* error = nullptr,
                                       KeyedUnarchiverDelegate* delegate = nullptr);
  static Value unarchiveObjectWithFile(const std::string& path, Error* error = nullptr,
                                       KeyedUnarchiverDelegate* delegate = nullptr);

  bool allowsKeyedCoding() const override { return true; }
  bool isDecoding() const override { return true; }
  void setDelegate(KeyedUnarchiverDelegate* d) { delegate_ = d; }
  // With secure coding off (the default) decodeObjectForKey allows every registered class; on,
  // it allows allowedClasses() and the classes of every decodeObjectOfClasses in progress.
  // decodeObjectOfClasses always allows exactly its own classes.
  void setRequiresSecureCoding(bool on) { secure_ = on; }
  bool requiresSecureCoding() const { return secure_; }
  void setAllowedClasses(ClassSet classes) { allowed_ = std::move(classes); }
  const ClassSet& allowedClasses() const { return allowed_; }
  // Makes objects archived as archivedName with the registered class registeredName.
  void setClass(const std::string& registeredName, const std::string& archivedName) {
    classMap_[archivedName] = registeredName;
  }
  // Names of classes that decoded as null: not registered, or outside the allow-list.
  const std::vector<std::string>& unknownClassNames() const { return unknown_; }
  const std::vector<std::string>& refusedClassNames() const { return refused_; }

  // The root object (the "$top" entry "root", else the only entry).
  Value decodeRootObject();
  Value decodeRootObjectOfClasses(const ClassSet& classes);

  bool containsValueForKey(const std::string& key) const override;
  Value decodeObjectForKey(const std::string& key) override;
  Value decodeObjectOfClasses(const ClassSet& classes, const std::string& key) override;
  bool decodeBoolForKey(const std::string& key) override;
  std::int32_t decodeInt32ForKey(const std::string& key) override;
  std::int64_t decodeInt64ForKey(const std::string& key) override;
  float decodeFloatForKey(const std::string& key) override;
  double decodeDoubleForKey(const std::string& key) override;
  Data decodeBytesForKey(const std::string& key) override;
  void decodeValueOfObjCType(const char* type, void* address) override;
  Data decodeBytes() override;
  Value decodeObject() override;
  void finishDecoding() {}

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  KeyedUnarchiverDelegate* delegate_ = nullptr;
  bool secure_ = false;
  ClassSet allowed_;
  std::map<std::string, std::string> classMap_;
  std::vector<std::string> unknown_, refused_;
  friend struct Impl;
};

// Non-keyed archives (the sequential coder). The format is this runtime's own and stable: a
// binary property list {"$archiver": "NSArchiver", "$version": 1, "$top": [items], "$objects": […]}
// where "$top" holds the top-level items in coding order (the root object's UID first), every
// object is {"$class": UID, "$items": [items in coding order]}, items are inline scalars or UIDs,
// and classes, strings, numbers, data, arrays and dictionaries are stored as in keyed archives.
class FOUNDATION_EXPORT Archiver : public Coder {
 public:
  Archiver();
  ~Archiver() override;
  static std::optional<Data> archivedDataWithRootObject(const Value& root, Error* error = nullptr);
  bool allowsKeyedCoding() const override { return false; }
  bool isDecoding() const override { return false; }
  void encodeValueOfObjCType(const char* type, const void* address) override;
  void encodeBytes(const void* bytes, std::size_t length) override;
  void encodeObject(const Value& object) override;
  using Coder::encodeBytes;
  using Coder::encodeObject;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

class FOUNDATION_EXPORT Unarchiver : public Coder {
 public:
  explicit Unarchiver(const Data& data);  // throws ArchiveError
  ~Unarchiver() override;
  // Every registered class is allowed unless classes is given.
  static Value unarchiveObjectWithData(const Data& data, Error* error = nullptr, const ClassSet* classes = nullptr);
  bool allowsKeyedCoding() const override { return false; }
  bool isDecoding() const override { return true; }
  Value decodeRootObject();
  void decodeValueOfObjCType(const char* type, void* address) override;
  Data decodeBytes() override;
  Value decodeObject() override;
  const std::vector<std::string>& unknownClassNames() const { return unknown_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<std::string> unknown_;
  const ClassSet* allowed_ = nullptr;
  friend struct Impl;
};

}  // namespace fnd
