/*
 * Supplies the colour and geometry arithmetic for the grading plugin: conversions between RGB and
 * other colour models, temperature lookup, colour distance and mixing, rectangle mapping, a closed
 * spline and a colour wheel bitmap. Conversions take and return a CGRColor by value, compute in
 * double and narrow to float at the end, carrying alpha through unchanged. The hue conversions
 * share hueOf and sectorOf, and both the spectrum and the wheel are built on hsv2rgb. Input that
 * cannot be handled is mostly logged and answered with an empty optional, a sentinel or a plain
 * colour.
 */
#include "grading/CGRUtils.h"

#include <libalglib/interpolation.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "foundation/boxed_value.h"
#include "grading/CGRLog.h"

namespace {

// Rows run from 1000 to 20000 in steps of 100, with the temperature first and then the red, green
// and blue that rgbColorForTemperature reads. That lookup computes the row from the position
// alone, so rows must stay evenly spaced and in order.
const int kTemperatureTable[ComQuenlarFxCGRUtils::kTemperatureRowCount][4] = {
{1000,255,56,0}, {1100,255,71,0}, {1200,255,83,0}, {1300,255,93,0}, {1400,255,101,0}, {1500,255,109,0},
{1600,255,115,0}, {1700,255,121,0}, {1800,255,126,0}, {1900,255,131,0}, {2000,255,137,18}, {2100,255,142,33},
{2200,255,147,44}, {2300,255,152,54}, {2400,255,157,63}, {2500,255,161,72}, {2600,255,165,79},
{2700,255,169,87}, {2800,255,173,94}, {2900,255,177,101}, {3000,255,180,107}, {3100,255,184,114},
{3200,255,187,120}, {3300,255,190,126}, {3400,255,193,132}, {3500,255,196,137}, {3600,255,199,143},
{3700,255,201,148}, {3800,255,204,153}, {3900,255,206,159}, {4000,255,209,163}, {4100,255,211,168},
{4200,255,213,173}, {4300,255,215,177}, {4400,255,217,182}, {4500,255,219,186}, {4600,255,221,190},
{4700,255,223,194}, {4800,255,225,198}, {4900,255,227,202}, {5000,255,228,206}, {5100,255,230,210},
{5200,255,232,213}, {5300,255,233,217}, {5400,255,235,220}, {5500,255,236,224}, {5600,255,238,227},
{5700,255,239,230}, {5800,255,240,233}, {5900,255,242,236}, {6000,255,243,239}, {6100,255,244,242},
{6200,255,245,245}, {6300,255,246,248}, {6400,255,248,251}, {6500,255,249,253}, {6600,254,249,255},
{6700,252,247,255}, {6800,249,246,255}, {6900,247,245,255}, {7000,245,243,255}, {7100,243,242,255},
{7200,240,241,255}, {7300,239,240,255}, {7400,237,239,255}, {7500,235,238,255}, {7600,233,237,255},
{7700,231,236,255}, {7800,230,235,255}, {7900,228,234,255}, {8000,227,233,255}, {8100,225,232,255},
{8200,224,231,255}, {8300,222,230,255}, {8400,221,230,255}, {8500,220,229,255}, {8600,218,228,255},
{8700,217,227,255}, {8800,216,227,255}, {8900,215,226,255}, {9000,214,225,255}, {9100,212,225,255},
{9200,211,224,255}, {9300,210,223,255}, {9400,209,223,255}, {9500,208,222,255}, {9600,207,221,255},
{9700,207,221,255}, {9800,206,220,255}, {9900,205,220,255}, {10000,204,219,255}, {10100,203,219,255},
{10200,202,218,255}, {10300,201,218,255}, {10400,201,217,255}, {10500,200,217,255}, {10600,199,216,255},
{10700,199,216,255}, {10800,198,216,255}, {10900,197,215,255}, {11000,196,215,255}, {11100,196,214,255},
{11200,195,214,255}, {11300,195,214,255}, {11400,194,213,255}, {11500,193,213,255}, {11600,193,212,255},
{11700,192,212,255}, {11800,192,212,255}, {11900,191,211,255}, {12000,191,211,255}, {12100,190,211,255},
{12200,190,210,255}, {12300,189,210,255}, {12400,189,210,255}, {12500,188,210,255}, {12600,188,209,255},
{12700,187,209,255}, {12800,187,209,255}, {12900,186,208,255}, {13000,186,208,255}, {13100,185,208,255},
{13200,185,208,255}, {13300,185,207,255}, {13400,184,207,255}, {13500,184,207,255}, {13600,183,207,255},
{13700,183,206,255}, {13800,183,206,255}, {13900,182,206,255}, {14000,182,206,255}, {14100,182,205,255},
{14200,181,205,255}, {14300,181,205,255}, {14400,181,205,255}, {14500,180,205,255}, {14600,180,204,255},
{14700,180,204,255}, {14800,179,204,255}, {14900,179,204,255}, {15000,179,204,255}, {15100,178,203,255},
{15200,178,203,255}, {15300,178,203,255}, {15400,178,203,255}, {15500,177,203,255}, {15600,177,202,255},
{15700,177,202,255}, {15800,177,202,255}, {15900,176,202,255}, {16000,176,202,255}, {16100,176,202,255},
{16200,175,201,255}, {16300,175,201,255}, {16400,175,201,255}, {16500,175,201,255}, {16600,175,201,255},
{16700,174,201,255}, {16800,174,201,255}, {16900,174,200,255}, {17000,174,200,255}, {17100,173,200,255},
{17200,173,200,255}, {17300,173,200,255}, {17400,173,200,255}, {17500,173,200,255}, {17600,172,199,255},
{17700,172,199,255}, {17800,172,199,255}, {17900,172,199,255}, {18000,172,199,255}, {18100,171,199,255},
{18200,171,199,255}, {18300,171,199,255}, {18400,171,198,255}, {18500,171,198,255}, {18600,170,198,255},
{18700,170,198,255}, {18800,170,198,255}, {18900,170,198,255}, {19000,170,198,255}, {19100,170,198,255},
{19200,169,198,255}, {19300,169,197,255}, {19400,169,197,255}, {19500,169,197,255}, {19600,169,197,255},
{19700,169,197,255}, {19800,169,197,255}, {19900,168,197,255}, {20000,168,197,255}
};

inline CGRColor make(double a, double b, double c, float alpha) {
    return CGRColorMake(static_cast<float>(a), static_cast<float>(b), static_cast<float>(c), alpha);
}

// Hue sector shared by the HSL and HSV conversions: the first channel equal to the maximum wins.
double hueOf(double r, double g, double b, double max, double d) {
    // Callers must pass a non-zero d. Comparing with == is exact here because max is a copy of one
    // of the channels.
    double h;
    if (r == max) {
        h = (g - b) / d;
    } else if (g == max) {
        h = (b - r) / d + 2.0;
    } else {
        h = (r - g) / d + 4.0;
    }
    h /= 6.0;
    // When red is largest and blue exceeds green the hue comes out negative: (1, 0, 0.5) gives
    // -0.5 / 6 = -0.083, which wraps to 0.917.
    if (h < 0.0) h += 1.0;
    return h;
}

// Sector number of a hue times six; -1 where floor() gives no sector (not finite, out of range).
int sectorOf(double h6) {
    const double s = std::floor(h6);
    // NaN fails both comparisons, so the cast only sees values from 0 to 5.
    return (s >= 0.0 && s < 6.0) ? static_cast<int>(s) : -1;
}

}  // namespace

