// Tracker nodes, the planar tracker node, track data editing and the trackable layer.
#include "paint/DBXMotionTracker.h"

#include <algorithm>
#include <cmath>

#include "appkit/NSAlert.h"
#include "appkit/NSButton.h"
#include "appkit/NSNib.h"
#include "appkit/NSSlider.h"
#include "appkit/NSTextField.h"
#include "appkit/NSPasteboard.h"
#include "coremedia/CMTime.h"
#include "foundation/boxed_value.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXArchiver.h"
#include "paint/DBXController.h"
#include "paint/DBXUtils.h"
#include "videoanalysis/HGFennickTracker.h"

namespace {

// While a layer's anchor is computed for "Translation Only", the layer's own track must not apply:
// the anchor is the one the layer has without it.
thread_local const ComQuenlarFxDBXMotionTracker* tAnchorWithoutTrack = nullptr;

// Works on a copy, so the caller's transform is left as it was. Null comes back both for a null
// argument and for a transform that has no inverse, and callers test the result before they use it
// as a factor.
HGTransformPtr inverted(const HGTransformPtr& t) {
    if (!t) return nullptr;
    HGTransformPtr inv = t->copyTransform();
    return inv->invert() ? inv : nullptr;
}

// Gives null when there is no controller or when the controller is some other implementation, so
// each use of the editor is guarded.
ComQuenlarFxDBXController* editorOf(ComQuenlarFxDBXNodeControllerApi* c) { return dynamic_cast<ComQuenlarFxDBXController*>(c); }

// A missing or non-string entry gives the zero rectangle. Its height of 0 is what makes
// frameToImageTransform fall back to the identity.
fnd::Rect boundsOfProperties(const fnd::Dictionary& p) {
    auto it = p.find("displayBounds");
    return it != p.end() && it->second.isString() ? fnd::rectFromString(it->second.stringValue()) : fnd::Rect{};
}

// The object the settings file, menu items and the editor window reach the node through: it takes
// the file's outlets and never keeps the node alive.
class TrackerHandle final : public NSObject, public NSNibOwner {
public:
    // The callback comes from actionTarget and captures the node weakly, so the handle can outlive
    // its tracker without dangling.
    explicit TrackerHandle(std::function<bool(const std::string&, const id&)> outlet) : outlet_(std::move(outlet)) {}
    // Returns false when there is no callback or the callback refuses the name, which also happens
    // once the tracker is gone.
    bool setOutlet(const std::string& name, const id& object) override { return outlet_ && outlet_(name, object); }
    std::string className() const override { return "ComQuenlarFxDBXTrackerHandle"; }

private:
    std::function<bool(const std::string&, const id&)> outlet_;
};

// The settings files: track backward, track forward and cancel, the two option-menu buttons, and
// for the planar node the oversize group shown inside its pre-tracking menu.
bool buildTrackerSettings(NSNibLoadContext& ctx, bool planar) {
    // Two rows fill the 240 by 56 view: buttons at y 30 and menu buttons at y 4. The buttons are
    // 72 wide at 4, 84 and 164, which leaves gaps of 8, and the last one ends at 236, 4 short of
    // the edge.
    auto view = std::make_shared<ComQuenlarFxDBXSettingsView>(NSRect{{0, 0}, {240, 56}});
    ctx.addTopLevelObject(view);
    ctx.connectOutlet("_controllerView", view);
    // The outlet name has to be one that takeOutlet knows and the action name one that
    // actionTarget registers a handler for. Both are matched as plain strings, so a typing slip
    // shows up only at run time.
    auto button = [&](double x, double w, const char* title, const char* outlet, const char* action) {
        auto b = std::make_shared<NSButton>(NSRect{{x, 30}, {w, 22}});
        b->setTitle(title);
        view->addSubview(b);
        ctx.connectOutlet(outlet, b);
        ctx.connectAction(b.get(), action);
    };
    button(4, 72, "Track <", "_trackBackwardButton", "trackBackwardAction:");
    button(84, 72, "Cancel", "_cancelTrackingButton", "cancelTrackingAction:");
    button(164, 72, "Track >", "_trackForwardButton", "trackForwardAction:");
    // These buttons get no action here. loadUI makes the tracker their delegate, and menuForEvent
    // builds the menu according to which of the two is asking.
    auto menu = [&](double x, const char* title, const char* outlet) {
        auto b = std::make_shared<ComQuenlarFxDBXMenuButton>(NSRect{{x, 4}, {112, 22}});
        b->setTitle(title);
        view->addSubview(b);
        ctx.connectOutlet(outlet, b);
    };
    menu(4, "Pre Tracking", "_preTrackOptionsButton");
    menu(124, "Post Tracking", "_postTrackOptionsButton");
    if (planar) {
        // The group is a top-level object of its own rather than a subview of the settings view,
        // because _adjustTrackingOptions hands it to a menu item.
        auto group = std::make_shared<NSView>(NSRect{{0, 0}, {200, 28}});
        auto slider = std::make_shared<NSSlider>(NSRect{{4, 4}, {140, 20}});
        // The slider runs over the same 0 to 1 range in which trackOverSize is stored, so its
        // value is written to the property without conversion.
        slider->setMinValue(0);
        slider->setMaxValue(1);
        auto text = std::make_shared<NSTextField>(NSRect{{150, 4}, {46, 20}});
        group->addSubview(slider);
        group->addSubview(text);
        ctx.addTopLevelObject(group);
        ctx.connectOutlet("_trackOverSizeView", group);
        ctx.connectOutlet("_trackOverSizeSlider", slider);
        ctx.connectOutlet("_trackOverSizeStr", text);
        ctx.connectAction(slider.get(), "trackOverSizeSliderAction:");
    }
    return true;
}

// Both registrations run during static initialisation, so loadUI can find the builders by name
// later. The planar flag is the only difference between the two.
const NSNibRegistration gMotionTrackerSettings("DBXMotionTrackerSettings", [](NSNibLoadContext& c) { return buildTrackerSettings(c, false); });
const NSNibRegistration gFennickTrackerSettings("DBXFennickTrackerSettings", [](NSNibLoadContext& c) { return buildTrackerSettings(c, true); });

}  // namespace

// ---- tracker node: fields, archive, copying ---------------------------------------------------------

ComQuenlarFxDBXMotionTracker::ComQuenlarFxDBXMotionTracker() : trackTransforms_(std::make_shared<TrackTransformMap>()) {}

// Everything that refers to this node by raw pointer or token is undone here. The menu buttons are
// still alive at this point because uiObjects_ holds them until the members are destroyed, so
// clearing their delegate through the raw pointers is valid even after the top-level objects were
// released.
ComQuenlarFxDBXMotionTracker::~ComQuenlarFxDBXMotionTracker() {
    stopObserving();
    for (auto t : dutyObservers_) fnd::NotificationCenter::defaultCenter().removeObserverToken(t);
    if (handle_) NSNib::releaseTopLevelObjectsForOwner(handle_.get());
    for (ComQuenlarFxDBXMenuButton* b : {preMenuButton_, postMenuButton_})
        if (b) b->setDelegate(nullptr);
    // Delayed calls are filed under this address. They must go before the memory can be reused for
    // another object.
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
}

// The transforms are shared with the resulting dictionary, not copied, so a reader must copy one
// before changing it. Null entries are left out.
fnd::Value ComQuenlarFxDBXMotionTracker::transformsValue(const TrackTransformMap& t) {
    fnd::Dictionary d;
    for (const auto& [key, x] : t)
        if (x) d[fnd::Key(key)] = fnd::Value(std::static_pointer_cast<fnd::Object>(x));
    return fnd::Value(std::move(d));
}

// Counterpart of transformsValue. Entries with a non-numeric key or an object of another type are
// skipped, and a value that is no dictionary gives an empty map. So the pointers in the resulting
// map are non-null, which pasteTrackData relies on.
TrackTransformMap ComQuenlarFxDBXMotionTracker::transformsFromValue(const fnd::Value& v) {
    TrackTransformMap out;
    if (const fnd::Dictionary* d = v.dictionary())
        for (const auto& [key, x] : *d)
            if (auto t = x.objectAs<ComQuenlarFxHGTransform>(); t && key.isNumber()) out[float(key.number())] = t;
    return out;
}

// The lock keeps transforms, properties and time mapper from different tracks out of one archive.
// The sample ranges are not written because initWithCoder derives them again from the other
// fields.
void ComQuenlarFxDBXMotionTracker::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXOutlineItem::encodeWithCoder(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeBool(useMask_, "useMask");
    coder.encodeBool(applyTrackTransform_, "applyTrackTransform");
    coder.encodeInt64(applyTrackMethod_, "applyTrackMethod");
    if (!trackProperties_.empty()) coder.encodeObject(fnd::Value(trackProperties_), "trackProperties");
    coder.encodeObject(transformsValue(*trackTransforms_), "trackTransforms");
    if (sampleTimeMapper_) coder.encodeObject(fnd::Value(std::static_pointer_cast<fnd::Object>(sampleTimeMapper_)), "sampleTimeMapper");
}

void ComQuenlarFxDBXMotionTracker::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXOutlineItem::initWithCoder(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    useMask_ = coder.decodeBoolForKey("useMask");
    applyTrackTransform_ = coder.decodeBoolForKey("applyTrackTransform");
    // A missing key has to be told apart from a stored value, so that data without a method is
    // read as perspective.
    applyTrackMethod_ = coder.containsValueForKey("applyTrackMethod") ? coder.decodeInt64ForKey("applyTrackMethod")
                                                                     : kDBXTrackMethodPerspective;
    const fnd::Value props = coder.decodeObjectForKey("trackProperties");
    // setTrackProperties takes the same lock again, which works because the mutex is recursive.
    setTrackProperties(props.isDictionary() ? *props.dictionary() : fnd::Dictionary{});
    trackTransforms_ = std::make_shared<TrackTransformMap>(transformsFromValue(coder.decodeObjectForKey("trackTransforms")));
    sampleTimeMapper_ = coder.decodeObjectForKey("sampleTimeMapper").objectAs<ComQuenlarFxSampleTimeMapper>();
    if (!sampleTimeMapper_) {
        // Older tracks carry the sample table in their properties.
        const fnd::Value p(trackProperties_);
        const fnd::Value* table = p["mediaDisplayTimeTable"].isArray() ? &p["mediaDisplayTimeTable"] : nullptr;
        if (table && p["mediaTimeScale"].isNumber()) {
            std::vector<std::int64_t> values;
            // The table entries are integer time values, and mediaTimeScale is the scale they are
            // counted in. Without both parts the mapper stays null, and sampleNumber then answers
            // 0 for each time.
            for (const fnd::Value& v : *table->array()) values.push_back(v.integerValue());
            sampleTimeMapper_ = ComQuenlarFxVariableDurSampleTimeMapper::initWithSampleTimeValues(
                values, std::int32_t(p["mediaTimeScale"].integerValue()));
        }
    }
    // This has to come last, since the ranges depend on the transforms and on the properties read
    // above.
    trackSampleRanges_ = getTrackRangesFromTransforms(*trackTransforms_, &trackProperties_).value_or(std::vector<float>{});
}

