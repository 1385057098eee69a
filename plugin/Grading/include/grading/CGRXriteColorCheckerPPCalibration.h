// Colour-chart calibration: 24 sampling masks laid over a ColorChecker Passport Video target, the
// patches' mean colours in a fixed canonical order, and a correction of per-channel tone curves
// followed by a 3×3 matrix that carries the filmed chart onto its reference colours.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "grading/CGRColor.h"
#include "grading/CGRFlattenedCurveData.h"
#include "grading/CGRObject.h"

class ComQuenlarFxCGROSCDrawing;
class ComQuenlarFxCGRCurveInterpolator;
class ComQuenlarFxOSCEvent;
class NSBitmapImageRep;

// A frame as the patch reader takes it: 4 interleaved samples per pixel, rows from the top, either
// floats (128 bits per pixel) or bytes (32 bits per pixel), alpha first or last.
struct CGRBitmap {
    int width = 0, height = 0;
    int samplesPerPixel = 4;
    int bitsPerPixel = 128;
    bool planar = false;
    bool alphaFirst = false;
    std::vector<float> floatSamples;
    std::vector<std::uint8_t> byteSamples;
    CGRColorSpace colorSpace = kCGRSRGBColorSpace;

    bool isFloat() const { return bitsPerPixel == 128; }
    // Red, green, blue, alpha of the pixel (column x, row y from the top), alpha scaled to 0…1.
    CGRColor pixel(int x, int y) const;
    void setPixel(int x, int y, CGRColor c);
    static CGRBitmap floatBitmap(int width, int height);
};

// Checks the layout; logs what is wrong ("bitmap = nil", "planar = YES", "samplesPerPixel != 4",
// "Unsupported bitmap") and answers false.
bool cgrBitmapUsable(const CGRBitmap* bitmap);

// One measured patch. Mask paths are ovals: the rectangle they are inscribed in (input-image
// coordinates, origin bottom left).
struct CGRColorPatch {
    CGRRect path;
    CGRColor color = CGRColorMake(0, 0, 0, 1);
    double stdDev = 0;
    bool saturated = false;
    bool patchOk = false;
    std::optional<float> refDiff, refCorrectDiff;
};

// A canvas event as the template sees it: the platform's event type (1 mouse down, 2 mouse up,
// 6 mouse dragged, 10 key down), the pointer in input-image coordinates, the canvas's backing scale,
// the image-to-view mapping and, for key downs, the key code.
struct CGRChartOSCEvent {
    int type = 0;
    CGRPoint location;
    double backingScale = 1.0;
    std::function<CGRPoint(CGRPoint)> imageToView;  // identity when empty
    int keyCode = 0;
    CGRPoint toView(CGRPoint p) const { return imageToView ? imageToView(p) : p; }
};

