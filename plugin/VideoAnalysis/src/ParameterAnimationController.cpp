/*
 * Writes the motion of a tracked shape into an effect's parameters as keyframes. The factory finds
 * the parameters by tag and subscribes to notifications, whose handlers resynchronize over all
 * time. A synchronization clears old keyframes, then steps through the clipped range frame by
 * frame, samples the shape's transform and adds keyframes where a value changed. It must run on
 * the main thread and needs rational times. The shape source is held weakly; once it is gone,
 * nothing is written.
 */
#include "videoanalysis/ParameterAnimationController.h"

#include <cmath>

#include "effect/BaseEffect.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "misc/Utilities.h"
#include "parameters/BaseParameter.h"

namespace {

constexpr const char* kPositionTag = "AnimatePositionByTrackData";
constexpr const char* kScaleTag = "AnimateScaleByTrackData";
constexpr const char* kRotationTag = "AnimateRotationByTrackData";

bool usableRange(const CMTimeRange& r) {
  return CMTIME_IS_VALID(r.start) && CMTIME_IS_VALID(r.duration) && r.duration.epoch == 0 &&
         CMTimeCompare(r.duration, kCMTimeZero) >= 0 && CMTimeCompare(r.duration, kCMTimeZero) != 0;
}

// The result only points at the caller's CMTime, so that variable must outlive its use.
FxTime fxTime(CMTime* t) {
  FxTime f;
  f.time = t;
  return f;
}

}  // namespace

bool ComQuenlarFxParameterAnimationController::hasParametersToAnimate(
    const std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>>& params) {
  if (!ComQuenlarFxUtilities::usesRationalTimes()) return false;
  for (const auto& p : params)
    if (p && (p->containsTag(kPositionTag) || p->containsTag(kScaleTag) || p->containsTag(kRotationTag))) return true;
  return false;
}

std::shared_ptr<ComQuenlarFxParameterAnimationController> ComQuenlarFxParameterAnimationController::initWithShapeManager(
    std::shared_ptr<ComQuenlarFxTrackedShapeSource> shapes,
    const std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>>& params) {
  if (!ComQuenlarFxUtilities::usesRationalTimes()) {
    DXLOG("Requires rational times");
    return nullptr;
  }
  if (!shapes || !hasParametersToAnimate(params)) {
    DXLOG("No parameters to animate");
    return nullptr;
  }
  std::shared_ptr<ComQuenlarFxParameterAnimationController> c(new ComQuenlarFxParameterAnimationController());
  c->shapes_ = shapes;
  c->api_ = shapes->apiManager();
  for (const auto& p : params) {
    if (!p) continue;
    const int type = p->parameterType();
    // One tag can mark two parameters: the point that receives the keyframes and the checkbox that
    // switches them. Other types are passed over, and with several matches the last one wins.
    // Later code takes an id of 0 as not found.
    auto take = [&](const char* tag, FxParameterID& animated, FxParameterID& enable) {
      if (!p->containsTag(tag)) return;
      if (type == kControlType_Point) animated = p->paramID();
      if (type == kControlType_Checkbox) enable = p->paramID();
    };
    take(kPositionTag, c->positionAnimate_, c->positionEnable_);
    take(kScaleTag, c->scaleAnimate_, c->scaleEnable_);
    take(kRotationTag, c->rotateAnimate_, c->rotateEnable_);
  }
  // The callbacks hold a weak pointer. A strong one would keep the controller alive through its
  // own observers, and the destructor that removes them would not run.
  std::weak_ptr<ComQuenlarFxParameterAnimationController> weak = c;
  auto bind = [weak](void (ComQuenlarFxParameterAnimationController::*handler)(const fnd::Notification&)) {
    return [weak, handler](const fnd::Notification& n) {
      if (auto self = weak.lock()) ((*self).*handler)(n);
    };
  };
  fnd::NotificationCenter& centre = fnd::NotificationCenter::defaultCenter();
  const void* effect = ComQuenlarFxBaseEffect::effectForApiManager(c->api_);
  if (effect) {
    c->observers_.push_back(centre.addObserverForName(ComQuenlarFxEffectTimeRangeChanged, effect,
                                                      bind(&ComQuenlarFxParameterAnimationController::_effectTimeRangeChanged)));
    c->observers_.push_back(centre.addObserverForName(ComQuenlarFxEffectParamValueChanged, effect,
                                                      bind(&ComQuenlarFxParameterAnimationController::_effectParameterChanged)));
  }
  const void* document = shapes->notificationObject();
  c->observers_.push_back(centre.addObserverForName("shapeUserTransformChanged", document,
                                                    bind(&ComQuenlarFxParameterAnimationController::_shapeUserTransformChanged)));
  c->observers_.push_back(
      centre.addObserverForName("shapesAdded", document, bind(&ComQuenlarFxParameterAnimationController::_shapeWasAdded)));
  return c;
}

