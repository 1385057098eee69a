// Tracker nodes: the motion a paint layer follows so that it stays on a moving object of the clip.
// A node runs the planar tracker over the clip's frames from the viewer's frame forward or
// backward, keeps one projective transform per tracked sample (in the pixels of the analysed
// frames, keyed by sample number, second fields at n + 0.5) and answers, for any effect time, the
// transform its layer appends: the sample's own, held before the first and after the last tracked
// stretch, blended across gaps; whole ("Perspective") or as the movement of the layer's anchor
// ("Translation Only"). The track is always replaced whole, so render threads read it safely.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSMenu.h"
#include "coremedia/CMTime.h"
#include "foundation/notification.h"
#include "paint/DBXContainer.h"
#include "paint/DBXInspector.h"
#include "paint/DBXTransport.h"
#include "videoanalysis/TrackTransformProcessing.h"
#include "videoanalysis/VideoAnalyzer.h"
#include "videoanalysis/VideoReader.h"

inline constexpr const char* kDBXTrackDataPasteboardType = "ComQuenlarFxDBXTrackDataPasteBoardType";

// Track methods.
enum : std::int64_t { kDBXTrackMethodTranslationOnly = 1, kDBXTrackMethodPerspective = 5 };
// Delete-menu tags.
enum : int { kDBXDeleteTrackAtFrame = 1, kDBXDeleteTrackForward = 2, kDBXDeleteTrackBackward = 3, kDBXDeleteTrackAll = 4 };

// What a tracker asks of the clip besides sample numbers and the document scale: the paint
// parameter answers it (reached through the root's video source).
class ComQuenlarFxDBXTrackingVideoSource {
public:
    virtual ~ComQuenlarFxDBXTrackingVideoSource() = default;
    virtual CMTime mediaTimeForEffectTime(CMTime t) = 0;
    virtual CMTime effectTimeForMediaTime(CMTime t) = 0;
    virtual CMTimeScale timeScale() = 0;
    virtual CMTime frameDuration() = 0;
    // A planar tracker over the clip from the start time, with the reader's properties, the given
    // ones (the mask shape taken from document units to frame pixels) and the reference time; none
    // with the reason as "title#text" in the error.
    virtual std::shared_ptr<ComQuenlarFxVideoAnalyzeProtocol> createVideoAnalyzerWithProperties(
        const fnd::Dictionary* properties, CMTime startTime, std::string* error) = 0;
};

class NSSlider;
class NSTextField;

