/*
 * Connects the shape mask editor to the base effect. While parameters are filtered, the mask
 * inputs of an effect class are noted as class properties; at render time the same properties tell
 * which composition inputs receive the rendered mask and its fixed companion values. Each filter
 * instance builds its shape document and menus together on first use, and the on-screen items,
 * accessors and exported tool function all go through that one creation step. The document also
 * feeds property changes to the menus, while the menus call back into the instance to rerender or
 * move the playhead.
 */
#include "maskeditor/MaskEditorEffect.h"

#include <cmath>

#include "composer/QCComposition.h"
#include "foundation/run_loop.h"
#include "gl/CGL.h"
#include "maskeditor/ShapeClipboard.h"
#include "maskeditor/ShapeKeyframeController.h"
#include "maskeditor/ShapeModeController.h"
#include "maskeditor/ShapeToolbar.h"
#include "maskeditor/ShapeTrackingController.h"
#include "misc/Log.h"
#include "parameters/BaseParameter.h"
#include "registration/Registration.h"

namespace {

fnd::Value node(const char* name, std::int64_t id, fnd::Value def, const char* nodeID) {
  fnd::Dictionary d{{"Name", fnd::Value(name)},
                    {"ControlType", fnd::Value(std::int64_t(18))},
                    {"paramID", fnd::Value(id)},
                    {"customDefault", std::move(def)},
                    {"paramFlags", fnd::Value(std::int64_t(2))},
                    {"NodeID", fnd::Value(nodeID)},
                    {"Enabled", fnd::Value(true)},
                    {"IsGroup", fnd::Value(false)},
                    {"QCInput", fnd::Value("")},
                    {"QCInputB", fnd::Value("")}};
  return fnd::Value(fnd::Dictionary{{"NodeData", fnd::Value(d)}, {"Entries", fnd::Value(fnd::Array{})}});
}

// The traits of a class, before any instance exists.
ComQuenlarFxProductTraits traitsOfClass(const ComQuenlarFxEffectClass& c) {
  ComQuenlarFxProductTraits t;
  auto get = [&](const char* key) {
    auto it = c.configuration.find(key);
    return it == c.configuration.end() ? fnd::Value() : it->second;
  };
  t.product = get("Product").stringValue();
  const fnd::Value featureTags = get("featureTags");  // held: the array lives inside it
  if (const fnd::Array* tags = featureTags.array())
    for (const fnd::Value& v : *tags) {
      // Or-ing with the old value keeps a flag set once its tag has been seen, whatever tags
      // follow it.
      t.simpleLayerTracker = t.simpleLayerTracker || v.stringValue() == "simpleLayerTracker";
      t.shapeTextEditor = t.shapeTextEditor || v.stringValue() == "ShapeTextEditor";
    }
  return t;
}

// Initialising this constant runs the installation during static initialisation, without an
// explicit call; the once_flag in install() makes further calls harmless.
const bool gInstalled = (ComQuenlarFxMaskEditorIntegration::install(), true);

}  // namespace

void ComQuenlarFxMaskEditorIntegration::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    ComQuenlarFxShape::registerArchiveClasses();
    ComQuenlarFxBaseEffect::setMaskEditorSupport(std::make_shared<ComQuenlarFxMaskEditorIntegration>());
  });
}

