// Presets: one ".preset" XML property list per preset, in "<search path>/Presets/<effect uuid>/", the
// user's folder first. {"effectUUID", "presetName", "values": {"<paramID>": value}}.
#include "effect/BaseEffect.h"
#include "parameters/BaseParameter.h"
#include "misc/Log.h"
#include "foundation/files.h"
#include "foundation/property_list.h"

#include <set>

namespace {

// A preset name becomes a file name: no folders, no hidden files, nothing empty.
bool validPresetName(const std::string& n) {
  // The length counts bytes, so the longest accepted name makes a file name of 200 + 7 = 207 bytes
  // with ".preset". The leading dot test also turns away "." and "..".
  if (n.empty() || n.size() > 200 || n[0] == '.') return false;
  // Without the unsigned cast, UTF-8 bytes from 0x80 up would be negative where char is signed,
  // and accented names would be refused as control characters.
  for (char c : n)
    if (c == '/' || c == '\\' || c == '\0' || static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

}  // namespace

// Stores the values at the current time. On failure the reason goes to why, which may be null.
bool ComQuenlarFxBaseEffect::savePreset(const std::string& presetName, std::string* why) {
  if (!validPresetName(presetName)) {
    if (why) *why = "invalid preset name";
    return false;
  }
  if (class_->presetFolders.empty()) {
    if (why) *why = "no preset folder";
    return false;
  }
  GetParamInfo info;
  info.apiManager = api_;
  info.effect = this;
  currentTTime(&info.time);
  fnd::Dictionary values;
  for (auto& p : parameters()) {
    if (p->isGroupStart() || p->isGroupEnd() || !p->supportsPresets()) continue;
    fnd::Value v = p->getPresetParamValuesWithInfo(info);
    // A null value is left out, so loading later leaves that parameter as it is. Keys are decimal
    // text: parameter 11 is stored under "11".
    if (!v.isNull()) values[std::to_string(p->paramID())] = v;
  }
  // Only the first folder is written. loadPreset searches in the same order, so a saved preset
  // hides one of the same name in a later folder.
  const std::string folder = fnd::stringByAppendingPathComponent(class_->presetFolders.front(), class_->uuid);
  fnd::Error error;
  if (!fnd::FileManager::defaultManager().createDirectoryAtPath(folder, true, &error)) {
    if (why) *why = error.description();
    return false;
  }
  fnd::Dictionary preset{{"effectUUID", class_->uuid}, {"presetName", presetName}, {"values", values}};
  const std::string path = fnd::stringByAppendingPathComponent(folder, presetName + ".preset");
  if (!fnd::writePropertyListFile(preset, path, fnd::PropertyListFormat::XML, &error)) {
    if (why) *why = error.description();
    return false;
  }
  return true;
}

// The first folder holding the file decides: a bad file there ends the search instead of falling
// through to the next folder.
bool ComQuenlarFxBaseEffect::loadPreset(const std::string& presetName, std::string* why) {
  if (!validPresetName(presetName)) {
    if (why) *why = "invalid preset name";
    return false;
  }
  for (const auto& base : class_->presetFolders) {
    const std::string path = fnd::stringByAppendingPathComponent(
        fnd::stringByAppendingPathComponent(base, class_->uuid), presetName + ".preset");
    if (!fnd::FileManager::defaultManager().fileExistsAtPath(path)) continue;
    fnd::Error error;
    auto plist = fnd::readPropertyListFile(path, nullptr, &error);
    if (!plist || !plist->isDictionary() || (*plist)["effectUUID"].stringValue() != class_->uuid ||
        !(*plist)["values"].isDictionary()) {
      if (why) *why = "preset " + path + " is not a preset of this effect";
      DXLOG("Preset " + path + " skipped");
      return false;
    }
    GetParamInfo info;
    info.apiManager = api_;
    info.effect = this;
    currentTTime(&info.time);
    // A refused value does not stop the loop. The others stay applied, and the result is false.
    bool all = true;
    for (const auto& [key, value] : *(*plist)["values"].dictionary()) {
      const std::string id = key.isString() ? key.string() : std::to_string(key.integer());
      char* end = nullptr;
      const unsigned long n = std::strtoul(id.c_str(), &end, 10);
      // The whole key must be a number: "11" ends at the terminator, while "11a" stops at the "a"
      // and finds no parameter.
      auto p = (end && *end == 0) ? parameterForID(FxParameterID(n)) : nullptr;
      if (!p || !p->supportsPresets()) continue;
      if (!p->setPresetValues(value, info)) all = false;
    }
    // Runs after the loop, so each parameter, in the preset or not, adjusts with the new values in
    // place.
    for (auto& p : parameters()) p->adjustSuperVisionState(this);
    if (!all && why) *why = "some values were refused";
    return all;
  }
  if (why) *why = "no preset named " + presetName;
  return false;
}

std::vector<std::string> ComQuenlarFxBaseEffect::presetNames() const {
  // The set sorts the names and lists one found in several folders once.
  std::set<std::string> names;
  for (const auto& base : class_->presetFolders) {
    auto entries = fnd::FileManager::defaultManager().contentsOfDirectoryAtPath(
        fnd::stringByAppendingPathComponent(base, class_->uuid));
    if (!entries) continue;
    for (const auto& e : *entries)
      if (fnd::pathExtension(e) == "preset") names.insert(fnd::stringByDeletingPathExtension(e));
  }
  return {names.begin(), names.end()};
}
