/*
 * Fits a colour correction to a filmed 24-patch chart and applies it to colours. Four corners, set
 * by mouse, are divided into 24 circles; the mean colour in each is measured and the patches are
 * put into one canonical order however the chart is turned. The estimate then builds a curve per
 * channel and fits a 3 by 3 matrix to the curves' output, so applying it must also run curves
 * first, matrix second. Editing, estimating, copying and encoding take the same recursive lock, as
 * the estimate calls the patch update while holding it.
 */
#include "grading/CGRXriteColorCheckerPPCalibration.h"

#include <libalglib/solvers.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include "appkit/NSEvent.h"
#include "grading/CGRCurveInterpolator.h"
#include "grading/CGRLog.h"
#include "grading/CGRUtils.h"

namespace {

// Indices into the canonical order. The estimate walks them from the last to the first, so patch
// 11 comes after the others and can be compared with the one accepted before it.
constexpr int kCurvePatches[9] = {11, 7, 2, 6, 10, 14, 18, 22, 23};  // darkest to brightest
// Leaves out 11, 15 and 19, which are still measured and scored. Order has no effect on the
// least-squares fit.
constexpr int kMatrixPatches[21] = {0, 4, 8, 12, 16, 20, 1, 5, 9, 13, 17, 21, 2, 6, 10, 14, 18, 22, 7, 3, 23};

CGRColor rgb8(int r, int g, int b) { return CGRColorMake(r / 255.0f, g / 255.0f, b / 255.0f, 1.0f); }

// Straight-line distance in RGB with alpha ignored: an error of 0.1 in each channel gives about
// 0.173.
float colorDistance(CGRColor a, CGRColor b) {
    return std::hypot(std::hypot(a.red - b.red, a.green - b.green), a.blue - b.blue);
}

double luma(CGRColor c) { return ComQuenlarFxCGRUtils::rgb2yuv(c).y; }

double distance(CGRPoint a, CGRPoint b) { return std::hypot(a.x - b.x, a.y - b.y); }
CGRPoint mid(CGRPoint a, CGRPoint b) { return {(a.x + b.x) / 2, (a.y + b.y) / 2}; }
CGRPoint lerp(CGRPoint a, CGRPoint b, double t) { return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t}; }

fnd::Value rectValue(const CGRRect& r) {
    return fnd::Value(fnd::Array{fnd::Value(r.origin.x), fnd::Value(r.origin.y), fnd::Value(r.size.width),
                                 fnd::Value(r.size.height)});
}

// Reads back what rectValue writes, in the order x, y, width, height. An array of another length
// is refused, not padded.
std::optional<CGRRect> rectFrom(const fnd::Value& v) {
    const fnd::Array* a = v.array();
    if (!a || a->size() != 4) return std::nullopt;
    return fnd::makeRect((*a)[0].doubleValue(), (*a)[1].doubleValue(), (*a)[2].doubleValue(), (*a)[3].doubleValue());
}

fnd::Value patchValue(const CGRColorPatch& p) {
    fnd::Dictionary d{{"path", rectValue(p.path)},
                      {"color", valueWithCGRColor(p.color)},
                      {"stdDev", fnd::Value(p.stdDev)},
                      {"saturated", fnd::Value(p.saturated)},
                      {"patchOk", fnd::Value(p.patchOk)}};
    // The two differences exist only after scoring, so an absent one is left out and stays
    // distinct from a measured 0.
    if (p.refDiff) d["refDiff"] = fnd::Value(*p.refDiff);
    if (p.refCorrectDiff) d["refCorrectDiff"] = fnd::Value(*p.refCorrectDiff);
    return fnd::Value(d);
}

// Only the rectangle is required. A patch rejected here makes initWithCoder drop the whole set,
// since that needs 24.
std::optional<CGRColorPatch> patchFrom(const fnd::Value& v) {
    const fnd::Dictionary* d = v.dictionary();
    if (!d) return std::nullopt;
    auto get = [&](const char* k) {
        auto it = d->find(k);
        return it == d->end() ? fnd::Value() : it->second;
    };
    const std::optional<CGRRect> path = rectFrom(get("path"));
    if (!path) return std::nullopt;
    CGRColorPatch p;
    p.path = *path;
    p.color = cgrColorValue(get("color"));
    p.stdDev = get("stdDev").doubleValue();
    p.saturated = get("saturated").boolValue();
    p.patchOk = get("patchOk").boolValue();
    if (get("refDiff").isNumber()) p.refDiff = float(get("refDiff").doubleValue());
    if (get("refCorrectDiff").isNumber()) p.refCorrectDiff = float(get("refCorrectDiff").doubleValue());
    return p;
}

// The canonical patch c = 4p + q takes this grid record for the darkest corner at grid position 3, 20, 0, 23.
int gridIndexFor(int darkest, int c) {
    // p runs 0 to 5 and q 0 to 3. Canonical 3 (p = 0, q = 3) must land on the darkest corner: 3,
    // 23 - 3 = 20, 6 * 0 + 0 = 0, and 6 * 3 + 5 = 23. Positions 3 and 20 belong to a grid with
    // lines of four, 0 and 23 to one with lines of six, hence the factor 6.
    const int p = c / 4, q = c % 4;
    switch (darkest) {
        case 3: return c;
        case 20: return 23 - c;
        case 0: return 6 * (3 - q) + p;
        default: return 6 * q + (5 - p);
    }
}

