/*
 * Runs motion tracks for the document's shapes and keeps the result: transforms keyed by media
 * sample number, the run's properties and a mapper between samples and media times.
 * trackShapeMotion starts an analyser; its notifications and a 0.2 second poll feed
 * updateTrackingData until trackingFinishedWithState closes the run. Reads use a second, processed
 * map, rebuilt lazily from raw data and options. The recursive lock_ guards the track and the
 * analyser, while options, device and animation controller have their own mutexes. Calls that mark
 * the document dirty are made after lock_ is released.
 */
#include "maskeditor/ShapeTrackingController.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSNib.h"
#include "appkit/NSWorkspace.h"
#include "effect/BaseEffect.h"
#include "foundation/geometry.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "misc/Alert.h"
#include "maskeditor/ProjectObjects.h"
#include "misc/Log.h"
#include "misc/Utilities.h"
#include "parameters/BaseParameter.h"
#include "videoanalysis/FxVideoReader.h"
#include "videoanalysis/ParameterAnimationController.h"

namespace {

using Processing = ComQuenlarFxTrackTransformProcessing;
using Lock = std::lock_guard<std::recursive_mutex>;

// Media seconds of the document's seam as media times: a scale that holds the frame starts of
// the usual rates (24, 25, 30, 50, 60 and their 1000/1001 forms) exactly.
constexpr CMTimeScale kSecondsScale = 90000;

// Null transforms are left out, so a sample without a transform does not come back as an entry
// after a reload.
fnd::Value transformsAsValue(const TrackTransformMap& transforms) {
  fnd::Dictionary d;
  for (const auto& [k, t] : transforms)
    if (t) d[fnd::Key(k)] = fnd::Value(t);
  return fnd::Value(std::move(d));
}

// Entries that are not a transform under a number key are skipped: a record from elsewhere must
// not put anything else into the store.
TrackTransformMap transformsFromValue(const fnd::Value& v) {
  TrackTransformMap out;
  if (!v.isDictionary()) return out;
  for (const auto& [k, t] : *v.dictionary()) {
    // Objects in the record, their nine doubles in files and on the pasteboard.
    auto transform = t.data() ? ComQuenlarFxHGTransform::initWithData(*t.data()) : t.objectAs<ComQuenlarFxHGTransform>();
    // A key that is not finite has to be dropped: NaN compares false with everything and would
    // break the ordering that the map's lookups rely on.
    if (!k.isNumber() || !transform || !std::isfinite(k.number())) continue;
    out[float(k.number())] = transform;
  }
  return out;
}

// Rounds towards zero, which turns a field position into its whole sample: 12.5 becomes 12.
std::int64_t truncated(float f) { return std::int64_t(std::trunc(f)); }

namespace project = maskeditor::project;

// The effect's render time of a host frame: a rational time in hosts with rational times, where a
// frame number would be read as a pointer.
CMTime renderTimeOfFrame(ComQuenlarFxBaseEffect* e, double frame) {
  auto* timing = e->apiManager() ? e->apiManager()->apiFor<FxTimingAPI_v3>() : nullptr;
  // Starts out invalid so that a missing timing API, or a host that writes nothing, is noticed
  // below. In that case the time is built from the effect's own frame duration in seconds.
  CMTime duration = kCMTimeInvalid;
  // Points at duration, so the host's answer lands in that variable. With 1001/30000 as the frame
  // duration, frame 10 becomes 10010/30000.
  FxTime d = FxTimeWithCMTime(&duration);
  if (timing) timing->frameDuration(&d);
  if (!CMTIME_IS_NUMERIC(duration) || duration.value <= 0) return CMTimeMakeWithSeconds(frame * e->frameDurationSeconds(), 90000);
  return CMTimeMultiplyByFloat64(duration, frame);
}

CMTime mediaTimeOfHostFrame(ComQuenlarFxBaseEffect* e, double frame) {
  if (!ComQuenlarFxUtilities::usesRationalTimes(e->apiManager())) return e->mediaTimeForRenderTime(FxTimeWithFrame(frame));
  // Must stay a named variable, since the FxTime made from it refers to its address until the call
  // returns.
  CMTime t = renderTimeOfFrame(e, frame);
  return e->mediaTimeForRenderTime(FxTimeWithCMTime(&t));
}

// The effect's readers for track runs: the host's frames of the effect's input. The effect only
// decides on host frames (or on none), so other types have no reader here.
void installVideoReaders() {
  static std::once_flag once;
  // The factory is set for the effect class as a whole, and each controller's constructor comes
  // through here, so it is installed once per process.
  std::call_once(once, [] {
    ComQuenlarFxBaseEffect::setVideoReaderFactory(
        [](ComQuenlarFxBaseEffect* effect, std::uint64_t type, CMTime start, bool backward,
           std::string* error) -> std::shared_ptr<fnd::Object> {
          const std::string product = ComQuenlarFxBaseEffect::productNameForProduct(effect->currentProduct());
          // Error texts have the form "title#message", which reportError splits at the '#'.
          if (type != kVideoReaderTypeInternal) {
            if (error)
              *error = "Tracking unavailable#" + product + " cannot read clips with the " +
                       ComQuenlarFxVideoReader::titleForVideoReaderType(type) + " reader.";
            return nullptr;
          }
          auto reader = ComQuenlarFxFxVideoReader::readerForTrackingFromTime(effect, start, backward);
          if (!reader && error) *error = "Video reader failed#" + product + " could not read the frames of this clip.";
          return reader;
        });
  });
}

}  // namespace

ComQuenlarFxShapeTrackingController::ComQuenlarFxShapeTrackingController(ComQuenlarFxShapeManager* shapeManager)
    : ComQuenlarFxOSCMenu(kFirstPart), shapeManager_(shapeManager) {
  installVideoReaders();
  // Neutral values: with smoothing 0 and scale 1 the processed track equals the raw one, and
  // motion blur 0 means a single sample. readTrackingData replaces them key by key.
  trackingDataProcessingOptions_ = {{"trackTransformSmooth", fnd::Value(0.0)},
                                    {"trackTransformScale", fnd::Value(1.0)},
                                    {"trackTransformScaleOld", fnd::Value(1.0)},
                                    {"trackMotionBlur", fnd::Value(0)},
                                    {"trackShutterAngle", fnd::Value(360.0)}};
  // The member's present value is passed as the fallback, so a product without its own default
  // keeps what the class starts with.
  if (shapeManager_) {
    const ComQuenlarFxProductTraits t = shapeManager_->traits();
    using Rules = ComQuenlarFxShapeProductController;
    trackModel_ = Rules::defaultShapeTrackerPropertyForKey("trackModel", t).intValue(trackModel_);
    trackQuality_ = Rules::defaultShapeTrackerPropertyForKey("trackQuality", t).intValue(trackQuality_);
    driftCompensation_ = Rules::defaultShapeTrackerPropertyForKey("driftCompensation", t).intValue(driftCompensation_);
  }
  trackDevice_ = ComQuenlarFxHGFennickTracker::defaultDevice();
  setUpMenu();
}

ComQuenlarFxShapeTrackingController::~ComQuenlarFxShapeTrackingController() {
  // The options window's controls send their actions to the owner that goes with us.
  if (owner_) NSNib::releaseTopLevelObjectsForOwner(dialogOwner());
  // The timer and the observer go first. A notification sent by the cancel below would otherwise
  // reach an object that is already being destroyed.
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "checkTrackingProgress");
  if (observer_) fnd::NotificationCenter::defaultCenter().removeObserverToken(observer_);
  if (videoAnalyzer_) videoAnalyzer_->cancel();
}

// ---- sample mapping ------------------------------------------------------------------------------

CMTime ComQuenlarFxShapeTrackingController::mediaTimeAtSampleNumber(std::int64_t sample) {
  Lock g(lock_);
  // Without a mapper the zeroed time has no valid flag, so callers detect it with CMTIME_IS_VALID.
  // It is not time zero.
  return sampleTimeMapper_ ? sampleTimeMapper_->timeAtSampleNumber(sample) : CMTime{};
}

