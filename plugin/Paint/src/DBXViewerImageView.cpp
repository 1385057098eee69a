/*
 * Draws a Core Image picture in an OpenGL view with zoom, panning, a delegate-drawn overlay and
 * colour picking. Placement goes through calcDstRectForSrcRect, which turns image size, zoom_ and
 * offset_ into a view rectangle; drawing, tracking areas and the point conversions for mouse
 * events all start from that rectangle, so they agree with each other. A mouse press goes first to
 * an active colour pick, then to panning, and otherwise to the delegate in image coordinates. The
 * Core Image context is built on demand and dropped whenever the OpenGL context, the options or
 * the display changes. Window observers, the event monitor and delayed calls capture this view, so
 * they have to be removed before it goes away.
 */
#include "paint/DBXViewerImageView.h"

#include <cfloat>
#include <cmath>

#include "appkit/NSApplication.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"
#include "foundation/run_loop.h"
#include "gl/CGL.h"
#include "paint/DBXUtils.h"

namespace {
// Value of the delegate's currentTool() that turns on panning without any modifier keys.
constexpr std::uint64_t kPanTool = 100;

// Grows the rectangle outwards to whole units, so no partly covered pixel is lost: x 0.5 with
// width 2 spans 0.5 to 2.5 and becomes x 0 with width 3.
NSRect integralOut(const NSRect& r) {
    const double x0 = std::floor(r.origin.x), y0 = std::floor(r.origin.y);
    return NSMakeRect(x0, y0, std::ceil(r.origin.x + r.size.width) - x0, std::ceil(r.origin.y + r.size.height) - y0);
}
// Written as negated comparisons so that a NaN size counts as empty too, as do zero and negative
// sizes.
bool emptyRect(const NSRect& r) { return !(r.size.width > 0) || !(r.size.height > 0); }

// RGBA floats of the image inside r (row 0 at the bottom) rendered through the context, or none.
std::optional<std::vector<float>> renderArea(const CIImageRef& image, const NSRect& r, std::shared_ptr<CIContext> ctx,
                                             const CGColorSpaceRef& space = nullptr) {
    // With no image or no area there is nothing to render; callers have to handle the empty
    // result.
    if (!image || emptyRect(r)) return std::nullopt;
    // A null context is allowed: drawThroughBitmap passes one on purpose, and ciContext() gives
    // one when the view has no OpenGL context.
    if (!ctx) ctx = CIContext::contextWithOptions();
    std::vector<float> px = ctx->renderRGBAf(image, CGRectMake(r.origin.x, r.origin.y, r.size.width, r.size.height), space);
    // Four floats per pixel are expected. Any other count is treated as a failed render, so
    // callers can index the buffer by width and height.
    if (px.size() != std::size_t(r.size.width * r.size.height * 4)) return std::nullopt;
    return px;
}
}  // namespace

ComQuenlarFxDBXViewerImageView::ComQuenlarFxDBXViewerImageView(NSRect frame) : NSOpenGLView(frame) { awakeFromNib(); }

void ComQuenlarFxDBXViewerImageView::awakeFromNib() {
    setAppearance(ComQuenlarFxDBXUtils::appearance());
    zoom_ = -1;
    offset_ = {};
    // The constructor already runs this method, so a further call must not register a second
    // observer. A token of 0 means none is registered yet.
    if (modifiersObserver_ == 0)
        modifiersObserver_ = fnd::NotificationCenter::defaultCenter().addObserverForName(
            kDBXKeyModifiersChangedNotification, nullptr, [this](const fnd::Notification& n) {
                if (n.object) modifiersChanged(*static_cast<const NSEvent*>(n.object));
            });
}

// The observers, the event monitor and the delayed calls hold a raw pointer to this view, so each
// is withdrawn here. finishColorPicking takes care of the monitor and drops the client without
// notifying it.
ComQuenlarFxDBXViewerImageView::~ComQuenlarFxDBXViewerImageView() {
    fnd::NotificationCenter::defaultCenter().removeObserverToken(modifiersObserver_);
    stopObservingWindow();
    finishColorPicking(nullptr);
    ciContext_.reset();
    colorSpace_ = nullptr;
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this);
}

