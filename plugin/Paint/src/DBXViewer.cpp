/*
 * Shows video frames with the paint effect applied and passes mouse and key input to the
 * controller. The interface is built in code, registered under a nib name and connected to the
 * viewer through named outlets and actions. For each render it takes the frame at the transport's
 * current time, runs it through the root node, crops it and hands the canvas either the picture or
 * one channel as grey. The frame is cached until the time or the source changes, or a caller drops
 * it. Render requests only set a flag while rendering is suspended, and are carried out together
 * on resumption.
 */
#include "paint/DBXViewer.h"

#include <cmath>
#include <cstdio>

#include "foundation/boxed_value.h"
#include "foundation/run_loop.h"
#include "misc/Log.h"
#include "paint/DBXController.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXUtils.h"

namespace {

// The mode becomes the menu item's tag, which the display action reads back as the chosen mode.
// The key works without modifiers.
struct DisplayModeItem {
    std::uint64_t mode;
    const char* title;
    const char* key;
};
// Zero mode: a separator.
constexpr DisplayModeItem kDisplayModes[] = {{kDBXDisplaySource, "Source", "s"}, {0, nullptr, nullptr},
                                             {kDBXDisplayResult, "Result", "o"}, {kDBXDisplayRed, "Red", "r"},
                                             {kDBXDisplayGreen, "Green", "g"},   {kDBXDisplayBlue, "Blue", "b"},
                                             {0, nullptr, nullptr},              {kDBXDisplayMask, "Mask", "m"}};

// Builds the views when initUI loads the nib by this name. Outlet names must match those in
// setOutlet, and action names those given to setActionHandler, or the control stays unconnected.
// The container and the bar are separate top-level objects, so the bar can be placed apart from
// the picture.
const NSNibRegistration kViewerNib("DBXViewer", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSMakeRect(0, 0, 640, 360));
    auto canvas = std::make_shared<ComQuenlarFxDBXViewerImageView>(container->bounds());
    canvas->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
    container->addSubview(canvas);
    auto bar = std::make_shared<NSView>(NSMakeRect(0, 0, 640, 56));
    auto transport = ComQuenlarFxDBXVideoController::controllerWithFrame(NSMakeRect(0, 0, 420, 56));
    bar->addSubview(transport);
    auto display = std::make_shared<NSPopUpButton>(NSMakeRect(424, 30, 100, 22));
    auto zoom = std::make_shared<NSPopUpButton>(NSMakeRect(528, 30, 108, 22));
    auto cancel = std::make_shared<NSButton>(NSMakeRect(424, 4, 100, 22));
    cancel->setTitle("Cancel");
    auto save = std::make_shared<NSButton>(NSMakeRect(528, 4, 108, 22));
    save->setTitle("Save");
    for (const auto& v : {NSView::Ref(display), NSView::Ref(zoom), NSView::Ref(cancel), NSView::Ref(save)}) bar->addSubview(v);
    ctx.connectAction(display.get(), "viewerDisplayModeAction:");
    ctx.connectAction(zoom.get(), "viewerZoomAction:");
    ctx.connectAction(cancel.get(), "cancelAction:");
    ctx.connectAction(save.get(), "saveChangesAction:");
    ctx.connectOutlet("containerView", container);
    ctx.connectOutlet("imageView", canvas);
    ctx.connectOutlet("toolbarView", bar);
    ctx.connectOutlet("videoController", transport);
    ctx.connectOutlet("displayModePopUp", display);
    ctx.connectOutlet("zoomPopUp", zoom);
    ctx.connectOutlet("cancelButton", cancel);
    ctx.connectOutlet("saveButton", save);
    ctx.addTopLevelObject(container);
    ctx.addTopLevelObject(bar);
    return true;
});

// Whole percentages get no decimals and others get one: 100 gives "100 %" and 12.5 gives "12.5 %".
// Values below 100 without decimals are padded with a space to three characters.
std::string zoomTitle(float z) {
    char s[32];
    std::snprintf(s, sizeof s, std::fmod(z, 1.0f) == 0 ? "%3.0f %%" : "%3.1f %%", double(z));
    return s;
}

}  // namespace