// Gives the sample that shows at t, or 0 without a mapper. For interlaced media and a set field
// order, times in the second half of a frame get another half, so both fields of sample 10 can
// have their own key, 10 and 10.5.
float ComQuenlarFxShapeTrackingController::sampleNumberAtMediaTime(CMTime t, bool interlaced) {
  Lock g(lock_);
  const float n = sampleTimeMapper_ ? float(sampleTimeMapper_->sampleNumberAtTime(t)) : 0.0f;
  const std::int64_t fieldOrder =
      trackingProperties_ && trackingProperties_->count("fieldOrder") ? trackingProperties_->at("fieldOrder").integerValue() : 0;
  if (!interlaced || fieldOrder == 0 || !sampleTimeMapper_) return n;
  const CMTime t0 = mediaTimeAtSampleNumber(std::int64_t(n)), prev = mediaTimeAtSampleNumber(std::int64_t(n) - 1),
               next = mediaTimeAtSampleNumber(std::int64_t(n) + 1);
  const double d = CMTimeGetSeconds(CMTimeSubtract(t, t0));
  // Used when neither neighbouring sample has a valid time. Otherwise the frame length is the
  // distance to the next sample or, at the end of the media, to the previous one.
  double f = 0.04;
  if (CMTIME_IS_VALID(t0)) {
    if (CMTIME_IS_VALID(next)) f = CMTimeGetSeconds(CMTimeSubtract(next, t0));
    else if (CMTIME_IS_VALID(prev)) f = CMTimeGetSeconds(CMTimeSubtract(t0, prev));
  }
  // With sample 10 at 0.40 s and 0.04 s frames, t = 0.425 s gives d = 0.025, which is at least
  // 0.02, so the answer is 10.5. At 0.41 s it is 10.
  return d >= 0.5 * f ? n + 0.5f : n;
}

TrackTransformMap ComQuenlarFxShapeTrackingController::transformsFromTrackData(const fnd::Value& transforms) {
  return transformsFromValue(transforms);
}

// Finds the media samples that one host frame covers, as first sample and count, from the media
// times of this frame and the next. A 25 fps host over 50 fps media shows frame 10 from 0.40 to
// 0.44 s, samples 20 and 22, so the result is {20, 2}. A count of 0 means no sample, and callers
// return early on it.
std::pair<std::int64_t, std::int64_t> ComQuenlarFxShapeTrackingController::mediaSampleRange(double hostFrame) {
  CMTime ta{}, tb{};
  if (mediaTimeForHostFrame_) {
    ta = mediaTimeForHostFrame_(hostFrame);
    tb = mediaTimeForHostFrame_(hostFrame + 1.0);
  } else if (ComQuenlarFxBaseEffect* e = shapeManager_ ? shapeManager_->effect() : nullptr) {
    ta = mediaTimeOfHostFrame(e, hostFrame);
    tb = mediaTimeOfHostFrame(e, hostFrame + 1.0);
  }
  const std::int64_t a = truncated(sampleNumberAtMediaTime(ta, false));
  const std::int64_t b = truncated(sampleNumberAtMediaTime(tb, true));
  std::int64_t location, end;
  if (a >= 0) {
    location = a;
    // When both ends fall on the same sample, as in slow motion, the frame still covers that one
    // sample: a = 5 and b = 5 give {5, 1}.
    end = (b >= 0 && b != a) ? b : a + 1;
  } else {
    // The frame starts before the media, so it counts from sample 0: a = -1 and b = 3 give {0, 3},
    // while -1 and -1 give {0, 0}.
    location = 0;
    end = std::max<std::int64_t>(b, 0);
  }
  return {location, std::max<std::int64_t>(end - location, 0)};
}

std::optional<std::vector<float>> ComQuenlarFxShapeTrackingController::getTrackRangesFromTransforms(
    const TrackTransformMap& transforms, const fnd::Dictionary* trackingProperties) {
  return Processing::getTrackRangesFromTransforms(transforms, trackingProperties);
}

// The caller holds lock_. The ranges are derived from the transforms and the run's properties, so
// they must be rebuilt whenever either changes. Without a track there are none.
void ComQuenlarFxShapeTrackingController::rebuildRangesLocked() {
  trackRanges_ = trackingTransforms_ ? getTrackRangesFromTransforms(
                                           *trackingTransforms_, trackingProperties_ ? &*trackingProperties_ : nullptr)
                                     : std::nullopt;
}

// Call this with lock_ held after changing the raw track. It makes the next read rebuild the
// processed map and brings the ranges back in line.
void ComQuenlarFxShapeTrackingController::markChangedLocked() {
  mustUpdateProcessedTrackingTransforms_ = true;
  rebuildRangesLocked();
}

// ---- queries and changes -------------------------------------------------------------------------

bool ComQuenlarFxShapeTrackingController::hasTrackingData() {
  // An empty map, as a fresh track leaves it before its first results, counts as no data.
  Lock g(lock_);
  return trackingTransforms_ && !trackingTransforms_->empty();
}

// Returns true when the frame holds a tracked sample itself. Otherwise it returns false and uses
// the flag to say whether the frame lies in a gap between two tracked ranges, where a transform
// can be interpolated.
bool ComQuenlarFxShapeTrackingController::hasAnyTrackTransformationAtTime(double hostFrame, bool* interpolated) {
  if (interpolated) *interpolated = false;
  // Asked before lock_ is taken, because the mapping calls into the effect.
  const auto [location, length] = mediaSampleRange(hostFrame);
  Lock g(lock_);
  if (!trackRanges_ || trackRanges_->empty() || !trackingTransforms_ || length == 0) return false;
  const std::int64_t end = location + length;
  // Steps of a half also find second-field keys: {20, 2} tries 20, 20.5, 21 and 21.5. Halves are
  // exact in a float of this size, so looking keys up by equality works.
  for (double k = double(location); k < double(end); k += 0.5)
    if (trackingTransforms_->count(float(k))) return true;
  // A flat list of pairs, start then end. With {0, 10, 20, 30} and the frame {15, 1}, the end 10
  // lies before and the start 20 lies after, so the frame counts as interpolated.
  const std::vector<float>& r = *trackRanges_;
  bool before = false, after = false;
  for (std::size_t i = r.size(); i >= 2; i -= 2)
    if (r[i - 1] < float(end - 1)) {
      before = true;
      break;
    }
  for (std::size_t i = 0; i + 1 < r.size(); i += 2)
    if (r[i] > float(location)) {
      after = true;
      break;
    }
  if (interpolated) *interpolated = before && after;
  return false;
}

bool ComQuenlarFxShapeTrackingController::hasAnyTrackTransformationForwardAtTime(double hostFrame) {
  const auto [location, length] = mediaSampleRange(hostFrame);
  Lock g(lock_);
  if (length == 0 || !trackingTransforms_ || trackingTransforms_->empty() || !trackRanges_ || trackRanges_->empty())
    return false;
  // The map is sorted, so its last key alone tells whether anything tracked follows. The backward
  // query looks at the first key in the same way.
  return trackingTransforms_->rbegin()->first >= float(location + 1);
}

bool ComQuenlarFxShapeTrackingController::hasAnyTrackTransformationBackwardAtTime(double hostFrame) {
  const auto [location, length] = mediaSampleRange(hostFrame);
  Lock g(lock_);
  if (length == 0 || !trackingTransforms_ || trackingTransforms_->empty() || !trackRanges_ || trackRanges_->empty())
    return false;
  return trackingTransforms_->begin()->first < float(location + length - 1);
}

// Merges the given samples into the track, replacing entries with the same key. With
// removeOldTracks the track is emptied first, so an empty map and true clear it, which is how
// trackShapeMotion begins a fresh track. A null map changes nothing.
void ComQuenlarFxShapeTrackingController::setTrackTransforms(const TrackTransformMap* transforms, bool removeOldTracks) {
  if (!transforms) return;
  {
    Lock g(lock_);
    if (removeOldTracks || !trackingTransforms_) trackingTransforms_ = TrackTransformMap{};
    for (const auto& [k, t] : *transforms) (*trackingTransforms_)[k] = t;
    markChangedLocked();
  }
  // Called after lock_ is released, because it goes into the document, whose lock must not be
  // taken inside this one.
  setDirty();
}

