// A control: one host parameter of an effect, built from a configuration node. The effect's
// class builds the class's controls at parameter setup; each instance works on copies.
//
// Control kinds register a maker by `ControlType`; the group start and end controls register under
// kTopicStartType and kTopicEndType. A node whose type has no maker makes no control (logged).
#pragma once

#include "aesdk/AE_Effect.h"
#include "foundation/value.h"

#include <functional>
#include <memory>
#include <vector>

class ComQuenlarAEAEInfo;
class ComQuenlarAEEffect;
class ComQuenlarAERenderer;

// What a frame's render hands every control.
struct ComQuenlarAERenderContext {
  long bitDepth = 8;  // the output frame's depth
  std::shared_ptr<ComQuenlarAERenderer> renderer;
  double horizontalScale = 1.0;  // the pixel aspect ratio when rendering with square pixels
  double frameAspect = 1.0;      // 1 when rendering with square pixels, else the pixel aspect ratio
  double imageWidth = 0, imageHeight = 0;
};

class ComQuenlarAEControl : public fnd::Object {
 public:
  static constexpr int kTopicStartType = -1;
  static constexpr int kTopicEndType = -2;
  using Maker = std::function<std::vector<std::shared_ptr<ComQuenlarAEControl>>(const fnd::Dictionary& nodeData,
                                                                                ComQuenlarAEAEInfo& info)>;
  static void registerControlType(int controlType, Maker maker);  // an empty maker removes the type
  static void registerControlTypeIfAbsent(int controlType, Maker maker);
  static std::vector<std::shared_ptr<ComQuenlarAEControl>> controlsWithDict(const fnd::Dictionary& nodeData,
                                                                           ComQuenlarAEAEInfo& info);
  static std::shared_ptr<ComQuenlarAEControl> addTopicWithDict(const fnd::Dictionary& nodeData, ComQuenlarAEAEInfo& info);
  static std::shared_ptr<ComQuenlarAEControl> endTopicWithDict(const fnd::Dictionary& nodeData, ComQuenlarAEAEInfo& info);
  // Node templates for the transition's extra inputs (layer: ControlType 5; slider: ControlType 0).
  static fnd::Dictionary dictionaryForLayerControl();
  static fnd::Dictionary dictionaryForSliderControl();

  explicit ComQuenlarAEControl(fnd::Dictionary nodeData) : nodeData_(std::move(nodeData)) {}
  std::string className() const override { return "ComQuenlarAEControl"; }

  const fnd::Dictionary& nodeData() const { return nodeData_; }
  virtual int controlType() const;  // the node's ControlType
  virtual int paramDiskID() const;  // the node's paramID
  PF_ParamIndex hostIndex() const { return hostIndex_; }

  // Adds the host parameter(s) at host index `index`; 0 on success.
  virtual PF_Err setupWithInfo(ComQuenlarAEAEInfo& info, PF_ParamIndex index);
  virtual std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo& info) const;
  virtual void setEffect(ComQuenlarAEEffect* effect) { effect_ = effect; }
  ComQuenlarAEEffect* effect() const { return effect_; }
  virtual void addSubParamID(int id) { subParamIDs_.push_back(id); }
  virtual void setGroupParamID(int id) { groupParamID_ = id; }
  const std::vector<int>& subParamIDs() const { return subParamIDs_; }
  int groupParamID() const { return groupParamID_; }

  // Once per frame, in host order: set the control's composition inputs on the context's renderer.
  virtual void preRender(ComQuenlarAERenderContext&, ComQuenlarAEAEInfo&) {}
  virtual void render(ComQuenlarAERenderContext&, ComQuenlarAEAEInfo&) {}
  virtual PF_Err handleEventWithInfo(ComQuenlarAEAEInfo& info) { return PF_Err_NONE; }
  // The host's arbitrary-data requests (new, dispose, copy, flatten, interpolate, compare, print,
  // scan) on values kept as XML property-list handles of a dictionary.
  virtual PF_Err handleArbitraryWithInfo(ComQuenlarAEAEInfo& info);
  virtual void newArbData(fnd::Dictionary&) {}
  virtual void interpolateArbData(const fnd::Dictionary&, const fnd::Dictionary&, fnd::Dictionary&, double) {}
  // PF_ArbCompare_EQUAL when the dictionaries are equal, else PF_ArbCompare_NOT_EQUAL.
  virtual A_long compareArbData(const fnd::Dictionary& left, const fnd::Dictionary& right);
  virtual A_u_long printSizeArbData(const fnd::Dictionary&) { return 0; }
  virtual void printArbData(const fnd::Dictionary&, A_long, A_u_long, char*) {}
  virtual PF_Err scanArbData(fnd::Dictionary&, A_u_long, const char*) { return PF_Err_NONE; }
  // The current value for supervision; NaN when the control has none (or the host read fails).
  virtual double getNumericValueWithInfo(ComQuenlarAEAEInfo& info);
  virtual std::vector<int> superVisionParamIDs() const;  // the node's superVisionParamIDArray
  // Applies the node's condition against the supervisor's value `value` (NaN: none).
  virtual PF_Err superVisionParameterChanged(double value, ComQuenlarAEAEInfo& info);
  virtual PF_Err adjustSuperVisionStateWithInfo(ComQuenlarAEAEInfo& info);
  // Enabling and visibility live in the host (UI flags, stream hidden flags), never in the control.
  virtual bool isEnabledWithInfo(ComQuenlarAEAEInfo& info);
  virtual void adjustEnablingState(bool enabled, ComQuenlarAEAEInfo& info);
  virtual void setEnabled(bool enabled, ComQuenlarAEAEInfo& info);
  virtual void setVisible(bool visible, ComQuenlarAEAEInfo& info);

 protected:
  fnd::Dictionary nodeData_;
  ComQuenlarAEEffect* effect_ = nullptr;  // the instance owns its controls
  PF_ParamIndex hostIndex_ = 0;
  std::vector<int> subParamIDs_;
  int groupParamID_ = 0;
};
