/*
 * Collects images to be composited, then draws them in batches with Core Image into an OpenGL
 * frame buffer. Adding an item queues it and widens the used area. A flush takes the queue, grows
 * the buffer if allowed, and for each batch reads back the affected pixels, chains the items over
 * them and draws the result over the old pixels. Rectangles passed between methods are in canvas
 * coordinates, and bounds_ gives the canvas area the buffer covers, so its origin is subtracted
 * before any GL call. The context, frame buffer and used area are shared by all these steps, and
 * the public readers flush before they read.
 */
#include "paint/DBXCIRenderer.h"

#include <algorithm>
#include <cmath>

#include "misc/Log.h"

namespace {

// Caps how many items are chained before a draw, since each composed item can add one more filter
// to the Core Image graph.
constexpr std::size_t kBatchSize = 32;
constexpr double kGrowthMargin = 64;

CIImageRef transparentImage() { return CIImage::imageWithColor(CIColor(0, 0, 0, 0)); }

// Turns a canvas rectangle into a buffer-local one: x 110 in a buffer whose bounds start at x 100
// becomes 10. The size is unchanged.
CGRect shifted(const CGRect& r, const CGRect& by) {
    return CGRectMake(r.origin.x - by.origin.x, r.origin.y - by.origin.y, r.size.width, r.size.height);
}

}  // namespace

// ---- render context --------------------------------------------------------------------------

ComQuenlarFxDBXRenderContext::~ComQuenlarFxDBXRenderContext() {
    if (glContext_ != nullptr) CGLReleaseContext(glContext_);
}

void ComQuenlarFxDBXRenderContext::setGlContext(CGLContextObj ctx) {
    // Retaining before releasing matters when the same context is set again: the reverse order
    // could free it first.
    if (ctx != nullptr) CGLRetainContext(ctx);
    if (glContext_ != nullptr) CGLReleaseContext(glContext_);
    glContext_ = ctx;
}

// The GL context is not carried over to the copy, which needs its own setGlContext call.
std::shared_ptr<ComQuenlarFxDBXRenderContext> ComQuenlarFxDBXRenderContext::copy() const {
    auto c = std::make_shared<ComQuenlarFxDBXRenderContext>();
    c->enabled_ = enabled_;
    c->colorSpace_ = colorSpace_;
    c->sourceImage_ = sourceImage_;
    c->spatialScale_ = spatialScale_;
    return c;
}

// ---- items -----------------------------------------------------------------------------------

CIImageRef ComQuenlarFxDBXCIRendererItem::composeWithImage(const CIImageRef& accumulated) const {
    // A delegate takes precedence, and compositionMode is then ignored.
    if (delegate) return delegate->composeImage(image, accumulated, userInfo);
    return composeImage(image, accumulated, compositionMode);
}

CIImageRef ComQuenlarFxDBXCIRendererItem::composeImage(const CIImageRef& image, const CIImageRef& background,
                                                       unsigned mode) {
    switch (mode) {
        case kDBXCompositionReplace:
            return image;
        case kDBXCompositionMaximum:
            // With one side missing the other is the maximum, so the first item over an area
            // without background passes through unfiltered. If both are missing the result is
            // null.
            if (!image || !background) return image ? image : background;
            return image->imageByApplyingFilter("CIMaximumCompositing", {{kCIInputBackgroundImageKey, background}});
        default:
            DXLOG_CODE("Unrecognized composition mode", mode);
            return nullptr;
    }
}

// ---- renderer --------------------------------------------------------------------------------

