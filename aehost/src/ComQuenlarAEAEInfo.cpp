/*
 * Wraps the arguments of one host call and gives the rest of the framework checked access to what
 * lies behind them: handles, suites, the effect instance, bundle paths, motion blur timing and
 * output flags. Suites are acquired on first use, cached in the record and released by its
 * destructor, so a suite pointer must not outlive the record. The host's identity, its background
 * colour and the plug-in ID are shared by the whole process under one lock. Error texts go into
 * the plug-in's global dictionary, where a later call's record can fetch them.
 */
#include "aehost/ComQuenlarAEAEInfo.h"

#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/ComQuenlarAEUtils.h"
#include "aehost/Log.h"
#include "appkit/NSWindow.h"
#include "foundation/files.h"
#include "foundation/property_list.h"

#include <cstring>

namespace {

// One row of kSuites. The acquire and releaseSuites methods use the same index for this table and
// for slots_, so the rows must stay in step with SuiteIndex; a row moved alone would make an
// accessor cast one suite to another's type.
struct SuiteEntry {
  const char* name;
  int32_t version;
  const char* failure;  // null: asked without a message
  bool inPremiere;      // asked when the host is Premiere
};

// In the order the record releases them.
constexpr SuiteEntry kSuites[] = {
    {kAEGPPFInterfaceSuite, kAEGPPFInterfaceSuiteVersion1, "Couldn't load suite kAEGPPFInterfaceSuiteVersion1", true},
    {kPFParamUtilsSuite, kPFParamUtilsSuiteVersion1, "Couldn't load suite kPFParamUtilsSuiteVersion1", true},
    {kAEGPLayerSuite, kAEGPLayerSuiteVersion5, "Couldn't load suite kAEGPLayerSuiteVersion5", false},
    {kAEGPCompSuite, kAEGPCompSuiteVersion6, nullptr, false},
    {kDRAWBOT_SupplierSuite, kDRAWBOT_SupplierSuite_Version1, "Couldn't load suite kDRAWBOT_SupplierSuite_Version1", true},
    {kDRAWBOT_DrawSuite, kDRAWBOT_DrawSuite_Version1, "Couldn't load suite kDRAWBOT_DrawSuite_Version1", true},
    {kDRAWBOT_SurfaceSuite, kDRAWBOT_SurfaceSuite_Version1, "Couldn't load suite kDRAWBOT_SurfaceSuite_Version1", true},
    {kPFEffectCustomUISuite, kPFEffectCustomUISuiteVersion1, "Couldn't load suite kPFEffectCustomUISuiteVersion1", true},
    {kPFAppSuite, kPFAppSuiteVersion5, "Couldn't load suite kPFAppSuiteVersion5", true},
    {kAEGPStreamSuite, kAEGPStreamSuiteVersion3, "Couldn't load suite kAEGPStreamSuiteVersion3", false},
    {kAEGPDynamicStreamSuite, kAEGPDynamicStreamSuiteVersion3, "Couldn't load suite kAEGPDynamicStreamSuiteVersion3", false},
    {kAEGPUtilitySuite, kAEGPUtilitySuiteVersion5, "Couldn't load suite kAEGPUtilitySuiteVersion5", false},
    {kAEGPEffectSuite, kAEGPEffectSuiteVersion3, "Couldn't load suite kAEGPEffectSuiteVersion3", false},
};

// Values shared by all records in the process. The lock is a plain std::mutex and not recursive,
// so code that holds it must not call hostID, appBgColor or getAppBgLevel, which take it
// themselves. Mid grey stands in until a host has reported its background colour.
struct ClassState {
  std::mutex lock;
  bool initialised = false;
  A_long hostID = 0;
  ComQuenlarAEAEInfo::Color bgColor{0.5, 0.5, 0.5, 1};
  float bgLevel = 0.5f;
  AEGP_PluginID pluginID = 0;
};

// A function-local static is constructed on first use, and C++ makes that construction
// thread-safe, so records may be built on several threads at once.
ClassState& classState() {
  static ClassState s;
  return s;
}

}  // namespace