// Shoelace area with y up: negative when the corners run clockwise on screen (the template's own order).
double signedArea(const std::vector<CGRPoint>& p) {
    double a = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const CGRPoint& u = p[i];
        // The modulo joins the last corner to the first. The square (0,0), (1,0), (1,1), (0,1)
        // runs counter-clockwise and gives +1.
        const CGRPoint& v = p[(i + 1) % p.size()];
        a += u.x * v.y - v.x * u.y;
    }
    return a / 2;
}

}  // namespace

// Reads RGBA or ARGB depending on alphaFirst. Bytes are scaled to 0 to 1, while float samples come
// back as stored and may exceed 1. Coordinates aren't checked, so callers must clip to the frame
// first.
CGRColor CGRBitmap::pixel(int x, int y) const {
    const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    const int o = alphaFirst ? 1 : 0;
    const int a = alphaFirst ? 0 : 3;
    if (isFloat()) return CGRColorMake(floatSamples[i + o], floatSamples[i + o + 1], floatSamples[i + o + 2], floatSamples[i + a]);
    return CGRColorMake(byteSamples[i + o] / 255.0f, byteSamples[i + o + 1] / 255.0f, byteSamples[i + o + 2] / 255.0f,
                        byteSamples[i + a] / 255.0f);
}

void CGRBitmap::setPixel(int x, int y, CGRColor c) {
    const std::size_t i = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4;
    const int o = alphaFirst ? 1 : 0;
    const int a = alphaFirst ? 0 : 3;
    const float v[4] = {c.red, c.green, c.blue, c.alpha};
    for (int k = 0; k < 3; ++k) {
        // Bytes are rounded and clamped, so 0.5 is stored as 128 and 1.2 as 255. Float samples
        // keep values outside 0 to 1.
        if (isFloat()) floatSamples[i + o + k] = v[k];
        else byteSamples[i + o + k] = std::uint8_t(std::clamp(std::lround(v[k] * 255.0f), 0L, 255L));
    }
    if (isFloat()) floatSamples[i + a] = v[3];
    else byteSamples[i + a] = std::uint8_t(std::clamp(std::lround(v[3] * 255.0f), 0L, 255L));
}

CGRBitmap CGRBitmap::floatBitmap(int width, int height) {
    CGRBitmap b;
    b.width = width, b.height = height;
    // Starts as transparent black. Only size and samples are set here; the format fields keep the
    // defaults of CGRBitmap. A negative size would turn huge in the casts.
    b.floatSamples.assign(std::size_t(width) * std::size_t(height) * 4, 0.0f);
    return b;
}

// The check to pass before reading pixels: pixel() indexes without bounds checks, so the sample
// array must match the stated size exactly. A 1920 by 1080 frame needs 8294400 samples, either
// floats at 128 bits per pixel or bytes at 32.
bool cgrBitmapUsable(const CGRBitmap* b) {
    if (!b) {
        CGR_LOG("bitmap = nil");
        return false;
    }
    if (b->planar) {
        CGR_LOG("planar = YES");
        return false;
    }
    if (b->samplesPerPixel != 4) {
        CGR_LOG_CODE("samplesPerPixel != 4", b->samplesPerPixel);
        return false;
    }
    // Negative sizes count as 0 here, because the cast would otherwise wrap them to huge numbers.
    const std::size_t n = std::size_t(std::max(b->width, 0)) * std::size_t(std::max(b->height, 0)) * 4;
    const bool ok = b->width > 0 && b->height > 0 &&
                    ((b->bitsPerPixel == 128 && b->floatSamples.size() == n) ||
                     (b->bitsPerPixel == 32 && b->byteSamples.size() == n));
    if (!ok) CGR_LOG("Unsupported bitmap");
    return ok;
}

const std::array<CGRColor, 24>& ComQuenlarFxCGRXriteColorCheckerPPCalibration::referenceColors() {
    // ColorChecker patch colours (sRGB, D65) in canonical order: the grey ramp on the curve patches
    // (black at 7, white at 23), the dark purple as the darkest corner at 3, and at 11 the light trap
    // that anchors the curves' dark end (the estimate reads it as black).
    static const std::array<CGRColor, 24> ref = {
        rgb8(231, 199, 31),  rgb8(115, 82, 68),   rgb8(85, 85, 85),    rgb8(94, 60, 108),
        rgb8(98, 122, 157),  rgb8(87, 108, 67),   rgb8(122, 122, 121), rgb8(52, 52, 52),
        rgb8(133, 128, 177), rgb8(214, 126, 44),  rgb8(160, 160, 160), rgb8(3, 3, 3),
        rgb8(80, 91, 166),   rgb8(193, 90, 99),   rgb8(200, 200, 200), rgb8(56, 61, 150),
        rgb8(70, 148, 73),   rgb8(175, 54, 60),   rgb8(194, 150, 130), rgb8(187, 86, 149),
        rgb8(224, 163, 46),  rgb8(8, 133, 161),   rgb8(103, 189, 170), rgb8(243, 243, 242)};
    return ref;
}

fnd::Dictionary ComQuenlarFxCGRXriteColorCheckerPPCalibration::inputImageOptions() {
    return {{"useFloatPixels", fnd::Value(true)}, {"imageClass", fnd::Value("NSBitmapImageRep")}};
}

std::string ComQuenlarFxCGRXriteColorCheckerPPCalibration::defaultUserInfo() {
    return "Please create the Xrite template by dragging the mouse across the Xrite chart from corner to corner, or "
           "click on the four corners so that the circles match the color patches. Then press 'Estimate'";
}

