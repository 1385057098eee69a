// The host side of the fit's steps: the damped normal matrix, its Cholesky solve, and the two measures
// of how far a result moved the region's corners.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include <gandalf/gan_base.h>
#include <gandalf/gan_err.h>
#include <gandalf/gan_matrix.h>

#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

// Whatever is not double is read as float, so callers check the type first.
double element(const CLBuffer& b, size_t i)
{
    return b.type() == CL_TYPE_DOUBLE ? static_cast<const double*>(b.host())[i] : double(static_cast<const float*>(b.host())[i]);
}

using Corners = std::array<std::array<double, 2>, 4>;

// Corners come in the order top left, top right, bottom left, bottom right; driftMeasure relies on
// it. Points are taken relative to the frame centre with zh as third coordinate. For an identity
// matrix with xz = 0.1 and zh = 500, each corner moves 50 pixels to the right.
Corners projectCorners(double zh, const Gan_Matrix33& h, const Gan_ImageWindow& w, const Gan_ImageWindow& frame)
{
    // The halves are integral: a width of 641 puts the centre at 320.
    const double cx = frame.width / 2, cy = frame.height / 2;
    const double px[4] = {double(w.c0), double(w.c0) + w.width, double(w.c0), double(w.c0) + w.width};
    const double py[4] = {double(w.r0), double(w.r0), double(w.r0) + w.height, double(w.r0) + w.height};
    Corners out{};
    for (int i = 0; i < 4; ++i) {
        const double x = px[i] - cx, y = py[i] - cy;
        const double u = h.xx * x + h.xy * y + h.xz * zh, v = h.yx * x + h.yy * y + h.yz * zh,
                     t = h.zx * x + h.zy * y + h.zz * zh;
        out[size_t(i)] = {zh * u / t + cx, zh * v / t + cy};
    }
    return out;
}

double distance(const std::array<double, 2>& a, const std::array<double, 2>& b)
{
    return std::hypot(a[0] - b[0], a[1] - b[1]);
}

}  // namespace

// Writes the damped copy to d and leaves s untouched, so the same system can be damped again with
// another lambda. Wrong types, unequal sizes or absent host memory give false.
bool Tracker::dampNormalMatrix(const CLBuffer2D& s, bool multiplicative, CLBuffer2D& d, double lambda)
{
    const size_t n = s.width();
    if (s.height() != n || (s.type() != CL_TYPE_FLOAT && s.type() != CL_TYPE_DOUBLE) || d.type() != CL_TYPE_DOUBLE ||
        d.width() != n || d.height() != n || (n > 0 && (!s.host() || !d.host())))
        return false;
    double* out = static_cast<double*>(d.host());
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            const double v = element(s, i * n + j);
            // A diagonal element 4 with lambda 0.5 becomes 6 when scaled and 4.5 when added to.
            // Scaling leaves a zero on the diagonal at zero; adding lifts it.
            out[i * n + j] = i != j ? v : multiplicative ? v * (1 + lambda) : v + lambda;
        }
    return true;
}

// Factors the matrix into L times its transpose, then solves two triangular systems. error is set
// only by a failed factorisation; a false result with error 0 means unsuitable buffers, no memory
// or a NaN in the solution.
bool Tracker::symmetric_matrix_cholesky(const CLBuffer2D& d, const CLBuffer& r, CLBuffer& x, int& error)
{
    error = 0;
    const size_t n = d.width();
    if (d.type() != CL_TYPE_DOUBLE || r.type() != CL_TYPE_FLOAT || x.type() != CL_TYPE_FLOAT || x.count() != n ||
        d.height() != r.count() || d.height() != n || n == 0)
        return false;
    Gan_SquMatrix* l = gan_squmat_alloc(GAN_SYMMETRIC_MATRIX, n);
    if (!l) return false;
    const double* dd = static_cast<const double*>(d.host());
    // The lower triangle is enough, since the matrix is symmetric.
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j <= i; ++j) gan_squmat_set_el(l, i, j, dd[i * n + j]);
    int code = 0;
    // The factorisation works in place: from here on l holds the factor and not the matrix.
    if (!gan_squmat_cholesky_i(l, &code)) {
        error = code;
        // A matrix that is not positive definite is an expected outcome that the fit answers with
        // more damping, so it is not registered as an error.
        if (code != GAN_ERROR_NOT_POSITIVE_DEFINITE)
            gan_err_register("symmetric_matrix_cholesky", 1, "Tracker/Tracker", __LINE__, "Cholesky factorisation failed");
        gan_squmat_free(l);
        return false;
    }
    std::vector<double> y(n), sol(n);
    // Forward substitution gives y from L y = r; row i needs the values before it.
    for (size_t i = 0; i < n; ++i) {
        double sum = element(r, i);
        for (size_t j = 0; j < i; ++j) sum -= gan_squmat_get_el(l, i, j) * y[j];
        y[i] = sum / gan_squmat_get_el(l, i, i);
    }
    // Backward substitution uses the transpose, hence element (k, j) in place of (j, k). The test
    // with j-- ends the unsigned count after 0.
    for (size_t j = n; j-- > 0;) {
        double sum = y[j];
        for (size_t k = j + 1; k < n; ++k) sum -= gan_squmat_get_el(l, k, j) * sol[k];
        sol[j] = sum / gan_squmat_get_el(l, j, j);
    }
    gan_squmat_free(l);
    float* out = static_cast<float*>(x.host());
    bool finite = true;
    for (size_t i = 0; i < n; ++i) {
        // x is written even when a NaN makes the result false, so it counts only after a true
        // result.
        out[i] = float(sol[i]);
        finite = finite && !std::isnan(out[i]);
    }
    return finite;
}

// The largest corner movement between the two homographies, as a fraction of the region's height
// under h1. A movement of 50 pixels on an edge of 200 gives 0.25.
double Tracker::driftMeasure(double zh, const Gan_Matrix33& h1, const Gan_Matrix33& h2, const Gan_ImageWindow& window,
                             const Gan_ImageWindow& frame)
{
    const Corners a = projectCorners(zh, h1, window, frame), b = projectCorners(zh, h2, window, frame);
    double moved = 0;
    for (size_t i = 0; i < 4; ++i) moved = std::max(moved, distance(a[i], b[i]));
    // Corners 0 and 2 bound the left edge, 1 and 3 the right one; the longer of the two sets the
    // scale.
    const double edge = std::max(distance(a[0], a[2]), distance(a[1], a[3]));
    // A window without height has no scale to measure against: any movement is too far.
    if (!(edge > 0)) return moved > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return moved / edge;
}

// Takes the two axes apart, so the largest x and the largest y shift may come from different
// corners.
Quillon::GanVector2 Tracker::maxCornerDisplacement(double zh, const Gan_Matrix33& h1, const Gan_Matrix33& h2,
                                                   const Gan_ImageWindow& window, const Gan_ImageWindow& frame)
{
    const Corners a = projectCorners(zh, h1, window, frame), b = projectCorners(zh, h2, window, frame);
    Quillon::GanVector2 out;
    for (size_t i = 0; i < 4; ++i) {
        const double dx = std::abs(a[i][0] - b[i][0]), dy = std::abs(a[i][1] - b[i][1]);
        // A corner without a defined projection is left out instead of spoiling the maximum.
        if (!std::isnan(dx)) out.x = std::max(out.x, dx);
        if (!std::isnan(dy)) out.y = std::max(out.y, dy);
    }
    return out;
}

}  // namespace GPU
