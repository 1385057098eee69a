// The entry point of DorvixFxPlugIn.bundle, and a few C functions through which a host-side script
// (the reference host's tools, tests) reaches an instance's presets and errors, and the principal's
// modifier-flag tracking.
#include "registration/Registration.h"

#include <cstdint>
#include <cstring>

extern "C" __attribute__((visibility("default"))) bool FxPlugPrincipalMain(FxPlugRegistrar* registrar) {
  return dorvixPrincipalMain(registrar);
}

namespace {
ComQuenlarFxBaseEffect* effectOf(FxPlugIn* plugIn) { return dynamic_cast<ComQuenlarFxBaseEffect*>(plugIn); }
}  // namespace

extern "C" __attribute__((visibility("default"))) bool DorvixEffectSavePreset(FxPlugIn* plugIn, const char* name) {
  auto* e = effectOf(plugIn);
  return e && name && e->savePreset(name);
}

extern "C" __attribute__((visibility("default"))) bool DorvixEffectLoadPreset(FxPlugIn* plugIn, const char* name) {
  auto* e = effectOf(plugIn);
  return e && name && e->loadPreset(name);
}

// The instance's errors of its last render, joined by newlines, into buf; answers their count.
extern "C" __attribute__((visibility("default"))) int DorvixEffectErrors(FxPlugIn* plugIn, char* buf, int size) {
  auto* e = effectOf(plugIn);
  if (!e) return -1;
  const auto errors = e->errors();
  std::string joined;
  for (const auto& s : errors) joined += s + "\n";
  if (buf && size > 0) {
    std::strncpy(buf, joined.c_str(), size_t(size) - 1);
    buf[size - 1] = 0;
  }
  return int(errors.size());
}

// The host's event source reports the keyboard modifier flags to the loaded principal.
extern "C" __attribute__((visibility("default"))) void DorvixModifierFlagsChanged(std::uint64_t flags) {
  if (auto* principal = ComQuenlarFxDorvixFxRegistration::shared()) principal->modifierFlagsChanged(flags);
}
