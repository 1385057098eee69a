#include "maskeditor/MaskEditorEffect.h"

#include "composer/QCComposition.h"
#include "gl/CGL.h"
#include "misc/Log.h"
#include "parameters/BaseParameter.h"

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
      t.simpleLayerTracker = t.simpleLayerTracker || v.stringValue() == "simpleLayerTracker";
      t.shapeTextEditor = t.shapeTextEditor || v.stringValue() == "ShapeTextEditor";
    }
  return t;
}

const bool gInstalled = (ComQuenlarFxMaskEditorIntegration::install(), true);

}  // namespace

void ComQuenlarFxMaskEditorIntegration::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    ComQuenlarFxShape::registerArchiveClasses();
    ComQuenlarFxBaseEffect::setMaskEditorSupport(std::make_shared<ComQuenlarFxMaskEditorIntegration>());
  });
}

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
  doc->checkAndLoadFromParameter();
  const auto& c = *effect->effectClass();
  auto key = [&](const char* property) { return c.classPropertyForKey(property).stringValue(); };
  fnd::Dictionary out;
  if (const std::string k = key("maskImageInput"); !k.empty() && info.width > 0 && info.height > 0) {
    const double aspect = info.outputTexture ? info.outputTexture->pixelAspect() : 1.0;
    const NSRect bounds{{0, 0}, {info.width * aspect, double(info.height)}};
    const ShapeMask mask = doc->computeMask(bounds, info.width, info.height, info.time.frame);
    // Premultiplied white where the shapes cover, transparent black elsewhere.
    std::vector<float> px(size_t(mask.width) * size_t(mask.height) * 4);
    for (size_t i = 0; i < mask.alpha.size(); ++i)
      for (size_t k4 = 0; k4 < 4; ++k4) px[i * 4 + k4] = float(mask.alpha[i]) / 255.0f;
    out[k] = fnd::Value(std::static_pointer_cast<fnd::Object>(qc::QCImage::withPixels(mask.width, mask.height, std::move(px))));
  }
  if (const std::string k = key("maskTypeInput"); !k.empty()) out[k] = fnd::Value(std::int64_t(1));
  if (const std::string k = key("maskAngleInput"); !k.empty()) out[k] = fnd::Value(0.0);
  if (const std::string k = key("maskAspectInput"); !k.empty()) out[k] = fnd::Value(1.0);
  if (const std::string k = key("maskScaleInput"); !k.empty()) out[k] = fnd::Value(1.0);
  const std::string x = key("maskPosInputx"), y = key("maskPosInputy");
  if (!x.empty() && !y.empty()) out[x] = fnd::Value(0.0), out[y] = fnd::Value(0.0);
  return out;
}

ComQuenlarFxMaskFilterEffect::ComQuenlarFxMaskFilterEffect(std::shared_ptr<ComQuenlarFxEffectClass> c,
                                                           PROAPIAccessing* api)
    : ComQuenlarFxFilterEffect(c, api), ComQuenlarFxOSC(api, [this] {
        return std::vector<OSCItemPtr>{shapeManager()};
      }) {}

ComQuenlarFxMaskFilterEffect::~ComQuenlarFxMaskFilterEffect() = default;

std::shared_ptr<ComQuenlarFxShapeManager> ComQuenlarFxMaskFilterEffect::shapeManager() {
  std::lock_guard<std::mutex> g(managerLock_);
  if (!manager_) manager_ = std::make_shared<ComQuenlarFxShapeManager>(ComQuenlarFxBaseEffect::apiManager(), CGLGetCurrentContext());
  return manager_;
}

// A host-side script (the demo, a command line) chooses the editor's tool as the tool bar would.
// Answers false for an instance without the mask editor; no exception leaves the plug-in.
extern "C" __attribute__((visibility("default"))) bool DorvixEffectSetMaskTool(FxPlugIn* plugIn, int tool) noexcept {
  try {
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
