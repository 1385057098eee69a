#include "registration/Registration.h"

#include "misc/BundleCipher.h"
#include "misc/Log.h"
#include "misc/Settings.h"
#include "misc/Utilities.h"
#include "foundation/bundle.h"
#include "foundation/files.h"
#include "foundation/notification.h"
#include "foundation/property_list.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <map>

void dorvixSetSettingsDomainForHost(int hostAppID);

namespace {
std::atomic<int> gHostAppID{ComQuenlarFxDorvixFxRegistration::kUnknown};
std::mutex gVersionMutex;
std::string gPlugInVersion = "0";
std::shared_ptr<ComQuenlarFxDorvixFxRegistration> gShared;
std::mutex gSharedMutex;

// The uuid names the effect's preset folder, so only the canonical 8-4-4-4-12 hexadecimal form is taken.
bool isUUIDString(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}
}  // namespace

int ComQuenlarFxDorvixFxRegistration::hostAppID() { return gHostAppID.load(); }

std::string ComQuenlarFxDorvixFxRegistration::plugInVersion() {
  std::lock_guard<std::mutex> g(gVersionMutex);
  return gPlugInVersion;
}

ComQuenlarFxDorvixFxRegistration* ComQuenlarFxDorvixFxRegistration::shared() {
  std::lock_guard<std::mutex> g(gSharedMutex);
  return gShared.get();
}

int ComQuenlarFxDorvixFxRegistration::hostAppIDForBundleIdentifier(const std::string& id) {
  // First match wins: the longer identifiers come before the ones they contain.
  static const std::pair<const char*, int> kHosts[] = {
      {"com.apple.FinalCutExpress", kFinalCutExpress},
      {"com.apple.FinalCutApp", kFinalCutPro},
      {"com.apple.motionapp", kMotion},
      {"com.apple.motion", kMotion},
      {"com.apple.Compressor", kCompressor},
      {"com.apple.FinalCutTrial", kFinalCutProX},
      {"com.apple.FinalCut", kFinalCutProX},
      {"com.apple.fcpx.renderer", kFinalCutProX},
      {"com.apple.FCPRenderService", kFinalCutProX},
  };
  for (const auto& [needle, app] : kHosts)
    if (id.find(needle) != std::string::npos) return app;
  return kUnknown;
}

ComQuenlarFxDorvixFxRegistration::ComQuenlarFxDorvixFxRegistration(std::string plugInBundlePath,
                                                                   PROAPIAccessing* hostAPI)
    : bundlePath_(std::move(plugInBundlePath)), hostAPI_(hostAPI) {
  auto* caps = hostAPI_ ? hostAPI_->apiFor<FxHostCapabilities>() : nullptr;
  const int app = caps ? hostAppIDForBundleIdentifier(caps->hostBundleIdentifier()) : kUnknown;
  gHostAppID = app;
  if (caps) {
    hostVersion_ = caps->hostVersion();
    ComQuenlarFxUtilities::setHostFxPlugVersion(int(caps->majorVersion()), int(caps->minorVersion()));
  }
  dorvixSetSettingsDomainForHost(app);
  if (auto bundle = fnd::Bundle::bundleWithPath(bundlePath_)) info_ = bundle->infoDictionary();
  {
    std::lock_guard<std::mutex> g(gVersionMutex);
    auto it = info_.find("CFBundleShortVersionString");
    gPlugInVersion = it != info_.end() ? it->second.stringValue("0") : "0";
  }
  if (auto it = info_.find("EffectsSearchPaths"); it != info_.end()) {
    if (const auto* a = it->second.array())
      for (const auto& p : *a)
        if (p.isString() && !p.string()->empty() && p.string()->find("..") == std::string::npos)
          searchPaths_.push_back(*p.string());
  }
  if (auto it = info_.find("RendererReinitPeriod"); it != info_.end()) reinitPeriod_ = it->second.doubleValue(0);
  scan();
}

ComQuenlarFxDorvixFxRegistration::~ComQuenlarFxDorvixFxRegistration() { stopHeartbeat(); }

