// The plug-in's side of the effects-host interface: effect protocols the host calls, and the bundle's
// principal entry point through which a plug-in registers its effects.
//
// A plug-in bundle (Name.bundle/Contents/Linux/Name.so) exports the C entry point
//   extern "C" bool FxPlugPrincipalMain(FxPlugRegistrar* registrar);
// The host calls it once after loading; the plug-in registers every effect it can offer in that host
// (the registrar tells which host it is) and answers true. Effects are made per instance by the
// registered factory with the instance's API manager, which stays valid while the instance lives.
#pragma once

#include "fxplug_export.h"
#include "foundation/value.h"
#include "fxplug/FxHostAPI.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Property keys of `FxPlugIn::properties()`.
inline constexpr const char* kFxPropertyKey_MayRemapTime = "MayRemapTime";
inline constexpr const char* kFxPropertyKey_PixelIndependent = "PixelIndependent";
inline constexpr const char* kFxPropertyKey_VariesWhenParamsAreStatic = "VariesWhenParamsAreStatic";
inline constexpr const char* kFxPropertyKey_ChangesOutputSize = "ChangesOutputSize";
inline constexpr const char* kFxPropertyKey_PreservesAlpha = "PreservesAlpha";
inline constexpr const char* kFxPropertyKey_DesiredProcessingColorInfo = "DesiredProcessingColorInfo";

// The common base of effects.
class FXPLUG_EXPORT FxPlugIn {
 public:
  virtual ~FxPlugIn();
  virtual fnd::Dictionary properties() { return {}; }
  // Declares the effect's parameters through FxParameterCreationAPI.
  virtual bool addParameters() = 0;
  // A parameter changed in the host (the user, an undo, or the plug-in's own write); the place where
  // the plug-in may write parameters and keyframes.
  virtual bool parameterChanged(FxParameterID parmId) { return true; }
  virtual bool variesOverTime() { return false; }
  // Called on a render thread before rendering a frame; may change the output size.
  virtual bool frameSetup(const FxRenderInfo& info, std::uint32_t inputWidth, std::uint32_t inputHeight,
                          std::uint32_t* outputWidth, std::uint32_t* outputHeight) {
    return true;
  }
  virtual bool frameCleanup() { return true; }
  // Problems of the last render that the plug-in drew into its output rather than failing the
  // render (an interactive host shows them so). A batch renderer reads them and fails the job.
  virtual std::vector<std::string> lastRenderErrors() { return {}; }
};

class FXPLUG_EXPORT FxFilter : public virtual FxPlugIn {
 public:
  // Output and input are textures in the share group of info.sharedContext, which is current on the
  // render thread. The output's frame buffer is bound with a viewport over the whole output, so drawing
  // lands in the output; a plug-in that binds frame buffers of its own attaches the output texture.
  virtual bool renderOutput(FxImage* output, FxImage* input, const FxRenderInfo& info) = 0;
};

class FXPLUG_EXPORT FxGenerator : public virtual FxPlugIn {
 public:
  virtual bool renderOutput(FxImage* output, const FxRenderInfo& info) = 0;
};

class FXPLUG_EXPORT FxTransition : public virtual FxPlugIn {
 public:
  // progress runs 0..1 over the transition.
  virtual bool renderOutput(FxImage* output, FxImage* inputA, FxImage* inputB, double progress,
                            const FxRenderInfo& info) = 0;
};

// Effects with CUSTOM_UI parameters make their views; the view is an opaque object of the UI layer.
class FXPLUG_EXPORT FxCustomParameterViewHost {
 public:
  virtual ~FxCustomParameterViewHost() = default;
  virtual std::shared_ptr<fnd::Object> createViewForParm(FxParameterID parmId) = 0;
};

// On-screen controls of an effect. Points arrive in the space `drawingCoordinates()` names; parts are
// the plug-in's numbers for what is under the pointer (0 = nothing); `forceUpdate` asks for a redraw.
class FXPLUG_EXPORT FxOnScreenControl {
 public:
  virtual ~FxOnScreenControl();
  virtual std::int32_t drawingCoordinates() { return kFxDrawingCoordinates_CANVAS; }
  // Drawn twice per update: once with GL_RENDER_MODE == GL_SELECT (names = parts), once to render.
  virtual void drawOSC(std::int32_t width, std::int32_t height, std::int32_t activePart, FxTime time) = 0;
  virtual void hitTestOSCAtMousePositionX(double x, double y, std::int32_t* activePart, FxTime time) {
    *activePart = 0;
  }
  virtual void mouseDown(double x, double y, std::int32_t activePart, std::uint32_t modifiers, bool* forceUpdate,
                         FxTime time) {}
  virtual void mouseDragged(double x, double y, std::int32_t activePart, std::uint32_t modifiers, bool* forceUpdate,
                            FxTime time) {}
  virtual void mouseUp(double x, double y, std::int32_t activePart, std::uint32_t modifiers, bool* forceUpdate,
                       FxTime time) {}
  virtual void mouseEntered(double x, double y, std::uint32_t modifiers, bool* forceUpdate, FxTime time) {}
  virtual void mouseMoved(double x, double y, std::int32_t activePart, std::uint32_t modifiers, bool* forceUpdate,
                          FxTime time) {}
  virtual void mouseExited(double x, double y, std::uint32_t modifiers, bool* forceUpdate, FxTime time) {}
  // Answer true when the key was taken.
  virtual bool keyDown(double x, double y, std::uint16_t keyPressed, std::uint32_t modifiers, bool* forceUpdate,
                       FxTime time) {
    return false;
  }
  virtual bool keyUp(double x, double y, std::uint16_t keyPressed, std::uint32_t modifiers, bool* forceUpdate,
                     FxTime time) {
    return false;
  }
};

// What a plug-in registers for one effect.
struct FXPLUG_EXPORT FxEffectDescription {
  std::string uuid;   // unique, stable across launches
  std::string name;   // display name
  std::string group;  // the browser group it appears in
  FxEffectKind kind = FxEffectKind::Filter;
  fnd::Dictionary info;  // anything else the plug-in wants the host to show
};

// Effects are made per instance with the instance's API manager.
using FxPlugInFactory = std::function<std::unique_ptr<FxPlugIn>(PROAPIAccessing* apiManager)>;

class FXPLUG_EXPORT FxPlugRegistrar {
 public:
  virtual ~FxPlugRegistrar();
  // Identity of the loading host, as FxHostCapabilities answers it.
  virtual PROAPIAccessing* hostAPI() = 0;
  // False (and nothing registered) for an empty or duplicate uuid or no factory.
  virtual bool registerEffect(const FxEffectDescription& description, FxPlugInFactory factory) = 0;
  // The bundle being loaded (its Contents folder's parent).
  virtual std::string bundlePath() = 0;
};

inline constexpr const char* kFxPlugPrincipalEntryPoint = "FxPlugPrincipalMain";
using FxPlugPrincipalMainFunction = bool (*)(FxPlugRegistrar* registrar);