// Keeps the host's pointers without copying what they point to, so they must stay valid for the
// record's lifetime. Each new record also refreshes the shared background colour if the host
// offers it.
ComQuenlarAEAEInfo::ComQuenlarAEAEInfo(PF_InData* in_data, PF_OutData* out_data, PF_ParamDef** params,
                                       PF_LayerDef* output, void* extra)
    : in_data_(in_data), out_data_(out_data), params_(params), output_(output), extra_(extra) {
  ClassState& s = classState();
  {
    std::lock_guard g(s.lock);
    // Only the first record with input data sets the host ID; a record without any leaves the
    // chance to the next one.
    if (!s.initialised && in_data_) {  // the class's global init: the host of this process
      s.initialised = true;
      s.hostID = in_data_->appl_id;
    }
  }
  if (const PFAppSuite4* app = appSuite4(); app && app->PF_AppGetBgColor) {
    PF_App_Color c{};
    if (app->PF_AppGetBgColor(&c) == 0) {
      std::lock_guard g(s.lock);
      s.bgColor = {c.red / 65535.0, c.green / 65535.0, c.blue / 65535.0, 1};
      // The mean of the three 16-bit channels, with 196608 being 3 × 65536. Three channels of
      // 32768 give 98304 / 196608 = 0.5, and full white comes out just below 1.
      s.bgLevel = float((double(c.red) + c.green + c.blue) / 196608.0);
    }
  }
}

ComQuenlarAEAEInfo::~ComQuenlarAEAEInfo() { releaseSuites(); }

// The global data handle holds a pointer to the dictionary, not the dictionary itself. That is why
// the pointer can still be used after the handle is unlocked. Null before global data exists, so
// callers must check.
ComQuenlarAEGlobalDictionary* ComQuenlarAEAEInfo::pluginDict() const {
  if (!in_data_ || !in_data_->global_data) return nullptr;
  auto** p = static_cast<ComQuenlarAEGlobalDictionary**>(lockHandle(in_data_->global_data));
  ComQuenlarAEGlobalDictionary* dict = p ? *p : nullptr;
  unlockHandle(in_data_->global_data);
  return dict;
}

A_long ComQuenlarAEAEInfo::hostID() {
  std::lock_guard g(classState().lock);
  return classState().hostID;
}

ComQuenlarAEAEInfo::Color ComQuenlarAEAEInfo::appBgColor() {
  std::lock_guard g(classState().lock);
  return classState().bgColor;
}

float ComQuenlarAEAEInfo::getAppBgLevel() {
  std::lock_guard g(classState().lock);
  return classState().bgLevel;
}

// Without input data or an abort callback the answer is false, so work carries on.
bool ComQuenlarAEAEInfo::userHasCanceled() const {
  return in_data_ && in_data_->inter.abort && in_data_->inter.abort(in_data_->effect_ref) != 0;
}

