// The viewer's canvas: one Core Image image shown at a zoom or fitted to the view, panned, with point
// conversions between view and image, the editor's overlay drawn over it, mouse and key events routed
// to the viewer with their image point, and colours sampled from the shown image for the eyedropper.
// The canvas is an OpenGL view: the image is drawn through a Core Image context made on the view's
// OpenGL context, in backing pixels. Drawn without its context current (no OpenGL on the machine, or
// into a plain bitmap), the same image and overlay go through a bitmap instead.
#pragma once

#include <memory>
#include <optional>

#include "appkit/NSCursor.h"
#include "appkit/NSOpenGL.h"
#include "appkit/NSView.h"
#include "foundation/notification.h"
#include "paint/DBXInspector.h"
#include "paint/DBXOSCEvent.h"

class ComQuenlarFxDBXColorPickerClient {
public:
    virtual ~ComQuenlarFxDBXColorPickerClient() = default;
    virtual void colorPickingUpdate(ComQuenlarFxDBXColorPicker& picker) = 0;
    virtual void colorPickingDidFinish(ComQuenlarFxDBXColorPicker& picker) = 0;
    virtual void colorPickingWasCanceled() = 0;
};

// The viewer, as the canvas asks it.
class ComQuenlarFxDBXImageViewDelegate {
public:
    virtual ~ComQuenlarFxDBXImageViewDelegate() = default;
    virtual void mouseEntered(NSEvent& e, NSPoint imagePt) {}
    virtual void mouseMoved(NSEvent& e, NSPoint imagePt) {}
    virtual void mouseExited(NSEvent& e, NSPoint imagePt) {}
    virtual void mouseDown(NSEvent& e, NSPoint imagePt) {}
    virtual void mouseDragged(NSEvent& e, NSPoint imagePt) {}
    virtual void mouseUp(NSEvent& e, NSPoint imagePt) {}
    virtual std::shared_ptr<NSMenu> menuForEvent(NSEvent& e, NSPoint imagePt) { return nullptr; }
    virtual bool performKeyEquivalent(NSEvent& e) { return false; }
    virtual void drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, const fnd::Dictionary& options) {}
    virtual void srcBoundsChanged(NSRect bounds) {}
    virtual std::uint64_t currentTool() { return 1; }
};

class ComQuenlarFxDBXViewerImageView : public NSOpenGLView, public ComQuenlarFxDBXOSCDrawingApi {
public:
    explicit ComQuenlarFxDBXViewerImageView(NSRect frame = {});
    ~ComQuenlarFxDBXViewerImageView() override;
    std::string className() const override { return "ComQuenlarFxDBXViewerImageView"; }
    void awakeFromNib();

    // Where a source rectangle lies in dst at a zoom (−1 Fit) with the pan offset, which it clamps.
    // Returns the effective zoom (−1 for an empty source).
    static double calcDstRectForSrcRect(const NSRect& src, NSRect* dst, double zoom, NSPoint* offset);

    const CIImageRef& image() const { return image_; }
    void setImage(const CIImageRef& image);
    double zoom() const { return zoom_; }
    void setZoom(double z);
    double actualZoom() const;
    NSRect imageSrcBounds() const;
    NSRect imageDestBounds();
    NSPoint spatialOffset() const { return offset_; }
    bool mouseInside() const { return mouseInside_; }
    void setDelegate(ComQuenlarFxDBXImageViewDelegate* d) { delegate_ = d; }
    bool isPanImageMode(const NSEvent& e) const;
    NSPoint imagePointForEvent(const NSEvent& e) const;

    void startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client);
    void finishColorPicking(const NSEvent* e);
    const std::shared_ptr<ComQuenlarFxDBXColorPickerClient>& colorPickerClient() const { return pickClient_; }

    // Drawing protocol.
    NSRect imageBounds() override { return imageSrcBounds(); }
    NSRect viewBounds() override { return imageDestBounds(); }
    NSPoint imageToViewPt(NSPoint p) override;
    NSPoint viewToImagePt(NSPoint p) override;
    NSAffineTransform imageToViewTransform() override;
    NSAffineTransform viewToImageTransform() override;
    CIImageRef getOutputImageFromRect(const NSRect& imageRect) override;
    NSColor::Ref getOutputColorAtImageLocation(NSPoint p) override;

    // The context becomes the view's; the Core Image context and the last bounds are dropped so that
    // both are made again on the next draw.
    void setOpenGLContext(const NSOpenGLContext::Ref& ctx) override;
    // Made on first use on the view's OpenGL context with the recorded pixel format; none without OpenGL.
    std::shared_ptr<::CIContext> ciContext();
    void setContextOptions(const CIDictionary& options);
    void setColorSpace(CGColorSpaceRef cs) { colorSpace_ = std::move(cs); }
    const CGColorSpaceRef& colorSpace() const { return colorSpace_; }
    const NSOpenGLPixelFormat::Ref& recordedPixelFormat() const { return recordedPixelFormat_; }
    // The rectangle the viewport and matrices were last set for (backing pixels); zero when forgotten.
    NSRect lastBounds() const { return lastBounds_; }
    void displayProfileChanged();
    void prepareOpenGL() override;
    void viewWillMoveToWindow(NSWindow* w) override;

    bool acceptsFirstMouse(NSEvent*) override { return true; }
    bool acceptsFirstResponder() override { return true; }
    void drawRect(const NSRect& dirty) override;
    void updateTrackingAreas() override;
    void mouseEntered(NSEvent& e) override;
    void mouseMoved(NSEvent& e) override;
    void mouseExited(NSEvent& e) override;
    void mouseDown(NSEvent& e) override;
    void mouseDragged(NSEvent& e) override;
    void mouseUp(NSEvent& e) override;
    std::shared_ptr<NSMenu> menuForEvent(NSEvent& e) override;
    bool performKeyEquivalent(NSEvent& e) override;
    void flagsChanged(NSEvent& e) override;

private:
    NSPoint mapPoint(NSPoint p, const NSRect& from, const NSRect& to) const;
    void pushCursor(const NSCursor::Ref& c);
    void popOwnCursor();
    void pickColorWithEvent(NSEvent& e);
    void dragPanVideo(NSEvent& e);
    void modifiersChanged(const NSEvent& e);
    void updateMatrices();
    void drawThroughOpenGL(const NSRect& dirty);
    void drawThroughBitmap();
    void drawOverlay();
    void stopObservingWindow();

    double zoom_ = -1;
    NSRect oldSrcBounds_{};
    NSPoint offset_{};
    NSCursor::Ref cursor_;
    std::optional<NSPoint> panStart_;
    bool mouseInside_ = false;
    CIImageRef image_;
    ComQuenlarFxDBXImageViewDelegate* delegate_ = nullptr;
    std::shared_ptr<ComQuenlarFxDBXColorPickerClient> pickClient_;
    id monitor_;
    fnd::ObserverToken modifiersObserver_ = 0;
    std::vector<fnd::ObserverToken> windowObservers_;
    CGColorSpaceRef colorSpace_;
    NSRect lastBounds_{};
    NSOpenGLPixelFormat::Ref recordedPixelFormat_;
    std::uint32_t displayID_ = 0;
    std::shared_ptr<::CIContext> ciContext_;
    CIDictionary contextOptions_;
};