// Returns an empty value for a parameter the mask editor takes over, otherwise a copy of the data.
// A tag identifies a mask parameter in either mode, while most plain names count only when g is
// set. For example, a ControlType 4 entry tagged MaskType with QCInput "kind" stores "kind" under
// maskTypeInput and comes back empty; getParamValuesWithInfo later writes its value to the input
// "kind".
fnd::Value ComQuenlarFxMaskEditorIntegration::filterParam(const fnd::Dictionary& data, ComQuenlarFxEffectClass& c,
                                                          bool g) {
  auto get = [&](const char* key) {
    auto it = data.find(key);
    return it == data.end() ? fnd::Value() : it->second;
  };
  auto tag = [&](const char* t) { return ComQuenlarFxBaseParameter::itemDictContainsTag(data, t); };
  const std::string name = get("Name").stringValue();
  const fnd::Value qc = get("QCInput");
  bool matched = false, drop = false;
  auto take = [&](const char* key, const fnd::Value& v) {
    c.setClassProperty(v, key);
    matched = true;
  };
  switch (get("ControlType").integerValue(-1)) {
    case 0: {
      const bool aspect = tag("MaskAspect") || (g && name == "Mask Aspect");
      const bool scale = tag("MaskScale") || (g && name == "Mask Scale");
      if (aspect) take("maskAspectInput", qc);
      if (scale) take("maskScaleInput", qc);
      drop = aspect || scale;
      break;
    }
    case 2:
      // Recorded by its parameter ID rather than by a composition input, and not dropped, so this
      // switch stays in the parameter list. Its name is enough even when g is false.
      if (name == "Use Mask" || tag("UseMask")) take("useMaskParamID", get("paramID"));
      break;
    case 3:
      if (g) take("maskAngleInput", qc), drop = true;
      break;
    case 4:
      if (tag("MaskType") || (g && name == "Mask Type")) take("maskTypeInput", qc), drop = true;
      break;
    case 5:
      if (g || tag("MaskInput")) take("maskImageInput", qc), drop = true;
      break;
    case 6:
      if (tag("MaskPos") || (g && name == "Mask Pos")) {
        take("maskPosInputx", qc);
        take("maskPosInputy", get("QCInputB"));
        drop = true;
      }
      break;
    case 16:
      // Dropped without setting matched, so an entry of this type does not by itself turn on
      // useMaskEditor.
      drop = g;
      break;
    default:
      break;
  }
  if (matched) c.setClassProperty(fnd::Value(true), "useMaskEditor");
  return drop ? fnd::Value() : fnd::Value(data);
}

fnd::Dictionary ComQuenlarFxMaskEditorIntegration::defaultRecord(const ComQuenlarFxProductTraits& traits) {
  fnd::Array shapes;
  for (const auto& s : ComQuenlarFxShapeProductController::defaultShapesForEffect(traits, 1920, 1080))
    shapes.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(s)));
  return {{"shapes", fnd::Value(shapes)}};
}

// The list starts with the shape record, filled with the default shapes for the class, and a
// counter that starts at 1. The transformation parameters follow, wrapped in the same NodeData and
// Entries form that node() produces.
fnd::Array ComQuenlarFxMaskEditorIntegration::parametersForClass(const std::shared_ptr<ComQuenlarFxEffectClass>& c) {
  fnd::Array out{node("ShapeManagerStatic", maskeditor::kRecordParam, fnd::Value(defaultRecord(traitsOfClass(*c))),
                      "36E8C5D4-0204-4AD0-99EB-DAAD4332E911"),
                 node("ShapeManagerSaveNo", maskeditor::kCounterParam, fnd::Value(std::int64_t(1)),
                      "AABDD9A8-8462-45CB-8C2A-B591CC80DC2F")};
  for (const fnd::Value& p : ComQuenlarFxShape::transformationParameters())
    out.push_back(fnd::Value(fnd::Dictionary{{"NodeData", p}, {"Entries", fnd::Value(fnd::Array{})}}));
  return out;
}

std::unique_ptr<FxPlugIn> ComQuenlarFxMaskEditorIntegration::makeInstance(
    const std::shared_ptr<ComQuenlarFxEffectClass>& c, PROAPIAccessing* api) {
  if (c->kind != FxEffectKind::Filter) return nullptr;
  return std::make_unique<ComQuenlarFxMaskFilterEffect>(c, api);
}