// Changes the transform objects in place, not copies of them, so run it on a set of results once,
// before they join the track.
TrackTransformMap& ComQuenlarFxShapeTrackingController::correctTransforms(TrackTransformMap& transforms,
                                                                          const ComQuenlarFxHGTransform* t) {
  if (t)
    for (auto& [k, transform] : transforms)
      if (transform) transform->prependTransform(t);
  return transforms;
}

bool ComQuenlarFxShapeTrackingController::removeTrackTransformationsAtHostFrame(double hostFrame) {
  const auto [location, length] = mediaSampleRange(hostFrame);
  bool removed = false;
  {
    Lock g(lock_);
    if (!trackingTransforms_ || !trackRanges_ || trackRanges_->empty() || length == 0) return false;
    // The erase stands on the left of the || so that it runs for each step. The other way round,
    // the first hit would stop any further erasing.
    for (double k = double(location); k < double(location + length); k += 0.5)
      removed = trackingTransforms_->erase(float(k)) > 0 || removed;
    if (removed) markChangedLocked();
  }
  if (removed) {
    setDirty();
    // Keyframes are brought in line after lock_ is released, and over the whole time, since
    // removing samples also changes the interpolation around them.
    synchronizeAnimationAllTime(true);
  }
  return removed;
}

void ComQuenlarFxShapeTrackingController::deleteTrackDataAtCurrentTime() {
  removeTrackTransformationsAtHostFrame(currentHostFrame());
}

void ComQuenlarFxShapeTrackingController::deleteTrackDataForwardFromCurrentTime() {
  const auto [location, length] = mediaSampleRange(currentHostFrame());
  bool removed = false;
  {
    Lock g(lock_);
    if (!trackingTransforms_ || !trackRanges_ || trackRanges_->empty() || length == 0) return;
    // The current frame's samples go too: for {20, 2} everything from key 20 on is erased.
    auto from = trackingTransforms_->lower_bound(float(location));
    removed = from != trackingTransforms_->end();
    trackingTransforms_->erase(from, trackingTransforms_->end());
    if (removed) markChangedLocked();
  }
  if (removed) {
    setDirty();
    synchronizeAnimationAllTime(true);
  }
}

void ComQuenlarFxShapeTrackingController::deleteTrackDataBackwardFromCurrentTime() {
  const auto [location, length] = mediaSampleRange(currentHostFrame());
  bool removed = false;
  {
    Lock g(lock_);
    if (!trackingTransforms_ || !trackRanges_ || trackRanges_->empty() || length == 0) return;
    // Again the current frame is included: for {20, 2} the keys below 22 go, 21.5 among them, and
    // 22 stays.
    auto to = trackingTransforms_->lower_bound(float(location + length));
    removed = to != trackingTransforms_->begin();
    trackingTransforms_->erase(trackingTransforms_->begin(), to);
    if (removed) markChangedLocked();
  }
  if (removed) {
    setDirty();
    synchronizeAnimationAllTime(true);
  }
}

// Forgets the whole track including the sample mapper and updates the keyframes at once.
// clearTrackingData keeps the mapper and leaves the keyframes alone.
void ComQuenlarFxShapeTrackingController::deleteAllTrackData() {
  {
    Lock g(lock_);
    trackingTransforms_.reset();
    trackRanges_.reset();
    trackingProperties_.reset();
    sampleTimeMapper_.reset();
    mustUpdateProcessedTrackingTransforms_ = true;
  }
  synchronizeAnimationAllTime(true);
  setDirty();
}

void ComQuenlarFxShapeTrackingController::clearTrackingData() {
  {
    Lock g(lock_);
    trackingTransforms_.reset();
    trackRanges_.reset();
    trackingProperties_.reset();
    mustUpdateProcessedTrackingTransforms_ = true;
  }
  setDirty();
}

// Copies the map, so a caller can walk it without the lock, but the entries still point at the
// stored transforms. Copy a transform before changing it.
TrackTransformMap ComQuenlarFxShapeTrackingController::trackTransforms() {
  Lock g(lock_);
  return trackingTransforms_ ? *trackingTransforms_ : TrackTransformMap{};
}

std::optional<std::vector<float>> ComQuenlarFxShapeTrackingController::trackRanges() {
  Lock g(lock_);
  return trackRanges_;
}

fnd::Dictionary ComQuenlarFxShapeTrackingController::trackingProperties() {
  Lock g(lock_);
  return trackingProperties_ ? *trackingProperties_ : fnd::Dictionary{};
}

SampleTimeMapperRef ComQuenlarFxShapeTrackingController::sampleTimeMapper() {
  Lock g(lock_);
  return sampleTimeMapper_;
}

fnd::Value ComQuenlarFxShapeTrackingController::trackDevice() {
  // A mutex of its own, taken inside lock_ by trackingData. Code that holds it must not take
  // lock_.
  std::lock_guard<std::mutex> g(deviceLock_);
  return trackDevice_;
}

void ComQuenlarFxShapeTrackingController::setTrackDevice(const fnd::Value& device) {
  std::lock_guard<std::mutex> g(deviceLock_);
  trackDevice_ = device;
}

// ---- persisted form ------------------------------------------------------------------------------

fnd::Value ComQuenlarFxShapeTrackingController::trackingData() {
  fnd::Dictionary d;
  {
    Lock g(lock_);
    // Always written, empty without a track: a reload must forget a track deleted since.
    d["trackTransformations"] = transformsAsValue(trackingTransforms_ ? *trackingTransforms_ : TrackTransformMap{});
    d["applyTransform"] = fnd::Value(applyTransformation_);
    d["trackModel"] = fnd::Value(trackModel_);
    d["trackQuality"] = fnd::Value(trackQuality_);
    d["driftCompensation"] = fnd::Value(driftCompensation_);
    // A device that is not set is written as the default one, and the key is left out when there
    // is no default either.
    fnd::Value device = trackDevice();
    if (device.isNull()) device = ComQuenlarFxHGFennickTracker::defaultDevice();
    if (!device.isNull()) d["trackDevice"] = device;
    if (trackingProperties_) d["trackProperties"] = fnd::Value(*trackingProperties_);
    if (sampleTimeMapper_) d["sampleTimeMapper"] = fnd::Value(std::static_pointer_cast<fnd::Object>(sampleTimeMapper_));
  }
  // Taken after lock_ has been given up. Code holding optionsLock_ does not go on to take lock_,
  // see setProcessingOption.
  std::lock_guard<std::mutex> o(optionsLock_);
  d["trackDataProcessOptions"] = fnd::Value(trackingDataProcessingOptions_);
  return fnd::Value(std::move(d));
}

