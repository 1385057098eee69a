// Colour-model conversions and the other stateless helpers every grading adjustment uses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "foundation/value.h"
#include "grading/CGRColor.h"

class NSAppearance;
class NSBitmapImageRep;
class NSColor;
class NSColorSpace;
class NSImage;

class ComQuenlarFxCGRUtils {
public:
    // Hue is a fraction of a full turn. All conversions compute in double and round each result to float;
    // none clamps. Alpha passes through.
    static CGRColor rgb2hsl(CGRColor c);
    static CGRColor hsl2rgb(CGRColor c);  // hue outside [0, 1) is not wrapped: logs and gives grey
    static CGRColor rgb2hsv(CGRColor c);
    static CGRColor hsv2rgb(CGRColor c);  // hue is wrapped
    static CGRColor rgb2yiq(CGRColor c);
    static CGRColor yiq2rgb(CGRColor c);
    static CGRColor rgb2yuv(CGRColor c);  // BT.709 weights
    static CGRColor yuv2rgb(CGRColor c);

    // The blackbody colour of a temperature in kelvin, as sRGB components; none outside 1000 K … 20000 K.
    static std::optional<CGRColor> rgbColorForTemperature(double kelvin);
    // Row n of the 10° blackbody table: {kelvin, red, green, blue}; n in 0 … 190.
    static constexpr int kTemperatureRowCount = 191;
    static const int (&temperatureRow(int n))[4];

    static float distanceBetweenColor(CGRColor a, CGRColor b);  // alpha ignored
    // Both colours read in the space; −1 (logged "color1 = nil" / "color2 = nil") for a missing one.
    static float distanceBetweenColor(const CGRColorObject* a, const CGRColorObject* b,
                                      const std::optional<CGRColorSpace>& space);
    // A colour object's components as a CGRColor; other than 3 or 4 components gives (0, 0, 0, 1) and
    // logs "Unsupported number of components".
    static CGRColor cgrColorWithColorSpace(const CGRColorObject& color, const std::optional<CGRColorSpace>& space);
    // 256 colours hsv2rgb(i / 256, 1, 1) with the alpha, in the space (generic RGB when none).
    static std::vector<CGRColorObject> colorSpectrumGradientWithColorSpace(const std::optional<CGRColorSpace>& space,
                                                                          double alpha);
    static CGRColor mixColor(CGRColor a, CGRColor b, double mix);  // all four components, in double

    static CGRPoint mapPoint(CGRPoint p, CGRRect from, CGRRect to);
    static CGRRect mapRect(CGRRect r, CGRRect from, CGRRect to);

    // Samples a closed cubic parametric spline through the points at t = j / n; none unless n > 0 and
    // there are more than two points. On an ALGLIB failure the samples made so far are returned.
    static std::optional<std::vector<CGRPoint>> interpolate2DSplineCubicPeriodic(const std::vector<CGRPoint>& points,
                                                                               long sampleCount);

    // The hue/saturation wheel as N×N non-premultiplied RGBA bytes, row 0 at the top; none for N < 1.
    static std::optional<std::vector<std::uint8_t>> colorWheelWithSize(int n, float value);

    // Interface images and colours (main thread). The wheel as a bitmap of N×N 8-bit RGBA samples,
    // not premultiplied, retagged with the space when one is given; none when it cannot be made.
    static std::shared_ptr<NSBitmapImageRep> colorWheelWithSize(int n, float value,
                                                                const std::shared_ptr<NSColorSpace>& space);
    // The ring of the bars-and-wheel control: the wheel cut out inside innerRadius pixels.
    static std::shared_ptr<NSBitmapImageRep> colorWheelWithSize(int n, float value,
                                                                const std::shared_ptr<NSColorSpace>& space,
                                                                double innerRadius);
    // N×N: the wheel at value 0.6 in generic RGB; none when the wheel cannot be made.
    static std::shared_ptr<NSImage> colorWheelIconWithSize(int n);
    // Translucent colour bars S high: (light grey,) red, green, blue.
    static std::shared_ptr<NSImage> rgbBarsIconWithSize(int s, bool hasLuma);
    static std::shared_ptr<NSImage> resetButtonIcon();  // drawn once and kept
    static std::shared_ptr<NSImage> alertIcon();        // drawn once and kept
    static std::shared_ptr<NSImage> compareBufferIcon(int buffer, bool hasBuffer);
    static std::shared_ptr<NSAppearance> appearance();
    static std::shared_ptr<NSColor> panelBoundsLineColor();
    // A colour object of the four components in the space (generic RGB when none).
    static std::shared_ptr<NSColor> colorWithCGRColor(CGRColor c, const std::optional<CGRColorSpace>& space);
    // The platform colour space a grading colour space names (generic RGB unless sRGB).
    static std::shared_ptr<NSColorSpace> colorSpaceNamed(const std::optional<CGRColorSpace>& space);

    // Positions (first match by equality) of the objects inside the array; absent objects are skipped.
    template <class T>
    static std::vector<std::size_t> indexesOfObjects(const std::vector<T>& array, const std::vector<T>& objects);
};

// A CGRColor carried inside values and collections, with the type string "[4f]".
// A colour boxed as the platform boxes it: an archivable value of type "[4f]".
fnd::Value valueWithCGRColor(CGRColor c);
// The colour when the value boxes one with type "[4f]", else all four components 0.
CGRColor cgrColorValue(const fnd::Value& v);

// The grading engine's Lab: the linear-sRGB → XYZ matrix applied to the components as they are, with no
// division by the reference white, normalised to (L*/100, a*/200 + 0.5, b*/200 + 0.5). Stored Lab curves
// are defined in these coordinates, so the definition must not change.
CGRColor rgb2Lab(CGRColor c);
CGRColor Lab2rgb(CGRColor c);

template <class T>
std::vector<std::size_t> ComQuenlarFxCGRUtils::indexesOfObjects(const std::vector<T>& array,
                                                                const std::vector<T>& objects) {
    std::vector<std::size_t> out;
    for (const auto& o : objects) {
        for (std::size_t i = 0; i < array.size(); ++i) {
            if (array[i] == o) {
                bool seen = false;
                for (auto k : out) seen = seen || k == i;
                if (!seen) out.push_back(i);
                break;
            }
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}