fnd::Dictionary ComQuenlarFxMaskEditorIntegration::getParamValuesWithInfo(ComQuenlarFxBaseEffect* effect,
                                                                          const GetParamInfo& info) {
  auto* filter = dynamic_cast<ComQuenlarFxMaskFilterEffect*>(effect);
  if (!filter) return {};
  auto doc = filter->shapeManager();
  // Has to come before computeMask, so that the mask is drawn from the shapes stored in the
  // parameter.
  doc->checkAndLoadFromParameter();
  const auto& c = *effect->effectClass();
  auto key = [&](const char* property) { return c.classPropertyForKey(property).stringValue(); };
  fnd::Dictionary out;
  if (const std::string k = key("maskImageInput"); !k.empty() && info.width > 0 && info.height > 0) {
    // The bounds are widened by the pixel aspect while the mask keeps the pixel size: 960 pixels
    // at an aspect of 2 give bounds 1920 wide and a mask still 960 wide. Without an output
    // texture, pixels count as square.
    const double aspect = info.outputTexture ? info.outputTexture->pixelAspect() : 1.0;
    const NSRect bounds{{0, 0}, {info.width * aspect, double(info.height)}};
    const ShapeMask mask = doc->computeMask(bounds, info.width, info.height, info.time.frame);
    // Premultiplied white where the shapes cover, transparent black elsewhere.
    std::vector<float> px(size_t(mask.width) * size_t(mask.height) * 4);
    // One coverage byte fills all four channels, so 128 becomes about 0.502 in each. The loop is
    // bounded by the alpha array, which must therefore hold no more than width times height
    // entries.
    for (size_t i = 0; i < mask.alpha.size(); ++i)
      for (size_t k4 = 0; k4 < 4; ++k4) px[i * 4 + k4] = float(mask.alpha[i]) / 255.0f;
    out[k] = fnd::Value(std::static_pointer_cast<fnd::Object>(qc::QCImage::withPixels(mask.width, mask.height, std::move(px))));
  }
  // The remaining inputs get constants that do not depend on the shapes; in this result the shapes
  // are expressed by the mask image alone. An input that the class never recorded has an empty key
  // and is skipped.
  if (const std::string k = key("maskTypeInput"); !k.empty()) out[k] = fnd::Value(std::int64_t(1));
  if (const std::string k = key("maskAngleInput"); !k.empty()) out[k] = fnd::Value(0.0);
  if (const std::string k = key("maskAspectInput"); !k.empty()) out[k] = fnd::Value(1.0);
  if (const std::string k = key("maskScaleInput"); !k.empty()) out[k] = fnd::Value(1.0);
  const std::string x = key("maskPosInputx"), y = key("maskPosInputy");
  // The position is written as a pair: if either key is missing, neither is set.
  if (!x.empty() && !y.empty()) out[x] = fnd::Value(0.0), out[y] = fnd::Value(0.0);
  return out;
}

ComQuenlarFxMaskFilterEffect::ComQuenlarFxMaskFilterEffect(std::shared_ptr<ComQuenlarFxEffectClass> c,
                                                           PROAPIAccessing* api)
    : ComQuenlarFxFilterEffect(c, api), ComQuenlarFxOSC(api, [this] { return onScreenItems(); }) {}

// The document may briefly outlive the instance (a queued notification holds it); its delayed saves
// and tips must not reach the host API manager that goes with the instance.
ComQuenlarFxMaskFilterEffect::~ComQuenlarFxMaskFilterEffect() {
  if (manager_) fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(manager_.get());
}

// Creates the document on the first call, which also fixes its GL context: the one current on the
// calling thread at that moment. makeMenus() runs with managerLock_ held, and a std::mutex cannot
// be locked twice by one thread, so nothing it calls may come back through shapeManager() or the
// accessors below. It uses manager_ directly instead.
std::shared_ptr<ComQuenlarFxShapeManager> ComQuenlarFxMaskFilterEffect::shapeManager() {
  std::lock_guard<std::mutex> g(managerLock_);
  if (!manager_) {
    manager_ = std::make_shared<ComQuenlarFxShapeManager>(ComQuenlarFxBaseEffect::apiManager(), CGLGetCurrentContext());
    makeMenus();
  }
  return manager_;
}

void ComQuenlarFxMaskFilterEffect::makeMenus() {
  ComQuenlarFxShapeManager& doc = *manager_;
  if (doc.traits().hasShapeTracking() && !doc.shapeTrackingController())
    doc.setShapeTrackingController(std::make_shared<ComQuenlarFxShapeTrackingController>(&doc));
  const bool finalCut = ComQuenlarFxDorvixFxRegistration::hostAppID() == ComQuenlarFxDorvixFxRegistration::kFinalCutProX;
  clipboard_ = std::make_shared<ComQuenlarFxShapeClipboard>(doc);
  // The document stores this callback and may outlive the instance, so the clipboard is held
  // weakly: once it is gone, the callback adds nothing to the menu.
  doc.setContextMenuFiller([clipboard = std::weak_ptr<ComQuenlarFxShapeClipboard>(clipboard_)](NSMenu& menu) {
    if (auto c = clipboard.lock()) c->populateContextMenu(menu);
  });
  toolbar_ = std::make_shared<ComQuenlarFxShapeToolbar>(doc, finalCut);
  toolbar_->setClipboard(clipboard_.get());
  toolbar_->setRerenderHandler([this] { issueRerender(true); });
  keyframes_ = std::make_shared<ComQuenlarFxShapeKeyframeController>(doc);
  keyframes_->setGotoHandler([this](double frame) { gotoFrame(frame); });
  modes_ = std::make_shared<ComQuenlarFxShapeModeController>(doc);
  // The document's broadcast reaches the menus in the order the editor tells them.
  std::weak_ptr<ComQuenlarFxShapeKeyframeController> weakKeys = keyframes_;
  std::weak_ptr<ComQuenlarFxShapeToolbar> weakBar = toolbar_;
  doc.addPropertyListener([weakKeys, weakBar](const fnd::Dictionary& info) {
    if (auto k = weakKeys.lock()) k->globalPropertyChanged(info);
    if (auto b = weakBar.lock()) b->globalPropertyChanged(info);
  });
}

