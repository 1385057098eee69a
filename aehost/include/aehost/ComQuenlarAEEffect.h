// The effect as the framework runs it. The class side loads the configuration and composition from
// the calling plug-in's bundle and builds the parameter list; an instance is one host sequence with
// its control copies, its composition, the paths chosen in the options dialog and its renderer.
#pragma once

#include "aehost/ComQuenlarAEAEInfo.h"
#include "aehost/ComQuenlarAEControl.h"
#include "composer/QCComposition.h"
#include "foundation/notification.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ComQuenlarAERenderer;  // the offscreen composition renderer
class ComQuenlarAEAudioIn;     // audio analysis of a layer

class ComQuenlarAEEffect : public fnd::Object {
 public:
  std::string className() const override { return "ComQuenlarAEEffect"; }

  // Class side.
  static void classInit();
  static long frameworkVersion();
  static long rendererReinitPeriod();  // -1 when the framework's Info.plist has none
  static PF_Err globalInitWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err globalReleaseWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err paramsSetupWithInfo(ComQuenlarAEAEInfo& info);
  // The instance when ref is in EffectInstances, else null.
  static std::shared_ptr<ComQuenlarAEEffect> isValidEffect(const ComQuenlarAEEffect* ref, const ComQuenlarAEAEInfo& info);
  static PF_Err loadConfigDictWithInfo(ComQuenlarAEAEInfo& info);
  static PF_Err initEncryptedComposition(const std::string& resourcePath, ComQuenlarAEAEInfo& info);
  // The only folder whose files global release deletes for TempCompositionPath.
  static std::string temporaryCompositionFolder();

  // Made by initWithInfo, which adds it to EffectInstances.
  static std::shared_ptr<ComQuenlarAEEffect> initWithInfo(ComQuenlarAEAEInfo& info);
  ~ComQuenlarAEEffect() override;

  PF_Err setupWithInfo(ComQuenlarAEAEInfo& info);
  PF_Err resetupWithInfo(ComQuenlarAEAEInfo& info);
  PF_Err readDataWithInfo(ComQuenlarAEAEInfo& info);
  // Writes the flattened data into *handle, making the handle when *handle is null.
  PF_Err writeDataToHandle(PF_Handle* handle, ComQuenlarAEAEInfo& info);
  ComQuenlarAEGlobalDictionary* pluginDict() const { return dict_; }

  PF_Err doDialogWithInfo(ComQuenlarAEAEInfo& info);
  PF_Err handleEventWithInfo(ComQuenlarAEAEInfo& info);
  PF_Err handleChangedParameterWithInfo(ComQuenlarAEAEInfo& info);
  PF_Err updateParamsUIWithInfo(ComQuenlarAEAEInfo& info);
  PF_Err initSuperVisionWithInfo(ComQuenlarAEAEInfo& info);
  PF_Err adjustSupervisionForParameter(long index, ComQuenlarAEAEInfo& info);
  std::shared_ptr<ComQuenlarAEControl> controlWithParamDiskID(long id) const;
  void globalsChanged(const fnd::Notification& n);

  PF_Err frameSetupWithInfo(ComQuenlarAEAEInfo& info);
  PF_Err setInfoInputWithInfo(ComQuenlarAEAEInfo& info, bool fullSize);
  void writeInvalidInputsInfoWithInfo(ComQuenlarAEAEInfo& info);
  long renderCount() const { return renderCount_; }
  PF_Err renderFrameWithInfo(ComQuenlarAEAEInfo& info);

  // Renderer ownership: a render keeps its own reference for the whole frame, so releasing the
  // renderer from a settings change never frees one that a render thread is using.
  std::shared_ptr<ComQuenlarAERenderer> renderer() const;
  void setRenderer(std::shared_ptr<ComQuenlarAERenderer> renderer);

  const std::vector<std::shared_ptr<ComQuenlarAEControl>>& controls() const { return controls_; }
  const std::shared_ptr<qc::QCComposition>& currentComposition() const { return currentComp_; }
  bool compHasChanged() const { return compHasChanged_; }
  int effectType() const { return effectType_; }
  long optionsMode() const { return optionsMode_; }
  const std::string& externalCompPath() const { return externalCompPath_; }
  const std::string& imagePath() const { return imagePath_; }
  const std::string& imageFolderPath() const { return imageFolderPath_; }
  bool requiresSquarePixels() const { return requiresSquarePixels_; }
  bool animates() const { return animates_; }
  bool periodicReinitQC() const { return periodicReinitQC_; }
  bool alwaysFullRenderSize() const { return alwaysFullRenderSize_; }
  const std::shared_ptr<ComQuenlarAEControl>& oversizeControl() const { return oversizeControl_; }
  bool wantsAudio() const { return wantsAudio_; }

 private:
  ComQuenlarAEEffect() = default;
  void chooseComposition(ComQuenlarAEAEInfo& info, bool queueMissingMessage);
  bool loadCompositionFromFile(const std::string& path);

  ComQuenlarAEGlobalDictionary* dict_ = nullptr;  // outlives every instance: global set-down ends them first
  std::vector<std::shared_ptr<ComQuenlarAEControl>> controls_;
  std::shared_ptr<ComQuenlarAEControl> oversizeControl_;
  int effectType_ = 0;
  long optionsMode_ = 0;
  bool requiresSquarePixels_ = false, animates_ = false, periodicReinitQC_ = true, alwaysFullRenderSize_ = false;
  std::shared_ptr<qc::QCComposition> currentComp_;
  bool compHasChanged_ = false;
  mutable std::mutex rendererLock_;
  std::shared_ptr<ComQuenlarAERenderer> renderer_;
  long renderCount_ = 0;
  double renderTime_ = 0;
  bool wantsAudio_ = false;
  std::unique_ptr<ComQuenlarAEAudioIn> audioIn_;
  std::string externalCompPath_, imagePath_, imageFolderPath_;
  int supervisionInitState_ = 2;
  fnd::ObserverToken settingsObserver_ = 0;
};
