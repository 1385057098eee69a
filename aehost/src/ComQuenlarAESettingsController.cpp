#include "aehost/ComQuenlarAESettingsController.h"

#include "aehost/ComQuenlarAEUtils.h"
#include "aehost/Log.h"
#include "foundation/defaults.h"
#include "foundation/notification.h"

#include <mutex>
#include <optional>

namespace {

struct State {
  std::recursive_mutex lock;
  bool made = false;
  fnd::Dictionary domain;
};

State& state() {
  static State s;
  return s;
}

// Under the lock.
void ensure(State& s) {
  if (s.made) return;
  s.made = true;
  s.domain = fnd::UserDefaults::standardUserDefaults()
                 .persistentDomainForName(ComQuenlarAESettingsController::domainName())
                 .value_or(fnd::Dictionary{});
  if (!s.domain.count("forceDownresPreviews")) {
    s.domain["forceDownresPreviews"] = false;
    fnd::UserDefaults::standardUserDefaults().setPersistentDomain(s.domain, ComQuenlarAESettingsController::domainName());
  }
}

}  // namespace

std::string ComQuenlarAESettingsController::domainName() { return std::string("com.DorvixFx") + "." + "After Effects"; }

void ComQuenlarAESettingsController::init() {
  State& s = state();
  std::lock_guard g(s.lock);
  ensure(s);
}

void ComQuenlarAESettingsController::showWindow() {
  AELOG("Couldn't instantiate Settings.nib");
}

bool ComQuenlarAESettingsController::writeDebugInfo() { return defaultDataForKey("showDebugInfo").boolValue(); }
bool ComQuenlarAESettingsController::useMultiSamples() { return defaultDataForKey("multiSampling").boolValue(); }
bool ComQuenlarAESettingsController::forceDownresPreviews() {
  return defaultDataForKey("forceDownresPreviews").boolValue();
}

void ComQuenlarAESettingsController::setDefaultData(const fnd::Value& value, const std::string& key) {
  if (value.isNull() || key.empty()) return;
  State& s = state();
  std::lock_guard g(s.lock);
  ensure(s);
  s.domain[key] = value;
  fnd::Error error;
  if (!fnd::UserDefaults::standardUserDefaults().setPersistentDomain(s.domain, domainName(), &error))
    AELOG(error.description());
}

fnd::Value ComQuenlarAESettingsController::defaultDataForKey(const std::string& key) {
  if (key.empty()) return {};
  State& s = state();
  std::lock_guard g(s.lock);
  ensure(s);
  auto it = s.domain.find(key);
  return it == s.domain.end() ? fnd::Value() : it->second;
}

void ComQuenlarAESettingsController::forceDownresPreviewsCheck(bool on) {
  setDefaultData(on, "forceDownresPreviews");
  fnd::NotificationCenter::defaultCenter().postNotificationName(
      kComQuenlarFxGlobalSettingsChanged, nullptr, fnd::dict({{"actionKind", "forceDownresPreviewsChanged"}}));
}

void ComQuenlarAESettingsController::windowDidMove(const fnd::Point& origin) {
  setDefaultData(ComQuenlarAEUtils::stringFromPoint(origin), "windowLocation");
}

fnd::Point ComQuenlarAESettingsController::windowOrigin() {
  const auto stored = defaultDataForKey("windowLocation");
  if (stored.isString()) return ComQuenlarAEUtils::pointFromString(*stored.string());
  return {16, 16};  // no screen here: the screen origin is (0, 0)
}

void ComQuenlarAESettingsController::resetForTesting() {
  State& s = state();
  std::lock_guard g(s.lock);
  s.made = false;
  s.domain.clear();
  fnd::UserDefaults::standardUserDefaults().synchronize();
}