// Views must be built on the main thread. Called from another thread, this returns before the
// interface exists, which is why the methods below test their outlets for null. The weak reference
// lets a viewer that is released early skip the queued setup.
std::shared_ptr<ComQuenlarFxDBXViewer> ComQuenlarFxDBXViewer::initWithController(ComQuenlarFxDBXController* controller) {
    auto v = std::make_shared<ComQuenlarFxDBXViewer>();
    v->controller_ = controller;
    v->zoomIndex_ = 0;
    if (fnd::RunLoop::isMainThread()) v->initUI();
    else fnd::performOnMainThread([w = std::weak_ptr<ComQuenlarFxDBXViewer>(v)] {
        if (auto s = w.lock()) s->initUI();
    }, false);
    return v;
}

// The canvas and transport may be held elsewhere and outlive the viewer, so their links back to it
// are cut before the top-level views are released.
ComQuenlarFxDBXViewer::~ComQuenlarFxDBXViewer() {
    if (canvas_) canvas_->setDelegate(nullptr);
    if (transport_) {
        transport_->setDelegate(nullptr);
        transport_->setVideoSource(nullptr);
    }
    NSNib::releaseTopLevelObjectsForOwner(this);
}

// An object of the wrong type is stored as null but still counts as a known outlet. The canvas,
// transport and controls are kept as plain pointers, so the view tree has to keep them alive.
bool ComQuenlarFxDBXViewer::setOutlet(const std::string& name, const id& object) {
    if (name == "containerView") containerView_ = std::dynamic_pointer_cast<NSView>(object);
    else if (name == "toolbarView") toolbarView_ = std::dynamic_pointer_cast<NSView>(object);
    else if (name == "imageView") canvas_ = dynamic_cast<ComQuenlarFxDBXViewerImageView*>(object.get());
    else if (name == "videoController") transport_ = dynamic_cast<ComQuenlarFxDBXVideoController*>(object.get());
    else if (name == "displayModePopUp") displayPopUp_ = dynamic_cast<NSPopUpButton*>(object.get());
    else if (name == "zoomPopUp") zoomPopUp_ = dynamic_cast<NSPopUpButton*>(object.get());
    else if (name == "saveButton") saveButton_ = dynamic_cast<NSButton*>(object.get());
    else if (name == "cancelButton") cancelButton_ = dynamic_cast<NSButton*>(object.get());
    else return false;
    return true;
}

void ComQuenlarFxDBXViewer::initUI() {
    // Handlers capture this directly, and test their control or the controller because either can
    // be missing.
    setActionHandler("viewerDisplayModeAction:", [this](NSObject*) {
        if (displayPopUp_) setDisplayMode(std::uint64_t(displayPopUp_->selectedTag()));
    });
    setActionHandler("viewerZoomAction:", [this](NSObject*) {
        if (zoomPopUp_) setZoomLevelIndex(zoomPopUp_->selectedTag());
    });
    setActionHandler("saveChangesAction:", [this](NSObject*) {
        if (controller_) controller_->userFinishesSession(true);
    });
    setActionHandler("cancelAction:", [this](NSObject*) {
        if (controller_) controller_->userFinishesSession(false);
    });
    // Only the container and the canvas are essential; the toolbar, transport and controls may be
    // absent and are tested where they are used.
    if (!NSNib::loadNibNamed("DBXViewer", this) || !containerView_ || !canvas_) {
        DXLOG("Couldn't load DBXViewer.xib");
        return;
    }
    canvas_->setDelegate(this);
    if (transport_) transport_->setDelegate(this);
    if (displayPopUp_) {
        displayPopUp_->setAppearance(ComQuenlarFxDBXUtils::appearance());
        auto menu = std::make_shared<NSMenu>("");
        for (const DisplayModeItem& d : kDisplayModes) {
            if (!d.title) {
                menu->addItem(NSMenuItem::separatorItem());
                continue;
            }
            auto item = std::make_shared<NSMenuItem>(d.title, "", d.key);
            // No modifier, so the plain letter picks the mode without Command.
            item->setKeyEquivalentModifierMask(0);
            item->setTag(NSInteger(d.mode));
            menu->addItem(item);
        }
        displayPopUp_->setMenu(menu);
    }
    // Comes after the menu is installed, since it also selects the matching item there.
    setDisplayMode(kDBXDisplayResult);
    if (zoomPopUp_) {
        zoomPopUp_->setAppearance(ComQuenlarFxDBXUtils::appearance());
        auto menu = std::make_shared<NSMenu>("");
        auto fit = std::make_shared<NSMenuItem>("Fit", "", "");
        fit->setTag(0);
        menu->addItem(fit);
        menu->addItem(NSMenuItem::separatorItem());
        // Tags 1 to 7 are indices into kZoomLevels; 0 is reserved for Fit.
        for (int i = 1; i < 8; ++i) {
            auto item = std::make_shared<NSMenuItem>(zoomTitle(kZoomLevels[i]), "", "");
            item->setTag(i);
            menu->addItem(item);
        }
        zoomPopUp_->setMenu(menu);
        zoomPopUp_->selectItemWithTag(zoomIndex_);
    }
}