// Places src inside *dst and writes the result back to *dst. A zoom of -1 means fit; any other
// value is a percentage. The offset is in source units, measured from the centred position, and is
// clamped in place. Returns the resulting zoom in whole percent, or -1 with *dst untouched when
// src is empty or dst is null.
double ComQuenlarFxDBXViewerImageView::calcDstRectForSrcRect(const NSRect& src, NSRect* dst, double zoom, NSPoint* offset) {
    if (emptyRect(src) || !dst) return -1;
    NSRect d = *dst;
    NSRect out;
    if (zoom != -1) {
        const double s = zoom * 0.01;
        out.size = {src.size.width * s, src.size.height * s};
        out.origin = {d.origin.x + (d.size.width - out.size.width) * 0.5, d.origin.y + (d.size.height - out.size.height) * 0.5};
        NSPoint o = offset ? *offset : NSPoint{};
        // Half of the overhang, converted to source units, is the furthest the image can shift
        // before its edge comes inside the view. A 1920 wide source at 200 percent in a 960 wide
        // view overhangs by 2880 points, so the limit is 1440 points, or 720 source units.
        const float mx = float((src.size.width * s - d.size.width) * 0.5 * 100 / zoom);
        const float my = float((src.size.height * s - d.size.height) * 0.5 * 100 / zoom);
        // A negative limit means the image is smaller than the view on this axis, so it stays
        // centred there and any earlier offset is discarded.
        o.x = mx < 0 ? 0 : std::clamp(o.x, -double(mx), double(mx));
        o.y = my < 0 ? 0 : std::clamp(o.y, -double(my), double(my));
        if (offset) *offset = o;
        out.origin.x += o.x * s, out.origin.y += o.y * s;
    } else {
        const double a = src.size.width / src.size.height;
        // A source wider in proportion than the view fills its width, otherwise its height. For
        // 1920x1080 in 800x600, the ratio 1.78 exceeds 1.33, giving 800x450 placed 75 points up.
        if (a > d.size.width / d.size.height) {
            out.size = {d.size.width, d.size.width / a};
            out.origin = {d.origin.x, d.origin.y + (d.size.height - out.size.height) * 0.5};
        } else {
            out.size = {d.size.height * a, d.size.height};
            out.origin = {d.origin.x + (d.size.width - out.size.width) * 0.5, d.origin.y};
        }
    }
    // Taken before the rectangle is rounded outwards, so that the rounding does not inflate the
    // reported zoom. An 800 point width for a 1920 source gives 41.67, returned as 41.
    const double width = out.size.width;
    *dst = integralOut(out);
    return std::floor(width * 100 / src.size.width);
}

// Only the size of the extent is kept; the origin is always 0,0. A missing image and an infinite
// or empty extent all give an empty rectangle, which the placement and mapping methods treat as
// having no image.
NSRect ComQuenlarFxDBXViewerImageView::imageSrcBounds() const {
    if (!image_) return {};
    const CGRect e = image_->extent();
    if (e.isInfinite() || e.isEmpty()) return {};
    return NSMakeRect(0, 0, e.size.width, e.size.height);
}

// Not const because it also stores the clamped pan offset, and some callers use it for that effect
// alone. Without a usable image the calculation leaves the rectangle alone, so the result is the
// full view bounds.
NSRect ComQuenlarFxDBXViewerImageView::imageDestBounds() {
    NSRect d = bounds();
    calcDstRectForSrcRect(imageSrcBounds(), &d, zoom_, &offset_);
    return d;
}

// Uses a throwaway offset so that asking for the zoom cannot alter the pan position. In fit mode
// this gives the percentage that fitting produces rather than -1.
double ComQuenlarFxDBXViewerImageView::actualZoom() const {
    if (!image_) return -1;
    NSRect d = bounds();
    NSPoint zero{};
    return calcDstRectForSrcRect(imageSrcBounds(), &d, zoom_, &zero);
}

void ComQuenlarFxDBXViewerImageView::setZoom(double z) {
    if (z == zoom_) return;
    zoom_ = z;
    // The tracking area follows the placed image, which has just changed size. Rebuilding it also
    // clamps the offset to the new zoom.
    updateTrackingAreas();
    setNeedsDisplay(true);
}

