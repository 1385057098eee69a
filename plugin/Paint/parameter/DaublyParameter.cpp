// The paint parameter, its controller and the controller's video-source answers.
#include "paintparam/DaublyParameter.h"

#include <cmath>
#include <thread>

#include "appkit/NSApplication.h"
#include "appkit/NSButton.h"
#include "appkit/NSEvent.h"
#include "appkit/NSNib.h"
#include "appkit/NSView.h"
#include "appkit/NSWindow.h"
#include "composer/QCComposition.h"
#include "foundation/process.h"
#include "paint/DBXUtils.h"
#include "effect/BaseEffect.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXArchiver.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXCIRenderer.h"
#include "rendering/RenderUtils.h"
#include "videoanalysis/FxVideoReader.h"
#include "videoanalysis/HGFennickTracker.h"

namespace {

// Process-wide link to the editor, held as a plain pointer without ownership. It can be null, so
// the code below loads it at each use and tests it before calling.
std::atomic<ComQuenlarFxDaublyEditorLink*> gEditor{nullptr};

// The class-wide image sizes, one per thread.
std::mutex gSizesLock;
// Built on the first call, so it is ready whatever the order of static initialisation. The
// reference gives no protection of its own: both callers hold gSizesLock for as long as they use
// the map or an iterator into it.
std::map<std::thread::id, CGSize>& imageSizes() {
    static std::map<std::thread::id, CGSize> sizes;
    return sizes;
}

// A missing key yields the shared null value, so a caller can chain boolValue(false) or data()
// without testing first. The reference points into the dictionary and is good only while that
// dictionary lives unchanged.
const fnd::Value& entry(const fnd::Dictionary& d, const char* key) {
    auto it = d.find(key);
    return it == d.end() ? fnd::Value::null() : it->second;
}

// The numeric value of the effect's first parameter with the tag, none without one.
std::optional<double> taggedNumber(const GetParamInfo* info, const char* tag) {
    // Yields null both without info and when the effect behind it is another kind of context, so
    // the caller's default applies in either case.
    auto* e = info ? dynamic_cast<ComQuenlarFxBaseEffect*>(info->effect) : nullptr;
    if (!e) return std::nullopt;
    auto tagged = e->parametersWithTag(tag);
    if (tagged.empty()) return std::nullopt;
    const fnd::Value v = tagged.front()->getNumericValueWithInfo(*info);
    // A value that is not a number counts as absent rather than as zero. For the blend that
    // matters: absent means 100 percent, while zero would hide the paint.
    if (!v.isNumber()) return std::nullopt;
    return v.doubleValue();
}

// Composition ports take images as pixels; the painted frame is rendered once over its extent, in the
// colour space of the host's frame so an untouched frame comes back as it went in.
std::shared_ptr<fnd::Object> compositionImage(const CIImageRef& image, const CGColorSpaceRef& space) {
    // Returns null for no image, for a side under one pixel and for a side above 32768. Sides are
    // rounded down, so an extent 1920.5 wide renders as 1920 and no column is only partly covered.
    // Callers then leave the image out of their result.
    if (!image) return nullptr;
    const CGRect e = image->extent();
    const int w = int(std::floor(e.size.width)), h = int(std::floor(e.size.height));
    if (w <= 0 || h <= 0 || w > 1 << 15 || h > 1 << 15) return nullptr;
    std::vector<float> px = CIContext::contextWithOptions()->renderRGBAf(image, CGRectMake(e.origin.x, e.origin.y, w, h), space);
    // Four floats are expected per pixel, so 1920 by 1080 must give 8,294,400 values. Any other
    // count means the render did not deliver the frame, and wrapping it would give an image whose
    // size disagrees with its data.
    if (px.size() != std::size_t(w) * std::size_t(h) * 4) return nullptr;
    return qc::QCImage::withPixels(w, h, std::move(px));
}

// Sends a selector to a host object that may be absent or may not answer it. Both cases give a
// null value, so lookups that go through several host objects can be chained and tested once at
// the end.
fnd::Value message(const std::shared_ptr<FxHostObject>& o, const std::string& selector, const fnd::Array& args = {}) {
    return o && o->respondsToSelector(selector) ? o->perform(selector, args) : fnd::Value();
}

// Registered with the parameter factory when the plug-in loads.
const bool gRegistered = [] {
    // Stored documents hold brush effects: their classes must be known before the first load.
    registerBrushDocumentClasses();
    // Tracks read the host's frames; other reader kinds are not available to effects here.
    ComQuenlarFxBaseEffect::setVideoReaderFactory([](ComQuenlarFxBaseEffect* effect, std::uint64_t type, CMTime start,
                                                     bool backward, std::string* error) -> std::shared_ptr<fnd::Object> {
        if (type == kVideoReaderTypeInternal) return ComQuenlarFxFxVideoReader::readerForTrackingFromTime(effect, start, backward);
        if (error) *error = "Tracking unavailable#The frames of this clip cannot be read for tracking.";
        return nullptr;
    });
    // Ties the control type found in an effect's description to this class; the factory gets the
    // parameter's description node and hands it to the constructor.
    ComQuenlarFxBaseParameter::registerControlType(kControlType_Daubly, [](const fnd::Dictionary& node) {
        return std::make_shared<ComQuenlarFxDaublyParameter>(node);
    });
    return true;
}();

// The row's owner in the interface file: its outlets land in the controller's fields.
class DaublyViewOwner final : public NSObject, public NSNibOwner {
public:
    explicit DaublyViewOwner(std::function<void(const std::string&, const id&)> outlet) : outlet_(std::move(outlet)) {}
    // Returning false tells the loader that the name is unknown here. The two accepted names must
    // match those connected in the nib registration below, and the callback treats whatever is not
    // "view" as the button.
    bool setOutlet(const std::string& name, const id& object) override {
        if (name != "view" && name != "_openButton") return false;
        outlet_(name, object);
        return true;
    }

private:
    std::function<void(const std::string&, const id&)> outlet_;
};

// The interface file "DaublyParameter": a row with the button that opens the editor.
const NSNibRegistration gDaublyParameterNib("DaublyParameter", [](NSNibLoadContext& ctx) {
    auto view = std::make_shared<NSView>(NSRect{{0, 0}, {300, 24}});
    // A button 20 high at y 2 sits centred in the row of 24, with 2 points above and below.
    auto open = std::make_shared<NSButton>(NSRect{{0, 2}, {160, 20}});
    open->setTitle("Open Daubly Editor");
    view->addSubview(open);
    ctx.addTopLevelObject(view);
    ctx.connectOutlet("view", view);
    ctx.connectOutlet("_openButton", open);
    // The selector text must equal the one given to setActionHandler in daublyView, since the name
    // is what joins the click to the controller.
    ctx.connectAction(open.get(), "openDaublyController:");
    return true;
});

}  // namespace

ComQuenlarFxDaublyEditorLink* ComQuenlarFxDaublyEditorLink::sharedController() { return gEditor.load(); }
// Takes no ownership: the link must outlive its registration, or be replaced by null before it is
// destroyed.
void ComQuenlarFxDaublyEditorLink::setSharedController(ComQuenlarFxDaublyEditorLink* editor) { gEditor = editor; }

