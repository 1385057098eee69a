/*
 * Carries an effect plug-in from global setup to its single instances, with a composition as the
 * source of the picture. Global setup decrypts the configuration and the composition into the
 * plug-in dictionary; parameter setup builds template controls from that configuration, and each
 * instance copies those templates. So configuration has to be loaded before parameters are set up,
 * and parameters before instances are made. The dictionary is shared and has its own lock, while
 * the renderer pointer has a separate one because a settings change can drop it during a frame.
 * Paths picked by the user travel through the host's sequence data as a property list.
 */
#include "aehost/ComQuenlarAEEffect.h"

#include "aehost/ComQuenlarAECustomControl.h"

#include "aehost/ComQuenlarAEAudioIn.h"
#include "aehost/ComQuenlarAECipher.h"
#include "aehost/ComQuenlarAERenderer.h"
#include "aehost/ComQuenlarAESettingsController.h"
#include "aehost/ComQuenlarAEStandardControls.h"
#include "aehost/ComQuenlarAEUtils.h"
#include "aehost/Log.h"
#include "appkit/NSSavePanel.h"
#include "carbon/Resources.h"
#include "foundation/files.h"
#include "foundation/process.h"
#include "foundation/property_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// One set of values for the process, filled once by classInit under the lock. The readers call
// classInit first and then read without the lock, which works because nothing writes the values
// after that first pass.
struct ClassState {
  std::mutex lock;
  bool made = false;
  long osVersion = 0;
  long frameworkVersion = 0;
  // A value of zero or below switches the periodic renderer rebuild off, so -1 stands for "not
  // configured".
  long reinitPeriod = -1;
};

// A function-local static is built on first use, so it exists even when another static initialiser
// calls in early.
ClassState& classState() {
  static ClassState s;
  return s;
}

// The system version in the platform's 0xMMmp form. Only that numbering (major 10) is compared
// with the 10.5 floor; other systems' numbering says nothing about it.
long systemVersionNumber() {
  const auto v = fnd::ProcessInfo::operatingSystemVersion();
  if (v.major != 10) return 0xFFFF;
  // Minor and patch are capped at 15 so that each fits one hex digit: 10.5.8 gives 0x1058, and
  // 10.4.11 gives 0x104B, which stays below the 10.5 floor. Without the cap a patch of 16 would
  // spill into the minor digit.
  return 0x1000 | (std::min(v.minor, 15) << 4) | std::min(v.patch, 15);
}

// The fallback covers a missing key and is also handed to the conversion of a value that is
// present.
bool boolFor(const fnd::Dictionary& d, const char* key, bool fallback) {
  auto it = d.find(key);
  return it == d.end() ? fallback : it->second.boolValue(fallback);
}

// Returns a copy, empty when the node has no dictionary. With an empty one boolFor falls back, so
// a malformed top-level node counts as not enabled and is skipped.
fnd::Dictionary nodeDataOf(const fnd::Value& node) {
  const fnd::Value& d = node["NodeData"];
  return d.isDictionary() ? *d.dictionary() : fnd::Dictionary{};
}

// Keeps the order of the stored array, because a control's position decides which host parameter
// index reaches it. Entries that are not controls are left out.
std::vector<std::shared_ptr<ComQuenlarAEControl>> controlsOf(ComQuenlarAEGlobalDictionary* dict) {
  std::vector<std::shared_ptr<ComQuenlarAEControl>> out;
  if (!dict) return out;
  // The local value has to outlive the loop, since the array pointer below points into it.
  const fnd::Value v = dict->get("Controls");
  if (const auto* a = v.array())
    for (const auto& c : *a)
      if (auto control = c.objectAs<ComQuenlarAEControl>()) out.push_back(control);
  return out;
}

// File extensions the open panel accepts in the image modes, 2 and 4.
constexpr const char* kImageTypes[] = {"jpg", "jpeg", "tif", "tiff", "png", "gif", "pdf", "bmp", "tga"};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Class side

void ComQuenlarAEEffect::classInit() {
  // The lock is held to the end, so a second thread waits until the versions are read and the
  // controls registered. The mutex is not recursive: nothing called from here may come back
  // through classInit, frameworkVersion or rendererReinitPeriod, or it would deadlock.
  ClassState& s = classState();
  std::lock_guard g(s.lock);
  if (s.made) return;
  s.made = true;
  s.osVersion = systemVersionNumber();
  // Looking up the bundle by the address of this function finds the one this code was loaded from,
  // which need not be the host application's bundle.
  auto framework = fnd::Bundle::bundleContainingAddress(reinterpret_cast<const void*>(&ComQuenlarAEEffect::classInit));
  s.frameworkVersion = framework ? ComQuenlarAEUtils::bundleVersion(framework) : 0;
  // Zero counts as an unknown version, and the version built into the code takes its place.
  // Otherwise the ReqFWVersionStr check would warn about nearly every plug-in.
  if (s.frameworkVersion == 0) s.frameworkVersion = ComQuenlarAEUtils::versionStringToNumber(DORVIXFX_VERSION);
  const fnd::Value period = framework ? framework->objectForInfoDictionaryKey("RendererReinitPeriod") : fnd::Value();
  s.reinitPeriod = period.isNumber() ? long(period.integerValue()) : -1;
  ComQuenlarAESettingsController::init();
  aehost::registerStandardControls();
  aehost::registerCustomControls();
}

