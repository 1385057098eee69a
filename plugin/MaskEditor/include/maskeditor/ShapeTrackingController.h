// The planar track of a mask-editor document and the driver of its track runs: one transform per
// tracked media sample (keys: sample numbers, whole for frames, n + 0.5 for second fields), the
// properties of the run that made them, the sample-time mapping of the media and the processing
// options (rescaling, smoothing, motion blur) applied when transforms are read.
//
// Persistence: trackingData() is what the document stores under "trackingData2" in its record, and
// readTrackingData() reloads it. The written form always carries the store (empty when there is
// none), so reloading a record made after a deletion never brings an older track back; reloading
// never marks the document dirty, so a host undo is not followed by a save of its own.
//
// Threads: the store, ranges, properties, mapper and caches are under one recursive lock (renders
// read, the main thread writes); the options have their own lock and are never taken inside the
// store's. Alerts are never run while a lock is held, and warnings found on a render thread are
// shown later on the main thread, so renders never wait for a person.
//
// On screen it is the tracking menu (parts from 950): the track-state indicator with the track-data
// context menu behind it, track backward, stop with the run's progress, track forward, the
// tracking-options dialog, apply transformation and help.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "coremedia/CMTime.h"
#include "foundation/notification.h"
#include "foundation/value.h"
#include "maskeditor/ShapeManager.h"
#include "osc/HGTransform.h"
#include "osc/OSCMenu.h"
#include "videoanalysis/HGFennickTracker.h"
#include "videoanalysis/TrackTransformProcessing.h"
#include "videoanalysis/VideoReader.h"

class ComQuenlarFxAlert;
class ComQuenlarFxParameterAnimationController;
class NSButton;
class NSBox;
class NSGradient;
class NSObject;
class NSPopUpButton;
class NSSlider;
class NSTextField;
class NSWindow;

namespace maskeditor {
// Largest estimated archive size of a track, in bytes.
inline constexpr std::int64_t kMaxTrackArchiveBytes = 6000000;
}  // namespace maskeditor

class ComQuenlarFxShapeTrackingController : public ComQuenlarFxShapeTrackingControllerBase, public ComQuenlarFxOSCMenu {
 public:
  static constexpr std::int32_t kFirstPart = 950;
  enum Tag : NSInteger {
    kIndicator = 1, kTrackBackward = 2, kStop = 3, kTrackForward = 4, kOptions = 5, kApplyTransform = 6, kHelp = 7,
    kReenableEditing = 8
  };

  explicit ComQuenlarFxShapeTrackingController(ComQuenlarFxShapeManager* shapeManager);
  ~ComQuenlarFxShapeTrackingController() override;

  // ---- sample mapping ----
  CMTime mediaTimeAtSampleNumber(std::int64_t sample);
  float sampleNumberAtMediaTime(CMTime t, bool interlaced);
  // Host frame → [location, location + length) of sample numbers; length 0 when the frame lies
  // before the media.
  std::pair<std::int64_t, std::int64_t> mediaSampleRange(double hostFrame);
  static std::optional<std::vector<float>> getTrackRangesFromTransforms(const TrackTransformMap& transforms,
                                                                        const fnd::Dictionary* trackingProperties);

  // ---- queries and changes ----
  bool hasTrackingData();
  bool hasAnyTrackTransformationAtTime(double hostFrame, bool* interpolated = nullptr);
  bool hasAnyTrackTransformationForwardAtTime(double hostFrame);
  bool hasAnyTrackTransformationBackwardAtTime(double hostFrame);
  // Replaces the store by the dictionary or merges it in (new entries win); marks the document dirty.
  void setTrackTransforms(const TrackTransformMap* transforms, bool removeOldTracks);
  // Prepends `t` to every transform of the dictionary, in place; the same dictionary without `t`.
  static TrackTransformMap& correctTransforms(TrackTransformMap& transforms, const ComQuenlarFxHGTransform* t);
  bool removeTrackTransformationsAtHostFrame(double hostFrame);
  void deleteTrackDataAtCurrentTime();
  void deleteTrackDataForwardFromCurrentTime();
  void deleteTrackDataBackwardFromCurrentTime();
  void deleteAllTrackData();
  void clearTrackingData();
  TrackTransformMap trackTransforms();  // a copy (sharing transforms)
  std::optional<std::vector<float>> trackRanges();
  fnd::Dictionary trackingProperties();
  SampleTimeMapperRef sampleTimeMapper();

  // ---- reading transforms ----
  HGTransformPtr trackTransformAtMediaTime(CMTime t, bool corrected);
  HGTransformPtr interpolatedTransformAtFrame(float frame, bool* interpolated = nullptr);
  HGTransformPtr trackTransformAtFrame(float frame);
  bool hasIntrinsicEffectApplied(const std::string& className);
  fnd::Dictionary processingOptions();
  void setProcessingOption(const std::string& key, const fnd::Value& value);
  bool applyTransformation() const { return applyTransformation_; }
  void setApplyTransformation(bool apply);
  TrackTransformMap scaledTrackTransforms();