void ComQuenlarFxShapeTrackingController::readTrackingData(const fnd::Value& data) {
  // From the first load on, keyframes follow changes of the shapes and the clip's range.
  parameterAnimationController();
  if (!data.isDictionary()) return;
  const fnd::Dictionary& d = *data.dictionary();
  auto get = [&](const char* k) -> fnd::Value {
    auto it = d.find(k);
    return it == d.end() ? fnd::Value() : it->second;
  };
  {
    std::lock_guard<std::mutex> o(optionsLock_);
    // Merged key by key, so an option that the record lacks keeps the value it had, such as a
    // default from the constructor.
    if (fnd::Value v = get("trackDataProcessOptions"); v.isDictionary())
      for (const auto& [k, value] : *v.dictionary()) trackingDataProcessingOptions_[k] = value;
  }
  setTrackDevice(get("trackDevice").isNull() ? ComQuenlarFxHGFennickTracker::defaultDevice() : get("trackDevice"));
  Lock g(lock_);
  // The record is the whole track: what it lacks is gone, never kept from before.
  if (fnd::Value v = get("trackProperties"); v.isDictionary()) trackingProperties_ = *v.dictionary();
  else trackingProperties_.reset();
  // The switch, the model and the quality keep their present values when the record lacks them,
  // while a missing drift compensation becomes 0.
  if (fnd::Value v = get("applyTransform"); !v.isNull()) applyTransformation_ = v.boolValue();
  if (fnd::Value v = get("trackModel"); !v.isNull()) trackModel_ = v.intValue();
  if (fnd::Value v = get("trackQuality"); !v.isNull()) trackQuality_ = v.intValue();
  driftCompensation_ = get("driftCompensation").intValue(0);
  if (fnd::Value v = get("trackTransformations"); v.isDictionary()) trackingTransforms_ = transformsFromValue(v);
  else trackingTransforms_.reset();
  // A mapper object in the record wins. Otherwise one is built from the table of display times and
  // the time scale in the properties, which is why the properties are read before this point.
  if (auto mapper = get("sampleTimeMapper").objectAs<ComQuenlarFxSampleTimeMapper>()) {
    sampleTimeMapper_ = mapper;
  } else if (trackingProperties_ && trackingProperties_->count("mediaDisplayTimeTable") &&
             trackingProperties_->count("mediaTimeScale")) {
    std::vector<std::int64_t> values;
    const fnd::Value& table = trackingProperties_->at("mediaDisplayTimeTable");
    if (table.isArray())
      for (const fnd::Value& v : *table.array()) values.push_back(v.integerValue());
    if (auto m = ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues(
            values, trackingProperties_->at("mediaTimeScale").intValue()))
      sampleTimeMapper_ = m;
  }
  // Loading is not an edit: no dirty marking, so a host undo is not answered by a save.
  markChangedLocked();
}

// ---- reading transforms --------------------------------------------------------------------------

fnd::Dictionary ComQuenlarFxShapeTrackingController::processingOptions() {
  std::lock_guard<std::mutex> o(optionsLock_);
  return trackingDataProcessingOptions_;
}

void ComQuenlarFxShapeTrackingController::setProcessingOption(const std::string& key, const fnd::Value& value) {
  {
    // Released before lock_ is taken. interpolatedTransformAtFrame holds lock_ while optionsLock_
    // is taken further down, so nesting them the other way round here could deadlock two threads.
    // A null value removes the option, and readers then use their fallbacks.
    std::lock_guard<std::mutex> o(optionsLock_);
    if (value.isNull()) trackingDataProcessingOptions_.erase(key);
    else trackingDataProcessingOptions_[key] = value;
  }
  Lock g(lock_);
  mustUpdateProcessedTrackingTransforms_ = true;
}

void ComQuenlarFxShapeTrackingController::setApplyTransformation(bool apply) {
  // The processed map does not depend on this switch, which trackTransformAtMediaTime tests on
  // each call, so no rebuild is requested.
  Lock g(lock_);
  applyTransformation_ = apply;
}

TrackTransformMap ComQuenlarFxShapeTrackingController::scaledTrackTransforms() {
  Lock g(lock_);
  return scaledTrackTransforms_ ? *scaledTrackTransforms_ : TrackTransformMap{};
}

int ComQuenlarFxShapeTrackingController::motionBlurSamples() {
  std::lock_guard<std::mutex> o(optionsLock_);
  auto it = trackingDataProcessingOptions_.find("trackMotionBlur");
  const std::int64_t choice = it == trackingDataProcessingOptions_.end() ? 0 : it->second.integerValue();
  // The stored choice is a menu position: 1, 2 and 3 mean 4, 8 and 16 samples, and anything else
  // means one sample, which is no blur.
  return choice == 1 ? 4 : choice == 2 ? 8 : choice == 3 ? 16 : 1;
}

double ComQuenlarFxShapeTrackingController::shutterAngle() {
  std::lock_guard<std::mutex> o(optionsLock_);
  auto it = trackingDataProcessingOptions_.find("trackShutterAngle");
  return it == trackingDataProcessingOptions_.end() ? 0.0 : it->second.doubleValue();
}

// Looks a sample up in the processed track and first rebuilds that track if the raw data or an
// option has changed. The order is rescale, then smooth. Keys must match exactly, so a sample that
// was not tracked gives null.
HGTransformPtr ComQuenlarFxShapeTrackingController::trackTransformAtFrame(float frame) {
  // Copied before lock_ is taken, so the rebuild works with one consistent set of options even if
  // another thread changes them meanwhile.
  const fnd::Dictionary options = processingOptions();
  auto option = [&](const char* k) -> const fnd::Value* {
    auto it = options.find(k);
    return it == options.end() ? nullptr : &it->second;
  };
  Lock g(lock_);
  if (!processedTrackingTransforms_ || mustUpdateProcessedTrackingTransforms_) {
    const double smooth = option("trackTransformSmooth") ? option("trackTransformSmooth")->doubleValue() : 0.0;
    TrackTransformMap source = trackingTransforms_ ? *trackingTransforms_ : TrackTransformMap{};
    // While a run is going on the raw track is used, without scaling and smoothing.
    // trackingFinishedWithState sets the rebuild flag, and both then take effect on the finished
    // track.
    const bool running = bool(videoAnalyzer_);
    const fnd::Value* scale = option("trackTransformScale");
    if (scale && scale->doubleValue() != 1.0 && !running) {
      const double k = scale->doubleValue();
      // The reference frame is the one that should stay put while the rest is rescaled. Its target
      // is a stored reference transform or, without one, its own transform f0.
      const float refFrame = option("trackTransformScaleRefFrame") ? option("trackTransformScaleRefFrame")->floatValue() : 0.0f;
      auto f0It = source.find(refFrame);
      HGTransformPtr f0 = f0It == source.end() ? nullptr : f0It->second;
      HGTransformPtr refT = option("trackTransformScaleRefTransform")
                                ? option("trackTransformScaleRefTransform")->objectAs<ComQuenlarFxHGTransform>()
                                : f0;
      // Without a tracked sample at the reference frame there is nothing to hold in place, and the
      // track stays unscaled.
      if (refT && f0) {
        // Rescaling f0 alone shows where scaling would carry the reference. A undoes that and then
        // applies refT: if the rescaled reference were a shift of 20 and refT a shift of 10, A
        // would be a shift of -10.
        const TrackTransformMap r0 = Processing::rescaleTrackingTransforms({{0.0f, f0}}, k, nullptr);
        // A negative scale rescales to nothing: the processed track is then empty.
        HGTransformPtr A = r0.empty() ? nullptr : r0.begin()->second->copyTransform();
        // A transform without an inverse gives no correction, and the track is then rescaled
        // without one.
        if (A && A->invert()) A->appendTransform(refT.get());
        else A.reset();
        source = Processing::rescaleTrackingTransforms(source, k, A.get());
        scaledTrackTransforms_ = source;
      }
    } else {
      scaledTrackTransforms_.reset();
    }
    if (smooth != 0 && !running) {
      // Used when the host offers no timing API or reports a rate that is not positive. Otherwise
      // the rate is a fraction such as 30000 / 1001, about 29.97.
      double fps = 25.0;
      if (auto* timing = shapeManager_ && shapeManager_->apiManager() ? shapeManager_->apiManager()->apiFor<FxTimingAPI>()
                                                                       : nullptr) {
        ComQuenlarFxBaseEffect* e = shapeManager_->effect();
        FxPlugIn* plugIn = e ? e->plugIn() : nullptr;
        const double num = timing->timelineFpsNumeratorForEffect(plugIn),
                     den = timing->timelineFpsDenominatorForEffect(plugIn);
        if (num > 0 && den > 0) fps = num / den;
      }
      // The width is half a second of timeline frames for each unit of smoothing: at 30 fps a
      // setting of 2 gives 30 * 0.5 * 2 = 30.
      source = Processing::smoothTrackingTransforms(source, fps * 0.5 * smooth,
                                                    trackingProperties_ ? &*trackingProperties_ : nullptr);
    }
    processedTrackingTransforms_ = std::move(source);
    mustUpdateProcessedTrackingTransforms_ = false;
  }
  auto it = processedTrackingTransforms_->find(frame);
  // Hands out a copy, because trackTransformAtMediaTime goes on to modify what it receives, and
  // that would otherwise change the cached track.
  return it == processedTrackingTransforms_->end() || !it->second ? nullptr : it->second->copyTransform();
}

