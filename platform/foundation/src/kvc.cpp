/*
 * Reads and writes values through dotted key paths that may cross both dictionaries and
 * KeyValueCoding objects. Reading goes one segment at a time and stops at the first null. Writing
 * edits a local value below the first key and stores it back through the owner's setter, unless an
 * object along the path took over the change.
 */
#include "foundation/kvc.h"

namespace fnd {

std::vector<std::string> splitKeyPath(const std::string& keyPath) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = keyPath.find('.', start);
    std::string seg = keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // One empty segment voids the whole path: "a..b", ".a" and "" all give an empty list, which
    // the member functions treat as failure.
    if (seg.empty()) return {};
    out.push_back(std::move(seg));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

namespace {

Value step(const Value& v, const std::string& key) {
  if (v.isDictionary()) return v[Key(key)];
  if (auto kvc = std::dynamic_pointer_cast<KeyValueCoding>(v.object())) return kvc->valueForKey(key);
  return Value();
}

// Sets value at path[i..] inside v (a dictionary or KVC object); answers false when the path
// does not lead anywhere settable. byObject tells that an object inside took the change itself,
// so the dictionaries above it are unchanged.
bool setInside(Value& v, const std::vector<std::string>& path, std::size_t i, const Value& value, bool& byObject) {
  if (auto kvc = std::dynamic_pointer_cast<KeyValueCoding>(v.object())) {
    std::string rest;
    // The object gets the remaining segments joined again and resolves them by its own rules.
    for (std::size_t k = i; k < path.size(); ++k) rest += (k > i ? "." : "") + path[k];
    byObject = true;
    return kvc->setValueForKeyPath(value, rest);
  }
  Dictionary* d = v.dictionary();
  if (!d) return false;
  if (i + 1 == path.size()) {
    // Setting null removes the key, so a null is not stored in the dictionary.
    if (value.isNull())
      d->erase(Key(path[i]));
    else
      (*d)[Key(path[i])] = value;
    return true;
  }
  auto it = d->find(Key(path[i]));
  // Missing levels are not created; the path must already exist down to its last key.
  if (it == d->end()) return false;
  return setInside(it->second, path, i + 1, value, byObject);
}

}  // namespace

Value valueForKeyPath(const Value& root, const std::string& keyPath) {
  Value v = root;
  for (const auto& seg : splitKeyPath(keyPath)) {
    v = step(v, seg);
    if (v.isNull()) break;
  }
  return v;
}

Value KeyValueCoding::valueForKeyPath(const std::string& keyPath) const {
  auto path = splitKeyPath(keyPath);
  if (path.empty()) return Value();
  Value v = valueForKey(path[0]);
  for (std::size_t i = 1; i < path.size() && !v.isNull(); ++i) v = step(v, path[i]);
  return v;
}

bool KeyValueCoding::setValueForKeyPath(const Value& value, const std::string& keyPath) {
  auto path = splitKeyPath(keyPath);
  if (path.empty()) return false;
  if (path.size() == 1) return setValueForKey(value, path[0]);
  Value head = valueForKey(path[0]);
  if (auto kvc = std::dynamic_pointer_cast<KeyValueCoding>(head.object())) {
    // The extra 1 skips the dot, so "a.b.c" passes "b.c" on.
    std::string rest = keyPath.substr(path[0].size() + 1);
    return kvc->setValueForKeyPath(value, rest);
  }
  if (!head.isDictionary()) return false;
  Value copy = head;
  bool byObject = false;
  if (!setInside(copy, path, 1, value, byObject)) return false;
  // A changed dictionary has to go back through setValueForKey for the owner to receive it. When
  // an object inside took the change, there is nothing to store.
  return byObject || setValueForKey(copy, path[0]);
}

}  // namespace fnd
