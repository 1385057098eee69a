/*
 * Follows a mask shape through a clip by estimating a planar homography between neighbouring
 * frames with the Vexa library and publishing transforms keyed by frame number. runAnalysis holds
 * the process-wide library lock, prepares device and library, and calls run, which reads frames,
 * maps the original mask by the accumulated homography, tracks one step and multiplies the result
 * in. With drift compensation on, transforms are held back until a block has been retracked
 * against its key frame. Results go into two maps under one lock, so they can be fetched during
 * the run. The analysis status decides when the loop ends.
 */
#include "videoanalysis/HGFennickTracker.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "misc/Log.h"
#include "videoanalysis/TrackerSupport_PThread.h"

namespace {

// Marks that no device has been chosen yet. It differs from -1, which stands for an explicit empty
// choice and must not trigger the default device.
constexpr std::int64_t kNoDevice = std::numeric_limits<std::int64_t>::max();

const Gan_Matrix33 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};
const Gan_Matrix33 kZero{0, 0, 0, 0, 0, 0, 0, 0, 0};

bool isZero(const Gan_Matrix33& m) {
  // Reads the matrix as nine consecutive doubles starting at xx. A NaN element compares unequal to
  // zero, so such a matrix does not count as zero.
  const double* a = &m.xx;
  for (int k = 0; k < 9; ++k)
    if (a[k] != 0) return false;
  return true;
}

// The library has one tracker per process: a run holds it from initialisation to release.
std::mutex& trackerLibraryMutex() {
  static std::mutex m;
  return m;
}

std::string lastLibraryError() {
  const char* e = vexaLastError();
  return e ? e : "";
}

}  // namespace

// ---- creation ---------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxHGFennickTracker> ComQuenlarFxHGFennickTracker::initWithVideoReader(
    VideoReaderRef reader, const fnd::Dictionary* properties) {
  std::shared_ptr<ComQuenlarFxHGFennickTracker> t(new ComQuenlarFxHGFennickTracker());
  if (!t->initBase(std::move(reader), properties)) return nullptr;
  const fnd::Value props(*properties);
  t->params_.trackingModel = props["trackModel"].intValue(0);
  t->trackQuality_ = props["trackQuality"].intValue(1);
  t->setFieldOrder(props["fieldOrder"].intValue(0));
  t->driftCompensation_ = props["driftCompensation"].intValue(0);
  t->motionHeuristic_ = props["motionHeuristic"].boolValue(true);

  t->deviceIndex_ = kNoDevice;
  const fnd::Value& device = props["trackDevice"];
  if (device.isDictionary()) {
    // An empty dictionary gives -1, which skips the default lookup below and matches no device
    // number in runAnalysis, so no GPU is enabled.
    if (device.dictionary()->empty()) {
      t->deviceIndex_ = -1;
    } else {
      const fnd::Array& list = devices();
      for (std::size_t k = 0; k < list.size(); ++k)
        if (list[k] == device) {
          t->deviceIndex_ = std::int64_t(k);
          break;
        }
    }
  }
  // Reached when no device was given or the given one is not in the list. If there is no default
  // device either, the marker stays and runAnalysis enables nothing.
  if (t->deviceIndex_ == kNoDevice) {
    const fnd::Value d = defaultDevice();
    const fnd::Array& list = devices();
    for (std::size_t k = 0; !d.isNull() && k < list.size(); ++k)
      if (list[k] == d) {
        t->deviceIndex_ = std::int64_t(k);
        break;
      }
  }

  // The mask shape is required: without a path, creation fails.
  if (auto path = props["maskShape2"].objectAs<NSBezierPath>()) t->initialMaskPath_ = path->copyPath();
  if (!t->initialMaskPath_) {
    DXLOG("No mask shape");
    return nullptr;
  }
  // Starting values only. run replaces minPixelUsage according to the track quality and updates
  // maxMotion from measured motion, while the retracking fields are changed only on a copy.
  VexaTrackerParameters& p = t->params_;
  p.imagesAreHalfHeightFields = false;
  p.useActiveColorChannel = false;
  p.minPixelUsage = 0.1;
  p.smoothingLevel = 0.0;
  p.maxRotationAngle = 0.15;
  p.maxZoom = 0.0;
  p.maxMotion = VexaMaxMotion{50, 50};
  p.motionEstimate = nullptr;
  p.retracking = false;
  // These 1 by 1 images are working buffers lent to the library on each tracking call. They belong
  // to this object, and its destructor frees them, also when creation stops half way.
  for (Gan_Image*& image : t->tmpBuffers_) {
    image = gan_image_form_gen(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 1,
                               gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, 1, 0), GAN_TRUE);
    if (image == nullptr) return nullptr;
  }
  return t;
}

