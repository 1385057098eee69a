// The coarse motion search that starts the fit: correlations at the coarsest level, of the features
// alone or of the region warped through a grid of rotations and zooms at the next finer level.
#include <algorithm>
#include <cmath>
#include <vector>

#include <gandalf/gan_mat33.h>

#include "GPU/Common/KernelCall.h"
#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

Gan_Matrix33_f toFloat(const Gan_Matrix33& m)
{
    return {float(m.xx), float(m.xy), float(m.xz), float(m.yx), float(m.yy), float(m.yz),
            float(m.zx), float(m.zy), float(m.zz)};
}

// Gives a * b for column vectors, so b acts on a point first.
Gan_Matrix33 multiply(const Gan_Matrix33& a, const Gan_Matrix33& b)
{
    const double l[3][3] = {{a.xx, a.xy, a.xz}, {a.yx, a.yy, a.yz}, {a.zx, a.zy, a.zz}};
    const double r[3][3] = {{b.xx, b.xy, b.xz}, {b.yx, b.yy, b.yz}, {b.zx, b.zy, b.zz}};
    double o[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) o[i][j] += l[i][k] * r[k][j];
    return {o[0][0], o[0][1], o[0][2], o[1][0], o[1][1], o[1][2], o[2][0], o[2][1], o[2][2]};
}

}  // namespace

// Returns the best score, or 0 when the scores carry no motion. shift is handed to
// getBestCorrelation before that is decided, so callers use it only when the score is above 0. The
// negated test also sends a NaN score to 0.
float Tracker::peakCorrelation(Quillon::GanVector2& shift)
{
    const float best = getBestCorrelation(&shift);
    if (!(best > 0)) return 0.0f;
    // The scores are not mean-free: a flat target scores the same at every shift, and its first shift,
    // the window's far corner, is no motion at all.
    std::vector<float> scores(correlationImage->count());
    const cl_int status = correlationImage->read(scores.data(), scores.size() * sizeof(float));
    if (status != CL_SUCCESS) throwOpenCLError({GPU_FUNCTION, __LINE__}, status, "Failed to read buffer object");
    const float lowest = *std::min_element(scores.begin(), scores.end());
    // The spread is measured relative to the peak: a best of 1000 with a lowest of 999.9995 counts
    // as flat, with a lowest of 990 as a real peak.
    return best - lowest > 1e-6f * best ? best : 0.0f;
}

