// The mask editor bound into the effect engine: which configured parameters it takes over, the
// hidden parameters it adds, the filter instances that carry its document as their on-screen
// control, and the composition's mask inputs at render time.
#pragma once

#include <memory>
#include <mutex>

#include "effect/BaseEffect.h"
#include "maskeditor/ShapeManager.h"
#include "osc/OSC.h"

class ComQuenlarFxMaskEditorIntegration : public ComQuenlarFxMaskEditorSupport {
 public:
  // Installs the editor into the engine (once per process; the plug-in does it at load).
  static void install();

  // Rules by control type; see the class-property keys "useMaskEditor", "useMaskParamID",
  // "maskImageInput", "maskTypeInput", "maskAngleInput", "maskAspectInput", "maskScaleInput",
  // "maskPosInputx" and "maskPosInputy".
  fnd::Value filterParam(const fnd::Dictionary& nodeData, ComQuenlarFxEffectClass& effectClass,
                         bool isMaskGroup) override;
  // "ShapeManagerStatic" 5020 and "ShapeManagerSaveNo" 5021 (hidden), then the shape
  // transformation parameters.
  fnd::Array parametersForClass(const std::shared_ptr<ComQuenlarFxEffectClass>& effectClass) override;
  std::unique_ptr<FxPlugIn> makeInstance(const std::shared_ptr<ComQuenlarFxEffectClass>& effectClass,
                                         PROAPIAccessing* apiManager) override;
  fnd::Dictionary getParamValuesWithInfo(ComQuenlarFxBaseEffect* effect, const GetParamInfo& info) override;

  // The document record a fresh instance holds: {"shapes": the product's default shapes}.
  static fnd::Dictionary defaultRecord(const ComQuenlarFxProductTraits& traits);
};

class ComQuenlarFxShapeClipboard;
class ComQuenlarFxShapeKeyframeController;
class ComQuenlarFxShapeModeController;
class ComQuenlarFxShapeToolbar;

// A filter of the engine whose canvas is the mask editor. Its on-screen items are the document, then
// the editor's menus over it: tool bar, keyframe navigator, tracking controls (tracking products)
// and mode switcher, drawn after the shapes and asked first for their parts.
class ComQuenlarFxMaskFilterEffect : public ComQuenlarFxFilterEffect, public ComQuenlarFxOSC {
 public:
  ComQuenlarFxMaskFilterEffect(std::shared_ptr<ComQuenlarFxEffectClass> effectClass, PROAPIAccessing* apiManager);
  ~ComQuenlarFxMaskFilterEffect() override;
  // Made on first use with its menus, with the GL context current then.
  std::shared_ptr<ComQuenlarFxShapeManager> shapeManager();
  std::shared_ptr<ComQuenlarFxShapeToolbar> toolbar();
  std::shared_ptr<ComQuenlarFxShapeKeyframeController> keyframeController();
  std::shared_ptr<ComQuenlarFxShapeModeController> modeController();
  std::shared_ptr<ComQuenlarFxShapeClipboard> clipboard();
  std::vector<OSCItemPtr> onScreenItems();
  // Moves the host's playhead to a timeline frame (through the project objects; logged without).
  bool gotoFrame(double frame);

 private:
  void makeMenus();

  std::mutex managerLock_;
  std::shared_ptr<ComQuenlarFxShapeManager> manager_;
  std::shared_ptr<ComQuenlarFxShapeClipboard> clipboard_;
  std::shared_ptr<ComQuenlarFxShapeToolbar> toolbar_;
  std::shared_ptr<ComQuenlarFxShapeKeyframeController> keyframes_;
  std::shared_ptr<ComQuenlarFxShapeModeController> modes_;
};