std::vector<CGRRect> ComQuenlarFxCGRXriteColorCheckerPPCalibration::colorPatchMasksForROIPoints(
    const std::vector<CGRPoint>& P) {
    std::vector<CGRRect> masks;
    // Corners are expected in turning order, as handleOSCEvent stores them: top left, top right,
    // bottom right, bottom left, with y up. The result is 24 squares or none.
    if (P.size() != 4) {
        CGR_LOG("4 roiPoints expected");
        return masks;
    }
    // dA is the extent along the edge from P[0] to P[1], dB the one across it, both taken between
    // edge midpoints so that a skewed outline still gives a fair length. Below 64 in either
    // direction no masks are made.
    const double dA = distance(mid(P[1], P[2]), mid(P[3], P[0]));
    const double dB = distance(mid(P[0], P[1]), mid(P[2], P[3]));
    // NaN corners fail here too.
    if (!(dA >= 64) || !(dB >= 64)) return masks;
    // The longer direction gets the six patches, the shorter the four; equal lengths count as the
    // second case.
    const int nA = dA > dB ? 6 : 4, nB = dA > dB ? 4 : 6;
    for (int a = 0; a < nA; ++a) {
        const double w = (a + 0.5) / nA;
        const CGRPoint A = lerp(P[0], P[1], w), B = lerp(P[3], P[2], w);
        const double d = distance(A, B) / (2.0 * nB);
        for (int b = 0; b < nB; ++b) {
            const CGRPoint K = lerp(A, B, (b + 0.5) / nB);
            masks.push_back(fnd::makeRect(K.x - d / 2, K.y - d / 2, d, d));
        }
    }
    return masks;
}

std::vector<std::uint8_t> ComQuenlarFxCGRXriteColorCheckerPPCalibration::maskForImage(const CGRBitmap& bm,
                                                                                     const std::vector<CGRRect>& masks) {
    // One mask serves all the patches; computeColorInImage picks out a single patch by its box.
    // Rectangles have y up but mask rows count from the top, so in a frame 100 high y = 0 is
    // written to row 99.
    std::vector<std::uint8_t> m(std::size_t(bm.width) * std::size_t(bm.height), 0);
    for (const CGRRect& r : masks) {
        const double cx = r.midX(), cy = r.midY(), rx = r.width() / 2, ry = r.height() / 2;
        // An empty or NaN rectangle would mean dividing by a zero or NaN radius below.
        if (!(rx > 0) || !(ry > 0)) continue;
        // Clipping to the frame leaves x0 above x1 for a rectangle wholly outside, and the loops
        // then do nothing.
        const int x0 = std::max(0, int(std::floor(r.minX()))), x1 = std::min(bm.width - 1, int(std::ceil(r.maxX())));
        const int y0 = std::max(0, int(std::floor(r.minY()))), y1 = std::min(bm.height - 1, int(std::ceil(r.maxY())));
        for (int y = y0; y <= y1; ++y)
            for (int x = x0; x <= x1; ++x) {
                // Tests the pixel's centre against the ellipse inscribed in the rectangle.
                const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
                if (dx * dx + dy * dy <= 1.0) m[std::size_t(bm.height - 1 - y) * std::size_t(bm.width) + std::size_t(x)] = 1;
            }
    }
    return m;
}

std::optional<CGRColor> ComQuenlarFxCGRXriteColorCheckerPPCalibration::computeColorInImage(
    const CGRBitmap& bm, const std::vector<std::uint8_t>& mask, const CGRRect& box, double* standardDeviation,
    bool* isSaturated) {
    if (!(box.width() > 0) || !(box.height() > 0)) return std::nullopt;
    // The box in whole pixels, rows counted from the top, clipped to the frame.
    const double bx = std::trunc(box.minX()), by = std::trunc(box.minY());
    const double bw = std::trunc(box.width()), bh = std::trunc(box.height());
    // Flips the box to rows from the top: in a frame 1080 high, a box at y = 100 that is 50 high
    // covers rows 930 to 979.
    const double top = bm.height - (by + bh);
    // Clamped while still double, so a box far outside the frame can't overflow the int
    // conversion.
    const int x0 = int(std::clamp(bx, 0.0, double(bm.width))), x1 = int(std::clamp(bx + bw, 0.0, double(bm.width)));
    const int y0 = int(std::clamp(top, 0.0, double(bm.height))), y1 = int(std::clamp(top + bh, 0.0, double(bm.height)));
    double sum[3] = {0, 0, 0};
    std::size_t count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            if (!mask[std::size_t(y) * std::size_t(bm.width) + std::size_t(x)]) continue;
            const CGRColor c = bm.pixel(x, y);
            sum[0] += c.red, sum[1] += c.green, sum[2] += c.blue;
            ++count;
        }
    // Reached by a box off the frame, or one so small that truncation leaves it no pixels.
    // Returning nothing avoids a division by zero.
    if (count == 0) return std::nullopt;
    const CGRColor mean = CGRColorMake(float(sum[0] / count), float(sum[1] / count), float(sum[2] / count), 1.0f);
    // Judged on the mean, not on single pixels, and one bad channel is enough. For float images
    // 0.995 and 1.4 are rejected but 1.1 is accepted; for byte images a channel must average
    // exactly 0 or 1 to be rejected.
    if (isSaturated) {
        bool s = false;
        for (float v : {mean.red, mean.green, mean.blue}) {
            if (bm.isFloat()) s = s || v <= 0 || v >= 1.3134f || (v >= 0.99f && v <= 1.0f);
            else s = s || v <= 0 || v >= 1;
        }
        *isSaturated = s;
    }
    if (standardDeviation) {
        // The square root of the mean distance to the mean colour: the patch-quality threshold of 0.2
        // is set on this measure, so it keeps its name and definition.
        double d = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (mask[std::size_t(y) * std::size_t(bm.width) + std::size_t(x)]) d += colorDistance(bm.pixel(x, y), mean);
        *standardDeviation = std::sqrt(d / double(count));
    }
    return mean;
}

