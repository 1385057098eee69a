// The call record: the five pointers of one host command, and the only way the framework talks to
// the host. Suites are acquired on first use and released when the record ends.
#pragma once

#include "aesdk/AE_Effect.h"
#include "foundation/bundle.h"
#include "foundation/geometry.h"
#include "foundation/value.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class ComQuenlarAEEffect;

// The effect's global dictionary: the deciphered configuration plus the framework's keys
// (EffectInstances, CompositionData, Controls, BundleVersion, Message, ErrorNo). Reached through the
// pointer the global-data handle holds; commands of one effect may come from several host threads.
class ComQuenlarAEGlobalDictionary {
 public:
  std::recursive_mutex lock;
  fnd::Dictionary entries;

  fnd::Value get(const std::string& key) {
    std::lock_guard g(lock);
    auto it = entries.find(key);
    return it == entries.end() ? fnd::Value() : it->second;
  }
  void set(const std::string& key, fnd::Value v) {
    std::lock_guard g(lock);
    if (v.isNull())
      entries.erase(key);
    else
      entries[key] = std::move(v);
  }
};

class ComQuenlarAEAEInfo {
 public:
  ComQuenlarAEAEInfo(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params, PF_LayerDef* output, void* extra);
  ~ComQuenlarAEAEInfo();
  ComQuenlarAEAEInfo(const ComQuenlarAEAEInfo&) = delete;
  ComQuenlarAEAEInfo& operator=(const ComQuenlarAEAEInfo&) = delete;

  PF_InData* in_data() const { return in_data_; }
  PF_OutData* out_data() const { return out_data_; }
  PF_LayerDef* output() const { return output_; }
  void* extra() const { return extra_; }
  PF_ParamDef* paramAtIndex(int i) const { return params_ && i >= 0 ? params_[i] : nullptr; }
  ComQuenlarAEGlobalDictionary* pluginDict() const;

  static A_long hostID();
  static bool isPremiere() { return hostID() == PF_APPL_ID_PREMIERE; }
  struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
  };
  static Color appBgColor();
  static float getAppBgLevel();

  bool userHasCanceled() const;
  std::shared_ptr<ComQuenlarAEEffect> effect() const;
  // Queues a message shown once after the command; none changes nothing.
  void setErrMessage(const std::optional<std::string>& message, long error);
  // The queued message in the host's form, written into buf (at most maxSize - 1 bytes with the NUL).
  void getErrMsgCString(char* buf, size_t maxSize);
  PF_Err getPlatformData(A_long which, void* data) const;
  std::shared_ptr<fnd::Bundle> pluginBundle() const;
  std::string developerRootFolderInDomain(unsigned domainMask) const;
  std::string assetsFolderInDomain(unsigned domainMask) const;

  void paramValueChanged(int index) const;
  void forceRerender() const;
  void refreshUI() const;
  // Shutter samples and the time between them in seconds; answers whether the composition was asked.
  bool shutterFrames(long* frames, double* frameDelay);
  std::uint64_t eventModifierFlags() const;
  AEGP_PluginID globalPluginID();
  AEGP_LayerH layer();
  AEGP_CompH composition();

  // A dictionary as an XML property list in a new host handle of exactly its length; null on failure.
  PF_Handle dictToHandle(const fnd::Value& dict) const;
  std::optional<fnd::Value> handleToDict(PF_Handle h) const;
  // Host point → screen point (y from the bottom of the main screen); the suite's result or -1.
  PF_Err convertLocalToGlobal(const PF_Point* local, fnd::Point* global);

  // The host's handle callbacks.
  PF_Handle newHandle(uint64_t size) const;
  void* lockHandle(PF_Handle h) const;
  void unlockHandle(PF_Handle h) const;
  void disposeHandle(PF_Handle h) const;
  uint64_t handleSize(PF_Handle h) const;
  PF_Err resizeHandle(uint64_t size, PF_Handle* h) const;

  // Suites (none until asked; some are never asked in Premiere).
  const AEGP_UtilitySuite5* utilitySuite5();
  const DRAWBOT_SupplierSuite1* supplierSuite1();
  const DRAWBOT_DrawbotSuite1* drawbotSuite1();
  const DRAWBOT_SurfaceSuite1* surfaceSuite1();
  const PF_EffectCustomUISuite1* effectCustomUISuite1();
  const PFAppSuite5* appSuite5();
  const PFAppSuite4* appSuite4();
  const PF_ParamUtilsSuite1* paramUtilsSuite1();
  const AEGP_PFInterfaceSuite1* interfaceSuite1();
  const AEGP_LayerSuite5* layerSuite5();
  const AEGP_CompSuite6* compositionSuite6();
  const AEGP_EffectSuite3* effectSuite3();
  const AEGP_StreamSuite3* streamSuite3();
  const AEGP_DynamicStreamSuite3* dynamicStreamSuite3();

 private:
  struct Slot {
    const void* suite = nullptr;
  };
  enum SuiteIndex {
    kInterface, kParamUtils, kLayer, kComp, kSupplier, kDraw, kSurface, kCustomUI, kApp5, kStream, kDynamicStream,
    kUtility, kEffect, kSuiteCount
  };
  const void* acquire(SuiteIndex which);
  void reportSuiteFailure(const char* text) const;
  void releaseSuites();

  PF_InData* in_data_;
  PF_OutData* out_data_;
  PF_ParamDef** params_;
  PF_LayerDef* output_;
  void* extra_;
  Slot slots_[kSuiteCount];
  const PFAppSuite4* appSuite4_ = nullptr;  // acquired at creation
  bool appSuite4Asked_ = false;
};