HGTransformPtr ComQuenlarFxShapeTrackingController::interpolatedTransformAtFrame(float frame, bool* interpolated) {
  // Held across both steps, so the processed map and the ranges used for interpolation belong to
  // the same track. The nested call takes the lock again, which needs the recursive mutex.
  Lock g(lock_);
  // An exact hit leaves *interpolated untouched, so a caller that passes the flag should set it
  // beforehand.
  if (HGTransformPtr t = trackTransformAtFrame(frame)) return t;
  // trackTransformAtFrame left the processed track current.
  if (!trackRanges_ || !processedTrackingTransforms_) return nullptr;
  return Processing::interpolatedTransformAtFrame(*processedTrackingTransforms_, *trackRanges_, frame, interpolated);
}

// Asks the host's clip for its built-in effects. An effect that is off, or does not report
// "enabled", counts as not applied.
bool ComQuenlarFxShapeTrackingController::hasIntrinsicEffectApplied(const std::string& className) {
  if (className.empty() || !shapeManager_) return false;
  const fnd::Value list = project::message(project::anchoredObjectForTracking(shapeManager_->effect()), "intrinsicEffects");
  if (!list.isArray()) return false;
  for (const fnd::Value& v : *list.array()) {
    auto e = v.objectAs<FxHostObject>();
    if (e && e->className() == className && project::message(e, "enabled").boolValue(false)) return true;
  }
  return false;
}

void ComQuenlarFxShapeTrackingController::showWarningOnce(bool* shown, const std::string& text) {
  {
    // The flag is tested and set in one locked step, so of several renders that meet the same
    // problem at once just one shows the alert.
    Lock g(lock_);
    if (*shown) return;
    *shown = true;
  }
  // Never from inside a read: renders must not wait for a person, so the alert runs later on the
  // main thread.
  fnd::RunLoop::main().performOnMainThread(
      [text] {
        ComQuenlarFxAlert::alertWithMessageText("Pathmo / Kerfon with Fennick Tracking", "OK", "", "", text)->runModal();
      },
      false);
}

// The transform that renders use at a media time, or null when there is no track, the track is
// switched off or the time has no sample. With corrected set, the result is expressed in units of
// the image height instead of pixels.
HGTransformPtr ComQuenlarFxShapeTrackingController::trackTransformAtMediaTime(CMTime t, bool corrected) {
  HGTransformPtr T;
  {
    Lock g(lock_);
    // Tested in a block of its own, so lock_ is free again when the document is asked below
    // whether it is drawing.
    if (!trackingTransforms_ || !applyTransformation_ || !trackRanges_ || trackRanges_->empty()) return nullptr;
  }
  const bool drawing = shapeManager_ && shapeManager_->isDrawingToOSC();
  if (t.timescale <= 0 && drawing)
    showWarningOnce(&hasShownProxyWarning_,
                    "can't process this video. Please make sure playback is set to 'Original or Optimized Media' in "
                    "preferences. See the documentation for more information.");
  {
    Lock g(lock_);
    // Stands in for the image height when the run's properties do not name the bounds.
    double h = 720;
    if (trackingProperties_ && trackingProperties_->count("displayBounds"))
      h = fnd::rectFromString(trackingProperties_->at("displayBounds").stringValue()).size.height;
    else
      DXLOG("display bounds not specified");
    const float s = sampleNumberAtMediaTime(t, true);
    // -1 is the mapper's answer for a time outside its samples.
    if (s == -1.0f) return nullptr;
    T = interpolatedTransformAtFrame(s);
    // The point is scaled up to pixels, moved by the track and scaled down again, so rotation
    // stays as it is and shifts are divided by h: with h = 1080 a shift of 108 pixels becomes 0.1.
    // The same scale object is inverted and used again for the other side.
    if (T && corrected && h > 0) {
      auto scale = ComQuenlarFxHGTransform::transform();
      scale->scaleXBy(1.0 / h, 1.0 / h);
      T->appendTransform(scale.get());
      scale->invert();
      T->prependTransform(scale.get());
    }
  }
  if (drawing && (hasIntrinsicEffectApplied("FFStabilizationEffect") || hasIntrinsicEffectApplied("FFRollingShutterEffect")))
    showWarningOnce(&hasShownIntrinsicEffectWarning_,
                    "does not work with FCP X's built in stabilizer and rolling shutter correction. Please read the "
                    "tracker documentation for more information.");
  return T;
}

HGTransformPtr ComQuenlarFxShapeTrackingController::trackTransformAtMediaTime(double mediaSeconds, bool corrected) {
  // One frame at 30000/1001 fps is 3003 units of this scale.
  return trackTransformAtMediaTime(CMTimeMakeWithSeconds(mediaSeconds, kSecondsScale), corrected);
}

double ComQuenlarFxShapeTrackingController::sampleNumberAtMediaTime(double mediaSeconds, bool interlaced) {
  return sampleNumberAtMediaTime(CMTimeMakeWithSeconds(mediaSeconds, kSecondsScale), interlaced);
}

std::optional<double> ComQuenlarFxShapeTrackingController::mediaTimeAtSampleNumber(double sample) {
  // The floor turns a field position into its frame, so 10.5 gives the time of sample 10. A sample
  // without a valid time gives no value.
  const CMTime t = mediaTimeAtSampleNumber(std::int64_t(std::floor(sample)));
  if (!CMTIME_IS_VALID(t)) return std::nullopt;
  return CMTimeGetSeconds(t);
}

// ---- helpers -------------------------------------------------------------------------------------

void ComQuenlarFxShapeTrackingController::setDirty() {
  if (shapeManager_) shapeManager_->setDirty();
}

double ComQuenlarFxShapeTrackingController::currentHostFrame() const {
  return shapeManager_ ? shapeManager_->currentFrame() : 0.0;
}

std::shared_ptr<ComQuenlarFxParameterAnimationController> ComQuenlarFxShapeTrackingController::parameterAnimationController() {
  std::lock_guard<std::mutex> g(animationLock_);
  // Once decided, the answer stays, even if it is null because the effect has nothing to animate.
  if (animationDecided_ || !shapeManager_) return parameterAnimationController_;
  // Made once the document is shared and its effect is known: the effect's parameters decide.
  ComQuenlarFxBaseEffect* e = shapeManager_->effect();
  auto document = std::dynamic_pointer_cast<ComQuenlarFxShapeManager>(shapeManager_->weak_from_this().lock());
  // Not decided yet: before a shared pointer owns the document, or before it has an effect, a
  // later call tries again.
  if (!e || !document) return nullptr;
  animationDecided_ = true;
  const auto params = e->parameters();
  if (ComQuenlarFxUtilities::usesRationalTimes(e->apiManager()) &&
      ComQuenlarFxParameterAnimationController::hasParametersToAnimate(params))
    parameterAnimationController_ = ComQuenlarFxParameterAnimationController::initWithShapeManager(document, params);
  return parameterAnimationController_;
}

void ComQuenlarFxShapeTrackingController::synchronizeAnimationAllTime(bool immediate) {
  if (auto animation = parameterAnimationController())
    animation->synchronizeAnimationInTimeRange(
        CMTimeRangeFromTimeToTime(kCMTimeNegativeInfinity, kCMTimePositiveInfinity), immediate);
}

// ---- running a track -----------------------------------------------------------------------------

std::string ComQuenlarFxShapeTrackingController::productTitle(const std::string& product) {
  if (product == "HJOZ") return "Quibra";
  if (product == "QVRA") return "Kerfon";
  if (product == "WBLE") return "Pathmo";
  if (product == "FUPO") return "Davor Irizudu";
  return "Pathmo / Kerfon";
}

