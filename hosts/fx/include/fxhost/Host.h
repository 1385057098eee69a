// The reference effects host: loads plug-in bundles with dlopen, registers their effects, makes effect
// instances that each carry their own API manager, keeps parameters with keyframes, serves timing and
// frames from a clip, renders on a render thread with GL textures, and drives on-screen controls.
//
// Behaviour chosen here:
// - Identity: a host bundle identifier and version. The FxPlug version defaults by identifier
//   (com.apple.FinalCut, com.apple.motionapp and com.apple.Compressor speak 3.1 with rational times;
//   com.apple.FinalCutApp and com.apple.FinalCutExpress speak 1.2 with frame times; others 3.1) and can
//   be set. Project objects exist only for com.apple.FinalCut; clearing the render cache only in Motion.
// - Times: the timeline runs at the clip's frame rate. Frame times are timeline frame numbers;
//   rational times are CMTimes of timeline seconds (in the frame duration's timescale).
// - Parameters: a value written at a time to a parameter without keyframes becomes its value for all
//   times; with keyframes it adds or replaces the keyframe at that time. NOT_ANIMATABLE parameters
//   never keyframe. Custom values are kept as keyed archives and read back as equal copies.
// - Writes from inside a render call are refused (false / kFxKeyframeError_WriteRefused).
// - parameterChanged is called for changes made through the host (userSet…, undo, redo,
//   fireParameterChanged), never for the plug-in's own writes.
// - Every accepted value change, keyframe change and render-cache clear counts as a re-render request.
// - Undo: each write outside an action bracket, and each outermost bracket, is one undo step.
#pragma once

#include "fxhost/Clip.h"
#include "fxplug/FxHostAPI.h"
#include "fxplug/FxPlugIn.h"
#include "gl/CGL.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace fxhost {

class Host;
class EffectInstance;

struct HostIdentity {
  std::string bundleIdentifier = "com.apple.FinalCut";
  std::string version = "10.6";
  std::string name;                  // display name; from the identifier when empty
  int fxplugMajor = -1, fxplugMinor = -1;  // -1: by identifier
};

enum class ParameterKind {
  Float, Int, Angle, Toggle, Color, Point, Popup, String, Image, PushButton, Custom, GroupStart, GroupEnd
};
const char* parameterKindName(ParameterKind kind);

struct Keyframe {
  double frame = 0;           // timeline frame
  double value = 0;
  FxKeyframeInfo info{};      // as added (time field cleared)
};

struct Channel {
  double constant = 0;
  std::vector<Keyframe> keys;  // sorted by frame
  // The value at a frame: the constant without keyframes, held before the first and after the last,
  // and interpolated by the earlier keyframe's interpolation in between.
  double valueAt(double frame) const;
};

struct CustomKey {
  double frame = 0;
  fnd::Data archive;
};

struct Parameter {
  FxParameterID id = 0;
  std::string name;
  ParameterKind kind = ParameterKind::Float;
  std::uint32_t flags = 0;
  std::vector<Channel> channels;    // numeric kinds: 1 (2 for points, 4 for colours)
  double minimum = 0, maximum = 0, sliderMinimum = 0, sliderMaximum = 0, delta = 0;
  std::vector<std::string> entries; // popup menus
  std::string stringValue;
  fnd::Data customConstant;         // keyed archive of the custom value
  std::vector<CustomKey> customKeys;
  FxParameterID parent = 0;         // enclosing group, 0 at top level
  bool animatable() const { return !(flags & kFxParameterFlag_NOT_ANIMATABLE); }
};

struct EffectInfo {
  FxEffectDescription description;
  FxPlugInFactory factory;
  std::string bundlePath;
};

struct RenderOptions {
  int depth = 8;                       // bits per component of input and output: 8, 16 or 32
  std::int32_t quality = kFxQuality_HIGH;
  double scaleX = 1.0, scaleY = 1.0;
  std::int32_t field = kFxField_NONE;
};