// Setting the same source again does nothing. A new source drops the cached frame, which belongs
// to the old one, and then updates the colour space, GL context and transport.
void ComQuenlarFxDBXViewer::setVideoSource(std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> source) {
    if (source == source_) return;
    currentImage_.reset();
    source_ = std::move(source);
    if (source_ && canvas_) canvas_->setColorSpace(source_->colorSpace());
    // The viewer renders in a context of the host's pixel format that shares the host's objects.
    if (CGLContextObj shared = source_ ? source_->sharedContext() : nullptr) {
        CGLContextObj made = nullptr;
        // A shared context needs a compatible pixel format, so the host's own format is reused. If
        // creation fails, gl_ stays as it was, and doRender falls back to the canvas's context
        // when gl_ is empty.
        const CGLError err = CGLCreateContext(CGLGetPixelFormat(shared), shared, &made);
        if (err != kCGLNoError || !made) {
            DXLOG("Couldn't allocate OpenGL context: " + std::to_string(int(err)));
        } else {
            // The wrapper takes over the reference that creation returned. The canvas and the node
            // renderer then use this same context.
            gl_ = cgl::Context(made);
            if (canvas_) canvas_->setOpenGLContext(NSOpenGLContext::initWithCGLContextObj(gl_.get()));
            renderContext_.setGlContext(gl_.get());
        }
    }
    if (transport_) {
        transport_->setVideoSource(source_);
        transport_->setCurrentTime(source_ ? source_->currentTime() : kCMTimeZero);
    }
}

void ComQuenlarFxDBXViewer::setRootNode(const DBXRootPtr& root) {
    root_ = root;
    render(false);
}

// Pass true to fetch the frame from the source again, or false when only the effect or display has
// changed. While suspended, several requests leave one pending render.
void ComQuenlarFxDBXViewer::render(bool dropSource) {
    if (dropSource) currentImage_.reset();
    needsRender_ = true;
    if (!suspended_) renderIfNeeded();
}

void ComQuenlarFxDBXViewer::setSuspendRender(bool on) {
    suspended_ = on;
    if (!on) renderIfNeeded();
}

void ComQuenlarFxDBXViewer::renderIfNeeded() {
    if (!needsRender_) return;
    doRender();
    needsRender_ = false;
}