DBXCIRendererPtr ComQuenlarFxDBXCIRenderer::initWithBounds(CGRect bounds, CGColorSpaceRef colorSpace,
                                                           CGLContextObj sharedContext) {
    DBXCIRendererPtr r(new ComQuenlarFxDBXCIRenderer);
    // Without an explicit context the caller's current one is used, so one of the two must exist.
    CGLContextObj shared = sharedContext ? sharedContext : CGLGetCurrentContext();
    if (shared == nullptr) {
        DXLOG_CODE("CGLCreateContext failed", kCGLBadContext);
        return nullptr;
    }
    // Held until the destructor, which also runs on the early returns below and releases whatever
    // was acquired so far.
    r->sharedContext_ = CGLRetainContext(shared);
    r->bounds_ = bounds.isEmpty() ? CGRectZero : CGRectIntegral(bounds);
    r->colorSpace_ = std::move(colorSpace);
    CGLPixelFormatObj pix = CGLGetPixelFormat(shared);
    if (const CGLError e = CGLCreateContext(pix, shared, &r->context_); e != kCGLNoError) {
        DXLOG_CODE("CGLCreateContext failed", e);
        r->context_ = nullptr;
        return nullptr;
    }
    // Failure here is logged but not fatal; rendering goes on without the multithreaded engine.
    if (const CGLError e = CGLEnable(r->context_, kCGLCEMPEngine); e != kCGLNoError)
        DXLOG_CODE("Multi threaded OpenGL not supported", e);
    {
        cgl::ContextScope scope(r->context_);
        if (!scope.ok()) return nullptr;
        // This state belongs to the renderer's own context, so it is set once here. Drawing code
        // that changes it, such as the scissor test or the clear colour, must put it back.
        for (GLenum cap : {GL_ALPHA_TEST, GL_DEPTH_TEST, GL_SCISSOR_TEST, GL_BLEND, GL_DITHER, GL_CULL_FACE}) glDisable(cap);
        glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        glDepthMask(GL_FALSE);
        glStencilMask(0);
        glClearColor(0, 0, 0, 0);
        if (const GLenum err = glGetError(); err != GL_NO_ERROR) {
            DXLOG_CODE("glGetError", err);
            return nullptr;
        }
    }
    r->ciContext_ = CIContext::contextWithCGLContext(r->context_, pix, r->colorSpace_);
    // With empty bounds no frame buffer exists yet; the first flush can create one if dynamic
    // resizing is allowed.
    if (!r->bounds_.isEmpty()) r->resizeToBounds(r->bounds_);
    return r;
}

ComQuenlarFxDBXCIRenderer::~ComQuenlarFxDBXCIRenderer() {
    // Everything that may hold GL objects goes before the contexts are released.
    renderItems_.clear();
    ciContext_.reset();
    frameBuffer_.reset();
    if (context_ != nullptr) CGLReleaseContext(context_);
    if (sharedContext_ != nullptr) CGLReleaseContext(sharedContext_);
}

bool ComQuenlarFxDBXCIRenderer::resizeToBounds(CGRect bounds) {
    if (bounds.isEmpty()) {
        DXLOG("Empty bounds not allowed");
        return false;
    }
    bounds = CGRectIntegral(bounds);
    DBXFrameBufferPtr next =
        ComQuenlarFxDBXFrameBuffer::initWithBounds(bounds, GL_TEXTURE_RECTANGLE_ARB, GL_RGBA, 0, false, context_);
    if (!next) {
        DXLOG("Could not create framebuffer");
        return false;
    }
    const DBXFrameBufferPtr old = frameBuffer_;  // its texture lives until the end of the call
    CIImageRef previous = old ? old->texture()->ciImageWithColorSpace(colorSpace_) : nullptr;
    // The new buffer and bounds must be in place before the clear and the redraw, because both
    // work on the members. Old pixels keep their canvas position, and those outside the new bounds
    // are cut off.
    frameBuffer_ = next;
    bounds_ = bounds;
    clear();
    if (previous) drawReplacing(previous);
    return true;
}

bool ComQuenlarFxDBXCIRenderer::adjustBoundsWithAddedBounds(CGRect added) {
    if (added.isEmpty()) return true;
    const CGRect a = CGRectIntegral(added);
    const CGRect u = bounds_.isEmpty() ? a : CGRectUnion(bounds_, a);
    // Matching bounds are not enough: without a frame buffer one still has to be allocated.
    if (!bounds_.isEmpty() && CGRectEqualToRect(u, bounds_) && frameBuffer_) return true;
    CGRect next = u;
    if (!bounds_.isEmpty()) {
        // Each side that grows gets a margin, so a buffer is reallocated once per 64 pixels of growth.
        const double minX = u.minX() < bounds_.minX() ? u.minX() - kGrowthMargin : bounds_.minX();
        const double minY = u.minY() < bounds_.minY() ? u.minY() - kGrowthMargin : bounds_.minY();
        const double maxX = u.maxX() > bounds_.maxX() ? u.maxX() + kGrowthMargin : bounds_.maxX();
        const double maxY = u.maxY() > bounds_.maxY() ? u.maxY() + kGrowthMargin : bounds_.maxY();
        next = CGRectMake(minX, minY, maxX - minX, maxY - minY);
    }
    // Example: bounds 0 to 100 on both axes and an added rectangle reaching x 120 give a maxX of
    // 120 + 64 = 184, while the other three sides stay. Later additions up to x 184 then need no
    // reallocation.
    return resizeToBounds(next);
}

