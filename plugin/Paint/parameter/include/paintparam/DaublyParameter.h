// The paint parameter (control type 25) and its per-instance controller. The controller keeps the
// document in the host's custom value (a document archive under "rootNodes1" of the data dictionary),
// hands the composition the input frame with the document painted over it, and is the editor
// window's client and the document's video source.
//
// Two copies of the document: the render copy, which render threads render and nobody changes, and
// the edit copy, which the editor changes on the main thread. Only Save Changes carries the edit copy
// to the host value and to the render copy; the main thread makes the render copy's replacement, so
// a render thread never reads the edit copy.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "coreimage/CoreImage.h"
#include "foundation/undo.h"
#include "foundation/value.h"
#include "paint/DBXContainer.h"
#include "paint/DBXController.h"
#include "paint/DBXMotionTracker.h"
#include "paint/DBXTransport.h"
#include "parameters/BaseParameter.h"
#include "parameters/CustomParamController.h"

class ComQuenlarFxBaseEffect;
class ComQuenlarFxDaublyParamController;

inline constexpr const char* kDaublyRootNodesKey = "rootNodes1";
inline constexpr const char* kDaublyMaskOptionsTag = "Daubly_Mask_Options";
inline constexpr const char* kDaublyBlendTag = "Blend";

// The editor window as the controllers reach it. The window registers itself as the shared one;
// without one, opening makes the edit copy and shows nothing.
class ComQuenlarFxDaublyEditorLink {
public:
    virtual ~ComQuenlarFxDaublyEditorLink() = default;
    static ComQuenlarFxDaublyEditorLink* sharedController();
    static void setSharedController(ComQuenlarFxDaublyEditorLink* editor);

    virtual void show() {}
    virtual void hide() {}
    // Asks the client for its root, shows it and calls attachedToController on it; a client already
    // attached is detached first with saving.
    virtual void attachClient(ComQuenlarFxDaublyParamController* client) = 0;
    // Ends editing: the client's detachedFromController with the flag.
    virtual void detachClient(ComQuenlarFxDaublyParamController* client, bool save) = 0;
    virtual CMTime currentViewerTime() { return kCMTimeInvalid; }
};

