#include "aehost/ComQuenlarAEControl.h"

#include "aehost/Log.h"

#include <map>
#include <mutex>

namespace {

std::mutex& registryLock() {
  static std::mutex m;
  return m;
}
std::map<int, ComQuenlarAEControl::Maker>& registry() {
  static std::map<int, ComQuenlarAEControl::Maker> r;
  return r;
}

std::vector<std::shared_ptr<ComQuenlarAEControl>> make(int type, const fnd::Dictionary& d, ComQuenlarAEAEInfo& info) {
  ComQuenlarAEControl::Maker maker;
  {
    std::lock_guard g(registryLock());
    auto it = registry().find(type);
    if (it != registry().end()) maker = it->second;
  }
  if (!maker) {
    AELOGF("Unsupported control type: %d", type);
    return {};
  }
  return maker(d, info);
}

int intFor(const fnd::Dictionary& d, const char* key) {
  auto it = d.find(key);
  return it == d.end() ? 0 : int(it->second.integerValue());
}

}  // namespace

void ComQuenlarAEControl::registerControlType(int controlType, Maker maker) {
  std::lock_guard g(registryLock());
  if (maker)
    registry()[controlType] = std::move(maker);
  else
    registry().erase(controlType);
}

void ComQuenlarAEControl::registerControlTypeIfAbsent(int controlType, Maker maker) {
  std::lock_guard g(registryLock());
  if (maker && !registry().count(controlType)) registry()[controlType] = std::move(maker);
}

std::vector<std::shared_ptr<ComQuenlarAEControl>> ComQuenlarAEControl::controlsWithDict(const fnd::Dictionary& d,
                                                                                       ComQuenlarAEAEInfo& info) {
  if (!d.count("ControlType")) {
    AELOG("No ControlType specified");
    return {};
  }
  return make(intFor(d, "ControlType"), d, info);
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEControl::addTopicWithDict(const fnd::Dictionary& d,
                                                                           ComQuenlarAEAEInfo& info) {
  auto made = make(kTopicStartType, d, info);
  return made.empty() ? nullptr : made.front();
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEControl::endTopicWithDict(const fnd::Dictionary& d,
                                                                           ComQuenlarAEAEInfo& info) {
  auto made = make(kTopicEndType, d, info);
  return made.empty() ? nullptr : made.front();
}

fnd::Dictionary ComQuenlarAEControl::dictionaryForLayerControl() {
  return fnd::dict({{"ControlType", 5}, {"Enabled", true}});
}

fnd::Dictionary ComQuenlarAEControl::dictionaryForSliderControl() {
  return fnd::dict({{"ControlType", 0}, {"Enabled", true}, {"Slider_Min", 0.0}, {"Slider_Max", 100.0},
                    {"Slider_Val", 0.0}});
}

int ComQuenlarAEControl::controlType() const { return intFor(nodeData_, "ControlType"); }
int ComQuenlarAEControl::paramDiskID() const { return intFor(nodeData_, "paramID"); }

PF_Err ComQuenlarAEControl::setupWithInfo(ComQuenlarAEAEInfo&, PF_ParamIndex index) {
  hostIndex_ = index;
  return PF_Err_NONE;
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEControl::copyWithInfo(ComQuenlarAEAEInfo&) const {
  return std::make_shared<ComQuenlarAEControl>(*this);
}
