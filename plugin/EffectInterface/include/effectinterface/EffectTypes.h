// Records the effect hands to its parameters.
#pragma once

#include "effectinterface/EffectContext.h"
#include "misc/Utilities.h"
#include "fxplug/FxHostAPI.h"
#include "fxplug/FxImage.h"
#include "fxplug/FxTypes.h"

class ComQuenlarFxQCRenderer;

// What a parameter gets when it is asked for its composition inputs during a render.
struct GetParamInfo {
  PROAPIAccessing* apiManager = nullptr;
  TTime time;                 // the (shutter-shifted) render time
  int width = 0, height = 0;  // of the renderer's output
  double scale = 1.0;         // render scale against full size
  const FxRenderInfo* renderInfo = nullptr;
  ComQuenlarFxQCRenderer* renderer = nullptr;
  ComQuenlarFxEffectContext* effect = nullptr;
  FxImage* outputTexture = nullptr;
  FxImage* inputTexture = nullptr;
};

// What a parameter gets when it adds itself to the host.
struct AddParamInfo {
  PROAPIAccessing* apiManager = nullptr;
  FxParameterCreationAPI* creationAPI = nullptr;
  ComQuenlarFxEffectContext* effect = nullptr;
};

// Notifications of the engine.
inline constexpr const char* ComQuenlarFxEffectDidRender = "ComQuenlarFxEffectDidRender";
inline constexpr const char* ComQuenlarFxEffectParamValueChanged = "ComQuenlarFxEffectParamValueChanged";
inline constexpr const char* ComQuenlarFxEffectGlobalParamNotification = "ComQuenlarFxEffectGlobalParamNotification";
inline constexpr const char* ComQuenlarFxEffectNewImage = "ComQuenlarFxEffectNewImage";
inline constexpr const char* ComQuenlarFxEffectReleased = "ComQuenlarFxEffectReleased";
inline constexpr const char* ComQuenlarFxEffectTimeRangeChanged = "ComQuenlarFxEffectTimeRangeChanged";
inline constexpr const char* ComQuenlarFxEffectIdleTask = "ComQuenlarFxEffectIdleTask";
inline constexpr const char* ComQuenlarFxEventModifierFlagsChanged = "com.quenlar.eventModifierFlags.changed";