// --- controller: document copies ------------------------------------------------------------------

ComQuenlarFxDaublyParamController::ComQuenlarFxDaublyParamController(fnd::Dictionary node,
                                                                     ComQuenlarFxEffectContext* effect)
    : ComQuenlarFxCustomParamController(std::move(node), effect) {
    (void)gRegistered;
}

// Teardown runs from the outside in: delayed calls, then the interface, then the editor, and last
// the two document copies. The copies are shared pointers that a render thread or the editor may
// still hold, so their back pointer to this controller is cleared instead of relying on their
// destruction.
ComQuenlarFxDaublyParamController::~ComQuenlarFxDaublyParamController() {
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
    if (viewOwner_) NSNib::releaseTopLevelObjectsForOwner(viewOwner_.get());
    // Detaches only when this controller is the one attached, so closing one effect leaves the
    // editing of another alone. It asks for no save, as the controller is already going away.
    if (auto* ed = ComQuenlarFxDaublyEditorLink::sharedController(); ed && editor_ == ed) ed->detachClient(this, false);
    if (editNode_) editNode_->setParamController(nullptr);
    std::lock_guard<std::mutex> lock(renderNodesLock_);
    if (renderNode_) renderNode_->setParamController(nullptr);
}

// Null when the effect context is of another kind; the host lookups below test for it before they
// use the result.
ComQuenlarFxBaseEffect* ComQuenlarFxDaublyParamController::baseEffect() const {
    return dynamic_cast<ComQuenlarFxBaseEffect*>(effect());
}

std::shared_ptr<FxHostObject> ComQuenlarFxDaublyParamController::effectStack() const {
    auto* e = baseEffect();
    auto* objects = e && e->apiManager() ? e->apiManager()->apiFor<FxProjectObjectsAPI>() : nullptr;
    return objects ? objects->effectStackForEffect(e) : nullptr;
}

std::shared_ptr<FxHostObject> ComQuenlarFxDaublyParamController::anchoredObject() const {
    return message(effectStack(), "anchoredObject").objectAs<FxHostObject>();
}

// Moves the host's playhead to a media time. The time is first turned into global time by the
// anchored object's primary effect stack, then handed to the active editor module. A time that is
// not numeric, such as the one left when no editor was attached, moves nothing.
void ComQuenlarFxDaublyParamController::_gotoTime(CMTime mediaTime) {
    if (!fnd::RunLoop::isMainThread()) DXLOG("Not main thread");
    auto* e = baseEffect();
    auto* objects = e && e->apiManager() ? e->apiManager()->apiFor<FxProjectObjectsAPI>() : nullptr;
    if (!objects || !CMTIME_IS_NUMERIC(mediaTime)) return;
    auto stack = message(anchoredObject(), "primaryEffectStack").objectAs<FxHostObject>();
    const fnd::Value global = message(stack, "globalTimeFromMediaTime:", {fnd::Value(CMTimeCopyAsDictionary(mediaTime))});
    auto module = message(objects->effectControllerForEffect(e), "activeEditorModule").objectAs<FxHostObject>();
    // The conversion can fail when the object or its stack is missing; the playhead then stays
    // where it is rather than jumping to a null time.
    if (!global.isNull()) message(module, "setPlayheadTime:", {global});
}

fnd::Value ComQuenlarFxDaublyParamController::storedData(const GetParamInfo* info) {
    // On a render thread the value at the render time, read without opening a host action.
    if (info && info->apiManager) {
        // The host's value wraps the document dictionary under "data", and loadRoot needs the
        // inner one. A failed read returns null here instead of falling through to the
        // current-time read, which belongs to the path without render info.
        auto* get = info->apiManager->apiFor<FxParameterRetrievalAPI>();
        fnd::Value v;
        if (get && get->getCustomParameterValueAtTime(&v, paramID(), info->time.frame)) return v["data"];
        return {};
    }
    return getParamObjectAtCurrentTime();
}

// Gives back a usable root in every case: no value, no archive, an unreadable archive, an empty
// one or a last node of another type all lead to a new empty root. Callers therefore don't test
// the result.
DBXRootPtr ComQuenlarFxDaublyParamController::loadRoot(const fnd::Value& data) {
    DBXRootPtr root;
    const fnd::Data* archive = data.isDictionary() ? entry(*data.dictionary(), kDaublyRootNodesKey).data() : nullptr;
    // The last entry of the archive is taken as the root. doSave writes a single node, "Default",
    // so for documents saved here the last entry is that one.
    if (archive)
        if (auto u = ComQuenlarFxDBXUnarchiver::unarchiverWithData(archive); u && !u->nodes().empty())
            root = std::dynamic_pointer_cast<ComQuenlarFxDBXRoot>(u->nodes().rbegin()->second.objectAs<fnd::Object>());
    if (!root) {
        const std::string title = "Root";
        root = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXRoot>(&title);
    }
    // A loaded or new root has no controller yet, so it is linked before anyone can render or edit
    // it.
    link(root);
    return root;
}

void ComQuenlarFxDaublyParamController::initNodes() { setRenderRootNode(loadRoot(getParamObjectAtCurrentTime())); }

void ComQuenlarFxDaublyParamController::setRenderRootNode(const DBXRootPtr& root) {
    // Declared outside the locked scope so that, if this was the last reference, the old document
    // is destroyed after the lock is released and render threads don't wait for it.
    DBXRootPtr old;
    {
        std::lock_guard<std::mutex> lock(renderNodesLock_);
        old = std::move(renderNode_);
        renderNode_ = root;
    }
    // A render thread that took the old copy keeps it alive until it is done.
}

// Returns a shared pointer by value, taken under the lock. The caller keeps that document alive
// through its whole render even if a save swaps in a new copy meanwhile.
DBXRootPtr ComQuenlarFxDaublyParamController::renderRootNode() {
    std::lock_guard<std::mutex> lock(renderNodesLock_);
    return renderNode_;
}

// Leaves no render copy, which makes the next infoStructWithOptions or rootNode load the stored
// document again.
void ComQuenlarFxDaublyParamController::resetRenderNodes() { setRenderRootNode(nullptr); }

// Archives the edit copy into the stored value, then gives the renderers a fresh copy of it.
// Returns false, with the edits still marked unsaved, when there is no edit copy, the archive
// fails or the host refuses the value.
bool ComQuenlarFxDaublyParamController::doSave() {
    if (!editNode_) return false;
    const fnd::Value current = getParamObjectAtCurrentTime();
    // Starts from the dictionary already stored, so entries other than the root nodes survive the
    // save.
    fnd::Dictionary data = current.isDictionary() ? *current.dictionary() : fnd::Dictionary{};
    auto archiver = ComQuenlarFxDBXArchiver::archiverWithNodes({{"Default", fnd::Value(std::static_pointer_cast<fnd::Object>(editNode_))}});
    // Without an archive the stored document stays what it was, and the edits stay unsaved.
    if (!archiver) {
        DXLOG("Could not archive the paint document; the stored document is kept");
        return false;
    }
    data[kDaublyRootNodesKey] = fnd::Value(archiver->archiveData());
    // The host must accept the value before the render copy is swapped and dirty_ is cleared. In
    // the other order a refused save would show paint that the stored document does not hold and
    // would forget that edits are pending.
    if (!setParamObjectAtCurrentTime(fnd::Value(data))) return false;
    // Renderers get their own copy because the editor goes on changing editNode_ after the save,
    // while render threads may be walking the tree they took.
    auto copy = std::static_pointer_cast<ComQuenlarFxDBXRoot>(editNode_->copyNode());
    link(copy);
    setRenderRootNode(copy);
    dirty_ = false;
    return true;
}