ComQuenlarFxParameterAnimationController::~ComQuenlarFxParameterAnimationController() {
  for (fnd::ObserverToken t : observers_) fnd::NotificationCenter::defaultCenter().removeObserverToken(t);
}

// _clearAnimationInTimeRange recognises exactly this pair of infinities and then removes all
// keyframes without looking at their times.
CMTimeRange ComQuenlarFxParameterAnimationController::allTime() {
  return CMTimeRangeMake(kCMTimeNegativeInfinity, kCMTimePositiveInfinity);
}

// ---- shape motion -----------------------------------------------------------------------------

fnd::Point ComQuenlarFxParameterAnimationController::_xyPositionFromTransform(const ComQuenlarFxHGTransform* t,
                                                                             double aspectRatio) {
  if (t == nullptr) return {0, 0};
  const ComQuenlarFxHGTransform::Decomposition d = t->decomposeTransformAtPosition({0, 0});
  if (!d.translateTransform) return {0, 0};
  const NSAffineTransformStruct a = d.translateTransform->affineTransformAtPosition({0, 0});
  // With an aspect ratio of 1.6, a horizontal shift of 0.8 becomes 0.5. The ratio must not be
  // zero.
  return {a.tX / aspectRatio, a.tY};
}

double ComQuenlarFxParameterAnimationController::_scaleFromTransform(const ComQuenlarFxHGTransform* t) {
  if (t == nullptr) return 1;
  const NSAffineTransformStruct a = t->affineTransformAtPosition({0, 0});
  return std::hypot(a.m11, a.m12);
}

double ComQuenlarFxParameterAnimationController::_rotationFromTransform(const ComQuenlarFxHGTransform* t) {
  if (t == nullptr) return 0;
  const NSAffineTransformStruct a = t->affineTransformAtPosition({0, 0});
  // For a rotation by an angle a, m21 is -sin a and m22 is cos a, so m21 = -1 and m22 = 0 yield
  // pi/2.
  return std::atan2(-a.m21, a.m22);
}

fnd::Dictionary ComQuenlarFxParameterAnimationController::_transformInfoAtTime(CMTime time) {
  const std::shared_ptr<ComQuenlarFxTrackedShapeSource> shapes = shapes_.lock();
  double aspect = shapes ? shapes->objectAspectRatio() : 1;
  if (!(std::isfinite(aspect) && aspect > 0)) aspect = 1;  // no on-screen bounds yet
  const HGTransformPtr T = shapes ? shapes->trackShapeTransformAtTime(time) : nullptr;
  if (!T) {
    DXLOG("No track shape found");
    return {};
  }
  const fnd::Point pos = _xyPositionFromTransform(T.get(), aspect);
  // Rotation and scale are measured on a very short segment at the origin. Under perspective the
  // stretch differs from place to place, and a short segment gives the local value.
  const fnd::Point src[2] = {{0, 0}, {0.0001, 0}};
  fnd::Point dst[2];
  T->transformPoints(src, dst, 2);
  const fnd::Point d{dst[0].x - dst[1].x, dst[0].y - dst[1].y}, s{src[0].x - src[1].x, src[0].y - src[1].y};
  // The difference of two angles, wrapped into (-pi, pi] so a quarter turn is pi/2 and not -3pi/2.
  double rotation = -(std::atan2(d.x, d.y) - std::atan2(s.x, s.y));
  rotation = std::remainder(rotation, 2 * M_PI);
  // The remainder lies in [-pi, pi]. A half turn can come out as -pi and is moved to pi, so that
  // it has a single value.
  if (rotation <= -M_PI) rotation += 2 * M_PI;
  const double scale = std::hypot(d.x, d.y) / std::hypot(s.x, s.y);
  return fnd::dict({{"posX", pos.x}, {"posY", pos.y}, {"rotation", rotation}, {"scale", scale}});
}

// ---- keyframes --------------------------------------------------------------------------------

