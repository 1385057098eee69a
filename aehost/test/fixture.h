// Plug-in bundles made on the fly (enciphered configuration in a resource file, enciphered
// composition), driven by the reference host through the framework's entry, and test controls.
#pragma once

#include "aehost/ComQuenlarAECipher.h"
#include "aehost/ComQuenlarAEControl.h"
#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/DorvixFx.h"
#include "aeref/Host.h"
#include "carbon/Resources.h"
#include "foundation/process.h"
#include "foundation/property_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace aetest {

namespace fs = std::filesystem;

// The context lives for this one call: it is built from the passphrase, used once and handed to
// R0E0Z1841O52VO11 before returning. The result is dereferenced, so callers must pass data that
// can be enciphered.
inline fnd::Data encipher(const fnd::Data& plain, const std::string& passphrase) {
  ComQuenlarAECipherContext* ctx = D142185IR07I4556(passphrase.c_str());
  auto out = aehost::encipherBundleData(ctx, plain);
  R0E0Z1841O52VO11(ctx);
  return *out;
}

inline fnd::Data plistBytes(const fnd::Value& v) {
  return *fnd::PropertyListSerialization::dataWithPropertyList(v, fnd::PropertyListFormat::XML);
}

// Missing parent folders are created first, so callers can write into a bundle in any order. The
// stream is a temporary that closes at the end of the statement, so the bytes are in the file on
// return.
inline void writeBytes(const fs::path& p, const fnd::Data& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
}

inline fs::path makeTempFolder(const char* stem) {
  // mkdtemp overwrites the six X's in place, so the template must be a writable string and not a
  // literal. The returned pointer refers to templ and is copied into the path before templ goes
  // away.
  std::string templ = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
  return mkdtemp(templ.data());
}

// A plug-in bundle "Test.plugin" with the given configuration.
struct PluginBundle {
  // The temporary folder that holds the bundle. The destructor deletes it, so the object must
  // outlive any host that still reads from path.
  fs::path root;
  std::string path;
  struct Options {
    std::string compositionName = "Composition_";  // empty: none
    std::optional<fnd::Data> rsrc;                 // replaces the resource file's bytes
    bool withResourceFile = true;
    std::optional<fnd::Value> composition;  // replaces the example composition
  };
  // A separate constructor stands in for a default argument of Options(), which compilers reject
  // here because the member initializers of a nested class are not usable until the enclosing
  // class is complete.
  explicit PluginBundle(const fnd::Dictionary& config) : PluginBundle(config, Options()) {}
  PluginBundle(const fnd::Dictionary& config, const Options& options) {
    root = makeTempFolder("aehost-plugin");
    const fs::path contents = root / "Test.plugin" / "Contents";
    path = (root / "Test.plugin").string();
    writeBytes(contents / "Info.plist",
               plistBytes(fnd::dict({{"CFBundleIdentifier", "com.dorvix.test.ae"},
                                     {"CFBundleName", "Test"},
                                     {"CFBundleVersion", "2.5.1"}})));
    // value_or evaluates its argument even when options.rsrc is set, so config is serialised and
    // enciphered in both cases and must be a valid property list.
    const fnd::Data rsrc = options.rsrc.value_or(carbon::writeResourceFile(
        {{CarbonFourCC("cntr"), 128, 0, "", encipher(plistBytes(config), aehost::configurationPassphrase())}}));
    if (options.withResourceFile) writeBytes(contents / "Resources" / "Test.rsrc", rsrc);
    // Without a replacement, the example composition is read from the source tree, so that file
    // must be present. The suffix is added here: "Composition_" is written as "Composition_.qtz".
    if (!options.compositionName.empty()) {
      auto comp = options.composition ? std::optional<fnd::Data>(plistBytes(*options.composition))
                                      : fnd::readFile(std::string(DORVIX_SOURCE_DIR) + "/examples/effects/DorvixSpin.bundle/Composition.qcplist");
      writeBytes(contents / "Resources" / (options.compositionName + ".qtz"),
                 encipher(*comp, aehost::compositionPassphrase()));
    }
  }
  ~PluginBundle() { fs::remove_all(root); }
};

// A host driving the framework's entry for a bundle.
inline std::unique_ptr<aeref::Host> hostFor(const PluginBundle& b, aeref::HostOptions options = {}) {
  return std::make_unique<aeref::Host>(&entry, b.path, options);
}

// The framework's global dictionary behind the host's global handle.
inline ComQuenlarAEGlobalDictionary* globalDictionary(aeref::Host& host) {
  // Null while the host holds no global data. Callers that go straight to the dictionary must have
  // run global setup first.
  if (!host.globalData()) return nullptr;
  // Two steps of indirection: the handle gives the address of the block, and the start of the
  // block holds the dictionary pointer. The pointer is borrowed, not owned.
  return *reinterpret_cast<ComQuenlarAEGlobalDictionary**>(*host.globalData());
}

inline size_t instanceCount(aeref::Host& host) {
  auto* d = globalDictionary(host);
  return d ? d->get("EffectInstances").count() : 0;
}