// Only the track and its settings are copied. The analyser, its observer and the samples of a run
// under way stay with this node, so the copy starts idle.
void ComQuenlarFxDBXMotionTracker::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXOutlineItem::copyFieldsTo(to);
    auto& t = static_cast<ComQuenlarFxDBXMotionTracker&>(to);
    std::lock_guard<std::recursive_mutex> g(lock_);
    t.useMask_ = useMask_;
    t.applyTrackTransform_ = applyTrackTransform_.load();
    t.applyTrackMethod_ = applyTrackMethod_.load();
    // Going through the setter also fills the copy's trackBounds_ from displayBounds.
    t.setTrackProperties(trackProperties_);
    t.trackTransforms_ = trackTransforms_;  // never changed in place
    // The mapper is duplicated, unlike the transform map, so the two nodes do not share one mapper
    // object.
    t.sampleTimeMapper_ = sampleTimeMapper_ ? std::static_pointer_cast<ComQuenlarFxSampleTimeMapper>(sampleTimeMapper_->copy())
                                            : nullptr;
    t.trackSampleRanges_ = trackSampleRanges_;
}

// Answers the tracker's own keys under the lock and passes the others to the base class. An absent
// dictionary or mapper is reported as a null value, the same form setProperty accepts to clear it.
bool ComQuenlarFxDBXMotionTracker::getProperty(const std::string& key, fnd::Value& out) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (key == "useMask") out = fnd::Value(useMask_);
    else if (key == "applyTrackTransform") out = fnd::Value(applyTrackTransform_.load());
    else if (key == "applyTrackMethod") out = fnd::Value(applyTrackMethod_.load());
    else if (key == "trackProperties") out = trackProperties_.empty() ? fnd::Value() : fnd::Value(trackProperties_);
    else if (key == "trackTransforms") out = transformsValue(*trackTransforms_);
    else if (key == "sampleTimeMapper") out = sampleTimeMapper_ ? fnd::Value(std::static_pointer_cast<fnd::Object>(sampleTimeMapper_)) : fnd::Value();
    else return ComQuenlarFxDBXOutlineItem::getProperty(key, out);
    return true;
}

// Counterpart of getProperty, and the place where values set by key end up. Trackproperties and
// transforms go through their setters so that the fields derived from them follow. A value of the
// wrong type clears the properties or the mapper instead of being refused.
bool ComQuenlarFxDBXMotionTracker::setProperty(const std::string& key, const fnd::Value& value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (key == "useMask") useMask_ = value.boolValue();
    else if (key == "applyTrackTransform") applyTrackTransform_ = value.boolValue();
    else if (key == "applyTrackMethod") applyTrackMethod_ = value.integerValue();
    else if (key == "trackProperties") setTrackProperties(value.isDictionary() ? *value.dictionary() : fnd::Dictionary{});
    else if (key == "trackTransforms") setTrackTransforms(transformsFromValue(value));
    else if (key == "sampleTimeMapper") sampleTimeMapper_ = value.objectAs<ComQuenlarFxSampleTimeMapper>();
    else return ComQuenlarFxDBXOutlineItem::setProperty(key, value);
    return true;
}

// Hands out a snapshot. Setters replace the whole map and leave the old one alone, so a caller can
// walk the result without holding the lock. Code that edits a track has to copy the map first and
// set the copy.
std::shared_ptr<const TrackTransformMap> ComQuenlarFxDBXMotionTracker::trackTransforms() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return trackTransforms_;
}

// The new map is put in place as a whole, which keeps snapshots from trackTransforms valid. The
// ranges are computed with the properties held at this moment, so new properties have to be set
// before new transforms.
void ComQuenlarFxDBXMotionTracker::setTrackTransforms(TrackTransformMap transforms) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    trackTransforms_ = std::make_shared<TrackTransformMap>(std::move(transforms));
    trackSampleRanges_ = getTrackRangesFromTransforms(*trackTransforms_, &trackProperties_).value_or(std::vector<float>{});
}

std::vector<float> ComQuenlarFxDBXMotionTracker::trackSampleRanges() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return trackSampleRanges_;
}

fnd::Dictionary ComQuenlarFxDBXMotionTracker::trackProperties() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return trackProperties_;
}

void ComQuenlarFxDBXMotionTracker::setTrackProperties(const fnd::Dictionary& properties) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    trackProperties_ = properties;
    // The rectangle is parsed once here, so that trackTransformAtTime does not have to parse the
    // string on each evaluation.
    if (properties.count("displayBounds")) trackBounds_ = boundsOfProperties(properties);
}

fnd::Rect ComQuenlarFxDBXMotionTracker::trackBounds() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return trackBounds_;
}

SampleTimeMapperRef ComQuenlarFxDBXMotionTracker::sampleTimeMapper() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return sampleTimeMapper_;
}

void ComQuenlarFxDBXMotionTracker::setSampleTimeMapper(SampleTimeMapperRef mapper) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    sampleTimeMapper_ = std::move(mapper);
}

// ---- samples, stretches and transforms ---------------------------------------------------------------

std::optional<std::vector<float>> ComQuenlarFxDBXMotionTracker::getTrackRangesFromTransforms(
    const TrackTransformMap& transforms, const fnd::Dictionary* properties) {
    // An empty dictionary is passed on as no properties at all.
    if (properties && properties->empty()) properties = nullptr;
    return ComQuenlarFxTrackTransformProcessing::getTrackRangesFromTransforms(transforms, properties);
}

// A tracker without an owner has no video source, so callers have to handle null.
ComQuenlarFxDBXVideoSource* ComQuenlarFxDBXMotionTracker::videoSource() const {
    ComQuenlarFxDBXNodeOwner* o = owner();
    return o ? o->videoSource() : nullptr;
}

// Null also when the source exists but does not offer the tracking interface. Callers then use
// time zero or give up.
ComQuenlarFxDBXTrackingVideoSource* ComQuenlarFxDBXMotionTracker::trackingSource() const {
    return dynamic_cast<ComQuenlarFxDBXTrackingVideoSource*>(videoSource());
}

// Falls back to time zero when the node is not attached to a controller.
CMTime ComQuenlarFxDBXMotionTracker::currentViewerTime() const {
    ComQuenlarFxDBXNodeControllerApi* c = controller();
    return c ? c->currentViewerTime() : kCMTimeZero;
}

// The input is a flat list of start and end samples: {0, 24, 40, 60} stands for two stretches, 0
// to 24 and 40 to 60. Each end goes from sample number to media time to effect time, and a stretch
// with an invalid end is dropped.
std::vector<CMTimeRange> ComQuenlarFxDBXMotionTracker::trackTimeRangesFromTrackSampleRanges(const std::vector<float>& ranges) {
    if (ranges.size() % 2 != 0) DBX_LOG("trackSampleRanges count invalid: " + std::to_string(ranges.size()));
    std::vector<CMTimeRange> out;
    ComQuenlarFxDBXTrackingVideoSource* vs = trackingSource();
    // Testing k + 1 skips the unpaired last value of an odd list, which was logged above.
    for (std::size_t k = 0; k + 1 < ranges.size(); k += 2) {
        auto effectTime = [&](float s) {
            // The cast cuts off the half of a field sample, so 12.5 is placed at the time of
            // sample 12.
            return vs ? vs->effectTimeForMediaTime(mediaTimeAtSampleNumber(std::int64_t(s))) : kCMTimeZero;
        };
        const CMTime a = effectTime(ranges[k]), b = effectTime(ranges[k + 1]);
        if (CMTIME_IS_VALID(a) && CMTIME_IS_VALID(b)) out.push_back(CMTimeRangeFromTimeToTime(a, b));
    }
    return out;
}

// Without a mapper the answer is the invalid time rather than zero, so that callers can tell it
// from the first sample.
CMTime ComQuenlarFxDBXMotionTracker::mediaTimeAtSampleNumber(std::int64_t n) const {
    SampleTimeMapperRef m = sampleTimeMapper();
    return m ? m->timeAtSampleNumber(n) : kCMTimeInvalid;
}

// The lock makes sure that the mapper and the properties belong to the same track.
float ComQuenlarFxDBXMotionTracker::_sampleNumberAtMediaTime(CMTime media, bool interlaced) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return sampleNumber(sampleTimeMapper_, trackProperties_, media, interlaced);
}

// Turns a media time into a track key. Whole numbers are frames, and for interlaced material the
// second half of a frame gets n + 0.5. With sample 10 at 0.40 s and sample 11 at 0.44 s, D is
// 0.04: a time of 0.41 s gives 10, and 0.43 s gives 10.5 because 0.03 is at least 0.02.
float ComQuenlarFxDBXMotionTracker::sampleNumber(const SampleTimeMapperRef& mapper, const fnd::Dictionary& properties,
                                                 CMTime media, bool interlaced) {
    const std::int64_t n = mapper ? mapper->sampleNumberAtTime(media) : 0;
    // A missing fieldOrder reads as 0, which means whole frames. Callers that need the frame
    // itself pass interlaced as false.
    if (!interlaced || fnd::Value(properties)["fieldOrder"].integerValue(0) == 0 || !mapper) return float(n);
    const CMTime tn = mapper->timeAtSampleNumber(n);
    if (!CMTIME_IS_NUMERIC(tn) || !CMTIME_IS_NUMERIC(media)) return float(n);
    const double d = CMTimeGetSeconds(media) - CMTimeGetSeconds(tn);
    // Used when neither neighbour gives a usable duration, for instance when the clip has a single
    // sample.
    double D = 0.04;
    const CMTime next = mapper->timeAtSampleNumber(n + 1), prev = n > 0 ? mapper->timeAtSampleNumber(n - 1) : kCMTimeInvalid;
    // The distance to the next sample is preferred, and the last sample uses the one before it.
    // Requiring a later time matters: a duration of 0 would satisfy the test below for each d from
    // 0 up and put the whole frame into its second half.
    if (CMTIME_IS_NUMERIC(next) && CMTimeCompare(next, tn) > 0) D = CMTimeGetSeconds(next) - CMTimeGetSeconds(tn);
    else if (CMTIME_IS_NUMERIC(prev) && CMTimeCompare(tn, prev) > 0) D = CMTimeGetSeconds(tn) - CMTimeGetSeconds(prev);
    return d >= D * 0.5 ? float(n) + 0.5f : float(n);
}