ComQuenlarFxHGFennickTracker::~ComQuenlarFxHGFennickTracker() {
  // An image that brings its own image_free function is released through it, the others through
  // gan_image_free.
  for (Gan_Image* image : tmpBuffers_)
    if (image != nullptr) image->image_free ? image->image_free(image) : gan_image_free(image);
}

fnd::Dictionary ComQuenlarFxHGFennickTracker::properties() const {
  fnd::Dictionary d = ComQuenlarFxVideoAnalyzer::properties();
  d.erase("movieFileURL");
  d.erase("maskShape2");
  return d;
}

// ---- transforms handed out --------------------------------------------------------------------

namespace {
fnd::Value asValue(const TrackTransforms& transforms) {
  fnd::Dictionary d;
  for (const auto& [frame, t] : transforms) d[fnd::Key(frame)] = fnd::Value(t);
  return fnd::Value(std::move(d));
}
}  // namespace

void ComQuenlarFxHGFennickTracker::addTransform(const HGTransformPtr& transform, float frame) {
  if (!transform) return;
  // Both maps change under one lock, so a reader on another thread cannot find a frame in one and
  // miss it in the other. A second transform for the same frame replaces the first.
  std::lock_guard<std::recursive_mutex> guard(transformsLock_);
  allTransforms_[frame] = transform;
  progressiveTransforms_[frame] = transform;
}

TrackTransforms ComQuenlarFxHGFennickTracker::completeTransforms() const {
  std::lock_guard<std::recursive_mutex> guard(transformsLock_);
  return allTransforms_;
}

TrackTransforms ComQuenlarFxHGFennickTracker::takeProgressiveTransforms() {
  std::lock_guard<std::recursive_mutex> guard(transformsLock_);
  TrackTransforms out;
  // The swap empties the pending map while the lock is held, so a transform is handed out once and
  // none added meanwhile is lost. allTransforms_ keeps its copy.
  out.swap(progressiveTransforms_);
  return out;
}

fnd::Value ComQuenlarFxHGFennickTracker::getCompleteAnalysisData() { return asValue(completeTransforms()); }
// Unlike the complete data, this consumes what it returns: a second call gives only the transforms
// added since.
fnd::Value ComQuenlarFxHGFennickTracker::getProgressiveAnalysisData() { return asValue(takeProgressiveTransforms()); }

// ---- devices ----------------------------------------------------------------------------------

fnd::Array& ComQuenlarFxHGFennickTracker::devices() {
  // The list is allocated once and never destroyed, so references to it stay valid through process
  // shutdown. runAnalysis compares positions in this list with the library's device numbers, so
  // its order matters.
  static fnd::Array* list = [] {
    auto* a = new fnd::Array();
    a->reserve(10);
    return a;
  }();
  return *list;
}

fnd::Value ComQuenlarFxHGFennickTracker::defaultDevice() {
  for (const fnd::Value& d : devices())
    if (d["deviceStatus"].integerValue() == 2) return d;
  return {};
}