std::optional<CGRColor> CGRColorObject::cgrColor() const {
    // Three components carry no alpha and are taken as opaque; counts other than three or four
    // give no colour.
    if (components.size() == 3) return CGRColorMake(components[0], components[1], components[2], 1.0f);
    if (components.size() == 4) return CGRColorMake(components[0], components[1], components[2], components[3]);
    return std::nullopt;
}

// n must lie between 0 and kTemperatureRowCount - 1, since it indexes the table directly.
const int (&ComQuenlarFxCGRUtils::temperatureRow(int n))[4] { return kTemperatureTable[n]; }

CGRColor ComQuenlarFxCGRUtils::rgb2hsl(CGRColor c) {
    const double r = c.red, g = c.green, b = c.blue;
    const double max = std::max({r, g, b});
    const double min = std::min({r, g, b});
    const double d = max - min;
    const double l = (max + min) * 0.5;
    // A grey has no hue, and its zero d would make hueOf divide by zero, so hue and saturation are
    // returned as 0.
    if (d == 0.0) return make(0.0, 0.0, l, c.alpha);
    const double h = hueOf(r, g, b, max, d);
    // For example (1, 0.5, 0.5) has d = 0.5 and l = 0.75, so s = 0.5 / (1 - 0.5) = 1.
    const double s = d / (1.0 - std::fabs(2.0 * l - 1.0));
    return make(h, s, l, c.alpha);
}