class ComQuenlarFxCGRXriteColorCheckerPPCalibration : public fnd::Object {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRXriteColorCheckerPPCalibration, "NSObject")

    // The 24 reference colours in canonical order (sRGB components).
    static const std::array<CGRColor, 24>& referenceColors();
    static fnd::Dictionary inputImageOptions();
    static std::string defaultUserInfo();

    // 24 oval masks in grid order, or none for a template that is not four corners or whose midpoint
    // distances fall below 64 pixels.
    static std::vector<CGRRect> colorPatchMasksForROIPoints(const std::vector<CGRPoint>& points);
    // Per pixel (rows from the top): whether the pixel centre lies inside one of the masks.
    static std::vector<std::uint8_t> maskForImage(const CGRBitmap& bitmap, const std::vector<CGRRect>& masks);
    // Mean colour over the masked pixels of one mask's bounding box; none without a counted pixel.
    static std::optional<CGRColor> computeColorInImage(const CGRBitmap& bitmap, const std::vector<std::uint8_t>& mask,
                                                       const CGRRect& maskPath, double* standardDeviation,
                                                       bool* isSaturated);
    // 24 patches in canonical order, or none.
    static std::vector<CGRColorPatch> colorPatchesForMasks(const std::vector<CGRRect>& masks, const CGRBitmap* bitmap);
    // Least-squares 3×3 matrix (row major) carrying src onto dst; false for fewer than 3 colours.
    static bool colorTransformWithSrcColors(const CGRColor* src, const CGRColor* dst, std::size_t count,
                                            double matrix[9]);

    std::vector<CGRPoint> roiPoints() const;
    void setRoiPoints(std::vector<CGRPoint> points);
    std::vector<CGRColorPatch> colorPatches() const;
    bool calibrationSuccessful() const { return calibrationSuccessful_; }
    std::array<double, 9> correctionColorMatrix() const { return matrix_; }
    double autoBrightnessRatio() const { return autoBrightnessRatio_; }
    std::optional<std::string> statusString() const { return statusString_; }
    bool hasCorrectionCurves() const { return red_ && green_ && blue_; }

    bool updateColorPatchesWithImage(const CGRBitmap* bitmap);
    bool matchColorsWithImage(const CGRBitmap* bitmap, const CGRColorSpace& space);
    // Curves then the matrix scaled by (1 − x)·ratio + x; nothing without curves.
    void transformCGRColor(CGRColor* colors, std::size_t count, double autoAdjustBrightness) const;

    std::string userInfo() const;
    bool enableEstimateButton() const { return !roiPoints().empty(); }
    bool enableResetButton() const { return !roiPoints().empty(); }

    std::shared_ptr<fnd::Object> copy() const override;
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // Template editing on the canvas. Drag modes: 0 idle, 1 drawing a new rectangle, 2 moving the
    // template, 3–6 moving corner 0–3, 7 collecting clicked corners.
    static std::int64_t dragModeWithPoints(const std::vector<CGRPoint>& corners, const CGRChartOSCEvent& event);
    // Whether the event was used (the template may have changed).
    bool handleOSCEvent(const CGRChartOSCEvent& event);
    // The template over the canvas in view coordinates, under the object's lock: the clicked corners
    // while collecting them; else the outline and corner handles, plus the 24 masks during a drag or
    // the read patches ringed green (good) or red.
    void drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options) const;
    // The cursor of the current drag mode (none when idle).
    fnd::Value cursorForEvent(const ComQuenlarFxOSCEvent& event) const;
    // The diagnostics plot of the three correction curves (started interpolators) and their points.
    static std::shared_ptr<NSBitmapImageRep> createGradeCurvePlot(
        ComQuenlarFxCGRCurveInterpolator* red, ComQuenlarFxCGRCurveInterpolator* green,
        ComQuenlarFxCGRCurveInterpolator* blue, const std::vector<CGRPoint>& redKeys,
        const std::vector<CGRPoint>& greenKeys, const std::vector<CGRPoint>& blueKeys, CGRSize imageSize);

    // Drag state of the on-screen template.
    CGRPoint startDragPoint, lastDragPoint;
    std::int64_t roiDragMode = 0;
    std::optional<std::vector<CGRPoint>> addedCornerPoints;

private:
    bool fail(const std::string& status);
    // The estimate's diagnostics (Option held): the logs and, when the folder exists, the plot file.
    static void writeDiagnosticsPlot(ComQuenlarFxCGRCurveInterpolator* const interp[3], const std::vector<CGRPoint> pts[3]);

    mutable std::recursive_mutex lock_;
    std::vector<CGRPoint> roiPoints_;
    std::vector<CGRColorPatch> colorPatches_;
    std::shared_ptr<ComQuenlarFxCGRFlattenedCurveData> red_, green_, blue_;
    std::array<double, 9> matrix_{1, 0, 0, 0, 1, 0, 0, 0, 1};
    double autoBrightnessRatio_ = 1.0;
    bool calibrationSuccessful_ = false;
    std::optional<std::string> statusString_;
};

// A frame handed over by an owner (getCurrentImageWithOptions answers it boxed in a value).
class CGRBitmapObject : public fnd::Object {
public:
    std::string className() const override { return "NSBitmapImageRep"; }
    CGRBitmap bitmap;
};

// The frame an owner answers as the patch reader takes it: a boxed bitmap as it is, or a composition
// image's float pixels (rows bottom first) turned into rows from the top; none for anything else.
std::optional<CGRBitmap> cgrBitmapFromFrame(const fnd::Value& frame);
