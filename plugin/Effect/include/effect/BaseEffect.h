// Effects of the plug-in. Each effect bundle found at start-up becomes one run-time class
// (ComQuenlarFxEffectClass, named by the effect's uuid) of one of three kinds; the host makes
// instances of it with their own API manager.
//
// An instance renders its class's composition: for each shutter sample it shifts the time by the
// shutter phase, fills the info dictionary, asks every parameter for its composition inputs and
// renders; samples are accumulated with weight 1/n in a float buffer, and errors collected during the
// render are drawn into the output as text. With oversampling m, each sample is m sub-frames rendered
// in turn into the renderer's frame buffer at times spaced 1/m frame apart and ending at the sample's
// time, so compositions that keep state see every sub-frame; only the last one is accumulated.
//
// Effect-level configuration keys: `Name`, `ControlsRoot`, `Product`, `featureTags`, `ImageInput`,
// `ImageInputB`, `TransitionTimeInput`, `InfoInput` ("-" or "" = none), `ShutterSamples` (default 1),
// `ShutterAngle` (degrees, default 180), `Oversampling` (sub-frames per sample, default 1, 1…16),
// `SquarePixels`, `AnimatesByTime`, `PeriodicReinitQC`, `DontScaleDown`. A parameter tagged
// "ShutterSamples", "ShutterAngle" or "Oversampling" overrides the matching key at render time.
#pragma once

#include "effectinterface/EffectContext.h"
#include "effectinterface/EffectTypes.h"
#include "foundation/notification.h"
#include "foundation/value.h"
#include "fxplug/FxPlugIn.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qc {
class QCComposition;
}
class ComQuenlarFxBaseEffect;
class ComQuenlarFxBaseParameter;
class ComQuenlarFxEffectClass;

// The mask editor lives above the engine and plugs in here: it takes over configured mask
// parameters, adds its own, makes the instances that carry its document and gives the composition
// its mask inputs.
class ComQuenlarFxMaskEditorSupport {
 public:
  virtual ~ComQuenlarFxMaskEditorSupport();
  // The node data to build (a copy, possibly changed) or null to leave the node out; may set class
  // properties. `isMaskGroup` is YES for the members of a mask group.
  virtual fnd::Value filterParam(const fnd::Dictionary& nodeData, ComQuenlarFxEffectClass& effectClass,
                                 bool isMaskGroup) = 0;
  // Configuration nodes appended to a class that uses the editor.
  virtual fnd::Array parametersForClass(const std::shared_ptr<ComQuenlarFxEffectClass>& effectClass) = 0;
  // An instance for a class that uses the editor; null leaves it to the engine.
  virtual std::unique_ptr<FxPlugIn> makeInstance(const std::shared_ptr<ComQuenlarFxEffectClass>& effectClass,
                                                 PROAPIAccessing* apiManager) = 0;
  // Composition input key -> value, after the ordinary parameters, on the render thread.
  virtual fnd::Dictionary getParamValuesWithInfo(ComQuenlarFxBaseEffect* effect, const GetParamInfo& info) = 0;
};

// The run-time class of one effect.
class ComQuenlarFxEffectClass {
 public:
  std::string uuid, name, groupName, bundlePath, version;
  FxEffectKind kind = FxEffectKind::Filter;
  fnd::Dictionary plugInInfo;              // the bundle's Info.plist `plugin` dictionary
  fnd::Dictionary configuration;           // deciphered
  std::string compositionPath;             // enciphered composition file
  std::vector<std::string> presetFolders;  // "Presets" folders of the search paths, user first
  // Seconds after which a renderer is made afresh when the configuration sets `PeriodicReinitQC`
  // (the plug-in's `RendererReinitPeriod`; 0 or less = never). Ages run on the main run loop's clock.
  double rendererReinitPeriod = 0;

  // Per-class properties ("useMaskEditor", "specialParam" …) under a lock; a null value removes.
  void setClassProperty(const fnd::Value& value, const std::string& key);
  fnd::Value classPropertyForKey(const std::string& key) const;

  // `ControlsRoot` after the mask editor's filter (the editor's own nodes appended), made once.
  fnd::Array controls();
  bool usesMaskEditor() const { return classPropertyForKey("useMaskEditor").boolValue(false); }

  // The parameter list, built once per class from `ControlsRoot` on first request.
  std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> parameters() const;
  std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> parametersWithTag(const std::string& tag) const;
  void ensureParameters(ComQuenlarFxBaseEffect* effect);

  // The composition, deciphered and parsed once; null with the reason otherwise.
  std::shared_ptr<qc::QCComposition> composition(std::string* why);

 private:
  mutable std::mutex mutex_;
  fnd::Dictionary classInfo_;
  bool controlsMade_ = false;
  fnd::Array controls_;
  std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> parameters_;
  bool parametersBuilt_ = false;
  std::shared_ptr<qc::QCComposition> composition_;
  std::string compositionError_;
};