  // ---- settings of the next run ----
  std::int32_t trackModel() const { return trackModel_; }
  std::int32_t trackQuality() const { return trackQuality_; }
  std::int32_t driftCompensation() const { return driftCompensation_; }
  void setTrackModel(std::int32_t v) { trackModel_ = v; }
  void setTrackQuality(std::int32_t v) { trackQuality_ = v; }
  void setDriftCompensation(std::int32_t v) { driftCompensation_ = v; }
  fnd::Value trackDevice();
  void setTrackDevice(const fnd::Value& device);

  // ---- running a track ----
  // What a run needs of its host besides the document: the reader (the effect's by default), the
  // playhead (the media time to show, after the clip's offsets; answers whether the host is
  // playing) and whether the clip is still on the timeline. By default the host's project objects
  // answer; tests set them.
  using ReaderFactory = std::function<VideoReaderRef(CMTime start, bool backward, std::string* error)>;
  void setReaderFactory(ReaderFactory f) { readerFactory_ = std::move(f); }
  void setPlayheadMover(std::function<bool(CMTime mediaTime)> f) { playheadMover_ = std::move(f); }
  void setClipPresent(std::function<bool()> f) { clipPresent_ = std::move(f); }
  // The playhead's media time (the current host time's media time by default).
  void setReferenceTime(std::function<CMTime()> f) { referenceTime_ = std::move(f); }
  // Host frame → media time (the effect's mapping by default; the zero time without an effect).
  void setMediaTimeForHostFrame(std::function<CMTime(double)> f) { mediaTimeForHostFrame_ = std::move(f); }

  // Starts a run forwards or backwards from the playhead; a run going on is cancelled instead.
  // `freshTrack` (the Command key) empties the store first.
  void trackShapeMotion(bool backward, bool freshTrack = false);
  bool isTracking();
  void cancelTracking();
  void videoAnalysisStateChanged(const fnd::Notification& n);
  void checkTrackingProgress();
  void updateTrackingData();
  static std::int64_t estimateArchiveDataSizeForTrackingTransforms(std::size_t transforms, std::size_t sampleTable);
  bool gotoSampleNumber(float sample, bool* isPlaying);
  void trackingFinishedWithState(std::uint64_t state);
  // Shows a failure alert; its second button ("Further Help...") opens the alert's help anchor.
  static void _runTrackFailedAlert(ComQuenlarFxAlert& alert);
  std::optional<float> lastPlayheadSample() const { return lastPlayheadSample_; }
  // Writes keyframes of the effect's parameters tagged to follow the track; made once the document
  // is shared and its effect (with rational times and such parameters) is known, else null.
  std::shared_ptr<ComQuenlarFxParameterAnimationController> parameterAnimationController();

  // ---- the document's seam ----
  fnd::Value trackingData() override;
  void readTrackingData(const fnd::Value& data) override;
  void globalPropertyChanged(const fnd::Dictionary& info) override;
  void setVisible(bool visible) override;
  int motionBlurSamples() override;
  double shutterAngle() override;
  HGTransformPtr trackTransformAtMediaTime(double mediaSeconds, bool corrected) override;
  double sampleNumberAtMediaTime(double mediaSeconds, bool interlaced) override;
  std::optional<double> mediaTimeAtSampleNumber(double sample) override;
  void removeTrackTransformationsAtTime(double frame) override { removeTrackTransformationsAtHostFrame(frame); }

