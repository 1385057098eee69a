// The LUT parameter (control type 22): its value names a LUT of the library and carries an archived
// copy of it; on every render it hands the composition the LUT's plug-in info as a binary property
// list under "lutData".
//
// Value: {"applyLut": bool (absent: applied), "lutUUID", "lutTitle", "archivedLut": data, "Update": n},
// other keys carried along. An archived LUT taken in from a value is checked like any library file
// (sizes against table lengths, the LUT classes only) and enters the library by its recomputed identity.
#pragma once

#include "colorlut/LUTLibrary.h"
#include "parameters/BaseParameter.h"
#include "parameters/CustomParamController.h"

#include <map>
#include <memory>
#include <mutex>

class ComQuenlarFxColorLutParamController : public ComQuenlarFxCustomParamController,
                                            public ComQuenlarColorLUTClient,
                                            public ComQuenlarColorLUTBrowserClient,
                                            public NSNibOwner {
 public:
  ComQuenlarFxColorLutParamController(fnd::Dictionary node, ComQuenlarFxEffectContext* effect);
  ~ComQuenlarFxColorLutParamController() override;
  // Made through create(); null when the view resource cannot be loaded.
  static std::shared_ptr<ComQuenlarFxColorLutParamController> make(const fnd::Dictionary& node,
                                                                   ComQuenlarFxEffectContext* effect);

  // The render value of a parameter value; `cache` holds the resolved LUT between renders and is
  // replaced when the value names another one.
  static fnd::Dictionary infoStructForValue(const fnd::Dictionary& value, std::shared_ptr<ComQuenlarColorLUT>& cache,
                                            bool* cacheDropped = nullptr);
  // The value after choosing a LUT: identifier, title and archive set, everything else kept.
  static fnd::Dictionary valueByApplying(const fnd::Dictionary& value, const ComQuenlarColorLUT& lut);
  // "DefaultCollection" followed by a title in the node's tags, underscores shown as spaces.
  static std::string defaultCollectionForNode(const fnd::Dictionary& node);

  fnd::Dictionary infoStructWithOptions(const fnd::Dictionary& value);
  fnd::Dictionary currentValue();
  std::string lutUUID();
  const std::shared_ptr<ComQuenlarColorLUT>& currColorLUT() const { return curr_; }
  const std::string& defaultLUTCollection() const { return defaultCollection_; }
  NSView* view() const { return view_.get(); }
  NSTextField* currentLUTitle() const { return title_.get(); }
  NSButton* applyLUTCheckBox() const { return apply_.get(); }

  void openLUTBrowserButtonPressed();
  void loadLUTFromFileButtonPressed();
  void applyLUTCheckBoxAction();
  void updateCustomUI() override;
  void newInputImage(const CIImageRef& image);
  void updateWithNewImage(const CIImageRef& image);

  // LUT client and browser client.
  bool doesUseLUT(const std::string& identifier) override;
  void checkLUTChanged() override;
  void applyLUT(const std::shared_ptr<ComQuenlarColorLUT>& lut) override;
  bool setOutlet(const std::string& name, const id& object) override;

 private:
  bool setUpView();
  bool writeValue(const fnd::Dictionary& value);
  std::shared_ptr<NSObject> owner_;
  std::shared_ptr<NSView> view_;
  std::shared_ptr<NSButton> openBrowser_, loadFromFile_, apply_;
  std::shared_ptr<NSTextField> title_;
  std::shared_ptr<ComQuenlarColorLUT> curr_;
  std::recursive_mutex lock_;
  bool requestNewImage_ = false;
  std::string defaultCollection_;
  bool registered_ = false;
};

class ComQuenlarFxColorLutParameter : public ComQuenlarFxBaseParameter {
 public:
  using ComQuenlarFxBaseParameter::ComQuenlarFxBaseParameter;
  ~ComQuenlarFxColorLutParameter() override;
  std::string className() const override { return "ComQuenlarFxColorLutParameter"; }
  std::shared_ptr<ComQuenlarFxColorLutParamController> controllerForEffect(ComQuenlarFxEffectContext* effect);
  bool addParameterWithInfo(const AddParamInfo& info) override;
  fnd::Dictionary getParamValuesWithInfo(const GetParamInfo& info) override;
  fnd::Value getPresetParamValuesWithInfo(const GetParamInfo& info) override;
  bool setPresetValues(const fnd::Value& values, const GetParamInfo& info) override;
  std::shared_ptr<fnd::Object> createViewForEffect(ComQuenlarFxEffectContext* effect) override;
  void setEnabled(bool enabled, ComQuenlarFxEffectContext* effect) override;

 private:
  std::mutex lock_;
  std::map<const ComQuenlarFxEffectContext*, std::shared_ptr<ComQuenlarFxColorLutParamController>> controllers_;
  std::vector<fnd::ObserverToken> tokens_;
};