// Produces the canvas image for the current time and display mode. Without a frame the canvas is
// cleared, and as nothing was cached the next render asks the source again.
void ComQuenlarFxDBXViewer::doRender() {
    ++renders_;
    if (!canvas_) return;
    const CMTime time = currentTime();
    if (!currentImage_ && source_) {
        fnd::Dictionary options;
        if (NSOpenGLContext::Ref gl = canvas_->openGLContext()) options["vsaOptionGLContext"] = fnd::Value(std::static_pointer_cast<fnd::Object>(gl));
        currentImage_ = source_->imageAtTime(time, options);
    }
    const CIImageRef source = currentImage_;
    if (!source) {
        canvas_->setImage(nullptr);
        return;
    }
    // Source mode shows the untouched frame, so the node tree isn't run at all.
    if (displayMode_ == kDBXDisplaySource) {
        canvas_->setImage(source);
        return;
    }
    CIImageRef result = source;
    if (root_) {
        const CGRect extent = source->extent();
        // Retained first because the wrapper releases its reference, while the canvas still owns
        // the context.
        if (!gl_) {
            // Without the host's context, the canvas's own.
            if (NSOpenGLContext::Ref own = canvas_->openGLContext()) gl_ = cgl::Context(CGLRetainContext(own->cglContextObj()));
            else DXLOG("Couldn't allocate OpenGL context");
            renderContext_.setGlContext(gl_.get());
        }
        // Refreshed on each render, before renderOutput, because the nodes receive this context by
        // pointer and the frame may have changed since last time.
        renderContext_.setCiContext(canvas_->ciContext());
        renderContext_.setSourceImage(source);
        const double scale = root_->videoSource() ? root_->videoSource()->spatialScale() : 1.0;
        renderContext_.setSpatialScale(CGSize{scale, scale});
        fnd::Dictionary options;
        const std::uint64_t flags = NSEvent::currentModifierFlags();
        // Caps Lock shows the stroke being edited alone; with the Function key, no effect at all.
        if ((flags & 0x10000) && controller_ && controller_->currentEditingNode()) {
            fnd::Array only;
            if (!(flags & 0x800000)) only.push_back(fnd::Value(std::static_pointer_cast<fnd::Object>(controller_->currentEditingNode())));
            options[kDBXRenderOnlyTheseOption] = fnd::Value(only);
        }
        // Mask mode starts from a fully transparent picture, so the alpha in the result comes from
        // the nodes and not from the frame. A colour image is unbounded and has to be cropped to
        // the frame.
        const CIImageRef input = displayMode_ == kDBXDisplayMask
                                     ? CIImage::imageWithColor(CIColor(0, 0, 0, 0))->imageByCroppingToRect(extent)
                                     : source;
        result = root_->renderOutput(input, time, &renderContext_, options);
        // Output may reach beyond the frame, so it is cut back to it. A null result passes through
        // imageFromImage and clears the canvas.
        if (result) result = result->imageByCroppingToRect(extent);
    }
    canvas_->setImage(imageFromImage(result, displayMode_));
    canvas_->setNeedsDisplay(true);
}

// Turns one channel into grey by using the same row for red, green and blue. In green mode the
// pixel (0.2, 0.6, 0.1, 1) becomes (0.6, 0.6, 0.6, 1). Mask mode copies alpha into the colours in
// the same way. The alpha row passes alpha through, and other modes return the image unchanged.
CIImageRef ComQuenlarFxDBXViewer::imageFromImage(const CIImageRef& image, std::uint64_t mode) {
    if (!image) return nullptr;
    CIVector v;
    switch (mode) {
    case kDBXDisplayRed: v = CIVector(1, 0, 0, 0); break;
    case kDBXDisplayGreen: v = CIVector(0, 1, 0, 0); break;
    case kDBXDisplayBlue: v = CIVector(0, 0, 1, 0); break;
    case kDBXDisplayMask: v = CIVector(0, 0, 0, 1); break;
    default: return image;
    }
    return image->imageByApplyingFilter("CIColorMatrix", {{"inputRVector", CIValue(v)},
                                                          {"inputGVector", CIValue(v)},
                                                          {"inputBVector", CIValue(v)},
                                                          {"inputAVector", CIValue(CIVector(0, 0, 0, 1))},
                                                          {"inputBiasVector", CIValue(CIVector(0, 0, 0, 0))}});
}

void ComQuenlarFxDBXViewer::setEnabled(bool on) {
    if (transport_) transport_->setEnabled(on);
    if (cancelButton_) cancelButton_->setEnabled(on);
    if (saveButton_) saveButton_->setEnabled(on);
}
// Reads the transport alone, so it is false until the interface has loaded.
bool ComQuenlarFxDBXViewer::isEnabled() const { return transport_ && transport_->isEnabled(); }
// An invalid transport time is replaced by zero, so callers such as doRender and recordFor work
// with a valid one.
CMTime ComQuenlarFxDBXViewer::currentTime() const {
    if (!transport_) return kCMTimeZero;
    const CMTime t = transport_->currentTime();
    return (t.flags & kCMTimeFlags_Valid) ? t : kCMTimeZero;
}
CMTime ComQuenlarFxDBXViewer::setCurrentTime(CMTime t) { return transport_ ? transport_->setCurrentTime(t) : kCMTimeZero; }
// Repaints the canvas and its overlay without running the nodes again.
void ComQuenlarFxDBXViewer::redrawOSC() {
    if (canvas_) canvas_->setNeedsDisplay(true);
}
void ComQuenlarFxDBXViewer::startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client) {
    if (canvas_) canvas_->startColorPickingWithClient(std::move(client));
}
std::uint64_t ComQuenlarFxDBXViewer::currentTool() { return controller_ ? controller_->currentTool() : kDBXToolSelect; }