// Returns 24 patches in canonical order or an empty list, never a partial set, because later code
// indexes them by fixed patch numbers.
std::vector<CGRColorPatch> ComQuenlarFxCGRXriteColorCheckerPPCalibration::colorPatchesForMasks(
    const std::vector<CGRRect>& masks, const CGRBitmap* bitmap) {
    if (masks.size() != 24) {
        CGR_LOG_CODE("24 patch masks expected", static_cast<long long>(masks.size()));
        return {};
    }
    if (!cgrBitmapUsable(bitmap)) return {};
    const std::vector<std::uint8_t> mask = maskForImage(*bitmap, masks);
    std::vector<CGRColorPatch> grid;
    for (const CGRRect& r : masks) {
        CGRColorPatch p;
        p.path = r;
        const std::optional<CGRColor> c = computeColorInImage(*bitmap, mask, r, &p.stdDev, &p.saturated);
        if (!c) continue;
        p.color = *c;
        // The deviation is a square root, so the limit of 0.2 means an average distance of 0.04
        // from the mean colour.
        p.patchOk = !p.saturated && float(p.stdDev) <= 0.2f;
        grid.push_back(p);
    }
    // A patch skipped above would shift the ones after it to wrong grid positions, so an
    // incomplete grid is given up.
    if (grid.size() != 24) {
        CGR_LOG_CODE("24 patches expected", static_cast<long long>(grid.size()));
        return {};
    }
    int darkest = -1;
    float smallest = FLT_MAX;
    // These positions cover the four ways an unmirrored chart can be turned. With lines of six, 3
    // and 20 aren't corners but hold patches 15 and 8, whose reference values of 150 and 177 are
    // still above the 108 of the dark corner patch.
    for (int pos : {23, 20, 0, 3}) {
        const float v = ComQuenlarFxCGRUtils::rgb2hsv(grid[std::size_t(pos)].color).value;
        if (v < smallest) smallest = v, darkest = pos;
    }
    // Still -1 if no value compared below FLT_MAX, as happens with NaN.
    if (darkest < 0) return {};
    std::vector<CGRColorPatch> canonical(24);
    for (int c = 0; c < 24; ++c) canonical[std::size_t(c)] = grid[std::size_t(gridIndexFor(darkest, c))];
    return canonical;
}

// Least-squares fit of a row-major matrix that takes src to dst. Each colour pair gives three
// equations for the nine unknowns, so three pairs are the minimum. There is no offset term: black
// stays black. On failure the caller's matrix is left untouched.
bool ComQuenlarFxCGRXriteColorCheckerPPCalibration::colorTransformWithSrcColors(const CGRColor* src, const CGRColor* dst,
                                                                              std::size_t count, double matrix[9]) {
    if (!src || !dst || !matrix || count < 3) return false;
    const auto rows = static_cast<alglib::ae_int_t>(3 * count);
    alglib::real_2d_array a;
    alglib::real_1d_array b, x;
    a.setlength(rows, 9);
    b.setlength(rows);
    for (alglib::ae_int_t i = 0; i < rows; ++i)
        for (int j = 0; j < 9; ++j) a[i][j] = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const double s[3] = {src[k].red, src[k].green, src[k].blue}, t[3] = {dst[k].red, dst[k].green, dst[k].blue};
        for (int r = 0; r < 3; ++r) {
            const auto row = static_cast<alglib::ae_int_t>(3 * k + std::size_t(r));
            // Each output channel has its own three unknowns: for pair k = 2 and green (r = 1),
            // row 7 fills columns 3 to 5 and the other six stay 0.
            for (int j = 0; j < 3; ++j) a[row][3 * r + j] = s[j];
            b[row] = t[r];
        }
    }
    alglib::ae_int_t info = 0;
    alglib::densesolverlsreport rep;
    // ALGLIB reports bad arguments by throwing; catching it here turns that into an ordinary false
    // for the estimate.
    try {
        alglib::rmatrixsolvels(a, rows, 9, b, 0.0, info, rep, x);
    } catch (const alglib::ap_error& e) {
        CGR_LOG("Exception: '" + std::string(e.msg) + "'");
        return false;
    }
    if (info != 1 || x.length() != 9) {
        CGR_LOG_CODE("rmatrixsolvels failed", static_cast<long long>(info));
        return false;
    }
    for (int j = 0; j < 9; ++j) matrix[j] = x[j];
    return true;
}

std::vector<CGRPoint> ComQuenlarFxCGRXriteColorCheckerPPCalibration::roiPoints() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Returned as a copy, so a caller can go on reading it after the lock is released.
    return roiPoints_;
}

void ComQuenlarFxCGRXriteColorCheckerPPCalibration::setRoiPoints(std::vector<CGRPoint> points) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // Replaces only the corners. Patches, curves and status still describe the previous ones until
    // they are computed again.
    roiPoints_ = std::move(points);
}

std::vector<CGRColorPatch> ComQuenlarFxCGRXriteColorCheckerPPCalibration::colorPatches() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return colorPatches_;
}

// With other than four corners this returns early and keeps the old patches. Past that point the
// old set is gone, and a null image or a failed measurement leaves it empty.
bool ComQuenlarFxCGRXriteColorCheckerPPCalibration::updateColorPatchesWithImage(const CGRBitmap* bitmap) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (roiPoints_.size() != 4) return false;
    std::vector<CGRPoint> corners = roiPoints_;
    // Corners placed the other way round (counter-clockwise) are read in the template's own turning
    // sense, so the canonical order does not come out mirrored.
    if (signedArea(corners) > 0) corners = {corners[0], corners[3], corners[2], corners[1]};
    const std::vector<CGRRect> masks = colorPatchMasksForROIPoints(corners);
    colorPatches_.clear();
    if (bitmap && masks.size() == 24) colorPatches_ = colorPatchesForMasks(masks, bitmap);
    return colorPatches_.size() == 24;
}