// Looks up the exact key without interpolating, first in the run under way and then in the stored
// track. Keys are whole or half numbers, which a float holds exactly at ordinary frame counts, so
// the equality test works. The result is a copy the caller may change.
HGTransformPtr ComQuenlarFxDBXMotionTracker::_trackTransformAtFrame(double sample) const {
    if (sample < 0) return nullptr;
    std::lock_guard<std::recursive_mutex> g(lock_);
    const float key = float(sample);
    if (auto it = progressiveTransforms_.find(key); it != progressiveTransforms_.end() && it->second)
        return it->second->copyTransform();
    if (auto it = trackTransforms_->find(key); it != trackTransforms_->end() && it->second) return it->second->copyTransform();
    return nullptr;
}

// Interpolation looks at the stored track and its ranges; samples of the current run count only on
// an exact hit. In that case interpolated is not written, so a caller that reads it must give it a
// starting value.
HGTransformPtr ComQuenlarFxDBXMotionTracker::_interpolatedTransformAtFrame(float sample, bool* interpolated) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A sample of the run under way counts as tracked already.
    if (auto it = progressiveTransforms_.find(sample); it != progressiveTransforms_.end() && it->second)
        return it->second->copyTransform();
    return ComQuenlarFxTrackTransformProcessing::interpolatedTransformAtFrame(*trackTransforms_, trackSampleRanges_, sample,
                                                                             interpolated);
}

// Builds the mapping R from the tracked frame's pixels to image pixels: the root's total transform
// combined with a scale that brings the frame height to 1080. A frame 540 high is scaled by 2, one
// 2160 high by 0.5. The width plays no part, because both axes get the same factor.
HGTransformPtr ComQuenlarFxDBXMotionTracker::frameToImageTransform(CMTime time, const fnd::Rect& bounds) {
    DBXNodePtr root = rootNode();
    auto* rootItem = dynamic_cast<ComQuenlarFxDBXOutlineItem*>(root.get());
    // The copy is needed because the transform is scaled in place below; without it the change
    // could reach the root's own transform.
    HGTransformPtr r = rootItem ? rootItem->totalTransformAtTime(time)->copyTransform() : ComQuenlarFxHGTransform::transform();
    const double h = bounds.size.height;
    // The comparison also turns away NaN, and the second test turns away infinity.
    if (h > 0 && std::isfinite(h)) {
        r->scaleXBy(1080.0 / h, 1080.0 / h);
    } else {
        // A track without display bounds (pasted or archived data) is taken in the pixels of the
        // image it moves, rather than scaled by a division by zero.
        r = ComQuenlarFxHGTransform::transform();
    }
    return r;
}

// Evaluates a given track rather than the node's own one, so that pasteTrackData can compare the
// current and the pasted track by the same rule. Each comes with its ranges, properties and
// mapper. Null means there is no transform at that time, or that the frame mapping has no inverse.
HGTransformPtr ComQuenlarFxDBXMotionTracker::imageTransformAtTime(CMTime time, const TrackTransformMap& track,
                                                                  const std::vector<float>& ranges,
                                                                  const fnd::Dictionary& properties,
                                                                  const SampleTimeMapperRef& mapper) {
    ComQuenlarFxDBXTrackingVideoSource* vs = trackingSource();
    const CMTime media = vs ? vs->mediaTimeForEffectTime(time) : kCMTimeZero;
    HGTransformPtr T, R;
    const float x = sampleNumber(mapper, properties, media, true);
    // A time before the first sample has no place in the track.
    if (x < 0) return nullptr;
    T = ComQuenlarFxTrackTransformProcessing::interpolatedTransformAtFrame(track, ranges, x);
    if (!T) return nullptr;
    R = frameToImageTransform(time, boundsOfProperties(properties));
    HGTransformPtr Ri = inverted(R);
    if (!Ri) return nullptr;
    // Appending applies R last and prepending applies its inverse first: image to frame, the
    // tracked motion, frame back to image. With a frame 540 high and an identity root transform, a
    // motion of 10 frame pixels becomes 20 image pixels.
    T->appendTransform(R.get());
    T->prependTransform(Ri.get());
    return T;
}

// Gives the motion the track adds to its layer at a time, in image pixels. The identity means the
// track is switched off or is being left out on purpose; null means there is nothing to apply at
// this time. The layer's parentTransformAtTime stays at its own transform in both cases.
HGTransformPtr ComQuenlarFxDBXMotionTracker::trackTransformAtTime(CMTime time) {
    if (!applyTrackTransform_ || tAnchorWithoutTrack == this) return ComQuenlarFxHGTransform::transform();
    HGTransformPtr T;
    {
        // One lock spans the whole evaluation, so sample number, transform and bounds come from
        // the same track even if another thread replaces it meanwhile.
        std::lock_guard<std::recursive_mutex> g(lock_);
        ComQuenlarFxDBXTrackingVideoSource* vs = trackingSource();
        const CMTime media = vs ? vs->mediaTimeForEffectTime(time) : kCMTimeZero;
        const float x = _sampleNumberAtMediaTime(media, true);
        if (x < 0) return nullptr;
        T = _interpolatedTransformAtFrame(x);
        if (!T) return nullptr;
        HGTransformPtr R = frameToImageTransform(time, trackBounds_);
        HGTransformPtr Ri = inverted(R);
        if (!Ri) return nullptr;
        // The same change from frame to image pixels as in imageTransformAtTime.
        T->appendTransform(R.get());
        T->prependTransform(Ri.get());
    }
    // The full motion is ready here. The lock has already been released, so the layer is not
    // called below while this node's lock is held by this method.
    if (applyTrackMethod_ == kDBXTrackMethodPerspective) return T;
    auto layer = std::dynamic_pointer_cast<ComQuenlarFxDBXOutlineItem>(ownerObject());
    if (!layer) return nullptr;
    // The earlier marker is saved and put back, so evaluations of different trackers can nest. If
    // the anchor computation comes back to this method for the same tracker, it gets the identity
    // instead of recursing. The marker is per thread, so other threads still see the track.
    const ComQuenlarFxDBXMotionTracker* saved = tAnchorWithoutTrack;
    tAnchorWithoutTrack = this;
    fnd::Point anchor = layer->anchorAtTime(time);
    tAnchorWithoutTrack = saved;
    // A layer with nothing in it has no anchor yet: the image origin stands in for it.
    if (anchor.x == kDBXAnchorUnset && anchor.y == kDBXAnchorUnset) anchor = fnd::Point{0, 0};
    // Moves the frame of reference to the anchor, so that the translation read at the origin is
    // the path of the anchor. If the anchor is (100, 50) and the track takes it to (110, 45), the
    // origin goes to (100, 50), on to (110, 45) and back to (10, -5), which is the translation
    // wanted.
    HGTransformPtr A = ComQuenlarFxHGTransform::transform();
    A->translateXBy(-anchor.x, -anchor.y);
    HGTransformPtr Ai = inverted(A);
    T->appendTransform(A.get());
    T->prependTransform(Ai.get());
    // A method value other than the two known ones gives null, so the layer stays where it is.
    if (applyTrackMethod_ != kDBXTrackMethodTranslationOnly) return nullptr;
    // Only the translation is kept; rotation, scale and perspective at the anchor are dropped.
    return T->decomposeTransformAtPosition(fnd::Point{0, 0}).translateTransform;
}

// ---- runs ----------------------------------------------------------------------------------------

NSBezierPath::Ref ComQuenlarFxDBXMotionTracker::trackShapeAtTime(CMTime time) {
    // The base tracker follows the bounds of the layer's outline. The planar tracker overrides
    // this to enlarge them. A tracker that is not held by an outline item has no shape, which
    // _trackMotionForward reports as an empty layer.
    auto layer = std::dynamic_pointer_cast<ComQuenlarFxDBXOutlineItem>(ownerObject());
    if (!layer) return nullptr;
    return layer->outlinePathBoundsAtTime(time);
}

NSBezierPath::Ref ComQuenlarFxDBXMotionTracker::outlinePathAtTime(CMTime time) {
    ComQuenlarFxDBXNodeOwner* o = owner();
    return o ? o->outlinePathAtTime(time) : nullptr;
}

// The flag lets this be called more than once, since both the end of a run and the destructor come
// through here.
void ComQuenlarFxDBXMotionTracker::stopObserving() {
    if (observing_) fnd::NotificationCenter::defaultCenter().removeObserverToken(observer_);
    observing_ = false;
}

// This only asks the analyser to stop. The run is wound up in _trackingDidCompleteWithState when
// the analyser reports its final state, and what it tracked so far is kept.
void ComQuenlarFxDBXMotionTracker::cancelTrackingAction() {
    if (videoAnalyzer_) videoAnalyzer_->cancel();
}

