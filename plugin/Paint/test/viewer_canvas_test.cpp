// The viewer's canvas: placement at Fit and at zooms with the clamped pan offset, point conversions,
// panning by drag, events routed with their image points, the shown pixels, and colour picking with
// Command to keep picking and a press elsewhere to cancel.
#include <gtest/gtest.h>

#include "appkit/AppKitScript.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "appkit/NSWindow.h"
#include "foundation/run_loop.h"
#include "paint/DBXViewerImageView.h"

namespace {

// Left half red, right half blue, w × h.
CIImageRef halves(double w, double h) {
    // A colour image has no bounds of its own in Core Image; the crop gives each half its finite
    // rectangle.
    CIImageRef red = CIImage::imageWithColor(CIColor(1, 0, 0, 1))->imageByCroppingToRect(CGRectMake(0, 0, w / 2, h));
    CIImageRef blue = CIImage::imageWithColor(CIColor(0, 0, 1, 1))->imageByCroppingToRect(CGRectMake(w / 2, 0, w / 2, h));
    // The halves meet at w / 2 without overlapping, so it makes no difference which one is on top.
    return red->imageByCompositingOverImage(blue);
}

TEST(CanvasPlacementTest, FitZoomAndTheClampedOffset) {
    struct Case {
        double zoom;
        NSPoint offset, wantOffset;
        NSRect wantDst;
        double wantZoom;
    };
    // The view is 960 × 540. Fit gives 50 % and leaves the offset alone. At 100 % the image
    // overhangs by (1920 - 960) / 2 = 480 and (1080 - 540) / 2 = 270 on each side, which are the
    // limits for the offset. At 25 % the image is 480 × 270, smaller than the view, so it is
    // centred at (240, 135) and the offset becomes zero.
    const Case cases[] = {
        {-1, {5, 5}, {5, 5}, NSMakeRect(0, 0, 960, 540), 50},
        {100, {1000, -500}, {480, -270}, NSMakeRect(-480 + 480, -270 - 270, 1920, 1080), 100},
        {25, {40, 30}, {0, 0}, NSMakeRect(240, 135, 480, 270), 25},
    };
    for (const Case& c : cases) {
        // The rectangle goes in as the view's area and comes out as the image's place in it, so
        // each case needs a fresh one; the offset is rewritten in the same way.
        NSRect dst = NSMakeRect(0, 0, 960, 540);
        NSPoint off = c.offset;
        EXPECT_EQ(ComQuenlarFxDBXViewerImageView::calcDstRectForSrcRect(NSMakeRect(0, 0, 1920, 1080), &dst, c.zoom, &off), c.wantZoom);
        EXPECT_EQ(dst, c.wantDst) << c.zoom;
        EXPECT_EQ(off, c.wantOffset) << c.zoom;
    }
    NSRect dst = NSMakeRect(0, 0, 10, 10);
    // An empty source has no scale, so the result is -1 instead of a percentage.
    EXPECT_EQ(ComQuenlarFxDBXViewerImageView::calcDstRectForSrcRect({}, &dst, -1, nullptr), -1);
}

struct Viewer : ComQuenlarFxDBXImageViewDelegate {
    void mouseDown(NSEvent&, NSPoint p) override { downs.push_back(p); }
    // A white frame around the image point (60, 40)–(120, 80), as outlines are drawn.
    void drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, const fnd::Dictionary&) override {
        // Off by default, so that tests reading pixels see the image alone.
        if (!overlay) return;
        NSBezierPath::Ref frame = NSBezierPath::bezierPathWithRect(NSMakeRect(60, 40, 60, 40));
        // The path is made in image coordinates and moved to the view's before stroking, so the
        // frame follows zoom and pan while its line stays 2 view units wide.
        frame->transformUsingAffineTransform(canvas.imageToViewTransform());
        frame->setLineWidth(2);
        NSColor::whiteColor()->setStroke();
        frame->stroke();
    }
    bool overlay = false;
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
        // The canvas ends at x = 96 and the other view begins at 120, so a click in one cannot
        // land in the other.
        window = std::make_shared<NSWindow>(NSMakeRect(0, 0, 200, 80), NSWindowStyleMaskTitled);
        canvas = std::make_shared<ComQuenlarFxDBXViewerImageView>(NSMakeRect(0, 0, 96, 54));
        other = std::make_shared<NSView>(NSMakeRect(120, 0, 60, 60));
        window->contentView()->addSubview(canvas);
        window->contentView()->addSubview(other);
        canvas->setDelegate(&viewer);
        // The image is exactly twice the canvas in both directions, so Fit is 50 % with no margins
        // and the expected points are whole numbers.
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
    // Overlays are drawn through this transform, so it has to put a point exactly where
    // imageToViewPt does.
    const NSAffineTransform t = canvas->imageToViewTransform();
    EXPECT_EQ(t.transformPoint({100, 30}), v);
    appkit::script::click(canvas.get(), {24, 40});
    appkit::script::run();
    ASSERT_EQ(viewer.downs.size(), 1u);
    // The press at (24, 40) in the view is divided by the scale of 0.5 and reaches the delegate as
    // (48, 80).
    EXPECT_EQ(viewer.downs[0], (NSPoint{48, 80}));
    // The pixels shown: red on the left, blue on the right.
    const auto left = appkit::script::pixelAt(canvas.get(), {20, 27}), right = appkit::script::pixelAt(canvas.get(), {76, 27});
    // The colours meet at x = 48 in the view; the two samples at 20 and 76 are well away from the
    // blended edge.
    EXPECT_GT(left[0], 200);
    EXPECT_LT(left[2], 50);
    EXPECT_GT(right[2], 200);
    canvas->setImage(nullptr);
    // Without an image there is no scale to convert with, so the point comes back as zero and the
    // zoom as -1.
    EXPECT_EQ(canvas->imageToViewPt({100, 30}), (NSPoint{0, 0}));
    EXPECT_EQ(canvas->actualZoom(), -1);
}