// The cached frame is kept, so changing mode runs the effect again without asking the source for
// the picture.
void ComQuenlarFxDBXViewer::setDisplayMode(std::uint64_t mode) {
    displayMode_ = mode;
    render(false);
    if (displayPopUp_) displayPopUp_->selectItemWithTag(NSInteger(mode));
}

// Index 0 is Fit and 1 to 7 are fixed levels; others are ignored. The title is updated last
// because it reads the zoom the canvas has just taken on.
void ComQuenlarFxDBXViewer::setZoomLevelIndex(long index) {
    if (index < 0 || index > 7) return;
    zoomIndex_ = index;
    if (canvas_) canvas_->setZoom(kZoomLevels[index]);
    if (zoomPopUp_) zoomPopUp_->selectItemWithTag(index);
    updateZoomFitTitle();
}

// In Fit mode the title carries the real scale, cut to a whole number: 66.7 shows as "Fit 66 %".
// Under a fixed level, or before the scale is known, it is plain "Fit".
void ComQuenlarFxDBXViewer::updateZoomFitTitle() {
    if (!zoomPopUp_ || zoomPopUp_->numberOfItems() == 0) return;
    std::string title = "Fit";
    const double actual = canvas_ ? canvas_->actualZoom() : 0;
    if (zoomIndex_ == 0 && actual > 0) {
        char s[32];
        std::snprintf(s, sizeof s, "Fit %ld %%", long(actual));
        title = s;
    }
    zoomPopUp_->itemAtIndex(0)->setTitle(title);
    zoomPopUp_->synchronizeTitleAndSelectedItem();
}

// Handles the zoom keys here and passes other keys to the controller, whose answer is returned.
// From a fixed level, plus and minus move one step.
bool ComQuenlarFxDBXViewer::performKeyEquivalent(NSEvent& e) {
    const std::string& c = e.charactersIgnoringModifiers();
    const double actual = canvas_ ? canvas_->actualZoom() : 0;
    long next = zoomIndex_;
    if (c == "+") {
        // From Fit, plus takes the first level above the actual scale. With the scale between
        // levels 3 and 4 it picks 4, and minus picks 3. This relies on kZoomLevels rising; if no
        // level is larger, next ends at 8.
        if (zoomIndex_ > 0) next = zoomIndex_ + 1;
        else for (next = 1; next < 8 && !(kZoomLevels[next] > actual); ++next) {}
    } else if (c == "-") {
        if (zoomIndex_ > 0) next = zoomIndex_ - 1;
        else {
            // Below every step there is none: Fit stays.
            next = 0;
            for (long i = 7; i >= 1; --i)
                if (kZoomLevels[i] <= actual) {
                    next = i;
                    break;
                }
        }
    } else if (c == "=") {
        zoomIndex_ = 0;
        if (canvas_) canvas_->setZoom(-1);
        if (zoomPopUp_) zoomPopUp_->selectItemWithTag(0);
        updateZoomFitTitle();
        return false;
    } else {
        DBXOSCEventPtr ev = ComQuenlarFxDBXOSCEvent::eventWithNSEvent(&e);
        if (!ev || !controller_) return false;
        ev->setDrawing(canvas_);
        return controller_->performKeyEquivalent(*ev);
    }
    // 0 and 8 lie outside the fixed levels and mean there is no further step. The zoom then stays
    // as it is, but the key still counts as handled.
    if (next != 0 && next != 8) setZoomLevelIndex(next);
    return true;
}