void ComQuenlarFxDBXCIRenderer::addImage(const CIImageRef& image, CGRect bounds, unsigned compositionMode) {
    if (!image || bounds.isEmpty()) return;
    auto item = std::make_shared<ComQuenlarFxDBXCIRendererItem>();
    item->image = image;
    item->bounds = bounds;
    item->compositionMode = compositionMode;
    addRenderItem(item);
}

void ComQuenlarFxDBXCIRenderer::addImage(const CIImageRef& image, CGRect bounds,
                                         std::shared_ptr<ComQuenlarFxDBXCIRendererDelegate> delegate,
                                         const CIDictionary& userInfo) {
    if (!image || bounds.isEmpty()) return;
    auto item = std::make_shared<ComQuenlarFxDBXCIRendererItem>();
    item->image = image;
    item->bounds = bounds;
    item->delegate = std::move(delegate);
    item->userInfo = userInfo;
    addRenderItem(item);
}

void ComQuenlarFxDBXCIRenderer::setImage(const CIImageRef& image) {
    if (image) addImage(image, image->extent(), kDBXCompositionReplace);
}

void ComQuenlarFxDBXCIRenderer::addRenderItem(const DBXRendererItemPtr& item) {
    if (!item) return;
    renderItems_.push_back(item);
    usedBounds_ = CGRectUnion(usedBounds_, item->bounds);
    if (immediateRender_) flush();
}

void ComQuenlarFxDBXCIRenderer::flush() {
    std::vector<DBXRendererItemPtr> items;
    // The queue is emptied before rendering starts, so an item added by a delegate during
    // composition goes into the new queue and cannot disturb the vector being iterated.
    items.swap(renderItems_);
    renderItems(items);
}

bool ComQuenlarFxDBXCIRenderer::drawReplacing(const CIImageRef& image) {
    if (!frameBuffer_ || !image) return false;
    const CGRect extent = CGRectIntersection(image->extent(), bounds_);
    // An image wholly outside the buffer counts as success, as there is nothing to draw.
    if (extent.isEmpty()) return true;
    const CGRect in = shifted(extent, bounds_);
    cgl::ContextScope scope(context_);
    if (!scope.ok()) return false;
    frameBuffer_->enable();
    // The renderer draws without blending: the image replaces the pixels under its extent.
    glEnable(GL_SCISSOR_TEST);
    glScissor(GLint(in.origin.x), GLint(in.origin.y), GLsizei(in.size.width), GLsizei(in.size.height));
    // Relies on the clear colour being transparent black, which setColor restores after each use.
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    const bool ok = ciContext_->drawImage(image, in, extent);
    frameBuffer_->enable();  // the draw may have changed the binding
    frameBuffer_->disable();
    return ok;
}

