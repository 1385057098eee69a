// The bundle as a host sees it: its dynamic symbol table and its C entry points.
#include "fxplug/FxPlugIn.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>

namespace {

// Examines the built module from outside, first as a file and then as a loaded library. nm lists
// its dynamic symbols for comparison with a fixed set; after that dlopen and dlsym fetch the entry
// points, which are called with a failing registrar and with null arguments. Each call must come
// back with its plain failure value.
const std::string kModule = std::string(DORVIX_PLUGIN_BUNDLE) + "/Contents/Linux/DorvixFxPlugIn.so";

TEST(PlugInBundle, ExportsOnlyItsEntryPoints) {
  const std::string command = "nm -D --defined-only " + kModule;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe)) {
    char address[64], type[8], name[900];
    // A defined symbol prints as address, type and name, so lines without all three fields are
    // skipped. The widths leave one byte in each buffer for the terminator.
    if (std::sscanf(line, "%63s %7s %899s", address, type, name) == 3) exported.insert(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  const std::set<std::string> expected = {"FxPlugPrincipalMain", "DorvixEffectSavePreset", "DorvixEffectLoadPreset",
                                          "DorvixEffectErrors", "DorvixModifierFlagsChanged",
                                          "DorvixEffectSetMaskTool"};
  // Comparing whole sets fails on an extra export as well as on a missing one.
  EXPECT_EQ(exported, expected);
}

// A registrar whose host fails while the principal asks it about the bundle.
class ThrowingRegistrar : public FxPlugRegistrar {
 public:
  PROAPIAccessing* hostAPI() override { throw std::runtime_error("host went away"); }
  bool registerEffect(const FxEffectDescription&, FxPlugInFactory) override { return false; }
  std::string bundlePath() override { throw std::runtime_error("host went away"); }
};

TEST(PlugInBundle, EntryPointsAnswerFailureInsteadOfThrowing) {
  // RTLD_NOW resolves the module's symbols at load, so an undefined function fails here and not in
  // a later call.
  void* module = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  // dlsym carries no types: these casts must match the signatures in main.cpp by hand.
  auto principalMain = reinterpret_cast<FxPlugPrincipalMainFunction>(dlsym(module, kFxPlugPrincipalEntryPoint));
  auto savePreset = reinterpret_cast<bool (*)(FxPlugIn*, const char*)>(dlsym(module, "DorvixEffectSavePreset"));
  auto loadPreset = reinterpret_cast<bool (*)(FxPlugIn*, const char*)>(dlsym(module, "DorvixEffectLoadPreset"));
  auto errors = reinterpret_cast<int (*)(FxPlugIn*, char*, int)>(dlsym(module, "DorvixEffectErrors"));
  auto flagsChanged = reinterpret_cast<void (*)(std::uint64_t)>(dlsym(module, "DorvixModifierFlagsChanged"));
  ASSERT_TRUE(principalMain && savePreset && loadPreset && errors && flagsChanged);

  ThrowingRegistrar registrar;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(principalMain(&registrar));
  const std::string log = testing::internal::GetCapturedStderr();
  // False alone could also mean an ordinary refusal; the log proves that the exception was caught
  // in guarded(). It names the entry point because __func__ is taken outside the lambda.
  EXPECT_NE(log.find("'Exception: host went away' in FxPlugPrincipalMain line"), std::string::npos) << log;

  // Without an effect or principal the others fail plainly.
  EXPECT_FALSE(principalMain(nullptr));
  EXPECT_FALSE(savePreset(nullptr, "p"));
  EXPECT_FALSE(loadPreset(nullptr, "p"));
  char buf[8] = "x";
  // A null plug-in answers -1 before buf is touched, which keeps it distinct from 0, an effect
  // without errors.
  EXPECT_EQ(errors(nullptr, buf, sizeof buf), -1);
  flagsChanged(0);
  // Left loaded, as a host leaves a plug-in: its libraries keep allocations until exit.
}

}  // namespace