CGRColor ComQuenlarFxCGRUtils::hsl2rgb(CGRColor c) {
    const double h = c.hue, s = c.saturation, l = c.lightness;
    // k is the spread between the largest and smallest channel, x the middle channel's share, and
    // m the offset that restores the lightness. With h = 0.25, s = 1, l = 0.5: k = 1, h6 = 1.5, x
    // = 0.5 and m = 0, so sector 1 gives (0.5, 1, 0).
    const double k = (1.0 - std::fabs(2.0 * l - 1.0)) * s;
    const double h6 = 6.0 * h;
    const double x = k * (1.0 - std::fabs(std::fmod(h6, 2.0) - 1.0));
    const double m = l - k / 2.0;
    double r = 0, g = 0, b = 0;
    switch (sectorOf(h6)) {
        case 0: r = k; g = x; b = 0; break;
        case 1: r = x; g = k; b = 0; break;
        case 2: r = 0; g = k; b = x; break;
        case 3: r = 0; g = x; b = k; break;
        case 4: r = x; g = 0; b = k; break;
        case 5: r = k; g = 0; b = x; break;
        // The hue is not wrapped here, unlike in hsv2rgb, so a hue of 1.0 or below 0 lands in this
        // case. All channels then equal m, a grey.
        default: CGR_LOG(cgr::format("Invalid hue1: %f", h)); break;
    }
    return make(r + m, g + m, b + m, c.alpha);
}

CGRColor ComQuenlarFxCGRUtils::rgb2hsv(CGRColor c) {
    const double r = c.red, g = c.green, b = c.blue;
    const double v = std::max({r, g, b});
    const double min = std::min({r, g, b});
    double h = 0.0, s = 0.0;
    // Black would divide by zero in the saturation, and a grey would do so in hueOf; both keep hue
    // and saturation at 0.
    if (v != 0.0) {
        const double d = v - min;
        if (d != 0.0) {
            s = d / v;
            h = hueOf(r, g, b, v, d);
        }
    }
    return make(h, s, v, c.alpha);
}

CGRColor ComQuenlarFxCGRUtils::hsv2rgb(CGRColor c) {
    // Any finite hue is brought into one turn: 1.25 becomes 0.25 and -0.25 becomes 0.75.
    float wrapped = c.hue - std::floor(c.hue);  // in single precision
    // A tiny negative hue wraps to exactly 1.0f in single precision: that is hue 0, not an invalid sector.
    if (wrapped == 1.0f) wrapped = 0.0f;
    const double h6 = static_cast<double>(wrapped) * 6.0;
    const double s = c.saturation, v = c.value;
    const int z = sectorOf(h6);
    const double f = h6 - z;
    // p is the lowest channel, q falls and t rises across a sector as f goes from 0 to 1. Hue 0.25
    // with s = v = 1 gives z = 1, f = 0.5, p = 0 and q = 0.5, hence (0.5, 1, 0).
    const double p = v * (1.0 - s);
    const double q = v * (1.0 - s * f);
    const double t = v * (1.0 - s * (1.0 - f));
    switch (z) {
        case 0: return make(v, t, p, c.alpha);
        case 1: return make(q, v, p, c.alpha);
        case 2: return make(p, v, t, c.alpha);
        case 3: return make(p, q, v, c.alpha);
        case 4: return make(t, p, v, c.alpha);
        case 5: return make(v, p, q, c.alpha);
        default:
            // After the wrapping above, only a hue that is not finite gets here; the result is
            // black with the alpha kept.
            CGR_LOG(cgr::format("z: %f", std::floor(h6)));
            return make(0.0, 0.0, 0.0, c.alpha);
    }
}