bool ComQuenlarFxCGRXriteColorCheckerPPCalibration::fail(const std::string& status) {
    // Without curves transformCGRColor leaves colours unchanged, so a failed estimate can't go on
    // applying an earlier correction. It returns false so that callers can report and leave in one
    // statement.
    red_.reset(), green_.reset(), blue_.reset();
    statusString_ = status;
    return false;
}

bool ComQuenlarFxCGRXriteColorCheckerPPCalibration::matchColorsWithImage(const CGRBitmap* bitmap, const CGRColorSpace& space) {
    // Option held as the estimate starts: log every step and plot the curves.
    const bool diagnostics = (NSEvent::currentModifierFlags() & NSEventModifierFlagOption) != 0;
    // Cleared first and set again only at the very end, so the early returns leave it false. If
    // the patches can't be measured, earlier curves and status stay in place.
    calibrationSuccessful_ = false;
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!updateColorPatchesWithImage(bitmap)) return false;
    const std::array<CGRColor, 24>& ref = referenceColors();
    // From here on the flag marks the patches that feed the curves. It is worked out again by the
    // scoring at the end, so after a failure it shows which ones were used.
    for (auto& p : colorPatches_) p.patchOk = false;
    if (diagnostics) {
        CGR_LOG("XRite Color Space: " + space);
        for (std::size_t i = 0; i < colorPatches_.size(); ++i) {
            const CGRColorPatch& p = colorPatches_[i];
            CGR_LOG(cgr::format("XRite: %ld: %f, %f, %f, %d, %f", long(i), p.color.red, p.color.green, p.color.blue,
                                int(p.saturated), p.stdDev));
        }
    }

    // One list per channel, x the filmed value and y the reference. The three get and lose points
    // together and so stay equal in length.
    std::vector<CGRPoint> pts[3];
    // Starting at white gives patch 11 something to compare with even if the patches before it
    // were saturated.
    CGRColor last = CGRColorMake(1, 1, 1, 1);
    bool anySaturated = false;
    for (int i = 8; i >= 0; --i) {
        const int c = kCurvePatches[i];
        CGRColorPatch& patch = colorPatches_[std::size_t(c)];
        if (patch.saturated) {
            anySaturated = true;
            continue;
        }
        CGRColor filmed = patch.color;
        if (c == 11) {
            const double y = luma(filmed);
            const double dr = double(last.red) - filmed.red, dg = double(last.green) - filmed.green,
                         db = double(last.blue) - filmed.blue;
            if (y <= 0.02 && dr >= 0.002 && dg == 0 && db == 0) {
            } else if (last.red > 0.002f && last.green > 0.002f && last.blue > 0.002f) {
                // Pins the dark end at filmed 0 against a reference of 3/255, about 0.012. The
                // previous patch must be above 0.002 in all three channels, or the two points
                // would nearly share an x.
                filmed = CGRColorMake(0, 0, 0, 1);
            } else {
                // With no usable distance from the previous point, patch 11 is left out and the
                // curves begin at the next one.
                continue;
            }
        }
        if (diagnostics)
            CGR_LOG(cgr::format("diff: %d, %f, %f, %f", c, double(last.red) - filmed.red, double(last.green) - filmed.green,
                                double(last.blue) - filmed.blue));
        const CGRColor r = ref[std::size_t(c)];
        // The loop runs backwards, so inserting at the front leaves the points in the order of
        // kCurvePatches.
        pts[0].insert(pts[0].begin(), CGRPoint{filmed.red, r.red});
        pts[1].insert(pts[1].begin(), CGRPoint{filmed.green, r.green});
        pts[2].insert(pts[2].begin(), CGRPoint{filmed.blue, r.blue});
        patch.patchOk = true;
        last = filmed;
    }
    // If the last two points lie closer than 0.05 in one channel, say 0.90 and 0.93, the last is
    // dropped from all three lists. Dropping it in one list only would break their equal length.
    if (pts[0].size() >= 2) {
        bool close = false;
        for (auto& l : pts) close = close || l[l.size() - 1].x - l[l.size() - 2].x < 0.05;
        if (close)
            for (auto& l : pts) l.pop_back();
    }
    if (diagnostics)
        for (std::size_t i = 0; i < pts[0].size(); ++i)
            CGR_LOG(cgr::format("r: %f, %f, g: %f, %f, b: %f, %f", pts[0][i].x, pts[0][i].y, pts[1][i].x, pts[1][i].y,
                                pts[2][i].x, pts[2][i].y));
    // Of at most nine points six must remain; once the top one has been dropped, only two more may
    // be missing.
    for (auto& l : pts)
        if (l.size() < 6)
            return fail("Calibration failed, too few valid color patches found. Please pick another frame and try again.");

    const std::string inconsistent =
        "Calibration failed, inconsistent color chart value. Please pick another frame and try again.";
    const std::string empty;
    std::shared_ptr<ComQuenlarFxCGRArrayCurveInterpolatorSource> sources[3];
    ComQuenlarFxCGRCurveCatmullRomInterpolator interp[3];
    for (int k = 0; k < 3; ++k) {
        sources[k] = ComQuenlarFxCGRArrayCurveInterpolatorSource::initWithArray(&pts[k], &empty);
        if (!sources[k]) return fail(inconsistent);
        interp[k].setOptions(fnd::Value(0));
        // The interpolator is given a bare pointer, so the sources array has to own the object.
        // Declared before interp, it is also destroyed after it.
        interp[k].setSource(sources[k].get());
    }
    std::shared_ptr<ComQuenlarFxCGRFlattenedCurveData> tables[3];
    for (int k = 0; k < 3; ++k) {
        // The interpolators end with this function; the tables live on in the object, and
        // transformCGRColor, copy and the coder work from them.
        tables[k] = ComQuenlarFxCGRFlattenedCurveData::initWithCurveInterpolator(&interp[k], -1.0, 2.0, 1024);
        if (!tables[k] || !tables[k]->isValid()) return fail(inconsistent);
    }
    red_ = tables[0], green_ = tables[1], blue_ = tables[2];

    std::vector<CGRColor> src, dst;
    // The start and finish calls bracket the direct valueAtX reads below, the plot included.
    for (int k = 0; k < 3; ++k)
        if (!interp[k].start()) return fail(inconsistent);
    if (diagnostics) {
        ComQuenlarFxCGRCurveInterpolator* const started[3] = {&interp[0], &interp[1], &interp[2]};
        writeDiagnosticsPlot(started, pts);
    }
    // The matrix is fitted to colours that have already passed through the curves, the same input
    // it gets in transformCGRColor. src and dst grow together, so equal indices mean the same
    // patch.
    for (int c : kMatrixPatches) {
        const CGRColorPatch& p = colorPatches_[std::size_t(c)];
        if (p.saturated) continue;
        src.push_back(CGRColorMake(float(interp[0].valueAtX(p.color.red)), float(interp[1].valueAtX(p.color.green)),
                                   float(interp[2].valueAtX(p.color.blue)), 1.0f));
        dst.push_back(ref[std::size_t(c)]);
    }
    for (auto& i : interp) i.finish();
    double m[9];
    if (!colorTransformWithSrcColors(src.data(), dst.data(), src.size(), m))
        return fail("Calibration failed, could not match colors. Please pick another frame and try again.");
    // Stored only after a successful fit. After a failure the older matrix remains but has no
    // effect, since the curves are gone.
    std::copy(m, m + 9, matrix_.begin());

    for (int c = 0; c < 24; ++c) {
        CGRColorPatch& p = colorPatches_[std::size_t(c)];
        if (p.saturated) {
            p.patchOk = false;
            continue;
        }
        p.refDiff = colorDistance(p.color, ref[std::size_t(c)]);
        CGRColor corrected = p.color;
        // An x of 1 makes the brightness factor exactly 1, so the ratio from an earlier estimate,
        // replaced only further down, doesn't affect the scores.
        transformCGRColor(&corrected, 1, 1.0);
        p.refCorrectDiff = colorDistance(corrected, ref[std::size_t(c)]);
        // The limit is on the combined distance: an error of 0.06 in each channel gives 0.104 and
        // passes, 0.07 gives 0.121 and doesn't. Patch 11 is exempt once it is unsaturated.
        p.patchOk = c == 11 || !(*p.refCorrectDiff > 0.12f);
    }
    const double refLuma = luma(ref[23]);
    // Compares the filmed and reference luma of patch 23: filmed at half the reference, the ratio
    // is 0.5.
    autoBrightnessRatio_ = refLuma > 0 ? luma(colorPatches_[23].color) / refLuma : 1.0;
    calibrationSuccessful_ = true;
    // Only the curve patches count here; a saturated patch outside that list doesn't change the
    // message. The estimate succeeds with either text.
    statusString_ = anySaturated ? "Calibration performed. Partly inconsistent / low quality color chart values.\n"
                                   "Please pick another frame and try again."
                                 : "Calibration performed successfully.";
    return true;
}