void ComQuenlarFxDBXViewerImageView::setImage(const CIImageRef& image) {
    const bool had = image_ != nullptr;
    if (image != image_) {
        image_ = image;
        setNeedsDisplay(true);
    }
    // Until there is an image the tracking area covers the visible view; the first image narrows
    // it to the picture.
    if (!had) updateTrackingAreas();
    const NSRect src = imageSrcBounds();
    if (!(src == oldSrcBounds_)) {
        // Stored before the delegate is told, so that a nested setImage call with the same size
        // does not report it again.
        oldSrcBounds_ = src;
        if (delegate_) delegate_->srcBoundsChanged(src);
    }
}

// Linear mapping by relative position. With a 1920x1080 image placed at 0,75 with size 800x450,
// view point 400,300 maps to 960,540. An empty rectangle on either side gives 0,0 and avoids a
// division by zero.
NSPoint ComQuenlarFxDBXViewerImageView::mapPoint(NSPoint p, const NSRect& from, const NSRect& to) const {
    if (emptyRect(from) || emptyRect(to)) return {0, 0};
    return {(p.x - from.origin.x) / from.size.width * to.size.width + to.origin.x,
            (p.y - from.origin.y) / from.size.height * to.size.height + to.origin.y};
}
NSPoint ComQuenlarFxDBXViewerImageView::imageToViewPt(NSPoint p) { return mapPoint(p, imageSrcBounds(), imageDestBounds()); }
NSPoint ComQuenlarFxDBXViewerImageView::viewToImagePt(NSPoint p) { return mapPoint(p, imageDestBounds(), imageSrcBounds()); }

// The same mapping as imageToViewPt in matrix form: scale first, then a translation that brings
// the scaled source origin onto the destination origin. It depends on the current zoom and offset,
// so a stored copy goes stale once either changes.
NSAffineTransform ComQuenlarFxDBXViewerImageView::imageToViewTransform() {
    const NSRect s = imageSrcBounds(), d = imageDestBounds();
    if (emptyRect(s) || emptyRect(d)) return NSAffineTransform();
    const double kx = d.size.width / s.size.width, ky = d.size.height / s.size.height;
    return NSAffineTransform(NSAffineTransformStruct{kx, 0, 0, ky, d.origin.x - kx * s.origin.x, d.origin.y - ky * s.origin.y});
}
NSAffineTransform ComQuenlarFxDBXViewerImageView::viewToImageTransform() {
    const NSRect s = imageSrcBounds(), d = imageDestBounds();
    if (emptyRect(s) || emptyRect(d)) return NSAffineTransform();
    const double kx = s.size.width / d.size.width, ky = s.size.height / d.size.height;
    return NSAffineTransform(NSAffineTransformStruct{kx, 0, 0, ky, s.origin.x - kx * d.origin.x, s.origin.y - ky * d.origin.y});
}

CIImageRef ComQuenlarFxDBXViewerImageView::getOutputImageFromRect(const NSRect& imageRect) {
    const NSRect r = integralOut(imageRect);
    std::optional<std::vector<float>> px = renderArea(image_, r, ciContext());
    if (!px) return nullptr;
    // Each row is width times 16 bytes: four components of four bytes each.
    CIImageRef img = CIImage::imageWithBitmapData(px->data(), px->size() * 4, std::size_t(r.size.width) * 16,
                                                  CGSize{r.size.width, r.size.height}, kCIFormatRGBAf, nullptr);
    // The bitmap starts at 0,0, so it is moved back to where the area lay in the image. Callers
    // can then use the result in the same coordinates as the rectangle they asked for.
    return img ? img->imageByApplyingTransform(CGAffineTransformMakeTranslation(r.origin.x, r.origin.y)) : nullptr;
}