TEST_F(CanvasTest, PanningMovesTheOffsetOnlyWhenTheImageOverflows) {
    const NSUInteger pan = NSEventModifierFlagOption | NSEventModifierFlagCommand;
    // Option with Command pans whatever tool is chosen; the tool here is still 1.
    appkit::script::drag(canvas.get(), {40, 20}, {60, 30}, 4, pan);
    appkit::script::run();
    EXPECT_EQ(canvas->spatialOffset(), (NSPoint{0, 0}));  // at Fit nothing pans
    // The press was used up as a pan although nothing moved, so the delegate hears nothing of it.
    EXPECT_TRUE(viewer.downs.empty());
    canvas->setZoom(200);
    viewer.tool = 100;  // the pan tool
    appkit::script::drag(canvas.get(), {40, 20}, {60, 30}, 4);
    appkit::script::run();
    // The offset counts image pixels, not view points: at 200 % a drag of (20, 10) moves it by
    // (10, 5).
    EXPECT_EQ(canvas->spatialOffset(), (NSPoint{10, 5}));
    EXPECT_TRUE(viewer.downs.empty());
}

TEST_F(CanvasTest, ColourPickingKeepsOnCommandAndCancelsElsewhere) {
    auto client = std::make_shared<Client>();
    canvas->startColorPickingWithClient(client);
    appkit::script::click(canvas.get(), {20, 27}, NSEventModifierFlagCommand);
    appkit::script::run();
    // The client is told from the run loop, so the manual clock has to move on before the results
    // are read.
    fnd::RunLoop::main().advance(0.2);
    ASSERT_EQ(client->updates.size(), 1u);
    EXPECT_TRUE(client->updates[0]->isEqual(*NSColor::colorWithSRGBRed(1, 0, 0, 1)));
    // With Command held the pick is an update and the client stays, ready for the next click.
    EXPECT_EQ(canvas->colorPickerClient(), client);
    appkit::script::click(canvas.get(), {76, 27});
    appkit::script::run();
    fnd::RunLoop::main().advance(0.2);
    ASSERT_EQ(client->finished.size(), 1u);
    EXPECT_TRUE(client->finished[0]->isEqual(*NSColor::colorWithSRGBRed(0, 0, 1, 1)));
    // A click without Command delivers the final colour and lets go of the client.
    EXPECT_EQ(canvas->colorPickerClient(), nullptr);
    EXPECT_EQ(client->canceled, 0);
    // Clicks that pick a colour do not reach the delegate as presses.
    EXPECT_TRUE(viewer.downs.empty());

    canvas->startColorPickingWithClient(client);
    // The same client starts a second round, now ended by a press in another view, which is
    // reported as a cancel.
    appkit::script::click(other.get(), {10, 10});
    appkit::script::run();
    fnd::RunLoop::main().advance(0.2);
    EXPECT_EQ(client->canceled, 1);
    EXPECT_EQ(canvas->colorPickerClient(), nullptr);
}