void ComQuenlarFxCGRXriteColorCheckerPPCalibration::transformCGRColor(CGRColor* colors, std::size_t count,
                                                                     double x) const {
    if (!red_ || !green_ || !blue_) return;
    // Blends between the filmed brightness at x = 0 and the reference brightness at x = 1. With a
    // ratio of 0.5, x = 0 gives 0.5, x = 0.5 gives 0.75 and x = 1 gives 1. The factor is folded
    // into the matrix once, ahead of the loop.
    const double f = (1.0 - x) * autoBrightnessRatio_ + x;
    double m[9];
    for (int j = 0; j < 9; ++j) m[j] = f * matrix_[std::size_t(j)];
    for (std::size_t i = 0; i < count; ++i) {
        CGRColor& c = colors[i];
        // The three curve values are read before the first channel is overwritten, because each
        // output mixes all of them. Results aren't clamped, and alpha stays as it was.
        const double r = red_->valueAtX(c.red), g = green_->valueAtX(c.green), b = blue_->valueAtX(c.blue);
        c.red = float(m[0] * r + m[1] * g + m[2] * b);
        c.green = float(m[3] * r + m[4] * g + m[5] * b);
        c.blue = float(m[6] * r + m[7] * g + m[8] * b);
    }
}

std::string ComQuenlarFxCGRXriteColorCheckerPPCalibration::userInfo() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    // A status from an estimate takes precedence, then the hint for corners already placed, and
    // last the general instructions.
    if (statusString_) return *statusString_;
    if (!roiPoints_.empty()) return "Press 'Estimate' to perform calibration.";
    return defaultUserInfo();
}

