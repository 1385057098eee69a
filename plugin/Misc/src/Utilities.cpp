#include "misc/Utilities.h"

#include "misc/Log.h"
#include "misc/Settings.h"
#include "foundation/defaults.h"
#include "foundation/files.h"
#include "foundation/notification.h"

#include <sys/utsname.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <sstream>

namespace {
std::atomic<int> gHostVersion{31};
}

bool ComQuenlarFxUtilities::usesRationalTimes() { return gHostVersion.load() > 30; }

bool ComQuenlarFxUtilities::usesRationalTimes(PROAPIAccessing* api) {
  auto* caps = api ? api->apiFor<FxHostCapabilities>() : nullptr;
  if (!caps) return usesRationalTimes();
  return int(caps->majorVersion() * 10 + caps->minorVersion()) > 30;
}

void ComQuenlarFxUtilities::setHostFxPlugVersion(int major, int minor) { gHostVersion = major * 10 + minor; }

void ComQuenlarFxUtilities::zeroTTime(TTime* t) {
  if (!t) return;
  *t = TTime{};
  if (usesRationalTimes()) {
    t->cmTime = CMTimeMake(0, 600);
    t->fxTime = FxTimeWithCMTime(&t->cmTime);
  } else {
    t->cmTime = kCMTimeInvalid;
    t->fxTime = FxTimeWithFrame(0);
  }
}

std::string ComQuenlarFxUtilities::appSupportFolderInDomain(unsigned domainMask) {
  auto paths = fnd::searchPathForDirectoriesInDomains(fnd::SearchPathDirectory::ApplicationSupport, domainMask, true);
  return paths.empty() ? std::string() : paths.front();
}

std::array<std::int64_t, 3> ComQuenlarFxDorvixUtilities::osVersion() {
  static const std::array<std::int64_t, 3> version = [] {
    std::array<std::int64_t, 3> v{0, 0, 0};
    utsname u{};
    if (uname(&u) == 0) {
      std::istringstream in(u.release);
      for (auto& part : v) {
        if (!(in >> part)) break;
        if (in.peek() == '.') in.get();
        else break;
      }
    }
    return v;
  }();
  return version;
}

int ComQuenlarFxDorvixUtilities::compareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    long long x = 0, y = 0;
    while (i < a.size() && a[i] != '.') {
      if (isdigit(static_cast<unsigned char>(a[i]))) x = x * 10 + (a[i] - '0');
      ++i;
    }
    while (j < b.size() && b[j] != '.') {
      if (isdigit(static_cast<unsigned char>(b[j]))) y = y * 10 + (b[j] - '0');
      ++j;
    }
    if (x != y) return x < y ? -1 : 1;
    if (i < a.size()) ++i;
    if (j < b.size()) ++j;
  }
  return 0;
}

// --- global settings -------------------------------------------------------------------------------

namespace {
std::mutex gSettingsMutex;
std::optional<fnd::Dictionary> gSettings;
std::string gSettingsDomain = "com.quenlar.DorvixFx.GlobalSettings";

fnd::Dictionary& settingsLocked() {
  if (!gSettings)
    gSettings =
        fnd::UserDefaults::standardUserDefaults().persistentDomainForName(gSettingsDomain).value_or(fnd::Dictionary{});
  return *gSettings;
}
}  // namespace

std::string ComQuenlarFxSettingsController::domainName() {
  std::lock_guard<std::mutex> g(gSettingsMutex);
  return gSettingsDomain;
}

void ComQuenlarFxSettingsController::reload() {
  std::lock_guard<std::mutex> g(gSettingsMutex);
  gSettings.reset();
}

fnd::Value ComQuenlarFxSettingsController::defaultDataForKey(const std::string& key) {
  if (key.empty()) return {};
  std::lock_guard<std::mutex> g(gSettingsMutex);
  auto& d = settingsLocked();
  auto it = d.find(key);
  return it == d.end() ? fnd::Value() : it->second;
}

void ComQuenlarFxSettingsController::setDefaultData(const fnd::Value& value, const std::string& key) {
  if (key.empty() || value.isNull()) return;
  {
    std::lock_guard<std::mutex> g(gSettingsMutex);
    auto& d = settingsLocked();
    d[key] = value;
    fnd::Error error;
    if (!fnd::UserDefaults::standardUserDefaults().setPersistentDomain(d, gSettingsDomain, &error))
      DXLOG("Couldn't write global settings: " + error.description());
  }
  fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarFxGlobalSettingsChanged, nullptr,
                                                                fnd::dict({{"key", key}}));
}

// Per host: the principal sets the domain when it learns which host loaded it.
void dorvixSetSettingsDomainForHost(int hostAppID) {
  std::lock_guard<std::mutex> g(gSettingsMutex);
  gSettingsDomain = "com.quenlar.DorvixFx.GlobalSettings." + std::to_string(hostAppID);
  gSettings.reset();
}