class ComQuenlarFxBaseEffect : public virtual FxPlugIn,
                               public MediaTimeAccess,
                               public FxCustomParameterViewHost,
                               public ComQuenlarFxEffectContext {
 public:
  ComQuenlarFxBaseEffect(std::shared_ptr<ComQuenlarFxEffectClass> effectClass, PROAPIAccessing* apiManager);
  ~ComQuenlarFxBaseEffect() override;

  // The live effect of an API manager, or null once it is gone.
  static ComQuenlarFxBaseEffect* effectForApiManager(const PROAPIAccessing* apiManager);

  PROAPIAccessing* apiManager() const override { return api_; }
  const std::shared_ptr<ComQuenlarFxEffectClass>& effectClass() const { return class_; }
  std::string name() const;
  const fnd::Dictionary& configuration() const { return class_->configuration; }
  // An effect-level key of the configuration (null when absent).
  fnd::Value configurationValue(const std::string& key) const;
  // An input key of the configuration, empty for none ("-" or "").
  std::string inputKey(const std::string& key) const;

  // Per-instance store keyed by the identity of the key object.
  void setData(const fnd::Value& value, const void* keyObject);
  fnd::Value dataForObject(const void* keyObject) const;

  // Errors of the instance; those added during a render are drawn into its output.
  void addError(const std::string& message);
  std::vector<std::string> errors() const;
  std::vector<std::string> lastRenderErrors() override { return errors(); }
  void clearErrors();

  std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> parameters() const { return class_->parameters(); }
  std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>> parametersWithTag(const std::string& tag) const {
    return class_->parametersWithTag(tag);
  }
  std::shared_ptr<ComQuenlarFxBaseParameter> parameterForID(FxParameterID id) const override;
  bool containsTag(const std::string& tag) const;  // featureTags
  std::string currentProduct() const;
  static std::string productNameForProduct(const std::string& code);
  // Whether a mask editor is installed in this build.
  bool allowShapeManager() const { return maskEditorSupport() != nullptr; }
  static void setMaskEditorSupport(std::shared_ptr<ComQuenlarFxMaskEditorSupport> support);
  static std::shared_ptr<ComQuenlarFxMaskEditorSupport> maskEditorSupport();

  // Queues selector(object, object2) with the target kept alive, run at the next host parameter
  // change (where parameter and keyframe writes are allowed). Nothing for an empty selector or null
  // target.
  using Selector = std::function<void(const fnd::Value& object, const fnd::Value& object2)>;
  void performParamChangedSelector(Selector selector, std::shared_ptr<void> target, fnd::Value object = {},
                                   fnd::Value object2 = {});
  std::size_t pendingParamChangeCount() const;
  // Grouped custom-parameter undo brackets hold the queue back.
  void beginCustomUndoGroup();
  void endCustomUndoGroup();

  void enableRender(bool enabled);
  bool renderEnabled() const { return renderEnabled_; }
  void issueRerender(bool flag);

  // Time.
  void currentTTime(TTime* t) const override;
  FxPlugIn* plugIn() override { return this; }
  const void* notificationObject() const override { return this; }
  void getTTime(TTime* t, FxTime fxTime) const;
  CMTime mediaTimeForRenderTime(FxTime renderTime) override;
  void getRenderTime(FxTime* renderTime, CMTime mediaTime) override;
  double frameForFxTime(FxTime t) const;  // timeline frame
  double frameDurationSeconds() const;
  double effectStartFrame() const;

  // Video readers: 0 undecided, 'intn' host frames, 'exav'/'exag' media file, 'unsp' unsupported.
  std::uint64_t videoReaderType() const { return videoReaderType_; }
  void setVideoReaderType(std::uint64_t t) { videoReaderType_ = t; }
  // The tracking side installs the factory that makes readers of a decided type; it answers null
  // with an error text on failure.
  using VideoReaderFactory = std::function<std::shared_ptr<fnd::Object>(
      ComQuenlarFxBaseEffect* effect, std::uint64_t type, CMTime startTime, bool backward, std::string* error)>;
  static void setVideoReaderFactory(VideoReaderFactory factory);
  // A reader of the effect's clip from the start time; decides and caches the type when it is 0.
  // Null with an error text ("title#message") when no reader can be made.
  std::shared_ptr<fnd::Object> videoReaderWithStartTime(CMTime startTime, bool readBackward, std::string* error);

  // The renderer of the current virtual screen, null before the first render.
  std::shared_ptr<ComQuenlarFxQCRenderer> currentRenderer() const;
  // Under the render lock, the current renderer's output of a key ("CIImage"/"NSBitmapImageRep" types
  // both answer the composition's image object here); null when none.
  fnd::Value renderOutForKey(const std::string& key, const std::string& type) const;
  // The render lock: one frame at a time per instance.
  std::recursive_mutex& renderLock() const { return renderLock_; }
  std::int64_t renderCount() const { return renders_; }
  // Called on the render thread just before each composition render (every shutter sample and
  // oversampling sub-frame) with its timeline frame and composition time; for tools and tests.
  using CompositionRenderObserver = std::function<void(double frame, double seconds)>;
  void setCompositionRenderObserver(CompositionRenderObserver observer);

  // Presets: ".preset" XML property lists in the "Presets" folders of the search paths.
  virtual bool savePreset(const std::string& presetName, std::string* why = nullptr);
  virtual bool loadPreset(const std::string& presetName, std::string* why = nullptr);
  virtual std::vector<std::string> presetNames() const;

  // --- FxPlugIn ---
  fnd::Dictionary properties() override;
  bool addParameters() override;
  bool parameterChanged(FxParameterID parmId) override;
  bool variesOverTime() override;
  bool frameSetup(const FxRenderInfo& info, std::uint32_t inputWidth, std::uint32_t inputHeight,
                  std::uint32_t* outputWidth, std::uint32_t* outputHeight) override;
  std::shared_ptr<fnd::Object> createViewForParm(FxParameterID parmId) override;

  // The render of every kind: inputs may be null; progress only for transitions.
  bool doRender(FxImage* output, FxImage* inputA, FxImage* inputB, double progress, const FxRenderInfo& info);

 protected:
  void runSupervisionFor(FxParameterID changed);
  void applyInitialSupervision();
  fnd::Dictionary infoDictionary(double frame, double seconds, int width, int height, double aspect) const;
  int shutterSamples(const GetParamInfo& gpi);
  int oversampling(const GetParamInfo& gpi);
  bool parameterDisabled(FxParameterID id) const;
  double shutterAngle(const GetParamInfo& gpi);

  std::shared_ptr<ComQuenlarFxEffectClass> class_;
  PROAPIAccessing* api_;
  mutable std::mutex dataMutex_;
  std::map<const void*, fnd::Value> data_;
  mutable std::mutex errorMutex_;
  std::vector<std::string> errors_;
  mutable std::recursive_mutex renderLock_;
  struct RendererSlot {
    std::shared_ptr<ComQuenlarFxQCRenderer> renderer;
    double createdAt = 0;  // main run-loop clock seconds
  };
  std::map<std::pair<const void*, int>, RendererSlot> renderers_;
  std::shared_ptr<ComQuenlarFxQCRenderer> currentRenderer_;
  mutable std::mutex pendingMutex_;
  struct Pending {
    Selector selector;
    std::shared_ptr<void> target;
    fnd::Value object, object2;
  };
  std::vector<Pending> pending_;
  int undoGroupDepth_ = 0;
  std::atomic<bool> renderEnabled_{true};
  std::atomic<std::uint64_t> videoReaderType_{0};
  std::vector<fnd::ObserverToken> observers_;
  std::atomic<std::int64_t> renders_{0};
  CompositionRenderObserver renderObserver_;  // under renderLock_
  bool hasCachedRenderTime_ = false;
  CMTime cachedRenderTime_{};
  double cachedRenderFrame_ = 0;
  bool hasTimeRange_ = false;
  double rangeStart_ = 0, rangeDuration_ = 0;
};