long ComQuenlarAEEffect::frameworkVersion() {
  classInit();
  return classState().frameworkVersion;
}

long ComQuenlarAEEffect::rendererReinitPeriod() {
  classInit();
  return classState().reinitPeriod;
}

std::string ComQuenlarAEEffect::temporaryCompositionFolder() { return fnd::temporaryDirectory() + "/DorvixFx"; }

// Works in a fixed order: class setup, configuration, system version check, composition, framework
// requirement. Only a missing dictionary, an old system or a missing composition resource makes it
// fail.
PF_Err ComQuenlarAEEffect::globalInitWithInfo(ComQuenlarAEAEInfo& info) {
  classInit();
  auto* dict = info.pluginDict();
  if (!dict) return PF_Err_GENERIC;
  dict->set("EffectInstances", fnd::Array{});
  // A configuration failure is shown to the user but does not end the setup; the plug-in goes on
  // with whatever the dictionary holds.
  if (const PF_Err err = loadConfigDictWithInfo(info)) info.setErrMessage("Couldn't load configuration!", err);
  // 0x104F is the highest number a 10.4 system can produce, so everything up to it is refused.
  if (classState().osVersion <= 0x104F) {
    info.setErrMessage("Unsupported MacOS version, MacOS 10.5+ is required.", 0);
    return PF_Err_GENERIC;
  }
  auto bundle = info.pluginBundle();
  PF_Err result = PF_Err_NONE;
  // The more specific resource name is tried first and the general one only when that is absent.
  // An empty path means not found.
  std::string composition = bundle ? bundle->pathForResource("Composition_Leopard", "qtz") : std::string();
  if (composition.empty() && bundle) composition = bundle->pathForResource("Composition_", "qtz");
  if (!composition.empty()) {
    result = initEncryptedComposition(composition, info);
  } else {
    // Looked up only to choose the wording of the message; the result is an error either way.
    const bool tiger = bundle && !bundle->pathForResource("Composition_Tiger", "qtz").empty();
    info.setErrMessage(tiger ? "This plugin requires MacOS 10.4 ('Tiger')." : "Unsupported MacOS version.", 0);
    result = PF_Err_GENERIC;
  }
  // Has to come after the configuration load, which is what can bring this key into the
  // dictionary. A newer requirement only warns and leaves the result as it is.
  const fnd::Value required = dict->get("ReqFWVersionStr");
  if (required.isString() && ComQuenlarAEUtils::versionStringToNumber(*required.string()) > frameworkVersion())
    info.setErrMessage(
        "This plugin requires a newer framework ('Dorvix FX') than the installed one! Some features of this plugin "
        "might not work as expected.",
        0);
  return result;
}

