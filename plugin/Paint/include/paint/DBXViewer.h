// The image side of the paint editor: the source frame with the document rendered over it, shown
// whole, as one channel or as the paint's mask, at a ladder of zoom steps or fitted; every mouse and
// key event on its canvas goes to the editor window controller with the transport's time.
#pragma once

#include <memory>

#include "appkit/NSButton.h"
#include "appkit/NSNib.h"
#include "gl/CGL.h"
#include "paint/DBXCIRenderer.h"
#include "paint/DBXContainer.h"
#include "paint/DBXTransport.h"
#include "paint/DBXViewerImageView.h"

class ComQuenlarFxDBXController;

enum : std::uint64_t {
    kDBXDisplaySource = 0,
    kDBXDisplayResult = 1,
    kDBXDisplayRed = 3,
    kDBXDisplayGreen = 4,
    kDBXDisplayBlue = 5,
    kDBXDisplayMask = 6,
};

class ComQuenlarFxDBXViewer : public NSObject,
                              public NSNibOwner,
                              public ComQuenlarFxDBXImageViewDelegate,
                              public ComQuenlarFxDBXVideoControllerDelegate {
public:
    // Percent per zoom level index; −1 is Fit.
    static constexpr float kZoomLevels[8] = {-1, 12.5f, 25, 50, 100, 200, 400, 600};

    // Loads "DBXViewer"; without it the viewer has no views (logged).
    static std::shared_ptr<ComQuenlarFxDBXViewer> initWithController(ComQuenlarFxDBXController* controller);
    ComQuenlarFxDBXViewer() = default;
    ~ComQuenlarFxDBXViewer() override;
    std::string className() const override { return "ComQuenlarFxDBXViewer"; }
    bool setOutlet(const std::string& name, const id& object) override;

    NSView* containerView() const { return containerView_.get(); }
    NSView* toolbarView() const { return toolbarView_.get(); }
    ComQuenlarFxDBXViewerImageView* canvas() const { return canvas_; }
    ComQuenlarFxDBXVideoController* transport() const { return transport_; }
    NSPopUpButton* displayModePopUp() const { return displayPopUp_; }
    NSPopUpButton* zoomPopUp() const { return zoomPopUp_; }
    NSButton* saveButton() const { return saveButton_; }
    NSButton* cancelButton() const { return cancelButton_; }

    void setVideoSource(std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> source);
    const std::shared_ptr<ComQuenlarFxDBXVideoSourceApi>& videoSource() const { return source_; }
    void setRootNode(const DBXRootPtr& root);
    const DBXRootPtr& rootNode() const { return root_; }
    // Yes first drops the cached source frame.
    void render(bool dropSource);
    void setSuspendRender(bool on);
    bool suspendRender() const { return suspended_; }
    int renderCount() const { return renders_; }
    void setEnabled(bool on);
    bool isEnabled() const;
    CMTime currentTime() const;
    CMTime setCurrentTime(CMTime t);
    void redrawOSC();
    bool mouseInsideViewer() const { return canvas_ && canvas_->mouseInside(); }
    // The context the viewer renders in (none before the first render or shared context).
    CGLContextObj glContext() const { return gl_.get(); }
    void startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client);
    std::uint64_t displayMode() const { return displayMode_; }
    void setDisplayMode(std::uint64_t mode);
    long zoomLevelIndex() const { return zoomIndex_; }
    void setZoomLevelIndex(long index);

    // The display-mode conversion; none in, none out.
    static CIImageRef imageFromImage(const CIImageRef& image, std::uint64_t mode);

    // Canvas delegate.
    void mouseEntered(NSEvent& e, NSPoint imagePt) override;
    void mouseMoved(NSEvent& e, NSPoint imagePt) override;
    void mouseExited(NSEvent& e, NSPoint imagePt) override;
    void mouseDown(NSEvent& e, NSPoint imagePt) override;
    void mouseDragged(NSEvent& e, NSPoint imagePt) override;
    void mouseUp(NSEvent& e, NSPoint imagePt) override;
    std::shared_ptr<NSMenu> menuForEvent(NSEvent& e, NSPoint imagePt) override;
    bool performKeyEquivalent(NSEvent& e) override;
    void drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, const fnd::Dictionary& options) override;
    void srcBoundsChanged(NSRect bounds) override { updateZoomFitTitle(); }
    std::uint64_t currentTool() override;

    // Transport delegate.
    void currentTimeDidChange(CMTime t) override;
    void startedPlaying() override {}
    void stoppedPlaying() override { redrawOSC(); }

private:
    void initUI();
    void renderIfNeeded();
    void doRender();
    void updateZoomFitTitle();
    DBXOSCEventPtr recordFor(NSEvent& e, NSPoint imagePt, bool withCanvasLocation);
    void handleMouseEvent(const DBXOSCEventPtr& event);

    ComQuenlarFxDBXController* controller_ = nullptr;
    std::shared_ptr<NSView> containerView_, toolbarView_;
    ComQuenlarFxDBXViewerImageView* canvas_ = nullptr;
    ComQuenlarFxDBXVideoController* transport_ = nullptr;
    NSPopUpButton *displayPopUp_ = nullptr, *zoomPopUp_ = nullptr;
    NSButton *saveButton_ = nullptr, *cancelButton_ = nullptr;
    bool needsRender_ = false, suspended_ = false;
    int renders_ = 0;
    std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> source_;
    DBXRootPtr root_;
    long zoomIndex_ = 0;
    std::uint64_t displayMode_ = kDBXDisplayResult;
    CIImageRef currentImage_;
    cgl::Context gl_;
    ComQuenlarFxDBXRenderContext renderContext_;
    fnd::ObserverToken frameObserver_ = 0;
};
