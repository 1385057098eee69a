// Bakes a transformer over a regular lattice of input colours into a colour cube, on all processors.
#pragma once

#include <cstdint>
#include <optional>

#include "foundation/value.h"
#include "grading/CGRColor.h"
#include "grading/CGRColorTransformer.h"

class ComQuenlarFxCGRRenderer {
public:
    // Largest edge whose byte count N³ × 16 fits a signed 32-bit value.
    static constexpr std::int32_t kMaxCubeSize = 511;

    // N³ records of (red, green, blue, alpha) floats, entry r + N·g + N²·b, red fastest; as bytes in
    // host order. Options: "inputRangeLow" (0), "inputRangeHigh" (1), "colorTransfer" (an object of
    // ComQuenlarFxCGRColorTransfer). N = 1 gives one zero record and logs "size < 2"; an N below 1
    // or above kMaxCubeSize, or a missing transformer, gives none.
    static std::optional<fnd::Data> colorCubeWithSize(std::int32_t n, CGRColorTransformerPtr transformer,
                                                      const fnd::Dictionary* options);

    // The head-room range for a cube size; (0, 1) and a log line for N ≤ 7.
    static CGRRange extendedInputRangeForCubeSize(std::int32_t n);

    // Once per process, before the first cube: reports whether the two image-unit filter classes the
    // cubes are made for are present ("Could not find … plugin").
    static void initialize();

    // How many threads bake a cube (the processor count unless set); the cube's values do not depend on it.
    static int maxThreadCount();
    static void setMaxThreadCount(int count);  // 0 restores the processor count

    // The records of a cube's bytes.
    static const CGRColor* colors(const fnd::Data& cube) { return reinterpret_cast<const CGRColor*>(cube.data()); }
    static CGRColor* colors(fnd::Data& cube) { return reinterpret_cast<CGRColor*>(cube.data()); }
};