// What an OSC event did.
struct OSCResult {
  bool handled = false;
  bool forceUpdate = false;
  std::int32_t part = 0;
};

class Host {
 public:
  explicit Host(HostIdentity identity = {});
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  const HostIdentity& identity() const { return identity_; }
  int fxplugMajor() const { return major_; }
  int fxplugMinor() const { return minor_; }
  bool usesRationalTimes() const { return major_ * 10 + minor_ > 30; }
  bool hasProjectObjects() const { return identity_.bundleIdentifier == "com.apple.FinalCut"; }
  bool isMotion() const { return identity_.bundleIdentifier == "com.apple.motionapp"; }

  // Protocols the host offers; all by default. Remove names to exercise missing ones.
  std::set<std::string>& offeredProtocols() { return offered_; }

  // Loads a bundle (a folder holding Contents/Linux/<name>.so) and runs its principal entry point.
  // False, with an error naming the bundle and the reason, for a missing folder, a missing or
  // unloadable library, a missing entry point, or a principal that answers false.
  bool loadBundle(const std::string& bundlePath, fnd::Error* error = nullptr);
  const std::vector<EffectInfo>& effects() const { return effects_; }
  // By uuid or name; null when none.
  const EffectInfo* effect(const std::string& uuidOrName) const;

  // The clip under the effects, and where the effects sit on it.
  void setClip(std::shared_ptr<Clip> clip, Placement placement = {});
  std::shared_ptr<Clip> clip() const { return clip_; }
  const Placement& placement() const { return placement_; }
  std::int64_t effectDuration() const;  // frames
  // The clip frame shown at a timeline frame (fractional for sub-frame times), and back.
  double inputFrameForTimelineFrame(double frame) const;
  double timelineFrameForInputFrame(double inputFrame) const;
  CMTime frameDuration() const;
  // Timeline frame <-> rational time (seconds in the frame duration's timescale).
  CMTime timeForFrame(double frame) const;
  double frameForTime(CMTime time) const;

  // The playhead, a timeline frame.
  void setPlayhead(double frame) { playhead_ = frame; }
  double playhead() const { return playhead_; }
  bool isPlaying = false;

  // Makes an instance: API manager, plug-in object, addParameters. Null with an error otherwise.
  std::shared_ptr<EffectInstance> instantiate(const std::string& uuidOrName, fnd::Error* error = nullptr);

  // The host's main context; render threads share its objects.
  CGLContextObj mainContext() const { return mainContext_.get(); }

  // Viewer geometry for on-screen controls: the canvas size in pixels, the zoom of the frame in it
  // (the frame is centred) and the backing scale.
  int canvasWidth = 640, canvasHeight = 360;
  double canvasZoom = 0.5;
  double backingScale = 1.0;

  // Bitmaps served by the temporal-image protocol (rows bottom first).
  std::uint32_t bitmapDepth = 8;
  std::uint32_t bitmapPixelFormat = kFxPixelFormat_RGBA;

  // The project-object model (timeline hosts only).
  struct IntrinsicEffect {
    std::string className;         // e.g. "FFStabilizationEffect"
    bool enabled = true;
    std::int64_t frameSampleMode = 0;
  };
  std::vector<IntrinsicEffect> intrinsicEffects;
  bool clipIsInCompound = false;   // the anchored clip's parentItem differs from its container
  bool clipRemoved = false;        // the anchored clip has no container
  CMTime untimedOffset = kCMTimeZero;  // added by the clip's untime: (media that starts inside its file)
  std::string projectPersistentID = "6C0D6E2A-7B8A-4E36-9A0E-0F1D2C3B4A59";

 private:
  friend class EffectInstance;
  struct LoadedBundle;
  class Registrar;