class ComQuenlarFxFilterEffect : public ComQuenlarFxBaseEffect, public FxFilter {
 public:
  using ComQuenlarFxBaseEffect::ComQuenlarFxBaseEffect;
  bool renderOutput(FxImage* output, FxImage* input, const FxRenderInfo& info) override {
    return doRender(output, input, nullptr, 0, info);
  }
};

class ComQuenlarFxGeneratorEffect : public ComQuenlarFxBaseEffect, public FxGenerator {
 public:
  using ComQuenlarFxBaseEffect::ComQuenlarFxBaseEffect;
  bool renderOutput(FxImage* output, const FxRenderInfo& info) override {
    return doRender(output, nullptr, nullptr, 0, info);
  }
};

class ComQuenlarFxTransitionEffect : public ComQuenlarFxBaseEffect, public FxTransition {
 public:
  using ComQuenlarFxBaseEffect::ComQuenlarFxBaseEffect;
  bool renderOutput(FxImage* output, FxImage* a, FxImage* b, double progress, const FxRenderInfo& info) override {
    return doRender(output, a, b, progress, info);
  }
};

inline constexpr std::uint64_t fourCC(const char (&c)[5]) {
  return (std::uint64_t(std::uint8_t(c[0])) << 24) | (std::uint64_t(std::uint8_t(c[1])) << 16) |
         (std::uint64_t(std::uint8_t(c[2])) << 8) | std::uint64_t(std::uint8_t(c[3]));
}

// Makes an instance of the class's kind.
std::unique_ptr<FxPlugIn> makeEffectInstance(const std::shared_ptr<ComQuenlarFxEffectClass>& effectClass,
                                             PROAPIAccessing* apiManager);
