// The host's side of the effects-host interface: protocols as abstract classes, found by name through
// the API manager (`PROAPIAccessing::apiForProtocol`). A host that lacks a protocol (or a version of
// it) answers null, and callers must degrade.
//
// Versioned protocols extend their predecessors, so a host offering `FxParameterRetrievalAPI_v5` also
// answers the v4 and base names with the same object, unless it is set up to offer fewer.
//
// Results: bool-returning calls answer false for an unknown parameter, a value of the wrong kind or a
// refused write (hosts refuse parameter writes from inside a render call). Keyframe calls answer an
// error (fnd::Error, empty for success).
#pragma once

#include "fxplug_export.h"
#include "foundation/error.h"
#include "foundation/value.h"
#include "fxplug/FxImage.h"
#include "fxplug/FxTypes.h"

#include <memory>
#include <string>
#include <vector>

class FxPlugIn;

// The root of every protocol object.
class FXPLUG_EXPORT FxProtocol {
 public:
  virtual ~FxProtocol();
};

// Host objects reached by message (project objects, viewer modules): `perform` answers null for a
// selector the object does not answer; `respondsToSelector` tells the two apart.
class FXPLUG_EXPORT FxHostObject : public fnd::Object {
 public:
  virtual bool respondsToSelector(const std::string& selector) const = 0;
  virtual fnd::Value perform(const std::string& selector, const fnd::Array& arguments = {}) = 0;
};

class FXPLUG_EXPORT PROAPIAccessing {
 public:
  virtual ~PROAPIAccessing();
  virtual FxProtocol* apiForProtocol(const std::string& protocolName) = 0;
  // The protocol by its class: apiFor<FxTimingAPI_v3>().
  template <class T>
  T* apiFor() {
    return dynamic_cast<T*>(apiForProtocol(T::kProtocolName));
  }
};

// --- Host identity and capabilities --------------------------------------------------------------

class FXPLUG_EXPORT FxHostCapabilities : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxHostCapabilities";
  virtual std::uint32_t majorVersion() = 0;  // of the FxPlug interface the host speaks
  virtual std::uint32_t minorVersion() = 0;
  virtual std::string hostBundleIdentifier() = 0;
  virtual std::string hostVersion() = 0;  // the application's version string
  virtual std::string hostName() = 0;
  virtual bool supportsClearingRenderCache() = 0;
  // Drops cached renders of the effect so the next frame request renders again.
  virtual void clearRenderCache(FxPlugIn* effect) = 0;
};

// --- Parameters -----------------------------------------------------------------------------------

class FXPLUG_EXPORT FxParameterCreationAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxParameterCreationAPI";
  virtual bool addFloatSliderWithName(const std::string& name, FxParameterID parmId, double defaultValue,
                                      double parameterMin, double parameterMax, double sliderMin, double sliderMax,
                                      double delta, std::uint32_t flags) = 0;
  virtual bool addIntSliderWithName(const std::string& name, FxParameterID parmId, int defaultValue, int parameterMin,
                                    int parameterMax, int sliderMin, int sliderMax, int delta, std::uint32_t flags) = 0;
  virtual bool addAngleSliderWithName(const std::string& name, FxParameterID parmId, double defaultDegrees,
                                      double parameterMin, double parameterMax, std::uint32_t flags) = 0;
  virtual bool addToggleButtonWithName(const std::string& name, FxParameterID parmId, bool defaultValue,
                                       std::uint32_t flags) = 0;
  virtual bool addColorParameterWithName(const std::string& name, FxParameterID parmId, double red, double green,
                                         double blue, std::uint32_t flags) = 0;
  virtual bool addColorParameterWithNameAlpha(const std::string& name, FxParameterID parmId, double red, double green,
                                              double blue, double alpha, std::uint32_t flags) = 0;
  virtual bool addPointParameterWithName(const std::string& name, FxParameterID parmId, double defaultX,
                                         double defaultY, std::uint32_t flags) = 0;
  virtual bool addPopupMenuWithName(const std::string& name, FxParameterID parmId,
                                    const std::vector<std::string>& entries, std::uint32_t defaultValue,
                                    std::uint32_t flags) = 0;
  virtual bool addStringParameterWithName(const std::string& name, FxParameterID parmId,
                                          const std::string& defaultValue, std::uint32_t flags) = 0;
  virtual bool addImageReferenceWithName(const std::string& name, FxParameterID parmId, std::uint32_t flags) = 0;
  virtual bool addPushButtonWithName(const std::string& name, FxParameterID parmId, std::uint32_t flags) = 0;
  // The default value is any value the host can keep (property-list values and archivable objects).
  virtual bool addCustomParameterWithName(const std::string& name, FxParameterID parmId, const fnd::Value& defaultValue,
                                          std::uint32_t flags) = 0;
  virtual bool startParameterSubGroup(const std::string& name, FxParameterID parmId, std::uint32_t flags) = 0;
  virtual bool endParameterSubGroup() = 0;
};