// Starts a run from the viewer's current time. The steps are: permission from the editor, a usable
// shape, an analyser, the starting transform, the observer and finally the start. A failure before
// the analyser is stored leaves the node idle.
void ComQuenlarFxDBXMotionTracker::_trackMotionForward(bool forward) {
    // A stored analyser marks a run under way, so a second start is ignored until that run has
    // been wound up.
    if (videoAnalyzer_) return;
    ComQuenlarFxDBXController* editor = editorOf(controller());
    // Called for its side effect: it creates handle_, which is passed to the editor on the next
    // line and again when the run starts.
    actionTarget();
    if (editor && !editor->allowTrackingWithTracker(handle_.get())) return;
    const CMTime t = currentViewerTime();
    NSBezierPath::Ref shape = trackShapeAtTime(t);
    fnd::Rect bounds{};
    ComQuenlarFxDBXVideoSource* vs = videoSource();
    const double s = vs ? vs->spatialScale() : 1.0;
    if (shape && !shape->isEmpty() && s > 0) {
        HGTransformPtr toDocument = ComQuenlarFxHGTransform::transform();
        // Takes the shape from the source's reduced pixels to full size. At a spatial scale of 0.5
        // the factor is 2, so a shape 100 wide becomes 200 wide.
        toDocument->scaleXBy(1 / s, 1 / s);
        shape = toDocument->transformBezierPath(shape.get());
        if (shape) bounds = shape->bounds();
    }
    // A scale of zero or less ends up here too, since the bounds then keep their initial zero
    // size.
    if (!shape || bounds.size.width <= 0 || bounds.size.height <= 0) {
        NSAlert alert;
        alert.setMessageText("Cannot Track with Empty Layer");
        alert.setInformativeText("Please add a brush stroke to this layer and try again.");
        ComQuenlarFxDBXUtils::runModalAlert(alert);
        return;
    }
    // Subclasses add their own settings here; the planar tracker supplies model, quality and
    // device. Shape and direction are set afterwards, so they are the values that stand.
    fnd::Dictionary props = motionTrackProperties();
    props["maskShape2"] = fnd::Value(std::static_pointer_cast<fnd::Object>(shape));
    props["trackBackward"] = fnd::Value(forward ? 0 : 1);
    std::string error;
    ComQuenlarFxDBXTrackingVideoSource* source = trackingSource();
    std::shared_ptr<ComQuenlarFxVideoAnalyzeProtocol> analyser =
        source ? source->createVideoAnalyzerWithProperties(&props, t, &error) : nullptr;
    if (!analyser) {
        if (error.empty()) error = "Daubly Fennick Tracker#couldn't read clip properties";
        // The error text carries a title and a detail separated by '#', and anything after a
        // second '#' is dropped: "A#b#c" gives the title "A" and the detail "b". With no second
        // '#' the computed length is very large, and substr simply stops at the end of the string.
        const std::size_t hash = error.find('#');
        const std::string message = error.substr(0, hash);
        const std::string informative = hash == std::string::npos ? "" : error.substr(hash + 1, error.find('#', hash + 1) - hash - 1);
        // The strings are captured by value and the call does not wait, so the alert may appear
        // after this method has returned.
        fnd::RunLoop::main().performOnMainThread([message, informative] {
            NSAlert alert;
            alert.setMessageText(message);
            alert.setInformativeText(informative);
            alert.addButtonWithTitle("Ok");
            ComQuenlarFxDBXUtils::runModalAlert(alert);
        }, false);
        return;
    }
    // Stored before the start, because _videoAnalysisStateChanged ignores each notification that
    // arrives while no analyser is set.
    videoAnalyzer_ = analyser;
    trackForward_ = forward;
    // The run continues the track from where it has the layer now, in the frame pixels the
    // analyser delivers (the layer's image-pixel transform would mix two pixel grids).
    trackStartTransform_.reset();
    if (applyTrackTransform()) {
        ComQuenlarFxDBXTrackingVideoSource* vs = trackingSource();
        const float x = _sampleNumberAtMediaTime(vs ? vs->mediaTimeForEffectTime(t) : kCMTimeZero, true);
        // If the track is switched off, or has nothing at this time, no starting transform is kept
        // and the run's samples are stored as delivered.
        if (x >= 0) trackStartTransform_ = _interpolatedTransformAtFrame(x);
    }
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // Used as a filter, so that the analysers of other trackers do not reach this observer.
    auto* object = dynamic_cast<fnd::Object*>(analyser.get());
    observer_ = fnd::NotificationCenter::defaultCenter().addObserverForName(
        ComQuenlarFxDorvixFxVideoAnalyze_Notification, object, [weak](const fnd::Notification& n) {
            if (auto s = std::static_pointer_cast<ComQuenlarFxDBXMotionTracker>(weak.lock())) s->_videoAnalysisStateChanged(n);
        });
    observing_ = true;
    // Comes last: the observer has to be in place before the analyser can report that it started.
    analyser->start();
}

// Drives the run from the analyser's notifications. A final state winds it up. The started state
// takes over what the analyser learned about the clip and begins polling. Other states are
// ignored.
void ComQuenlarFxDBXMotionTracker::_videoAnalysisStateChanged(const fnd::Notification& n) {
    auto it = n.userInfo.find("state");
    // Also covers a late notification that arrives after the run was wound up.
    if (it == n.userInfo.end() || !videoAnalyzer_) return;
    const std::uint64_t state = it->second.unsignedIntegerValue();
    if (state == kVideoAnalyzerStateFinished || state == kVideoAnalyzerStateCancelled || state == kVideoAnalyzerStateFailed) {
        _trackingDidCompleteWithState(state);
        return;
    }
    if (state != kVideoAnalyzerStateStarted) return;
    const fnd::Dictionary props = videoAnalyzer_->properties();
    if (props.empty()) DXLOG("No tracking properties");
    else setTrackProperties(props);
    // The mapper must be in place before the first poll, because collectDeliveries needs it to
    // turn sample numbers into times.
    if (VideoReaderRef reader = videoAnalyzer_->videoReader())
        if (SampleTimeMapperRef m = reader->sampleTimeMapper()) setSampleTimeMapper(m);
    setRunButtons(true);
    if (ComQuenlarFxDBXController* editor = editorOf(controller())) editor->trackingDidStart(handle_);
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // The first poll comes after 0.1 s; liveUpdateTrackData then repeats it every 0.025 s. The
    // call is filed under a name so that the end of the run can cancel it, and it holds the node
    // weakly so that polling does not keep it alive.
    fnd::RunLoop::main().performSelector(this, "liveUpdateTrackData", [weak] {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDBXMotionTracker>(weak.lock())) s->liveUpdateTrackData();
    }, 0.1);
}

// Files the delivered samples as progress of the current run. They are relative to the frame where
// the run began, so the starting transform is applied first: with plain shifts, a start of 10 and
// a delivery of 3 give 13. A sample delivered twice keeps the later transform.
void ComQuenlarFxDBXMotionTracker::_addTrackTransforms(const fnd::Dictionary& delivered) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    for (const auto& [key, v] : delivered) {
        auto t = v.objectAs<ComQuenlarFxHGTransform>();
        if (!t || !key.isNumber()) continue;
        // The copy keeps the change below away from the analyser's own object.
        HGTransformPtr x = t->copyTransform();
        if (trackStartTransform_) x->prependTransform(trackStartTransform_.get());
        progressiveTransforms_[float(key.number())] = x;
    }
}

// Takes what the analyser has ready, files it, refreshes the marks in the time slider and moves
// the viewer to the newest sample. It is called by the poll and once more at the end of the run.
void ComQuenlarFxDBXMotionTracker::collectDeliveries() {
    if (!videoAnalyzer_) return;
    const fnd::Value data = videoAnalyzer_->getProgressiveAnalysisData();
    const fnd::Dictionary* d = data.dictionary();
    if (!d || d->empty()) return;
    _addTrackTransforms(*d);
    // The newest sample: the highest key forwards, the lowest backwards.
    const double newest = std::floor(trackForward_ ? d->rbegin()->first.number() : d->begin()->first.number());
    if (onDuty_) postRanges(true);
    SampleTimeMapperRef m = sampleTimeMapper();
    ComQuenlarFxDBXTrackingVideoSource* vs = trackingSource();
    if (!m || !vs) return;
    const CMTime media = m->timeAtSampleNumber(std::int64_t(newest));
    if (!CMTIME_IS_VALID(media)) return;
    CMTime effect = vs->effectTimeForMediaTime(media);
    // Running backwards, the viewer is sent half a frame later than the sample's own time. The
    // division is on integers, so a frame duration value of 1001 gives 500.
    if (!trackForward_ && vs->timeScale() != 0) {
        CMTime half = vs->frameDuration();
        half.value /= 2;
        if (CMTIME_IS_NUMERIC(half)) effect = CMTimeAdd(effect, half);
    }
    if (ComQuenlarFxDBXNodeControllerApi* c = controller(); c && CMTIME_IS_VALID(effect)) c->viewerGotoTime(effect);
}

void ComQuenlarFxDBXMotionTracker::liveUpdateTrackData() {
    // Polling stops on a cancelled run. Its last samples are picked up by
    // _trackingDidCompleteWithState.
    if (!videoAnalyzer_ || videoAnalyzer_->state() == kVideoAnalyzerStateCancelled) return;
    collectDeliveries();
    // Checked again because collecting posts a notification and moves the viewer, and code run by
    // either may have ended the run.
    if (!videoAnalyzer_) return;
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    fnd::RunLoop::main().performSelector(this, "liveUpdateTrackData", [weak] {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDBXMotionTracker>(weak.lock())) s->liveUpdateTrackData();
    }, 0.025);
}

// Winds a run up. Unless it failed, the samples are merged into the stored track as one change;
// after that the same cleanup follows for each outcome. A second final notification finds no
// analyser and returns at once.
void ComQuenlarFxDBXMotionTracker::_trackingDidCompleteWithState(std::uint64_t state) {
    if (!videoAnalyzer_) return;
    // Must happen before the analyser is released, so that no poll is left waiting for a run that
    // is over.
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "liveUpdateTrackData");
    // Both the reported state and the analyser's own state are checked, and either one saying
    // failed discards the samples of the run.
    if (videoAnalyzer_->state() != kVideoAnalyzerStateFailed && state != kVideoAnalyzerStateFailed) {
        // The last deliveries are collected whatever the end: a cancelled run keeps everything it
        // tracked, not only what the last poll saw.
        collectDeliveries();
        TrackTransformMap merged = *trackTransforms();
        {
            std::lock_guard<std::recursive_mutex> g(lock_);
            // New samples replace stored ones with the same key, and samples outside the run stay.
            // Tracking 20 to 30 over a stored 0 to 25 gives 0 to 30, with the new values from 20
            // on.
            for (const auto& [k, t] : progressiveTransforms_) merged[k] = t;
            progressiveTransforms_.clear();
        }
        // Set by key rather than written straight to the field, so that the change runs through
        // paramChanged and the undo mechanism. The lock is not held during the call.
        setValueForKey(transformsValue(merged), "trackTransforms");
        if (fnd::UndoManager* um = undoManager()) um->setActionName("Add Track");
    }
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Matters after a failed run, whose samples would otherwise still take precedence over the
        // stored track in _interpolatedTransformAtFrame.
        progressiveTransforms_.clear();
        trackStartTransform_.reset();
    }
    stopObserving();
    // From here on a new run may start.
    videoAnalyzer_.reset();
    setRunButtons(false);
    if (ComQuenlarFxDBXController* editor = editorOf(controller())) editor->trackingDidFinish(handle_.get());
}