  // ---- the on-screen menu ----
  bool isVisible() const override;
  NSPoint position() const override;
  std::string infoForActivePart(std::int32_t part) const;
  void drawWithActivePart(std::int32_t activePart, FxTime time) override;
  void drawItemBackground(const NSMenuItem& item, const NSRect& r, bool highlight) const override;
  void drawMenuOutline(const NSRect& r) const override;
  void drawMenuItem(const NSMenuItem& item, const NSRect& r) const override;
  bool mouseDown(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool mouseDragged(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
  bool mouseUp(NSPoint p, std::int32_t part, std::uint32_t modifiers, bool* force, FxTime time) override;
  void menuItemSelected(const NSMenuItem& item, std::uint32_t modifiers = 0);
  // Whether the menu shows its standard items (not the single "Re-enable Editing").
  bool showsStandardItems() const;
  // 27 x 18: a white rounded box, with the percentage when enabled.
  static std::shared_ptr<NSImage> imageForProgress(double progress, bool enable);

  // The indicator's menu of deletions, opened as the viewer's context menu at the pointer.
  std::shared_ptr<ComQuenlarFxOSCMenu> runTrackDataContextMenu();
  // Modal; answers whether it ended with OK (false also when the dialog cannot load).
  bool runTrackingOptionsDialog();
  void trackingOptionsDialogOk();
  void trackingOptionsDialogCancel();
  void trackDataProcessOptionsDialogReset();
  void trackingDataScaleSliderAction();
  void trackingDataSmoothSliderAction();
  void trackingDataShutterAngleAction();
  void trackingDataMotionBlurPopupAction();
  // The dialog's window once loaded (kept for the controller's life), and the owner its controls
  // send their actions to.
  NSWindow* optionsWindow() const { return optionsWindow_.get(); }
  NSObject* dialogOwner() const;
  void showHelpFile();
  // The listing that printTrackData logs, one line each.
  std::vector<std::string> trackDataListing();
  void printTrackData();
  // Copy of the whole store (nothing with an empty store); paste continues the pasted track from the
  // placement the shape has at the playhead.
  bool copyTrackDataToPasteBoard();
  bool pasteTrackDataFromPasteBoard();
  void pasteTrackDataFromDict(const fnd::Dictionary& data);
  // The transforms of a stored track ("trackTransformations"); entries that are not a transform
  // under a number key are left out.
  static TrackTransformMap transformsFromTrackData(const fnd::Value& transforms);

 private:
  class DialogOwner;
  void setUpMenu();
  void showItems(bool standard);
  CMTime playheadMediaTime();
  bool setDialogOutlet(const std::string& name, const std::shared_ptr<NSObject>& object);
  void rebuildRangesLocked();
  void markChangedLocked();
  void synchronizeAnimationAllTime(bool immediate);
  void setDirty();
  double currentHostFrame() const;
  void reportError(const std::string& text);
  void reportErrorAlert(const std::string& title, const std::string& button, const std::string& text);
  void showWarningOnce(bool* shown, const std::string& text);
  bool clipStillPresent();
  static std::string productTitle(const std::string& product);

  ComQuenlarFxShapeManager* shapeManager_;
  mutable std::recursive_mutex lock_;
  std::optional<TrackTransformMap> trackingTransforms_;
  std::optional<std::vector<float>> trackRanges_;
  std::optional<fnd::Dictionary> trackingProperties_;
  SampleTimeMapperRef sampleTimeMapper_;
  std::mutex optionsLock_;
  fnd::Dictionary trackingDataProcessingOptions_;
  std::optional<TrackTransformMap> processedTrackingTransforms_;
  std::optional<TrackTransformMap> scaledTrackTransforms_;
  bool mustUpdateProcessedTrackingTransforms_ = true;
  bool applyTransformation_ = true;
  std::int32_t trackModel_ = 2, trackQuality_ = 1, driftCompensation_ = 0;
  fnd::Value trackDevice_;
  std::mutex deviceLock_;
  bool trackingBackward_ = false;
  std::shared_ptr<ComQuenlarFxHGFennickTracker> videoAnalyzer_;
  fnd::ObserverToken observer_{};
  bool hasShownIntrinsicEffectWarning_ = false, hasShownProxyWarning_ = false;
  std::mutex animationLock_;
  bool animationDecided_ = false;
  std::shared_ptr<ComQuenlarFxParameterAnimationController> parameterAnimationController_;
  bool trackedOnStack_ = false;  // the run began on a clip the host's project objects showed
  ReaderFactory readerFactory_;
  std::function<bool(CMTime)> playheadMover_;
  std::function<bool()> clipPresent_;
  std::function<CMTime()> referenceTime_;
  std::function<CMTime(double)> mediaTimeForHostFrame_;
  std::optional<float> lastPlayheadSample_;
  bool sizeGuardStopped_ = false;  // the run was stopped at the size limit; nothing more is taken

  // ---- the on-screen menu and its dialog ----
  std::shared_ptr<DialogOwner> owner_;
  std::vector<NSMenuItem::Ref> standardItems_, editDisabledItems_;
  bool showsStandard_ = true;
  std::string indicatorImage_ = "STTrackIndicatorNone";
  bool visible_ = true;
  std::shared_ptr<NSGradient> background_;
  std::uint32_t pressModifiers_ = 0;
  std::shared_ptr<NSWindow> optionsWindow_;
  std::shared_ptr<NSButton> okButton_;
  std::shared_ptr<NSPopUpButton> modelPopup_, qualityPopup_, driftPopup_, devicePopup_, motionBlurPopup_;
  std::shared_ptr<NSSlider> scaleSlider_, smoothSlider_, shutterAngleSlider_;
  std::shared_ptr<NSTextField> scaleLabel_, smoothLabel_, shutterAngleLabel_, deviceLabel_;
  std::shared_ptr<NSBox> shutterAngleBox_;
  bool dialogRunning_ = false;
  NSInteger dialogResult_ = 0;
};