bool ComQuenlarFxHGFennickTracker::deviceExists(const fnd::Value& description) {
  const fnd::Value& name = description["deviceName"];
  const fnd::Value& display = description["deviceDisplayName"];
  // A description with neither name asks for no particular device and counts as existing.
  // Otherwise both names must match the same entry.
  if (name.isNull() && display.isNull()) return true;
  for (const fnd::Value& d : devices())
    if (d["deviceName"].isString() && d["deviceDisplayName"].isString() && d["deviceName"] == name &&
        d["deviceDisplayName"] == display)
      return true;
  return false;
}

// ---- homographies -----------------------------------------------------------------------------

bool ComQuenlarFxHGFennickTracker::normalizeHomography(Gan_Matrix33* h, fnd::Size size) {
  // Converts a homography from the library's normalised camera coordinates to pixels by computing
  // K * h * inverse(K), in place. On failure h is left unchanged.
  if (h == nullptr) return false;
  Gan_Camera camera{};
  if (vexaGetCamera(std::int32_t(size.width), std::int32_t(size.height), &camera) != VEXA_SUCCESS ||
      camera.type != GAN_LINEAR_CAMERA || camera.fx == 0 || camera.fy == 0)
    return false;
  // K has no centre offset, so the origin stays where the library has it. With fx = 1000, a
  // normalised x translation of 0.01 becomes 10 pixels.
  const Gan_Matrix33 K{camera.fx, 0, 0, 0, camera.fy, 0, 0, 0, 1};
  const Gan_Matrix33 Ki{1 / camera.fx, 0, 0, 0, 1 / camera.fy, 0, 0, 0, 1};
  const Gan_Matrix33 KH = gan_mat33_rmultm33_s(&K, h);
  *h = gan_mat33_rmultm33_s(&KH, &Ki);
  return true;
}

HGTransformPtr ComQuenlarFxHGFennickTracker::correctedTransformWithHomography(const Gan_Matrix33& homography,
                                                                             fnd::Size size, double vShift) {
  // Works on a copy, so the accumulated homography the caller keeps stays in the library's
  // coordinates and can be multiplied further.
  Gan_Matrix33 h = homography;
  if (!normalizeHomography(&h, size)) return nullptr;
  HGTransformPtr t = HGTrackerExtension::transformWithGanMatrix(h);
  // The order matters: the line shift is applied before the vertical flip, and only then does the
  // origin move by half the image size, from the centre to the corner that frame and mask
  // coordinates use.
  if (vShift != 0) t->translateXBy(0, vShift);
  t->flipVertically();
  t->moveOriginByX(-size.width / 2, -size.height / 2);
  return t;
}

// Keeps long products of homographies from overflowing or vanishing. Multiplying all nine elements
// by one factor does not change the mapping. With a bottom row summing to 1e-25, the matrix is
// scaled by 1e20 and the sum becomes 1e-5; sums between 1e-20 and 1e20 are left alone.
void ComQuenlarFxHGFennickTracker::rescaleMatrixIfNecessary(Gan_Matrix33* h) {
  if (h == nullptr) return;
  const double s = std::fabs(h->zx + h->zy + h->zz);
  double factor = 1;
  if (s < 1e-20)
    factor = 1e20;
  else if (s > 1e20)
    factor = 1e-20;
  else
    return;  // also a NaN
  double* a = &h->xx;
  for (int k = 0; k < 9; ++k) a[k] *= factor;
}

// ---- one library call -------------------------------------------------------------------------