// The text before the first '#' becomes the alert's title and the rest its message: "Video reader
// failed#No frames" shows "Video reader failed" above "No frames". Without a '#' the whole text is
// the title.
void ComQuenlarFxShapeTrackingController::reportError(const std::string& text) {
  DXLOG("'" + text + "' in " + __FILE__ + " line " + std::to_string(__LINE__));
  const std::size_t hash = text.find('#');
  reportErrorAlert(text.substr(0, hash), "Ok", hash == std::string::npos ? "" : text.substr(hash + 1));
}

// Alerts run on the main thread without the caller waiting for them.
void ComQuenlarFxShapeTrackingController::reportErrorAlert(const std::string& title, const std::string& button,
                                                           const std::string& text) {
  fnd::RunLoop::main().performOnMainThread(
      [title, button, text] { ComQuenlarFxAlert::alertWithMessageText(title, button, "", "", text)->runModal(); },
      false);
}

bool ComQuenlarFxShapeTrackingController::isTracking() {
  Lock g(lock_);
  return bool(videoAnalyzer_);
}

void ComQuenlarFxShapeTrackingController::cancelTracking() {
  // This just asks the run to stop. isTracking stays true until the analyser's notification
  // arrives and clears videoAnalyzer_, so samples tracked up to then can still be collected.
  Lock g(lock_);
  if (videoAnalyzer_) videoAnalyzer_->cancel();
}

CMTime ComQuenlarFxShapeTrackingController::playheadMediaTime() {
  if (referenceTime_) return referenceTime_();
  ComQuenlarFxBaseEffect* effect = shapeManager_ ? shapeManager_->effect() : nullptr;
  if (!effect) return kCMTimeZero;
  TTime now;
  effect->currentTTime(&now);
  return now.mediaTimeAccess ? now.mediaTimeAccess->mediaTimeForRenderTime(now.fxTime) : kCMTimeZero;
}

// Starts a run at the playhead: get a reader, complete its properties, build the mask from the
// shapes, settle the old track, then create and start the analyser. Each refusal up to the mask
// test returns before the stored track is touched, so a failed attempt keeps the old one.
void ComQuenlarFxShapeTrackingController::trackShapeMotion(bool backward, bool freshTrack) {
  ComQuenlarFxBaseEffect* effect = shapeManager_ ? shapeManager_->effect() : nullptr;
  const std::string product = ComQuenlarFxBaseEffect::productNameForProduct(shapeManager_ ? shapeManager_->product() : "");
  // A generator that tracks the clip below it must sit on one.
  if (effect && effect->containsTag("TrackParentClip")) {
    const auto clip = project::anchoredObject(effect);
    const auto parent = project::objectMessage(clip, "parentItem"), container = project::objectMessage(clip, "container");
    // When parent and container are the same object, the generator lies directly in the timeline
    // and is not attached to a clip.
    if (clip && container && parent == container) {
      reportErrorAlert("No Parent Clip", "Ok",
                       "Please anchor this generator effect on top of the clip you want to track and try again.");
      return;
    }
  }
  parameterAnimationController();
  {
    Lock g(lock_);
    // A track command during a run stops that run and starts none.
    if (videoAnalyzer_) {
      videoAnalyzer_->cancel();
      return;
    }
  }
  // Kept for updateTrackingData, which picks the playhead's next place by direction.
  trackingBackward_ = backward;
  if (effect) effect->setVideoReaderType(kVideoReaderTypeUndefined);  // decided again for this run
  const CMTime ref = playheadMediaTime();
  std::string error;
  VideoReaderRef reader;
  if (readerFactory_) reader = readerFactory_(ref, backward, &error);
  else if (effect) reader = std::dynamic_pointer_cast<ComQuenlarFxVideoReader>(effect->videoReaderWithStartTime(ref, backward, &error));
  if (!reader) {
    if (!error.empty()) reportError(error);
    return;
  }
  // The entries below are filled in if the reader did not supply them, so its own values win.
  fnd::Dictionary props = reader->properties();
  // The run's facts the reader knows itself, for readers that do not list them in their properties.
  const fnd::Rect natural = reader->naturalBounds();
  if (!props.count("displayBounds") && natural.size.width > 0 && natural.size.height > 0)
    props["displayBounds"] = fnd::Value(fnd::stringFromRect(natural));
  if (!props.count("trackBackward")) props["trackBackward"] = fnd::Value(backward);
  // sampleNumberAtMediaTime reads this later: 0 means whole frames, and any other value turns on
  // the half steps for the second field.
  if (!props.count("fieldOrder"))
    props["fieldOrder"] = props.count(kVideoReaderFieldOrderKey) ? props.at(kVideoReaderFieldOrderKey) : fnd::Value(0);
  if (!props.count("trackRange")) props["trackRange"] = fnd::Value(CMTimeRangeCopyAsDictionary(reader->actualReadRange()));
  if (!props.count("displayBounds")) {
    DXLOG("Missing image size");
    return;
  }
  const fnd::Rect bounds = fnd::rectFromString(props.at("displayBounds").stringValue());
  // The paths of all trackable shapes in the current mode are joined into one mask, in the pixel
  // bounds of the media, so they are tracked together as one motion.
  NSBezierPath::Ref mask = NSBezierPath::bezierPath();
  const double frame = currentHostFrame();
  const ComQuenlarFxShapeManager::Shapes trackShapes =
      shapeManager_ ? shapeManager_->shapesWithFeature("featureTrackFennick", shapeManager_->currentShapeMode())
                    : ComQuenlarFxShapeManager::Shapes{};
  for (const auto& shape : trackShapes)
    if (auto p = shape->pathWithBounds(bounds, frame)) mask->appendBezierPath(*p);
  if (mask->isEmpty()) {
    reportError(product + " Fennick Tracker#No mask shape specified at this time. Please create a shape and try again.");
    return;
  }
  // A fresh track starts from the shape's untracked position: the old track is emptied before its
  // transform at the reference time is taken, so nothing of it carries into the new one.
  if (freshTrack) {
    const TrackTransformMap none;
    setTrackTransforms(&none, true);
  }
  props["maskShape2"] = fnd::Value(mask);
  props["trackRefFrame"] = fnd::Value(CMTimeCopyAsDictionary(ref));
  props["trackModel"] = fnd::Value(trackModel_);
  props["trackQuality"] = fnd::Value(trackQuality_);
  props["driftCompensation"] = fnd::Value(driftCompensation_);
  fnd::Value device = trackDevice();
  // The chosen device may be gone, for example when the document was made on another machine. The
  // default replaces it and is stored as the new choice.
  if (!device.isNull() && !ComQuenlarFxHGFennickTracker::deviceExists(device)) {
    device = ComQuenlarFxHGFennickTracker::defaultDevice();
    setTrackDevice(device);
  }
  if (!device.isNull()) props["trackDevice"] = device;
  props["motionHeuristic"] = fnd::Value(trackQuality_ < 2 ? 1 : 0);
  // Taken in pixels, not corrected, and while the old track and its mapper are still in place.
  // updateTrackingData reads it back from the run's properties and prepends it to new results, so
  // they continue the existing track without a jump.
  if (HGTransformPtr current = trackTransformAtMediaTime(ref, false)) props["currTransform"] = fnd::Value(current->data());

  // The reader type of the stored track, taken from its number or, when just a reader name is
  // stored, from that name. It stays undefined without a record, and then nothing is compared.
  std::uint64_t storedType = kVideoReaderTypeUndefined;
  {
    Lock g(lock_);
    if (trackingProperties_) {
      if (trackingProperties_->count("videoReaderType"))
        storedType = trackingProperties_->at("videoReaderType").unsignedIntegerValue();
      else if (trackingProperties_->count("videoReader"))
        storedType = trackingProperties_->at("videoReader").stringValue() == "R3DVideoReader" ? kVideoReaderTypeInternal
                                                                                                : kVideoReaderTypeExternalAV;
    }
  }
  // A track made with another reader type is dropped as a whole. This has to come before the new
  // mapper is stored, because deleteAllTrackData resets the mapper too.
  if (storedType != kVideoReaderTypeUndefined && storedType != reader->type()) {
    deleteAllTrackData();
    DXLOG("changed video reader type old: " + ComQuenlarFxVideoReader::titleForVideoReaderType(storedType) +
          ", new: " + ComQuenlarFxVideoReader::titleForVideoReaderType(reader->type()));
  }
  {
    Lock g(lock_);
    sampleTimeMapper_ = reader->sampleTimeMapper();
  }
  std::shared_ptr<ComQuenlarFxHGFennickTracker> analyser;
  {
    static std::mutex videoAnalyzerLock;  // "VideoAnalyzerLock": one start at a time in the process
    // Taken before lock_, and an order that other code must keep if it ever needs both.
    std::lock_guard<std::mutex> start(videoAnalyzerLock);
    analyser = ComQuenlarFxHGFennickTracker::initWithVideoReader(reader, &props);
    if (analyser) {
      Lock g(lock_);
      // The analyser is stored and observed before start(), since videoAnalysisStateChanged
      // ignores notifications while videoAnalyzer_ is empty and an early one would be lost.
      videoAnalyzer_ = analyser;
      sizeGuardStopped_ = false;
      mustUpdateProcessedTrackingTransforms_ = true;
      observer_ = fnd::NotificationCenter::defaultCenter().addObserverForName(
          ComQuenlarFxDorvixFxVideoAnalyze_Notification, static_cast<const void*>(analyser.get()),
          [this](const fnd::Notification& n) { videoAnalysisStateChanged(n); });
      // A clip that leaves the timeline ends the run; only hosts that showed a stack can say so.
      trackedOnStack_ = effect && project::effectStack(effect) != nullptr;
      analyser->start();
    }
  }
  if (!analyser) {
    reportError(product + " Fennick Tracker#Could not create tracker instance");
    return;
  }
  // The shapes key their placement where tracking starts.
  for (const auto& shape : trackShapes) shape->startedTrackingAtTime(frame);
}

