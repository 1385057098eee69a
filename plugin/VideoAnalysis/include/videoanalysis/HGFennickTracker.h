// The planar shape tracker: an analyser that tracks a mask shape through a clip with the tracker
// library, one library call per pair of consecutive frames, chains the homographies into one
// transform per frame (keyed by frame number: whole numbers for frames, halves for fields) and,
// with drift compensation, retracks every block of N frames against its first frame.
//
// A run never ends as "finished" with frames missing: a failing library call, a frame that cannot
// be converted and a clip that ends before the read range does all set an error, so the analyser
// finishes with state 6 and keeps the transforms tracked before the failure. Runs use the library
// one at a time (it has one tracker per process), so analysers started together queue for it.
#pragma once

#include <gandalf/gandalf.h>
#include <vexacore/vexacore.h>

#include <array>
#include <map>
#include <mutex>

#include "appkit/NSBezierPath.h"
#include "osc/HGTransform.h"
#include "videoanalysis/HGImage.h"
#include "videoanalysis/VideoAnalyzer.h"

// Error codes of a failed run; the first of each pair carries the outside-frame wording.
enum : std::int64_t {
  kTrackErrorMaskPathMissingOutside = 842,
  kTrackErrorMaskPathMissing = 846,
  kTrackErrorMaskTooLargeOutside = 866,
  kTrackErrorMaskTooLarge = 870,
  kTrackErrorCentreOutsideFrame = 962,
  kTrackErrorInvalidTransformOutside = 984,
  kTrackErrorInvalidTransform = 988,
  kTrackErrorInvalidDriftTransformOutside = 1140,
  kTrackErrorInvalidDriftTransform = 1144,
  // The library could not track a frame pair (or a frame could not be converted for it).
  kTrackErrorStepFailedOutside = 1200,
  kTrackErrorStepFailed = 1204,
  // The reader ran out before the end of the read range.
  kTrackErrorClipEndedEarlyOutside = 1210,
  kTrackErrorClipEndedEarly = 1214,
  // Drift compensation failed in the library.
  kTrackErrorDriftFailedOutside = 1220,
  kTrackErrorDriftFailed = 1224,
};

inline constexpr const char* kTrackShapeOutsideFrameHelpLink = "help:DorvixFx/TrackShapeOutsideFrame";

using TrackTransforms = std::map<float, HGTransformPtr>;

class ComQuenlarFxHGFennickTracker : public ComQuenlarFxVideoAnalyzer {
 public:
  // Properties: those of the analyser base, and "trackModel" (0), "trackQuality" (1), "fieldOrder"
  // (0), "driftCompensation" (0), "motionHeuristic" (YES), "trackDevice", "maskShape2" (required:
  // "No mask shape").
  static std::shared_ptr<ComQuenlarFxHGFennickTracker> initWithVideoReader(VideoReaderRef reader,
                                                                          const fnd::Dictionary* properties);
  ~ComQuenlarFxHGFennickTracker() override;
  std::string className() const override { return "ComQuenlarFxHGFennickTracker"; }
  std::vector<std::string> classHierarchy() const override {
    return {"ComQuenlarFxHGFennickTracker", "ComQuenlarFxVideoAnalyzer", "NSObject"};
  }

  // Without "movieFileURL" and "maskShape2".
  fnd::Dictionary properties() const override;
  // Frame number (a float number key) → ComQuenlarFxHGTransform.
  fnd::Value getCompleteAnalysisData() override;
  fnd::Value getProgressiveAnalysisData() override;
  TrackTransforms completeTransforms() const;
  TrackTransforms takeProgressiveTransforms();
  void addTransform(const HGTransformPtr& transform, float frame);

  const VexaTrackerParameters& parameters() const { return params_; }
  std::int64_t deviceIndex() const { return deviceIndex_; }

  // One library call: 1 on success with the homography written, 4 on failure.
  int _trackFrameWithPrevImage(ComQuenlarFxHGImage* prev, ComQuenlarFxHGImage* prevMask, ComQuenlarFxHGImage* next,
                               ComQuenlarFxHGImage* nextMask, Gan_Matrix33* homography,
                               const VexaTrackerParameters& parameters, Vexa::MotionHeuristic* heuristic);

  // K · H · K⁻¹ with K = diag(fx, fy, 1) of the library's camera for the size; false without a
  // linear camera.
  static bool normalizeHomography(Gan_Matrix33* homography, fnd::Size imageSize);
  // The transform of a library homography in the image's own coordinates (origin bottom left);
  // null when the library gives no linear camera.
  static HGTransformPtr correctedTransformWithHomography(const Gan_Matrix33& homography, fnd::Size imageSize,
                                                         double vShift);
  static void rescaleMatrixIfNecessary(Gan_Matrix33* homography);

  static fnd::Array& devices();
  static fnd::Value defaultDevice();
  static bool deviceExists(const fnd::Value& description);

 protected:
  ComQuenlarFxHGFennickTracker() = default;
  void runAnalysis() override;

 private:
  std::shared_ptr<ComQuenlarFxHGPixelBufferImage> _readNextHGImage();
  fnd::Error trackError(std::int64_t code, bool outsideFrame, const std::string& reason = {}) const;
  void fail(std::int64_t code, bool outsideFrame, const std::string& reason = {});
  void run();

  VexaTrackerParameters params_{};
  std::array<Gan_Image*, VEXA_TEMPORARY_IMAGE_COUNT> tmpBuffers_{};
  std::int32_t trackQuality_ = 1;
  std::int32_t driftCompensation_ = 0;
  bool motionHeuristic_ = true;
  NSBezierPath::Ref initialMaskPath_;
  mutable std::recursive_mutex transformsLock_;
  TrackTransforms allTransforms_;
  TrackTransforms progressiveTransforms_;
  std::int64_t deviceIndex_ = 0;
};