fnd::Error ComQuenlarFxParameterAnimationController::_clearAnimationInTimeRange(CMTimeRange range) {
  if (!ComQuenlarFxUtilities::usesRationalTimes() || !usableRange(range)) return {};
  auto* keys = api_ ? api_->apiFor<FxKeyframeAPI_v2>() : nullptr;
  if (keys == nullptr) return {};
  const bool everything = CMTIME_IS_NEGATIVE_INFINITY(range.start) && CMTIME_IS_POSITIVE_INFINITY(range.duration);
  // The channels must match those the synchronization writes: 0 and 1 for position, 0 for scale, 1
  // for rotation.
  struct Channels {
    FxParameterID id;
    std::vector<std::uint32_t> channels;
  } params[] = {{positionAnimate_, {0, 1}}, {scaleAnimate_, {0}}, {rotateAnimate_, {1}}};
  for (const Channels& p : params) {
    if (p.id == 0) continue;
    if (everything) {
      for (std::uint32_t ch : p.channels)
        if (fnd::Error e = keys->removeAllKeyframesForParam(p.id, ch)) return e;
      continue;
    }
    std::uint32_t count = 0;
    // Only the first channel is counted and asked for times. For position this relies on both
    // channels holding the same keyframes, which is how the synchronization adds them.
    if (fnd::Error e = keys->keyframeCount(&count, p.id, p.channels.front())) return e;
    // Runs from the last index down, because removing a keyframe shifts those after it. A count of
    // 3 visits 2, 1, 0; a count of 0 visits none.
    for (std::uint32_t k = count; k-- > 0;) {
      CMTime t = kCMTimeInvalid;
      FxTime ft = fxTime(&t);
      if (fnd::Error e = keys->keyframeTime(&ft, k, p.id, p.channels.front())) return e;
      if (!CMTimeRangeContainsTime(range, t)) continue;
      for (std::uint32_t ch : p.channels)
        if (fnd::Error e = keys->removeKeyframeAtIndex(k, p.id, ch)) return e;
    }
  }
  return {};
}

bool ComQuenlarFxParameterAnimationController::channelOn(FxParameterID animated, FxParameterID enable) const {
  if (animated == 0) return false;
  // A point without a checkbox is on. Otherwise the checkbox is read at time zero, and a failed
  // read counts as off. The caller must have checked api_ for null.
  if (enable == 0) return true;
  auto* get = api_->apiFor<FxParameterRetrievalAPI_v5>();
  bool on = false;
  CMTime zero = kCMTimeZero;
  return get != nullptr && get->getBoolValueAtFxTime(&on, enable, fxTime(&zero)) && on;
}

fnd::Error ComQuenlarFxParameterAnimationController::_synchronizeAnimationInTimeRange(CMTimeRange range) {
  if (api_ == nullptr) return {};
  auto* keys = api_->apiFor<FxKeyframeAPI_v2>();
  auto* timing = api_->apiFor<FxTimingAPI_v3>();
  auto* set = api_->apiFor<FxParameterSettingAPI_v4>();
  const std::shared_ptr<ComQuenlarFxTrackedShapeSource> shapes = shapes_.lock();
  if (keys == nullptr || timing == nullptr || set == nullptr || !shapes) return {};
  const CMTimeRange clipped = shapes->clippedRange();
  if (!ComQuenlarFxUtilities::usesRationalTimes() || !usableRange(range)) return {};
  if (!fnd::RunLoop::isMainThread()) {
    DXLOG("Call only on main thread!");
    return {};
  }
  CMTime frameDuration = kCMTimeInvalid;
  FxTime fd = fxTime(&frameDuration);
  timing->frameDuration(&fd);
  // Clears the range as requested, before it is cut to the clipped range and whatever the
  // checkboxes say. This removes keyframes outside the clip and those of a channel that was
  // switched off.
  if (fnd::Error e = _clearAnimationInTimeRange(range)) return e;
  // With a zero or negative frame duration the loop below would not move forward.
  if (!CMTIME_IS_VALID(frameDuration) || CMTimeCompare(frameDuration, kCMTimeZero) <= 0) return {};

  const bool positionOn = channelOn(positionAnimate_, positionEnable_);
  const bool scaleOn = channelOn(scaleAnimate_, scaleEnable_);
  const bool rotationOn = channelOn(rotateAnimate_, rotateEnable_);
  range = CMTimeRangeGetIntersection(range, clipped);
  // In the frame duration's timescale each step adds whole units. With a duration of 1001/30000, a
  // start of 1/2 s becomes 15000/30000 and the next frame is 16001/30000.
  CMTime t = CMTimeConvertScale(range.start, frameDuration.timescale, kCMTimeRoundingMethod_RoundHalfAwayFromZero);
  // A scale is not negative and a rotation stays within (-pi, pi], so the starting values for both
  // make the first finite frame count as a change.
  double lastX = -1, lastY = -1, lastScale = -1, lastRotation = -100000;
  double scale = 1, rotation = 0;
  do {
    FxKeyframeInfo info{};
    info.interpolation = 2;
    info.time = fxTime(&t);
    info.flags = 1;
    const fnd::Value motion(_transformInfoAtTime(t));
    const double posX = motion["posX"].doubleValue(), posY = motion["posY"].doubleValue();
    const bool finite = !motion["posX"].isNull() && std::isfinite(posX) && std::isfinite(posY) &&
                        std::isfinite(motion["scale"].doubleValue()) && std::isfinite(motion["rotation"].doubleValue());
    if (finite) {
      if (positionOn && (posX != lastX || posY != lastY)) {
        // The keyframe info carries a time but no value, so the value is set at the same time once
        // both channels have their keyframe.
        if (fnd::Error e = keys->addKeyframe(info, positionAnimate_, 0)) return e;
        if (fnd::Error e = keys->addKeyframe(info, positionAnimate_, 1)) return e;
        set->setXValueAtFxTime(posX, posY, positionAnimate_, fxTime(&t));
        lastX = posX;
        lastY = posY;
      }
      if (scaleOn) {
        scale = motion["scale"].doubleValue();
        if (scale != lastScale)
          if (fnd::Error e = keys->addKeyframe(info, scaleAnimate_, 0)) return e;
      }
      if (rotationOn) {
        rotation = motion["rotation"].doubleValue();
        if (rotation != lastRotation)
          if (fnd::Error e = keys->addKeyframe(info, rotateAnimate_, 1)) return e;
      }
      // Both values go into one point: x holds the scale, y the rotation in turns minus a half, so
      // a quarter turn gives 0.25 - 0.5 = -0.25. A channel that is off keeps its neutral 1 or 0;
      // with both off, the first finite frame still writes (1, -0.5).
      if ((scale != lastScale || rotation != lastRotation) && scaleAnimate_ != 0)
        set->setXValueAtFxTime(scale, rotation / 6.2831853 - 0.5, scaleAnimate_, fxTime(&t));
      lastScale = scale;
      lastRotation = rotation;
    } else if (!motion["posX"].isNull()) {
      DXLOG("track motion is not finite; no keyframe written");
    }
    t = CMTimeAdd(t, frameDuration);
  } while (CMTimeRangeContainsTime(range, t));
  return {};
}