class ComQuenlarFxDaublyParamController : public ComQuenlarFxCustomParamController,
                                          public ComQuenlarFxDBXControllerClient,
                                          public ComQuenlarFxDBXDocumentHost,
                                          public ComQuenlarFxDBXVideoSourceApi,
                                          public ComQuenlarFxDBXTrackingVideoSource {
public:
    ComQuenlarFxDaublyParamController(fnd::Dictionary node, ComQuenlarFxEffectContext* effect);
    ~ComQuenlarFxDaublyParamController() override;
    ComQuenlarFxBaseEffect* baseEffect() const;

    // --- document copies ---
    // Loads the render copy from the stored value; a missing or unreadable archive gives an empty
    // "Root". Never touches the edit copy.
    void initNodes();
    void setRenderRootNode(const DBXRootPtr& root);
    DBXRootPtr renderRootNode();
    void resetRenderNodes();
    // Stores {other entries, "rootNodes1": archive of {"Default": edit copy}} and makes the render
    // copy a copy of what was stored. False (value and render copy left as they were) when the
    // archive cannot be made or the host refuses the value.
    bool doSave();
    bool isDirty() const { return dirty_; }
    const DBXRootPtr& editRootNode() const { return editNode_; }
    void _triggerRerender();

    // --- render path (render thread, under the effect's render lock) ---
    // {"inputImage": the painted frame as a composition image}; empty without an input texture.
    fnd::Dictionary infoStructWithOptions(const fnd::Dictionary& options, const GetParamInfo& info);
    CIImageRef outputImageWithInputImage(const CIImageRef& image, CMTime time, const GetParamInfo* info,
                                         const CGColorSpaceRef& colorSpace);
    // The painted result over the input, by mix in 0…1 (the grey of the mask is linear, so 0.5 is half).
    static CIImageRef blendOverInput(const CIImageRef& input, const CIImageRef& painted, double mix);

    // --- editing ---
    void openDaublyController();
    void _tryDetachFromController();
    void containerViewWasRemoved();
    void containerViewWasAdded();
    void setEnabled(bool enabled) override;
    void updateCustomUI() override {}
    // The parameter's row in the inspector, loaded from the interface file "DaublyParameter" on
    // first request (none, logged, when it cannot be loaded): the button that opens the editor.
    NSView* daublyView();
    NSButton* openButton() const { return openButton_; }
    // Makes the host select this effect: a Command-click just left of the row, pressed now and
    // released 0.5 s later, at the front of its window's queue; nothing while the row is in no window.
    void select() override;
    void _postMouseEventUp(bool up);

    // --- client protocol (main thread) ---
    void attachedToController(ComQuenlarFxDaublyEditorLink* editor) { editor_ = editor; }
    // The editor window reaches the parameter through the shared link it registered.
    void attachedToController(ComQuenlarFxDBXController*) override { editor_ = ComQuenlarFxDaublyEditorLink::sharedController(); }
    // The viewer's clip: this controller, as long as it lives.
    std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> videoSource() override {
        return std::shared_ptr<ComQuenlarFxDBXVideoSourceApi>(shared_from_this(), this);
    }
    void detachedFromController(bool save) override;
    // The edit copy becomes the given root and is marked dirty; the render copy and the host value
    // keep the saved document until Save Changes.
    void rootNodeChanged(const DBXRootPtr& root) override;
    std::string title() { return ""; }
    // The edit copy, made from the render copy when there is none.
    DBXRootPtr rootNode() override;
    fnd::UndoManager* undoManager() override { return &undo_; }
    void setDirty() override { dirty_ = true; }
    ComQuenlarFxDaublyEditorLink* editor() const { return editor_; }

    // --- video source ---
    // The host's shared context of the latest render request (the viewer renders in its share group).
    CGLContextObj sharedContext() const { return sharedContext_.load(); }
    double spatialScale() override;
    std::int64_t sampleNumberAtTime(CMTime time) override;
    CMTime timeAtSampleNumber(std::int64_t n) override;
    CMTimeRange timeRange() override { return clipTimeRange_; }
    CMTime frameDuration() override;
    CMTimeScale timeScale() override;
    // The planar tracker over the host's frames from the start time (the reader decided anew), with
    // the reader's properties, the given ones and the reference time; the mask shape is carried from
    // document units to frame pixels. None without properties, without a reader (the error says
    // why) or without display bounds.
    std::shared_ptr<ComQuenlarFxVideoAnalyzeProtocol> createVideoAnalyzerWithProperties(
        const fnd::Dictionary* properties, CMTime startTime, std::string* error) override;
    CMTime nextTime(CMTime t) override;
    CMTime prevTime(CMTime t) override;
    std::string timeCodeForTime(CMTime t) override;
    std::int64_t fieldOrder();
    CMTime currentTime();
    // The colour space of the host's input frame at time zero, found once and kept; the working
    // space until the host gives one.
    CGColorSpaceRef colorSpace() override;
    CMTime mediaTimeForEffectTime(CMTime t) override;
    CMTime effectTimeForMediaTime(CMTime t) override;
    void setClipTimeRange(CMTimeRange r) { clipTimeRange_ = r; }
    void _updateClipTiming();
    // Moves the host's playhead to the timeline time of a clip media time.
    void _gotoTime(CMTime mediaTime);

    // The frame duration the editor steps by: an interlaced clip shows whole frames of two fields.
    // The timescale is halved when it is even, else the value doubled, so the time is always exact.
    static CMTime frameDurationForHostDuration(CMTime hostDuration, std::int64_t fieldOrder);
    // floor(media seconds / frame seconds + 1e-6); -1 for a time or duration that is not numeric.
    static std::int64_t sampleNumberForMediaTime(CMTime media, CMTime frameDuration);

    // The host's input frame at an effect time for the editor's viewer; none without one.
    CIImageRef imageAtTime(CMTime time, const fnd::Dictionary& options);
    // A host bitmap as an image in its colour space, scaled by scale × pixel aspect / aspect, rows
    // upright; none for a bitmap whose layout is not one of the four read here or whose rows do not fit.
    static CIImageRef imageFromFxBitmap(const FxBitmap* bitmap, CGSize scale, CGSize aspect);

    // Size of the latest image made or rendered on the calling thread ("currentImageSize not found"
    // and 1 × 1 when none).
    static void setCurrentImageSize(CGSize size);
    static CGSize currentImageSize();

private:
    std::shared_ptr<FxHostObject> effectStack() const;
    std::shared_ptr<FxHostObject> anchoredObject() const;
    bool rational() const;
    fnd::Value storedData(const GetParamInfo* info);
    DBXRootPtr loadRoot(const fnd::Value& data);
    void emptySampleCaches();
    void link(const DBXRootPtr& root) { if (root) root->setParamController(this); }

    DBXRootPtr editNode_;
    std::shared_ptr<NSObject> viewOwner_;  // receives the row's outlets and the button's action
    std::vector<fnd::Value> viewObjects_;
    NSView* daublyView_ = nullptr;
    NSButton* openButton_ = nullptr;
    CGColorSpaceRef colorSpace_ = nullptr;
    ComQuenlarFxDaublyEditorLink* editor_ = nullptr;
    fnd::UndoManager undo_;
    bool dirty_ = false;
    std::atomic<CGLContextObj> sharedContext_{nullptr};
    // The timing caches are filled lazily by the main thread and render threads alike.
    std::recursive_mutex timingLock_;
    std::int64_t fieldOrder_ = -1;
    CMTime clipFrameDuration_ = kCMTimeInvalid;
    CMTimeScale timeScale_ = -1;
    CMTimeRange clipTimeRange_ = kCMTimeRangeInvalid;
    std::mutex sampleTimeLock_, timeSampleLock_;
    std::map<std::pair<CMTimeValue, CMTimeScale>, std::int64_t> sampleTimeTable_;
    std::map<std::int64_t, CMTime> timeSampleTable_;
    std::mutex renderNodesLock_;
    DBXRootPtr renderNode_;
};

