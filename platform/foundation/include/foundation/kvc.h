// Key-value coding: properties by name through a per-class table, and key paths that walk
// through KVC objects and dictionaries ("curves.red" reaches the "red" entry of the dictionary
// property "curves"). Setting through a dictionary entry copies the dictionary, changes the
// copy and sets it back on the owning object, so the owner's setter sees every change.
#pragma once

#include "foundation_export.h"
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/value.h"

namespace fnd {

class FOUNDATION_EXPORT KeyValueCoding {
 public:
  virtual ~KeyValueCoding() = default;
  // Null for a key that names no property.
  virtual Value valueForKey(const std::string& key) const = 0;
  // False for a key that names no property or a read-only one.
  virtual bool setValueForKey(const Value& value, const std::string& key) = 0;

  Value valueForKeyPath(const std::string& keyPath) const;
  bool setValueForKeyPath(const Value& value, const std::string& keyPath);
};

// A key path over a plain value: dictionary entries by string key, KVC objects by property.
FOUNDATION_EXPORT Value valueForKeyPath(const Value& root, const std::string& keyPath);
// The path split at dots; empty segments make it invalid (an empty vector).
FOUNDATION_EXPORT std::vector<std::string> splitKeyPath(const std::string& keyPath);

// A table of named properties of class T:
//   static const PropertyTable<Curve>& table() {
//     static const auto t = PropertyTable<Curve>()
//         .property("title", [](const Curve& c) { return Value(c.title); },
//                   [](Curve& c, const Value& v) { c.title = v.stringValue(); });
//     return t; }
template <class T>
class PropertyTable {
 public:
  using Getter = std::function<Value(const T&)>;
  using Setter = std::function<void(T&, const Value&)>;

  PropertyTable&& property(std::string name, Getter get, Setter set = nullptr) && {
    entries_[std::move(name)] = {std::move(get), std::move(set)};
    return std::move(*this);
  }
  PropertyTable& property(std::string name, Getter get, Setter set = nullptr) & {
    entries_[std::move(name)] = {std::move(get), std::move(set)};
    return *this;
  }
  bool has(const std::string& name) const { return entries_.count(name) != 0; }
  bool isWritable(const std::string& name) const {
    auto it = entries_.find(name);
    return it != entries_.end() && it->second.set;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : entries_) out.push_back(k);
    return out;
  }
  Value get(const T& object, const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() || !it->second.get ? Value() : it->second.get(object);
  }
  bool set(T& object, const std::string& name, const Value& v) const {
    auto it = entries_.find(name);
    if (it == entries_.end() || !it->second.set) return false;
    it->second.set(object, v);
    return true;
  }

 private:
  struct Entry {
    Getter get;
    Setter set;
  };
  std::map<std::string, Entry> entries_;
};

}  // namespace fnd