// Publishes the tracked stretches of this node as effect times. With progress, the run under way
// is added as one stretch from its lowest to its highest sample.
void ComQuenlarFxDBXMotionTracker::postRanges(bool withProgress) {
    std::vector<CMTimeRange> ranges = trackTimeRangesFromTrackSampleRanges(trackSampleRanges());
    if (withProgress) {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // A single sample has no length, so it takes at least two to make a stretch.
        if (progressiveTransforms_.size() > 1) {
            const std::vector<CMTimeRange> more = trackTimeRangesFromTrackSampleRanges(
                {progressiveTransforms_.begin()->first, progressiveTransforms_.rbegin()->first});
            ranges.insert(ranges.end(), more.begin(), more.end());
        }
    }
    fnd::Array list;
    for (const CMTimeRange& r : ranges) list.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(valueWithCMTimeRange(r))));
    // The time slider marks the stretches; the array is read while the notification is delivered.
    fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXUpdateTrackingRangesNotification, &list);
}

void ComQuenlarFxDBXMotionTracker::paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue,
                                                const std::string& keyPath) {
    ComQuenlarFxDBXOutlineItem::paramChanged(newValue, oldValue, keyPath);
    // The base class sees each change first. Only a change of the transforms affects the ranges
    // and the marks.
    if (keyPath != "trackTransforms") return;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        trackSampleRanges_ = getTrackRangesFromTransforms(*trackTransforms_, &trackProperties_).value_or(std::vector<float>{});
    }
    // Only the tracker whose settings view is on duty may draw its marks, since the notification
    // carries no sender to tell them apart.
    if (onDuty_) postRanges(false);
}

void ComQuenlarFxDBXMotionTracker::releaseResources() {
    ComQuenlarFxDBXOutlineItem::releaseResources();
    if (!videoAnalyzer_) return;
    // The cancel has to come before the editor is told that tracking is over.
    videoAnalyzer_->cancel();
    if (ComQuenlarFxDBXController* editor = editorOf(controller())) editor->trackingDidFinish(handle_.get());
}

// ---- track data editing ------------------------------------------------------------------------------

float ComQuenlarFxDBXMotionTracker::currentSample() const {
    ComQuenlarFxDBXTrackingVideoSource* vs = trackingSource();
    return _sampleNumberAtMediaTime(vs ? vs->mediaTimeForEffectTime(currentViewerTime()) : kCMTimeZero, false);
}

// Deletes the current frame, if tracked, through a copy of the map. The result is true whether or
// not there was something to delete.
bool ComQuenlarFxDBXMotionTracker::tryDeleteTrackingDataAtCurrentFrame() {
    const float n = currentSample();
    std::shared_ptr<const TrackTransformMap> track = trackTransforms();
    if (track->count(n)) {
        TrackTransformMap copy = *track;
        copy.erase(n);
        // The second field of the frame goes with the first, so deleting 12 also removes 12.5.
        // Erasing a key that is not there does nothing.
        copy.erase(n + 0.5f);
        setValueForKey(transformsValue(copy), "trackTransforms");
    }
    return true;
}

// The tag chooses the kind of deletion, and representedSample is the frame that was current when
// the menu was built. The single-frame case ignores it and asks the viewer again.
void ComQuenlarFxDBXMotionTracker::_deleteTrackingData(int tag, double representedSample) {
    if (tag == kDBXDeleteTrackAtFrame) {
        tryDeleteTrackingDataAtCurrentFrame();
        return;
    }
    // Relies on the constants being consecutive, with forward as the lowest and all as the highest
    // of the three.
    if (tag < kDBXDeleteTrackForward || tag > kDBXDeleteTrackAll) return;
    const double n = std::trunc(representedSample);
    TrackTransformMap copy = *trackTransforms();
    for (auto it = copy.begin(); it != copy.end();) {
        // Comparing whole frames keeps the two fields of a frame together. For n = 12, forward
        // drops 12, 12.5 and all that follows, while backward drops everything up to 11.5 and
        // keeps 12.
        const double whole = std::trunc(double(it->first));
        const bool drop = tag == kDBXDeleteTrackAll || (tag == kDBXDeleteTrackForward ? whole >= n : whole < n);
        // The iterator is taken from erase, because the erased one is no longer valid.
        it = drop ? copy.erase(it) : std::next(it);
    }
    setValueForKey(transformsValue(copy), "trackTransforms");
    if (fnd::UndoManager* um = undoManager())
        um->setActionName(tag == kDBXDeleteTrackForward    ? "Delete Tracking Data Forward"
                          : tag == kDBXDeleteTrackBackward ? "Delete Tracking Data Backward"
                                                           : "Delete All Tracking Data");
}

// Toggles the property by key, so the change can be undone. The action name is set afterwards to
// label that step.
void ComQuenlarFxDBXMotionTracker::_applyTrackTransform() {
    setValueForKey(fnd::Value(!applyTrackTransform()), "applyTrackTransform");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Apply Track Transform");
}

void ComQuenlarFxDBXMotionTracker::_applyTrackMethod(std::int64_t tag) {
    setValueForKey(fnd::Value(tag), "applyTrackMethod");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Change Track Method");
}

void ComQuenlarFxDBXMotionTracker::_useCustomTrackShape() {
    setValueForKey(fnd::Value(!useMask()), "useMask");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("Use Custom Track Shape");
}

// Builds the dictionary used by both the pasteboard and the undo step of a paste. Some keys differ
// from the property names, such as trackTransformations and applyTransform, and pasteTrackData
// reads exactly these, so both have to change together.
fnd::Dictionary ComQuenlarFxDBXMotionTracker::trackDataForExchange() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    fnd::Dictionary d;
    d["trackTransformations"] = transformsValue(*trackTransforms_);
    if (!trackProperties_.empty()) d["trackProperties"] = fnd::Value(trackProperties_);
    if (sampleTimeMapper_) d["sampleTimeMapper"] = fnd::Value(std::static_pointer_cast<fnd::Object>(sampleTimeMapper_));
    d["applyTransform"] = fnd::Value(applyTrackTransform_.load());
    d["applyTrackMethod"] = fnd::Value(applyTrackMethod_.load());
    return d;
}

void ComQuenlarFxDBXMotionTracker::copyTrackDataToPasteBoard() {
    // With no track the method leaves before touching the pasteboard, so its earlier contents
    // survive. A failed archive does the same.
    if (trackTransforms()->empty()) return;
    fnd::Error error;
    const std::optional<fnd::Data> data = fnd::KeyedArchiver::archivedDataWithRootObject(fnd::Value(trackDataForExchange()), &error);
    if (!data) {
        DBX_LOG(error.description());
        return;
    }
    NSPasteboard::Ref pb = NSPasteboard::generalPasteboard();
    // The type has to be declared before its data can be set.
    pb->declareTypes({kDBXTrackDataPasteboardType}, nullptr);
    pb->setData(*data, kDBXTrackDataPasteboardType);
}

void ComQuenlarFxDBXMotionTracker::pasteTrackDataFromPasteBoard() {
    NSPasteboard::Ref pb = NSPasteboard::generalPasteboard();
    if (!pb->availableTypeFromArray({kDBXTrackDataPasteboardType})) return;
    const std::optional<fnd::Data> data = pb->dataForType(kDBXTrackDataPasteboardType);
    if (!data) return;
    fnd::Error error;
    // Decoding is limited to the classes a paint document may hold. A result that is no dictionary
    // is dropped, with a log entry if the decoder gave a reason.
    const fnd::Value v = fnd::KeyedUnarchiver::unarchivedObjectOfClasses(paintDocumentClasses(), *data, &error);
    if (!v.isDictionary()) {
        if (!error.description().empty()) DBX_LOG(error.description());
        return;
    }
    pasteTrackDataAsOneStep(*v.dictionary());
}

// Undoing calls this same method with the earlier data, and that call registers the step in the
// opposite direction, which gives redo.
void ComQuenlarFxDBXMotionTracker::pasteTrackDataAsOneStep(const fnd::Dictionary& data) {
    // One undo step that pastes back what the node held: the single changes register nothing.
    const fnd::Dictionary before = trackDataForExchange();
    const bool wasEnabled = undoEnabled();
    // The previous setting is remembered rather than assumed to be on. If undo was already off,
    // the caller is grouping changes itself and nothing is registered below.
    setUndoEnabled(false);
    pasteTrackData(data);
    setUndoEnabled(wasEnabled);
    fnd::UndoManager* um = undoManager();
    if (!um || !wasEnabled) return;
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    um->registerUndoWithTarget(this, [weak, before] {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDBXMotionTracker>(weak.lock())) s->pasteTrackDataAsOneStep(before);
    });
    um->setActionName("Paste Track Data");
}