// Fills h and illumination only when a motion is found; otherwise both stay as passed in, and the
// return value is true either way. Level a is the coarsest and d the next finer one: 4 levels give
// a = 3 and d = 2, a single level gives 0 for both. Without rotation or zoom one correlation of
// the features is enough; else each pair of angle and zoom is warped and correlated.
bool Tracker::initialMotionSearch(Gan_Matrix33_f& h, Quillon::GanVector2& illumination)
{
    const int a = std::max(0, int(levels) - 1);
    const int d = a > 0 ? a - 1 : 0;
    const size_t la = size_t(a), ld = size_t(d);
    if (la >= referenceImages.size() || la >= targetImages.size() || la >= levelCameras.size()) return true;

    if (maxRotationAngle == 0 && maxZoom == 0) {
        if (la >= featurePositions.size() || !featurePositions[la] || featurePositions[la]->count() == 0) return true;
        xCorrelationImageXY(referenceImages[la].get(), featurePositions[la].get(), targetImages[la].get(),
                            targetMasks[la].get());
        Quillon::GanVector2 v;
        // No shift that correlates at all carries no motion: the start stays as the caller set it.
        if (!(peakCorrelation(v) > 0)) return true;
        // Division by zh takes the shift out of pixels: 12 pixels at zh = 400 become 0.03.
        const float zh = float(levelCameras[la].zh);
        h = {1, 0, float(v.x) / zh, 0, 1, float(v.y) / zh, 0, 0, 1};
        if (!constantIllumination) illumination = computeIlluminationFromHomography(d, h);
        return true;
    }

    const Gan_ImageWindow& win = levelWindows[ld];
    const double diagonal = std::sqrt(double(win.width) * win.width + double(win.height) * win.height);
    // Half the diagonal times the angle is the arc a window corner travels, so one step moves it
    // about 5 pixels. A 300 by 400 window with a limit of 0.1 radians has an arc of 25, giving 5
    // steps of 0.02 each way; a very small limit rounds to 0 and leaves only the unrotated case.
    const int nRot = int(diagonal * 0.5 * maxRotationAngle / 5.0 + 0.5);
    const double angleStep = nRot > 0 ? maxRotationAngle / nRot : 0.0;
    // maxZoom is a percentage, split into steps of about 0.02: 10 gives 5 steps each way, which
    // with 5 rotation steps makes 11 * 11 = 121 candidates.
    const int nZoom = int((maxZoom / 100) / 0.02 + 0.5);
    const double zoomStep = nZoom > 0 ? (maxZoom / 100) / nZoom : 0.0;

    const Gan_ImageWindow& fd = levelFrames[ld];
    const Gan_ImageWindow& fa = levelFrames[la];
    // Allocated once at full frame size and overwritten by each candidate.
    CLBuffer2D imageD(size_t(fd.height), size_t(fd.width), workType, CLBufferModes::ReadWrite, context.get());
    CLBuffer2DMask maskD(size_t(fd.height), size_t(fd.width), context.get());
    CLBuffer2D imageA(size_t(fa.height), size_t(fa.width), workType, CLBufferModes::ReadWrite, context.get());
    CLBuffer2DMask maskA(size_t(fa.height), size_t(fa.width), context.get());

    const double cx = win.c0 + 0.5 * win.width, cy = win.r0 + 0.5 * win.height;
    // Only a candidate that correlates above 0 is a motion: with none, the start stays as the caller
    // set it rather than the strongest zoom-out at the most negative angle.
    float best = 0.0f;
    bool found = false;
    Gan_Matrix33 bestA{};
    Quillon::GanVector2 bestShift;
    for (int i = -nZoom; i <= nZoom; ++i)
        for (int j = -nRot; j <= nRot; ++j) {
            double g = 1 + std::abs(i) * zoomStep;
            // Zooming out uses the reciprocal, so both directions match: 1.1 on one side, 1 / 1.1
            // on the other.
            if (i < 0) g = 1 / g;
            const double theta = j * angleStep, c = std::cos(theta), s = std::sin(theta);
            // The translation is chosen so that the window centre (cx, cy) maps to itself, which
            // leaves any movement of the centre to the correlation.
            const Gan_Matrix33 am = {g * c, -g * s, cx - g * (cx * c - cy * s), g * s, g * c, cy - g * (cx * s + cy * c),
                                     0, 0, 1};
            Gan_ImageWindow out{};
            warpImageMask(*referenceImages[ld], *referenceMasks[ld], win, toFloat(am), imageD, maskD, out);
            if (a - d == 1) {
                halfSizeImageMask(&imageD, &maskD, &imageA, &maskA);
                const Gan_ImageWindow half{out.c0 / 2, out.r0 / 2, out.width / 2, out.height / 2};
                xCorrelationImage(&imageA, &maskA, half, searchWindow, targetImages[la].get(), targetMasks[la].get(),
                                  correlationImage.get());
            } else {
                xCorrelationImage(&imageD, &maskD, out, searchWindow, targetImages[la].get(), targetMasks[la].get(),
                                  correlationImage.get());
            }
            Quillon::GanVector2 v;
            const float score = peakCorrelation(v);
            // The strict comparison keeps the first of equal scores.
            if (score > best) {
                best = score;
                found = true;
                bestA = am;
                bestShift = v;
            }
        }
    if (!found) return true;

    Gan_Matrix33 m{};
    gan_mat33_invert_q(&bestA, &m);
    const double zh0 = levelCameras[0].zh;
    // Brings both shifts to full-resolution pixels before dividing: with d = 2 and a = 3, a
    // translation of 5 counts 20 and a correlation shift of 3 counts 24, so 44 / zh0 is stored.
    // The rotation and zoom part has no unit and needs no scaling.
    m.xz = (m.xz * double(1 << d) + bestShift.x * double(1 << a)) / zh0;
    m.yz = (m.yz * double(1 << d) + bestShift.y * double(1 << a)) / zh0;
    m.zx = 0, m.zy = 0, m.zz = 1;
    const double hx = double(levelFrames[0].width / 2) / zh0, hy = double(levelFrames[0].height / 2) / zh0;
    const Gan_Matrix33 toCentre = {1, 0, -hx, 0, 1, -hy, 0, 0, 1}, fromCentre = {1, 0, hx, 0, 1, hy, 0, 0, 1};
    // Read from the right: add half the frame, apply m, subtract half the frame again, so h acts
    // on coordinates measured from the frame centre. A pure shift would come out unchanged, which
    // is why the branch without rotation and zoom skips this step.
    h = toFloat(multiply(multiply(toCentre, m), fromCentre));
    if (!constantIllumination) illumination = computeIlluminationFromHomography(d, h);
    return true;
}

}  // namespace GPU