  HostIdentity identity_;
  int major_ = 3, minor_ = 1;
  std::set<std::string> offered_;
  std::vector<std::unique_ptr<LoadedBundle>> bundles_;
  std::vector<EffectInfo> effects_;
  std::shared_ptr<Clip> clip_;
  Placement placement_;
  double playhead_ = 0;
  cgl::Context mainContext_;
  std::unique_ptr<PROAPIAccessing> hostAPI_;  // identity only, for the registrar
};

// One effect instance: its plug-in object, its parameters and its API manager. Instances must not
// outlive the host that made them.
class EffectInstance : public PROAPIAccessing,
                       public FxHostCapabilities,
                       public FxParameterCreationAPI,
                       public FxParameterRetrievalAPI_v5,
                       public FxParameterSettingAPI_v4,
                       public FxCustomParameterActionAPI_v3,
                       public FxKeyframeAPI_v2,
                       public FxTimingAPI_v3,
                       public FxTemporalImageAPI_v2,
                       public FxOnScreenControlAPI_v2,
                       public FxProjectObjectsAPI,
                       public std::enable_shared_from_this<EffectInstance> {
 public:
  EffectInstance(Host* host, const EffectInfo* info);
  ~EffectInstance() override;

  FxPlugIn* plugIn() const { return plugIn_.get(); }
  const EffectInfo& info() const { return *info_; }
  Host& host() const { return *host_; }

  // --- what a test or the CLI does as the user ---
  const std::vector<Parameter>& parameters() const { return parameters_; }
  const Parameter* parameter(FxParameterID id) const;
  // Host-side writes (the inspector, a script): applied like the plug-in's, then parameterChanged.
  bool userSetValue(FxParameterID id, const std::vector<double>& channels, double frame);
  bool userSetString(FxParameterID id, const std::string& value);
  bool userSetCustomValue(FxParameterID id, const fnd::Value& value, double frame);
  bool userAddKeyframe(FxParameterID id, std::uint32_t channel, double frame, double value,
                       std::int32_t interpolation = kFxKeyframeInterpolation_LINEAR);
  void fireParameterChanged(FxParameterID id);
  bool undo();
  bool redo();
  // Channel values at a timeline frame (host-side read, no render check).
  std::vector<double> valuesAt(FxParameterID id, double frame) const;
  fnd::Value customValueAt(FxParameterID id, double frame) const;

  // The view of a CUSTOM_UI parameter, made by the effect (FxCustomParameterViewHost); null when the
  // parameter is not one or the effect makes no views.
  std::shared_ptr<fnd::Object> customViewForParameter(FxParameterID id);

  std::int64_t rerenderRequests() const { return rerenders_.load(); }
  std::int64_t parameterChangedCalls() const { return paramChangedCalls_.load(); }
  int openActions() const { return actionDepth_; }

  // Renders the timeline frame on a render thread with GL textures and answers the output as a
  // bitmap (RGBA, bottom-left origin, the options' depth). Null with an error when the plug-in fails.
  std::shared_ptr<FxBitmap> render(double frame, const RenderOptions& options = {}, fnd::Error* error = nullptr);
  // Transitions render from this clip frame source as input B (the host's clip otherwise).
  void setTransitionClip(std::shared_ptr<Clip> clip) { transitionB_ = std::move(clip); }

  // On-screen controls, at canvas points. Parts come from the selection pass (and the plug-in's hit
  // test where the pass finds none).
  bool hasOnScreenControls() const { return osc_ != nullptr; }
  std::int32_t hitTest(double canvasX, double canvasY, double frame);
  OSCResult mouseDown(double canvasX, double canvasY, std::uint32_t modifiers, double frame);
  OSCResult mouseDragged(double canvasX, double canvasY, std::uint32_t modifiers, double frame);
  OSCResult mouseUp(double canvasX, double canvasY, std::uint32_t modifiers, double frame);
  OSCResult mouseMoved(double canvasX, double canvasY, std::uint32_t modifiers, double frame);
  OSCResult keyDown(double canvasX, double canvasY, std::uint16_t key, std::uint32_t modifiers, double frame);
  OSCResult keyUp(double canvasX, double canvasY, std::uint16_t key, std::uint32_t modifiers, double frame);
  // Draws both passes into a canvas-sized frame buffer and answers the rendered canvas (RGBA8).
  std::vector<std::uint8_t> drawOSC(double frame, std::int32_t activePart = 0);
  std::int64_t oscRedrawRequests() const { return oscRedraws_.load(); }

  // --- PROAPIAccessing ---
  FxProtocol* apiForProtocol(const std::string& protocolName) override;

  // --- FxHostCapabilities ---
  std::uint32_t majorVersion() override;
  std::uint32_t minorVersion() override;
  std::string hostBundleIdentifier() override;
  std::string hostVersion() override;
  std::string hostName() override;
  bool supportsClearingRenderCache() override;
  void clearRenderCache(FxPlugIn* effect) override;

  // --- FxParameterCreationAPI ---
  bool addFloatSliderWithName(const std::string& name, FxParameterID parmId, double defaultValue, double parameterMin,
                              double parameterMax, double sliderMin, double sliderMax, double delta,
                              std::uint32_t flags) override;
  bool addIntSliderWithName(const std::string& name, FxParameterID parmId, int defaultValue, int parameterMin,
                            int parameterMax, int sliderMin, int sliderMax, int delta, std::uint32_t flags) override;
  bool addAngleSliderWithName(const std::string& name, FxParameterID parmId, double defaultDegrees,
                              double parameterMin, double parameterMax, std::uint32_t flags) override;
  bool addToggleButtonWithName(const std::string& name, FxParameterID parmId, bool defaultValue,
                               std::uint32_t flags) override;
  bool addColorParameterWithName(const std::string& name, FxParameterID parmId, double red, double green,
                                 double blue, std::uint32_t flags) override;
  bool addColorParameterWithNameAlpha(const std::string& name, FxParameterID parmId, double red, double green,
                                      double blue, double alpha, std::uint32_t flags) override;
  bool addPointParameterWithName(const std::string& name, FxParameterID parmId, double defaultX, double defaultY,
                                 std::uint32_t flags) override;
  bool addPopupMenuWithName(const std::string& name, FxParameterID parmId, const std::vector<std::string>& entries,
                            std::uint32_t defaultValue, std::uint32_t flags) override;
  bool addStringParameterWithName(const std::string& name, FxParameterID parmId, const std::string& defaultValue,
                                  std::uint32_t flags) override;
  bool addImageReferenceWithName(const std::string& name, FxParameterID parmId, std::uint32_t flags) override;
  bool addPushButtonWithName(const std::string& name, FxParameterID parmId, std::uint32_t flags) override;
  bool addCustomParameterWithName(const std::string& name, FxParameterID parmId, const fnd::Value& defaultValue,
                                  std::uint32_t flags) override;
  bool startParameterSubGroup(const std::string& name, FxParameterID parmId, std::uint32_t flags) override;
  bool endParameterSubGroup() override;

  // --- FxParameterRetrievalAPI(_v4, _v5) ---
  bool getFloatValue(double* value, FxParameterID parmId, double time) override;
  bool getIntValue(int* value, FxParameterID parmId, double time) override;
  bool getBoolValue(bool* value, FxParameterID parmId, double time) override;
  bool getRGBValue(double* red, double* green, double* blue, FxParameterID parmId, double time) override;
  bool getRGBAValue(double* red, double* green, double* blue, double* alpha, FxParameterID parmId,
                    double time) override;
  bool getXValue(double* x, double* y, FxParameterID parmId, double time) override;
  bool getStringValue(std::string* value, FxParameterID parmId) override;
  bool getCustomParameterValue(fnd::Value* value, FxParameterID parmId) override;
  bool getCustomParameterValueAtTime(fnd::Value* value, FxParameterID parmId, double time) override;
  bool getParameterFlags(std::uint32_t* flags, FxParameterID parmId) override;
  bool getFloatValueAtFxTime(double* value, FxParameterID parmId, FxTime time) override;
  bool getIntValueAtFxTime(int* value, FxParameterID parmId, FxTime time) override;
  bool getBoolValueAtFxTime(bool* value, FxParameterID parmId, FxTime time) override;
  bool getRGBAValueAtFxTime(double* red, double* green, double* blue, double* alpha, FxParameterID parmId,
                            FxTime time) override;
  bool getXValueAtFxTime(double* x, double* y, FxParameterID parmId, FxTime time) override;
  bool getCustomParameterValueAtFxTime(fnd::Value* value, FxParameterID parmId, FxTime time) override;

  // --- FxParameterSettingAPI(_v3, _v4) ---
  bool setFloatValue(double value, FxParameterID parmId, double time) override;
  bool setIntValue(int value, FxParameterID parmId, double time) override;
  bool setBoolValue(bool value, FxParameterID parmId, double time) override;
  bool setRGBValue(double red, double green, double blue, FxParameterID parmId, double time) override;
  bool setRGBAValue(double red, double green, double blue, double alpha, FxParameterID parmId, double time) override;
  bool setXValue(double x, double y, FxParameterID parmId, double time) override;
  bool setStringValue(const std::string& value, FxParameterID parmId) override;
  bool setCustomParameterValue(const fnd::Value& value, FxParameterID parmId) override;
  bool setCustomParameterValueAtTime(const fnd::Value& value, FxParameterID parmId, double time) override;
  bool setParameterFlags(std::uint32_t flags, FxParameterID parmId) override;
  bool setFloatValueAtFxTime(double value, FxParameterID parmId, FxTime time) override;
  bool setIntValueAtFxTime(int value, FxParameterID parmId, FxTime time) override;
  bool setBoolValueAtFxTime(bool value, FxParameterID parmId, FxTime time) override;
  bool setRGBAValueAtFxTime(double red, double green, double blue, double alpha, FxParameterID parmId,
                            FxTime time) override;
  bool setXValueAtFxTime(double x, double y, FxParameterID parmId, FxTime time) override;
  bool setCustomParameterValueAtFxTime(const fnd::Value& value, FxParameterID parmId, FxTime time) override;

  // --- FxCustomParameterActionAPI(_v3) ---
  void startAction(const void* sender) override;
  void endAction(const void* sender) override;
  double currentTime() override;
  void currentFxTime(FxTime* time) override;

  // --- FxKeyframeAPI(_v2) ---
  fnd::Error removeAllKeyframesForParam(FxParameterID parmId, std::uint32_t channel) override;
  fnd::Error addKeyframe(const FxKeyframeInfo& info, FxParameterID parmId, std::uint32_t channel) override;
  fnd::Error keyframeCount(std::uint32_t* count, FxParameterID parmId, std::uint32_t channel) override;
  fnd::Error keyframeTime(FxTime* time, std::uint32_t index, FxParameterID parmId, std::uint32_t channel) override;
  fnd::Error keyframeInfo(FxKeyframeInfo* info, std::uint32_t index, FxParameterID parmId,
                          std::uint32_t channel) override;
  fnd::Error removeKeyframeAtIndex(std::uint32_t index, FxParameterID parmId, std::uint32_t channel) override;
  fnd::Error keyframeValue(double* value, std::uint32_t index, FxParameterID parmId, std::uint32_t channel) override;

  // --- FxTimingAPI(_v3) ---
  std::uint32_t timelineFpsNumeratorForEffect(FxPlugIn* effect) override;
  std::uint32_t timelineFpsDenominatorForEffect(FxPlugIn* effect) override;
  double startTimeForEffect(FxPlugIn* effect) override;
  double durationForEffect(FxPlugIn* effect) override;
  std::int32_t fieldOrderForInputToFilter(FxPlugIn* effect) override;
  void frameDuration(FxTime* duration) override;
  void startFxTimeForEffect(FxTime* start, FxPlugIn* effect) override;
  void durationFxTimeForEffect(FxTime* duration, FxPlugIn* effect) override;
  void inputTimeForTimelineTime(FxTime* inputTime, FxTime timelineTime, FxPlugIn* effect) override;
  void timelineTimeForInputTime(FxTime* timelineTime, FxTime inputTime, FxPlugIn* effect) override;

  // --- FxTemporalImageAPI(_v2) ---
  bool getInputBitmap(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, double time) override;
  bool getSourceBitmap(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, FxTime time) override;
  bool getInputBitmapAtFxTime(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, FxTime time) override;
  bool getInputTexture(std::shared_ptr<FxTexture>* texture, const FxRenderInfo& info, FxTime time) override;

  // --- FxOnScreenControlAPI(_v2) ---
  void convertPointFromSpace(std::int32_t fromSpace, double fromX, double fromY, std::int32_t toSpace, double* toX,
                             double* toY) override;
  void setNeedsRedraw() override;
  void objectBounds(double* x, double* y, double* width, double* height) override;
  double pixelAspectRatio() override;
  double backingScaleFactor() override;
  std::shared_ptr<FxHostObject> viewer() override;

  // --- FxProjectObjectsAPI ---
  std::shared_ptr<FxHostObject> effectStackForEffect(FxPlugIn* effect) override;
  std::shared_ptr<FxHostObject> effectControllerForEffect(FxPlugIn* effect) override;

  // The FxTime argument as a timeline frame (rational or frame host).
  double frameOf(FxTime time) const;
  // Writes a timeline frame into an FxTime the way the host's kind expects.
  void writeTime(FxTime* out, double frame) const;

  // Set up after construction (the plug-in needs the instance's address as its API manager).
  bool create(fnd::Error* error);

 private:
  struct UndoStep {
    std::vector<Parameter> before, after;
  };
  Parameter* find(FxParameterID id);
  bool addParameter(Parameter p);
  // Moves the newest step of `from` onto `to`, restoring its after-state when redoing, else its before-state.
  bool stepHistory(std::vector<UndoStep>& from, std::vector<UndoStep>& to, bool redoing);
  bool writable() const;
  bool setChannels(FxParameterID id, const std::vector<double>& values, double frame, bool host);
  bool setCustom(FxParameterID id, const fnd::Value& value, double frame, bool host);
  bool readChannels(FxParameterID id, double frame, std::vector<double>* out, size_t expected) const;
  void beginChange();
  void endChange();
  fnd::Error keyframeTarget(FxParameterID parmId, std::uint32_t channel, Channel** out);
  std::shared_ptr<FxBitmap> bitmapForInputFrame(double inputFrame, std::uint32_t depth, const Clip* clip) const;
  OSCResult oscEvent(int kind, double canvasX, double canvasY, std::uint16_t key, std::uint32_t modifiers,
                     double frame);
  void canvasToSpace(std::int32_t space, double cx, double cy, double* x, double* y);

  Host* host_;
  const EffectInfo* info_;
  std::unique_ptr<FxPlugIn> plugIn_;
  FxOnScreenControl* osc_ = nullptr;
  std::vector<Parameter> parameters_;
  // Position in parameters_ of each id (group ends excluded): lookups are per access, so no scans.
  std::unordered_map<FxParameterID, size_t> index_;
  void reindex();
  std::vector<FxParameterID> groupStack_;
  mutable std::recursive_mutex mutex_;
  int actionDepth_ = 0;
  int changeDepth_ = 0;
  std::vector<Parameter> stepBefore_;
  std::vector<UndoStep> undo_, redo_;
  std::atomic<std::int64_t> rerenders_{0}, paramChangedCalls_{0}, oscRedraws_{0};
  std::shared_ptr<Clip> transitionB_;
  std::int32_t activePart_ = 0;
  std::shared_ptr<FxHostObject> effectStack_, effectController_, viewer_;
};

// Whether the calling thread is inside one of the host's render calls.
bool onRenderThread();

}  // namespace fxhost