// Prompts a render by storing the present value again. A value that is not a dictionary is
// replaced by an empty one, which loadRoot reads as an empty document.
void ComQuenlarFxDaublyParamController::_triggerRerender() {
    const fnd::Value v = getParamObjectAtCurrentTime();
    setParamObjectAtCurrentTime(v.isDictionary() ? v : fnd::Value(fnd::Dictionary{}));
}

// --- controller: render path ----------------------------------------------------------------------

fnd::Dictionary ComQuenlarFxDaublyParamController::infoStructWithOptions(const fnd::Dictionary& options,
                                                                        const GetParamInfo& info) {
    // Renders one frame for the composition. An empty dictionary means there was no usable input
    // texture or no image could be made; otherwise "inputImage" holds the pixels.
    fnd::Dictionary out;
    // Kept beyond this render: colorSpace() hands it on when it later asks the host for a frame
    // outside a render.
    if (info.renderInfo) sharedContext_ = info.renderInfo->sharedContext;
    // The cached links between times and sample numbers depend on the clip's timing, which may
    // have changed since the last render, so they are worked out again for this one.
    emptySampleCaches();
    // The document is read from the host only when there is no render copy, so ordinary frames
    // reuse the tree left by the first load or by the last save.
    if (!renderRootNode()) setRenderRootNode(loadRoot(storedData(&info)));
    auto* texture = dynamic_cast<FxTexture*>(info.inputTexture);
    if (!texture) return out;
    // Must come before outputImageWithInputImage, which works out its spatial scale from the size
    // recorded for this thread.
    setCurrentImageSize(CGSize{double(texture->width()), double(texture->height())});
    CIImageRef input = ComQuenlarFxRenderUtils::imageFromTexture(texture, 1.0, 1.0,
                                                                 info.renderInfo ? info.renderInfo->sharedContext : nullptr);
    CGColorSpaceRef space = input ? input->colorSpace() : CIWorkingColorSpace();
    CIImageRef source = input;
    // As a mask, the paint is drawn over transparent black instead of the frame. The clear image
    // is cropped to the frame's extent, because a plain colour image has no bounds and the result
    // must keep the frame's size.
    if (entry(options, "useAsMask").boolValue(false))
        source = CIImage::imageWithColor(CIColor(0, 0, 0, 0))->imageByCroppingToRect(input ? input->extent() : CGRectZero);
    CIImageRef output = outputImageWithInputImage(source, info.time.cmTime, &info, space);
    if (!output) output = input;
    if (auto image = compositionImage(output, space)) out["inputImage"] = fnd::Value(image);
    return out;
}

CIImageRef ComQuenlarFxDaublyParamController::blendOverInput(const CIImageRef& input, const CIImageRef& painted,
                                                             double mix) {
    // Full strength needs no filter pass. Below it, each pixel is weighed by the grey level of the
    // mask: a mix of 0.25 gives a quarter of the painted image and three quarters of the input.
    if (mix >= 1) return painted;
    auto blend = CIFilter::filterWithName("CIBlendWithMask");
    if (!blend) return painted;
    // The grey is stated in the working colour space so that no conversion bends it; 0.5 given in
    // a gamma-encoded space would arrive as a different weight.
    CIImageRef mask = CIImage::imageWithColor(CIColor(mix, mix, mix, 1, CIWorkingColorSpace()));
    blend->setValue(input, "inputBackgroundImage");
    blend->setValue(painted, "inputImage");
    blend->setValue(mask, "inputMaskImage");
    CIImageRef out = blend->outputImage();
    // The mask is a colour without bounds, so the blend is cropped back to the input's extent. If
    // the filter gives nothing, the paint is shown at full strength rather than lost.
    return out ? out->imageByCroppingToRect(input->extent()) : painted;
}

CIImageRef ComQuenlarFxDaublyParamController::outputImageWithInputImage(const CIImageRef& image, CMTime time,
                                                                        const GetParamInfo* info,
                                                                        const CGColorSpaceRef& colorSpace) {
    if (!image) return nullptr;
    // The parameter is a percentage: 40 becomes 0.4, 150 is held at 1 and -10 at 0. An effect
    // without a tagged blend parameter gets 100, so its paint shows fully.
    const double mix = std::clamp(taggedNumber(info, kDaublyBlendTag).value_or(100.0) * 0.01, 0.0, 1.0);
    // At zero the input is returned before the document is touched, which saves the render of the
    // whole tree.
    if (mix == 0) return image;
    CIImageRef result = image;
    if (DBXRootPtr root = renderRootNode()) {
        ComQuenlarFxDBXRenderContext context;
        // The document renders with the OpenGL context current on this thread, so the call belongs
        // on the thread whose context the host has made current.
        context.setGlContext(CGLGetCurrentContext());
        context.setColorSpace(colorSpace);
        context.setSourceImage(image);
        // Both axes take the same factor, from the height alone, so brushes keep their shape
        // whatever the frame's aspect.
        const double s = spatialScale();
        context.setSpatialScale(CGSize{s, s});
        // Strokes can run past the frame's edge; cropping keeps the output the size of the input.
        // A null render leaves result as the input, so the frame still comes through unpainted.
        if (CIImageRef painted = root->renderOutput(image, time, &context, {}))
            result = painted->imageByCroppingToRect(image->extent());
    }
    return blendOverInput(image, result, mix);
}

// --- controller: editing --------------------------------------------------------------------------

DBXRootPtr ComQuenlarFxDaublyParamController::rootNode() {
    if (!editNode_) {
        if (!renderRootNode()) initNodes();
        DBXRootPtr render = renderRootNode();
        editNode_ = std::static_pointer_cast<ComQuenlarFxDBXRoot>(render->copyNode());
        link(editNode_);
    }
    return editNode_;
}

// The edit copy and the clip range are prepared before attachClient, since the editor may ask for
// them as soon as it is attached. Without a registered editor the preparation is all that happens.
void ComQuenlarFxDaublyParamController::openDaublyController() {
    rootNode();
    _updateClipTiming();
    if (auto* ed = ComQuenlarFxDaublyEditorLink::sharedController()) {
        ed->show();
        ed->attachClient(this);
    }
}

