// Keyframes from tracks: point parameters tagged AnimatePositionByTrackData, AnimateScaleByTrackData
// or AnimateRotationByTrackData follow the tracked shape as host keyframes, one per frame wherever
// the value changes, kept in step when the track, the shape, the clip's range or the enabling
// checkboxes change.
//
// The shape comes from the mask-editor document through ComQuenlarFxTrackedShapeSource: the
// document answers for its tracked shape, so a document whose first shape is a surface or mask
// shape still animates by the shape that was tracked. Keyframe values are always finite: an object
// aspect ratio that is not a positive number counts as 1, and a frame whose motion is not finite
// writes nothing.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "coremedia/CMTime.h"
#include "effectinterface/EffectTypes.h"
#include "foundation/error.h"
#include "foundation/notification.h"
#include "fxplug/FxHostAPI.h"
#include "osc/HGTransform.h"

class ComQuenlarFxBaseParameter;


// What keyframes from tracks need of the mask-editor document. The controller holds it weakly: the
// document owns the controller (through its tracking controller), never the other way round.
class ComQuenlarFxTrackedShapeSource {
 public:
  virtual ~ComQuenlarFxTrackedShapeSource() = default;
  // The object of the document's "shapeUserTransformChanged" and "shapesAdded" notifications.
  virtual const void* notificationObject() const { return this; }
  virtual PROAPIAccessing* apiManager() const = 0;
  virtual double objectAspectRatio() const = 0;
  // The tracked shape's total transform at the effect time of a host time, with the unit-to-bounds
  // transform appended; null when the document has no shape.
  virtual HGTransformPtr trackShapeTransformAtTime(CMTime hostTime) = 0;
  // The clip's clipped range in host time; the zero range without a clip.
  virtual CMTimeRange clippedRange() const = 0;
};

class ComQuenlarFxParameterAnimationController
    : public std::enable_shared_from_this<ComQuenlarFxParameterAnimationController> {
 public:
  static bool hasParametersToAnimate(const std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>>& params);
  // Null with the log "Requires rational times" or "No parameters to animate".
  static std::shared_ptr<ComQuenlarFxParameterAnimationController> initWithShapeManager(
      std::shared_ptr<ComQuenlarFxTrackedShapeSource> shapes,
      const std::vector<std::shared_ptr<ComQuenlarFxBaseParameter>>& params);
  ~ComQuenlarFxParameterAnimationController();

  // Immediate: rewrites now and answers the host's error (logged). Otherwise queued for the next
  // host parameter change with a re-render, answering no error.
  fnd::Error synchronizeAnimationInTimeRange(CMTimeRange range, bool immediate);
  fnd::Error _synchronizeAnimationInTimeRange(CMTimeRange range);
  fnd::Error _clearAnimationInTimeRange(CMTimeRange range);
  // posX, posY, rotation, scale.
  fnd::Dictionary _transformInfoAtTime(CMTime time);

  static fnd::Point _xyPositionFromTransform(const ComQuenlarFxHGTransform* t, double aspectRatio);
  static double _scaleFromTransform(const ComQuenlarFxHGTransform* t);
  static double _rotationFromTransform(const ComQuenlarFxHGTransform* t);

  FxParameterID positionAnimateParamID() const { return positionAnimate_; }
  FxParameterID scaleAnimateParamID() const { return scaleAnimate_; }
  FxParameterID rotateAnimateParamID() const { return rotateAnimate_; }
  int pendingTimeRangeChanges() const { return timeRangeChanges_.load(); }

  void _effectTimeRangeChanged(const fnd::Notification& n);
  void _shapeUserTransformChanged(const fnd::Notification& n);
  void _effectParameterChanged(const fnd::Notification& n);
  void _shapeWasAdded(const fnd::Notification& n);

 private:
  ComQuenlarFxParameterAnimationController() = default;
  static CMTimeRange allTime();
  void timedEffectTimeRangeChanged();
  bool channelOn(FxParameterID animated, FxParameterID enable) const;

  std::weak_ptr<ComQuenlarFxTrackedShapeSource> shapes_;
  PROAPIAccessing* api_ = nullptr;
  std::atomic<int> timeRangeChanges_{0};
  FxParameterID positionAnimate_ = 0, scaleAnimate_ = 0, rotateAnimate_ = 0;
  FxParameterID positionEnable_ = 0, scaleEnable_ = 0, rotateEnable_ = 0;
  std::vector<fnd::ObserverToken> observers_;
};