// Reads the single pixel containing p: 10.7,3.2 selects the pixel at 10,3. Returns null when there
// is no image or the render fails.
NSColor::Ref ComQuenlarFxDBXViewerImageView::getOutputColorAtImageLocation(NSPoint p) {
    // Rendered straight into the source's colour space when one is set, so the pick is in its terms.
    std::optional<std::vector<float>> px =
        renderArea(image_, NSMakeRect(std::floor(p.x), std::floor(p.y), 1, 1), ciContext(), colorSpace_);
    if (!px) return nullptr;
    const float* c = px->data();
    // Premultiplied in the render: the colour's own components.
    const double a = c[3];
    // Dividing by alpha undoes the premultiplication: red 0.25 at alpha 0.5 is really red 0.5. At
    // zero alpha there is no colour to recover, so the result is fully transparent black.
    return a > 0 ? NSColor::colorWithSRGBRed(c[0] / a, c[1] / a, c[2] / a, a) : NSColor::colorWithSRGBRed(0, 0, 0, 0);
}

// ---- OpenGL --------------------------------------------------------------------------------------

void ComQuenlarFxDBXViewerImageView::setOpenGLContext(const NSOpenGLContext::Ref& ctx) {
    NSOpenGLView::setOpenGLContext(ctx);
    // The Core Image context is tied to the old OpenGL context. Viewport and matrices also belong
    // to a context, so clearing lastBounds_ makes updateMatrices set them up again in the new one.
    ciContext_.reset();
    lastBounds_ = NSRect{};
}

void ComQuenlarFxDBXViewerImageView::setContextOptions(const CIDictionary& options) {
    contextOptions_ = options;
    // Options are read only when the context is created, so the existing one has to go for them to
    // take effect.
    ciContext_.reset();
}

// Creates the context on first use and keeps it until something resets it. Returns null while the
// view has no OpenGL context.
std::shared_ptr<CIContext> ComQuenlarFxDBXViewerImageView::ciContext() {
    if (ciContext_) return ciContext_;
    NSOpenGLContext::Ref gl = openGLContext();
    if (!gl) return nullptr;
    CGLContextObj cgl = gl->cglContextObj();
    // The lock keeps other threads that also take it from using the OpenGL context while Core
    // Image is being attached to it.
    CGLLockContext(cgl);
    ciContext_ = CIContext::contextWithCGLContext(cgl, recordedPixelFormat_ ? recordedPixelFormat_->cglPixelFormatObj() : nullptr,
                                                  nullptr, contextOptions_);
    CGLUnlockContext(cgl);
    return ciContext_;
}

void ComQuenlarFxDBXViewerImageView::prepareOpenGL() {
    NSOpenGLView::prepareOpenGL();
    // Ties buffer swaps to the display's vertical retrace.
    if (NSOpenGLContext::Ref gl = openGLContext()) gl->setSwapInterval(1);
    for (GLenum cap : {GL_ALPHA_TEST, GL_DEPTH_TEST, GL_SCISSOR_TEST, GL_BLEND, GL_DITHER, GL_CULL_FACE}) glDisable(cap);
    glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    // Drawing is flat and uses just the colour buffer, so depth and stencil writes are turned off.
    glDepthMask(GL_FALSE);
    glStencilMask(0);
    glClearColor(0, 0, 0, 0);
}