std::shared_ptr<fnd::Object> ComQuenlarFxCGRXriteColorCheckerPPCalibration::copy() const {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto c = std::make_shared<ComQuenlarFxCGRXriteColorCheckerPPCalibration>();
    c->roiPoints_ = roiPoints_;
    c->colorPatches_ = colorPatches_;
    // The curve tables are duplicated through their own copy(), so the two calibrations don't
    // share them; an absent curve stays absent.
    auto dup = [](const std::shared_ptr<ComQuenlarFxCGRFlattenedCurveData>& t) {
        return t ? std::static_pointer_cast<ComQuenlarFxCGRFlattenedCurveData>(t->copy()) : nullptr;
    };
    c->red_ = dup(red_), c->green_ = dup(green_), c->blue_ = dup(blue_);
    c->matrix_ = matrix_;
    c->autoBrightnessRatio_ = autoBrightnessRatio_;
    c->calibrationSuccessful_ = calibrationSuccessful_;
    c->roiDragMode = roiDragMode;
    c->lastDragPoint = lastDragPoint;
    c->addedCornerPoints = addedCornerPoints;
    c->statusString_ = statusString_;
    return c;
}

// Empty lists, absent curves and an absent status are left out, and initWithCoder reads the
// missing keys as empty. The state of a drag in progress isn't stored.
void ComQuenlarFxCGRXriteColorCheckerPPCalibration::encodeWithCoder(fnd::Coder& coder) const {
    CGR_REQUIRE_KEYED(coder);
    std::lock_guard<std::recursive_mutex> g(lock_);
    coder.encodeBool(calibrationSuccessful_, "calibrationSuccessful");
    if (!roiPoints_.empty()) {
        fnd::Array a;
        for (const CGRPoint& p : roiPoints_) a.push_back(fnd::Value(fnd::Array{fnd::Value(p.x), fnd::Value(p.y)}));
        coder.encodeObject(fnd::Value(a), "roiPoints");
    }
    if (!colorPatches_.empty()) {
        fnd::Array a;
        for (const CGRColorPatch& p : colorPatches_) a.push_back(patchValue(p));
        coder.encodeObject(fnd::Value(a), "colorPatches");
    }
    if (red_) coder.encodeObject(fnd::Value(red_), "redCorrectCurve");
    if (green_) coder.encodeObject(fnd::Value(green_), "greenCorrectCurve");
    if (blue_) coder.encodeObject(fnd::Value(blue_), "blueCorrectCurve");
    // Written as 72 raw bytes, nine doubles row by row; the decoder accepts exactly that length.
    coder.encodeBytes(matrix_.data(), sizeof(double) * 9, "correctionColorMatrix");
    coder.encodeDouble(autoBrightnessRatio_, "autoBrightnessRatio");
    if (statusString_) coder.encodeObject(fnd::Value(*statusString_), "statusString");
}

void ComQuenlarFxCGRXriteColorCheckerPPCalibration::initWithCoder(fnd::Coder& coder) {
    CGR_REQUIRE_KEYED(coder);
    calibrationSuccessful_ = coder.decodeBoolForKey("calibrationSuccessful");
    roiPoints_.clear();
    const fnd::Value roi = coder.decodeObjectForKey("roiPoints");
    if (const fnd::Array* a = roi.array())
        for (const fnd::Value& v : *a)
            if (const fnd::Array* p = v.array(); p && p->size() == 2)
                roiPoints_.push_back({(*p)[0].doubleValue(), (*p)[1].doubleValue()});
    colorPatches_.clear();
    const fnd::Value patches = coder.decodeObjectForKey("colorPatches");
    if (const fnd::Array* a = patches.array())
        for (const fnd::Value& v : *a)
            if (auto p = patchFrom(v)) colorPatches_.push_back(*p);
    // Anything but a full set of 24 patches is no patch set.
    if (colorPatches_.size() != 24) colorPatches_.clear();
    auto curve = [&](const char* key) {
        return coder.decodeObjectForKey(key).objectAs<ComQuenlarFxCGRFlattenedCurveData>();
    };
    red_ = curve("redCorrectCurve"), green_ = curve("greenCorrectCurve"), blue_ = curve("blueCorrectCurve");
    const fnd::Data m = coder.decodeBytesForKey("correctionColorMatrix");
    const bool matrixOk = m.size() == sizeof(double) * 9;
    if (matrixOk) std::memcpy(matrix_.data(), m.data(), m.size());
    // A matrix of the wrong size would turn every colour black and a missing ratio would darken it:
    // such a calibration keeps no correction, and a missing ratio reads as 1.
    if (!matrixOk) red_.reset(), green_.reset(), blue_.reset(), matrix_ = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    autoBrightnessRatio_ = coder.containsValueForKey("autoBrightnessRatio") ? coder.decodeDoubleForKey("autoBrightnessRatio") : 1.0;
    // The ratio scales the whole matrix in transformCGRColor, so zero, negative or non-finite
    // values are replaced by the neutral 1.
    if (!std::isfinite(autoBrightnessRatio_) || autoBrightnessRatio_ <= 0) autoBrightnessRatio_ = 1.0;
    const fnd::Value s = coder.decodeObjectForKey("statusString");
    statusString_ = s.isString() ? std::optional<std::string>(s.stringValue()) : std::nullopt;
    // Runs last because the curves may have been dropped above; a stored success flag means
    // nothing without them.
    if (!hasCorrectionCurves()) calibrationSuccessful_ = false;
}