int ComQuenlarFxHGFennickTracker::_trackFrameWithPrevImage(ComQuenlarFxHGImage* prev, ComQuenlarFxHGImage* prevMask,
                                                           ComQuenlarFxHGImage* next, ComQuenlarFxHGImage* nextMask,
                                                           Gan_Matrix33* homography,
                                                           const VexaTrackerParameters& parameters,
                                                           Vexa::MotionHeuristic* heuristic) {
  // Runs one library call and returns 1 for success or 4 for failure. On failure a given
  // homography is set to zero, so an old value cannot be mistaken for a result. The mask of the
  // next image is optional; the other three images are required.
  const Gan_Image* pG = prev ? prev->ganImage() : nullptr;
  const Gan_Image* nG = next ? next->ganImage() : nullptr;
  const Gan_Image* mG = prevMask ? prevMask->ganImage() : nullptr;
  const Gan_Image* nmG = nextMask ? nextMask->ganImage() : nullptr;
  if (pG == nullptr || nG == nullptr || mG == nullptr) {
    DXLOG("pG != nil && nG != nil && mG != nil failed");
    if (homography) *homography = kZero;
    return 4;
  }
  try {
    const VexaTrackerImages images{pG, mG, nG, nmG};
    const VexaTrackerSupportInfo support{VEXA_TEMPORARY_IMAGE_COUNT, tmpBuffers_.data(), nullptr};
    Gan_Matrix33 h = kZero;
    const VexaResult r = vexaTrackUsingPlanarModel(&images, &parameters, &support, &h, heuristic);
    // A success code with an all-zero matrix counts as a failure, since such a matrix maps nothing
    // and would wipe out the accumulated product.
    if (r != VEXA_SUCCESS || isZero(h)) {
      DXLOG("error: " + lastLibraryError());
      gan_err_report();
      return 4;
    }
    if (homography) *homography = h;
    return 1;
  } catch (const Vexa::TrackerError&) {
  } catch (const std::bad_alloc&) {
  }
  if (homography) *homography = kZero;
  return 4;
}

// ---- the run ----------------------------------------------------------------------------------

std::shared_ptr<ComQuenlarFxHGPixelBufferImage> ComQuenlarFxHGFennickTracker::_readNextHGImage() {
  // A null result has two meanings, the reader's end or a failure, and callers tell them apart by
  // the analysis status.
  AnalysisImageRef image = getNextImage();
  if (!image) return nullptr;
  auto wrapped = ComQuenlarFxHGPixelBufferImage::ganImageWithImage(image);
  if (!wrapped) {
    // A frame that cannot be converted ends the run as a failure, never as the end of the clip.
    fail(kTrackErrorStepFailed, false, "The frame could not be converted for tracking.");
  }
  return wrapped;
}

fnd::Error ComQuenlarFxHGFennickTracker::trackError(std::int64_t code, bool outsideFrame,
                                                    const std::string& reason) const {
  fnd::Dictionary info;
  if (outsideFrame) {
    info["errorTitle"] = "Track Shape has gone outside Frame";
    info[fnd::NSLocalizedDescriptionKey] =
        "This happens when the track shape goes too far outside of the frame. Please draw a new track shape inside "
        "the frame and continue tracking.\nPlease also check that the clip you're tracking is in the primary "
        "timeline.";
    info["errorUserHelpLink"] = kTrackShapeOutsideFrameHelpLink;
  } else {
    info["errorTitle"] = "Tracking stopped";
    info[fnd::NSLocalizedDescriptionKey] = "Please try redrawing the track shape and continue tracking.";
  }
  if (!reason.empty()) info[fnd::NSLocalizedFailureReasonErrorKey] = reason;
  return fnd::Error(className(), code, std::move(info));
}

void ComQuenlarFxHGFennickTracker::fail(std::int64_t code, bool outsideFrame, const std::string& reason) {
  setAnalysisStatus(kAnalysisStatusFailed);
  // Only the first error is kept, so a later consequence cannot hide the original cause. The
  // status becomes failed either way.
  if (!error()) setError(trackError(code, outsideFrame, reason));
}