void ComQuenlarFxDaublyParamController::detachedFromController(bool save) {
    // Read before editor_ is cleared in the next step, as the viewer's time can't be asked for
    // afterwards.
    const CMTime viewerTime = editor_ ? editor_->currentViewerTime() : kCMTimeInvalid;
    editor_ = nullptr;
    // Three outcomes: unsaved edits are stored, unsaved edits are dropped, or nothing was unsaved
    // and the edit copy stays for the next opening. If the save fails, dirty_ remains set and the
    // edit copy is kept.
    if (save && dirty_) {
        doSave();
    } else if (!save && dirty_) {
        // The next opening copies the render copy, which holds the saved document: nothing is unsaved.
        if (editNode_) editNode_->setParamController(nullptr);
        editNode_.reset();
        // The recorded undo steps belong to the document just dropped; replaying them on the next
        // copy would act on nodes that are not in it.
        undo_.removeAllActions();
        dirty_ = false;
    }
    // The host's playhead follows the viewer only when the edits are kept; leaving without saving
    // keeps the playhead where it was.
    if (save) _gotoTime(viewerTime);
}

// Takes over a root that the editor put in place of the current one. Null or the same root changes
// nothing, so repeated notices don't mark the document as unsaved. The renderers keep the earlier
// document until doSave.
void ComQuenlarFxDaublyParamController::rootNodeChanged(const DBXRootPtr& root) {
    if (!root || root == editNode_) return;
    if (editNode_) editNode_->setParamController(nullptr);
    editNode_ = root;
    link(editNode_);
    dirty_ = true;
}

// Acts only if this controller is the one attached, so that a row disappearing for one effect does
// not hide the editor in use by another.
void ComQuenlarFxDaublyParamController::_tryDetachFromController() {
    auto* ed = ComQuenlarFxDaublyEditorLink::sharedController();
    if (!ed || editor_ != ed) return;
    ed->hide();
    ed->detachClient(this, false);
}

// The work is queued for the main thread instead of being done inside the notification. The weak
// pointer covers the wait: if the controller is gone by the time the block runs, nothing happens.
void ComQuenlarFxDaublyParamController::containerViewWasRemoved() {
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    fnd::RunLoop::main().performOnMainThread([weak] {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDaublyParamController>(weak.lock())) s->_tryDetachFromController();
    }, false);
}

void ComQuenlarFxDaublyParamController::containerViewWasAdded() {
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    fnd::RunLoop::main().performOnMainThread([weak] {
        auto s = std::static_pointer_cast<ComQuenlarFxDaublyParamController>(weak.lock());
        // Attaches again only if this controller still counts as attached; a row that appears for
        // the first time must not open an editing session by itself.
        if (!s || !s->editor_) return;
        if (auto* ed = ComQuenlarFxDaublyEditorLink::sharedController()) ed->attachClient(s.get());
    }, false);
}

// The button does not exist until the row is loaded, so a state set earlier is kept by the base
// class and applied in daublyView.
void ComQuenlarFxDaublyParamController::setEnabled(bool enabled) {
    ComQuenlarFxCustomParamController::setEnabled(enabled);
    if (openButton_) openButton_->setEnabled(enabled);
}

// Loads the row on the first call and returns the same view afterwards. A failed load leaves the
// view null, so the next call tries again.
NSView* ComQuenlarFxDaublyParamController::daublyView() {
    if (daublyView_) return daublyView_;
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    // Outlets are connected during the load call below, while this controller is certainly alive,
    // so a plain this is enough. The button's action can arrive much later and therefore goes
    // through the weak pointer.
    auto owner = std::make_shared<DaublyViewOwner>([this](const std::string& name, const id& object) {
        if (name == "view") daublyView_ = dynamic_cast<NSView*>(object.get());
        else openButton_ = dynamic_cast<NSButton*>(object.get());
    });
    owner->setActionHandler("openDaublyController:", [weak](NSObject*) {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDaublyParamController>(weak.lock())) s->openDaublyController();
    });
    viewOwner_ = owner;
    std::vector<id> objects;
    if (!NSNib::loadNibNamed("DaublyParameter", owner.get(), &objects) || !daublyView_) {
        DXLOG("Could not load DaublyParameter.xib file.");
        // One outlet may have been connected before the load failed, so both are cleared and no
        // pointer to a half-loaded row remains.
        daublyView_ = nullptr, openButton_ = nullptr;
        return nullptr;
    }
    // daublyView_ and openButton_ are plain pointers. Keeping the top-level objects here is what
    // holds the row, and through it the button, alive for them.
    for (const id& o : objects) viewObjects_.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(o)));
    for (const auto& sub : daublyView_->subviews()) sub->setAppearance(ComQuenlarFxDBXUtils::appearance());
    if (openButton_) openButton_->setEnabled(enabled());
    return daublyView_;
}

// Simulates a Command-click beside the row: the press is queued for the next turn of the run loop
// and the release half a second later. Both are scheduled with this as their target, which lets
// the destructor cancel whichever is still waiting.
void ComQuenlarFxDaublyParamController::select() {
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    auto post = [weak](bool up) {
        return [weak, up] {
            if (auto s = std::static_pointer_cast<ComQuenlarFxDaublyParamController>(weak.lock())) s->_postMouseEventUp(up);
        };
    };
    fnd::RunLoop::main().performSelector(this, "_postMouseEventUp:", post(false), 0);
    fnd::RunLoop::main().performSelector(this, "_postMouseEventUp:", post(true), 0.5);
}

void ComQuenlarFxDaublyParamController::_postMouseEventUp(bool up) {
    NSWindow* window = daublyView_ ? daublyView_->window() : nullptr;
    // The row may have left its window, or never been loaded, by the time the delayed call runs;
    // there is then no window to address the event to.
    if (!window) return;
    const NSRect f = daublyView_->frame();
    // The point lies 32 points left of the row at half its height, beside the row and not on its
    // button. With a frame at the origin and 24 high it is (-32, 12), then converted to window
    // coordinates, which mouse events use.
    const NSPoint at = daublyView_->convertPointToView(NSPoint{f.origin.x - 32, f.origin.y + f.size.height * 0.5}, nullptr);
    auto event = NSEvent::mouseEventWithType(up ? NSEventTypeLeftMouseUp : NSEventTypeLeftMouseDown, at,
                                             NSEventModifierFlagCommand, fnd::ProcessInfo::systemUptime(),
                                             window->windowNumber(), window->graphicsContext().get(), 0, 1, 1.0f);
    // Posted at the front of the queue, so it is handled before events already waiting.
    NSApp()->postEvent(event, true);
}

// --- controller: video source ---------------------------------------------------------------------

void ComQuenlarFxDaublyParamController::setCurrentImageSize(CGSize size) {
    std::lock_guard<std::mutex> lock(gSizesLock);
    imageSizes()[std::this_thread::get_id()] = size;
}

CGSize ComQuenlarFxDaublyParamController::currentImageSize() {
    std::lock_guard<std::mutex> lock(gSizesLock);
    auto it = imageSizes().find(std::this_thread::get_id());
    if (it != imageSizes().end()) return it->second;
    DXLOG("currentImageSize not found");
    // A thread that has set no size gets 1 by 1, which keeps the size nonzero but makes
    // spatialScale tiny, at 1/1080.
    return CGSize{1, 1};
}