// Reads at frame times (a frame number in frame hosts; seconds * timeline rate otherwise).
class FXPLUG_EXPORT FxParameterRetrievalAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxParameterRetrievalAPI";
  virtual bool getFloatValue(double* value, FxParameterID parmId, double time) = 0;
  virtual bool getIntValue(int* value, FxParameterID parmId, double time) = 0;
  virtual bool getBoolValue(bool* value, FxParameterID parmId, double time) = 0;
  virtual bool getRGBValue(double* red, double* green, double* blue, FxParameterID parmId, double time) = 0;
  virtual bool getRGBAValue(double* red, double* green, double* blue, double* alpha, FxParameterID parmId,
                            double time) = 0;
  virtual bool getXValue(double* x, double* y, FxParameterID parmId, double time) = 0;
  virtual bool getStringValue(std::string* value, FxParameterID parmId) = 0;
  // At the host's current time. The answer is an equal copy of what was stored.
  virtual bool getCustomParameterValue(fnd::Value* value, FxParameterID parmId) = 0;
  virtual bool getCustomParameterValueAtTime(fnd::Value* value, FxParameterID parmId, double time) = 0;
  virtual bool getParameterFlags(std::uint32_t* flags, FxParameterID parmId) = 0;
};

class FXPLUG_EXPORT FxParameterRetrievalAPI_v4 : public FxParameterRetrievalAPI {
 public:
  static constexpr const char* kProtocolName = "FxParameterRetrievalAPI_v4";
};

class FXPLUG_EXPORT FxParameterRetrievalAPI_v5 : public FxParameterRetrievalAPI_v4 {
 public:
  static constexpr const char* kProtocolName = "FxParameterRetrievalAPI_v5";
  virtual bool getFloatValueAtFxTime(double* value, FxParameterID parmId, FxTime time) = 0;
  virtual bool getIntValueAtFxTime(int* value, FxParameterID parmId, FxTime time) = 0;
  virtual bool getBoolValueAtFxTime(bool* value, FxParameterID parmId, FxTime time) = 0;
  virtual bool getRGBAValueAtFxTime(double* red, double* green, double* blue, double* alpha, FxParameterID parmId,
                                    FxTime time) = 0;
  virtual bool getXValueAtFxTime(double* x, double* y, FxParameterID parmId, FxTime time) = 0;
  virtual bool getCustomParameterValueAtFxTime(fnd::Value* value, FxParameterID parmId, FxTime time) = 0;
};

// Writes at frame times. A parameter without keyframes takes the value for all times; one with
// keyframes gets a keyframe at the time (replacing one there).
class FXPLUG_EXPORT FxParameterSettingAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxParameterSettingAPI";
  virtual bool setFloatValue(double value, FxParameterID parmId, double time) = 0;
  virtual bool setIntValue(int value, FxParameterID parmId, double time) = 0;
  virtual bool setBoolValue(bool value, FxParameterID parmId, double time) = 0;
  virtual bool setRGBValue(double red, double green, double blue, FxParameterID parmId, double time) = 0;
  virtual bool setRGBAValue(double red, double green, double blue, double alpha, FxParameterID parmId, double time) = 0;
  virtual bool setXValue(double x, double y, FxParameterID parmId, double time) = 0;
  virtual bool setStringValue(const std::string& value, FxParameterID parmId) = 0;
  // At the host's current time. The host keeps a copy (through a keyed archive for objects).
  virtual bool setCustomParameterValue(const fnd::Value& value, FxParameterID parmId) = 0;
  virtual bool setCustomParameterValueAtTime(const fnd::Value& value, FxParameterID parmId, double time) = 0;
  virtual bool setParameterFlags(std::uint32_t flags, FxParameterID parmId) = 0;
};