void ComQuenlarFxHGFennickTracker::runAnalysis() {
  // Held for the whole run, so a second tracker in the same process waits here until the first has
  // released the library.
  std::lock_guard<std::mutex> library(trackerLibraryMutex());
  std::size_t deviceCount = 0;
  if (const VexaResult r = vexaGPUDevicesCount(&deviceCount); r != VEXA_SUCCESS)
    DXLOG_CODE("vexaGPUDevicesCount failed", r);
  // The chosen device is enabled before the library is initialised. A failure here is only logged.
  for (std::size_t j = 0; j < deviceCount; ++j)
    if (std::int64_t(j) == deviceIndex_)
      if (const VexaResult r = vexaEnableGPUDevice(j); r != VEXA_SUCCESS)
        DXLOG_CODE("vexaEnableGPUDevice / vexaDisableGPUDevice failed", r);
  const VexaResult init = vexaInitTracker(trackerThreadingCallbacks());
  if (init != VEXA_SUCCESS) DXLOG_CODE("Couldn't init tracker", init);
  // Standard exceptions are turned into a failed status here, so the release below is still
  // reached.
  try {
    run();
  } catch (const std::exception& e) {
    DXLOG(e.what());
    fail(kTrackErrorStepFailed, false, e.what());
  }
  // Release is paired with a successful initialisation only.
  if (init == VEXA_SUCCESS) vexaReleaseTracker();
}