// Replaces the track and fits the new one to where the layer is now, so that pasting does not make
// it jump at the viewer's time. All comparisons are made before the first property is set, since
// the setters replace the data they need.
void ComQuenlarFxDBXMotionTracker::pasteTrackData(const fnd::Dictionary& d) {
    const CMTime t = currentViewerTime();
    const fnd::Value data(d);
    // Both transforms at the viewer's time are taken in image pixels, each track with its own
    // samples and frame size; the rebasing then goes back into the pasted track's frame pixels.
    std::shared_ptr<const TrackTransformMap> current = trackTransforms();
    const fnd::Dictionary currentProps = trackProperties();
    HGTransformPtr Tc = imageTransformAtTime(t, *current, trackSampleRanges(), currentProps, sampleTimeMapper());

    const TrackTransformMap pasted = transformsFromValue(data["trackTransformations"]);
    const fnd::Dictionary pastedProps = data["trackProperties"].isDictionary() ? *data["trackProperties"].dictionary() : fnd::Dictionary{};
    SampleTimeMapperRef pastedMapper = data["sampleTimeMapper"].objectAs<ComQuenlarFxSampleTimeMapper>();
    // A pasted track without a mapper is read with this node's sample times.
    if (!pastedMapper) pastedMapper = sampleTimeMapper();
    const std::vector<float> pastedRanges = getTrackRangesFromTransforms(pasted, &pastedProps).value_or(std::vector<float>{});
    HGTransformPtr Tp = imageTransformAtTime(t, pasted, pastedRanges, pastedProps, pastedMapper);

    // The properties go first, because setting the transforms at the end computes the sample
    // ranges from them.
    setValueForKey(data["trackProperties"], "trackProperties");
    // A setting that is not in the data keeps its present value.
    if (data.contains("applyTransform")) setValueForKey(fnd::Value(data["applyTransform"].boolValue()), "applyTrackTransform");
    if (data.contains("applyTrackMethod")) setValueForKey(fnd::Value(data["applyTrackMethod"].integerValue()), "applyTrackMethod");

    // K = Tc · Tp⁻¹ in image pixels, carried into the pasted frame pixels: R · K · R⁻¹.
    HGTransformPtr K = inverted(Tp);
    // If the pasted track has nothing at this time, the correction is the current transform alone;
    // if the current one is missing too, the samples are pasted unchanged apart from the pixel
    // mapping.
    if (!K) K = ComQuenlarFxHGTransform::transform();
    // The correction turns the pasted transform at the viewer's time into the current one: K
    // followed by Tp gives Tc. With plain shifts of 30 for Tc and 10 for Tp, K is 20, and a pasted
    // sample of 14 becomes 34.
    if (Tc) K->prependTransform(Tc.get());
    HGTransformPtr R = frameToImageTransform(t, boundsOfProperties(pastedProps));
    if (HGTransformPtr Ri = inverted(R)) {
        K->appendTransform(Ri.get());
        K->prependTransform(R.get());
    }
    TrackTransformMap rebased;
    for (const auto& [key, x] : pasted) {
        // Each sample is corrected on a copy, so the transforms in the data stay as they were.
        // This matters for undo, where the data is the kept state and shares its objects with the
        // earlier track.
        HGTransformPtr y = x->copyTransform();
        y->prependTransform(K.get());
        rebased[key] = y;
    }
    // Skipped when the data holds no mapper, so the present one is not cleared.
    if (data["sampleTimeMapper"].objectAs<ComQuenlarFxSampleTimeMapper>()) setValueForKey(data["sampleTimeMapper"], "sampleTimeMapper");
    setValueForKey(transformsValue(rebased), "trackTransforms");
}

// Creates the handle on first use and returns the same one afterwards. Controls and menu items use
// it as their target, and each handler looks the node up at the time of the call, so an action
// sent after the node is gone does nothing.
NSObject* ComQuenlarFxDBXMotionTracker::actionTarget() {
    if (handle_) return handle_.get();
    // Menu items and the editor window reach the node through this object; it never keeps the
    // node alive.
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<ComQuenlarFxDBXMotionTracker>(weak.lock()); };
    handle_ = std::make_shared<TrackerHandle>([self](const std::string& name, const id& object) {
        auto s = self();
        return s && s->takeOutlet(name, object);
    });
    handle_->setActionHandler("trackForwardAction:", [self](NSObject*) { if (auto s = self()) s->trackForwardAction(); });
    handle_->setActionHandler("trackBackwardAction:", [self](NSObject*) { if (auto s = self()) s->trackBackwardAction(); });
    // A sender that is not a menu item counts as tag 0.
    auto tagOf = [](NSObject* sender) { auto* item = dynamic_cast<NSMenuItem*>(sender); return item ? item->tag() : 0; };
    handle_->setActionHandler("cancelTrackingAction:", [self](NSObject*) { if (auto s = self()) s->cancelTrackingAction(); });
    handle_->setActionHandler("_applyTrackTransform:", [self](NSObject*) { if (auto s = self()) s->_applyTrackTransform(); });
    handle_->setActionHandler("_applyTrackMethod:", [self, tagOf](NSObject* sender) { if (auto s = self()) s->_applyTrackMethod(tagOf(sender)); });
    handle_->setActionHandler("_useCustomTrackShape:", [self](NSObject*) { if (auto s = self()) s->_useCustomTrackShape(); });
    handle_->setActionHandler("copyTrackDataToPasteBoard:", [self](NSObject*) { if (auto s = self()) s->copyTrackDataToPasteBoard(); });
    handle_->setActionHandler("pasteTrackDataFromPasteBoard:", [self](NSObject*) { if (auto s = self()) s->pasteTrackDataFromPasteBoard(); });
    handle_->setActionHandler("_deleteTrackingData:", [self, tagOf](NSObject* sender) {
        auto* item = dynamic_cast<NSMenuItem*>(sender);
        // The menu item carries the sample it was built for, so a sender of another kind cannot be
        // served and is ignored.
        if (auto s = self(); s && item) s->_deleteTrackingData(int(tagOf(sender)), item->representedObject().doubleValue());
    });
    return handle_.get();
}

// Builds the menu for whichever option button asks; another sender gets an empty one. The
// pre-tracking part is left to _adjustTrackingOptions, which subclasses fill in.
std::shared_ptr<NSMenu> ComQuenlarFxDBXMotionTracker::menuForEvent(const NSEvent*, const NSObject* sender) {
    auto menu = std::make_shared<NSMenu>("Options Menu");
    // Automatic enabling would override the states set by hand below.
    menu->setAutoenablesItems(false);
    menu->setFont(NSFont::menuFontOfSize(12));
    if (!sender || (sender != preButton_ && sender != postButton_)) return menu;
    auto title = [&](const char* text) {
        auto item = menu->addItemWithTitle(text, "", "");
        item->setEnabled(false);
        menu->addItem(NSMenuItem::separatorItem());
    };
    if (sender == preButton_) {
        title("Pre Tracking Options");
        _adjustTrackingOptions(*menu);
        return menu;
    }
    // The handle must exist before the items are made, because add takes it as their target.
    actionTarget();
    title("Post Tracking Options");
    std::shared_ptr<const TrackTransformMap> track = trackTransforms();
    const std::size_t n = track->size();
    const float s = currentSample();
    const bool apply = applyTrackTransform();
    auto add = [&](NSMenu& m, const char* text, const char* action, NSInteger tag, bool enabled) {
        auto item = m.addItemWithTitle(text, action, "");
        item->setTag(tag);
        item->setTarget(handle_.get());
        item->setEnabled(enabled);
        return item;
    };
    auto applyItem = add(*menu, "Apply Track Transform", "_applyTrackTransform:", 0, n > 0);
    // Shows the mixed state when applying is switched on but there is no track to apply yet.
    applyItem->setState(n == 0 && apply ? NSControlStateValueMixed : apply ? NSControlStateValueOn : NSControlStateValueOff);
    auto asItem = menu->addItemWithTitle("Apply Track as", "", "");
    // The method has an effect only while a track exists and is applied.
    asItem->setEnabled(n > 0 && apply);
    auto sub = std::make_shared<NSMenu>("Apply Track as");
    sub->setAutoenablesItems(false);
    for (auto [text, tag] : {std::pair{"Perspective", kDBXTrackMethodPerspective}, std::pair{"Translation Only", kDBXTrackMethodTranslationOnly}})
        add(*sub, text, "_applyTrackMethod:", NSInteger(tag), true)->setState(tag == applyTrackMethod() ? NSControlStateValueOn : NSControlStateValueOff);
    asItem->setSubmenu(sub);
    menu->addItem(NSMenuItem::separatorItem());
    add(*menu, "Copy Track Data", "copyTrackDataToPasteBoard:", 0, n > 0);
    add(*menu, "Paste Track Data", "pasteTrackDataFromPasteBoard:", 0,
        NSPasteboard::generalPasteboard()->availableTypeFromArray({kDBXTrackDataPasteboardType}).has_value());
    menu->addItem(NSMenuItem::separatorItem());
    // The zeros are only placeholders for an empty track; the entries below test n before they use
    // them.
    const float first = n ? track->begin()->first : 0, last = n ? track->rbegin()->first : 0;
    // The order of this table is fixed, because the position plus one becomes the tag
    // _deleteTrackingData receives. Forward is offered when the track goes on past the current
    // frame, and backward when the current frame is not before the start of the track.
    const std::pair<const char*, bool> deletes[] = {{"Delete Track Data at this Frame ('Q')", track->count(s) > 0},
                                                    {"Delete Track Data Forward", n > 0 && last > s},
                                                    {"Delete Track Data Backward", n > 0 && s >= first},
                                                    {"Delete All Track Data", n > 0}};
    for (int k = 0; k < 4; ++k)
        add(*menu, deletes[k].first, "_deleteTrackingData:", k + 1, deletes[k].second)->setRepresentedObject(fnd::Value(double(s)));
    return menu;
}

// ---- settings view ---------------------------------------------------------------------------------------

bool ComQuenlarFxDBXMotionTracker::takeOutlet(const std::string& name, const std::shared_ptr<NSObject>& object) {
    // uiObjects_ owns the controls, and the typed members are plain pointers into it. Keeping the
    // object first means that those pointers stay valid for the life of the node.
    uiObjects_.push_back(object);
    if (name == "_controllerView") controllerView_ = dynamic_cast<NSView*>(object.get());
    else if (name == "_trackForwardButton") forwardButton_ = dynamic_cast<NSButton*>(object.get());
    else if (name == "_trackBackwardButton") backwardButton_ = dynamic_cast<NSButton*>(object.get());
    else if (name == "_cancelTrackingButton") cancelButton_ = dynamic_cast<NSButton*>(object.get());
    else if (name == "_preTrackOptionsButton") preMenuButton_ = dynamic_cast<ComQuenlarFxDBXMenuButton*>(object.get());
    else if (name == "_postTrackOptionsButton") postMenuButton_ = dynamic_cast<ComQuenlarFxDBXMenuButton*>(object.get());
    else return false;
    return true;
}

