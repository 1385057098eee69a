// Shared setup of the engine tests: a temporary home with user and local Application Support
// folders, effect bundles written into them, and a reference host loading DorvixFxPlugIn.
#pragma once

#include "misc/BundleCipher.h"
#include "foundation/files.h"
#include "foundation/property_list.h"
#include "fxhost/Host.h"
#include "testsupport/TempDir.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <memory>
#include <string>

namespace enginetest {

// The build has to define DORVIX_PLUGIN_BUNDLE as the path of the built plug-in bundle; without it
// this header does not compile.
inline std::string plugInBundle() { return DORVIX_PLUGIN_BUNDLE; }

// Each call makes its own context from pass, so one test can mix bundles made with different
// passphrases. A failed encipherment comes back as empty data, and the EXPECT does not stop the
// test.
inline fnd::Data encipher(const fnd::Data& plain, const char* pass = dorvix::kDefaultBundleCipherPassphrase) {
  DorvixCipherContext* ctx = D142185IR07I4556(pass);
  EXPECT_NE(ctx, nullptr);
  auto out = dorvix::encipherBundleData(ctx, plain);
  R0E0Z1841O52VO11(ctx);
  return out.value_or(fnd::Data{});
}

inline fnd::Data xml(const fnd::Value& v) {
  return fnd::PropertyListSerialization::dataWithPropertyList(v, fnd::PropertyListFormat::XML).value_or(fnd::Data{});
}

// A node without entries gets no Entries key at all, so a leaf control and a group differ in
// shape, not just in an empty array.
inline fnd::Dictionary node(fnd::Dictionary data, fnd::Array entries = {}) {
  fnd::Dictionary n{{"NodeData", data}};
  if (!entries.empty()) n["Entries"] = entries;
  return n;
}

// A composition whose colour shows its inputs: (amount, flag, mode / 4, 1).
inline fnd::Dictionary probeComposition() {
  // The keys have to match the QCInput names in probeConfig(), since that is how a parameter's
  // value finds its uniform. Mode is divided by 4 to keep its four popup indexes below 1: index 3
  // gives 0.75.
  return fnd::dict(
      {{"inputs", fnd::array({fnd::dict({{"key", "amount"}, {"type", "number"}}),
                              fnd::dict({{"key", "flag"}, {"type", "boolean"}}),
                              fnd::dict({{"key", "mode"}, {"type", "index"}})})},
       {"fragment", "void main(){ gl_FragColor = vec4(amount, flag ? 1.0 : 0.0, float(mode) / 4.0, 1.0); }"}});
}

// A composition whose red channel is its time: fract(qc_time).
inline fnd::Dictionary clockComposition() {
  return fnd::dict(
      {{"inputs", fnd::Array{}}, {"fragment", "void main(){ gl_FragColor = vec4(fract(qc_time), 0.0, 0.0, 1.0); }"}});
}

// Tests write their bundles first, then call loadHost(), then make(): registration happens while
// the host loads, so a bundle written later is not seen by that host. Calling loadHost() again
// reads the same folders with a new host.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dorvixtest::makeTemporaryFolder("dorvix-engine");
    // The variables belong to the whole process and are not restored afterwards; the overwrite
    // flag lets each test replace the folders of the one before.
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/user").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root + "/local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
  }
  void TearDown() override {
    // Instances go before the host that made them, and both go before the folder their effects
    // were read from.
    instances.clear();
    host.reset();
    fnd::FileManager::defaultManager().removeItemAtPath(root);
  }

  // These two paths follow XDG_DATA_HOME and XDG_DATA_DIRS from SetUp(); change them together.
  std::string userEffects() const { return root + "/user/Dorvix/Effects"; }
  std::string localEffects() const { return root + "/local/Dorvix/Effects"; }

  // Writes <folder>/<dir>.bundle with the plugin dictionary and enciphered files (raw bytes when given).
  void writeBundle(const std::string& folder, const std::string& dir, fnd::Dictionary plugin,
                   const fnd::Value& configuration, const fnd::Value& composition = probeComposition(),
                   const fnd::Data* rawConfiguration = nullptr, const fnd::Data* rawComposition = nullptr) {
    const std::string contents = folder + "/" + dir + ".bundle/Contents";
    auto& fm = fnd::FileManager::defaultManager();
    // The ASSERTs here leave only writeBundle(): the calling test carries on after a failure,
    // though it is marked as failed.
    ASSERT_TRUE(fm.createDirectoryAtPath(contents + "/Resources", true));
    fnd::Dictionary info{{"CFBundleIdentifier", "com.test." + dir},
                         {"group", fnd::dict({{"name", "Test Group"}, {"uuid", "G-1"}})},
                         {"plugin", plugin}};
    ASSERT_TRUE(fnd::writePropertyListFile(info, contents + "/Info.plist", fnd::PropertyListFormat::XML));
    // Raw bytes replace the enciphered configuration, so callers that pass them give a null
    // configuration.
    ASSERT_TRUE(fnd::writeFile(contents + "/Resources/Configuration.plist",
                               rawConfiguration ? *rawConfiguration : encipher(xml(configuration))));
    // Raw bytes win here too. A null composition without raw bytes leaves the file out of the
    // bundle.
    if (!composition.isNull() || rawComposition) {
      ASSERT_TRUE(fnd::writeFile(contents + "/Resources/Composition.qcplist",
                                 rawComposition ? *rawComposition : encipher(xml(composition))));
    }
  }

  static fnd::Dictionary plugin(const std::string& uuid, const std::string& name, const std::string& type = "filter",
                                const std::string& version = "1.0") {
    return fnd::dict({{"uuid", uuid}, {"name", name}, {"type", type}, {"version", version}});
  }

  void loadHost(const std::string& bundleId = "com.apple.FinalCut", const std::string& bundle = plugInBundle()) {
    fxhost::HostIdentity id;
    id.bundleIdentifier = bundleId;
    // The new host exists before the old one is destroyed, and instances of the old one stay in
    // the list until it is cleared.
    host = std::make_unique<fxhost::Host>(id);
    fnd::Error error;
    ASSERT_TRUE(host->loadBundle(bundle, &error)) << error.description();
    // Red and green are constant and blue is the frame index over 100, so a pixel tells which
    // frame was read: frame 20 has blue 0.20.
    host->setClip(fxhost::Clip::generated(16, 8, CMTimeMake(1, 25), 50, [](std::int64_t i, fxhost::Frame& f) {
      for (size_t k = 0; k < f.rgba.size(); k += 4) {
        f.rgba[k] = 0.25f;
        f.rgba[k + 1] = 0.5f;
        f.rgba[k + 2] = float(i) / 100.0f;
        f.rgba[k + 3] = 1.0f;
      }
    }));
  }

  // Returns null after a failed EXPECT, so callers check the result before using it. The fixture
  // keeps its own reference until TearDown().
  std::shared_ptr<fxhost::EffectInstance> make(const std::string& uuid) {
    fnd::Error error;
    auto instance = host->instantiate(uuid, &error);
    EXPECT_TRUE(instance) << error.description();
    if (instance) instances.push_back(instance);
    return instance;
  }

  // A C function the plug-in exports for host-side scripts.
  template <class F>
  static F plugInFunction(const char* symbol) {
    const std::string path = plugInBundle() + "/Contents/Linux/DorvixFxPlugIn.so";
    // RTLD_NOLOAD only finds a library that is already loaded, so this answers null before
    // loadHost(). Closing the handle drops just the reference taken here; the pointer stays good
    // only while the host keeps the plug-in loaded.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return nullptr;
    auto fn = reinterpret_cast<F>(dlsym(handle, symbol));
    dlclose(handle);
    return fn;
  }

  std::string root;
  std::unique_ptr<fxhost::Host> host;
  std::vector<std::shared_ptr<fxhost::EffectInstance>> instances;
};

}  // namespace enginetest