// Paint is measured against a frame 1080 high: a frame of 2160 gives 2 and one of 540 gives 0.5.
double ComQuenlarFxDaublyParamController::spatialScale() { return currentImageSize().height / 1080.0; }

// The two tables have separate locks that are taken one after the other and never together, so no
// lock order has to be respected elsewhere.
void ComQuenlarFxDaublyParamController::emptySampleCaches() {
    {
        std::lock_guard<std::mutex> lock(sampleTimeLock_);
        sampleTimeTable_.clear();
    }
    std::lock_guard<std::mutex> lock(timeSampleLock_);
    timeSampleTable_.clear();
}

// Doubles the host's duration when the field order is 1 or 2 and returns it unchanged otherwise.
// Working on the fraction keeps it exact: 1001/60000 has an odd value and an even timescale and
// becomes 1001/30000, while 1/25 becomes 2/25.
CMTime ComQuenlarFxDaublyParamController::frameDurationForHostDuration(CMTime d, std::int64_t fieldOrder) {
    if (!CMTIME_IS_NUMERIC(d) || (fieldOrder != 1 && fieldOrder != 2)) return d;
    if (d.value % 2 == 0) return CMTimeMake(d.value * 2, d.timescale);
    if (d.timescale % 2 == 0) return CMTimeMake(d.value, d.timescale / 2);
    return CMTimeMake(d.value * 2, d.timescale);
}

std::int64_t ComQuenlarFxDaublyParamController::sampleNumberForMediaTime(CMTime media, CMTime fd) {
    if (!CMTIME_IS_NUMERIC(media) || !CMTIME_IS_NUMERIC(fd) || fd.value <= 0) return -1;
    // The small addend absorbs rounding in the division. A time exactly three frames in may come
    // out as 2.9999999999, which would otherwise fall to frame 2; with it the result is 3. Times
    // or durations that can't be used give -1.
    return std::int64_t(std::floor(CMTimeGetSeconds(media) / CMTimeGetSeconds(fd) + 0.000001));
}

// Tells the two kinds of host apart: those that give times as fractions of a second and those that
// count frames. The conversions below branch on it. Without an effect it answers false.
bool ComQuenlarFxDaublyParamController::rational() const {
    auto* e = baseEffect();
    return e && ComQuenlarFxUtilities::usesRationalTimes(e->apiManager());
}

std::int64_t ComQuenlarFxDaublyParamController::fieldOrder() {
    // The lock is recursive because these getters nest: timeScale calls frameDuration, which calls
    // fieldOrder, each taking it again on the same thread.
    std::lock_guard<std::recursive_mutex> lock(timingLock_);
    if (fieldOrder_ < 0) {
        const fnd::Value props = message(anchoredObject(), "videoProps");
        // An object that can't answer yet gives 0 without storing it, so the next call asks the
        // host again.
        if (!props.isDictionary()) return 0;
        fieldOrder_ = props["fieldDominance"].integerValue(0);
    }
    return fieldOrder_;
}

CMTime ComQuenlarFxDaublyParamController::frameDuration() {
    std::lock_guard<std::recursive_mutex> lock(timingLock_);
    if (CMTIME_IS_INVALID(clipFrameDuration_)) {
        auto* e = baseEffect();
        auto* timing = e && e->apiManager() ? e->apiManager()->apiFor<FxTimingAPI_v3>() : nullptr;
        if (!timing) return kCMTimeInvalid;
        CMTime d = kCMTimeInvalid;
        if (rational()) {
            // The FxTime refers to d, so the host's answer lands in d itself and is checked below
            // together with the other branch.
            FxTime t = FxTimeWithCMTime(&d);
            timing->frameDuration(&t);
        } else {
            // Frame hosts count in frames: the duration is one over the timeline rate.
            const std::uint32_t num = timing->timelineFpsNumeratorForEffect(e->plugIn());
            const std::uint32_t den = timing->timelineFpsDenominatorForEffect(e->plugIn());
            // A rate of 30000/1001 gives a duration of 1001/30000. The numerator becomes a signed
            // 32-bit timescale, so a larger one is refused before it could turn negative.
            if (num > 0 && den > 0 && num <= std::uint32_t(kCMTimeMaxTimescale)) d = CMTimeMake(den, CMTimeScale(num));
        }
        // Failure is returned but not cached, so a call made before the host is ready does not
        // spoil later ones.
        if (!CMTIME_IS_NUMERIC(d) || d.value <= 0) return kCMTimeInvalid;
        // Taken from the host's own duration, before the field order is applied. For 1001/60000
        // with field order 1 it stays 60000, although the cached frame duration becomes
        // 1001/30000.
        timeScale_ = d.timescale;
        clipFrameDuration_ = frameDurationForHostDuration(d, fieldOrder());
    }
    return clipFrameDuration_;
}

CMTimeScale ComQuenlarFxDaublyParamController::timeScale() {
    std::lock_guard<std::recursive_mutex> lock(timingLock_);
    // The first call gets the value as a side effect of frameDuration; it stays negative while the
    // host can't give a duration.
    if (timeScale_ < 0) frameDuration();
    return timeScale_;
}

CMTime ComQuenlarFxDaublyParamController::nextTime(CMTime t) {
    const CMTime n = CMTimeAdd(t, frameDuration());
    // A time range includes its start but not its end, so stepping from the last frame gives an
    // invalid time. An unknown frame duration makes the sum invalid and ends the same way.
    return CMTimeRangeContainsTime(timeRange(), n) ? n : kCMTimeInvalid;
}

CMTime ComQuenlarFxDaublyParamController::prevTime(CMTime t) {
    const CMTime n = CMTimeSubtract(t, frameDuration());
    return CMTimeRangeContainsTime(timeRange(), n) ? n : kCMTimeInvalid;
}

CMTime ComQuenlarFxDaublyParamController::currentTime() {
    auto* e = baseEffect();
    auto* action = e && e->apiManager() ? e->apiManager()->apiFor<FxCustomParameterActionAPI_v3>() : nullptr;
    if (!action) return kCMTimeInvalid;
    // The host gives a frame number here, which is turned into seconds: frame 48 at 1/24 s a frame
    // is 2 s.
    if (!rational()) return CMTimeMultiplyByFloat64(frameDuration(), action->currentTime());
    CMTime now = kCMTimeInvalid;
    FxTime t = FxTimeWithCMTime(&now);
    action->currentFxTime(&t);
    return now;
}

CMTime ComQuenlarFxDaublyParamController::mediaTimeForEffectTime(CMTime t) {
    auto* e = baseEffect();
    if (!e) return kCMTimeZero;
    if (rational()) return e->mediaTimeForRenderTime(FxTimeWithCMTime(&t));
    const CMTime fd = frameDuration();
    if (!CMTIME_IS_NUMERIC(fd) || !CMTIME_IS_NUMERIC(t)) return kCMTimeInvalid;
    // The reverse step for hosts that count frames: 2 s at 1/24 s a frame is frame 48. The
    // quotient is not rounded, so a time between frames keeps its fraction.
    return e->mediaTimeForRenderTime(FxTimeWithFrame(CMTimeGetSeconds(t) / CMTimeGetSeconds(fd)));
}

