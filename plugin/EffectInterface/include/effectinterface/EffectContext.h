// What parameters and their controllers need of the effect instance they belong to. The effect
// (plugin/Effect) implements it; parameters (plugin/Parameters) call only this, so the parameter
// library links below the effect library. Kinds that link the effect library may static_cast it to
// ComQuenlarFxBaseEffect.
#pragma once

#include "misc/Utilities.h"
#include "fxplug/FxHostAPI.h"
#include "fxplug/FxTypes.h"

#include <memory>

class ComQuenlarFxBaseParameter;
class FxPlugIn;

class ComQuenlarFxEffectContext {
 public:
  virtual PROAPIAccessing* apiManager() const = 0;
  // The instance's parameter of an id, null for none.
  virtual std::shared_ptr<ComQuenlarFxBaseParameter> parameterForID(FxParameterID id) const = 0;
  // The host's current time of the instance.
  virtual void currentTTime(TTime* t) const = 0;
  // The instance as the host knows it (for host calls that name the plug-in).
  virtual FxPlugIn* plugIn() = 0;
  // The object the effect's notifications (ComQuenlarFxEffectReleased …) carry.
  virtual const void* notificationObject() const = 0;

 protected:
  ~ComQuenlarFxEffectContext() = default;
};