CGRColor ComQuenlarFxCGRUtils::rgb2yiq(CGRColor c) {
    const double r = c.red, g = c.green, b = c.blue;
    // The first row of weights sums to 1 and the other two to 0, so a grey keeps its level in y
    // and has i and q at zero, apart from rounding.
    return make(0.299 * r + 0.587 * g + 0.114 * b, 0.595716 * r - 0.274453 * g - 0.321263 * b,
                0.211456 * r - 0.522591 * g + 0.311135 * b, c.alpha);
}

CGRColor ComQuenlarFxCGRUtils::yiq2rgb(CGRColor c) {
    const double y = c.y, i = c.i, q = c.q;
    // The coefficients are rounded, so a round trip through rgb2yiq is close but not exact.
    // Results are not clamped and can leave 0..1.
    return make(y + 0.956 * i + 0.621 * q, y - 0.272 * i - 0.647 * q, y - 1.106 * i + 1.703 * q, c.alpha);
}

CGRColor ComQuenlarFxCGRUtils::rgb2yuv(CGRColor c) {
    const double r = c.red, g = c.green, b = c.blue;
    // As in rgb2yiq, the weights sum to 1, 0 and 0, so greys carry no colour difference. These
    // coefficients pair with those in yuv2rgb and must be changed together with them.
    return make(0.2126 * r + 0.7152 * g + 0.0722 * b, -0.09991 * r - 0.33609 * g + 0.436 * b,
                0.615 * r - 0.55861 * g - 0.05639 * b, c.alpha);
}

CGRColor ComQuenlarFxCGRUtils::yuv2rgb(CGRColor c) {
    const double y = c.y, u = c.u, v = c.v;
    return make(y + 1.28033 * v, y - 0.21482 * u - 0.38059 * v, y + 2.12798 * u, c.alpha);
}

std::optional<CGRColor> ComQuenlarFxCGRUtils::rgbColorForTemperature(double kelvin) {
    const double x = kelvin * 0.01;
    // The whole part selects a row and the fraction blends it with the next. Accepted input runs
    // from 1000 to just under 20000, because row i + 1 must exist too: k = 199 gives i = 189 and
    // reads the last row, 190.
    const double k = std::floor(x);
    // Checked in double first: converting a non-finite or huge value to an integer is undefined.
    if (!std::isfinite(k) || k - 10.0 > 189.0 || k - 10.0 < 0.0) {
        CGR_LOG("bad index");
        return std::nullopt;
    }
    const int i = static_cast<int>(k) - 10;
    // For 6525, k = 65, i = 55 and f = 0.25, so the result is 0.75 of the 6600 row plus 0.25 of
    // the 6500 row.
    const double f = x - k;
    auto rowColor = [](int n) {
        const int* row = kTemperatureTable[n];
        // The extra divisors can push a channel above 1: a red of 255 gives about 1.012. Nothing
        // clamps it here.
        return CGRColorMake(static_cast<float>(row[1] / 255.0 / static_cast<double>(0.98823529f)),
                            static_cast<float>(row[2] / 255.0 / static_cast<double>(0.96862745f)),
                            static_cast<float>(row[3] / 255.0), 1.0f);
    };
    // The weights run this way round on purpose: whole hundreds give the row 100 K above.
    return mixColor(rowColor(i + 1), rowColor(i), f);
}