// Gives 3 to 6 for grabbing corner 0 to 3, 2 for a point inside the outline, and 1 for starting a
// new rectangle. The comparison is made in view coordinates, so the grab radius, 16 at a backing
// scale of 2, doesn't change with the image's zoom. Corners are tested first, so they win over the
// interior.
std::int64_t ComQuenlarFxCGRXriteColorCheckerPPCalibration::dragModeWithPoints(const std::vector<CGRPoint>& corners,
                                                                              const CGRChartOSCEvent& event) {
    const CGRPoint pointer = event.toView(event.location);
    std::vector<CGRPoint> view;
    for (const CGRPoint& c : corners) view.push_back(event.toView(c));
    for (std::size_t i = 0; i < view.size() && i < 4; ++i)
        if (distance(view[i], pointer) < 8.0 * event.backingScale) return 3 + std::int64_t(i);
    // Fewer than three points enclose nothing.
    if (view.size() < 3) return 1;
    // Even-odd test against the closed corner polygon.
    bool inside = false;
    // j trails i by one and starts at the last corner, which closes the outline.
    for (std::size_t i = 0, j = view.size() - 1; i < view.size(); j = i++) {
        const CGRPoint& a = view[i];
        const CGRPoint& b = view[j];
        if ((a.y > pointer.y) != (b.y > pointer.y) && pointer.x < (b.x - a.x) * (pointer.y - a.y) / (b.y - a.y) + a.x)
            inside = !inside;
    }
    return inside ? 2 : 1;
}

// roiDragMode carries a gesture from event to event: 0 idle, 1 drawing a rectangle, 2 moving the
// outline, 3 to 6 moving one corner, 7 collecting single clicks. Event type 1 begins a gesture, 6
// moves it, 2 ends it, and 10 can cancel the clicks.
bool ComQuenlarFxCGRXriteColorCheckerPPCalibration::handleOSCEvent(const CGRChartOSCEvent& event) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    const CGRPoint p = event.location;
    const double tolerance = 4.0 * event.backingScale;
    switch (event.type) {
        case 1:
            // Mode 7 must outlast the press, or the second to fourth clicks would be read as new
            // grabs.
            if (roiDragMode == 0) {
                roiDragMode = dragModeWithPoints(roiPoints_, event);
                startDragPoint = p;
            }
            lastDragPoint = p;
            return false;
        case 6: {
            bool used = true;
            const double dx = p.x - lastDragPoint.x, dy = p.y - lastDragPoint.y;
            // The mode gives the corner's index, so 5 means corner 2. The size check covers a list
            // with fewer than four corners.
            if (roiDragMode >= 3 && roiDragMode <= 6 && std::size_t(roiDragMode - 3) < roiPoints_.size()) {
                CGRPoint& c = roiPoints_[std::size_t(roiDragMode - 3)];
                c.x += dx, c.y += dy;
            } else if (roiDragMode == 2) {
                for (CGRPoint& c : roiPoints_) c.x += dx, c.y += dy;
            } else if (roiDragMode == 1) {
                const double x0 = std::min(startDragPoint.x, p.x), x1 = std::max(startDragPoint.x, p.x);
                const double y0 = std::min(startDragPoint.y, p.y), y1 = std::max(startDragPoint.y, p.y);
                // Sorting the coordinates makes the drag direction irrelevant. The corners run
                // clockwise from the top left, so signedArea is negative and the patch update
                // keeps their order.
                roiPoints_ = {{x0, y1}, {x1, y1}, {x1, y0}, {x0, y0}};
            } else {
                used = false;
            }
            // Movement is added step by step from the last position, so this must follow each drag
            // event or the next step would count twice.
            lastDragPoint = p;
            return used;
        }
        case 2: {
            // A press that ended within the tolerance of its start was a click, not a rectangle,
            // and becomes the first of four corner clicks.
            if (roiDragMode == 1 && distance(p, startDragPoint) <= tolerance) roiDragMode = 7;
            if (roiDragMode != 7) {
                roiDragMode = 0;
                return true;
            }
            if (distance(p, lastDragPoint) > tolerance) return true;
            if (!addedCornerPoints) addedCornerPoints.emplace();
            addedCornerPoints->push_back(p);
            // Mode 7 stays on until the fourth click arrives.
            if (addedCornerPoints->size() < 4) return true;
            const std::vector<CGRPoint> clicked = *addedCornerPoints;
            double cx = 0, cy = 0;
            for (const CGRPoint& c : clicked) cx += c.x / 4, cy += c.y / 4;
            std::vector<std::pair<float, CGRPoint>> byAngle;
            // With x passed first, the angle starts at up and grows clockwise. Around the centre
            // of a square the corners sort as bottom left at -135 degrees, top left at -45, top
            // right at 45 and bottom right at 135, so taking 1, 2, 3, 0 below gives the template's
            // order whatever the click order.
            for (const CGRPoint& c : clicked) byAngle.push_back({std::atan2(float(c.x - cx), float(c.y - cy)), c});
            std::sort(byAngle.begin(), byAngle.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            bool distinct = true;
            // Two clicks at the same angle have no defined order, so the set is logged and thrown
            // away, and the previous corners stay.
            for (std::size_t i = 1; i < byAngle.size(); ++i) distinct = distinct && byAngle[i].first != byAngle[i - 1].first;
            if (distinct) {
                roiPoints_ = {byAngle[1].second, byAngle[2].second, byAngle[3].second, byAngle[0].second};
            } else {
                std::string text = "invalid points: (";
                for (const CGRPoint& c : clicked) text += " {" + std::to_string(c.x) + ", " + std::to_string(c.y) + "}";
                CGR_LOG(text + " )");
            }
            addedCornerPoints.reset();
            roiDragMode = 0;
            return true;
        }
        case 10:
            // Drops the clicks gathered so far; the corners in use aren't touched. Outside mode 7
            // the key is left unhandled.
            if (roiDragMode == 7 && (event.keyCode == 27 || event.keyCode == 46)) {
                addedCornerPoints.reset();
                roiDragMode = 0;
                return true;
            }
            return false;
        default:
            return false;
    }
}