// Fetches the encrypted configuration from a resource, decrypts it, parses it as a property list
// and merges its entries into the plug-in dictionary. The resource is looked for in the open
// resource files first, then in an .rsrc file inside the bundle that carries the bundle's name.
PF_Err ComQuenlarAEEffect::loadConfigDictWithInfo(ComQuenlarAEAEInfo& info) {
  auto* dict = info.pluginDict();
  auto bundle = info.pluginBundle();
  if (!bundle || !dict) {
    AELOG("Plugin bundle not found: " + std::string(bundle ? bundle->bundlePath() : "(null)"));
    return PF_Err_GENERIC;
  }
  const std::string identifier = bundle->bundleIdentifier();
  const fnd::Value version = bundle->objectForInfoDictionaryKey("CFBundleVersion");
  if (version.isNull())
    AELOG("Bundle version not found: " + identifier);
  else
    dict->set("BundleVersion", version);

  // The current resource file is state shared with the host, so it is remembered here and put back
  // at the end. The early returns below all happen before UseResFile changes it.
  const ResFileRefNum previous = CurResFile();
  ResFileRefNum opened = 0;
  PF_Err result = PF_Err_NONE;
  Handle resource = GetResource(CarbonFourCC("cntr"), 128);
  if (!resource) {
    const std::string name = bundle->objectForInfoDictionaryKey("CFBundleName").stringValue();
    if (name.empty()) {
      AELOG("Can't get bundle name for bundle: " + identifier);
      return PF_Err_GENERIC;
    }
    const std::string path = bundle->pathForResource(name, "rsrc");
    if (path.empty()) {
      AELOG("Can't get resource for bundle: " + identifier);
      return PF_Err_GENERIC;
    }
    FSRef ref;
    if (OSErr err = FSPathMakeRef(reinterpret_cast<const uint8_t*>(path.c_str()), &ref, nullptr)) {
      AELOGF("Can't make file system ref for bundle resource: %s, %d", identifier.c_str(), int(err));
      return err;
    }
    HFSUniStr255 fork;
    // The resource map is opened from the file's data fork, and the call that opens it needs that
    // fork's name.
    if (OSErr err = FSGetDataForkName(&fork)) {
      AELOGF("FSGetDataForkName failed: %s, %d", identifier.c_str(), int(err));
      return err;
    }
    if (OSErr err = FSOpenResourceFile(&ref, fork.length, fork.unicode, fsRdPerm, &opened)) {
      AELOGF("FSOpenResourceFile failed: %s, %d", identifier.c_str(), int(err));
      return err;
    }
    UseResFile(opened);
    resource = GetResource(CarbonFourCC("cntr"), 128);
    if (!resource) {
      // ResError can report no error even though GetResource returned null, so a plain "not found"
      // code stands in and the failure is not lost.
      const OSErr err = ResError();
      AELOGF("GetResource failed: %s, %d", identifier.c_str(), int(err));
      result = err ? PF_Err(err) : PF_Err(resNotFound);
    }
  }
  if (resource) {
    // A handle's block can move in memory, so it stays locked while its bytes are copied. After
    // the copy the resource is no longer needed and can be released.
    HLock(resource);
    fnd::Data bytes(size_t(GetHandleSize(resource)));
    std::memcpy(bytes.data(), *resource, bytes.size());
    HUnlock(resource);
    ReleaseResource(resource);
    // Failure is assumed from here on; only a configuration that decrypts and parses to a
    // dictionary turns it back into success.
    result = PF_Err_GENERIC;
    if (ComQuenlarAECipherContext* cipher = D142185IR07I4556(aehost::configurationPassphrase().c_str())) {
      auto plain = R87I11Z3A33D2083(cipher, bytes);
      R0E0Z1841O52VO11(cipher);
      fnd::Error error;
      auto plist = plain ? fnd::PropertyListSerialization::propertyListWithData(*plain, nullptr, &error) : std::nullopt;
      if (plist && plist->isDictionary()) {
        // One lock spans the whole merge, so a reader that takes the same lock never sees half a
        // configuration. Existing keys are overwritten: a BundleVersion entry in the configuration
        // replaces the value set from the bundle above.
        std::lock_guard g(dict->lock);
        for (const auto& [k, v] : *plist->dictionary()) dict->entries[k] = v;
        result = PF_Err_NONE;
      } else {
        // The parser's text is used only when parsing failed and gave one. A failed decryption, or
        // a list that is not a dictionary, gets the plain message.
        AELOG(plist || error.description().empty() ? std::string("Configuration loading failed")
                                                   : "Configuration loading failed: " + error.description());
      }
    }
  }
  // Only a file opened here is closed. Closing can itself change the current resource file, so the
  // host's file is restored after it.
  if (opened) CloseResFile(opened);
  UseResFile(previous);
  return result;
}

// Stores the decrypted composition as CompositionData, which chooseComposition later uses as the
// default. If the file cannot be read or decrypted, the key is not set and the result is still
// PF_Err_NONE; chooseComposition then turns to CompositionPath.
PF_Err ComQuenlarAEEffect::initEncryptedComposition(const std::string& resourcePath, ComQuenlarAEAEInfo& info) {
  auto* dict = info.pluginDict();
  auto bytes = fnd::readFile(resourcePath);
  if (!bytes || !dict) return PF_Err_NONE;
  if (ComQuenlarAECipherContext* cipher = D142185IR07I4556(aehost::compositionPassphrase().c_str())) {
    auto plain = R87I11Z3A33D2083(cipher, *bytes);
    R0E0Z1841O52VO11(cipher);
    if (plain) dict->set("CompositionData", std::move(*plain));
  }
  return PF_Err_NONE;
}

