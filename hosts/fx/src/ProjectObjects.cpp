// A small model of the project objects a timeline host lets effects reach by message: the effect stack,
// the anchored clip, intrinsic effects, the effect controller with its editor module, and the viewer.
// Times cross as CMTime dictionaries, ranges as time-range dictionaries.
#include "fxhost/Host.h"

#include <cmath>
#include <functional>
#include <map>

namespace fxhost {

namespace {

class ModelObject : public FxHostObject {
 public:
  using Method = std::function<fnd::Value(const fnd::Array&)>;
  explicit ModelObject(std::string className) : className_(std::move(className)) {}
  std::string className() const override { return className_; }
  bool respondsToSelector(const std::string& selector) const override { return methods_.count(selector) > 0; }
  fnd::Value perform(const std::string& selector, const fnd::Array& arguments) override {
    auto it = methods_.find(selector);
    return it == methods_.end() ? fnd::Value() : it->second(arguments);
  }
  void define(const std::string& selector, Method m) { methods_[selector] = std::move(m); }

 private:
  std::string className_;
  std::map<std::string, Method> methods_;
};

fnd::Value argument(const fnd::Array& args, size_t i) { return i < args.size() ? args[i] : fnd::Value(); }

}  // namespace

std::shared_ptr<FxHostObject> EffectInstance::effectStackForEffect(FxPlugIn*) {
  if (!host_->hasProjectObjects()) return nullptr;
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (effectStack_) return effectStack_;
  Host* host = host_;
  auto stack = std::make_shared<ModelObject>("FFEffectStack");
  auto clip = std::make_shared<ModelObject>("FFAnchoredMediaComponent");
  auto container = std::make_shared<ModelObject>("FFAnchoredSequence");
  auto parent = std::make_shared<ModelObject>("FFAnchoredCollection");
  auto project = std::make_shared<ModelObject>("FFProject");
  auto event = std::make_shared<ModelObject>("FFEvent");
  std::weak_ptr<ModelObject> weakStack = stack, weakClip = clip;

  event->define("persistentID", [host](const fnd::Array&) { return fnd::Value(host->projectPersistentID); });
  project->define("defaultMediaEvent", [event](const fnd::Array&) { return fnd::Value(event); });

  auto intrinsic = [host](const fnd::Array&) {
    fnd::Array list;
    for (const Host::IntrinsicEffect& e : host->intrinsicEffects) {
      auto o = std::make_shared<ModelObject>(e.className);
      const bool enabled = e.enabled;
      const std::int64_t mode = e.frameSampleMode;
      o->define("enabled", [enabled](const fnd::Array&) { return fnd::Value(enabled); });
      o->define("frameSampleMode", [mode](const fnd::Array&) { return fnd::Value(mode); });
      list.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(o)));
    }
    return fnd::Value(std::move(list));
  };

  stack->define("anchoredObject", [weakClip](const fnd::Array&) {
    return weakClip.lock() ? fnd::Value(weakClip.lock()) : fnd::Value();
  });
  stack->define("intrinsicEffects", intrinsic);
  stack->define("globalTimeFromMediaTime:", [host](const fnd::Array& args) {
    CMTime media = CMTimeMakeFromDictionary(argument(args, 0));
    if (!CMTIME_IS_NUMERIC(media)) return fnd::Value(CMTimeCopyAsDictionary(kCMTimeInvalid));
    return fnd::Value(CMTimeCopyAsDictionary(host->timeForFrame(host->timelineFrameForInputFrame(host->frameForTime(media)))));
  });

  clip->define("primaryEffectStack", [weakStack](const fnd::Array&) {
    return weakStack.lock() ? fnd::Value(weakStack.lock()) : fnd::Value();
  });
  clip->define("intrinsicEffects", intrinsic);
  clip->define("container", [host, container](const fnd::Array&) {
    return host->clipRemoved ? fnd::Value() : fnd::Value(container);
  });
  clip->define("parentItem", [host, container, parent](const fnd::Array&) {
    if (host->clipRemoved) return fnd::Value();
    return host->clipIsInCompound ? fnd::Value(parent) : fnd::Value(container);
  });
  clip->define("mediaRange", [host](const fnd::Array&) {
    const CMTime fd = host->frameDuration();
    const std::int64_t frames = host->clip() ? host->clip()->frameCount() : 0;
    return fnd::Value(CMTimeRangeCopyAsDictionary(
        CMTimeRangeMake(CMTimeMake(0, fd.timescale), CMTimeMultiply(fd, static_cast<std::int32_t>(frames)))));
  });
  clip->define("clippedRange", [host](const fnd::Array&) {
    const CMTime fd = host->frameDuration();
    const Placement& p = host->placement();
    std::int64_t first = p.mediaStart;
    return fnd::Value(CMTimeRangeCopyAsDictionary(
        CMTimeRangeMake(CMTimeMultiply(fd, static_cast<std::int32_t>(first)),
                        CMTimeMultiply(fd, static_cast<std::int32_t>(host->effectDuration())))));
  });
  // The untimed form of a media time: shifted by the host's offset (none by default).
  clip->define("untime:", [host](const fnd::Array& args) {
    const CMTime t = CMTimeMakeFromDictionary(argument(args, 0));
    if (!CMTIME_IS_NUMERIC(t)) return argument(args, 0);
    return fnd::Value(CMTimeCopyAsDictionary(CMTimeAdd(t, host->untimedOffset)));
  });
  clip->define("_readLock", [](const fnd::Array&) { return fnd::Value(); });
  clip->define("_readUnlock", [](const fnd::Array&) { return fnd::Value(); });
  clip->define("project", [project](const fnd::Array&) { return fnd::Value(project); });
  clip->define("isReversed", [host](const fnd::Array&) { return fnd::Value(host->placement().reversed); });
  clip->define("mediaFileURL", [host](const fnd::Array&) {
    if (!host->clip() || host->clip()->mediaPath().empty()) return fnd::Value();
    return fnd::Value("file://" + host->clip()->mediaPath());
  });
  clip->define("videoProps", [host](const fnd::Array&) {
    const std::int32_t order = host->clip() ? host->clip()->fieldOrder : 0;
    return fnd::Value(fnd::dict({{"fieldDominance", order}}));
  });
  clip->define("timecodeWithTime:", [host](const fnd::Array& args) {
    CMTime t = CMTimeMakeFromDictionary(argument(args, 0));
    const CMTime fd = host->frameDuration();
    const double rate = fd.value > 0 ? double(fd.timescale) / double(fd.value) : 25.0;
    const std::int64_t fps = std::max<std::int64_t>(1, std::llround(rate));
    const std::int64_t frame = CMTIME_IS_NUMERIC(t) ? std::llround(host->frameForTime(t)) : 0;
    return fnd::Value(fnd::dict({{"SMPTEHours", frame / (fps * 3600)},
                                 {"SMPTEMinutes", (frame / (fps * 60)) % 60},
                                 {"SMPTESeconds", (frame / fps) % 60},
                                 {"SMPTEFrames", frame % fps},
                                 {"isDropFrame", host->clip() && host->clip()->dropFrameTimecode}}));
  });
  effectStack_ = stack;
  // The stack keeps its clip alive; the clip refers back weakly.
  stack->define("_clip", [clip](const fnd::Array&) { return fnd::Value(clip); });
  return effectStack_;
}