fnd::Error ComQuenlarFxParameterAnimationController::synchronizeAnimationInTimeRange(CMTimeRange range, bool immediate) {
  if (immediate) {
    fnd::Error e = _synchronizeAnimationInTimeRange(range);
    if (e) DXLOG(e.description());
    return e;
  }
  ComQuenlarFxBaseEffect* effect = ComQuenlarFxBaseEffect::effectForApiManager(api_);
  if (effect == nullptr) return {};
  // The closure keeps the controller alive for as long as the effect holds it. In this mode an
  // empty error only means that the work was handed over; errors of the run itself are not
  // returned.
  auto self = shared_from_this();
  effect->performParamChangedSelector(
      [self](const fnd::Value& r, const fnd::Value&) { self->_synchronizeAnimationInTimeRange(CMTimeRangeMakeFromDictionary(r)); },
      self, fnd::Value(CMTimeRangeCopyAsDictionary(range)));
  effect->issueRerender(true);
  return {};
}

// ---- notifications ----------------------------------------------------------------------------

void ComQuenlarFxParameterAnimationController::_effectTimeRangeChanged(const fnd::Notification&) {
  // Merges bursts: each notification adds one and starts one delayed call that takes one off.
  // After three in quick succession the calls count down 2, 1, 0, and only the last synchronizes.
  ++timeRangeChanges_;
  std::weak_ptr<ComQuenlarFxParameterAnimationController> weak = weak_from_this();
  fnd::performOnMainThread(
      [weak] {
        // Both closures lock a weak pointer, so a pending delay neither keeps the controller alive
        // nor calls into a destroyed one.
        auto self = weak.lock();
        if (!self) return;
        fnd::performAfterDelay(
            self.get(), "timedEffectTimeRangeChanged:",
            [weak] {
              if (auto s = weak.lock()) s->timedEffectTimeRangeChanged();
            },
            1.0);
      },
      false);
}

void ComQuenlarFxParameterAnimationController::timedEffectTimeRangeChanged() {
  if (--timeRangeChanges_ == 0) synchronizeAnimationInTimeRange(allTime(), true);
}

void ComQuenlarFxParameterAnimationController::_shapeUserTransformChanged(const fnd::Notification& n) {
  if (n["finalChange"].boolValue()) synchronizeAnimationInTimeRange(allTime(), true);
}

void ComQuenlarFxParameterAnimationController::_effectParameterChanged(const fnd::Notification& n) {
  const FxParameterID id = FxParameterID(n["paramID"].unsignedIntegerValue());
  // An id of 0 is ruled out first, or it would match a checkbox that was not found. The animated
  // ids are not compared, so values written by the synchronization do not start another one.
  if (id != 0 && (id == positionEnable_ || id == scaleEnable_ || id == rotateEnable_))
    synchronizeAnimationInTimeRange(allTime(), true);
}

void ComQuenlarFxParameterAnimationController::_shapeWasAdded(const fnd::Notification&) {
  synchronizeAnimationInTimeRange(allTime(), true);
}