CMTime ComQuenlarFxDaublyParamController::effectTimeForMediaTime(CMTime t) {
    auto* e = baseEffect();
    if (!e) return kCMTimeInvalid;
    CMTime out = kCMTimeInvalid;
    if (rational()) {
        FxTime ft = FxTimeWithCMTime(&out);
        e->getRenderTime(&ft, t);
        return out;
    }
    // Seeded with NaN so that a host that fills in nothing can be told from one that answers frame
    // 0; the check for a finite frame below relies on it.
    FxTime ft = FxTimeWithFrame(std::nan(""));
    e->getRenderTime(&ft, t);
    const CMTime fd = frameDuration();
    return std::isfinite(ft.frame) && CMTIME_IS_NUMERIC(fd) ? CMTimeMultiplyByFloat64(fd, ft.frame) : kCMTimeInvalid;
}

std::int64_t ComQuenlarFxDaublyParamController::sampleNumberAtTime(CMTime time) {
    // The key is the fraction as written, so 1/2 and 2/4 have separate entries with the same
    // answer. That costs a little space and saves reducing the fraction.
    const auto key = std::make_pair(time.value, time.timescale);
    {
        std::lock_guard<std::mutex> lock(sampleTimeLock_);
        if (auto it = sampleTimeTable_.find(key); it != sampleTimeTable_.end()) return it->second;
    }
    // Worked out with no cache lock held, since it goes through the effect and may take the timing
    // lock. Two threads may compute the same entry, and both store the same number.
    const std::int64_t n = sampleNumberForMediaTime(mediaTimeForEffectTime(time), frameDuration());
    std::lock_guard<std::mutex> lock(sampleTimeLock_);
    // At 1000 entries the table stops growing; further times are still answered, just computed
    // afresh until the caches are emptied.
    if (sampleTimeTable_.size() < 1000) sampleTimeTable_[key] = n;
    return n;
}

CMTime ComQuenlarFxDaublyParamController::timeAtSampleNumber(std::int64_t n) {
    {
        std::lock_guard<std::mutex> lock(timeSampleLock_);
        if (auto it = timeSampleTable_.find(n); it != timeSampleTable_.end()) return it->second;
    }
    const CMTime fd = frameDuration();
    if (!CMTIME_IS_NUMERIC(fd)) return kCMTimeInvalid;
    // Multiplying the duration's value keeps the media time exact: sample 3 at 1001/30000 starts
    // at 3003/30000, which sampleNumberForMediaTime maps back to 3.
    const CMTime t = effectTimeForMediaTime(CMTimeMake(n * fd.value, fd.timescale));
    std::lock_guard<std::mutex> lock(timeSampleLock_);
    if (timeSampleTable_.size() < 1000) timeSampleTable_[n] = t;
    return t;
}

// Formats the host's timecode with unpadded hours and two digits for the rest. Drop-frame time has
// a semicolon before the frames, as in 1:02:03;04, and other time a colon. Empty when the host
// gives no timecode.
std::string ComQuenlarFxDaublyParamController::timeCodeForTime(CMTime t) {
    const fnd::Value tc = message(anchoredObject(), "timecodeWithTime:", {fnd::Value(CMTimeCopyAsDictionary(t))});
    if (!tc.isDictionary()) return "";
    char buf[96];
    std::snprintf(buf, sizeof buf, "%d:%02d:%02d%s%02d", int(tc["SMPTEHours"].integerValue(0)),
                  int(tc["SMPTEMinutes"].integerValue(0)), int(tc["SMPTESeconds"].integerValue(0)),
                  tc["isDropFrame"].boolValue(false) ? ";" : ":", int(tc["SMPTEFrames"].integerValue(0)));
    return buf;
}

// Builds a tracker over the clip's frames from the start time, or returns null. Properties are
// layered: those of the reader first, then values derived for what it does not list, then the
// caller's, which win, and last the reference frame.
std::shared_ptr<ComQuenlarFxVideoAnalyzeProtocol> ComQuenlarFxDaublyParamController::createVideoAnalyzerWithProperties(
    const fnd::Dictionary* properties, CMTime startTime, std::string* error) {
    auto* e = baseEffect();
    if (!properties || !e) return nullptr;
    e->setVideoReaderType(0);
    // The reader and the reference frame work in the clip's media time, whereas callers speak in
    // effect time.
    const CMTime media = mediaTimeForEffectTime(startTime);
    const bool backward = entry(*properties, "trackBackward").boolValue(false);
    auto reader = std::dynamic_pointer_cast<ComQuenlarFxVideoReader>(e->videoReaderWithStartTime(media, backward, error));
    if (!reader) return nullptr;
    fnd::Dictionary props = reader->properties();
    // What the reader knows of its frames without listing it.
    const fnd::Rect natural = reader->naturalBounds();
    if (!props.count("displayBounds") && natural.size.width > 0 && natural.size.height > 0)
        props["displayBounds"] = fnd::Value(fnd::stringFromRect(natural));
    // The reader's own field order is preferred, as it describes the frames really being read; the
    // clip's setting fills in only when the reader has none.
    if (!props.count("fieldOrder"))
        props["fieldOrder"] = props.count(kVideoReaderFieldOrderKey) ? props.at(kVideoReaderFieldOrderKey) : fnd::Value(fieldOrder());
    for (const auto& [k, v] : *properties) props[k] = v;
    // Set after the caller's properties are merged, so the reference frame agrees with the time at
    // which the reader was opened.
    props["trackRefFrame"] = fnd::Value(CMTimeCopyAsDictionary(media));
    if (!props.count("displayBounds")) {
        DXLOG("Missing image size");
        return nullptr;
    }
    if (auto shape = entry(props, "maskShape2").objectAs<NSBezierPath>()) {
        // The mask shape is in units of a frame 1080 high and the tracker gets it in pixels. In a
        // frame 2160 high the point (100, 50) becomes (200, 100). The height scales both axes,
        // which keeps the shape's proportions.
        const double h = fnd::rectFromString(props["displayBounds"].stringValue()).size.height;
        HGTransformPtr toPixels = ComQuenlarFxHGTransform::transform();
        toPixels->scaleXBy(h / 1080, h / 1080);
        props["maskShape2"] = fnd::Value(std::static_pointer_cast<fnd::Object>(toPixels->transformBezierPath(shape.get())));
    }
    return ComQuenlarFxHGFennickTracker::initWithVideoReader(reader, &props);
}

// Takes the colour space from the input frame at time zero and remembers it. If no frame can be
// had, the working space is returned without being stored, so a later call can still find the real
// one.
CGColorSpaceRef ComQuenlarFxDaublyParamController::colorSpace() {
    std::lock_guard<std::recursive_mutex> lock(timingLock_);
    if (colorSpace_) return colorSpace_;
    auto* e = baseEffect();
    auto* temporal = e && e->apiManager() ? e->apiManager()->apiFor<FxTemporalImageAPI_v2>() : nullptr;
    if (temporal) {
        // A named variable because the FxTime built from it refers to it, so it must last until
        // the host call below returns.
        CMTime zero = kCMTimeZero;
        FxRenderInfo info{};
        info.time = rational() ? FxTimeWithCMTime(&zero) : FxTimeWithFrame(0);
        info.scaleX = info.scaleY = 1;
        info.sharedContext = sharedContext();
        std::shared_ptr<FxTexture> texture;
        if (temporal->getInputTexture(&texture, info, info.time) && texture)
            if (CIImageRef image = ComQuenlarFxRenderUtils::imageFromTexture(texture.get(), 1.0, 1.0, info.sharedContext))
                colorSpace_ = image->colorSpace();
    }
    return colorSpace_ ? colorSpace_ : CIWorkingColorSpace();
}