// Wraps a window event with the canvas, the image position and the current time. Returns null if
// the event can't be converted, which handleMouseEvent and menuForEvent both accept.
DBXOSCEventPtr ComQuenlarFxDBXViewer::recordFor(NSEvent& e, NSPoint imagePt, bool withCanvasLocation) {
    DBXOSCEventPtr ev = ComQuenlarFxDBXOSCEvent::eventWithNSEvent(&e);
    if (!ev) return nullptr;
    ev->setDrawing(canvas_);
    ev->setLocationInInputImage(imagePt);
    ev->setTime(currentTime());
    // A null view means the point is in window coordinates. Only presses, drags, releases and menu
    // requests ask for this position.
    if (withCanvasLocation && canvas_) ev->setLocationInCanvas(canvas_->convertPointFromView(e.locationInWindow(), nullptr));
    return ev;
}

// Rendering is suspended while the controller works, so several changes caused by one event lead
// to one render afterwards.
void ComQuenlarFxDBXViewer::handleMouseEvent(const DBXOSCEventPtr& event) {
    if (!event) return;
    const bool was = suspended_;
    setSuspendRender(true);
    if (controller_) controller_->handleOSCEvent(event, currentTime());
    // Restores the earlier state instead of simply resuming, so a suspension begun by a caller
    // stays in force.
    setSuspendRender(was);
    // The listed events repaint the overlay even if the controller changed nothing that needs a
    // render, for example when the pointer merely moves.
    switch (event->eventType()) {
    case kDBXOSCLeftMouseUp:
    case kDBXOSCRightMouseUp:
    case kDBXOSCMouseMoved:
    case kDBXOSCLeftMouseDragged:
    case 7:
    case kDBXOSCMouseExited: redrawOSC(); break;
    default: break;
    }
}

void ComQuenlarFxDBXViewer::mouseEntered(NSEvent& e, NSPoint p) { handleMouseEvent(recordFor(e, p, false)); }
void ComQuenlarFxDBXViewer::mouseMoved(NSEvent& e, NSPoint p) { handleMouseEvent(recordFor(e, p, false)); }
void ComQuenlarFxDBXViewer::mouseExited(NSEvent& e, NSPoint p) { handleMouseEvent(recordFor(e, p, false)); }
void ComQuenlarFxDBXViewer::mouseDown(NSEvent& e, NSPoint p) { handleMouseEvent(recordFor(e, p, true)); }
void ComQuenlarFxDBXViewer::mouseDragged(NSEvent& e, NSPoint p) { handleMouseEvent(recordFor(e, p, true)); }
void ComQuenlarFxDBXViewer::mouseUp(NSEvent& e, NSPoint p) { handleMouseEvent(recordFor(e, p, true)); }

std::shared_ptr<NSMenu> ComQuenlarFxDBXViewer::menuForEvent(NSEvent& e, NSPoint p) {
    DBXOSCEventPtr ev = recordFor(e, p, true);
    return ev && controller_ ? controller_->contextMenuForEvent(*ev, currentTime()) : nullptr;
}

// Draws in two passes, the second with handles, so they lie over the outlines. The caller's
// options are copied, and drawHandles is overwritten for each pass. Nothing is drawn during
// playback.
void ComQuenlarFxDBXViewer::drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, const fnd::Dictionary& given) {
    if (!controller_ || (transport_ && transport_->isPlaying())) return;
    fnd::Dictionary options = given;
    options["drawHandles"] = fnd::Value(false);
    controller_->drawOSC(canvas, currentTime(), &options);
    options["drawHandles"] = fnd::Value(true);
    controller_->drawOSC(canvas, currentTime(), &options);
}

// The cached frame belongs to the old time and is dropped before rendering. The root node hears of
// the change later, from the main queue, so this render can run before it does. The weak reference
// covers a viewer released in the meantime, and the root is looked up when the block runs, so a
// replaced one isn't notified.
void ComQuenlarFxDBXViewer::currentTimeDidChange(CMTime t) {
    currentImage_.reset();
    render(false);
    fnd::performOnMainThread([w = weak_from_this(), t] {
        auto self = std::dynamic_pointer_cast<ComQuenlarFxDBXViewer>(w.lock());
        if (self && self->root_) self->root_->playerTimeChanged(t);
    }, false);
}
