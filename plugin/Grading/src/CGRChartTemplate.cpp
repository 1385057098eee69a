// The colour-chart template on the canvas (outline, corner handles, masks, good and bad patches and
// the cursors of its drag modes), the estimate's diagnostics plot, and frames as the patch reader
// takes them.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "appkit/NSBezierPath.h"
#include "appkit/NSCursor.h"
#include "appkit/NSEvent.h"
#include "appkit/NSGraphicsContext.h"
#include "appkit/NSImage.h"
#include "composer/QCComposition.h"
#include "customui/PolygonDrawing.h"
#include "foundation/files.h"
#include "gl/CGL.h"
#include "grading/CGRCurve.h"
#include "grading/CGRCurveInterpolator.h"
#include "grading/CGRLog.h"
#include "grading/CGRXriteColorCheckerPPCalibration.h"
#include "osc/CGRController.h"
#include "osc/OSC.h"
#include "rendering/ImageTexture.h"

namespace {

using Calibration = ComQuenlarFxCGRXriteColorCheckerPPCalibration;

// The bundle's handle image; without it a ring of the same purpose drawn here: white with a dark
// edge, open in the middle so the chart's corner stays visible.
ImageTexturePtr makeHandleTexture() {
    // The "pdf" image is shipped as the PNG of the same name, which textures can read.
    if (auto t = ComQuenlarFxImageTexture::imageTextureFromImageName("CGRAutoWhiteBalance_XRite_ROI", "png")) {
        // Only the loaded image is marked as flipped; the ring below looks the same upside down.
        t->setFlipped(true);
        return t;
    }
    // The odd size gives the ring a true centre pixel: pixel 6 has its middle at 6.5, which is n /
    // 2.
    constexpr int n = 13;
    std::vector<std::uint8_t> px(std::size_t(n) * n * 4, 0);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Distance from the pixel's middle to the bitmap's middle. Along the centre row, x = 8
            // gives 2 and stays clear, x = 9 gives 3 and is black, x = 11 gives 5 and is white, x
            // = 12 gives 6 and is black again.
            const double r = std::hypot(x + 0.5 - n / 2.0, y + 0.5 - n / 2.0);
            std::uint8_t* p = &px[(std::size_t(y) * n + std::size_t(x)) * 4];
            // Skipped pixels keep the zeros the buffer was filled with, so their alpha is 0.
            if (r > 6.5 || r < 3.0) continue;
            const std::uint8_t v = r > 5.5 || r < 4.0 ? 0 : 255;
            p[0] = p[1] = p[2] = v, p[3] = 255;
        }
    return ComQuenlarFxImageTexture::initWithBitmap(std::move(px), n, n, 4, std::size_t(n) * 4);
}

const ImageTexturePtr& handleTexture() {
    // Made once, on the first handle drawn. A null result is kept too, which is why drawHandle
    // tests it each time.
    static const ImageTexturePtr texture = makeHandleTexture();
    return texture;
}

void drawHandle(const NSPoint& view, double scale) {
    const ImageTexturePtr& t = handleTexture();
    if (!t) return;
    const CGSize s = t->size();
    const double w = s.width * scale, h = s.height * scale;
    // White replaces the colour left by the outline or ovals, which could otherwise tint the
    // texture.
    glColor4f(1, 1, 1, 1);
    // Centres the image on the point and rounds down to whole units: a width of 13 at x = 100
    // starts at 93, not 93.5.
    t->drawWithBounds(CGRectMake(std::floor(view.x - w / 2), std::floor(view.y - h / 2), w, h));
}

// The closed polygon through the corners, in view coordinates.
std::shared_ptr<NSBezierPath> outline(const std::vector<CGRPoint>& corners, const ComQuenlarFxCGROSCDrawing& d) {
    auto path = NSBezierPath::bezierPath();
    // The corners are joined in list order, so they must run around the chart; any other order
    // makes the sides cross.
    for (std::size_t i = 0; i < corners.size(); ++i) {
        const NSPoint p = d.imageToViewPt(corners[i]);
        if (i == 0) path->moveToPoint(p);
        else path->lineToPoint(p);
    }
    path->closePath();
    return path;
}

// A mask oval (input-image rectangle) in view coordinates.
std::shared_ptr<NSBezierPath> maskPath(const CGRRect& r, const ComQuenlarFxCGROSCDrawing& d) {
    // The oval is built in image coordinates and transformed afterwards, so it takes on whatever
    // scaling or rotation the view transform contains.
    auto path = NSBezierPath::bezierPathWithOvalInRect(NSMakeRect(r.minX(), r.minY(), r.width(), r.height()));
    path->transformUsingAffineTransform(NSAffineTransform(d.imageToViewTransform()));
    return path;
}