void ComQuenlarFxHGFennickTracker::run() {
  // The run works from its own copy of the path, which stays unmapped: each step transforms this
  // original shape rather than the previous result.
  const NSBezierPath::Ref maskPath = initialMaskPath_ ? initialMaskPath_->copyPath() : nullptr;
  const int N = driftCompensation_;
  const bool heuristicOn = motionHeuristic_;
  const CMTimeRange range = videoReader()->actualReadRange();
  const std::int64_t start = sampleNumberAtMediaTime(range.start);
  const std::int64_t end = sampleNumberAtMediaTime(CMTimeRangeGetEnd(range));
  const std::int64_t count = end - start;
  if (count <= 0) {
    DXLOG("ref: " + std::to_string(start) + ", " + std::to_string(end));
    return;
  }
  // For field orders 1 and 2 each frame counts as two fields, so 10 frames give total = 20 and a
  // step of 0.5. The factor's sign says which way the fields are shifted, and 0 turns the shift
  // off.
  double step = 1, factor = 0;
  std::int64_t total = count;
  if (fieldOrder() == 2 || fieldOrder() == 1) {
    step = 0.5;
    factor = fieldOrder() == 2 ? -1 : 1;
    total = 2 * count;
  }
  if (analyzeBackward()) step = -step;

  // rel[j] maps frame j to frame j + 1, and acc[j] maps the first frame to frame j. rel is filled
  // at each tracked step, acc past its first entry only by driftBlock.
  std::vector<Gan_Matrix33> rel, acc;
  try {
    rel.assign(std::size_t(total) + 2, kZero);
    acc.assign(std::size_t(total) + 2, kZero);
  } catch (const std::bad_alloc&) {
    DXLOG("Couldn't alloc memory " + std::to_string(total));
    return;
  }

  std::shared_ptr<ComQuenlarFxHGImage> prev = _readNextHGImage();
  if (!prev) {
    // Reaching the end before the first frame is reported as a failure, while a status already set
    // by a failed read or conversion is kept.
    if (analysisStatus() == kAnalysisStatusNoMoreFrames)
      fail(kTrackErrorClipEndedEarly, false, "The clip has no frames in the tracked range.");
    return;
  }
  double first = double(sampleNumberAtMediaTime(prev->timeRange().start));
  // Going backward through fields, the later field of the frame comes first: from frame 100 the
  // sequence is 100.5, 100, 99.5.
  if (step < 0 && factor != 0) first += 0.5;
  const float firstKey = float(first);
  // The first frame is the reference for the other transforms, so it gets its transform without
  // tracking.
  addTransform(ComQuenlarFxHGTransform::transform(), firstKey);
  const int w = prev->width(), h = prev->height();
  const fnd::Size size{double(w), double(h)};
  if (trackQuality_ == 0) {
    params_.minPixelUsage = 0.1;
  } else if (trackQuality_ == 1) {
    // The product is formed in 64 bits before it is narrowed. Quality 1 lets the library derive
    // the usage from the pixel count, between the fixed 0.1 and 0.9 of the other two.
    vexaSuggestPixelUsage(std::int32_t(std::int64_t(w) * h), &params_.minPixelUsage);
  } else if (trackQuality_ == 2) {
    params_.minPixelUsage = 0.9;
  }

  // The running product from the first frame to the current one, used to place the mask at each
  // step.
  Gan_Matrix33 Hacc = kIdentity;
  acc[0] = kIdentity;
  // A mapped mask wider or higher than four times the frame ends the run; for a width of 1920 the
  // limit is 7680.
  const double maxMaskWidth = 4.0 * w, maxMaskHeight = 4.0 * h;
  const fnd::Rect frameRect{{0, 0}, {double(w), double(h)}};
  const fnd::Rect maskBounds = maskPath ? maskPath->bounds() : fnd::Rect{};
  const fnd::Point maskCentre{maskBounds.origin.x + maskBounds.size.width / 2,
                              maskBounds.origin.y + maskBounds.size.height / 2};
  std::shared_ptr<ComQuenlarFxHGImage> prevMask, keyImage, keyMask;
  std::vector<Vexa::MotionHeuristic> heuristics;
  TrackTransforms pending;
  bool outsideFrame = false;
  // k0 is the frame where the current drift block starts, and i is the number of steps completed,
  // so prev is the image of frame i.
  std::int64_t k0 = 0, i = 0;
  std::int64_t goodFrames = 0;  // frames 0 … goodFrames have their accumulated homography known

  // With first = 100 and step = -0.5, image 3 has the frame number 98.5.
  auto frameNumber = [&](std::int64_t j) { return double(j) * step + first; };
  // A line-doubled field sits half a line above or below its frame, so fields of the other parity
  // than the first are shifted by a line; measured from the first field, which keeps the identity,
  // fields of its own parity need no shift.
  auto parityShift = [&](double f) { return (2 * std::fmod(f, 1.0) - 0.5) * factor; };
  // With factor -1 and first = 100, field 100.5 gives -0.5 - 0.5 = -1, a shift of one line, and
  // field 101 gives 0.5 - 0.5 = 0.
  auto vShiftAt = [&](double f) { return parityShift(f) - parityShift(first); };
  auto centreOutside = [&](const HGTransformPtr& t) { return !frameRect.containsPoint(t->transformPoint(maskCentre)); };

  // Retracks the block k0 … e against its key frame (the image given is frame e) and queues the
  // corrected transforms of frames k0 + 1 … e. False when the library's correction failed.
  auto driftBlock = [&](std::int64_t e, ComQuenlarFxHGImage* imageE) -> bool {
    // Builds the block's entries from acc[k0], the last entry of the previous block, or the
    // identity for the first one.
    for (std::int64_t j = k0; j < e; ++j) {
      acc[std::size_t(j + 1)] = gan_mat33_rmultm33_s(&rel[std::size_t(j)], &acc[std::size_t(j)]);
      rescaleMatrixIfNecessary(&acc[std::size_t(j + 1)]);
    }
    Gan_Matrix33 keyInverse;
    Gan_Matrix33 E = acc[std::size_t(e)];
    // E is the motion from the key frame to frame e, with everything before the key frame divided
    // out. For k0 = 5 and e = 10 it equals the product of rel[5] to rel[9] up to scale. If acc[k0]
    // cannot be inverted, acc[e] serves as the estimate.
    if (gan_mat33_invert(&acc[std::size_t(k0)], &keyInverse)) E = gan_mat33_rmultm33_s(&acc[std::size_t(e)], &keyInverse);
    // A copy, so the tightened limits and the estimate do not leak into the next normal step.
    // motionEstimate points at the local E, which is valid only inside this call.
    VexaTrackerParameters retrack = params_;
    retrack.maxRotationAngle = 0;
    retrack.maxZoom = 0;
    retrack.maxMotion = VexaMaxMotion{0, 0};
    retrack.motionEstimate = &E;
    retrack.retracking = true;
    Gan_Matrix33 Hd = kZero;
    const int r = _trackFrameWithPrevImage(keyImage.get(), keyMask.get(), imageE, nullptr, &Hd, retrack, nullptr);
    Hacc = acc[std::size_t(e)];
    // A failed retrack does not end the run: the block then keeps its plain accumulated
    // homographies.
    if (r == 1) {
      try {
        if (vexaCompensateForDrift(acc.data(), unsigned(k0), unsigned(e), &Hd) != VEXA_SUCCESS) {
          gan_err_report();
          DXLOG("compensateForDrift failed");
          fail(kTrackErrorDriftFailed, outsideFrame, lastLibraryError());
          return false;
        }
      } catch (const Vexa::TrackerError&) {
        gan_err_report();
        setAnalysisStatus(kAnalysisStatusFailed);
      } catch (const std::bad_alloc&) {
        gan_err_report();
        setAnalysisStatus(kAnalysisStatusFailed);
      }
    }
    // Frame k0 is left out because it was queued with the previous block or is the first frame.
    // With N = 5 the blocks queue frames 1 to 5, then 6 to 10.
    for (std::int64_t j = k0 + 1; j <= e; ++j) {
      const double f = frameNumber(j);
      pending[float(f)] = correctedTransformWithHomography(acc[std::size_t(j)], size, vShiftAt(f));
    }
    // The next block begins on the frame this one ended on, the same frame that the main loop
    // takes as its new key image when i reaches a multiple of N.
    k0 = e;
    return true;
  };

  while (true) {
    std::shared_ptr<ComQuenlarFxHGImage> next;
    // The tables hold total + 2 frames; a reader that delivers more than total + 1 (the backward
    // host reader gives frames outside the range) is not read further.
    if (i < total) {
      next = _readNextHGImage();
    } else if (getNextImage()) {
      setAnalysisStatus(kAnalysisStatusNoMoreFrames);
    }  // else the reader's end, or its failure, is already the status
    if (next) {
      bool stepFailed = false;
      if (maskPath) {
        prevMask.reset();
        // The mask is placed without the line shift, because it has to fit the image as the
        // library sees it.
        HGTransformPtr t = correctedTransformWithHomography(Hacc, size, 0);
        NSBezierPath::Ref mapped = t ? t->transformBezierPath(maskPath.get()) : nullptr;
        if (!mapped) {
          fail(outsideFrame ? kTrackErrorMaskPathMissingOutside : kTrackErrorMaskPathMissing, outsideFrame);
          stepFailed = true;
        } else if (mapped->bounds().size.width > maxMaskWidth || mapped->bounds().size.height > maxMaskHeight) {
          fail(outsideFrame ? kTrackErrorMaskTooLargeOutside : kTrackErrorMaskTooLarge, outsideFrame);
          stepFailed = true;
        } else {
          prevMask = ComQuenlarFxHGMaskImage::initWithBezierPath(mapped, size);
        }
      } else if (!prevMask) {
        // Without a path a single mask made from the frame size is enough, so it is created once
        // and reused.
        prevMask = ComQuenlarFxHGMaskImage::initWithImageSize(size);
      }
      if (!stepFailed) {
        if (N > 0 && i % N == 0) {
          // With N = 5 the key images are frames 0, 5 and 10. Image and mask are held here because
          // driftBlock needs them N steps later.
          keyImage = prev;
          keyMask = prevMask;
        }
        Vexa::MotionHeuristic* heuristic = nullptr;
        if (heuristicOn) {
          // The pointer into the vector is valid only until the next push_back, so it must not be
          // kept beyond this step.
          heuristics.push_back(Vexa::MotionHeuristic{0, 0});
          heuristic = &heuristics.back();
        }
        Gan_Matrix33 H = kZero;
        const int r = _trackFrameWithPrevImage(prev.get(), prevMask.get(), next.get(), nullptr, &H, params_, heuristic);
        if (r == 1) {
          // The motion measured in this step sets the search limit for the next one.
          if (heuristic) vexaMotionHeuristicToMaxMotion(heuristic, &params_.maxMotion);
          // H goes on the left because it acts after the motion accumulated so far: the product
          // takes the first frame to frame i + 1.
          Hacc = gan_mat33_rmultm33_s(&H, &Hacc);
          rescaleMatrixIfNecessary(&Hacc);
          rel[std::size_t(i)] = H;
          goodFrames = i + 1;
          if (N <= 0) {
            const double f = frameNumber(i + 1);
            HGTransformPtr T = correctedTransformWithHomography(Hacc, size, vShiftAt(f));
            if (!T || !T->isValid()) {
              fail(outsideFrame ? kTrackErrorInvalidTransformOutside : kTrackErrorInvalidTransform, outsideFrame);
            } else if (!outsideFrame && centreOutside(T)) {
              // The transform that carries the centre out of the frame is still published before
              // the failure ends the run.
              addTransform(T, float(f));
              outsideFrame = true;
              fail(kTrackErrorCentreOutsideFrame, true);
            } else {
              addTransform(T, float(f));
            }
          } else if ((i + 1) - k0 == N) {
            // The result can be ignored because a failure is also recorded in the analysis status,
            // which the code below checks.
            driftBlock(i + 1, next.get());
          }
        } else {
          fail(outsideFrame ? kTrackErrorStepFailedOutside : kTrackErrorStepFailed, outsideFrame,
               "The tracker could not follow the shape from frame " + std::to_string(frameNumber(i)) + " to frame " +
                   std::to_string(frameNumber(i + 1)) + ": " + lastLibraryError());
        }
        // Release one pending transform per step.
        if (!pending.empty() && analysisStatus() == kAnalysisStatusRunning) {
          // The map is sorted by frame number, so a backward run takes from its end to keep the
          // tracking order: 99 before 98. A block of N transforms is used up over N steps, just as
          // the next block is ready.
          auto it = step > 0 ? pending.begin() : std::prev(pending.end());
          const HGTransformPtr T = it->second;
          if (!T || !T->isValid()) {
            fail(outsideFrame ? kTrackErrorInvalidDriftTransformOutside : kTrackErrorInvalidDriftTransform,
                 outsideFrame);
          } else {
            // In drift mode leaving the frame does not stop the run. It only selects the outside
            // variants of later errors.
            if (!outsideFrame && centreOutside(T)) outsideFrame = true;
            addTransform(T, it->first);
            pending.erase(it);
          }
        }
      }
      if (analysisStatus() == kAnalysisStatusRunning) {
        // Only a step that succeeded in full advances i and prev. After a failure prev is still
        // the image of frame i, which the last partial block relies on.
        setProgress(double(i + 1) / double(total));
        ++i;
        prev = next;
      }
    }

    // End check.
    if (isCancelled()) {
      // Cancelling takes priority over the other states and leaves without publishing the
      // transforms still pending.
      setAnalysisStatus(kAnalysisStatusCancelled);
      break;
    }
    const std::int32_t status = analysisStatus();
    if (status == kAnalysisStatusRunning) continue;
    if (status == kAnalysisStatusCancelled) break;
    // The first image takes no step, so a full run of 10 frames ends with i = 9. If the reader
    // stops after 7 frames, i is 6 and goodFrames is 6, and the message reads 7 of 10.
    if (status == kAnalysisStatusNoMoreFrames && i + 1 < total)
      fail(outsideFrame ? kTrackErrorClipEndedEarlyOutside : kTrackErrorClipEndedEarly, outsideFrame,
           "The clip ended after " + std::to_string(goodFrames + 1) + " of " + std::to_string(total) + " frames.");
    // The last, partial block: frames up to the last one tracked (never past a failed step).
    if (N > 0 && goodFrames > k0 && goodFrames == i && keyImage) driftBlock(goodFrames, prev.get());
    // Nothing will release these one by one any more, so they are published together, also after a
    // failure. addTransform skips null entries.
    for (const auto& [frame, T] : pending) addTransform(T, frame);
    pending.clear();
    break;
  }
}