PF_Err ComQuenlarAEEffect::globalReleaseWithInfo(ComQuenlarAEAEInfo& info) {
  auto* dict = info.pluginDict();
  const fnd::Value temp = dict ? dict->get("TempCompositionPath") : fnd::Value();
  if (!temp.isString() || temp.string()->empty()) return PF_Err_NONE;
  // The configuration names the file; only a plain file inside the framework's own temporary
  // folder is deleted, so a configuration cannot remove anything else.
  namespace fs = std::filesystem;
  std::error_code ec;
  // Both paths are resolved before they are compared, so links and ".." parts do not distort the
  // result.
  const fs::path folder = fs::weakly_canonical(temporaryCompositionFolder(), ec);
  const fs::path target = fs::weakly_canonical(*temp.string(), ec);
  // For a folder F, the file F/a.qtz gives "a.qtz" and is accepted, a file beside F gives "../b"
  // and is refused, and F itself gives "." and is refused too.
  const auto rel = target.lexically_relative(folder);
  const bool inside = !ec && !rel.empty() && *rel.begin() != ".." && rel != ".";
  struct stat st;
  // lstat does not follow a link, so a link is not a regular file here even if it points to one. A
  // file that no longer exists fails this test as well and is only logged.
  const bool plainFile = ::lstat(temp.string()->c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!inside || !plainFile) {
    AELOG("Refusing to delete TempCompositionPath outside " + folder.string() + ": " + *temp.string());
    return PF_Err_NONE;
  }
  fs::remove(target, ec);
  if (ec) AELOG(ec.message());
  return PF_Err_NONE;
}

// Builds the template controls from the ControlsRoot tree and registers them with the host.
// Top-level nodes become single controls or groups, and a group's entries are placed between its
// start and end control because the host reads groups as a flat list.
PF_Err ComQuenlarAEEffect::paramsSetupWithInfo(ComQuenlarAEAEInfo& info) {
  auto* dict = info.pluginDict();
  if (!dict) return PF_Err_GENERIC;
  dict->set("Controls", fnd::Array{});
  std::vector<std::shared_ptr<ComQuenlarAEControl>> working;
  std::shared_ptr<ComQuenlarAEControl> pendingLayer, pendingSlider;
  // Effect type 2 gets two extra controls that the configuration tree need not list: a second
  // image and a transition time. They are made now but placed later, by appendPending.
  if (dict->get("EffectType").integerValue() == 2) {
    fnd::Dictionary layer = ComQuenlarAEControl::dictionaryForLayerControl();
    layer["Name"] = "Second Image";
    layer["paramID"] = 1001;
    layer["LayerScaleToMatchInputSize"] = true;
    if (auto b = dict->get("ImageInputB"); !b.isNull()) layer["QCInput"] = b;
    fnd::Dictionary slider = ComQuenlarAEControl::dictionaryForSliderControl();
    slider["Name"] = "Transition Time";
    slider["paramID"] = 1002;
    if (auto t = dict->get("TransitionTimeInput"); !t.isNull()) slider["QCInput"] = t;
    auto l = ComQuenlarAEControl::controlsWithDict(layer, info);
    auto s = ComQuenlarAEControl::controlsWithDict(slider, info);
    pendingLayer = l.empty() ? nullptr : l.front();
    pendingSlider = s.empty() ? nullptr : s.front();
  }
  // Clearing the pointers makes a second call harmless, so the pair is added once: after the first
  // top-level control of type 14, or at the end of the list if there is none.
  auto appendPending = [&] {
    if (pendingLayer) working.push_back(pendingLayer);
    if (pendingSlider) working.push_back(pendingSlider);
    pendingLayer = pendingSlider = nullptr;
  };
  const fnd::Value root = dict->get("ControlsRoot");
  if (const auto* nodes = root.array()) {
    for (const auto& node : *nodes) {
      const fnd::Dictionary d = nodeDataOf(node);
      const bool isGroup = boolFor(d, "IsGroup", false);
      // A top-level node without an Enabled entry is off; it has to be switched on explicitly.
      bool enabled = boolFor(d, "Enabled", false);
      const fnd::Value& entries = node["Entries"];
      if (!enabled) continue;
      if (isGroup && entries.array() && !entries.array()->empty()) {
        // Without a group control the entries are still added, just not linked to a group.
        auto group = ComQuenlarAEControl::addTopicWithDict(d, info);
        if (group) working.push_back(group);
        for (const auto& entry : *entries.array()) {
          if (!entry["NodeData"].isDictionary()) continue;
          const fnd::Dictionary ed = nodeDataOf(entry);
          // Starting from an enabled group, entries that read absent, false, absent end up on,
          // off, off: the third one takes over the false of the second.
          enabled = boolFor(ed, "Enabled", enabled);  // absent: the value last read applies
          if (!enabled) continue;
          // One entry can yield several controls. Each is linked in both directions by disk ID,
          // which does not depend on the positions given out below.
          for (auto& c : ComQuenlarAEControl::controlsWithDict(ed, info)) {
            working.push_back(c);
            if (group) {
              group->addSubParamID(c->paramDiskID());
              c->setGroupParamID(group->paramDiskID());
            }
          }
        }
        if (auto end = ComQuenlarAEControl::endTopicWithDict(d, info)) working.push_back(end);
      } else {
        auto made = ComQuenlarAEControl::controlsWithDict(d, info);
        working.insert(working.end(), made.begin(), made.end());
        // A group without entries also takes this branch. Only the first control made from the
        // node is checked for type 14.
        if (!made.empty() && made.front()->controlType() == 14) appendPending();
      }
    }
  }
  appendPending();

  // Every control that sets up takes the next host index; one that fails is left out. The first
  // failure is the result, so a failure anywhere in the list is reported.
  fnd::Array setUp;
  PF_Err result = PF_Err_NONE;
  // Host index 0 is the effect's input layer, so the plug-in's own parameters start at 1. With
  // three controls of which the second fails, the first gets 1, the second is tried at 2, and the
  // third then gets 2.
  PF_ParamIndex index = 1;
  for (auto& c : working) {
    const PF_Err err = c->setupWithInfo(info, index);
    if (err == PF_Err_NONE) {
      setUp.push_back(fnd::Value(c));
      ++index;
    } else if (result == PF_Err_NONE) {
      result = err;
    }
  }
  const auto count = A_long(setUp.size());
  dict->set("Controls", std::move(setUp));
  // The host's count includes the input layer: two controls set up give num_params 3.
  if (info.out_data()) info.out_data()->num_params = count + 1;
  return result;
}