// Receives the analyser's state changes. "Started" begins the polling chain, and the three end
// states close the run. Notifications that come after the run has been closed find no analyser and
// are ignored.
void ComQuenlarFxShapeTrackingController::videoAnalysisStateChanged(const fnd::Notification& n) {
  {
    Lock g(lock_);
    if (!videoAnalyzer_) return;
    if (!clipStillPresent()) {
      // The clip left the timeline: the run ends silently.
      videoAnalyzer_->cancel();
      fnd::NotificationCenter::defaultCenter().removeObserverToken(observer_);
      observer_ = {};
      videoAnalyzer_.reset();
      return;
    }
  }
  if (!n["state"].isNull()) {
    const std::uint64_t state = n["state"].unsignedIntegerValue();
    if (state == kVideoAnalyzerStateFinished || state == kVideoAnalyzerStateCancelled || state == kVideoAnalyzerStateFailed)
      trackingFinishedWithState(state);
    else if (state == kVideoAnalyzerStateStarted)
      checkTrackingProgress();
  }
}

bool ComQuenlarFxShapeTrackingController::clipStillPresent() {
  // A callback, if set, decides alone. Otherwise a run that began without an effect stack counts
  // as present, since its host cannot report that the clip has left.
  if (clipPresent_) return clipPresent_();
  if (!trackedOnStack_) return true;
  ComQuenlarFxBaseEffect* effect = shapeManager_ ? shapeManager_->effect() : nullptr;
  if (!effect || !project::effectStack(effect)) return false;
  return project::objectMessage(project::anchoredObjectForTracking(effect), "container") != nullptr;
}

// Collects results during a run, then schedules itself again in 0.2 seconds. The chain ends by
// itself once the run is closed. The destructor and trackingFinishedWithState cancel it by the
// selector name, so the name must be the same in all three places.
void ComQuenlarFxShapeTrackingController::checkTrackingProgress() {
  if (!isTracking()) return;
  updateTrackingData();
  if (ComQuenlarFxBaseEffect* e = shapeManager_ ? shapeManager_->effect() : nullptr) e->issueRerender(false);
  fnd::RunLoop::main().performSelector(this, "checkTrackingProgress", [this] { checkTrackingProgress(); }, 0.2);
}

std::int64_t ComQuenlarFxShapeTrackingController::estimateArchiveDataSizeForTrackingTransforms(std::size_t transforms,
                                                                                               std::size_t sampleTable) {
  // A rough byte count for the saved record: 1000 transforms with a table of 1000 times give
  // 133000 + 24000 = 157000.
  return 133 * std::int64_t(transforms) + 24 * std::int64_t(sampleTable);
}

// Moves what the analyser has produced so far into the track, under lock_. Then, with the lock
// released, it marks the document dirty, extends the keyframes over the new samples and moves the
// playhead along. It is called by the poll and once more at the end of a run.
void ComQuenlarFxShapeTrackingController::updateTrackingData() {
  std::optional<float> target;
  bool arrived = false;
  float first = 0, last = 0;
  // Asked before the store's lock: the document's lock is never taken inside it.
  const std::string product = productTitle(shapeManager_ ? shapeManager_->product() : "");
  {
    Lock g(lock_);
    if (!videoAnalyzer_ || sizeGuardStopped_) return;
    // A cancelled run still hands over what it tracked before it stopped.
    trackingProperties_ = videoAnalyzer_->properties();
    HGTransformPtr current;
    if (auto it = trackingProperties_->find("currTransform"); it != trackingProperties_->end() && it->second.data())
      current = ComQuenlarFxHGTransform::initWithData(*it->second.data());
    TrackTransformMap fresh = videoAnalyzer_->takeProgressiveTransforms();
    if (!fresh.empty()) {
      arrived = true;
      first = fresh.begin()->first;
      last = fresh.rbegin()->first;
      // Brings the new results onto the transform at the reference time before they are merged.
      // Doing this after the merge would apply it again to samples stored earlier.
      correctTransforms(fresh, current.get());
      if (!trackingTransforms_) trackingTransforms_ = TrackTransformMap{};
      for (const auto& [k, t] : fresh) (*trackingTransforms_)[k] = t;
      markChangedLocked();
      // The playhead follows the edge that is moving: a forward batch from 10 to 19 gives 19, a
      // backward batch from 90 to 99 gives 91.
      target = trackingBackward_ ? first + 1 : last;
    } else {
      // The properties may have changed without new transforms, and the ranges depend on both.
      rebuildRangesLocked();
    }
    std::size_t table = 0;
    if (auto it = trackingProperties_->find("mediaDisplayTimeTable"); it != trackingProperties_->end() && it->second.isArray())
      table = it->second.array()->size();
    const std::size_t stored = trackingTransforms_ ? trackingTransforms_->size() : 0;
    if (estimateArchiveDataSizeForTrackingTransforms(stored, table) > maskeditor::kMaxTrackArchiveBytes) {
      // The batch just merged is kept. The flag makes later calls return at the top, the last one
      // from trackingFinishedWithState included, so the track does not grow past this point and
      // the alert appears once.
      sizeGuardStopped_ = true;
      videoAnalyzer_->cancel();
      reportErrorAlert("Track gets too long", "OK",
                       "The track is getting too long, please cut the clip at this time and continue on the next "
                       "segment with a new " +
                           product + " instance.");
      return;
    }
  }
  if (arrived) setDirty();
  ComQuenlarFxBaseEffect* effect = shapeManager_ ? shapeManager_->effect() : nullptr;
  if (arrived && effect && ComQuenlarFxUtilities::usesRationalTimes(effect->apiManager()))
    if (auto animation = parameterAnimationController()) {
      // The host writes the render times into the records the times point at.
      CMTime from = kCMTimeInvalid, to = kCMTimeInvalid;
      FxTime fromTime = FxTimeWithCMTime(&from), toTime = FxTimeWithCMTime(&to);
      effect->getRenderTime(&fromTime, mediaTimeAtSampleNumber(truncated(first)));
      // One sample further than the last, so that the range includes the whole duration of the
      // last new sample.
      effect->getRenderTime(&toTime, mediaTimeAtSampleNumber(truncated(last) + 1));
      animation->synchronizeAnimationInTimeRange(CMTimeRangeFromTimeToTime(from, to), false);
    }
  if (target) {
    bool playing = false;
    gotoSampleNumber(*target, &playing);
    if (playing) cancelTracking();  // starting playback stops a run
  }
}

