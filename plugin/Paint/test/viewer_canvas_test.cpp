// The viewer's canvas: placement at Fit and at zooms with the clamped pan offset, point conversions,
// panning by drag, events routed with their image points, the shown pixels, and colour picking with
// Command to keep picking and a press elsewhere to cancel.
#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "appkit/NSWindow.h"
#include "foundation/run_loop.h"
#include "paint/DBXViewerImageView.h"

namespace {

// Left half red, right half blue, w × h.
CIImageRef halves(double w, double h) {
    CIImageRef red = CIImage::imageWithColor(CIColor(1, 0, 0, 1))->imageByCroppingToRect(CGRectMake(0, 0, w / 2, h));
    CIImageRef blue = CIImage::imageWithColor(CIColor(0, 0, 1, 1))->imageByCroppingToRect(CGRectMake(w / 2, 0, w / 2, h));
    return red->imageByCompositingOverImage(blue);
}

TEST(CanvasPlacementTest, FitZoomAndTheClampedOffset) {
    struct Case {
        double zoom;
        NSPoint offset, wantOffset;
        NSRect wantDst;
        double wantZoom;
    };
    const Case cases[] = {
        {-1, {5, 5}, {5, 5}, NSMakeRect(0, 0, 960, 540), 50},
        {100, {1000, -500}, {480, -270}, NSMakeRect(-480 + 480, -270 - 270, 1920, 1080), 100},
        {25, {40, 30}, {0, 0}, NSMakeRect(240, 135, 480, 270), 25},
    };
    for (const Case& c : cases) {
        NSRect dst = NSMakeRect(0, 0, 960, 540);
        NSPoint off = c.offset;
        EXPECT_EQ(ComQuenlarFxDBXViewerImageView::calcDstRectForSrcRect(NSMakeRect(0, 0, 1920, 1080), &dst, c.zoom, &off), c.wantZoom);
        EXPECT_EQ(dst, c.wantDst) << c.zoom;
        EXPECT_EQ(off, c.wantOffset) << c.zoom;
    }
    NSRect dst = NSMakeRect(0, 0, 10, 10);
    EXPECT_EQ(ComQuenlarFxDBXViewerImageView::calcDstRectForSrcRect({}, &dst, -1, nullptr), -1);
}

struct Viewer : ComQuenlarFxDBXImageViewDelegate {
    void mouseDown(NSEvent&, NSPoint p) override { downs.push_back(p); }
    std::uint64_t currentTool() override { return tool; }
    std::vector<NSPoint> downs;
    std::uint64_t tool = 1;
};

struct Client : ComQuenlarFxDBXColorPickerClient {
    void colorPickingUpdate(ComQuenlarFxDBXColorPicker& p) override { updates.push_back(p.color()); }
    void colorPickingDidFinish(ComQuenlarFxDBXColorPicker& p) override { finished.push_back(p.color()); }
    void colorPickingWasCanceled() override { ++canceled; }
    std::vector<NSColor::Ref> updates, finished;
    int canceled = 0;
};

class CanvasTest : public ::testing::Test {
protected:
    void SetUp() override {
        appkit::script::reset();
        fnd::RunLoop::main().makeCurrentThreadMain();
        fnd::RunLoop::main().useManualClock(20.0);
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 200, 80), NSWindowStyleMaskTitled);
        canvas = std::make_shared<ComQuenlarFxDBXViewerImageView>(NSMakeRect(0, 0, 96, 54));
        other = std::make_shared<NSView>(NSMakeRect(120, 0, 60, 60));
        window->contentView()->addSubview(canvas);
        window->contentView()->addSubview(other);
        canvas->setDelegate(&viewer);
        canvas->setImage(halves(192, 108));
        window->makeKeyAndOrderFront();
    }
    void TearDown() override {
        appkit::script::reset();
        fnd::RunLoop::main().useRealClock();
    }
    std::shared_ptr<NSWindow> window;
    std::shared_ptr<ComQuenlarFxDBXViewerImageView> canvas;
    std::shared_ptr<NSView> other;
    Viewer viewer;
};

TEST_F(CanvasTest, ConversionsRoundTripAndPressesCarryTheImagePoint) {
    EXPECT_EQ(canvas->actualZoom(), 50);
    const NSPoint v = canvas->imageToViewPt({100, 30});
    EXPECT_EQ(v, (NSPoint{50, 15}));
    EXPECT_EQ(canvas->viewToImagePt(v), (NSPoint{100, 30}));
    const NSAffineTransform t = canvas->imageToViewTransform();
    EXPECT_EQ(t.transformPoint({100, 30}), v);
    appkit::script::click(canvas.get(), {24, 40});
    appkit::script::run();
    ASSERT_EQ(viewer.downs.size(), 1u);
    EXPECT_EQ(viewer.downs[0], (NSPoint{48, 80}));
    // The pixels shown: red on the left, blue on the right.
    const auto left = appkit::script::pixelAt(canvas.get(), {20, 27}), right = appkit::script::pixelAt(canvas.get(), {76, 27});
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 50);
    EXPECT_GT(right[2], 200);
    canvas->setImage(nullptr);
    EXPECT_EQ(canvas->imageToViewPt({100, 30}), (NSPoint{0, 0}));
    EXPECT_EQ(canvas->actualZoom(), -1);
}

TEST_F(CanvasTest, PanningMovesTheOffsetOnlyWhenTheImageOverflows) {
    const NSUInteger pan = NSEventModifierFlagOption | NSEventModifierFlagCommand;
    appkit::script::drag(canvas.get(), {40, 20}, {60, 30}, 4, pan);
    appkit::script::run();
    EXPECT_EQ(canvas->spatialOffset(), (NSPoint{0, 0}));  // at Fit nothing pans
    EXPECT_TRUE(viewer.downs.empty());
    canvas->setZoom(200);
    viewer.tool = 100;  // the pan tool
    appkit::script::drag(canvas.get(), {40, 20}, {60, 30}, 4);
    appkit::script::run();
    EXPECT_EQ(canvas->spatialOffset(), (NSPoint{10, 5}));
    EXPECT_TRUE(viewer.downs.empty());
}

TEST_F(CanvasTest, ColourPickingKeepsOnCommandAndCancelsElsewhere) {
    auto client = std::make_shared<Client>();
    canvas->startColorPickingWithClient(client);
    appkit::script::click(canvas.get(), {20, 27}, NSEventModifierFlagCommand);
    appkit::script::run();
    fnd::RunLoop::main().advance(0.2);
    ASSERT_EQ(client->updates.size(), 1u);
    EXPECT_TRUE(client->updates[0]->isEqual(*NSColor::colorWithSRGBRed(1, 0, 0, 1)));
    EXPECT_EQ(canvas->colorPickerClient(), client);
    appkit::script::click(canvas.get(), {76, 27});
    appkit::script::run();
    fnd::RunLoop::main().advance(0.2);
    ASSERT_EQ(client->finished.size(), 1u);
    EXPECT_TRUE(client->finished[0]->isEqual(*NSColor::colorWithSRGBRed(0, 0, 1, 1)));
    EXPECT_EQ(canvas->colorPickerClient(), nullptr);
    EXPECT_EQ(client->canceled, 0);
    EXPECT_TRUE(viewer.downs.empty());

    canvas->startColorPickingWithClient(client);
    appkit::script::click(other.get(), {10, 10});
    appkit::script::run();
    fnd::RunLoop::main().advance(0.2);
    EXPECT_EQ(client->canceled, 1);
    EXPECT_EQ(canvas->colorPickerClient(), nullptr);
}

}  // namespace