float ComQuenlarFxCGRUtils::distanceBetweenColor(CGRColor a, CGRColor b) {
    // Widening before the subtraction keeps small differences between floats exact enough. Alpha
    // plays no part in the distance: differences of 0.3, 0.4 and 0 give 0.5.
    const double d0 = static_cast<double>(a.c0) - b.c0;
    const double d1 = static_cast<double>(a.c1) - b.c1;
    const double d2 = static_cast<double>(a.c2) - b.c2;
    return static_cast<float>(std::hypot(d0, std::hypot(d1, d2)));
}

float ComQuenlarFxCGRUtils::distanceBetweenColor(const CGRColorObject* a, const CGRColorObject* b,
                                                const std::optional<CGRColorSpace>& space) {
    if (a == nullptr) {
        CGR_LOG("color1 = nil");
        // A real distance is never negative, so -1 marks a missing colour; callers must test for
        // it before comparing distances.
        return -1.0f;
    }
    if (b == nullptr) {
        CGR_LOG("color2 = nil");
        return -1.0f;
    }
    return distanceBetweenColor(cgrColorWithColorSpace(*a, space), cgrColorWithColorSpace(*b, space));
}

CGRColor ComQuenlarFxCGRUtils::cgrColorWithColorSpace(const CGRColorObject& color, const std::optional<CGRColorSpace>&) {
    if (auto c = color.cgrColor()) return *c;
    CGR_LOG_CODE("Unsupported number of components", color.components.size());
    // Opaque black stands in for a colour whose component count is neither three nor four.
    return CGRColorMake(0, 0, 0, 1);
}

std::vector<CGRColorObject> ComQuenlarFxCGRUtils::colorSpectrumGradientWithColorSpace(
    const std::optional<CGRColorSpace>& space, double alpha) {
    std::vector<CGRColorObject> out;
    out.reserve(256);
    for (int i = 0; i < 256; ++i) {
        // Hues run from 0 to 255/256, so the red at hue 1.0 is not repeated and the list can be
        // joined end to end.
        CGRColor c = hsv2rgb(CGRColorMake(static_cast<float>(i / 256.0), 1.0f, 1.0f));
        c.alpha = static_cast<float>(alpha);
        out.push_back(CGRColorObject::withCGRColor(c, space.value_or(kCGRGenericRGBColorSpace)));
    }
    return out;
}

CGRColor ComQuenlarFxCGRUtils::mixColor(CGRColor a, CGRColor b, double mix) {
    // A mix of 0 gives a and 1 gives b; 0.25 gives 0.75 of a plus 0.25 of b, alpha included.
    // Values outside 0..1 extrapolate.
    const double w = 1.0 - mix;
    return CGRColorMake(static_cast<float>(a.c0 * w + b.c0 * mix), static_cast<float>(a.c1 * w + b.c1 * mix),
                        static_cast<float>(a.c2 * w + b.c2 * mix), static_cast<float>(a.alpha * w + b.alpha * mix));
}

CGRPoint ComQuenlarFxCGRUtils::mapPoint(CGRPoint p, CGRRect a, CGRRect b) {
    // The width and height of a must not be zero, as both are divisors. With a spanning 0..10 and
    // b spanning 100..300, x = 5 maps to 0.5 * 200 + 100 = 200.
    return CGRPoint{(p.x - a.origin.x) / a.size.width * b.size.width + b.origin.x,
                    (p.y - a.origin.y) / a.size.height * b.size.height + b.origin.y};
}

CGRRect ComQuenlarFxCGRUtils::mapRect(CGRRect r, CGRRect a, CGRRect b) {
    // A source side of zero length gets scale 0 instead of a division by zero, so the result
    // shrinks to b's origin on that axis with no extent. The scales are rounded to float, so a
    // result can differ slightly from mapPoint.
    const double sx = a.size.width == 0.0 ? 0.0 : static_cast<float>(b.size.width / a.size.width);
    const double sy = a.size.height == 0.0 ? 0.0 : static_cast<float>(b.size.height / a.size.height);
    return CGRRect{{b.origin.x + (r.origin.x - a.origin.x) * sx, b.origin.y + (r.origin.y - a.origin.y) * sy},
                   {r.size.width * sx, r.size.height * sy}};
}

