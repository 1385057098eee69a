// Render plumbing of the paint document: the render context handed to every render method, and the
// offscreen accumulation buffer into which Core Image images are composited one after another (brush
// masks are built by adding one image per dab). The buffer lives in canvas coordinates, grows to cover
// new items and remembers which part has been touched.
#pragma once

#include <memory>
#include <vector>

#include "coreimage/CoreImage.h"
#include "gl/CGL.h"
#include "paint/DBXTexture.h"

class ComQuenlarFxDBXRenderContext {
public:
    ComQuenlarFxDBXRenderContext() = default;
    ~ComQuenlarFxDBXRenderContext();
    // Same flag, colour space, source image and scale; the GL and CI contexts are not carried over.
    std::shared_ptr<ComQuenlarFxDBXRenderContext> copy() const;

    bool isEnabled() const { return enabled_; }
    void setEnabled(bool on) { enabled_ = on; }
    const CGColorSpaceRef& colorSpace() const { return colorSpace_; }
    void setColorSpace(CGColorSpaceRef cs) { colorSpace_ = std::move(cs); }
    const CIImageRef& sourceImage() const { return sourceImage_; }
    void setSourceImage(CIImageRef image) { sourceImage_ = std::move(image); }
    CGLContextObj glContext() const { return glContext_; }
    void setGlContext(CGLContextObj ctx);
    const std::shared_ptr<CIContext>& ciContext() const { return ciContext_; }
    void setCiContext(std::shared_ptr<CIContext> c) { ciContext_ = std::move(c); }
    CGSize spatialScale() const { return spatialScale_; }
    void setSpatialScale(CGSize s) { spatialScale_ = s; }

private:
    bool enabled_ = false;
    CGColorSpaceRef colorSpace_;
    CIImageRef sourceImage_;
    CGLContextObj glContext_ = nullptr;
    std::shared_ptr<CIContext> ciContext_;
    CGSize spatialScale_{1, 1};
};

class ComQuenlarFxDBXCIRendererDelegate {
public:
    virtual ~ComQuenlarFxDBXCIRendererDelegate() = default;
    virtual CIImageRef composeImage(const CIImageRef& image, const CIImageRef& background,
                                    const CIDictionary& userInfo) = 0;
};

enum : unsigned { kDBXCompositionReplace = 0, kDBXCompositionMaximum = 1 };

class ComQuenlarFxDBXCIRendererItem {
public:
    CIImageRef image;
    unsigned compositionMode = kDBXCompositionReplace;
    std::shared_ptr<ComQuenlarFxDBXCIRendererDelegate> delegate;
    CIDictionary userInfo;
    CGRect bounds = CGRectZero;

    // The delegate's composition when there is one, else the mode's.
    CIImageRef composeWithImage(const CIImageRef& accumulated) const;
    // 0: the image alone; 1: per-channel maximum over the background. Other modes log and give none.
    static CIImageRef composeImage(const CIImageRef& image, const CIImageRef& background, unsigned mode);
};
using DBXRendererItemPtr = std::shared_ptr<ComQuenlarFxDBXCIRendererItem>;

class ComQuenlarFxDBXCIRenderer {
public:
    // A private context sharing objects with sharedContext (the current one when none); a buffer for
    // non-empty bounds. None when the private context cannot be made.
    static std::shared_ptr<ComQuenlarFxDBXCIRenderer> initWithBounds(CGRect bounds, CGColorSpaceRef colorSpace,
                                                                     CGLContextObj sharedContext);
    static std::shared_ptr<ComQuenlarFxDBXCIRenderer> initWithColorSpace(CGColorSpaceRef colorSpace,
                                                                         CGLContextObj sharedContext) {
        return initWithBounds(CGRectZero, std::move(colorSpace), sharedContext);
    }
    ~ComQuenlarFxDBXCIRenderer();
    ComQuenlarFxDBXCIRenderer(const ComQuenlarFxDBXCIRenderer&) = delete;
    ComQuenlarFxDBXCIRenderer& operator=(const ComQuenlarFxDBXCIRenderer&) = delete;

    CGRect bounds() const { return bounds_; }
    bool resizeToBounds(CGRect bounds);
    bool adjustBoundsWithAddedBounds(CGRect added);

    void addImage(const CIImageRef& image, CGRect bounds, unsigned compositionMode);
    void addImage(const CIImageRef& image, CGRect bounds, std::shared_ptr<ComQuenlarFxDBXCIRendererDelegate> delegate,
                  const CIDictionary& userInfo);
    void setImage(const CIImageRef& image);
    void addRenderItem(const DBXRendererItemPtr& item);
    void flush();
    void renderItems(const std::vector<DBXRendererItemPtr>& items);
    void clear();
    void setColor(const CIColor& color);
    CIImageRef outImage();
    CGRect usedBounds() const;
    void resetUsedBounds() { usedBounds_ = CGRectNull; }
    DBXTexturePtr textureWithBounds(CGRect bounds);

    bool allowDynamicResize() const { return allowDynamicResize_; }
    void setAllowDynamicResize(bool on) { allowDynamicResize_ = on; }
    bool immediateRender() const { return immediateRender_; }
    void setImmediateRender(bool on) { immediateRender_ = on; }
    const DBXFrameBufferPtr& frameBuffer() const { return frameBuffer_; }
    CGLContextObj context() const { return context_; }

    CIImageRef _outImage();
    DBXTexturePtr _textureWithBounds(CGRect bounds);

private:
    ComQuenlarFxDBXCIRenderer() = default;
    // Replaces the buffer's pixels under the image's extent with the image (drawing without blending).
    bool drawReplacing(const CIImageRef& image);

    CGLContextObj sharedContext_ = nullptr;
    CGLContextObj context_ = nullptr;
    CGColorSpaceRef colorSpace_;
    std::shared_ptr<CIContext> ciContext_;
    CGRect bounds_ = CGRectZero;
    CGRect usedBounds_ = CGRectNull;
    DBXFrameBufferPtr frameBuffer_;
    std::vector<DBXRendererItemPtr> renderItems_;
    bool allowDynamicResize_ = true;
    bool immediateRender_ = false;
};
using DBXCIRendererPtr = std::shared_ptr<ComQuenlarFxDBXCIRenderer>;