TEST_F(CanvasTest, PickedColoursAreInTheSourcesColourSpace) {
    // One even colour, so the place picked has no influence on the result.
    canvas->setImage(CIImage::imageWithColor(CIColor(0.4, 0.2, 0.7, 1))->imageByCroppingToRect(CGRectMake(0, 0, 200, 100)));
    const CGColorSpaceRef srgb = CGColorSpaceCreateWithName(kCGColorSpaceSRGB);
    canvas->setColorSpace(srgb);
    const NSColor::Ref encoded = canvas->getOutputColorAtImageLocation({10, 10});
    // The image stays the same and the colour space alone changes, so any difference between the
    // two picks comes from the conversion.
    canvas->setColorSpace(CGColorSpaceCreateWithName(kCGColorSpaceLinearSRGB));
    const NSColor::Ref linear = canvas->getOutputColorAtImageLocation({10, 10});
    ASSERT_TRUE(encoded && linear);
    const double want[3] = {0.4, 0.2, 0.7};
    const double got[3] = {encoded->redComponent(), encoded->greenComponent(), encoded->blueComponent()};
    const double gotLinear[3] = {linear->redComponent(), linear->greenComponent(), linear->blueComponent()};
    for (int i = 0; i < 3; ++i) {
        // The tolerance is finer than 8 bits: 0.7 · 255 is 178.5, so a pick rounded to whole
        // levels would be off by about 0.002 and fail.
        EXPECT_NEAR(got[i], want[i], 1e-4) << i;
        // The linear pick must follow the sRGB curve, by which 0.4 becomes about 0.133.
        EXPECT_NEAR(gotLinear[i], srgb->toLinear(float(want[i])), 1e-4) << i;
    }
    canvas->setColorSpace(nullptr);
}