void ComQuenlarFxDBXViewerImageView::updateMatrices() {
    // Drawing is in backing pixels; the model-view scale keeps all drawing in view points.
    const NSRect r = convertRectToBacking(bounds());
    // Nothing is redone while the backing rectangle is unchanged. Moving to a display with another
    // scale changes that rectangle even if the view keeps its size in points.
    if (r == lastBounds_) return;
    if (NSOpenGLContext::Ref gl = openGLContext()) gl->update();
    const GLsizei w = GLsizei(r.size.width), h = GLsizei(r.size.height);
    glViewport(0, 0, w, h);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    // At a scale of 2, an 800x600 view has a 1600x1200 viewport and projection; the model-view
    // scale of 2 then puts the vertex 800,600 in the top right corner.
    glOrtho(0, w, 0, h, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    const double s = backingScaleFactor();
    glScaled(s, s, 1);
    lastBounds_ = r;
}

void ComQuenlarFxDBXViewerImageView::drawRect(const NSRect& dirty) {
    NSOpenGLContext* current = NSOpenGLContext::currentContext();
    // The view's own context is looked up only when some context is current. With none current, as
    // when drawing into a bitmap or for print, the OpenGL path is not an option.
    NSOpenGLContext::Ref own = current ? openGLContext() : nullptr;
    if (own && current == own.get())
        drawThroughOpenGL(dirty);
    else
        drawThroughBitmap();
}

void ComQuenlarFxDBXViewerImageView::drawThroughOpenGL(const NSRect& dirty) {
    const NSRect box = integralOut(convertRectToBacking(dirty));
    glScissor(GLint(box.origin.x), GLint(box.origin.y), GLsizei(box.size.width), GLsizei(box.size.height));
    // Has to come before the image and overlay are drawn, since both depend on the viewport and
    // matrices matching the current size.
    updateMatrices();
    glClear(GL_COLOR_BUFFER_BIT);
    if (image_) {
        const NSRect dst = convertRectToBacking(imageDestBounds());
        if (std::shared_ptr<CIContext> ci = ciContext())
            ci->drawImage(image_, CGRectMake(dst.origin.x, dst.origin.y, dst.size.width, dst.size.height), image_->extent());
        drawOverlay();
    }
    glFlush();
}

void ComQuenlarFxDBXViewerImageView::drawOverlay() {
    {
        // The inner braces end this object's lifetime before the smoothing and colour resets
        // below, so those resets come after whatever its destructor does.
        cgl::OverlayStateScope state(true);
        // The overlay is left out during a colour pick, so that it does not cover the pixels being
        // chosen.
        if (!pickClient_ && delegate_) delegate_->drawOSC(*this, {});
        glLoadName(0);
    }
    glDisable(GL_LINE_SMOOTH);
    glColor4d(1, 1, 1, 1);
    NSColor::whiteColor()->set();
}

// Without the OpenGL context current: the image through a bitmap, the overlay over it.
void ComQuenlarFxDBXViewerImageView::drawThroughBitmap() {
    NSColor::blackColor()->setFill();
    NSRectFill(bounds());
    if (!image_) return;
    const NSRect src = imageSrcBounds(), dst = imageDestBounds();
    const CGRect e = image_->extent();
    // Here the extent's real origin is used, because the render addresses the image in its own
    // coordinates. The null context makes renderArea create one that does not depend on OpenGL.
    std::optional<std::vector<float>> px = renderArea(image_, NSMakeRect(e.origin.x, e.origin.y, src.size.width, src.size.height), nullptr);
    if (px) {
        const NSInteger w = NSInteger(src.size.width), h = NSInteger(src.size.height);
        auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, w, h, 8, 4, true, false, NSDeviceRGBColorSpace);
        for (NSInteger y = 0; y < h; ++y)
            for (NSInteger x = 0; x < w; ++x) {
                // The rendered rows run from the bottom up and the bitmap's from the top down, so
                // rows are flipped: with a height of 1080, bitmap row 0 reads rendered row 1079.
                const float* p = &(*px)[std::size_t((h - 1 - y) * w + x) * 4];
                const double a = std::clamp(double(p[3]), 0.0, 1.0);
                // Components are divided by alpha and limited to 0 to 1, because the 8-bit bitmap
                // cannot hold the wider range of float pixels. Zero alpha gives zeros instead of a
                // division by zero.
                const double c[4] = {a > 0 ? std::clamp(p[0] / a, 0.0, 1.0) : 0, a > 0 ? std::clamp(p[1] / a, 0.0, 1.0) : 0,
                                     a > 0 ? std::clamp(p[2] / a, 0.0, 1.0) : 0, a};
                rep->setPixelComponents(x, y, c);
            }
        NSImage::imageWithBitmap(rep)->drawInRect(dst, NSZeroRect, NSCompositingOperationSourceOver, 1.0);
    }
    if (!pickClient_ && delegate_) delegate_->drawOSC(*this, {});
    NSColor::whiteColor()->set();
}

// ---- display changes ------------------------------------------------------------------------------

void ComQuenlarFxDBXViewerImageView::stopObservingWindow() {
    for (fnd::ObserverToken t : windowObservers_) fnd::NotificationCenter::defaultCenter().removeObserverToken(t);
    windowObservers_.clear();
}