// Turns a raw pointer into an owning one if the instance is still listed. The pointer is only
// compared and never dereferenced, so a stale one may be passed in and yields null. The caller's
// returned pointer keeps the instance alive while it is in use.
std::shared_ptr<ComQuenlarAEEffect> ComQuenlarAEEffect::isValidEffect(const ComQuenlarAEEffect* ref,
                                                                      const ComQuenlarAEAEInfo& info) {
  auto* dict = info.pluginDict();
  if (!dict || !ref) return nullptr;
  std::lock_guard g(dict->lock);
  auto it = dict->entries.find("EffectInstances");
  if (it == dict->entries.end() || !it->second.array()) return nullptr;
  for (const auto& v : *it->second.array())
    if (v.object().get() == ref) return v.objectAs<ComQuenlarAEEffect>();
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Instances

std::shared_ptr<ComQuenlarAEEffect> ComQuenlarAEEffect::initWithInfo(ComQuenlarAEAEInfo& info) {
  auto* dict = info.pluginDict();
  if (!dict) return nullptr;
  std::shared_ptr<ComQuenlarAEEffect> self(new ComQuenlarAEEffect);
  self->dict_ = dict;
  {
    std::lock_guard g(dict->lock);
    // This refers to the entry inside the dictionary, so the lock must be held until the instance
    // has been added. The array is created if it is missing.
    fnd::Value& list = dict->entries["EffectInstances"];
    if (!list.array()) list = fnd::Array{};
    list.array()->push_back(fnd::Value(self));
  }
  // A snapshot taken under the lock lets the settings below be read without locking for each key.
  const fnd::Dictionary config = [&] {
    std::lock_guard g(dict->lock);
    return dict->entries;
  }();
  self->requiresSquarePixels_ = boolFor(config, "SquarePixels", false);
  self->animates_ = boolFor(config, "AnimatesByTime", false);
  // Unlike the other switches, this one is on unless the configuration turns it off.
  self->periodicReinitQC_ = boolFor(config, "PeriodicReinitQC", true);
  self->alwaysFullRenderSize_ = boolFor(config, "DontScaleDown", false);
  auto value = [&](const char* key) {
    auto it = config.find(key);
    return it == config.end() ? fnd::Value() : it->second;
  };
  self->effectType_ = int(value("EffectType").integerValue());
  self->optionsMode_ = long(value("OptionsButtonMode").integerValue());
  // Each instance works on its own copies, in template order, so host index i reaches controls_[i
  // - 1].
  for (const auto& c : controlsOf(dict)) {
    auto copy = c->copyWithInfo(info);
    if (!copy) continue;
    // A plain pointer, because the effect owns its controls and an owning one would form a cycle
    // that keeps both alive.
    copy->setEffect(self.get());
    // Remembered for frameSetupWithInfo, which enlarges the output frame by this control's value.
    if (copy->controlType() == 11) self->oversizeControl_ = copy;
    self->controls_.push_back(copy);
  }
  // The observer holds the effect weakly, so the subscription does not keep it alive. A
  // notification that arrives once destruction has begun finds nothing to lock and does nothing.
  std::weak_ptr<ComQuenlarAEEffect> weak = self;
  self->settingsObserver_ = fnd::NotificationCenter::defaultCenter().addObserverForName(
      kComQuenlarFxGlobalSettingsChanged, nullptr, [weak](const fnd::Notification& n) {
        if (auto s = weak.lock()) s->globalsChanged(n);
      });
  // The mode decides which path is in use: 1 a composition file, 2 and 4 an image file, 3, 5 and 6
  // an image folder. Reading, writing and the dialog use the same split, so a new mode has to be
  // added in all of them.
  const long mode = self->optionsMode_;
  const std::string comp = value("defaultPathComp").stringValue();
  const std::string image = value("defaultPathImage").stringValue();
  const std::string folder = value("defaultPathFolder").stringValue();
  if (mode == 1) self->externalCompPath_ = comp;
  if ((mode == 2 || mode == 4) && !image.empty()) self->imagePath_ = image;
  if ((mode == 3 || mode == 5 || mode == 6) && !folder.empty()) self->imageFolderPath_ = folder;
  const fnd::Value audio = value("AudioInput");
  // Both an empty name and "-" mean that no audio input is connected.
  self->wantsAudio_ = audio.isString() && *audio.string() != "-" && !audio.string()->empty();
  return self;
}

ComQuenlarAEEffect::~ComQuenlarAEEffect() {
  if (settingsObserver_) fnd::NotificationCenter::defaultCenter().removeObserverToken(settingsObserver_);
}

// On failure the current composition stays as it was. chooseComposition relies on having cleared
// it beforehand, while the dialog keeps showing the previous one.
bool ComQuenlarAEEffect::loadCompositionFromFile(const std::string& path) {
  fnd::Error error;
  auto comp = qc::QCComposition::compositionWithFile(path, &error);
  if (!comp) {
    AELOG(error.description());
    return false;
  }
  currentComp_ = comp;
  return true;
}

// Picks the composition in a fixed order: the user's file in mode 1, then the embedded data, then
// the configured path. The paths must already be restored, since externalCompPath_ is read here.
void ComQuenlarAEEffect::chooseComposition(ComQuenlarAEAEInfo& info, bool queueMissingMessage) {
  currentComp_ = nullptr;
  setRenderer(nullptr);
  if (optionsMode_ == 1) {
    if (externalCompPath_.empty()) {
      if (queueMissingMessage)
        info.setErrMessage(
            "No external composition file specified yet, using the default composition for now.\nPlease click on "
            "'Composition...' to specify another composition file.",
            0);
    } else if (fnd::FileManager::defaultManager().fileExistsAtPath(externalCompPath_)) {
      // If the file exists but cannot be loaded, currentComp_ stays null and the default below
      // takes over.
      loadCompositionFromFile(externalCompPath_);
    } else {
      info.setErrMessage("Couldn't find composition file '" + fnd::lastPathComponent(externalCompPath_) +
                             "' using the default composition for now. \nPlease click on 'Composition...' to specify "
                             "a composition file.",
                         0);
    }
  }
  if (!currentComp_) {
    const fnd::Value data = dict_->get("CompositionData");
    const fnd::Value path = dict_->get("CompositionPath");
    // CompositionPath is used only when there is no embedded data, not when that data fails to
    // load.
    if (data.data()) {
      fnd::Error error;
      currentComp_ = qc::QCComposition::compositionWithData(*data.data(), &error);
      if (!currentComp_) AELOG(error.description());
    } else if (path.isString()) {
      loadCompositionFromFile(*path.string());
    }
  }
  // Makes the next frame build a new renderer, even if no composition could be loaded.
  compHasChanged_ = true;
}

PF_Err ComQuenlarAEEffect::setupWithInfo(ComQuenlarAEAEInfo& info) {
  chooseComposition(info, true);
  return PF_Err_NONE;
}

// The saved paths are read first because the choice of composition depends on them. A failed read
// still leads to a composition, and its error is returned afterwards.
PF_Err ComQuenlarAEEffect::resetupWithInfo(ComQuenlarAEAEInfo& info) {
  const PF_Err err = readDataWithInfo(info);
  chooseComposition(info, false);
  return err;
}

// Expects the layout written by writeDataToHandle: four leading bytes, then a property list.
PF_Err ComQuenlarAEEffect::readDataWithInfo(ComQuenlarAEAEInfo& info) {
  PF_Handle h = info.in_data() ? info.in_data()->sequence_data : nullptr;
  if (!h) return PF_Err_GENERIC;
  const uint64_t size = info.handleSize(h);
  if (size == 8) return PF_Err_NONE;  // an unflattened instance handle, not flattened data
  // Checked before the subtraction below, which would wrap around for a smaller size.
  if (size < 4) return PF_Err_GENERIC;
  fnd::Data bytes(size - 4);
  const auto* p = static_cast<const uint8_t*>(info.lockHandle(h));
  if (p) std::memcpy(bytes.data(), p + 4, bytes.size());
  info.unlockHandle(h);
  if (!p) return PF_Err_GENERIC;
  fnd::Error error;
  auto plist = fnd::PropertyListSerialization::propertyListWithData(bytes, nullptr, &error);
  if (!plist) AELOG(error.description());
  if (!plist || !plist->isDictionary()) return PF_Err_GENERIC;
  // Cleared only after the data has proved to be a dictionary, so unreadable data leaves the
  // current paths alone.
  externalCompPath_.clear();
  imagePath_.clear();
  imageFolderPath_.clear();
  const std::string comp = (*plist)["CompPath"].stringValue();
  const std::string image = (*plist)["ImagePath"].stringValue();
  if (optionsMode_ == 1) externalCompPath_ = comp;
  // Image files and folders share the ImagePath key, and the mode tells which of the two it holds.
  if (optionsMode_ == 3 || optionsMode_ == 5 || optionsMode_ == 6) imageFolderPath_ = image;
  if (optionsMode_ == 2 || optionsMode_ == 4) imagePath_ = image;
  return PF_Err_NONE;
}

// Saves the path that belongs to the current mode. An empty path is left out, and the resulting
// empty dictionary is still valid data that clears the paths when read back.
PF_Err ComQuenlarAEEffect::writeDataToHandle(PF_Handle* handle, ComQuenlarAEAEInfo& info) {
  if (!handle) {
    AELOG("theHandle = NULL");
    return PF_Err_GENERIC;
  }
  fnd::Dictionary d;
  if (optionsMode_ == 1 && !externalCompPath_.empty()) d["CompPath"] = externalCompPath_;
  if ((optionsMode_ == 2 || optionsMode_ == 4) && !imagePath_.empty())
    d["ImagePath"] = imagePath_;
  else if ((optionsMode_ == 3 || optionsMode_ == 5 || optionsMode_ == 6) && !imageFolderPath_.empty())
    d["ImagePath"] = imageFolderPath_;
  fnd::Error error;
  auto data = fnd::PropertyListSerialization::dataWithPropertyList(d, fnd::PropertyListFormat::XML, &error);
  // A failed serialisation writes nothing: the host keeps what it had and hears of the failure.
  if (!data) {
    AELOG(error.description());
    return PF_Err_GENERIC;
  }
  // Four bytes go in front of the list: 300 bytes of property list need a handle of 304, and the
  // reader takes 304 - 4 = 300 back out.
  const uint64_t size = data->size() + 4;
  if (*handle) {
    // The handle is passed by address because resizing may replace it.
    if (const PF_Err err = info.resizeHandle(size, handle)) {
      AELOG("Could not resize handle");
      return err;
    }
  } else {
    *handle = info.newHandle(size);
    if (!*handle) {
      AELOG("Could not create handle");
      return PF_Err_OUT_OF_MEMORY;
    }
  }
  auto* p = static_cast<uint8_t*>(info.lockHandle(*handle));
  if (!p) return PF_Err_OUT_OF_MEMORY;
  std::memset(p, 0, 4);
  std::memcpy(p + 4, data->data(), data->size());
  info.unlockHandle(*handle);
  return PF_Err_NONE;
}

// Lets the user choose the file or folder that the mode calls for, starting from the current one.
// Cancelling changes nothing.
PF_Err ComQuenlarAEEffect::doDialogWithInfo(ComQuenlarAEAEInfo& info) {
  const long mode = optionsMode_;
  if (mode < 1 || mode > 6) return PF_Err_NONE;
  const bool folders = mode == 3 || mode == 5 || mode == 6;
  auto panel = NSOpenPanel::openPanel();
  panel->setAllowsMultipleSelection(false);
  panel->setCanChooseDirectories(folders);
  panel->setCanChooseFiles(!folders);
  const std::string& current = folders ? imageFolderPath_ : (mode == 1 ? externalCompPath_ : imagePath_);
  if (folders) {
    panel->setDirectoryURL(current);
  } else {
    panel->setAllowedFileTypes(mode == 1 ? std::vector<std::string>{"qtz"}
                                         : std::vector<std::string>(std::begin(kImageTypes), std::end(kImageTypes)));
    if (!current.empty()) {
      panel->setDirectoryURL(fs::path(current).parent_path().string());
      panel->setNameFieldStringValue(fnd::lastPathComponent(current));
    }
  }
  if (panel->runModal() != NSModalResponseOK || panel->URL().empty()) return PF_Err_NONE;
  const std::string chosen = panel->URL();
  if (folders) {
    imageFolderPath_ = chosen;
    bool isDir = false;
    // The choice is already stored, so this only informs the user. Mode 6 takes the path without
    // the check.
    if ((mode == 3 || mode == 5) && !(fnd::FileManager::defaultManager().fileExistsAtPath(chosen, &isDir) && isDir))
      info.setErrMessage("Image folder was not found, please specify another image folder!", 0);
  } else if (mode == 2 || mode == 4) {
    imagePath_ = chosen;
  } else {
    externalCompPath_ = chosen;
    loadCompositionFromFile(chosen);
    // The old renderer was built for the previous composition, so it is dropped and the next frame
    // creates another.
    setRenderer(nullptr);
    compHasChanged_ = true;
  }
  return PF_Err_NONE;
}

// Routes a host event by its 1-based parameter index: one control for 1 and up, all controls for
// 0. Missing event data becomes -1 and ends in the error below.
PF_Err ComQuenlarAEEffect::handleEventWithInfo(ComQuenlarAEAEInfo& info) {
  const auto* event = static_cast<const PF_EventExtra*>(info.extra());
  const long index = event ? event->effect_win.index : -1;
  const long count = long(controls_.size());
  if (index >= 1 && index <= count) return controls_[size_t(index - 1)]->handleEventWithInfo(info);
  if (index == 0) {
    PF_Err result = PF_Err_NONE;
    for (auto& c : controls_) result = c->handleEventWithInfo(info);
    return result;
  }
  AELOGF("Invalid parameter index, %d, %ld, %s", int(index), long(__LINE__), __FILE__);
  return PF_Err_GENERIC;
}

PF_Err ComQuenlarAEEffect::handleChangedParameterWithInfo(ComQuenlarAEAEInfo& info) {
  const auto* changed = static_cast<const PF_UserChangedParamExtra*>(info.extra());
  const PF_Err result = adjustSupervisionForParameter(changed ? changed->param_index : -1, info);
  info.refreshUI();
  return result;
}

// Passes the changed control's value to the controls it supervises. These are named by disk ID
// rather than by index, and IDs that match no control are skipped.
PF_Err ComQuenlarAEEffect::adjustSupervisionForParameter(long index, ComQuenlarAEAEInfo& info) {
  if (index < 1 || index > long(controls_.size())) {
    AELOGF("Invalid parameter index, %ld, %ld, %s", index, long(__LINE__), __FILE__);
    return PF_Err_GENERIC;
  }
  auto& control = controls_[size_t(index - 1)];
  const double value = control->getNumericValueWithInfo(info);
  for (int id : control->superVisionParamIDs())
    if (auto target = controlWithParamDiskID(id)) target->superVisionParameterChanged(value, info);
  return PF_Err_NONE;
}

// The counter limits the full supervision pass to the first few UI updates; later changes go
// through adjustSupervisionForParameter.
PF_Err ComQuenlarAEEffect::updateParamsUIWithInfo(ComQuenlarAEAEInfo& info) {
  if (supervisionInitState_ > 0) {
    initSuperVisionWithInfo(info);
    --supervisionInitState_;
  }
  return PF_Err_NONE;
}

PF_Err ComQuenlarAEEffect::initSuperVisionWithInfo(ComQuenlarAEAEInfo& info) {
  for (auto& c : controls_) c->adjustSuperVisionStateWithInfo(info);
  info.refreshUI();
  return PF_Err_NONE;
}

std::shared_ptr<ComQuenlarAEControl> ComQuenlarAEEffect::controlWithParamDiskID(long id) const {
  for (const auto& c : controls_)
    if (c->paramDiskID() == id) return c;
  return nullptr;
}

// These two settings affect how a renderer is built, so the existing one is dropped and the next
// frame makes a new one. Other kinds are ignored.
void ComQuenlarAEEffect::globalsChanged(const fnd::Notification& n) {
  const std::string kind = n["actionKind"].stringValue();
  if (kind == "multiSamplingChanged" || kind == "forceDownresPreviewsChanged") setRenderer(nullptr);
}

// Hands out a shared copy taken under the lock, so a frame can finish with it even if setRenderer
// swaps in another meanwhile.
std::shared_ptr<ComQuenlarAERenderer> ComQuenlarAEEffect::renderer() const {
  std::lock_guard g(rendererLock_);
  return renderer_;
}

void ComQuenlarAEEffect::setRenderer(std::shared_ptr<ComQuenlarAERenderer> r) {
  std::shared_ptr<ComQuenlarAERenderer> old;
  {
    std::lock_guard g(rendererLock_);
    // After the swap the member is null, so the assignment below destroys no renderer while the
    // lock is held.
    old.swap(renderer_);
    renderer_ = std::move(r);
  }
  // `old` goes here, outside the lock; a render still holding it keeps it alive until its frame ends.
}
