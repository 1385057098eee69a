// The paint editor's panels at work on a generated clip: a stroke is painted with the brush library's
// brush, a layer is added and dragged under another in the layers outline, the transport steps through
// the clip, and the window is written out as PNG files after each step. Then the editor window itself
// opens on a second document, is painted on through its canvas, and saves.
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <filesystem>

#include "appkit/AppKit.h"
#include "appkit/AppKitScript.h"
#include "foundation/bundle.h"
#include "foundation/run_loop.h"
#include "gl/CGL.h"
#include "paint/DBXBrushKinds.h"
#include "paint/DBXBrushManager.h"
#include "paint/DBXController.h"
#include "paint/DBXInspector.h"
#include "paint/DBXToolbar.h"
#include "paint/DBXTransport.h"
#include "paint/DBXViewer.h"
#include "paint/DBXViewerImageView.h"

namespace {

constexpr int kW = 320, kH = 180, kFrames = 50;

// 25 fps clip of kFrames frames whose colours drift with the frame number.
struct Clip : ComQuenlarFxDBXVideoSourceApi, ComQuenlarFxDBXDocumentHost {
    CMTimeRange timeRange() override { return CMTimeRangeMake(kCMTimeZero, CMTimeMake(kFrames, 25)); }
    CMTime frameDuration() override { return CMTimeMake(1, 25); }
    CMTimeScale timeScale() override { return 25; }
    CMTime nextTime(CMTime t) override {
        const CMTime n = CMTimeAdd(t, CMTimeMake(1, 25));
        return CMTimeCompare(n, CMTimeRangeGetEnd(timeRange())) < 0 ? n : kCMTimeInvalid;
    }
    CMTime prevTime(CMTime t) override {
        const CMTime p = CMTimeSubtract(t, CMTimeMake(1, 25));
        return CMTimeCompare(p, kCMTimeZero) >= 0 ? p : kCMTimeInvalid;
    }
    std::string timeCodeForTime(CMTime t) override {
        char s[32];
        const long long f = CMTimeConvertScale(t, 25, kCMTimeRoundingMethod_RoundHalfAwayFromZero).value;
        std::snprintf(s, sizeof s, "00:00:%02lld:%02lld", f / 25, f % 25);
        return s;
    }
    std::int64_t sampleNumberAtTime(CMTime t) override { return CMTimeConvertScale(t, 25, kCMTimeRoundingMethod_RoundHalfAwayFromZero).value; }
    CMTime timeAtSampleNumber(std::int64_t n) override { return CMTimeMake(n, 25); }
    double spatialScale() override { return kH / 1080.0; }
    CIImageRef imageAtTime(CMTime t, const fnd::Dictionary&) override { return frameAt(t); }
    fnd::UndoManager* undoManager() override { return &undo; }
    CIImageRef frameAt(CMTime t) {
        const double f = double(sampleNumberAtTime(t)) / kFrames;
        std::vector<float> px(std::size_t(kW) * kH * 4);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                float* p = &px[(std::size_t(y) * kW + std::size_t(x)) * 4];
                p[0] = float(x) / kW, p[1] = float(0.3 + 0.5 * f), p[2] = float(y) / kH, p[3] = 1;
            }
        return CIImage::imageWithBitmapData(px.data(), px.size() * 4, std::size_t(kW) * 16, CGSize{double(kW), double(kH)}, kCIFormatRGBAf, nullptr);
    }
    fnd::UndoManager undo;
};

// The clip as a paint parameter the editor window opens: its own document, kept on save.
struct Param : ComQuenlarFxDBXControllerClient {
    Param(std::shared_ptr<Clip> c, DBXRootPtr r) : clip(std::move(c)), root(std::move(r)) {}
    fnd::UndoManager* undoManager() override { return &clip->undo; }
    DBXRootPtr rootNode() override { return root; }
    std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> videoSource() override { return clip; }
    void detachedFromController(bool save) override { saved = save; }
    std::shared_ptr<Clip> clip;
    DBXRootPtr root;
    bool saved = false;
};