void ComQuenlarFxDBXViewerImageView::viewWillMoveToWindow(NSWindow* w) {
    NSOpenGLView::viewWillMoveToWindow(w);
    // The old window's observers go first, even when w is null because the view is leaving its
    // window; otherwise the old window could still trigger these callbacks.
    stopObservingWindow();
    if (!w) return;
    fnd::NotificationCenter& nc = fnd::NotificationCenter::defaultCenter();
    for (const char* name : {NSWindowDidChangeScreenProfileNotification, NSWindowDidMoveNotification})
        windowObservers_.push_back(nc.addObserverForName(name, w, [this](const fnd::Notification&) { displayProfileChanged(); }));
    windowObservers_.push_back(nc.addObserverForName(NSWindowDidResignKeyNotification, w, [this](const fnd::Notification&) {
        if (!pickClient_) return;
        // finishColorPicking clears pickClient_, so a local copy keeps the client alive for the
        // call. Since the pick is already over by then, the client may start another one from its
        // callback.
        std::shared_ptr<ComQuenlarFxDBXColorPickerClient> c = pickClient_;
        finishColorPicking(nullptr);
        c->colorPickingWasCanceled();
    }));
}

void ComQuenlarFxDBXViewerImageView::displayProfileChanged() {
    NSWindow* w = window();
    std::shared_ptr<NSScreen> screen = w ? w->screen() : nullptr;
    const std::uint32_t id = screen ? screen->screenNumber() : 0;
    // Window moves arrive often, so work is done only when the window is on a different display.
    // No window or no screen counts as display 0.
    if (id == displayID_) return;
    displayID_ = id;
    // Recorded once and kept for later changes; ciContext() passes it on when it next builds a
    // context.
    if (!recordedPixelFormat_) recordedPixelFormat_ = pixelFormat() ? pixelFormat() : defaultPixelFormat();
    ciContext_.reset();
}

void ComQuenlarFxDBXViewerImageView::updateTrackingAreas() {
    // Walks a copy of the list, so removing areas cannot disturb the iteration.
    for (const auto& a : std::vector<std::shared_ptr<NSTrackingArea>>(trackingAreas())) removeTrackingArea(a);
    // Limited to the visible part of the image, so enter and exit events fire at the picture's
    // edge and not in the margins around it.
    const NSRect r = NSIntersectionRect(imageDestBounds(), visibleRect());
    addTrackingArea(std::make_shared<NSTrackingArea>(
        r, NSTrackingAreaOptions(NSTrackingMouseEnteredAndExited | NSTrackingMouseMoved | NSTrackingActiveInKeyWindow), this));
}

// Panning is active while both the alternate and command keys are held, or for as long as the
// delegate's current tool is the pan tool.
bool ComQuenlarFxDBXViewerImageView::isPanImageMode(const NSEvent& e) const {
    const std::uint64_t f = std::uint64_t(e.modifierFlags());
    return ((f & kDBXOSCAlternateKeyMask) && (f & kDBXOSCCommandKeyMask)) || (delegate_ && delegate_->currentTool() == kPanTool);
}

NSPoint ComQuenlarFxDBXViewerImageView::imagePointForEvent(const NSEvent& e) const {
    // The conversion ends in imageDestBounds, which may store a clamped offset, hence the cast in
    // a const method.
    auto* self = const_cast<ComQuenlarFxDBXViewerImageView*>(this);
    return self->viewToImagePt(convertPointFromView(e.locationInWindow(), nullptr));
}

// cursor_ remembers just the latest push, so a cursor being replaced should be popped first to
// keep the shared cursor stack balanced.
void ComQuenlarFxDBXViewerImageView::pushCursor(const NSCursor::Ref& c) {
    if (!c) return;
    c->push();
    cursor_ = c;
}
void ComQuenlarFxDBXViewerImageView::popOwnCursor() {
    // Pops only what this view pushed; without the check it could remove a cursor that other code
    // put on the stack.
    if (!cursor_) return;
    NSCursor::popCursor();
    cursor_.reset();
}