// A smooth image (no hard edges, so both ways of scaling agree): red across, green up, blue 0.3.
CIImageRef gradient(int w, int h) {
    std::vector<float> px(std::size_t(w) * std::size_t(h) * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &px[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
            // Dividing by w - 1 and h - 1 makes the last column and row exactly 1; both sizes must
            // therefore be at least 2.
            p[0] = float(x) / float(w - 1), p[1] = float(y) / float(h - 1), p[2] = 0.3f, p[3] = 1;
        }
    // A pixel is four floats of 4 bytes, so a row takes w · 16 bytes, 3072 for a width of 192.
    return CIImage::imageWithBitmapData(px.data(), px.size() * 4, std::size_t(w) * 16, CGSize{double(w), double(h)}, kCIFormatRGBAf, nullptr);
}

// The canvas drawn without its OpenGL context current: through a bitmap.
std::shared_ptr<NSBitmapImageRep> drawnThroughBitmap(ComQuenlarFxDBXViewerImageView& canvas) {
    const NSRect b = canvas.bounds();
    // Null planes let the bitmap allocate its own memory, at one pixel for each unit of the
    // bounds.
    auto rep = NSBitmapImageRep::initWithBitmapDataPlanes(nullptr, NSInteger(b.size.width), NSInteger(b.size.height), 8, 4, true, false,
                                                          NSDeviceRGBColorSpace);
    // The current context belongs to the whole thread, so it is saved here and put back after
    // drawing.
    NSGraphicsContext::saveGraphicsState();
    NSGraphicsContext::setCurrentContext(NSGraphicsContext::graphicsContextWithBitmapImageRep(rep));
    canvas.drawRect(b);
    // Flushed while the bitmap's context is still current, so that pending drawing is in the
    // bitmap before it is returned.
    NSGraphicsContext::currentContext()->flushGraphics();
    NSGraphicsContext::restoreGraphicsState();
    return rep;
}

// The largest difference of any channel between two renders of the same size.
double largestDifference(const NSBitmapImageRep& a, const NSBitmapImageRep& b) {
    double worst = 0;
    // The loops take their size from a alone, so b must be at least as large.
    for (NSInteger y = 0; y < a.pixelsHigh(); ++y)
        for (NSInteger x = 0; x < a.pixelsWide(); ++x) {
            double ca[4], cb[4];
            a.getPixelComponents(x, y, ca);
            b.getPixelComponents(x, y, cb);
            for (int i = 0; i < 4; ++i) worst = std::max(worst, std::abs(ca[i] - cb[i]));
        }
    // Components run from 0 to 1; the result is given in 8-bit levels, the unit of the caller's
    // limit.
    return worst * 255;
}

// Through OpenGL the canvas shows what the bitmap way shows: the image fitted and zoomed with a pan
// offset, the overlay over it.
TEST_F(CanvasTest, OpenGLDrawingMatchesTheBitmapWay) {
    canvas->setImage(gradient(192, 108));
    viewer.overlay = true;
    struct Case {
        double zoom;
        NSPoint offset;
    };
    for (const Case& c : {Case{-1, {0, 0}}, Case{200, {30, -12}}, Case{25, {0, 0}}}) {
        canvas->setZoom(c.zoom);
        if (c.zoom == 200) {
            viewer.tool = 100;
            // Two view points are one image pixel at 200 %, hence the doubled distance: a drag by
            // (60, -24) for an offset of (30, -12). The limits there are 72 and 40.5 image pixels,
            // so nothing is clamped.
            appkit::script::drag(canvas.get(), {40, 20}, {40 + c.offset.x * 2, 20 + c.offset.y * 2}, 4);
            appkit::script::run();
            viewer.tool = 1;
            // If the drag had not panned, the comparison below would pass without having tested an
            // offset.
            ASSERT_NE(canvas->spatialOffset(), (NSPoint{0, 0}));
        }
        auto gl = appkit::script::renderView(canvas.get());
        auto bitmap = drawnThroughBitmap(*canvas);
        ASSERT_TRUE(gl && bitmap);
        // The two ways scale and smooth edges differently, so a few levels out of 255 are allowed.
        EXPECT_LE(largestDifference(*gl, *bitmap), 6) << c.zoom;
        // The overlay is there in both: white on the frame's left edge.
        const NSPoint edge = canvas->imageToViewPt({60, 60});
        if (NSPointInRect(edge, canvas->bounds())) {
            const auto px = appkit::script::pixelAt(canvas.get(), edge);
            // The gradient itself cannot pass for the frame: at image point (60, 60) its green is
            // about 143 and its blue about 77.
            EXPECT_GT(px[1], 240) << c.zoom;
            EXPECT_GT(px[2], 240) << c.zoom;
        }
    }
    // The bitmap way is not the one the window took: its Core Image context lives on the GL context.
    ASSERT_TRUE(canvas->openGLContext());
    ASSERT_TRUE(canvas->ciContext());
    EXPECT_EQ(canvas->ciContext()->cglContext(), canvas->openGLContext()->cglContextObj());
}

// A new context: the next draw makes a new Core Image context on it and sets the viewport again.
TEST_F(CanvasTest, ANewOpenGLContextRebuildsTheCoreImageContextAndTheViewport) {
    appkit::script::renderView(canvas.get());
    // Holding the old context keeps its address from being reused, so the later comparison of
    // pointers is reliable.
    const std::shared_ptr<CIContext> first = canvas->ciContext();
    ASSERT_TRUE(first);
    EXPECT_EQ(canvas->lastBounds(), NSMakeRect(0, 0, 96, 54));
    // The old context is passed as the one to share resources with.
    auto next = NSOpenGLContext::initWithFormat(NSOpenGLView::defaultPixelFormat(), canvas->openGLContext());
    ASSERT_TRUE(next);
    canvas->setOpenGLContext(next);
    // The remembered bounds are emptied, so the next draw finds them different from the view's and
    // sets the viewport in the new context.
    EXPECT_EQ(canvas->lastBounds(), NSRect{});
    auto rep = appkit::script::renderView(canvas.get());
    EXPECT_EQ(canvas->lastBounds(), NSMakeRect(0, 0, 96, 54));
    const std::shared_ptr<CIContext> second = canvas->ciContext();
    ASSERT_TRUE(second);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->cglContext(), next->cglContextObj());
    // The drawable takes the canvas's width, one pixel per view unit.
    EXPECT_EQ(next->drawableWidth(), 96);
    // Drawn in the new context: red on the left, blue on the right.
    EXPECT_GT(rep->colorAtX(20, 27)->redComponent(), 0.8);
    EXPECT_GT(rep->colorAtX(76, 27)->blueComponent(), 0.8);
    // A display change records the pixel format and drops the Core Image context once.
    EXPECT_FALSE(canvas->recordedPixelFormat());
    window->setFrameOrigin({10, 10});
    EXPECT_TRUE(canvas->recordedPixelFormat());
    // As second is still held, a different pointer shows that the canvas has really let go of that
    // context.
    EXPECT_NE(canvas->ciContext(), second);
}

}  // namespace