// The call to shapeManager() is made for its side effect: the menu members stay null until the
// document is created, so reading them without it could return null. The three accessors that
// follow rely on the same step.
std::shared_ptr<ComQuenlarFxShapeToolbar> ComQuenlarFxMaskFilterEffect::toolbar() {
  shapeManager();
  return toolbar_;
}

std::shared_ptr<ComQuenlarFxShapeKeyframeController> ComQuenlarFxMaskFilterEffect::keyframeController() {
  shapeManager();
  return keyframes_;
}

std::shared_ptr<ComQuenlarFxShapeModeController> ComQuenlarFxMaskFilterEffect::modeController() {
  shapeManager();
  return modes_;
}

std::shared_ptr<ComQuenlarFxShapeClipboard> ComQuenlarFxMaskFilterEffect::clipboard() {
  shapeManager();
  return clipboard_;
}

std::vector<OSCItemPtr> ComQuenlarFxMaskFilterEffect::onScreenItems() {
  auto doc = shapeManager();
  // A switched-off mask shows none of the editor.
  if (!doc->maskEnabledAtFrame(doc->currentFrame())) return {doc};
  // A hidden editor (the tool bar collapsed) keeps only the tool bar, to show it again.
  if (!doc->isVisible()) return {doc, toolbar_};
  // The tracking item added next shares the document's reference count while pointing at the
  // controller, so holding the item keeps the document alive too.
  std::vector<OSCItemPtr> items{doc, toolbar_, keyframes_};
  // The tracking controller belongs to the document, which keeps it alive.
  if (auto* tracking = dynamic_cast<ComQuenlarFxShapeTrackingController*>(doc->shapeTrackingController()))
    items.push_back(OSCItemPtr(doc, tracking));
  items.push_back(modes_);
  return items;
}

bool ComQuenlarFxMaskFilterEffect::gotoFrame(double frame) {
  auto* api = ComQuenlarFxBaseEffect::apiManager();
  auto* objects = api ? api->apiFor<FxProjectObjectsAPI>() : nullptr;
  auto* timing = api ? api->apiFor<FxTimingAPI_v3>() : nullptr;
  auto controller = objects ? objects->effectControllerForEffect(this) : nullptr;
  auto module = controller ? controller->perform("activeEditorModule").objectAs<FxHostObject>() : nullptr;
  // Any missing link in the host chain ends here. The finite check matters as well, because
  // llround has no defined result for NaN or infinity.
  if (!module || !timing || !std::isfinite(frame)) {
    DXLOG("no playhead to move");
    return false;
  }
  CMTime duration{};
  // The host writes the frame duration into duration through this wrapper. It starts at zero, so
  // if nothing is written the check below rejects it before the playhead is touched.
  FxTime out = FxTimeWithCMTime(&duration);
  timing->frameDuration(&out);
  if (duration.value <= 0 || duration.timescale <= 0) return false;
  // Counting in whole units of the frame duration avoids going through seconds: with a duration of
  // 1001/30000, frame 100 becomes 100100/30000, about 3.337 seconds. A fractional frame is rounded
  // to the nearest unit, not to a whole frame.
  const CMTime t = CMTimeMake(std::int64_t(std::llround(frame * double(duration.value))), duration.timescale);
  module->perform("setPlayheadTime:", {fnd::Value(CMTimeCopyAsDictionary(t))});
  return true;
}

// A host-side script (the demo, a command line) chooses the editor's tool as the tool bar would.
// Answers false for an instance without the mask editor; no exception leaves the plug-in.
extern "C" __attribute__((visibility("default"))) bool DorvixEffectSetMaskTool(FxPlugIn* plugIn, int tool) noexcept {
  try {
    // The cast also yields null for a null plug-in, so that case answers false too.
    auto* e = dynamic_cast<ComQuenlarFxMaskFilterEffect*>(plugIn);
    if (!e) return false;
    e->shapeManager()->setTool(tool);
    return true;
  } catch (const std::exception& ex) {
    DXLOG(std::string("Exception: ") + ex.what());
  } catch (...) {
    DXLOG("Unknown exception");
  }
  return false;
}