std::optional<std::vector<CGRPoint>> ComQuenlarFxCGRUtils::interpolate2DSplineCubicPeriodic(
    const std::vector<CGRPoint>& points, long n) {
    // A closed curve needs at least three points, and without a positive sample count there is
    // nothing to compute.
    if (n <= 0 || points.size() <= 2) return std::nullopt;
    std::vector<CGRPoint> out;
    // The cap only limits the memory reserved up front; a larger n still yields all its samples as
    // the vector grows.
    out.reserve(static_cast<std::size_t>(std::min<long>(n, 1 << 20)));
    try {
        alglib::real_2d_array xy;
        xy.setlength(static_cast<alglib::ae_int_t>(points.size()), 2);
        for (std::size_t k = 0; k < points.size(); ++k) {
            xy[k][0] = points[k].x;
            xy[k][1] = points[k].y;
        }
        alglib::pspline2interpolant p;
        // The last arguments ask for a cubic spline with uniform parameters, so each input point
        // takes an equal share of 0..1 whatever the spacing. The curve closes itself, and the
        // first point need not be repeated at the end.
        alglib::pspline2buildperiodic(xy, static_cast<alglib::ae_int_t>(points.size()), 2, 0, p);
        for (long j = 0; j < n; ++j) {
            double x = 0, y = 0;
            // The parameter stops short of 1, where the curve is back at its start, so no sample
            // is doubled. With 4 points and n = 8, j = 2 gives 0.25, which is the second point.
            alglib::pspline2calc(p, static_cast<double>(j) / static_cast<double>(n), x, y);
            out.push_back(CGRPoint{x, y});
        }
    } catch (const alglib::ap_error& e) {
        std::string desc = "(";
        for (const auto& p : points) desc += cgr::format(" {%g, %g}", p.x, p.y);
        // The points go into the log to make a failure reproducible. The function then returns the
        // samples made so far, so a caller can receive an empty or short vector and must check its
        // size.
        CGR_LOG(desc + " ): " + e.msg);
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> ComQuenlarFxCGRUtils::colorWheelWithSize(int n, float value) {
    // A wheel needs a centre and a rim; below two pixels the radius is zero and every hue undefined.
    if (n < 2 || n > 16384) {
        CGR_LOG("Couldn't init color wheel bitmap");
        return std::nullopt;
    }
    const float v = std::clamp(value, 0.0f, 1.0f);
    // Widening before multiplying avoids int overflow: at n = 16384 the buffer takes 2^30 bytes.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 4u);
    // The centre falls on a pixel for odd n and between pixels for even n: n = 5 gives 2, n = 4
    // gives 1.5.
    const float c = static_cast<float>(n - 1) * 0.5f;
    auto byte = [](double x) {
        // Clamping comes before the cast because converting an out-of-range double to a byte is
        // undefined. Fractions are cut off, so 0.5 becomes 127.
        x = 255.0 * x;
        return static_cast<std::uint8_t>(x <= 0.0 ? 0.0 : (x >= 255.0 ? 255.0 : x));
    };
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const double dx = (j - c) / c;
            const double dy = (i - c) / c;
            const double r = std::hypot(j - c, i - c);
            // Opacity fades over the last pixel before the rim to smooth the edge. With n = 101
            // the radius is 50, so a distance of 49.5 gives 0.5 and 50 or more gives 0.
            const double edge = r >= c ? 0.0 : (r >= c - 1.0 ? c - r : 1.0);
            // Rows count downwards, hence the minus on dy. The offset of 0.75 puts hue 0 at the
            // first row's side of the centre, 0.25 at the left, 0.5 at the last row's side and
            // 0.75 at the right, and keeps the sum positive for fmod.
            const double hue = std::fmod(std::atan2(-dy, dx) / (2.0 * M_PI) + 0.75, 1.0);
            const double sat = std::hypot(dx, dy);
            // In the corners the saturation exceeds 1 and channels can go negative; the byte
            // helper clamps them and the alpha there is 0.
            const CGRColor px = hsv2rgb(make(hue, sat, v, 1.0f));
            std::uint8_t* o = &bytes[(static_cast<std::size_t>(i) * static_cast<std::size_t>(n) + j) * 4u];
            // Pixels are stored row by row as red, green, blue, alpha, and the colour bytes are
            // not multiplied by alpha.
            o[0] = byte(px.red);
            o[1] = byte(px.green);
            o[2] = byte(px.blue);
            o[3] = sat > 1.0 ? 0 : byte(edge);
        }
    }
    return bytes;
}