std::vector<std::string> ComQuenlarFxDorvixFxRegistration::searchFolders() const {
  std::vector<std::string> out;
  for (unsigned domain : {unsigned(fnd::NSUserDomainMask), unsigned(fnd::NSLocalDomainMask)}) {
    const std::string base = ComQuenlarFxUtilities::appSupportFolderInDomain(domain);
    if (base.empty()) continue;
    for (const auto& p : searchPaths_) out.push_back(fnd::stringByAppendingPathComponent(base, p));
  }
  return out;
}

std::shared_ptr<ComQuenlarFxEffectClass> ComQuenlarFxDorvixFxRegistration::readEffectBundle(
    const std::string& path, const std::string& searchFolder, std::string* why) const {
  auto bundle = fnd::Bundle::bundleWithPath(path);
  if (!bundle || bundle->infoDictionary().empty()) {
    *why = "no readable Info.plist";
    return nullptr;
  }
  const fnd::Value group = bundle->objectForInfoDictionaryKey("group");
  const fnd::Value plugin = bundle->objectForInfoDictionaryKey("plugin");
  if (!group.isDictionary() || !plugin.isDictionary()) {
    *why = "Info.plist lacks the group or plugin dictionary";
    return nullptr;
  }
  auto c = std::make_shared<ComQuenlarFxEffectClass>();
  c->uuid = plugin["uuid"].stringValue();
  c->name = plugin["name"].stringValue();
  c->groupName = group["name"].stringValue();
  c->version = plugin["version"].stringValue("0");
  c->bundlePath = path;
  c->plugInInfo = *plugin.dictionary();
  if (c->uuid.empty() || c->name.empty()) {
    *why = "the plugin dictionary needs a uuid and a name";
    return nullptr;
  }
  if (!isUUIDString(c->uuid)) {
    *why = "the uuid '" + c->uuid + "' is not of the form XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX";
    return nullptr;
  }
  const std::string type = plugin["type"].stringValue("filter");
  if (type == "filter") c->kind = FxEffectKind::Filter;
  else if (type == "generator") c->kind = FxEffectKind::Generator;
  else if (type == "transition") c->kind = FxEffectKind::Transition;
  else {
    *why = "unknown effect type '" + type + "'";
    return nullptr;
  }
  const std::string minimum = plugin["minimumPlugInVersion"].stringValue();
  if (!minimum.empty() && ComQuenlarFxDorvixUtilities::compareVersions(minimum, plugInVersion()) > 0) {
    *why = "needs plug-in version " + minimum + " (this is " + plugInVersion() + ")";
    return nullptr;
  }
  if (const auto* hidden = plugin["hiddenInHosts"].array())
    for (const auto& h : *hidden)
      if (h.isNumber() && h.intValue() == hostAppID()) {
        *why = "not shown in host " + std::to_string(hostAppID());
        return nullptr;
      }
  // Resource names stay inside the bundle's Resources folder.
  auto resource = [&](const char* key, const char* fallback) -> std::string {
    std::string file = plugin[key].stringValue(fallback);
    if (file.empty() || file.find('/') != std::string::npos || file[0] == '.') return {};
    return fnd::stringByAppendingPathComponent(bundle->resourcePath(), file);
  };
  const std::string configPath = resource("configuration", "Configuration.plist");
  c->compositionPath = resource("composition", "Composition.qcplist");
  if (configPath.empty()) {
    *why = "invalid configuration file name";
    return nullptr;
  }
  std::string reason;
  auto plain = dorvix::decipherBundleFile(configPath, &reason);
  if (!plain) {
    *why = "configuration: " + reason;
    return nullptr;
  }
  fnd::Error error;
  auto config = fnd::PropertyListSerialization::propertyListWithData(*plain, nullptr, &error);
  if (!config || !config->isDictionary()) {
    *why = "configuration is not a property-list dictionary";
    return nullptr;
  }
  c->configuration = *config->dictionary();
  c->rendererReinitPeriod = reinitPeriod_;
  for (const auto& folder : searchFolders())
    c->presetFolders.push_back(fnd::stringByAppendingPathComponent(folder, "Presets"));
  (void)searchFolder;
  return c;
}