class FXPLUG_EXPORT FxParameterSettingAPI_v3 : public FxParameterSettingAPI {
 public:
  static constexpr const char* kProtocolName = "FxParameterSettingAPI_v3";
};

class FXPLUG_EXPORT FxParameterSettingAPI_v4 : public FxParameterSettingAPI_v3 {
 public:
  static constexpr const char* kProtocolName = "FxParameterSettingAPI_v4";
  virtual bool setFloatValueAtFxTime(double value, FxParameterID parmId, FxTime time) = 0;
  virtual bool setIntValueAtFxTime(int value, FxParameterID parmId, FxTime time) = 0;
  virtual bool setBoolValueAtFxTime(bool value, FxParameterID parmId, FxTime time) = 0;
  virtual bool setRGBAValueAtFxTime(double red, double green, double blue, double alpha, FxParameterID parmId,
                                    FxTime time) = 0;
  virtual bool setXValueAtFxTime(double x, double y, FxParameterID parmId, FxTime time) = 0;
  virtual bool setCustomParameterValueAtFxTime(const fnd::Value& value, FxParameterID parmId, FxTime time) = 0;
};

// Brackets of custom-parameter edits: every write between start and end is one undo step. Brackets
// nest; the step closes with the outermost end.
class FXPLUG_EXPORT FxCustomParameterActionAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxCustomParameterActionAPI";
  virtual void startAction(const void* sender) = 0;
  virtual void endAction(const void* sender) = 0;
  virtual double currentTime() = 0;  // the playhead as a frame number
};

class FXPLUG_EXPORT FxCustomParameterActionAPI_v3 : public FxCustomParameterActionAPI {
 public:
  static constexpr const char* kProtocolName = "FxCustomParameterActionAPI_v3";
  // Rational hosts write the playhead through time->time; frame hosts set time->frame.
  virtual void currentFxTime(FxTime* time) = 0;
};

// --- Keyframes ------------------------------------------------------------------------------------

// Channels: single values 0; points 0 (x) and 1 (y); colours 0..3 (red, green, blue, alpha).
class FXPLUG_EXPORT FxKeyframeAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxKeyframeAPI";
  virtual fnd::Error removeAllKeyframesForParam(FxParameterID parmId, std::uint32_t channel) = 0;
  // Adds (or replaces) a keyframe at the record's time holding the channel's current value there.
  virtual fnd::Error addKeyframe(const FxKeyframeInfo& info, FxParameterID parmId, std::uint32_t channel) = 0;
  virtual fnd::Error keyframeCount(std::uint32_t* count, FxParameterID parmId, std::uint32_t channel) = 0;
  // Keyframes are ordered by time; index 0 is the earliest.
  virtual fnd::Error keyframeTime(FxTime* time, std::uint32_t index, FxParameterID parmId, std::uint32_t channel) = 0;
  virtual fnd::Error keyframeInfo(FxKeyframeInfo* info, std::uint32_t index, FxParameterID parmId,
                                  std::uint32_t channel) = 0;
  virtual fnd::Error removeKeyframeAtIndex(std::uint32_t index, FxParameterID parmId, std::uint32_t channel) = 0;
};

class FXPLUG_EXPORT FxKeyframeAPI_v2 : public FxKeyframeAPI {
 public:
  static constexpr const char* kProtocolName = "FxKeyframeAPI_v2";
  // The value of the channel at a keyframe.
  virtual fnd::Error keyframeValue(double* value, std::uint32_t index, FxParameterID parmId, std::uint32_t channel) = 0;
};

inline constexpr const char* FxKeyframeErrorDomain = "FxKeyframeErrorDomain";
enum : std::int64_t {
  kFxKeyframeError_UnknownParameter = 1,
  kFxKeyframeError_BadChannel = 2,
  kFxKeyframeError_BadIndex = 3,
  kFxKeyframeError_NotAnimatable = 4,
  kFxKeyframeError_BadTime = 5,
  kFxKeyframeError_WriteRefused = 6,
};

// --- Timing -----------------------------------------------------------------------------------------