CGRColor rgb2Lab(CGRColor c) {
    const double r = c.red, g = c.green, b = c.blue;
    const float X = static_cast<float>(0.4124564 * r + 0.3575761 * g + 0.1804375 * b);
    const float Y = static_cast<float>(0.2126729 * r + 0.7151522 * g + 0.072175 * b);
    const double Z = 0.0193339 * r + 0.119192 * g + 0.9503041 * b;
    // The cube root is replaced by a straight line near zero, where its slope would grow without
    // limit.
    auto f = [](double t) {
        return t > static_cast<double>(0.008856f) ? std::pow(t, static_cast<double>(0.33333334f))
                                                   : (static_cast<double>(903.3f) * t + 16.0) / 116.0;
    };
    const double L = 116.0 * f(Y) - 16.0;
    const double A = 500.0 * (f(X) - f(Y));
    const double B = 200.0 * (f(Y) - f(Z));
    // Results are scaled for storage, with L divided by 100 and A and B centred on 0.5. Black
    // gives f = 16/116 three times, so L, A and B are 0 and the colour is (0, 0.5, 0.5). Lab2rgb
    // undoes exactly this scaling.
    return CGRColorMake(static_cast<float>(0.01 * L), static_cast<float>(0.005 * A + 0.5),
                        static_cast<float>(0.005 * B + 0.5), c.alpha);
}

CGRColor Lab2rgb(CGRColor c) {
    // Undoes the scaling of rgb2Lab first; the remaining steps run its formulas backwards.
    const double L = 100.0 * c.l;
    const double A = 200.0 * (c.a - 0.5);
    const double B = 200.0 * (c.b - 0.5);
    const double fy = (L + 16.0) / 116.0;
    const double fx = A / 500.0 + fy;
    const double fz = fy - B / 200.0;
    const double eps = static_cast<double>(0.008856f);
    const double kappa = static_cast<double>(903.3f);
    auto inv = [&](double t) {
        const double t3 = t * t * t;
        // Takes the same cube or straight-line choice as rgb2Lab, tested on the cubed value. For
        // black, t = 16/116 cubes to about 0.0026, below eps, and the line gives 0.
        return t3 > eps ? t3 : (116.0 * t - 16.0) / kappa;
    };
    const double X = inv(fx);
    const double Z = inv(fz);
    // The limit on L is eps times kappa, the lightness at which Y reaches eps, so Y changes branch
    // at the same place as X and Z.
    const double Y = L > static_cast<double>(7.999625f) ? fy * fy * fy : L / kappa;
    return CGRColorMake(static_cast<float>(3.2404542 * X - 1.5371385 * Y - 0.4985314 * Z),
                        static_cast<float>(-0.969266 * X + 1.8760108 * Y + 0.041556 * Z),
                        static_cast<float>(0.0556434 * X - 0.2040259 * Y + 1.0572252 * Z), c.alpha);
}

// The type tag must match the one cgrColorValue tests, and the copy relies on CGRColor being four
// packed floats.
fnd::Value valueWithCGRColor(CGRColor c) { return fnd::Value(fnd::BoxedValue::valueWithBytes(&c, sizeof c, "[4f]")); }

CGRColor cgrColorValue(const fnd::Value& v) {
    auto box = v.objectAs<fnd::BoxedValue>();
    CGRColor c = CGRColorMake(0, 0, 0, 0);
    // Both tag and size are checked before the copy, so a value of another kind is never read as a
    // colour. Such a value yields all zeros, which looks the same as a stored colour of zeros.
    if (box && box->objCType() == "[4f]" && box->bytes().size() == sizeof c) std::memcpy(&c, box->bytes().data(), sizeof c);
    return c;
}
