// Shared setup of the host tests: the test bundles and a generated clip with known pixels.
#pragma once

#include "fxhost/Host.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <string>

namespace fxtest {

inline std::string bundle(const char* name) { return std::string(FXHOST_TEST_BUNDLES) + "/" + name + ".bundle"; }

// Pixel (x, y) of frame i: (x / w, y / h, i / 100, 1).
inline std::shared_ptr<fxhost::Clip> patternClip(int w = 8, int h = 4, std::int64_t frames = 50, int fps = 25) {
  return fxhost::Clip::generated(w, h, CMTimeMake(1, fps), frames, [](std::int64_t i, fxhost::Frame& f) {
    for (int y = 0; y < f.height; ++y)
      for (int x = 0; x < f.width; ++x) {
        // Pixels are packed row by row, four floats each. In the default 8-wide frame, pixel (4,
        // 2) starts at (2 * 8 + 4) * 4 = 80.
        float* p = &f.rgba[(static_cast<size_t>(y) * f.width + x) * 4];
        p[0] = float(x) / float(f.width);
        p[1] = float(y) / float(f.height);
        p[2] = float(i) / 100.0f;
        p[3] = 1.0f;
      }
  });
}

inline fxhost::HostIdentity identity(const std::string& bundleId, const std::string& version = "10.6") {
  fxhost::HostIdentity id;
  id.bundleIdentifier = bundleId;
  id.version = version;
  return id;
}

// A diagnostic function of the loaded test plug-in.
inline int plugInDiagnostic(const char* symbol) {
  const std::string path = bundle("TestEffects") + "/Contents/Linux/TestEffects.so";
  // RTLD_NOLOAD opens nothing new: it yields a handle only if the library is already in the
  // process, so the function reads the state of the copy the host runs.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  // Negative answers keep a missing library (-100) or symbol (-200) apart from a real result of 0.
  if (!handle) return -100;
  auto fn = reinterpret_cast<int (*)()>(dlsym(handle, symbol));
  const int v = fn ? fn() : -200;
  // A successful dlopen adds a reference even with RTLD_NOLOAD, and this gives it back.
  dlclose(handle);
  return v;
}

class TempDir {
 public:
  TempDir() { path_ = dorvixtest::makeTemporaryFolder("fxhost"); }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a command line the test itself builds; answers the exit status and the output.
inline int run(const std::string& command, std::string* output = nullptr) {
  // popen captures standard output only, so the redirect brings error messages into the same text.
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return -1;
  char buffer[512];
  std::string text;
  while (std::fgets(buffer, sizeof buffer, pipe)) text += buffer;
  const int status = ::pclose(pipe);
  if (output) *output = text;
  // A command ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override { load(identity("com.apple.FinalCut")); }
  // Replaces any earlier host. ASSERT_TRUE returns from the function on failure, so this has to
  // return void, and the clip is then not set.
  void load(const fxhost::HostIdentity& id) {
    host = std::make_unique<fxhost::Host>(id);
    fnd::Error error;
    ASSERT_TRUE(host->loadBundle(bundle("TestEffects"), &error)) << error.description();
    host->setClip(patternClip());
  }
  // May answer null: EXPECT_TRUE records the failure but carries on, so callers check the pointer
  // before using it.
  std::shared_ptr<fxhost::EffectInstance> make(const char* name) {
    fnd::Error error;
    auto instance = host->instantiate(name, &error);
    EXPECT_TRUE(instance) << error.description();
    return instance;
  }
  std::unique_ptr<fxhost::Host> host;
};

}  // namespace fxtest