// Log lines of the framework while alive.
struct LogCapture {
  std::vector<std::string> lines;
  // Guards lines, which the sink may extend from another thread while contains() searches.
  std::mutex lock;
  LogCapture() {
    // The sink captures this, so the object must stay where it was built. The destructor sets an
    // empty sink and does not bring back an earlier one.
    fnd::setLogSink([this](const std::string& l) {
      std::lock_guard g(lock);
      lines.push_back(l);
    });
  }
  ~LogCapture() { fnd::setLogSink({}); }
  // Looks for the text inside single lines; a text split over two log calls is not found.
  bool contains(const std::string& text) {
    std::lock_guard g(lock);
    for (const auto& l : lines)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

// Test controls: ControlType 0 adds a float slider named after the node; 90 fails its setup; 91
// throws; 92 adds an arbitrary-data parameter. The node's "Value" is its numeric value; "supervises" lists the ids it supervises.
class TestControl : public ComQuenlarAEControl {
 public:
  using ComQuenlarAEControl::ComQuenlarAEControl;
  // Shared by all test controls and kept for the whole process, copies included. Nothing here
  // empties it, so a test that counts entries should clear it or compare with the earlier size.
  static inline std::vector<std::pair<int, double>> supervised;  // (receiving id, value)
  static inline int events = 0;

  // Kinds 90 and 91 leave before anything reaches the host, so they add no parameter.
  PF_Err setupWithInfo(ComQuenlarAEAEInfo& info, PF_ParamIndex index) override {
    if (controlType() == 90) return PF_Err_INVALID_CALLBACK;
    if (controlType() == 91) throw std::runtime_error("control setup threw");
    // Zeroed first, so the fields not set below, such as a slider's range and default, reach the
    // host as 0.
    PF_ParamDef def{};
    def.param_type = controlType() == kTopicStartType ? PF_Param_GROUP_START
                     : controlType() == kTopicEndType ? PF_Param_GROUP_END
                                                      : PF_Param_FLOAT_SLIDER;
    def.uu.id = paramDiskID();
    if (controlType() == 92) {
      def.param_type = PF_Param_ARBITRARY_DATA;
      // A raw pointer to this very object, not to a copy from copyWithInfo, so the control must
      // live as long as the host may send such requests.
      def.u.arb_d.refconPV = this;  // arbitrary-data requests come back to this control
    }
    std::snprintf(def.name, sizeof def.name, "%s", fnd::Value(nodeData_)["Name"].stringValue().c_str());
    const PF_Err err = info.in_data()->inter.add_param(info.in_data()->effect_ref, index, &def);
    // Set only after the host accepted the parameter; a failed add leaves the old index.
    if (!err) hostIndex_ = index;
    return err;
  }
  // "TestKind" wins over the type the base class reports; registerTestControls writes it for
  // negative kinds.
  int controlType() const override {
    auto it = nodeData_.find("TestKind");
    return it != nodeData_.end() ? int(it->second.integerValue()) : ComQuenlarAEControl::controlType();
  }
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo&) const override {
    return std::make_shared<TestControl>(*this);
  }
  double getNumericValueWithInfo(ComQuenlarAEAEInfo&) override { return fnd::Value(nodeData_)["Value"].doubleValue(); }
  std::vector<int> superVisionParamIDs() const override {
    std::vector<int> ids;
    const fnd::Value node(nodeData_);
    // A missing or non-array "supervises" gives an empty list.
    if (const auto* a = node["supervises"].array())
      for (const auto& v : *a) ids.push_back(int(v.integerValue()));
    return ids;
  }
  PF_Err superVisionParameterChanged(double value, ComQuenlarAEAEInfo&) override {
    // Records the id of the control being told, not of the one whose value changed.
    supervised.push_back({paramDiskID(), value});
    return PF_Err_NONE;
  }
  PF_Err handleEventWithInfo(ComQuenlarAEAEInfo&) override {
    ++events;
    return PF_Err_NONE;
  }
  static inline std::vector<A_long> arbitrary;  // which_function of each request
  PF_Err handleArbitraryWithInfo(ComQuenlarAEAEInfo& info) override {
    arbitrary.push_back(static_cast<const PF_ArbParamsExtra*>(info.extra())->which_function);
    return PF_Err_NONE;
  }
};

inline void registerTestControls() {
  auto maker = [](int kind) {
    // The kind is captured by value because the registered factory outlives this call.
    return [kind](const fnd::Dictionary& d, ComQuenlarAEAEInfo&) {
      fnd::Dictionary node = d;
      // For example, a kind of -1 would make controlType() return -1, while kind 90 leaves the
      // node unchanged.
      if (kind < 0) node["TestKind"] = kind;
      return std::vector<std::shared_ptr<ComQuenlarAEControl>>{std::make_shared<TestControl>(node)};
    };
  };
  for (int type : {0, 5, 14, 90, 91, 92}) ComQuenlarAEControl::registerControlType(type, maker(type));
  ComQuenlarAEControl::registerControlType(ComQuenlarAEControl::kTopicStartType, maker(ComQuenlarAEControl::kTopicStartType));
  ComQuenlarAEControl::registerControlType(ComQuenlarAEControl::kTopicEndType, maker(ComQuenlarAEControl::kTopicEndType));
}

inline fnd::Value node(fnd::Dictionary nodeData, fnd::Array entries = {}) {
  fnd::Dictionary n{{"NodeData", nodeData}};
  // "Entries" is left out when empty, so a leaf node has no such key.
  if (!entries.empty()) n["Entries"] = entries;
  return n;
}

inline fnd::Dictionary slider(const char* name, int id, fnd::Dictionary extra = {}) {
  fnd::Dictionary d{{"ControlType", 0}, {"Name", name}, {"paramID", id}, {"Enabled", true}};
  // Extra entries replace the defaults: {"ControlType", 90} turns the slider into the control that
  // fails its setup, with name and id kept.
  for (auto& [k, v] : extra) d[k] = v;
  return d;
}

// Parameter names in host order, after the input layer.
inline std::vector<std::string> paramNames(aeref::Host& host) {
  std::vector<std::string> names;
  // Counting up from 1 also holds for an empty list: the loop does not run and no names come back.
  for (size_t i = 1; i < host.params().size(); ++i) names.push_back(host.params()[i].name);
  return names;
}

}  // namespace aetest
