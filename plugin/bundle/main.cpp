// The entry point of DorvixFxPlugIn.bundle, and a few C functions through which a host-side script
// (the reference host's tools, tests) reaches an instance's presets and errors, and the principal's
// modifier-flag tracking. These are the bundle's only exports (DorvixFxPlugIn.map). No exception
// crosses them: the host is C-facing, so a failure is logged and answered as the function's
// failure value.
#include "misc/Log.h"
#include "registration/Registration.h"

#include <cstdint>
#include <cstring>
#include <exception>

#define DORVIX_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

ComQuenlarFxBaseEffect* effectOf(FxPlugIn* plugIn) { return dynamic_cast<ComQuenlarFxBaseEffect*>(plugIn); }

// Runs body; an exception is logged under the entry point's name and answered as failed.
template <class R, class Body>
R guarded(const char* entryPoint, R failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    ::dorvix::log(std::string("Exception: ") + e.what(), entryPoint, __LINE__);
  } catch (...) {
    ::dorvix::log("Unknown exception", entryPoint, __LINE__);
  }
  return failed;
}

}  // namespace

DORVIX_ENTRY bool FxPlugPrincipalMain(FxPlugRegistrar* registrar) {
  return guarded(__func__, false, [&] { return dorvixPrincipalMain(registrar); });
}

DORVIX_ENTRY bool DorvixEffectSavePreset(FxPlugIn* plugIn, const char* name) {
  return guarded(__func__, false, [&] {
    auto* e = effectOf(plugIn);
    return e && name && e->savePreset(name);
  });
}

DORVIX_ENTRY bool DorvixEffectLoadPreset(FxPlugIn* plugIn, const char* name) {
  return guarded(__func__, false, [&] {
    auto* e = effectOf(plugIn);
    return e && name && e->loadPreset(name);
  });
}

// The instance's errors of its last render, joined by newlines, into buf; answers their count,
// -1 for no effect or on failure.
DORVIX_ENTRY int DorvixEffectErrors(FxPlugIn* plugIn, char* buf, int size) {
  return guarded(__func__, -1, [&] {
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
  });
}

// The host's event source reports the keyboard modifier flags to the loaded principal.
DORVIX_ENTRY void DorvixModifierFlagsChanged(std::uint64_t flags) {
  guarded(__func__, false, [&] {
    if (auto* principal = ComQuenlarFxDorvixFxRegistration::shared()) principal->modifierFlagsChanged(flags);
    return true;
  });
}
