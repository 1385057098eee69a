/*
 * Holds named in-process pasteboards, each with an ordered list of types and a map of values.
 * Declaring types or clearing starts new contents and raises the change count; adding types or
 * setting values leaves the count alone. Strings and data share one value store and are converted
 * on reading. The mutex guards the table of boards, not the contents of a board.
 */
#include "appkit/NSPasteboard.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {
std::mutex gBoardsMutex;
std::map<std::string, NSPasteboard::Ref>& boards() {
  static std::map<std::string, NSPasteboard::Ref> b;
  return b;
}
}  // namespace

NSPasteboard::Ref NSPasteboard::generalPasteboard() { return pasteboardWithName(NSPasteboardNameGeneral); }
NSPasteboard::Ref NSPasteboard::pasteboardWithName(const std::string& name) {
  std::lock_guard lock(gBoardsMutex);
  // Indexing inserts an empty reference for a new name, which is then filled in, so later calls
  // with that name get the same board.
  auto& b = boards()[name];
  if (!b) b = std::make_shared<NSPasteboard>(name);
  return b;
}
NSInteger NSPasteboard::declareTypes(const std::vector<NSPasteboardType>& types, NSObject* owner) {
  types_.clear();
  values_.clear();
  owner_ = owner;
  addTypes(types, owner);
  return ++changeCount_;
}
NSInteger NSPasteboard::addTypes(const std::vector<NSPasteboardType>& types, NSObject* owner) {
  for (auto& t : types)
    if (std::find(types_.begin(), types_.end(), t) == types_.end()) types_.push_back(t);
  // A null owner leaves the present one in place, which setPropertyList relies on when it adds its
  // type.
  if (owner) owner_ = owner;
  return changeCount_;
}
NSInteger NSPasteboard::clearContents() {
  types_.clear();
  values_.clear();
  owner_ = nullptr;
  return ++changeCount_;
}
std::optional<NSPasteboardType> NSPasteboard::availableTypeFromArray(const std::vector<NSPasteboardType>& types) const {
  // The caller's order decides, not the board's: asking for {B, A} on a board holding A, B yields
  // B. A declared type matches even before it has a value.
  for (auto& t : types)
    if (std::find(types_.begin(), types_.end(), t) != types_.end()) return t;
  return std::nullopt;
}
bool NSPasteboard::setData(const fnd::Data& d, const NSPasteboardType& type) { return setPropertyList(d, type); }
bool NSPasteboard::setString(const std::string& s, const NSPasteboardType& type) { return setPropertyList(s, type); }
bool NSPasteboard::setPropertyList(const fnd::Value& v, const NSPasteboardType& type) {
  if (type.empty()) return false;
  addTypes({type}, nullptr);
  values_[type] = v;
  return true;
}
std::optional<fnd::Data> NSPasteboard::dataForType(const NSPasteboardType& type) const {
  auto it = values_.find(type);
  if (it == values_.end()) return std::nullopt;
  if (auto* d = it->second.data()) return *d;
  // A value stored as a string is returned as its raw bytes, without a terminator; stringForType
  // does the reverse. Other kinds of value give nullopt.
  if (auto* s = it->second.string()) return fnd::Data(s->begin(), s->end());
  return std::nullopt;
}
std::optional<std::string> NSPasteboard::stringForType(const NSPasteboardType& type) const {
  auto it = values_.find(type);
  if (it == values_.end()) return std::nullopt;
  if (auto* s = it->second.string()) return *s;
  if (auto* d = it->second.data()) return std::string(d->begin(), d->end());
  return std::nullopt;
}
fnd::Value NSPasteboard::propertyListForType(const NSPasteboardType& type) const {
  auto it = values_.find(type);
  return it == values_.end() ? fnd::Value() : it->second;
}