// Moves the playhead to a sample. It returns false when the host is playing and the playhead was
// left alone, and true otherwise, also when the sample has no valid time and nothing was moved.
bool ComQuenlarFxShapeTrackingController::gotoSampleNumber(float sample, bool* isPlaying) {
  ComQuenlarFxBaseEffect* effect = shapeManager_ ? shapeManager_->effect() : nullptr;
  const auto clip = project::anchoredObjectForTracking(effect);
  const auto module = project::objectMessage(project::effectController(effect), "activeEditorModule");
  const std::uint64_t readerType = effect ? effect->videoReaderType() : kVideoReaderTypeUndefined;
  std::shared_ptr<FxHostObject> stack;
  CMTimeRange mediaRange = kCMTimeRangeZero;
  CMTime untimedStart{};
  {
    // The host's clip is read under its read lock, in a block of its own, so that lock is released
    // before lock_ is taken further down.
    project::ClipReadLock read(clip);
    stack = project::objectMessage(clip, "primaryEffectStack");
    if (fnd::Value r = project::message(clip, "mediaRange"); !r.isNull()) mediaRange = CMTimeRangeMakeFromDictionary(r);
    if (fnd::Value u = project::message(clip, "untime:", {fnd::Value(CMTimeCopyAsDictionary(mediaRange.start))});
        !u.isNull())
      untimedStart = CMTimeMakeFromDictionary(u);
  }
  if (!fnd::RunLoop::isMainThread()) DXLOG("Not main thread");
  if (isPlaying) *isPlaying = false;
  // A playing host keeps its playhead. The caller takes this as the user's wish to stop and
  // cancels the run.
  if (project::message(module, "isPlaying").boolValue(false)) {
    if (isPlaying) *isPlaying = true;
    return false;
  }
  // Clips that show whole frames (a frame-sampling retime) are placed at the sample's own time;
  // otherwise at the last instant that still shows it, one unit before the next sample.
  bool frameSampled = false;
  // The first effect that answers the selector decides. Without one the clip counts as not
  // frame-sampled.
  if (fnd::Value list = project::message(stack, "intrinsicEffects"); list.isArray())
    for (const fnd::Value& v : *list.array())
      if (auto e = v.objectAs<FxHostObject>(); e && e->respondsToSelector("frameSampleMode")) {
        frameSampled = e->perform("frameSampleMode").integerValue(0) != 0;
        break;
      }
  CMTime t{};
  {
    Lock g(lock_);
    if (sampleTimeMapper_) {
      if (frameSampled) {
        t = sampleTimeMapper_->timeAtSampleNumber(truncated(sample));
      } else {
        // The last sample has no next one (the mapper answers none, or clamps to the last): then
        // its own start, not the instant before it, which shows the sample before.
        const CMTime own = sampleTimeMapper_->timeAtSampleNumber(truncated(sample));
        // With samples 1001 units apart, sample 10 starts at 10010 and the next at 11011, so the
        // playhead goes to 11010, the last unit that still shows sample 10.
        t = sampleTimeMapper_->timeAtSampleNumber(truncated(sample + 1));
        if (CMTIME_IS_VALID(t) && (!CMTIME_IS_VALID(own) || CMTimeCompare(t, own) > 0)) t.value -= 1;
        else t = own;
      }
    }
  }
  // Media-file readers count from the file's start; the clip's media may start later.
  if ((readerType == kVideoReaderTypeExternalAV || readerType == kVideoReaderTypeExternalAVIG) &&
      CMTIME_IS_VALID(t) && t.timescale > 0 && untimedStart.value != 0 && untimedStart.timescale > 0)
    t.value += CMTimeValue(std::ceil(double(t.timescale) * double(untimedStart.value) / double(untimedStart.timescale)));
  if (!CMTIME_IS_VALID(t)) return true;
  // A reversed clip runs from the end of its media range: with the range ending at 20 s, a sample
  // at 5 s is found at 15 s.
  if (effect && project::hasReverseClip(effect)) t = CMTimeSubtract(CMTimeRangeGetEnd(mediaRange), t);
  lastPlayheadSample_ = sample;
  if (playheadMover_) {
    // A mover that returns true reports playback, just like the host's isPlaying above.
    if (playheadMover_(t)) {
      if (isPlaying) *isPlaying = true;
      return false;
    }
    return true;
  }
  fnd::Value global;
  {
    project::ClipReadLock read(clip);
    global = project::message(stack, "globalTimeFromMediaTime:", {fnd::Value(CMTimeCopyAsDictionary(t))});
  }
  // The host answers null when the time has no place on the timeline, and the playhead then stays
  // where it is.
  if (!global.isNull()) project::message(module, "setPlayheadTime:", {global});
  return true;
}

// "Further Help..." (the second button) opens the error's help page.
void ComQuenlarFxShapeTrackingController::_runTrackFailedAlert(ComQuenlarFxAlert& alert) {
  alert.runModal();
  const std::string& anchor = alert.alert()->helpAnchor();
  if (alert.lastResponse() == NSAlertSecondButtonReturn && !anchor.empty()) NSWorkspace::sharedWorkspace().openURL(anchor);
}

// Closes a run in any of its end states. Samples tracked so far are kept in each case, also after
// a failure, and the alert just tells the user about it.
void ComQuenlarFxShapeTrackingController::trackingFinishedWithState(std::uint64_t state) {
  std::shared_ptr<ComQuenlarFxAlert> failure;
  std::size_t kept = 0;
  {
    Lock g(lock_);
    // The run may already have been closed, so a second end notification does nothing.
    if (!videoAnalyzer_) return;
  }
  // Has to come before videoAnalyzer_ is reset, since it fetches the last results from it, and
  // outside lock_, because it calls into the document.
  updateTrackingData();
  {
    Lock g(lock_);
    kept = trackingTransforms_ ? trackingTransforms_->size() : 0;
    if (state == kVideoAnalyzerStateFailed) {
      // A failure is never passed over in silence: without an error object the alert still says
      // that the track stopped, so a short track is never taken for a complete one.
      const fnd::Error error = videoAnalyzer_->error();
      std::string title = "Tracking Failed", help, text = "The track stopped before the end of the clip.";
      if (error) {
        DXLOG(error.description());
        const fnd::Dictionary& info = error.userInfo();
        if (auto it = info.find("errorTitle"); it != info.end() && it->second.isString()) title = it->second.stringValue();
        if (auto it = info.find("errorUserHelpLink"); it != info.end()) help = it->second.stringValue();
        text = error.localizedDescription() + "\n\n(Error: " + std::to_string(error.code()) + ")";
      }
      failure = ComQuenlarFxAlert::alertWithMessageText(title, "Ok", help.empty() ? "" : "Further Help...", "", text);
      failure->alert()->setHelpAnchor(help);
    } else if (state == kVideoAnalyzerStateCancelled) {
      DXLOG("Tracking cancelled; the " + std::to_string(kept) + " samples tracked so far are kept");
    }
    fnd::NotificationCenter::defaultCenter().removeObserverToken(observer_);
    observer_ = {};
    videoAnalyzer_.reset();
    // With videoAnalyzer_ empty the next read applies scaling and smoothing, which were left out
    // during the run.
    mustUpdateProcessedTrackingTransforms_ = true;
  }
  fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "checkTrackingProgress");
  // The alert runs a little later from the main run loop, not inside this notification. The lambda
  // holds a shared pointer to it, which keeps it alive until then.
  if (failure)
    fnd::RunLoop::main().performSelector(this, "_runTrackFailedAlert", [failure] { _runTrackFailedAlert(*failure); }, 0.4);
  synchronizeAnimationAllTime(false);
  setDirty();
  if (state != kVideoAnalyzerStateFailed)
    if (ComQuenlarFxBaseEffect* e = shapeManager_ ? shapeManager_->effect() : nullptr) e->issueRerender(false);
}