// The viewer: renders the document over the clip frame into the canvas at the transport's time, and
// turns presses with a brush tool into strokes of a new effect in the first layer.
class Viewer : public ComQuenlarFxDBXImageViewDelegate, public ComQuenlarFxDBXVideoControllerDelegate {
public:
    Viewer(Clip* clip, DBXRootPtr root, ComQuenlarFxDBXRenderContext* ctx) : clip_(clip), root_(std::move(root)), ctx_(ctx) {}
    void render() {
        if (canvas) canvas->setImage(root_->renderOutput(clip_->frameAt(time_), time_, ctx_, {}));
        if (canvas) canvas->setNeedsDisplay(true);
    }
    void currentTimeDidChange(CMTime t) override {
        time_ = t;
        render();
    }
    void startedPlaying() override {}
    void stoppedPlaying() override {}
    std::uint64_t currentTool() override { return toolbar ? toolbar->currentTool() : 1; }
    void send(NSEvent& e, NSPoint p) {
        if (!stroke_) return;
        DBXOSCEventPtr ev = ComQuenlarFxDBXOSCEvent::eventWithNSEvent(&e);
        ev->setLocationInInputImage(p);
        ev->setDrawing(canvas);
        stroke_->handleOSCEvent(*ev, time_);
        render();
    }
    void mouseDown(NSEvent& e, NSPoint p) override {
        auto layer = root_->childrenCount() ? std::dynamic_pointer_cast<ComQuenlarFxDBXLayer>(root_->childAtIndex(0)) : nullptr;
        stroke_ = layer && toolbar ? toolbar->getNewNodeForTool(toolbar->currentTool()) : nullptr;
        if (!stroke_) return;
        DBXNodeArray one{stroke_};
        layer->appendChildren(&one);
        stroke_->setUnderConstruction(true);
        send(e, p);
    }
    void mouseDragged(NSEvent& e, NSPoint p) override { send(e, p); }
    void mouseUp(NSEvent& e, NSPoint p) override {
        send(e, p);
        if (stroke_) stroke_->setUnderConstruction(false);
        stroke_.reset();
        render();
    }
    ComQuenlarFxDBXViewerImageView* canvas = nullptr;
    ComQuenlarFxDBXToolbar* toolbar = nullptr;

private:
    Clip* clip_;
    DBXRootPtr root_;
    ComQuenlarFxDBXRenderContext* ctx_;
    CMTime time_ = kCMTimeZero;
    std::shared_ptr<ComQuenlarFxDBXBrushEffect> stroke_;
};

}  // namespace

