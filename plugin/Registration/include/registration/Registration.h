// The plug-in's principal: identifies the host, scans the effect search paths for effect bundles and
// registers one run-time effect class per effect with the host.
//
// The plug-in's Info.plist: `EffectsSearchPaths` (folders below the user's, then the local,
// Application Support folder), `CFBundleShortVersionString`, `RendererReinitPeriod` (seconds) and
// optionally `MinimumHostVersions` ({"<hostAppID>": "version"}).
//
// An effect bundle is a folder "<name>.bundle" with Contents/Info.plist holding
//   group:  {name, uuid}
//   plugin: {uuid, name, type ("filter" | "generator" | "transition"), version,
//            minimumPlugInVersion (optional), hiddenInHosts (array of host app ids, optional),
//            configuration (file in Contents/Resources, default "Configuration.plist"),
//            composition (default "Composition.qcplist")}
// and its configuration and composition enciphered (see BundleCipher.h).
#pragma once

#include "effect/BaseEffect.h"
#include "foundation/run_loop.h"
#include "fxplug/FxPlugIn.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class ComQuenlarFxDorvixFxRegistration {
 public:
  enum HostApp : int {
    kUnknown = -1,
    kFinalCutPro = 2,
    kFinalCutExpress = 3,
    kMotion = 4,
    kCompressor = 5,
    kFinalCutProX = 6
  };

  ComQuenlarFxDorvixFxRegistration(std::string plugInBundlePath, PROAPIAccessing* hostAPI);
  ~ComQuenlarFxDorvixFxRegistration();

  // The host found at load (first substring match of its bundle identifier).
  static int hostAppID();
  static int hostAppIDForBundleIdentifier(const std::string& bundleIdentifier);
  static std::string plugInVersion();
  // The principal made by the last load, or null.
  static ComQuenlarFxDorvixFxRegistration* shared();

  // The effect classes that passed the rules, in scan order.
  const std::vector<std::shared_ptr<ComQuenlarFxEffectClass>>& effectClasses() const { return classes_; }
  // Whether the host may load the plug-in at all (the host-version gates).
  bool shouldLoad(std::string* why) const;
  // Registers every effect class; answers false when the gates refuse the host.
  bool registerEffects(FxPlugRegistrar* registrar);

  // The one-second idle heartbeat on the main run loop, posting ComQuenlarFxEffectIdleTask.
  void startHeartbeat();
  void stopHeartbeat();

  // The host's keyboard modifier flags, from any thread. When they differ from the last flags seen
  // (none at first), "com.quenlar.eventModifierFlags.changed" is posted with no object on the main run
  // loop's next turn, with user info "newModifiers" and "oldModifiers" (the platform's flags).
  void modifierFlagsChanged(std::uint64_t flags);

  // The full folders scanned, user first.
  std::vector<std::string> searchFolders() const;
  double rendererReinitPeriod() const { return reinitPeriod_; }

 private:
  void scan();
  std::shared_ptr<ComQuenlarFxEffectClass> readEffectBundle(const std::string& path, const std::string& searchPath,
                                                            std::string* why) const;

  std::string bundlePath_;
  PROAPIAccessing* hostAPI_;
  std::string hostVersion_;
  fnd::Dictionary info_;
  std::vector<std::string> searchPaths_;
  double reinitPeriod_ = 0;
  std::vector<std::shared_ptr<ComQuenlarFxEffectClass>> classes_;
  std::shared_ptr<fnd::Timer> heartbeat_;
  std::mutex modifierMutex_;
  std::uint64_t modifierFlags_ = 0;
};

// What the bundle's FxPlugPrincipalMain runs: makes the principal, registers the effects, starts the
// heartbeat.
bool dorvixPrincipalMain(FxPlugRegistrar* registrar);