class ComQuenlarFxDBXMotionTracker : public ComQuenlarFxDBXOutlineItem, public ComQuenlarFxDBXMenuButtonDelegate {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXMotionTracker, "ComQuenlarFxDBXOutlineItem", "ComQuenlarFxDBXNode", "NSObject")
    ComQuenlarFxDBXMotionTracker();
    ~ComQuenlarFxDBXMotionTracker() override;
    // A new node titled "Motion Tracker".
    template <class T = ComQuenlarFxDBXMotionTracker>
    static std::shared_ptr<T> newTracker() {
        const std::string title = "Motion Tracker";
        return ComQuenlarFxDBXOutlineItem::initWithTitle<T>(&title);
    }

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // --- the track ---
    std::shared_ptr<const TrackTransformMap> trackTransforms() const;
    void setTrackTransforms(TrackTransformMap transforms);  // plain: no undo, stretches rebuilt
    std::vector<float> trackSampleRanges() const;
    fnd::Dictionary trackProperties() const;
    void setTrackProperties(const fnd::Dictionary& properties);  // plain; trackBounds follows
    fnd::Rect trackBounds() const;
    SampleTimeMapperRef sampleTimeMapper() const;
    void setSampleTimeMapper(SampleTimeMapperRef mapper);
    bool applyTrackTransform() const { return applyTrackTransform_.load(); }
    std::int64_t applyTrackMethod() const { return applyTrackMethod_.load(); }
    bool useMask() const { return useMask_; }

    // Start/end pairs of the tracked stretches; none without properties.
    static std::optional<std::vector<float>> getTrackRangesFromTransforms(const TrackTransformMap& transforms,
                                                                          const fnd::Dictionary* properties);
    // The stretches as effect-time ranges (complete pairs only; an odd list is logged).
    std::vector<CMTimeRange> trackTimeRangesFromTrackSampleRanges(const std::vector<float>& ranges);
    CMTime mediaTimeAtSampleNumber(std::int64_t n) const;
    float _sampleNumberAtMediaTime(CMTime media, bool interlaced) const;
    // The sample of a media time in a track's numbering (fields at n + 0.5 when interlaced).
    static float sampleNumber(const SampleTimeMapperRef& mapper, const fnd::Dictionary& properties, CMTime media,
                              bool interlaced);
    HGTransformPtr _trackTransformAtFrame(double sample) const;
    HGTransformPtr _interpolatedTransformAtFrame(float sample, bool* interpolated = nullptr) const;
    // The transform the layer appends at an effect time, in image pixels; none when the track has
    // nothing for it; the identity while the track is not applied.
    HGTransformPtr trackTransformAtTime(CMTime time);

    // --- runs ---
    void trackForwardAction() { _trackMotionForward(true); }
    void trackBackwardAction() { _trackMotionForward(false); }
    void cancelTrackingAction();
    void _trackMotionForward(bool forward);
    bool isTracking() const { return videoAnalyzer_ != nullptr; }
    const std::shared_ptr<ComQuenlarFxVideoAnalyzeProtocol>& videoAnalyzer() const { return videoAnalyzer_; }
    void _videoAnalysisStateChanged(const fnd::Notification& n);
    void _trackingDidCompleteWithState(std::uint64_t state);
    void liveUpdateTrackData();
    void _addTrackTransforms(const fnd::Dictionary& delivered);
    // Extra analyser properties of the tracker kind (none here).
    virtual fnd::Dictionary motionTrackProperties() const { return {}; }
    // The region to track at a time, in image pixels: the layer's outline bounds.
    virtual NSBezierPath::Ref trackShapeAtTime(CMTime time);
    NSBezierPath::Ref outlinePathAtTime(CMTime time) override;
    virtual bool usesOSC() const { return false; }
    // The node has no handles and no body of its own: presses go to the layer's strokes.
    std::vector<DBXHitPartInfoPtr> hitPartsWithEvent(const ComQuenlarFxDBXOSCEvent&, CMTime) override { return {}; }

    // --- settings view ---
    std::string settingsNibName() const override { return "DBXMotionTrackerSettings"; }
    // The node's settings view (track backward, track forward, cancel, and the two option-menu
    // buttons), loaded from the class's interface file on first use; none when it cannot be loaded.
    NSView* controllerView();
    void loadUI() override;
    NSButton* trackForwardButton() const { return forwardButton_; }
    NSButton* trackBackwardButton() const { return backwardButton_; }
    NSButton* cancelTrackingButton() const { return cancelButton_; }
    ComQuenlarFxDBXMenuButton* preTrackOptionsButton() const { return preMenuButton_; }
    ComQuenlarFxDBXMenuButton* postTrackOptionsButton() const { return postMenuButton_; }
    std::shared_ptr<NSMenu> menuForEvent(NSEvent* event, NSButton& sender) override {
        return menuForEvent(static_cast<const NSEvent*>(event), static_cast<const NSObject*>(&sender));
    }

    // --- track data editing ---
    std::shared_ptr<NSMenu> menuForEvent(const NSEvent* event, const NSObject* sender);
    virtual void _adjustTrackingOptions(NSMenu& menu) {}
    bool tryDeleteTrackingDataAtCurrentFrame();
    void _deleteTrackingData(int tag, double representedSample);
    void _applyTrackTransform();
    void _applyTrackMethod(std::int64_t tag);
    void _useCustomTrackShape();
    virtual fnd::Dictionary trackDataForExchange() const;
    void copyTrackDataToPasteBoard();
    void pasteTrackDataFromPasteBoard();
    virtual void pasteTrackData(const fnd::Dictionary& data);
    // The paste as the user makes it: one undo step "Paste Track Data" that pastes the old data back.
    void pasteTrackDataAsOneStep(const fnd::Dictionary& data);
    // The buttons whose menus menuForEvent builds (set by the settings view).
    void setOptionButtons(const NSObject* pre, const NSObject* post) { preButton_ = pre, postButton_ = post; }

    void paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath) override;
    void releaseResources() override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;
    ComQuenlarFxDBXTrackingVideoSource* trackingSource() const;
    ComQuenlarFxDBXVideoSource* videoSource() const;
    CMTime currentViewerTime() const;
    // The track's transform at an effect time in image pixels, whatever the apply switches say.
    HGTransformPtr imageTransformAtTime(CMTime time, const TrackTransformMap& track, const std::vector<float>& ranges,
                                        const fnd::Dictionary& properties, const SampleTimeMapperRef& mapper);
    // Frame pixels of a track with these display bounds → image pixels: the root's scale after
    // 1080 / frame height (the image's own pixels when the bounds give no height).
    HGTransformPtr frameToImageTransform(CMTime time, const fnd::Rect& bounds);
    void postRanges(bool withProgress);
    // The object menu items and the editor window call the node's actions through.
    NSObject* actionTarget();
    // The sample the viewer shows (whole samples).
    float currentSample() const;