fnd::Value cursorValue(const NSCursor::Ref& c) {
    return c ? fnd::Value(std::static_pointer_cast<fnd::Object>(c)) : fnd::Value();
}

}  // namespace

void Calibration::drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary&) const {
    if (!drawing) return;
    // Held for the whole drawing, so that corners, patches and drag mode belong to the same state.
    // Being recursive, the mutex can be locked again by a method called from here.
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Declared before state, and therefore destroyed after it: the overlay scope ends while this
    // context scope is still in force.
    cgl::ContextScope scope(drawing->cglContext(), false);
    cgl::OverlayStateScope state;
    const double scale = ComQuenlarFxOSC::backScalingFactor();

    // In mode 7 the corners are still being added, so just the points placed so far are shown,
    // with no outline or ovals.
    if (roiDragMode == 7) {
        if (addedCornerPoints)
            for (const CGRPoint& c : *addedCornerPoints) drawHandle(drawing->imageToViewPt(c), scale);
    } else if (!roiPoints_.empty()) {
        glColor4f(1, 0.5f, 0, 1);
        ComQuenlarFxPolygonDrawing::strokePath(outline(roiPoints_, *drawing).get());
        // In modes 1 to 6 the ovals are computed from the present corners at every draw and so
        // follow them; the stored patches, with their good or bad colours, are left out.
        if (roiDragMode >= 1 && roiDragMode <= 6) {
            glColor4f(1, 0.5f, 0, 1);
            for (const CGRRect& m : colorPatchMasksForROIPoints(roiPoints_))
                ComQuenlarFxPolygonDrawing::strokePath(maskPath(m, *drawing).get());
        } else if (!colorPatches_.empty()) {
            glLineWidth(2);
            for (const CGRColorPatch& p : colorPatches_) {
                if (p.patchOk) glColor4f(0, 1, 0, 1);
                else glColor4f(1, 0, 0, 1);
                ComQuenlarFxPolygonDrawing::strokePath(maskPath(p.path, *drawing).get());
            }
            // Puts back the width held by the state scope, so the 2 applies to the patch ovals
            // alone.
            glLineWidth(state.lineWidth());
        }
        // Drawn last so that the handles lie on top of the outline and the ovals.
        for (const CGRPoint& c : roiPoints_) drawHandle(drawing->imageToViewPt(c), scale);
    }

    glColor4f(1, 1, 1, 1);
    // Preset to GL_RENDER, so a query that writes nothing counts as normal drawing. In selection
    // mode the current name is set back to 0, and later drawing is not reported under a name used
    // before.
    GLint mode = GL_RENDER;
    glGetIntegerv(GL_RENDER_MODE, &mode);
    if (mode == GL_SELECT) glLoadName(0);
}

fnd::Value Calibration::cursorForEvent(const ComQuenlarFxOSCEvent& event) const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    switch (roiDragMode) {
        case 0: return {};
        case 2: {
            // The live button state is checked as well, because an event of another type can
            // arrive while the left button is held; bit 0 stands for that button.
            const bool down = event.eventType == kOSCEventLeftMouseDown || event.eventType == kOSCEventLeftMouseDragged ||
                              (NSEvent::pressedMouseButtons() & 1) != 0;
            return cursorValue(down ? NSCursor::closedHandCursor() : NSCursor::openHandCursor());
        }
        case 7: return cursorValue(ComQuenlarFxCGRCurve::addCursor());
        // Covers the drag modes other than 0, 2 and 7.
        default: return cursorValue(NSCursor::crosshairCursor());
    }
}