// Finds the instance for this call. Sequence data holds just a pointer to the effect, and that
// pointer is not followed here: isValidEffect must recognise it first. Null is returned, with a
// log line, when the data is absent, has another size or names an unknown instance.
std::shared_ptr<ComQuenlarAEEffect> ComQuenlarAEAEInfo::effect() const {
  PF_Handle h = in_data_ ? in_data_->sequence_data : nullptr;
  if (!h) {
    AELOGF("XXXX_Sequence Data nil; (%s), (%ld)", __FILE__, long(__LINE__));
    return nullptr;
  }
  const uint64_t size = handleSize(h);
  // One 64-bit pointer takes 8 bytes. Data of another size, such as a flattened property list,
  // must not be read as an address.
  if (size != 8) {
    AELOGF("XXXX_Unexpected sequence data size: %ld", long(size));
    return nullptr;
  }
  auto** p = static_cast<ComQuenlarAEEffect**>(lockHandle(h));
  ComQuenlarAEEffect* ref = p ? *p : nullptr;
  unlockHandle(h);
  auto found = ComQuenlarAEEffect::isValidEffect(ref, *this);
  if (!found) AELOGF("XXXX_Invalid Instance: %lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(ref)));
  return found;
}

// Stores a message for getErrMsgCString to collect. A newer message replaces one not yet
// collected, and no message at all leaves the stored one as it is. Without a global dictionary the
// text is dropped.
void ComQuenlarAEAEInfo::setErrMessage(const std::optional<std::string>& message, long error) {
  if (!message) return;
  if (auto* dict = pluginDict()) {
    std::lock_guard g(dict->lock);
    dict->entries["Message"] = *message;
    dict->entries["ErrorNo"] = error;
  }
}

// Writes the pending message as "Category/Name:", a blank line, the message and, for a nonzero
// error number, the number in brackets on its own line. The buffer is left untouched when nothing
// is pending, so the caller should set it up beforehand.
void ComQuenlarAEAEInfo::getErrMsgCString(char* buf, size_t maxSize) {
  auto* dict = pluginDict();
  if (!dict || !buf || maxSize < 2) return;
  std::lock_guard g(dict->lock);
  auto& d = dict->entries;
  auto message = d.find("Message");
  if (message == d.end()) return;
  std::string prefix = "Effect";
  if (auto name = d.find("Name"); name != d.end()) {
    auto category = d.find("CategoryName");
    prefix = (category != d.end() ? category->second.stringValue() : std::string("Category")) + "/" +
             name->second.stringValue();
  }
  std::string text = prefix + ":\n\n" + message->second.stringValue();
  if (auto number = d.find("ErrorNo"); number != d.end() && number->second.integerValue() != 0)
    text += "\n[" + std::to_string(long(number->second.integerValue())) + "]";
  // At most maxSize - 1 bytes including the NUL, cut on a character boundary.
  size_t n = std::min(text.size(), maxSize - 2);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  // The loop above steps back while the first byte left out is a UTF-8 continuation byte (binary
  // 10xxxxxx). If the limit falls between the two bytes C3 A9 of an accented letter, A9 is such a
  // byte, so C3 is dropped as well.
  std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
  // Removing both entries makes each message appear once; otherwise the next call would deliver it
  // again.
  d.erase("Message");
  d.erase("ErrorNo");
}

PF_Err ComQuenlarAEAEInfo::getPlatformData(A_long which, void* data) const {
  if (!in_data_ || !in_data_->utils || !in_data_->utils->get_platform_data) return PF_Err_INVALID_CALLBACK;
  return in_data_->utils->get_platform_data(in_data_->effect_ref, which, data);
}

// Asks the host for a bundle reference first and falls back to the resource file path only when
// that request fails or yields no path. A reference without an identifier, or with one that
// differs from the bundle's, gives null and does not fall back.
std::shared_ptr<fnd::Bundle> ComQuenlarAEAEInfo::pluginBundle() const {
  PF_BundleRef ref{};
  if (getPlatformData(PF_PlatData_BUNDLE_REF, &ref) == PF_Err_NONE && ref.path) {
    // The bundle with the reference's identifier: the one at its path when the identifiers agree.
    if (!ref.identifier) return nullptr;
    auto bundle = fnd::Bundle::bundleWithPath(ref.path);
    return bundle && bundle->bundleIdentifier() == ref.identifier ? bundle : nullptr;
  }
  char path[260] = {};
  if (getPlatformData(PF_PlatData_RES_FILE_PATH, path) != PF_Err_NONE) return nullptr;
  // Guarantees a terminator even if the host filled all 260 bytes, since the conversion from Mac
  // Roman reads a C string.
  path[sizeof path - 1] = '\0';
  return fnd::Bundle::bundleWithPath(fnd::macRomanToUTF8(path));
}

// An absolute path from the dictionary is returned as it is, whatever the domain. A relative one
// such as "Acme" is put below the domain's Application Support folder, giving ".../Application
// Support/Acme". Empty when the entry or the support folder is missing.
std::string ComQuenlarAEAEInfo::developerRootFolderInDomain(unsigned domainMask) const {
  auto* dict = pluginDict();
  const std::string root = dict ? dict->get("DeveloperRootFolderPath").stringValue() : std::string();
  if (root.empty()) return {};
  if (root.front() == '/') return root;
  const std::string support = ComQuenlarAEUtils::appSupportFolderInDomain(domainMask);
  return support.empty() ? std::string() : support + "/" + root;
}

// Follows the same rule one level down: a relative assets path hangs below
// developerRootFolderInDomain, so an empty root makes this empty too.
std::string ComQuenlarAEAEInfo::assetsFolderInDomain(unsigned domainMask) const {
  auto* dict = pluginDict();
  const std::string assets = dict ? dict->get("AssetsFolderPath").stringValue() : std::string();
  if (assets.empty()) return {};
  if (assets.front() == '/') return assets;
  const std::string root = developerRootFolderInDomain(domainMask);
  return root.empty() ? std::string() : root + "/" + assets;
}

// Only sets a flag in the parameter definition; the new value itself must be written there by the
// caller.
void ComQuenlarAEAEInfo::paramValueChanged(int index) const {
  if (PF_ParamDef* p = paramAtIndex(index)) p->uu.change_flags |= PF_ChangeFlag_CHANGED_VALUE;
}
// The flag is OR-ed in, so requests already made during this call are kept.
void ComQuenlarAEAEInfo::forceRerender() const {
  if (out_data_) out_data_->out_flags |= PF_OutFlag_FORCE_RERENDER;
}
void ComQuenlarAEAEInfo::refreshUI() const {
  if (out_data_) out_data_->out_flags |= PF_OutFlag_REFRESH_UI;
}

// Gives the number of motion blur samples and the time between them. Returns true only when the
// composition was asked; with a zero shutter angle or no composition, as in Premiere, the results
// are 1 and 0. Either pointer may be null.
bool ComQuenlarAEAEInfo::shutterFrames(long* frames, double* frameDelay) {
  long n = 1;
  double delay = 0;
  bool asked = false;
  if (in_data_ && in_data_->shutter_angle != 0) {
    const double angle = PF_Double_From_Fixed(in_data_->shutter_angle);
    const double step = in_data_->time_step, scale = in_data_->time_scale;
    const AEGP_CompSuite6* comp = compositionSuite6();
    AEGP_CompH compH = comp ? composition() : nullptr;
    if (comp && compH && comp->AEGP_GetCompSuggestedMotionBlurSamples) {
      A_long samples = 1;
      const A_Err err = comp->AEGP_GetCompSuggestedMotionBlurSamples(compH, &samples);
      n = samples;
      // Splits the open part of a frame evenly among the samples. An angle of 0.5, a step of 1, a
      // scale of 25 and 10 samples give 0.5 × 1 / 25 / 10 = 0.002. The tests in front prevent a
      // division by zero.
      delay = (err != 0 || samples < 1 || scale == 0) ? 0 : angle * step / scale / samples;
      asked = true;
    }
  }
  if (frames) *frames = n;
  if (frameDelay) *frameDelay = delay;
  return asked;
}

// Translates the host's modifier bits into AppKit's event modifier values, so Command with Shift
// gives 0x120000. Call it only for events: extra_ is cast to PF_EventExtra unchecked, and other
// commands pass other structures there.
std::uint64_t ComQuenlarAEAEInfo::eventModifierFlags() const {
  const auto* event = static_cast<const PF_EventExtra*>(extra_);
  if (!event) return 0;
  const A_long m = event->u.do_click.modifiers;
  std::uint64_t flags = 0;
  if (m & PF_Mod_CMD) flags |= 0x100000;
  if (m & PF_Mod_SHIFT) flags |= 0x20000;
  if (m & PF_Mod_OPT) flags |= 0x80000;
  if (m & PF_Mod_CTRL) flags |= 0x40000;
  return flags;
}

// Registers with the host once per process and returns the shared ID; 0 means Premiere or no
// registration so far, in which case a later call tries again.
AEGP_PluginID ComQuenlarAEAEInfo::globalPluginID() {
  if (isPremiere()) return 0;
  ClassState& s = classState();
  {
    std::lock_guard g(s.lock);
    if (s.pluginID != 0) return s.pluginID;
  }
  // Fetched with the lock released, because acquiring a suite calls into the host. The ID is
  // therefore tested again under the lock, as another thread may have registered in between.
  const AEGP_UtilitySuite5* utility = utilitySuite5();
  std::lock_guard g(s.lock);
  if (s.pluginID == 0 && utility && utility->AEGP_RegisterWithAEGP) {
    char name[256] = "DorvixFxAE";
    AEGP_PluginID id = 0;
    if (utility->AEGP_RegisterWithAEGP(nullptr, name, &id) == 0) s.pluginID = id;
  }
  return s.pluginID;
}

AEGP_LayerH ComQuenlarAEAEInfo::layer() {
  if (isPremiere()) return nullptr;
  const AEGP_PFInterfaceSuite1* suite = interfaceSuite1();
  AEGP_LayerH layerH = nullptr;
  // No separate test of in_data_ is needed, because acquire returns a suite only when in_data_ is
  // set.
  if (suite && suite->AEGP_GetEffectLayer && suite->AEGP_GetEffectLayer(in_data_->effect_ref, &layerH) != 0)
    layerH = nullptr;
  return layerH;
}

// Goes from the effect to its layer and from there to the composition that contains it. A failure
// at either step gives null.
AEGP_CompH ComQuenlarAEAEInfo::composition() {
  if (isPremiere()) return nullptr;
  AEGP_LayerH layerH = layer();
  const AEGP_LayerSuite5* suite = layerH ? layerSuite5() : nullptr;
  AEGP_CompH compH = nullptr;
  if (suite && suite->AEGP_GetLayerParentComp && suite->AEGP_GetLayerParentComp(layerH, &compH) != 0) compH = nullptr;
  return compH;
}

// Serialises the value as an XML property list into a new host handle, which then belongs to the
// caller. Null when there is no value, when it cannot be serialised or when the host has no
// memory.
PF_Handle ComQuenlarAEAEInfo::dictToHandle(const fnd::Value& dict) const {
  if (dict.isNull()) {
    AELOGF("Dict = nil, %ld, %s", long(__LINE__), __FILE__);
    return nullptr;
  }
  fnd::Error error;
  auto data = fnd::PropertyListSerialization::dataWithPropertyList(dict, fnd::PropertyListFormat::XML, &error);
  if (!data) {
    AELOG(error.description());
    return nullptr;
  }
  PF_Handle h = newHandle(data->size());
  if (!h) return nullptr;
  if (void* p = lockHandle(h)) std::memcpy(p, data->data(), data->size());
  unlockHandle(h);
  return h;
}

// The reverse of dictToHandle. The bytes are copied out before parsing, so the handle is locked
// only briefly and remains the caller's.
std::optional<fnd::Value> ComQuenlarAEAEInfo::handleToDict(PF_Handle h) const {
  if (!h) {
    AELOGF("dataH = nil, %ld, %s", long(__LINE__), __FILE__);
    return std::nullopt;
  }
  const uint64_t size = handleSize(h);
  fnd::Data bytes(size);
  if (const void* p = lockHandle(h)) std::memcpy(bytes.data(), p, size);
  unlockHandle(h);
  fnd::Error error;
  auto plist = fnd::PropertyListSerialization::propertyListWithData(bytes, nullptr, &error);
  if (!plist) AELOG(error.description());
  return plist;
}

// Converts a point in the view to screen coordinates. The host counts down from the top while
// AppKit counts up from the bottom, so the vertical value is flipped: on a screen 900 points high,
// a host value of 200 becomes 700. If the conversion cannot be asked for, the result is the top
// left corner together with an error.
PF_Err ComQuenlarAEAEInfo::convertLocalToGlobal(const PF_Point* local, fnd::Point* global) {
  auto screen = NSScreen::mainScreen();
  const double screenHeight = screen ? screen->frame().size.height : 0;
  if (!global) return PF_Err_GENERIC;
  const PFAppSuite5* app = appSuite5();
  if (!app || !app->PF_ConvertLocalToGlobal || !local) {
    *global = {0, screenHeight};
    return PF_Err_GENERIC;
  }
  PF_Point g{};
  const PF_Err err = app->PF_ConvertLocalToGlobal(local, &g);
  *global = {double(g.h), screenHeight - g.v};
  return err;
}

// This and the following handle methods test the callbacks before use, so they also work in a
// record without input data; they then do nothing or return null, 0 or an error.
PF_Handle ComQuenlarAEAEInfo::newHandle(uint64_t size) const {
  return in_data_ && in_data_->utils && in_data_->utils->host_new_handle ? in_data_->utils->host_new_handle(size)
                                                                        : nullptr;
}
void* ComQuenlarAEAEInfo::lockHandle(PF_Handle h) const {
  return h && in_data_ && in_data_->utils && in_data_->utils->host_lock_handle ? in_data_->utils->host_lock_handle(h)
                                                                               : nullptr;
}
void ComQuenlarAEAEInfo::unlockHandle(PF_Handle h) const {
  if (h && in_data_ && in_data_->utils && in_data_->utils->host_unlock_handle) in_data_->utils->host_unlock_handle(h);
}
void ComQuenlarAEAEInfo::disposeHandle(PF_Handle h) const {
  if (h && in_data_ && in_data_->utils && in_data_->utils->host_dispose_handle) in_data_->utils->host_dispose_handle(h);
}
uint64_t ComQuenlarAEAEInfo::handleSize(PF_Handle h) const {
  return h && in_data_ && in_data_->utils && in_data_->utils->host_get_handle_size
             ? in_data_->utils->host_get_handle_size(h)
             : 0;
}
// Takes the handle's address so that the host can put a different handle there; use the updated
// one afterwards, not an earlier copy.
PF_Err ComQuenlarAEAEInfo::resizeHandle(uint64_t size, PF_Handle* h) const {
  if (!h || !*h || !in_data_ || !in_data_->utils || !in_data_->utils->host_resize_handle) return PF_Err_INVALID_CALLBACK;
  return in_data_->utils->host_resize_handle(size, h);
}

// --- suites -----------------------------------------------------------------------------------

void ComQuenlarAEAEInfo::reportSuiteFailure(const char* text) const {
  // Leaves the text in return_msg, and the flag below asks the host to show it. A later failure in
  // the same call overwrites an earlier text.
  if (!out_data_) return;
  if (in_data_ && in_data_->utils && in_data_->utils->ansi.sprintf)
    in_data_->utils->ansi.sprintf(out_data_->return_msg, "%s", text);
  else
    std::snprintf(out_data_->return_msg, sizeof out_data_->return_msg, "%s", text);
  out_data_->out_flags |= PF_OutFlag_DISPLAY_ERROR_MESSAGE;
}

// Returns the cached suite or asks the host for it. A failure is not cached, so the next call asks
// again and may report again. Callers must expect null.
const void* ComQuenlarAEAEInfo::acquire(SuiteIndex which) {
  Slot& slot = slots_[which];
  if (slot.suite) return slot.suite;
  const SuiteEntry& entry = kSuites[which];
  // These suites are not requested in Premiere, and their absence there is expected, so no error
  // is shown to the user.
  if (!entry.inPremiere && isPremiere()) return nullptr;
  const SPBasicSuite* basic = in_data_ ? in_data_->pica_basicP : nullptr;
  const void* suite = nullptr;
  if (!basic || !basic->AcquireSuite || basic->AcquireSuite(entry.name, entry.version, &suite) != 0 || !suite) {
    if (entry.failure) reportSuiteFailure(entry.failure);
    return nullptr;
  }
  slot.suite = suite;
  return suite;
}

// Pairs each successful acquire with one release under the same name and version.
void ComQuenlarAEAEInfo::releaseSuites() {
  const SPBasicSuite* basic = in_data_ ? in_data_->pica_basicP : nullptr;
  for (int i = 0; i < kSuiteCount; ++i) {
    if (!slots_[i].suite) continue;
    if (!basic || !basic->ReleaseSuite || basic->ReleaseSuite(kSuites[i].name, kSuites[i].version) != 0) {
      reportSuiteFailure("Couldn't release suite.");
      return;
    }
    // Clearing the slot keeps a second pass from releasing the suite twice.
    slots_[i].suite = nullptr;
  }
  if (appSuite4_ && basic && basic->ReleaseSuite) basic->ReleaseSuite(kPFAppSuite, kPFAppSuiteVersion4);
}

// The accessors from here on only cast the result of acquire. Each index must name the row whose
// suite matches the type, since the cast cannot detect a mismatch.
const AEGP_UtilitySuite5* ComQuenlarAEAEInfo::utilitySuite5() { return static_cast<const AEGP_UtilitySuite5*>(acquire(kUtility)); }
const DRAWBOT_SupplierSuite1* ComQuenlarAEAEInfo::supplierSuite1() { return static_cast<const DRAWBOT_SupplierSuite1*>(acquire(kSupplier)); }
const DRAWBOT_DrawbotSuite1* ComQuenlarAEAEInfo::drawbotSuite1() { return static_cast<const DRAWBOT_DrawbotSuite1*>(acquire(kDraw)); }
const DRAWBOT_SurfaceSuite1* ComQuenlarAEAEInfo::surfaceSuite1() { return static_cast<const DRAWBOT_SurfaceSuite1*>(acquire(kSurface)); }
const PF_EffectCustomUISuite1* ComQuenlarAEAEInfo::effectCustomUISuite1() { return static_cast<const PF_EffectCustomUISuite1*>(acquire(kCustomUI)); }
const PFAppSuite5* ComQuenlarAEAEInfo::appSuite5() { return static_cast<const PFAppSuite5*>(acquire(kApp5)); }
const PF_ParamUtilsSuite1* ComQuenlarAEAEInfo::paramUtilsSuite1() { return static_cast<const PF_ParamUtilsSuite1*>(acquire(kParamUtils)); }
const AEGP_PFInterfaceSuite1* ComQuenlarAEAEInfo::interfaceSuite1() { return static_cast<const AEGP_PFInterfaceSuite1*>(acquire(kInterface)); }
const AEGP_LayerSuite5* ComQuenlarAEAEInfo::layerSuite5() { return static_cast<const AEGP_LayerSuite5*>(acquire(kLayer)); }
const AEGP_CompSuite6* ComQuenlarAEAEInfo::compositionSuite6() { return static_cast<const AEGP_CompSuite6*>(acquire(kComp)); }
const AEGP_EffectSuite3* ComQuenlarAEAEInfo::effectSuite3() { return static_cast<const AEGP_EffectSuite3*>(acquire(kEffect)); }
const AEGP_StreamSuite3* ComQuenlarAEAEInfo::streamSuite3() { return static_cast<const AEGP_StreamSuite3*>(acquire(kStream)); }
const AEGP_DynamicStreamSuite3* ComQuenlarAEAEInfo::dynamicStreamSuite3() { return static_cast<const AEGP_DynamicStreamSuite3*>(acquire(kDynamicStream)); }

// Version 4 of the application suite has its own fields because the slot table already holds
// version 5 under the same name. The constructor calls this for each record, and appSuite4Asked_
// limits it to one attempt, so a failure is reported once per record and later calls return null
// quietly.
const PFAppSuite4* ComQuenlarAEAEInfo::appSuite4() {
  if (appSuite4_ || appSuite4Asked_) return appSuite4_;
  appSuite4Asked_ = true;
  const SPBasicSuite* basic = in_data_ ? in_data_->pica_basicP : nullptr;
  const void* suite = nullptr;
  if (!basic || !basic->AcquireSuite || basic->AcquireSuite(kPFAppSuite, kPFAppSuiteVersion4, &suite) != 0 || !suite) {
    reportSuiteFailure("Couldn't load suite kPFAppSuiteVersion4");
    return nullptr;
  }
  appSuite4_ = static_cast<const PFAppSuite4*>(suite);
  return appSuite4_;
}
