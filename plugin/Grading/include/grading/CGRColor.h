// The colour record every grading transformer works on, and the small geometry the curves use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/geometry.h"

// Four single-precision components in the order of the colour model in use, alpha last.
// The first three slots carry alternative names for the other models (HSL, HSV, YIQ, YUV, Lab).
struct CGRColor {
    union { float red;   float hue;        float y;  float l;  float c0; };
    union { float green; float saturation; float i;  float u;  float a; float c1; };
    union { float blue;  float lightness;  float value; float q; float v; float b; float c2; };
    float alpha;
};
static_assert(sizeof(CGRColor) == 16, "CGRColor must stay four packed floats");

inline CGRColor CGRColorMake(float r, float g, float b, float a = 1.0f) {
    CGRColor c;
    c.red = r; c.green = g; c.blue = b; c.alpha = a;
    return c;
}

// A range of records in an array of colours: first index and count.
struct CGRColorRange {
    std::size_t location = 0;
    std::size_t length = 0;
};

// The input range of a cube: the value of grid index 0 and of grid index N − 1.
struct CGRRange {
    double low = 0.0;
    double high = 1.0;
};

// Geometry of the curves and utilities: the platform's points and rectangles.
using CGRPoint = fnd::Point;
using CGRSize = fnd::Size;
using CGRRect = fnd::Rect;

// Colour spaces are named; the working space of a stack is "sRGB" unless the effect sets another.
using CGRColorSpace = std::string;
inline const CGRColorSpace kCGRGenericRGBColorSpace = "genericRGB";
inline const CGRColorSpace kCGRSRGBColorSpace = "sRGB";

// A colour as the interface holds it: components in a named space (alpha last when present).
struct CGRColorObject {
    std::vector<float> components;
    CGRColorSpace colorSpace = kCGRGenericRGBColorSpace;
    // Red, green, blue and alpha (1 when absent); none unless the colour has 3 or 4 components.
    std::optional<CGRColor> cgrColor() const;
    static CGRColorObject withCGRColor(CGRColor c, CGRColorSpace space) {
        return CGRColorObject{{c.red, c.green, c.blue, c.alpha}, std::move(space)};
    }
};