// Loads the settings view once, when it is first needed. Loading fills the outlet pointers through
// the handle and takeOutlet, so controllerView_ is known only after the call.
void ComQuenlarFxDBXMotionTracker::loadUI() {
    if (uiLoaded_) return;
    // Set before the load, so a call that comes in meanwhile does not start a second one. A failed
    // load is not tried again either.
    uiLoaded_ = true;
    NSObject* owner = actionTarget();
    if (!NSNib::loadNibNamed(settingsNibName(), owner) || !controllerView_) {
        DBX_LOG("Couldn't load xib");
        controllerView_ = nullptr;
        return;
    }
    for (const auto& v : controllerView_->subviews()) v->setAppearance(ComQuenlarFxDBXUtils::appearance());
    for (ComQuenlarFxDBXMenuButton* b : {preMenuButton_, postMenuButton_})
        if (b) b->setDelegate(this);
    setOptionButtons(preMenuButton_, postMenuButton_);
    // The view may be opened for the first time during a run, so the buttons start from the
    // present state.
    setRunButtons(isTracking());
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    auto& nc = fnd::NotificationCenter::defaultCenter();
    // The observers listen to this node's own view only. On duty the tracker publishes its
    // stretches, and while it stays so collectDeliveries and paramChanged keep them current.
    dutyObservers_.push_back(nc.addObserverForName(kDBXSettingsViewOnDutyNotification, controllerView_, [weak](const fnd::Notification&) {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDBXMotionTracker>(weak.lock())) {
            s->onDuty_ = true;
            s->postRanges(false);
        }
    }));
    dutyObservers_.push_back(nc.addObserverForName(kDBXSettingsViewOffDutyNotification, controllerView_, [weak](const fnd::Notification&) {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDBXMotionTracker>(weak.lock())) {
            s->onDuty_ = false;
            // An empty notification takes the marks away when the view goes off duty.
            fnd::NotificationCenter::defaultCenter().postNotificationName(kDBXUpdateTrackingRangesNotification, nullptr);
        }
    }));
}

NSView* ComQuenlarFxDBXMotionTracker::controllerView() {
    loadUI();
    return controllerView_;
}

// Starting is possible while idle and cancelling while running. Each button is tested, since the
// view may not have been loaded yet.
void ComQuenlarFxDBXMotionTracker::setRunButtons(bool running) {
    if (forwardButton_) forwardButton_->setEnabled(!running);
    if (backwardButton_) backwardButton_->setEnabled(!running);
    if (cancelButton_) cancelButton_->setEnabled(running);
}

// ---- planar tracker node -------------------------------------------------------------------------------

ComQuenlarFxDBXFennickTracker::ComQuenlarFxDBXFennickTracker() : trackDevice_(ComQuenlarFxHGFennickTracker::defaultDevice()) {}

// The base class writes the track first, and the same order is used for reading. A null device is
// left out, so reading falls back to the default one.
void ComQuenlarFxDBXFennickTracker::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXMotionTracker::encodeWithCoder(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeInt64(trackModel_, "trackModel");
    coder.encodeInt64(trackQuality_, "trackQuality");
    coder.encodeFloat(float(trackOverSize_), "trackOverSize");
    if (!trackDevice_.isNull()) coder.encodeObject(trackDevice_, "trackDevice");
}

void ComQuenlarFxDBXFennickTracker::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXMotionTracker::initWithCoder(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    trackModel_ = coder.decodeInt64ForKey("trackModel");
    trackQuality_ = coder.decodeInt64ForKey("trackQuality");
    trackOverSize_ = coder.decodeFloatForKey("trackOverSize");
    const fnd::Value device = coder.decodeObjectForKey("trackDevice");
    // An empty dictionary is a choice in its own right and is kept without looking for a device.
    // Other values must name a device present on this machine; a document from a computer with
    // different hardware gets the default instead.
    const bool emptyDevice = device.isDictionary() && device.dictionary()->empty();
    trackDevice_ = !device.isNull() && (emptyDevice || ComQuenlarFxHGFennickTracker::deviceExists(device))
                       ? device
                       : ComQuenlarFxHGFennickTracker::defaultDevice();
}

void ComQuenlarFxDBXFennickTracker::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXMotionTracker::copyFieldsTo(to);
    auto& t = static_cast<ComQuenlarFxDBXFennickTracker&>(to);
    std::lock_guard<std::recursive_mutex> g(lock_);
    t.trackModel_ = trackModel_;
    t.trackQuality_ = trackQuality_;
    t.trackOverSize_ = trackOverSize_;
    t.trackDevice_ = trackDevice_;
}

// Planar keys are answered here and the rest by the base tracker, which takes the recursive lock a
// second time.
bool ComQuenlarFxDBXFennickTracker::getProperty(const std::string& key, fnd::Value& out) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (key == "trackModel") out = fnd::Value(trackModel_);
    else if (key == "trackQuality") out = fnd::Value(trackQuality_);
    else if (key == "trackOverSize") out = fnd::Value(trackOverSize_);
    else if (key == "trackDevice") out = trackDevice_;
    else return ComQuenlarFxDBXMotionTracker::getProperty(key, out);
    return true;
}

bool ComQuenlarFxDBXFennickTracker::setProperty(const std::string& key, const fnd::Value& value) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (key == "trackModel") trackModel_ = value.integerValue();
    else if (key == "trackQuality") trackQuality_ = value.integerValue();
    else if (key == "trackOverSize") trackOverSize_ = value.doubleValue();
    else if (key == "trackDevice") trackDevice_ = value;
    else return ComQuenlarFxDBXMotionTracker::setProperty(key, value);
    return true;
}

fnd::Value ComQuenlarFxDBXFennickTracker::trackDevice() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return trackDevice_;
}

// Translates the stored menu tags into the values given to the analyser. Model 2 becomes 1 and
// others 0; quality 1, 2 and 3 become 0, 1 and 2, and an unknown quality counts as the lowest.
fnd::Dictionary ComQuenlarFxDBXFennickTracker::motionTrackProperties() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    fnd::Dictionary p;
    p["trackModel"] = fnd::Value(trackModel_ == 2 ? 1 : 0);
    p["trackQuality"] = fnd::Value(trackQuality_ == 3 ? 2 : trackQuality_ == 2 ? 1 : 0);
    if (!trackDevice_.isNull()) p["trackDevice"] = trackDevice_;
    return p;
}

// Enlarges the layer's bounds by the oversize setting. Both drawOSC and _trackMotionForward use
// this method, so what is drawn is the shape that gets tracked.
NSBezierPath::Ref ComQuenlarFxDBXFennickTracker::trackShapeAtTime(CMTime time) {
    NSBezierPath::Ref S = ComQuenlarFxDBXMotionTracker::trackShapeAtTime(time);
    const double over = trackOverSize();
    // Written as a negation so that NaN also leaves the shape as it is. The size test below
    // prevents a division by zero.
    if (!(over > 0) || !S || S->isEmpty()) return S;
    const fnd::Rect b = S->bounds();
    if (b.size.width <= 0 || b.size.height <= 0) return S;
    ComQuenlarFxDBXVideoSource* vs = videoSource();
    const double s = vs ? vs->spatialScale() : 1.0;
    // The growth is a fixed number of pixels, not a share of the shape: the width increases by
    // over * 256 * s. With an oversize of 0.25, a scale of 1 and a width of 128, the factor is 64
    // / 128 + 1 = 1.5, giving 192. The height grows by the same 64.
    const double fx = over * 256 * s / b.size.width + 1, fy = s * (over * 256) / b.size.height + 1;
    HGTransformPtr t = ComQuenlarFxHGTransform::transform();
    t->scaleXBy(fx, fy);
    t->moveOriginByX(-(b.origin.x + 0.5 * b.size.width), -(b.origin.y + 0.5 * b.size.height));
    return t->transformBezierPath(S.get());
}

void ComQuenlarFxDBXFennickTracker::drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const DBXNodeArray& selection,
                                            const fnd::Dictionary& options) {
    // Without oversize the tracked shape equals the layer's own bounds, so there is nothing extra
    // to show.
    if (!isEnabled() || trackOverSize() == 0) return;
    NSBezierPath::Ref shape = trackShapeAtTime(time);
    if (!shape || shape->isEmpty()) return;
    // The path is changed in place to view coordinates, so that has to happen on a copy.
    NSBezierPath::Ref path = shape->copyPath();
    path->transformUsingAffineTransform(canvas.imageToViewTransform());
    if (path->isEmpty()) return;
    const bool selected = std::any_of(selection.begin(), selection.end(), [this](const DBXNodePtr& n) { return n.get() == this; });
    ComQuenlarFxDBXUtils::strokeOverlayPath(*path, *NSColor::colorWithCalibratedRed(0, 1, 1, 1), outlineLineWidth(),
                                            selected ? 0xFFFF : 0x0F0F);
    NSColor::whiteColor()->set();
}

// Fills the pre-tracking menu. The entries are disabled during a run, because the analyser was
// given its settings when it was created and would not see a change.
void ComQuenlarFxDBXFennickTracker::_adjustTrackingOptions(NSMenu& menu) {
    const bool idle = !isTracking();
    NSObject* target = actionTarget();
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<ComQuenlarFxDBXFennickTracker>(weak.lock()); };
    // These handlers are added here because the base tracker's actionTarget knows nothing of them.
    // Being set again each time the menu opens does no harm.
    target->setActionHandler("_trackingModelChanged:", [self](NSObject* s) {
        if (auto n = self(); n && dynamic_cast<NSMenuItem*>(s)) n->_trackingModelChanged(static_cast<NSMenuItem*>(s)->tag());
    });
    target->setActionHandler("_trackingQualityChanged:", [self](NSObject* s) {
        if (auto n = self(); n && dynamic_cast<NSMenuItem*>(s)) n->_trackingQualityChanged(static_cast<NSMenuItem*>(s)->tag());
    });
    // Each group becomes a submenu whose entry tags are the stored property values, which is why
    // comparing the tag with current is enough to place the check mark.
    auto group = [&](const char* title, const char* action, std::initializer_list<std::pair<const char*, int>> entries,
                     std::int64_t current) {
        auto item = menu.addItemWithTitle(title, "", "");
        item->setEnabled(idle);
        auto sub = std::make_shared<NSMenu>(title);
        sub->setAutoenablesItems(false);
        for (const auto& [text, tag] : entries) {
            auto e = sub->addItemWithTitle(text, action, "");
            e->setTag(tag);
            e->setTarget(target);
            e->setEnabled(idle);
            e->setState(tag == current ? NSControlStateValueOn : NSControlStateValueOff);
        }
        item->setSubmenu(sub);
    };
    group("Tracking Model", "_trackingModelChanged:", {{"Perspective", 2}, {"Translate / Scale / Rotate", 1}}, trackModel());
    group("Tracking Quality", "_trackingQualityChanged:", {{"Low", 1}, {"Medium", 2}, {"High", 3}}, trackQuality());
    auto over = menu.addItemWithTitle("Track Shape Oversize", "", "");
    over->setEnabled(idle);
    auto overMenu = std::make_shared<NSMenu>("");
    overMenu->setAutoenablesItems(false);
    auto holder = overMenu->addItemWithTitle("", "", "");
    // The oversize group comes from the settings file, so that has to be loaded even if the
    // settings view was not opened yet.
    loadUI();
    if (overSizeView_) {
        // Menu items here carry no views: the item holds the oversize group for whoever shows it.
        holder->setRepresentedObject(fnd::Value(overSizeView_->shared_from_this()));
        // Brings the slider and the text up to date before the group is shown.
        updateUIWithValue(fnd::Value(trackOverSize()), "trackOverSize");
    }
    over->setSubmenu(overMenu);
}