class ComQuenlarFxDaublyParameter : public ComQuenlarFxBaseParameter {
public:
    using ComQuenlarFxBaseParameter::ComQuenlarFxBaseParameter;
    ~ComQuenlarFxDaublyParameter() override;
    std::string className() const override { return "ComQuenlarFxDaublyParameter"; }

    // The instance's controller, made and kept on first request; none without an effect.
    std::shared_ptr<ComQuenlarFxDaublyParamController> controllerForEffect(ComQuenlarFxEffectContext* effect);
    // The controller of the effect's first paint parameter; none when the effect has none.
    static std::shared_ptr<ComQuenlarFxDaublyParamController> controllerOfEffect(ComQuenlarFxBaseEffect* effect);
    bool addParameterWithInfo(const AddParamInfo& info) override;
    fnd::Dictionary getParamValuesWithInfo(const GetParamInfo& info) override;
    fnd::Value getPresetParamValuesWithInfo(const GetParamInfo& info) override;
    bool setPresetValues(const fnd::Value& values, const GetParamInfo& info) override;
    std::shared_ptr<fnd::Object> createViewForEffect(ComQuenlarFxEffectContext* effect) override;
    void setEnabled(bool enabled, ComQuenlarFxEffectContext* effect) override;

private:
    std::mutex lock_;
    std::map<const ComQuenlarFxEffectContext*, std::shared_ptr<ComQuenlarFxDaublyParamController>> controllers_;
    std::vector<fnd::ObserverToken> tokens_;
};
