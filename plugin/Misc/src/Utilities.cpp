/*
 * Answers host-version, time, folder and operating-system questions, and keeps the plug-in's
 * global settings. The host version is one atomic number that decides how times are zeroed.
 * Settings are read through a cache filled on first use from the current domain; writes go to the
 * stored domain first, then replace the cache and post a notification. One mutex guards cache and
 * domain name together.
 */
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

// Versions are held as major * 10 + minor: 3.0 gives 30 and answers false, 3.1 gives 31 and
// answers true.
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
    // Without rational times the zero is carried by fxTime as frame 0, and cmTime is marked
    // invalid.
    t->cmTime = kCMTimeInvalid;
    t->fxTime = FxTimeWithFrame(0);
  }
}

std::string ComQuenlarFxUtilities::appSupportFolderInDomain(unsigned domainMask) {
  auto paths = fnd::searchPathForDirectoriesInDomains(fnd::SearchPathDirectory::ApplicationSupport, domainMask, true);
  return paths.empty() ? std::string() : paths.front();
}

std::array<std::int64_t, 3> ComQuenlarFxDorvixUtilities::osVersion() {
  // Computed once, on first use. The numbers come from the kernel release: 6.8.0-45 yields 6, 8,
  // 0, while 5.15 leaves the last part 0.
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
  // Components compare as digit strings (leading zeros dropped, then by length, then by digit), so
  // a long run of digits cannot overflow into a wrong order.
  auto component = [](const std::string& s, size_t& i) {
    std::string digits;
    for (; i < s.size() && s[i] != '.'; ++i)
      if (isdigit(static_cast<unsigned char>(s[i])) && !(digits.empty() && s[i] == '0')) digits += s[i];
    if (i < s.size()) ++i;
    return digits;
  };
  size_t i = 0, j = 0;
  // A string that has run out supplies empty components, which equal zero, so 1 and 1.0 compare
  // equal. For 1.10 against 1.9 the second components are 10 and 9, and the longer one is the
  // greater.
  while (i < a.size() || j < b.size()) {
    const std::string x = component(a, i), y = component(b, j);
    if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// --- global settings -------------------------------------------------------------------------------

namespace {
std::mutex gSettingsMutex;
std::optional<fnd::Dictionary> gSettings;
std::string gSettingsDomain = "com.quenlar.DorvixFx.GlobalSettings";

// Call with gSettingsMutex held, and don't use the reference after releasing it. A domain that
// yields nothing is cached as an empty dictionary, so it is not looked up again until the cache is
// dropped or replaced.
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

bool ComQuenlarFxSettingsController::setDefaultData(const fnd::Value& value, const std::string& key) {
  if (key.empty() || value.isNull()) return false;
  {
    std::lock_guard<std::mutex> g(gSettingsMutex);
    // The stored domain is the base, not the cache: a domain that could not be read is not overwritten.
    fnd::Error error;
    auto d = fnd::UserDefaults::standardUserDefaults().persistentDomainForChange(gSettingsDomain, &error);
    if (d) {
      (*d)[key] = value;
      if (fnd::UserDefaults::standardUserDefaults().setPersistentDomain(*d, gSettingsDomain, &error)) gSettings = d;
      else d.reset();
    }
    if (!d) {
      DXLOG("Couldn't write global settings: " + error.description());
      return false;
    }
  }
  // Posted after the lock's scope ends: gSettingsMutex is not recursive, so an observer reading a
  // setting from inside the post would otherwise deadlock.
  fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarFxGlobalSettingsChanged, nullptr,
                                                                fnd::dict({{"key", key}}));
  return true;
}

// Per host: the principal sets the domain when it learns which host loaded it.
void dorvixSetSettingsDomainForHost(int hostAppID) {
  std::lock_guard<std::mutex> g(gSettingsMutex);
  gSettingsDomain = "com.quenlar.DorvixFx.GlobalSettings." + std::to_string(hostAppID);
  // The cached values belong to the previous domain and must go with it, or reads would still
  // return them.
  gSettings.reset();
}