void ComQuenlarFxDorvixFxRegistration::scan() {
  classes_.clear();
  std::map<std::string, size_t> byUUID;
  auto& fm = fnd::FileManager::defaultManager();
  for (const auto& folder : searchFolders()) {
    auto entries = fm.contentsOfDirectoryAtPath(folder);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (fnd::pathExtension(entry) != "bundle") continue;
      const std::string path = fnd::stringByAppendingPathComponent(folder, entry);
      bool isDir = false;
      if (!fm.fileExistsAtPath(path, &isDir) || !isDir) continue;
      std::string why;
      auto c = readEffectBundle(path, folder, &why);
      if (!c) {
        DXLOG("Skipping effect bundle " + path + ": " + why);
        continue;
      }
      auto dup = byUUID.find(c->uuid);
      if (dup == byUUID.end()) {
        byUUID[c->uuid] = classes_.size();
        classes_.push_back(c);
      } else if (ComQuenlarFxDorvixUtilities::compareVersions(c->version, classes_[dup->second]->version) > 0) {
        DXLOG("Effect " + c->uuid + " at " + path + " replaces the older one at " + classes_[dup->second]->bundlePath);
        classes_[dup->second] = c;
      } else {
        DXLOG("Skipping effect bundle " + path + ": duplicate of " + classes_[dup->second]->bundlePath);
      }
    }
  }
  if (classes_.empty()) {
    std::string folders;
    for (const auto& folder : searchFolders()) folders += (folders.empty() ? "" : ", ") + folder;
    DXLOG("No effect bundles found in " + (folders.empty() ? std::string("(no search folders)") : folders));
  }
}

bool ComQuenlarFxDorvixFxRegistration::shouldLoad(std::string* why) const {
  auto it = info_.find("MinimumHostVersions");
  if (it == info_.end() || !it->second.isDictionary()) return true;
  const fnd::Value& minimum = it->second[std::to_string(hostAppID())];
  if (minimum.isString() && ComQuenlarFxDorvixUtilities::compareVersions(hostVersion_, *minimum.string()) < 0) {
    if (why) *why = "host version " + hostVersion_ + " is older than the required " + *minimum.string();
    return false;
  }
  return true;
}

bool ComQuenlarFxDorvixFxRegistration::registerEffects(FxPlugRegistrar* registrar) {
  std::string why;
  if (!shouldLoad(&why)) {
    DXLOG("Not loading: " + why);
    return false;
  }
  for (const auto& c : classes_) {
    FxEffectDescription d;
    d.uuid = c->uuid;
    d.name = c->name;
    d.group = c->groupName;
    d.kind = c->kind;
    d.info = fnd::Dictionary{{"version", c->version}, {"bundlePath", c->bundlePath}};
    std::shared_ptr<ComQuenlarFxEffectClass> cls = c;
    if (!registrar->registerEffect(d, [cls](PROAPIAccessing* api) { return makeEffectInstance(cls, api); }))
      DXLOG("Host refused effect " + c->uuid);
  }
  return true;
}

void ComQuenlarFxDorvixFxRegistration::startHeartbeat() {
  stopHeartbeat();
  heartbeat_ = fnd::RunLoop::main().scheduledTimer(1.0, true, [](fnd::Timer&) {
    fnd::NotificationCenter::defaultCenter().postNotificationName(ComQuenlarFxEffectIdleTask);
  });
}

void ComQuenlarFxDorvixFxRegistration::stopHeartbeat() {
  if (heartbeat_) heartbeat_->invalidate();
  heartbeat_.reset();
}

void ComQuenlarFxDorvixFxRegistration::modifierFlagsChanged(std::uint64_t flags) {
  std::lock_guard<std::mutex> g(modifierMutex_);
  if (flags == modifierFlags_) return;
  const std::uint64_t old = modifierFlags_;
  modifierFlags_ = flags;
  // Queued under the lock, so posts keep the order of the changes.
  fnd::RunLoop::main().dispatchAsync([flags, old] {
    fnd::NotificationCenter::defaultCenter().postNotificationName(
        ComQuenlarFxEventModifierFlagsChanged, nullptr, fnd::dict({{"newModifiers", flags}, {"oldModifiers", old}}));
  });
}

bool dorvixPrincipalMain(FxPlugRegistrar* registrar) {
  if (!registrar) return false;
  auto principal = std::make_shared<ComQuenlarFxDorvixFxRegistration>(registrar->bundlePath(), registrar->hostAPI());
  if (!principal->registerEffects(registrar)) return false;
  principal->startHeartbeat();
  std::lock_guard<std::mutex> g(gSharedMutex);
  gShared = principal;
  return true;
}
