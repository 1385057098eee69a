/*
 * Wraps the host's project objects in small lookups that tolerate missing pieces. An effect leads
 * through its API manager to the effect stack or controller, and from the stack to the anchored
 * clip; messages go out only to objects that respond to them. A break in the chain therefore ends
 * as a null object, false or a zero range.
 */
#include "maskeditor/ProjectObjects.h"

#include "effect/BaseEffect.h"

namespace maskeditor::project {

// An absent object and an unknown selector both give an empty value, which lets callers chain
// lookups without checking each step.
fnd::Value message(const std::shared_ptr<FxHostObject>& object, const std::string& selector,
                   const fnd::Array& arguments) {
  if (!object || !object->respondsToSelector(selector)) return {};
  return object->perform(selector, arguments);
}

std::shared_ptr<FxHostObject> objectMessage(const std::shared_ptr<FxHostObject>& object, const std::string& selector,
                                            const fnd::Array& arguments) {
  return message(object, selector, arguments).objectAs<FxHostObject>();
}

namespace {
FxProjectObjectsAPI* projectObjects(ComQuenlarFxBaseEffect* effect) {
  return effect && effect->apiManager() ? effect->apiManager()->apiFor<FxProjectObjectsAPI>() : nullptr;
}
}  // namespace

std::shared_ptr<FxHostObject> effectStack(ComQuenlarFxBaseEffect* effect) {
  FxProjectObjectsAPI* objects = projectObjects(effect);
  return objects ? objects->effectStackForEffect(effect) : nullptr;
}

std::shared_ptr<FxHostObject> anchoredObject(ComQuenlarFxBaseEffect* effect) {
  return objectMessage(effectStack(effect), "anchoredObject");
}

std::shared_ptr<FxHostObject> anchoredObjectForTracking(ComQuenlarFxBaseEffect* effect) {
  return anchoredObject(effect);
}

std::shared_ptr<FxHostObject> effectController(ComQuenlarFxBaseEffect* effect) {
  FxProjectObjectsAPI* objects = projectObjects(effect);
  return objects ? objects->effectControllerForEffect(effect) : nullptr;
}

bool hasReverseClip(ComQuenlarFxBaseEffect* effect) {
  return message(anchoredObjectForTracking(effect), "isReversed").boolValue(false);
}

CMTimeRange clippedRange(ComQuenlarFxBaseEffect* effect) {
  const fnd::Value range = message(anchoredObject(effect), "clippedRange");
  return range.isNull() ? kCMTimeRangeZero : CMTimeRangeMakeFromDictionary(range);
}

// The message must go to clip_, since the parameter is empty after the move. Holding the clip by
// shared_ptr keeps it alive until the destructor has sent the matching unlock.
ClipReadLock::ClipReadLock(std::shared_ptr<FxHostObject> clip) : clip_(std::move(clip)) { message(clip_, "_readLock"); }

ClipReadLock::~ClipReadLock() { message(clip_, "_readUnlock"); }

}  // namespace maskeditor::project