// Frame-based timing of the effect and its timeline, in frames.
class FXPLUG_EXPORT FxTimingAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxTimingAPI";
  virtual std::uint32_t timelineFpsNumeratorForEffect(FxPlugIn* effect) = 0;
  virtual std::uint32_t timelineFpsDenominatorForEffect(FxPlugIn* effect) = 0;
  virtual double startTimeForEffect(FxPlugIn* effect) = 0;                // timeline frame of the effect's start
  virtual double durationForEffect(FxPlugIn* effect) = 0;                 // frames
  virtual std::int32_t fieldOrderForInputToFilter(FxPlugIn* effect) = 0;  // kFxFieldOrder_*
};

// Rational timing. Each call writes into the CMTime the FxTime refers to (rational hosts) or its frame.
class FXPLUG_EXPORT FxTimingAPI_v3 : public FxTimingAPI {
 public:
  static constexpr const char* kProtocolName = "FxTimingAPI_v3";
  virtual void frameDuration(FxTime* duration) = 0;  // of the timeline (one frame; a field pair when interlaced)
  virtual void startFxTimeForEffect(FxTime* start, FxPlugIn* effect) = 0;
  virtual void durationFxTimeForEffect(FxTime* duration, FxPlugIn* effect) = 0;
  // The time in the effect's input clip (its media) shown at a timeline time, and back.
  virtual void inputTimeForTimelineTime(FxTime* inputTime, FxTime timelineTime, FxPlugIn* effect) = 0;
  virtual void timelineTimeForInputTime(FxTime* timelineTime, FxTime inputTime, FxPlugIn* effect) = 0;
};

// --- Images at other times --------------------------------------------------------------------------

class FXPLUG_EXPORT FxTemporalImageAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxTemporalImageAPI";
  // The clip's frame at a frame time, as the host would hand it to the effect.
  virtual bool getInputBitmap(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, double time) = 0;
};

class FXPLUG_EXPORT FxTemporalImageAPI_v2 : public FxTemporalImageAPI {
 public:
  static constexpr const char* kProtocolName = "FxTemporalImageAPI_v2";
  // The untouched source frame at a time.
  virtual bool getSourceBitmap(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, FxTime time) = 0;
  // The effect's input frame at a time (what the effects below it produce; the source here).
  virtual bool getInputBitmapAtFxTime(std::shared_ptr<FxBitmap>* bitmap, const FxRenderInfo& info, FxTime time) = 0;
  // The input frame as a texture in the share group of info.sharedContext (the host's own context when
  // null). The texture lives as long as the returned object.
  virtual bool getInputTexture(std::shared_ptr<FxTexture>* texture, const FxRenderInfo& info, FxTime time) = 0;
};

// --- On-screen controls ----------------------------------------------------------------------------

class FXPLUG_EXPORT FxOnScreenControlAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxOnScreenControlAPI";
  virtual void convertPointFromSpace(std::int32_t fromSpace, double fromX, double fromY, std::int32_t toSpace,
                                     double* toX, double* toY) = 0;
  virtual void setNeedsRedraw() = 0;
};

class FXPLUG_EXPORT FxOnScreenControlAPI_v2 : public FxOnScreenControlAPI {
 public:
  static constexpr const char* kProtocolName = "FxOnScreenControlAPI_v2";
  // The effect object's rectangle in canvas space: x, y, width, height.
  virtual void objectBounds(double* x, double* y, double* width, double* height) = 0;
  virtual double pixelAspectRatio() = 0;
  virtual double backingScaleFactor() = 0;
  // The viewer module, reached by message (`playerVideoModule`, …); null in hosts without one.
  virtual std::shared_ptr<FxHostObject> viewer() = 0;
};

// --- Project objects --------------------------------------------------------------------------------

// Project objects of timeline hosts, reached by message. Null where the host has none.
class FXPLUG_EXPORT FxProjectObjectsAPI : public virtual FxProtocol {
 public:
  static constexpr const char* kProtocolName = "FxProjectObjectsAPI";
  virtual std::shared_ptr<FxHostObject> effectStackForEffect(FxPlugIn* effect) = 0;
  virtual std::shared_ptr<FxHostObject> effectControllerForEffect(FxPlugIn* effect) = 0;
};