private:
    void collectDeliveries();
    void setRunButtons(bool running);
    // Receives the settings file's outlets by name (subclasses take their own first).
    virtual bool takeOutlet(const std::string& name, const std::shared_ptr<NSObject>& object);
    void stopObserving();
    static fnd::Value transformsValue(const TrackTransformMap& t);
    static TrackTransformMap transformsFromValue(const fnd::Value& v);

    bool useMask_ = false;
    std::atomic<bool> applyTrackTransform_{true};
    std::atomic<std::int64_t> applyTrackMethod_{kDBXTrackMethodPerspective};
    fnd::Dictionary trackProperties_;
    fnd::Rect trackBounds_{};
    SampleTimeMapperRef sampleTimeMapper_;
    std::shared_ptr<const TrackTransformMap> trackTransforms_;
    std::vector<float> trackSampleRanges_;

    // The run under way.
    std::shared_ptr<ComQuenlarFxVideoAnalyzeProtocol> videoAnalyzer_;
    TrackTransformMap progressiveTransforms_;
    HGTransformPtr trackStartTransform_;
    bool trackForward_ = true;
    fnd::ObserverToken observer_{};
    bool observing_ = false;
    std::shared_ptr<NSObject> handle_;  // what the editor window holds while this node tracks
    const NSObject* preButton_ = nullptr;
    const NSObject* postButton_ = nullptr;
    bool onDuty_ = false;
    bool uiLoaded_ = false;
    std::vector<std::shared_ptr<NSObject>> uiObjects_;
    NSView* controllerView_ = nullptr;
    NSButton* forwardButton_ = nullptr;
    NSButton* backwardButton_ = nullptr;
    NSButton* cancelButton_ = nullptr;
    ComQuenlarFxDBXMenuButton* preMenuButton_ = nullptr;
    ComQuenlarFxDBXMenuButton* postMenuButton_ = nullptr;
    std::vector<fnd::ObserverToken> dutyObservers_;

protected:
    friend class ComQuenlarFxDBXFennickTracker;
};
using DBXMotionTrackerPtr = std::shared_ptr<ComQuenlarFxDBXMotionTracker>;

// The planar tracker node every trackable layer makes: the tracker's model, quality and device, and
// a shape oversize that enlarges the tracked region beyond the layer's bounds.
class ComQuenlarFxDBXFennickTracker : public ComQuenlarFxDBXMotionTracker {
public:
    DBX_DECLARE_CLASS(ComQuenlarFxDBXFennickTracker, "ComQuenlarFxDBXMotionTracker", "ComQuenlarFxDBXOutlineItem",
                      "ComQuenlarFxDBXNode", "NSObject")
    ComQuenlarFxDBXFennickTracker();
    std::string settingsNibName() const override { return "DBXFennickTrackerSettings"; }

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    std::int64_t trackModel() const { return trackModel_; }
    std::int64_t trackQuality() const { return trackQuality_; }
    double trackOverSize() const { return trackOverSize_; }
    fnd::Value trackDevice() const;

    fnd::Dictionary motionTrackProperties() const override;
    NSBezierPath::Ref trackShapeAtTime(CMTime time) override;
    bool usesOSC() const override { return true; }
    // The enlarged tracking shape in cyan, dashed unless the node is selected; nothing with no oversize.
    void drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const DBXNodeArray& selection,
                 const fnd::Dictionary& options) override;
    void _adjustTrackingOptions(NSMenu& menu) override;
    fnd::Dictionary trackDataForExchange() const override;
    void pasteTrackData(const fnd::Dictionary& data) override;

    void loadUI() override;
    NSView* trackOverSizeView() const { return overSizeView_; }
    NSSlider* trackOverSizeSlider() const { return overSizeSlider_; }
    NSTextField* trackOverSizeText() const { return overSizeText_; }
    void updateUIWithValue(const fnd::Value& value, const std::string& keyPath) override;

    void _trackingModelChanged(std::int64_t tag);
    void _trackingQualityChanged(std::int64_t tag);
    void _deviceNameChanged(const fnd::Value& device);
    void trackOverSizeSliderAction(double value);

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    void copyFieldsTo(ComQuenlarFxDBXNode& to) const override;

private:
    bool takeOutlet(const std::string& name, const std::shared_ptr<NSObject>& object) override;
    NSView* overSizeView_ = nullptr;
    NSSlider* overSizeSlider_ = nullptr;
    NSTextField* overSizeText_ = nullptr;
    std::int64_t trackModel_ = 1;
    std::int64_t trackQuality_ = 2;
    double trackOverSize_ = 0;
    fnd::Value trackDevice_;
};