void ComQuenlarFxDBXCIRenderer::renderItems(const std::vector<DBXRendererItemPtr>& items) {
    if (items.empty()) return;
    try {
        {
            cgl::ContextScope scope(context_);
            // Each glGetError call returns and resets one recorded error, so a loop is needed to
            // discard those left from earlier work.
            while (scope.ok() && glGetError() != GL_NO_ERROR) {
            }
        }
        // Must come before any background is read, since resizing replaces both the frame buffer
        // and bounds_.
        if (allowDynamicResize_) adjustBoundsWithAddedBounds(usedBounds_);
        if (!frameBuffer_) return;
        CIImageRef accumulated;
        CGRect batchRegion = CGRectNull;
        bool batchOpen = false;
        std::size_t inBatch = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!batchOpen) {
                // Only the area the batch's items can change is read back and drawn again: the rest of
                // the buffer stays as it is, so a long stroke costs time in its dabs, not its length.
                CGRect region = CGRectNull;
                for (std::size_t j = i; j < items.size() && j < i + kBatchSize; ++j) {
                    region = CGRectUnion(region, items[j]->bounds);
                    if (items[j]->image && !items[j]->image->extent().isInfinite())
                        region = CGRectUnion(region, items[j]->image->extent());
                }
                region = CGRectIntersection(CGRectIntegral(region), usedBounds());
                // Composition reads from a copy, because sampling the frame buffer's own texture
                // while drawing into it is undefined in OpenGL.
                DBXTexturePtr background = region.isNull() || region.isEmpty() ? nullptr : _textureWithBounds(region);
                accumulated = background ? background->ciImageWithColorSpace(colorSpace_) : nullptr;
                batchRegion = region;
                batchOpen = true;
                inBatch = 0;
            }
            accumulated = items[i]->composeWithImage(accumulated);
            ++inBatch;
            if (!accumulated) {
                // The next item opens a new batch with a freshly read background. If item 5 yields
                // null, the next batch starts at item 6 and can run to item 37.
                batchOpen = false;  // nothing of this batch is drawn
                continue;
            }
            // For 70 items the draws happen at indexes 31, 63 and 69; the last batch holds six.
            if (inBatch == kBatchSize || i + 1 == items.size()) {
                try {
                    // Cropping keeps the draw inside the area that was read back. A larger result
                    // would clear pixels outside it whose old colours are not part of the
                    // accumulated image.
                    drawReplacing(batchRegion.isNull() ? accumulated : accumulated->imageByCroppingToRect(batchRegion));
                } catch (const std::exception& e) {
                    DXLOG(e.what());
                }
                batchOpen = false;
            }
        }
    } catch (const std::exception& e) {
        DXLOG(e.what());
    }
}

void ComQuenlarFxDBXCIRenderer::clear() { setColor(CIColor(0, 0, 0, 0)); }

void ComQuenlarFxDBXCIRenderer::setColor(const CIColor& color) {
    if (!frameBuffer_) return;
    cgl::ContextScope scope(context_);
    if (!scope.ok()) return;
    frameBuffer_->enable();
    glClearColor(GLfloat(color.red()), GLfloat(color.green()), GLfloat(color.blue()), GLfloat(color.alpha()));
    glClear(GL_COLOR_BUFFER_BIT);
    glClearColor(0, 0, 0, 0);
    frameBuffer_->disable();
}

CIImageRef ComQuenlarFxDBXCIRenderer::outImage() {
    flush();
    return _outImage();
}

CIImageRef ComQuenlarFxDBXCIRenderer::_outImage() {
    CIImageRef image = frameBuffer_ ? frameBuffer_->texture()->ciImageWithColorSpace(colorSpace_) : nullptr;
    // With no frame buffer image the caller gets a transparent one of infinite extent instead of
    // null.
    return image ? image : transparentImage();
}

CGRect ComQuenlarFxDBXCIRenderer::usedBounds() const {
    return usedBounds_.isEmpty() ? CGRectNull : CGRectIntegral(usedBounds_);
}

DBXTexturePtr ComQuenlarFxDBXCIRenderer::textureWithBounds(CGRect bounds) {
    flush();
    return _textureWithBounds(bounds);
}

// Does not flush, which lets renderItems call it in the middle of a pass. The request is rounded
// outwards and clipped to the buffer, so the texture can be smaller than asked for, and null is
// returned when nothing overlaps.
DBXTexturePtr ComQuenlarFxDBXCIRenderer::_textureWithBounds(CGRect bounds) {
    if (!frameBuffer_) return nullptr;
    const CGRect r = CGRectIntersection(CGRectIntegral(bounds), bounds_);
    if (r.isEmpty()) return nullptr;
    DBXTexturePtr t = ComQuenlarFxDBXTexture::initWithBounds(r, frameBuffer_->target(), 0, frameBuffer_->format(), 0,
                                                             false, false, frameBuffer_->usesFloat(), context_);
    if (!t) return nullptr;
    cgl::ContextScope scope(context_);
    if (!scope.ok()) return nullptr;
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, frameBuffer_->frameBufferName());
    glBindTexture(t->target(), t->name());
    const CGRect from = shifted(r, bounds_);
    // Copies from the bound frame buffer, so the source offset is buffer-local while the
    // destination starts at 0, 0.
    glCopyTexSubImage2D(t->target(), 0, 0, 0, GLint(from.origin.x), GLint(from.origin.y), t->width(), t->height());
    glBindTexture(t->target(), 0);
    glBindFramebuffer(GL_FRAMEBUFFER_EXT, 0);
    // Submits the copy, since a context sharing this texture may not see the new contents until
    // the commands have been flushed.
    glFlush();
    return t;
}