void ComQuenlarFxDaublyParamController::_updateClipTiming() {
    const fnd::Value range = message(anchoredObject(), "clippedRange");
    // Without a range from the host the clip counts as empty, starting at zero with no length, and
    // such a range contains no time.
    clipTimeRange_ = range.isDictionary() ? CMTimeRangeMakeFromDictionary(range) : CMTimeRangeMake(kCMTimeZero, kCMTimeZero);
}

// Wraps a host bitmap as a Core Image image, upright and scaled. Null means the layout is not one
// of those listed, the sizes don't add up or the aspect is not positive.
CIImageRef ComQuenlarFxDaublyParamController::imageFromFxBitmap(const FxBitmap* bitmap, CGSize scale, CGSize aspect) {
    if (!bitmap) return nullptr;
    const FxImageInfo& info = bitmap->imageInfo();
    // Core Image expects colours already multiplied by alpha; straight ones would give bright
    // fringes at soft edges.
    if (info.imageType != kFxImageType_BITMAP || !info.isPremultiplied || info.width == 0 || info.height == 0)
        return nullptr;
    CIFormat format;
    std::size_t bytesPerPixel;
    if (info.depth == 8 && info.pixelFormat == kFxPixelFormat_ARGB) format = kCIFormatARGB8, bytesPerPixel = 4;
    else if (info.depth == 8 && info.pixelFormat == kFxPixelFormat_RGBA) format = kCIFormatRGBA8, bytesPerPixel = 4;
    else if (info.depth == 16 && info.pixelFormat == kFxPixelFormat_RGBA) format = kCIFormatRGBA16, bytesPerPixel = 8;
    else if (info.depth == 32 && info.pixelFormat == kFxPixelFormat_RGBA) format = kCIFormatRGBAf, bytesPerPixel = 16;
    else return nullptr;  // a layout read as another would show wrong colours
    const std::size_t rowBytes = bitmap->rowBytes();
    // Rows may be padded but not short: 100 RGBA pixels of 8 bits need at least 400 bytes. The
    // whole buffer is checked too, since Core Image reads rowBytes times height from it.
    if (rowBytes < std::size_t(info.width) * bytesPerPixel || bitmap->dataSize() < rowBytes * info.height) return nullptr;
    // Written as a negated test so that NaN is refused along with zero and negative values before
    // the division below.
    if (!(aspect.width > 0) || !(aspect.height > 0)) return nullptr;
    double sx = scale.width * bitmap->pixelAspect() / aspect.width, sy = scale.height / aspect.height, dy = 0;
    if (info.origin == kFxImageOrigin_BOTTOM_LEFT) {
        if (bitmap->field() != 0) sy *= 2;  // a field holds every other row
    } else {
        sy = -sy;
        // The image is moved down by its height and then mirrored. With a height of 1080, y 0 goes
        // to -1080 and then to 1080, and y 1080 ends at 0, so the flipped image covers the same
        // rows.
        dy = -double(info.height);
    }
    // Rounds to five decimals so that a factor such as 0.999999 becomes 1 and passes the test for
    // an unchanged image below, sparing a needless resampling.
    auto five = [](double v) { return std::floor(v * 100000 + 0.5) * 0.00001; };
    sx = five(sx), sy = five(sy);
    const std::string& name = bitmap->colorSpace();
    // Known names are mapped to system colour spaces, with Rec709 treated as sRGB. Other names are
    // tried as they stand, and one the system doesn't know falls back to sRGB on the next line.
    CGColorSpaceRef space = CGColorSpaceCreateWithName(name == "linear"                     ? kCGColorSpaceLinearSRGB
                                                       : name == "genericRGB"               ? kCGColorSpaceGenericRGB
                                                       : name == "sRGB" || name == "Rec709" ? kCGColorSpaceSRGB
                                                                                            : name.c_str());
    if (!space) space = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
    // Core Image copies the pixels, so the image outlives the bitmap.
    CIImageRef image = CIImage::imageWithBitmapData(bitmap->data(), rowBytes * info.height, rowBytes,
                                                    CGSize{double(info.width), double(info.height)}, format, space);
    if (!image || (dy == 0 && sx == 1 && sy == 1)) return image;
    // The offset applies before the scale: flip about the bottom edge, then scale.
    const CGAffineTransform t = CGAffineTransformConcat(CGAffineTransformMakeTranslation(0, dy), CGAffineTransformMakeScale(sx, sy));
    return image->imageByApplyingTransform(t);
}

// Fetches the effect's input frame at an effect time, unpainted and at full size, for use outside
// the render path. Null when the host has no image service, gives no bitmap or gives one in a
// layout that can't be read.
CIImageRef ComQuenlarFxDaublyParamController::imageAtTime(CMTime time, const fnd::Dictionary&) {
    emptySampleCaches();
    auto* e = baseEffect();
    auto* temporal = e && e->apiManager() ? e->apiManager()->apiFor<FxTemporalImageAPI_v2>() : nullptr;
    if (!temporal) return nullptr;
    CMTime at = time;
    FxRenderInfo info{};
    if (rational()) info.time = FxTimeWithCMTime(&at);
    else {
        const CMTime fd = frameDuration();
        // Hosts that count frames get the time as a frame number; with no usable frame duration,
        // frame 0 is asked for.
        info.time = FxTimeWithFrame(CMTIME_IS_NUMERIC(fd) ? CMTimeGetSeconds(time) / CMTimeGetSeconds(fd) : 0);
    }
    info.qualityLevel = kFxQuality_HIGH;
    info.scaleX = info.scaleY = 1;
    std::shared_ptr<FxBitmap> bitmap;
    if (!temporal->getInputBitmapAtFxTime(&bitmap, info, info.time) || !bitmap) return nullptr;
    CIImageRef image = imageFromFxBitmap(bitmap.get(), CGSize{1, 1}, CGSize{1, 1});
    // Recorded for this thread just as a render does, so spatialScale matches the frame handed out
    // here.
    setCurrentImageSize(image ? image->extent().size : CGSize{0, 0});
    return image;
}

// --- parameter ------------------------------------------------------------------------------------

ComQuenlarFxDaublyParameter::~ComQuenlarFxDaublyParameter() {
    // The observer for released effects captures this parameter directly, so it must be gone from
    // the notification centre before the parameter is.
    for (auto t : tokens_) fnd::NotificationCenter::defaultCenter().removeObserverToken(t);
}

