// The fit's prior on the motion parameters: a Gaussian about the level's start homography, loose for the
// linear part (about 20 % of the unit) and the translation (10 % of the frame), ten times tighter when
// refining from a given start.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <new>

#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

using Quillon::GanVector;

void fill(GanVector& v, std::initializer_list<double> values)
{
    GanVector filled(values.size(), 0.0);
    std::size_t i = 0;
    for (const double x : values) filled[i++] = x;
    v = filled;
}

}  // namespace

bool Tracker::computeJacobianHomographyObs(TrackModel model, double height, double width, double zh,
                                           const Gan_Matrix33& h, const GanVector& j, GanVector& w, GanVector& c,
                                           GanVector& p0, GanVector& d, GanVector& e) const
{
    const std::size_t n = j.size();
    if (w.size() != n || p0.size() != n || d.size() != n) return false;

    const double delta = refineFromStart ? 0.01 : 0.1;
    const double k = (0.5 / delta) * (0.5 / delta);
    const double wx = std::pow(zh / (width * delta), 2);
    const double wy = std::pow(zh / (height * delta), 2);
    try {
        switch (model) {
        case TrackAffine:
            fill(p0, {h.xx, h.yx, h.xy, h.yy, h.xz, h.yz});
            fill(w, {k, k, k, k, wx, wy});
            break;
        case TrackTranslation:
            fill(p0, {h.xz, h.yz});
            fill(w, {wx, wy});
            break;
        case TrackTransRotScale:
            fill(p0, {(h.xx + h.yy) / 2, (h.yx - h.xy) / 2, h.xz, h.yz});
            fill(w, {k, k, wx, wy});
            break;
        case TrackTransScale:
            fill(p0, {(h.xx + h.yy) / 2, h.xz, h.yz});
            fill(w, {k, wx, wy});
            break;
        case TrackProjective: {
            fill(p0, {h.xx, h.yx, h.zx, h.xy, h.yy, h.zy, h.xz, h.yz, h.zz});
            const double s = h.zz;
            const double h00 = h.xx / s, h01 = h.xy / s, h02 = h.xz / s, h10 = h.yx / s, h11 = h.yy / s,
                         h12 = h.yz / s, h20 = h.zx / s, h21 = h.zy / s;
            const double m = std::min(std::abs(h10) * width + std::abs(h11) * height,
                                      std::abs(h00) * width + std::abs(h01) * height);
            const double kp = std::pow(0.25 * m / (delta * zh), 2);
            const double scale = k * (h00 * h00 + h01 * h01 + h10 * h10 + h11 * h11) + wx * h02 * h02 +
                                 wy * h12 * h12 + kp * (h20 * h20 + h21 * h21);
            fill(w, {k, k, kp, k, k, kp, wx, wy, scale});
            fill(c, {-k * h00, -k * h10, -kp * h20, -k * h01, -k * h11, -kp * h21, -wx * h02, -wy * h12, 0.0});
            break;
        }
        default:
            throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("Tracker", "Wrong tracking mode"),
                            QStringLiteral("Invalid TrackModel value"), TrackingError, QString());
        }
    } catch (const std::bad_alloc&) {
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("Tracker", "tracking failed"),
                        QStringLiteral("ObsHomogVec cannot be initialized"), TrackingError, QString());
    }
    // The model may have resized w; the contributions cover the parameters both know.
    for (std::size_t i = 0; i < d.size() && i < w.size() && i < j.size(); ++i) d[i] = j[i] * w[i] * j[i];
    if (model == TrackProjective && j.size() > 8 && c.size() > 8)
        for (std::size_t i = 0; i < e.size() && i < 8; ++i) e[i] = c[i] * j[8] * j[i];
    return true;
}

double Tracker::homographyResidual(TrackModel model, GanVector& res, const GanVector& w, const GanVector& c)
{
    if (res.size() != w.size())
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("Tracker", "Calculation error"),
                        QStringLiteral("Homography vector sizes imcompatible"), TrackingError, QString());
    double cost = 0;
    if (model == TrackProjective && res.size() == 9 && c.size() >= 9) {
        // cost = sum w_i r_i^2 + 2 r_8 sum c_i r_i. Its half gradient in the scale parameter carries the
        // coupling too, so that the right-hand side matches the normal matrix's row and column 8.
        const double s = res[8];
        double coupling = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            cost += w[i] * res[i] * res[i] + 2 * s * c[i] * res[i];
            coupling += c[i] * res[i];
            res[i] = w[i] * res[i] + c[i] * s;
        }
        cost += w[8] * s * s;
        res[8] = w[8] * s + coupling;
        return cost;
    }
    for (std::size_t i = 0; i < w.size(); ++i) {
        cost += w[i] * res[i] * res[i];
        res[i] = w[i] * res[i];
    }
    return cost;
}

}  // namespace GPU
