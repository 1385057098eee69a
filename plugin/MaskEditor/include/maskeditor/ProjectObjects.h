// The host's project objects of an effect, reached by message: its effect stack, the clip it sits
// on, that clip's intrinsic effects and the effect controller with its editor module. Every call
// answers null (or false, or the zero range) in hosts without project objects.
#pragma once

#include <memory>
#include <string>

#include "coremedia/CMTime.h"
#include "fxplug/FxHostAPI.h"

class ComQuenlarFxBaseEffect;

namespace maskeditor::project {

// The selector's answer; null for a null object or a selector it does not answer.
fnd::Value message(const std::shared_ptr<FxHostObject>& object, const std::string& selector,
                   const fnd::Array& arguments = {});
std::shared_ptr<FxHostObject> objectMessage(const std::shared_ptr<FxHostObject>& object, const std::string& selector,
                                            const fnd::Array& arguments = {});

std::shared_ptr<FxHostObject> effectStack(ComQuenlarFxBaseEffect* effect);
std::shared_ptr<FxHostObject> anchoredObject(ComQuenlarFxBaseEffect* effect);
// The clip whose media a track reads.
std::shared_ptr<FxHostObject> anchoredObjectForTracking(ComQuenlarFxBaseEffect* effect);
std::shared_ptr<FxHostObject> effectController(ComQuenlarFxBaseEffect* effect);
bool hasReverseClip(ComQuenlarFxBaseEffect* effect);
// The clip's range on the timeline; the zero range without a clip.
CMTimeRange clippedRange(ComQuenlarFxBaseEffect* effect);

// Holds the clip's read lock for the scope.
class ClipReadLock {
 public:
  explicit ClipReadLock(std::shared_ptr<FxHostObject> clip);
  ~ClipReadLock();
  ClipReadLock(const ClipReadLock&) = delete;
  ClipReadLock& operator=(const ClipReadLock&) = delete;

 private:
  std::shared_ptr<FxHostObject> clip_;
};

}  // namespace maskeditor::project