std::shared_ptr<ComQuenlarFxDaublyParamController> ComQuenlarFxDaublyParameter::controllerOfEffect(
    ComQuenlarFxBaseEffect* effect) {
    if (!effect) return nullptr;
    // Takes the first paint parameter in the effect's order; further ones in the same effect are
    // not considered.
    for (auto& p : effect->parameters())
        if (auto d = std::dynamic_pointer_cast<ComQuenlarFxDaublyParameter>(p)) return d->controllerForEffect(effect);
    return nullptr;
}

std::shared_ptr<ComQuenlarFxDaublyParamController> ComQuenlarFxDaublyParameter::controllerForEffect(
    ComQuenlarFxEffectContext* effect) {
    if (!effect) return nullptr;
    // Held from the lookup to the insertion, so two threads asking for the same effect at once get
    // one controller. The lock is not recursive, so nothing called from here may come back into
    // this method.
    std::lock_guard<std::mutex> lock(lock_);
    if (auto it = controllers_.find(effect); it != controllers_.end()) return it->second;
    fnd::Dictionary node;
    {
        std::lock_guard<std::mutex> l(nodeMutex_);
        // Copied under its own lock, which is released before the controller is built, so
        // construction does not block those who change the node.
        node = node_;
    }
    auto c = ComQuenlarFxCustomParamController::create<ComQuenlarFxDaublyParamController>(node, effect);
    controllers_.emplace(effect, c);
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = c;
    auto& nc = fnd::NotificationCenter::defaultCenter();
    // The map is keyed by the effect's address. Dropping the entry when the effect is released
    // keeps a later effect at the same address from inheriting the old document.
    tokens_.push_back(nc.addObserverForName(ComQuenlarFxEffectReleased, effect->notificationObject(),
                                            [this, effect](const fnd::Notification&) {
                                                std::lock_guard<std::mutex> l(lock_);
                                                controllers_.erase(effect);
                                            }));
    // Filtered by this controller's own container view, so other rows don't trigger it. The
    // observer holds a weak pointer; a strong one would keep the controller alive after its effect
    // is gone.
    tokens_.push_back(nc.addObserverForName(kContainerViewWasRemoved, c->containerView().get(), [weak](const fnd::Notification&) {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDaublyParamController>(weak.lock())) s->containerViewWasRemoved();
    }));
    tokens_.push_back(nc.addObserverForName(kContainerViewWasAdded, c->containerView().get(), [weak](const fnd::Notification&) {
        if (auto s = std::static_pointer_cast<ComQuenlarFxDaublyParamController>(weak.lock())) s->containerViewWasAdded();
    }));
    return c;
}

bool ComQuenlarFxDaublyParameter::addParameterWithInfo(const AddParamInfo& info) {
    auto c = controllerForEffect(info.effect);
    // A new effect starts with an empty dictionary, which loadRoot turns into an empty document.
    return c && c->addCustomParameter(info, fnd::Value(fnd::Dictionary{}), 96);
}

fnd::Dictionary ComQuenlarFxDaublyParameter::getParamValuesWithInfo(const GetParamInfo& info) {
    auto* e = dynamic_cast<ComQuenlarFxBaseEffect*>(info.effect);
    bool mask = false;
    if (e) {
        auto tagged = e->parametersWithTag(kDaublyMaskOptionsTag);
        if (!tagged.empty()) mask = tagged.front()->getNumericValueWithInfo(info).boolValue(false);
    }
    const std::string input = qcInput();
    auto c = controllerForEffect(info.effect);
    // Without an input port on the composition there is nowhere to deliver the frame, so the
    // render is skipped altogether.
    if (input.empty() || !c) return {};
    fnd::Dictionary image = c->infoStructWithOptions({{"useAsMask", mask}}, info);
    fnd::Dictionary out{{input, fnd::Value(image)}};
    const std::string maskInput = e ? e->effectClass()->classPropertyForKey("maskImageInput").stringValue("") : "";
    // In mask mode the same picture, paint over transparent black, also goes to the effect class's
    // mask port. This needs the port's name and a rendered image, so a failed render leaves the
    // port unset.
    if (mask && !maskInput.empty() && image.count("inputImage")) out[maskInput] = image["inputImage"];
    return out;
}

fnd::Value ComQuenlarFxDaublyParameter::getPresetParamValuesWithInfo(const GetParamInfo& info) {
    if (!supportsPresets()) return {};
    auto c = controllerForEffect(info.effect);
    fnd::Value v = c ? c->getParamObjectAtCurrentTime() : fnd::Value();
    // No stored value gives a null result instead of a preset with an empty entry, which
    // setPresetValues would refuse anyway.
    if (v.isNull()) return {};
    return fnd::Value(fnd::Dictionary{{"presetData", v}});
}

bool ComQuenlarFxDaublyParameter::setPresetValues(const fnd::Value& values, const GetParamInfo& info) {
    if (!supportsPresets() || values["presetData"].isNull()) return false;
    auto c = controllerForEffect(info.effect);
    if (!c) return false;
    const bool ok = c->setParamObjectAtCurrentTime(values["presetData"]);
    // Runs even when the host refused the value, so the interface is brought in line with whatever
    // is stored now. The result still reports the refusal.
    c->updateCustomUI();
    return ok;
}

std::shared_ptr<fnd::Object> ComQuenlarFxDaublyParameter::createViewForEffect(ComQuenlarFxEffectContext* effect) {
    // The container view belongs to the controller, and creating the controller is also what
    // registers the observers for that view being added and removed.
    auto c = controllerForEffect(effect);
    return c ? c->containerView() : nullptr;
}

void ComQuenlarFxDaublyParameter::setEnabled(bool enabled, ComQuenlarFxEffectContext* effect) {
    ComQuenlarFxBaseParameter::setEnabled(enabled, effect);
    // The base class records the state first; the controller then passes it to the button if the
    // row has been loaded.
    if (auto c = controllerForEffect(effect)) c->setEnabled(enabled);
}

namespace {

// The paint editor window as the parameter controllers reach it, installed with the plug-in unless a
// link is already registered.
class EditorLinkToEditorWindow final : public ComQuenlarFxDaublyEditorLink {
public:
    // The editor is looked up at each call instead of being kept, so installing this link at load
    // time does not touch the editor.
    void show() override { ComQuenlarFxDBXController::sharedController().show(); }
    void hide() override { ComQuenlarFxDBXController::sharedController().hide(); }
    void attachClient(ComQuenlarFxDaublyParamController* client) override {
        ComQuenlarFxDBXController::sharedController().attachClient(client);
    }
    void detachClient(ComQuenlarFxDaublyParamController* client, bool save) override {
        ComQuenlarFxDBXController::sharedController().detachClient(client, save);
    }
    CMTime currentViewerTime() override { return ComQuenlarFxDBXController::sharedController().currentViewerTime(); }
};

const bool editorLinkInstalled = [] {
    // Static, so the object outlives this initialiser and the plain pointer stored in gEditor
    // stays good. A link registered earlier is left in place.
    static EditorLinkToEditorWindow link;
    if (!ComQuenlarFxDaublyEditorLink::sharedController()) ComQuenlarFxDaublyEditorLink::setSharedController(&link);
    return true;
}();

}  // namespace