std::shared_ptr<FxHostObject> EffectInstance::effectControllerForEffect(FxPlugIn*) {
  if (!host_->hasProjectObjects()) return nullptr;
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (effectController_) return effectController_;
  Host* host = host_;
  auto controller = std::make_shared<ModelObject>("FFEffectController");
  auto module = std::make_shared<ModelObject>("FFPlayerModule");
  module->define("isPlaying", [host](const fnd::Array&) { return fnd::Value(host->isPlaying); });
  module->define("setPlayheadTime:", [host](const fnd::Array& args) {
    CMTime t = CMTimeMakeFromDictionary(argument(args, 0));
    if (CMTIME_IS_NUMERIC(t)) host->setPlayhead(host->frameForTime(t));
    return fnd::Value();
  });
  controller->define("activeEditorModule", [module](const fnd::Array&) { return fnd::Value(module); });
  effectController_ = controller;
  return effectController_;
}

std::shared_ptr<FxHostObject> EffectInstance::viewer() {
  std::lock_guard<std::recursive_mutex> g(mutex_);
  if (viewer_) return viewer_;
  auto viewer = std::make_shared<ModelObject>("FFPlayerViewer");
  auto module = std::make_shared<ModelObject>("FFPlayerVideoModule");
  EffectInstance* self = this;
  Host* host = host_;
  module->define("OSCCount", [self](const fnd::Array&) { return fnd::Value(self->hasOnScreenControls() ? 1 : 0); });
  module->define("OSCAtIndex:", [](const fnd::Array&) { return fnd::Value(); });
  module->define("setPlayerNeedsOSCRedisplay", [self](const fnd::Array&) {
    self->setNeedsRedraw();
    return fnd::Value();
  });
  module->define("viewFrame", [host](const fnd::Array&) {
    return fnd::Value(fnd::array({0.0, 0.0, double(host->canvasWidth), double(host->canvasHeight)}));
  });
  viewer->define("playerVideoModule", [module](const fnd::Array&) { return fnd::Value(module); });
  viewer_ = viewer;
  return viewer_;
}

}  // namespace fxhost