int main(int argc, char** argv) {
    const std::filesystem::path out = argc > 1 ? argv[1] : "out";
    std::filesystem::create_directories(out);
    // The demo keeps its brush library beside its pictures, not in the user's preferences.
    setenv("XDG_CONFIG_HOME", std::filesystem::absolute(out / "paint-preferences").c_str(), 1);
    fnd::RunLoop::main().makeCurrentThreadMain();
    fnd::RunLoop::main().useManualClock(1);
    // The editor linked into the demo finds its images and default brushes in the built plug-in bundle.
    fnd::Bundle::setMainBundle(fnd::Bundle::bundleWithPath(DORVIX_PLUGIN_BUNDLE));
    registerBrushDocumentClasses();
    std::string error;
    cgl::Context gl = cgl::Context::create(8, 0, nullptr, &error);
    if (!gl) {
        std::fprintf(stderr, "paint demo: no GL context: %s\n", error.c_str());
        return 1;
    }
    ComQuenlarFxDBXRenderContext context;
    context.setGlContext(gl.get());

    auto clip = std::make_shared<Clip>();
    const std::string rootTitle = "Root";
    DBXRootPtr root = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXRoot>(&rootTitle);
    root->setParamController(clip.get());

    auto window = std::make_shared<ComQuenlarFxDBXMainWindow>(NSMakeRect(40, 40, 640, 420), NSWindowStyleMaskTitled);
    window->setAcceptsMouseMovedEvents(true);
    window->setTitle("Paint");
    window->setAppearance(ComQuenlarFxDBXUtils::appearance());
    window->setBackgroundColor(NSColor::colorWithCalibratedWhite(0.15, 1.0));
    window->contentView()->setAppearance(ComQuenlarFxDBXUtils::appearance());

    Viewer viewer(clip.get(), root, &context);
    auto canvas = std::make_shared<ComQuenlarFxDBXViewerImageView>(NSMakeRect(0, 100, kW, kH));
    canvas->setDelegate(&viewer);
    viewer.canvas = canvas.get();
    window->contentView()->addSubview(canvas);
    auto transport = ComQuenlarFxDBXVideoController::controllerWithFrame(NSMakeRect(0, 40, kW, 56));
    transport->setDelegate(&viewer);
    ComQuenlarFxDBXNodeControllerApi noController;
    auto toolbar = ComQuenlarFxDBXToolbar::initWithController(&noController);
    viewer.toolbar = toolbar.get();
    toolbar->toolsContainerView()->setFrameOrigin({0, 290});
    window->contentView()->addSubview(toolbar->toolsContainerView()->shared());
    toolbar->setCurrentTool(kDBXToolSelect);
    window->contentView()->addSubview(transport);

    // Inspector: the layers outline and the brush panel.
    auto inspector = std::make_shared<ComQuenlarFxDBXInspectorContainerView>(NSMakeRect(330, 0, 310, 420));
    auto layersPanel = ComQuenlarFxDBXInspectorPanel::panelWithFrame(NSMakeRect(0, 0, 310, 200));
    layersPanel->setTitle("Layers & Strokes");
    layersPanel->setFlexResizeHeight(true);
    auto brushPanel = ComQuenlarFxDBXInspectorPanel::panelWithFrame(NSMakeRect(0, 0, 310, 80));
    brushPanel->setTitle("Brush");
    inspector->addSubview(brushPanel);
    inspector->addSubview(layersPanel);
    window->contentView()->addSubview(inspector);
    inspector->resizeSubviewsWithOldSize({0, 0});

    ComQuenlarFxDBXController controller;
    controller.setClient(nullptr);
    controller.setRootNode(root);
    auto outlineHolder = std::make_shared<NSView>(NSMakeRect(0, 0, 300, 200));
    controller.outline()->setFrame(NSMakeRect(0, 0, 300, 200));
    outlineHolder->addSubview(controller.outlineRef());
    layersPanel->setParameterPanel(outlineHolder);

    ComQuenlarFxDBXBrushManager& library = ComQuenlarFxDBXBrushManager::sharedBrushManager();
    auto radial = std::dynamic_pointer_cast<ComQuenlarFxDBXRadialGradientBrush>(library.brush());
    auto size = ComQuenlarFxDBXParamSlider::sliderWithFrame(NSMakeRect(0, 0, 300, 22));
    size->setTitle("Size");
    size->setMinSliderValue(1);
    size->setMaxSliderValue(100);
    size->setParamKey("size");
    size->setParamTarget(radial.get());
    size->setParamAction([radial](ComQuenlarFxDBXParamControl& c) {
        radial->setSize(static_cast<ComQuenlarFxDBXParamSlider&>(c).doubleValue());
    });
    size->setDoubleValue(radial->size());
    auto brushHolder = std::make_shared<ComQuenlarFxDBXSettingsView>(NSMakeRect(0, 0, 300, 56));
    size->setFrameOrigin({4, 20});
    brushHolder->addSubview(size);
    brushPanel->setParameterPanel(brushHolder);

    window->makeKeyAndOrderFront();
    transport->setVideoSource(clip);
    fnd::RunLoop::main().runOnce();
    viewer.render();

    int shot = 0;
    auto snap = [&](const char* what) {
        char name[64];
        std::snprintf(name, sizeof name, "paint-%02d-%s.png", ++shot, what);
        DBXUpdateAtTime(window->contentView(), transport->currentTime(), {});
        appkit::script::writeWindowPNG(window.get(), out / name);
    };
    snap("opened");

    // A layer and a stroke painted across the canvas with the library's brush, made larger first.
    controller.addNewLayerAction();
    NSSlider* s = size->slider();
    appkit::script::click(s, {s->bounds().size.width * 0.3, s->bounds().size.height / 2});
    appkit::script::run();
    // The colour tool, then a stroke dragged across the canvas.
    appkit::script::click(toolbar->_buttonForTool(kDBXToolColor), {10, 10});
    appkit::script::run();
    appkit::script::mouseDown(canvas.get(), {40, 90});
    for (int i = 1; i <= 20; ++i) appkit::script::mouseDragged(canvas.get(), {40.0 + 12 * i, 90 + 40 * std::sin(i / 3.0)});
    appkit::script::mouseUp(canvas.get(), {280, 90 + 40 * std::sin(20 / 3.0)});
    appkit::script::run();
    // A blurred stroke across the first one.
    appkit::script::click(toolbar->_buttonForTool(kDBXToolBlur), {10, 10});
    appkit::script::run();
    appkit::script::drag(canvas.get(), {160, 20}, {160, 160}, 12);
    appkit::script::run();
    snap("painted");

    // A second layer, dragged by its row under the first one.
    controller.addNewLayerAction();
    const NSRect row1 = controller.outline()->rectOfRow(1), row0 = controller.outline()->rectOfRow(0);
    appkit::script::click(controller.outline(), {40, row1.origin.y + row1.size.height / 2});
    appkit::script::drag(controller.outline(), {40, row1.origin.y + row1.size.height / 2},
                         {40, row0.origin.y + 2}, 6);
    appkit::script::run();
    snap("layer-moved");

    // Ten frames on with Shift and the next button, then one more with the right-arrow key.
    appkit::script::click(transport->nextButton(), {10, 10}, NSEventModifierFlagShift);
    appkit::script::run();
    appkit::script::pressKey(NSRightArrowFunctionKey, 0, 124);
    appkit::script::run();
    snap("stepped");
    const std::string steppedTo = clip->timeCodeForTime(transport->currentTime());
    transport->setVideoSource(nullptr);
    window->orderOut();

    // The editor window itself, opened on a second document of the clip: two strokes on its canvas,
    // ten frames on, then saved.
    DBXRootPtr edited = ComQuenlarFxDBXContainer::initWithTitle<ComQuenlarFxDBXRoot>(&rootTitle);
    edited->setParamController(clip.get());
    Param param(clip, edited);
    ComQuenlarFxDBXController& editor = ComQuenlarFxDBXController::sharedController();
    editor.show();
    if (!editor.window() || !editor.attachClient(&param)) {
        std::fprintf(stderr, "paint demo: the editor window did not open\n");
        return 1;
    }
    fnd::RunLoop::main().advance(0.25);
    ComQuenlarFxDBXViewerImageView* editorCanvas = editor.viewer()->canvas();
    const NSRect shown = editorCanvas->imageDestBounds();
    auto onImage = [&](double u, double v) {
        return NSPoint{shown.origin.x + u * shown.size.width, shown.origin.y + v * shown.size.height};
    };
    appkit::script::click(editor.toolbar()->_buttonForTool(kDBXToolColor), {10, 10});
    appkit::script::drag(editorCanvas, onImage(0.1, 0.3), onImage(0.9, 0.4), 16);
    appkit::script::click(editor.toolbar()->_buttonForTool(kDBXToolBlur), {10, 10});
    appkit::script::drag(editorCanvas, onImage(0.5, 0.1), onImage(0.5, 0.9), 16);
    appkit::script::mouseMoved(editorCanvas, onImage(0.7, 0.7));
    appkit::script::click(editor.viewer()->transport()->nextButton(), {10, 10}, NSEventModifierFlagShift);
    appkit::script::run();
    // The blur stroke chosen in the outline: the layer and stroke panels show their settings.
    if (edited->childrenCount() > 0)
        if (auto layer = std::dynamic_pointer_cast<ComQuenlarFxDBXContainer>(edited->childAtIndex(0)); layer && layer->childrenCount() > 0)
            editor.selectNodes({layer->childAtIndex(long(layer->childrenCount()) - 1)}, true);
    fnd::RunLoop::main().advance(0.25);
    DBXUpdateAtTime(editor.window()->contentView(), editor.viewer()->currentTime(), {});
    appkit::script::writeWindowPNG(editor.window(), out / "paint-05-editor.png");
    ++shot;
    const std::size_t strokes = edited->childrenCount() ? std::static_pointer_cast<ComQuenlarFxDBXContainer>(edited->childAtIndex(0))->childrenCount() : 0;
    appkit::script::click(editor.viewer()->saveButton(), {10, 10});
    appkit::script::run();
    std::printf("paint demo: %d layers, time %s; editor: %zu effects, %s; %d PNG files in %s\n", int(root->childrenCount()),
                steppedTo.c_str(), strokes, param.saved ? "saved" : "not saved",
                shot, out.string().c_str());
    return 0;
}