// The planar names are handled first. Other names go to the base method, which stores the object
// itself, so each object is added to uiObjects_ once.
bool ComQuenlarFxDBXFennickTracker::takeOutlet(const std::string& name, const std::shared_ptr<NSObject>& object) {
    if (name == "_trackOverSizeView") overSizeView_ = dynamic_cast<NSView*>(object.get());
    else if (name == "_trackOverSizeSlider") overSizeSlider_ = dynamic_cast<NSSlider*>(object.get());
    else if (name == "_trackOverSizeStr") overSizeText_ = dynamic_cast<NSTextField*>(object.get());
    else return ComQuenlarFxDBXMotionTracker::takeOutlet(name, object);
    uiObjects_.push_back(object);
    return true;
}

void ComQuenlarFxDBXFennickTracker::loadUI() {
    // Only tested here; the base method sets the flag. Setting it in this place would make the
    // base call return without loading anything.
    if (uiLoaded_) return;
    NSObject* target = actionTarget();
    std::weak_ptr<fnd::Object> weak = weak_from_this();
    // Registered before the load, so that the handler exists by the time the slider is connected
    // to its action.
    target->setActionHandler("trackOverSizeSliderAction:", [weak](NSObject* sender) {
        auto s = std::static_pointer_cast<ComQuenlarFxDBXFennickTracker>(weak.lock());
        if (auto* slider = dynamic_cast<NSSlider*>(sender); s && slider) s->trackOverSizeSliderAction(slider->doubleValue());
    });
    ComQuenlarFxDBXMotionTracker::loadUI();
    if (!overSizeView_) return;
    for (const auto& v : overSizeView_->subviews()) v->setAppearance(ComQuenlarFxDBXUtils::appearance());
    if (overSizeText_) {
        // The percent style shows the stored fraction times a hundred, so 0.25 reads as 25%.
        auto f = std::make_shared<NSNumberFormatter>();
        f->setNumberStyle(NSNumberFormatterPercentStyle);
        f->setAllowsFloats(false);
        f->setMinimum(0);
        f->setMaximum(100);
        f->setMinimumIntegerDigits(1);
        f->setMaximumFractionDigits(0);
        overSizeText_->setFormatter(f);
    }
    // Passes the current values to the controls once, since they have just been created and saw no
    // earlier changes.
    for (const char* key : {"trackModel", "trackQuality", "trackOverSize", "trackDevice"}) updateUIWithValue(valueForKey(key), key);
}

// Both controls are set from the property, so dragging the slider also updates the text next to
// it.
void ComQuenlarFxDBXFennickTracker::updateUIWithValue(const fnd::Value& value, const std::string& keyPath) {
    ComQuenlarFxDBXMotionTracker::updateUIWithValue(value, keyPath);
    if (keyPath != "trackOverSize") return;
    if (overSizeSlider_) overSizeSlider_->setDoubleValue(value.doubleValue());
    if (overSizeText_) overSizeText_->setDoubleValue(value.doubleValue());
}

fnd::Dictionary ComQuenlarFxDBXFennickTracker::trackDataForExchange() const {
    // Locked before the base method collects its part, so the track and the planar settings are
    // from the same moment.
    std::lock_guard<std::recursive_mutex> g(lock_);
    fnd::Dictionary d = ComQuenlarFxDBXMotionTracker::trackDataForExchange();
    d["trackModel"] = fnd::Value(trackModel_);
    d["trackQuality"] = fnd::Value(trackQuality_);
    // The key is spelled trackOversize here, unlike the property trackOverSize. pasteTrackData
    // expects this spelling.
    d["trackOversize"] = fnd::Value(trackOverSize_);
    if (!trackDevice_.isNull()) d["trackDevice"] = trackDevice_;
    return d;
}

// The base method brings in the track first, then the planar settings follow where the data has
// them. When called through pasteTrackDataAsOneStep, these changes belong to the same undo step.
void ComQuenlarFxDBXFennickTracker::pasteTrackData(const fnd::Dictionary& data) {
    ComQuenlarFxDBXMotionTracker::pasteTrackData(data);
    const fnd::Value d(data);
    if (d.contains("trackModel")) setValueForKey(fnd::Value(d["trackModel"].integerValue()), "trackModel");
    if (d.contains("trackQuality")) setValueForKey(fnd::Value(d["trackQuality"].integerValue()), "trackQuality");
    if (d.contains("trackOversize")) setValueForKey(fnd::Value(d["trackOversize"].doubleValue()), "trackOverSize");
}

// The tag is stored as it is and only translated in motionTrackProperties. A run already started
// keeps the model it began with.
void ComQuenlarFxDBXFennickTracker::_trackingModelChanged(std::int64_t tag) {
    setValueForKey(fnd::Value(tag), "trackModel");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("change Track Model");
}

void ComQuenlarFxDBXFennickTracker::_trackingQualityChanged(std::int64_t tag) {
    setValueForKey(fnd::Value(tag), "trackQuality");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("change Track Quality");
}

void ComQuenlarFxDBXFennickTracker::_deviceNameChanged(const fnd::Value& device) {
    setValueForKey(device, "trackDevice");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("change Hardware Acceleration Device");
}

// Receives the slider's fraction from 0 to 1 and stores it unchanged.
void ComQuenlarFxDBXFennickTracker::trackOverSizeSliderAction(double value) {
    setValueForKey(fnd::Value(value), "trackOverSize");
    if (fnd::UndoManager* um = undoManager()) um->setActionName("change Track Shape Oversize");
}

// ---- trackable layer -----------------------------------------------------------------------------------

ComQuenlarFxDBXTrackableLayer::~ComQuenlarFxDBXTrackableLayer() { tracker_.reset(); }

// A newly made layer starts with a planar tracker. It is attached after the layer has been
// created, because setTracker uses shared_from_this, which needs the layer to be held by a shared
// pointer already.
std::shared_ptr<ComQuenlarFxDBXTrackableLayer> ComQuenlarFxDBXTrackableLayer::initWithTitle(const std::string* title,
                                                                                           const DBXNodeArray& children) {
    auto layer = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXTrackableLayer>(title, children);
    if (layer) layer->setTracker(ComQuenlarFxDBXMotionTracker::newTracker<ComQuenlarFxDBXFennickTracker>());
    return layer;
}

// Keeps the link between layer and tracker consistent on both sides: the old tracker loses its
// owner before the new one receives it. Setting the same tracker again changes nothing.
void ComQuenlarFxDBXTrackableLayer::setTracker(std::shared_ptr<ComQuenlarFxDBXMotionTracker> tracker) {
    if (tracker_ == tracker) return;
    if (tracker_) tracker_->setOwner(nullptr);
    tracker_ = std::move(tracker);
    if (tracker_) tracker_->setOwner(shared_from_this());
}

void ComQuenlarFxDBXTrackableLayer::encodeWithCoder(fnd::Coder& coder) const {
    ComQuenlarFxDBXLayer::encodeWithCoder(coder);
    if (tracker_) coder.encodeObject(fnd::Value(std::static_pointer_cast<fnd::Object>(tracker_)), "tracker");
}

void ComQuenlarFxDBXTrackableLayer::initWithCoder(fnd::Coder& coder) {
    ComQuenlarFxDBXLayer::initWithCoder(coder);
    auto t = coder.decodeObjectForKey("tracker").objectAs<ComQuenlarFxDBXMotionTracker>();
    tracker_ = std::move(t);
    // The owner is not part of the archived tracker here, so the link is made again after reading.
    // Data without a tracker leaves the layer without one, and the other methods allow for that.
    if (tracker_) tracker_->setOwner(shared_from_this());
}

void ComQuenlarFxDBXTrackableLayer::copyFieldsTo(ComQuenlarFxDBXNode& to) const {
    ComQuenlarFxDBXLayer::copyFieldsTo(to);
    auto& layer = static_cast<ComQuenlarFxDBXTrackableLayer&>(to);
    // The copy gets a tracker of its own. Sharing one would not work, since a tracker has a single
    // owner and setTracker would move it to the copy.
    layer.setTracker(tracker_ ? std::static_pointer_cast<ComQuenlarFxDBXMotionTracker>(tracker_->copyNode()) : nullptr);
}

// This is where tracking takes effect: the motion is added after the transform the layer would
// have anyway. Without a tracker, or without a motion at this time, the base result is returned
// untouched.
HGTransformPtr ComQuenlarFxDBXTrackableLayer::parentTransformAtTime(CMTime time) {
    HGTransformPtr t = ComQuenlarFxDBXLayer::parentTransformAtTime(time);
    if (!tracker_ || !t) return t;
    if (HGTransformPtr track = tracker_->trackTransformAtTime(time)) {
        // Copied before appending, because the base class may hand out a transform that others use
        // too.
        t = t->copyTransform();
        t->appendTransform(track.get());
    }
    return t;
}

// The tracker is not one of the layer's children, so it has to be added for hit testing. It comes
// last, and only if it draws controls on the canvas.
DBXNodeArray ComQuenlarFxDBXTrackableLayer::hitableNodes() const {
    DBXNodeArray nodes = children();
    if (tracker_ && tracker_->usesOSC()) nodes.push_back(tracker_);
    return nodes;
}

void ComQuenlarFxDBXTrackableLayer::drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const DBXNodeArray& selection,
                                            const fnd::Dictionary& options) {
    // The layer draws first, so the tracker's outline ends up on top.
    ComQuenlarFxDBXLayer::drawOSC(canvas, time, selection, options);
    if (tracker_ && tracker_->usesOSC()) tracker_->drawOSC(canvas, time, selection, options);
}

void ComQuenlarFxDBXTrackableLayer::releaseResources() {
    ComQuenlarFxDBXLayer::releaseResources();
    // Passes the release on, which cancels a run that is still under way.
    if (tracker_) tracker_->releaseResources();
}