std::shared_ptr<NSBitmapImageRep> Calibration::createGradeCurvePlot(ComQuenlarFxCGRCurveInterpolator* red,
                                                                    ComQuenlarFxCGRCurveInterpolator* green,
                                                                    ComQuenlarFxCGRCurveInterpolator* blue,
                                                                    const std::vector<CGRPoint>& redKeys,
                                                                    const std::vector<CGRPoint>& greenKeys,
                                                                    const std::vector<CGRPoint>& blueKeys, CGRSize size) {
    // The margins take 8 units on each side, so a side must exceed 16 to leave any plot area.
    // Written with a negation, the test also rejects NaN.
    if (!(size.width > 16) || !(size.height > 16)) return nullptr;
    auto image = NSImage::imageWithSize({size.width, size.height});
    image->lockFocus();
    const NSRect plot = NSMakeRect(8, 8, size.width - 16, size.height - 16);
    NSColor::whiteColor()->setFill();
    NSBezierPath::fillRect(plot);
    // Maps the unit square onto the plot area. At 1280 x 720 that area is 1264 x 704, and (0.5,
    // 0.5) lands on (640, 360). Values outside 0 to 1 are not clamped and fall outside the white
    // area.
    auto map = [&](double x, double y) { return NSPoint{plot.minX() + x * plot.width(), plot.minY() + y * plot.height()}; };
    ComQuenlarFxCGRCurveInterpolator* curves[3] = {red, green, blue};
    const std::vector<CGRPoint>* keys[3] = {&redKeys, &greenKeys, &blueKeys};
    const NSColor::Ref colors[3] = {NSColor::redColor(), NSColor::greenColor(), NSColor::blueColor()};
    for (int k = 0; k < 3; ++k) {
        // Sets stroke and fill colour together, as the curve is stroked and its key squares are
        // filled.
        colors[k]->set();
        // A missing interpolator leaves out the curve only; the key points of that channel are
        // still drawn.
        if (curves[k]) {
            auto path = NSBezierPath::bezierPath();
            // Takes 1001 samples so that both ends are included. Computing x from the index avoids
            // the rounding error that repeated adding would build up.
            for (int i = 0; i <= 1000; ++i) {
                const double x = i * 0.001;
                const NSPoint p = map(x, curves[k]->valueAtX(x));
                if (i == 0) path->moveToPoint(p);
                else path->lineToPoint(p);
            }
            path->stroke();
        }
        for (const CGRPoint& p : *keys[k]) {
            const NSPoint at = map(p.x, p.y);
            NSBezierPath::fillRect(NSMakeRect(at.x - 2, at.y - 2, 4, 4));
        }
    }
    NSColor::blackColor()->setStroke();
    NSBezierPath::strokeRect(plot);
    image->unlockFocus();
    return image->bitmapRepresentation();
}

void Calibration::writeDiagnosticsPlot(ComQuenlarFxCGRCurveInterpolator* const interp[3], const std::vector<CGRPoint> pts[3]) {
    // Numbers the files within one run and is atomic so that simultaneous calls get different
    // names. It starts from 0 in each run, and an existing file of the same name is overwritten.
    static std::atomic<int> counter{0};
    const std::filesystem::path folder = std::filesystem::path(fnd::homeDirectory()) / "Kolvane Grading Curves";
    std::error_code ec;
    // The folder acts as the switch: it is not created here, and without it no plot is made. The
    // error code overload reports a failed check as false instead of throwing.
    if (!std::filesystem::is_directory(folder, ec)) return;
    auto plot = createGradeCurvePlot(interp[0], interp[1], interp[2], pts[0], pts[1], pts[2], {1280, 720});
    if (!plot) return;
    const fnd::Data tiff = plot->TIFFRepresentation();
    const std::filesystem::path file = folder / cgr::format("Xrite Grading Curve_%d.tiff", counter++);
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(tiff.data()), std::streamsize(tiff.size()));
    // A failed open also leaves the stream in an error state, so this one test covers it along
    // with a failed write.
    if (!out) CGR_LOG("Could not write " + file.string());
}

// Accepts two kinds of frame: a boxed bitmap, returned as it is, or an image with its pixels in
// memory, converted to a float bitmap. Anything else, including a texture or an empty image, gives
// nullopt.
std::optional<CGRBitmap> cgrBitmapFromFrame(const fnd::Value& frame) {
    if (auto boxed = frame.objectAs<CGRBitmapObject>()) return boxed->bitmap;
    auto image = frame.objectAs<qc::QCImage>();
    if (!image || image->isTexture() || image->width() <= 0 || image->height() <= 0) return std::nullopt;
    const std::size_t w = std::size_t(image->width()), h = std::size_t(image->height());
    const std::vector<float>& px = image->pixels();
    // The copy below relies on tightly packed rows of four floats per pixel, so a buffer of any
    // other length is refused.
    if (px.size() != w * h * 4) return std::nullopt;
    CGRBitmap b = CGRBitmap::floatBitmap(int(w), int(h));
    // Reverses the row order. With w = 2 and h = 3, row 0 is read from float 16, the start of the
    // last source row, and row 2 from float 0.
    for (std::size_t row = 0; row < h; ++row)
        std::copy_n(px.begin() + std::ptrdiff_t((h - 1 - row) * w * 4), w * 4, b.floatSamples.begin() + std::ptrdiff_t(row * w * 4));
    return b;
}