void ComQuenlarFxDBXViewerImageView::mouseEntered(NSEvent& e) {
    mouseInside_ = true;
    popOwnCursor();
    if (pickClient_) {
        pushCursor(ComQuenlarFxDBXColorPicker::colorPickerCursor());
    } else if (isPanImageMode(e)) {
        pushCursor(NSCursor::openHandCursor());
    } else {
        pushCursor(NSCursor::crosshairCursor());
        if (delegate_) delegate_->mouseEntered(e, imagePointForEvent(e));
    }
}
void ComQuenlarFxDBXViewerImageView::mouseMoved(NSEvent& e) {
    if (pickClient_ || !mouseInside_) return;
    if (!isPanImageMode(e) && delegate_) delegate_->mouseMoved(e, imagePointForEvent(e));
}
void ComQuenlarFxDBXViewerImageView::mouseExited(NSEvent& e) {
    if (!isPanImageMode(e) && delegate_) delegate_->mouseExited(e, imagePointForEvent(e));
    popOwnCursor();
    mouseInside_ = false;
}
void ComQuenlarFxDBXViewerImageView::mouseDown(NSEvent& e) {
    if (pickClient_) {
        pickColorWithEvent(e);
    } else if (isPanImageMode(e)) {
        popOwnCursor();
        pushCursor(NSCursor::closedHandCursor());
        // Kept for the first drag event, which dragPanVideo measures from here.
        panStart_ = convertPointFromView(e.locationInWindow(), nullptr);
    } else if (delegate_) {
        delegate_->mouseDown(e, imagePointForEvent(e));
    }
}
void ComQuenlarFxDBXViewerImageView::mouseDragged(NSEvent& e) {
    if (pickClient_) return;
    if (isPanImageMode(e))
        dragPanVideo(e);
    else if (delegate_)
        delegate_->mouseDragged(e, imagePointForEvent(e));
}
void ComQuenlarFxDBXViewerImageView::mouseUp(NSEvent& e) {
    if (pickClient_) return;
    if (isPanImageMode(e)) {
        popOwnCursor();
        pushCursor(NSCursor::openHandCursor());
    } else if (delegate_) {
        delegate_->mouseUp(e, imagePointForEvent(e));
    }
}
std::shared_ptr<NSMenu> ComQuenlarFxDBXViewerImageView::menuForEvent(NSEvent& e) {
    return delegate_ ? delegate_->menuForEvent(e, imagePointForEvent(e)) : nullptr;
}
bool ComQuenlarFxDBXViewerImageView::performKeyEquivalent(NSEvent& e) { return delegate_ && delegate_->performKeyEquivalent(e); }
void ComQuenlarFxDBXViewerImageView::flagsChanged(NSEvent& e) { modifiersChanged(e); }

void ComQuenlarFxDBXViewerImageView::modifiersChanged(const NSEvent& e) {
    // The pick cursor has to stay in place until the pick ends, so modifier changes are ignored
    // meanwhile.
    if (pickClient_) return;
    if (isPanImageMode(e)) {
        if (!cursor_) pushCursor(NSCursor::openHandCursor());
    } else {
        popOwnCursor();
    }
    setNeedsDisplay(true);
}

// Runs the entire pan from the first drag event: it pulls mouse events in a loop of its own and
// returns after the button is released.
void ComQuenlarFxDBXViewerImageView::dragPanVideo(NSEvent& e) {
    NSRect placed = bounds();
    NSPoint zero{};
    if (calcDstRectForSrcRect(imageSrcBounds(), &placed, zoom_, &zero) < 0) return;
    // Fit mode has nothing to pan, nor does an image that fits the view both ways. If it overflows
    // on one axis only, panning goes ahead and the clamp holds the other axis centred.
    if (zoom_ == -1 || (bounds().size.width >= placed.size.width && bounds().size.height >= placed.size.height)) return;
    pushCursor(NSCursor::closedHandCursor());
    // From the press, so that the image follows the mouse from where it was taken.
    NSPoint last = panStart_.value_or(convertPointFromView(e.locationInWindow(), nullptr));
    panStart_.reset();
    // View points are converted to source units, since placement multiplies the offset by the zoom
    // again: a 30 point drag at 200 percent adds 15 units and moves the image 30 points.
    offset_.x += (convertPointFromView(e.locationInWindow(), nullptr).x - last.x) * 100 / zoom_;
    offset_.y += (convertPointFromView(e.locationInWindow(), nullptr).y - last.y) * 100 / zoom_;
    last = convertPointFromView(e.locationInWindow(), nullptr);
    imageDestBounds();
    NSEvent::Ref ev;
    // The events are dequeued here, so they do not reach mouseDragged or mouseUp by the normal
    // route. The wait has no time limit.
    while ((ev = NSApp()->nextEventMatchingMask(NSEventMaskLeftMouseUp | NSEventMaskLeftMouseDragged | NSEventMaskPeriodic,
                                                NSDateDistantFuture, NSEventTrackingRunLoopMode, true))) {
        if (ev->type() == NSEventTypeLeftMouseUp) break;
        if (ev->type() != NSEventTypeLeftMouseDragged) continue;
        const NSPoint p = convertPointFromView(ev->locationInWindow(), nullptr);
        offset_.x += (p.x - last.x) * 100 / zoom_;
        offset_.y += (p.y - last.y) * 100 / zoom_;
        // Clamping at every step keeps an overshoot from building up, so the image responds at
        // once when the mouse turns back from an edge.
        imageDestBounds();  // clamps the offset
        last = p;
        setNeedsDisplay(true);
    }
    popOwnCursor();
    // The loop consumed the release, so it is passed on by hand to let mouseUp set the cursor that
    // follows.
    if (ev) mouseUp(*ev);
    updateTrackingAreas();
    setNeedsDisplay(true);
}

// ---- colour picking ---------------------------------------------------------------------------

void ComQuenlarFxDBXViewerImageView::startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client) {
    if (!client) return;
    // Must come before the new monitor is stored, because finishing removes whatever monitor_
    // holds. The earlier client is dropped without a cancel call.
    if (pickClient_) finishColorPicking(nullptr);
    std::weak_ptr<fnd::Object> self = weak_from_this();
    // The monitor sees left presses anywhere in the application and cannot tell whether one will
    // land on this view. It therefore schedules a cancel 0.1 seconds later, which
    // pickColorWithEvent withdraws if the press arrives here. The weak reference is checked both
    // now and when the delayed call runs, as the view may be gone by either time.
    monitor_ = NSEvent::addLocalMonitorForEventsMatchingMask(NSEventMaskLeftMouseDown, [this, self](const NSEvent::Ref& e) {
        if (self.lock())
            fnd::RunLoop::main().performSelector(this, "colorPickerMouseDown:", [this, self] {
                if (!self.lock() || !pickClient_) return;
                std::shared_ptr<ComQuenlarFxDBXColorPickerClient> c = pickClient_;
                finishColorPicking(nullptr);
                c->colorPickingWasCanceled();
            }, 0.1);
        // Returning the event lets it continue to its target, which is how a press on the canvas
        // reaches mouseDown.
        return e;
    });
    pickClient_ = std::move(client);
}

void ComQuenlarFxDBXViewerImageView::pickColorWithEvent(NSEvent& e) {
    // The press was on the canvas: it picks rather than cancels.
    fnd::RunLoop::main().cancelPreviousPerformRequestsWithTarget(this, "colorPickerMouseDown:");
    std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client = pickClient_;
    // With the command key held, the client gets an update and the pick stays active for more
    // samples; a plain press delivers the final colour and ends it.
    const bool keep = (std::uint64_t(e.modifierFlags()) & kDBXOSCCommandKeyMask) != 0;
    if (image_) {
        ComQuenlarFxDBXColorPicker picker;
        picker.setColor(getOutputColorAtImageLocation(imagePointForEvent(e)));
        if (keep)
            client->colorPickingUpdate(picker);
        else
            client->colorPickingDidFinish(picker);
    }
    if (!keep) finishColorPicking(&e);
}

// Clears the pick state without telling the client; callers do that themselves. It can be called
// with no pick active, as the destructor does.
void ComQuenlarFxDBXViewerImageView::finishColorPicking(const NSEvent* e) {
    pickClient_.reset();
    if (monitor_) {
        NSEvent::removeMonitor(monitor_);
        monitor_.reset();
    }
    // The cursor is swapped only if the pick cursor is the one showing. The event decides between
    // the pan hand and the crosshair; without an event it is the crosshair.
    if (cursor_ && cursor_ == ComQuenlarFxDBXColorPicker::colorPickerCursor()) {
        popOwnCursor();
        pushCursor(e && isPanImageMode(*e) ? NSCursor::openHandCursor() : NSCursor::crosshairCursor());
    }
}
