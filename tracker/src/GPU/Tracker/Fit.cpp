// The fit of the GPU tracker: damped Gauss-Newton steps, coarse to fine, on the device's photometric
// normal equations plus the motion prior, solved on the host.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

// The buffer homographies number translation-scale and translation-rotation-scale the other way round.
int bufferModel(TrackModel model)
{
    switch (model) {
    case TrackTransRotScale: return 4;
    case TrackTransScale: return 3;
    // The remaining models pass through with their own number.
    default: return int(model);
    }
}

Gan_Matrix33_f toFloat(const Gan_Matrix33& m)
{
    return {float(m.xx), float(m.xy), float(m.xz), float(m.yx), float(m.yy), float(m.yz),
            float(m.zx), float(m.zy), float(m.zz)};
}

Gan_Matrix33 toDouble(const float* m)
{
    return {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
}

// The scale of a homography is free, so dividing by zz keeps the mapping and fixes zz at exactly
// 1. With zz = 2 and xz = 6 the result has xz = 3. A zero zz cannot be divided out, and the matrix
// then comes back unscaled.
Gan_Matrix33 normalised(const float* m)
{
    Gan_Matrix33 h = toDouble(m);
    const double s = h.zz;
    if (s != 0) h = {h.xx / s, h.xy / s, h.xz / s, h.yx / s, h.yy / s, h.yz / s, h.zx / s, h.zy / s, 1.0};
    return h;
}

float* hostFloats(CLBuffer& b) { return static_cast<float*>(b.host()); }

}  // namespace

// Each pass of the inner loop evaluates a trial, accepts or rejects it, then solves the damped
// system for the next trial. accepted holds the estimate to fall back on, trial the one under
// test. Errors leave by exception, so the result is true even where a level stopped after repeated
// failures.
bool Tracker::trackCommon(int count, TrackModel model, MotionMode mode)
{
    if (model < TrackAffine || model > TrackTransScale)
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("Tracker", "Wrong tracking mode"),
                        QStringLiteral("Invalid TrackModel value"), TrackingError, QString());
    const int n = motionParameterCount(model);
    const bool fitIllumination = constantIllumination == 0;
    // Illumination adds two unknowns behind the motion ones, gain at index n and offset at n + 1.
    // An affine fit with illumination therefore solves an 8 x 8 system, a projective one 11 x 11.
    const int total = n + (fitIllumination ? 2 : 0);
    Context* ctx = context.get();
    const int rw = CLBufferModes::ReadWrite;
    const size_t un = size_t(n), ut = size_t(total);

    BufferHomography accepted(bufferModel(model), ctx);
    CLBuffer2D nmm(un, un, CL_TYPE_FLOAT, rw, ctx), nim(2, un, CL_TYPE_FLOAT, rw, ctx),
        nii(2, 2, CL_TYPE_FLOAT, rw, ctx);
    CLBuffer bm(un, CL_TYPE_FLOAT, rw, ctx), bi(2, CL_TYPE_FLOAT, rw, ctx);
    CLBuffer2D system(ut, ut, CL_TYPE_FLOAT, rw, ctx), saved(ut, ut, CL_TYPE_FLOAT, rw, ctx);
    CLBuffer rhs(ut, CL_TYPE_FLOAT, rw, ctx), savedRhs(ut, CL_TYPE_FLOAT, rw, ctx),
        solution(ut, CL_TYPE_FLOAT, rw, ctx), step(un, CL_TYPE_FLOAT, rw, ctx);
    // Double because dampNormalMatrix and symmetric_matrix_cholesky refuse any other type here;
    // the undamped system stays in float.
    CLBuffer2D damped(ut, ut, CL_TYPE_DOUBLE, rw, ctx);

    const int kmax = refineFromStart ? 15 : 10;
    // The two lambda ranges belong to two kinds of damping, see the call of dampNormalMatrix. With
    // refineFromStart lambda is added to the diagonal, so 1e9 makes the first steps very short;
    // otherwise it scales the diagonal, and 1.0 doubles it.
    const double epsilon = 1e-9, lambda0 = refineFromStart ? 1e9 : 1.0, lambdaMin = refineFromStart ? 1e-3 : 1e-6,
                 lambdaMax = refineFromStart ? 1e15 : 1e6;
    const int failuresAllowed = 5;
    // Features without a valid sample add nothing to the cost, so a trial that sheds them looks better
    // while it fits worse. A trial may lose at most this fraction of the accepted estimate's features;
    // losing more is a failed step (damped harder, like any other), so genuine motion over a border or
    // a matte edge goes on in shorter steps.
    const size_t supportLossAllowed = 20;  // 1/20 of the accepted count

    // Start homography and illumination.
    Gan_Matrix33_f hs = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    Quillon::GanVector2 gs{1.0, 0.0};
    // The start is chosen in this order: a homography set from outside, then for the projective
    // model the previous result, then the motion search. If none applies, the fit starts from
    // identity with gain 1 and offset 0.
    if (startHomographySet) {
        const double z = startHomography.zz;
        if (z != 0)
            startHomography = {startHomography.xx / z, startHomography.xy / z, startHomography.xz / z,
                               startHomography.yx / z, startHomography.yy / z, startHomography.yz / z,
                               startHomography.zx / z, startHomography.zy / z, 1.0};
        hs = toFloat(startHomography);
        // This needs the image patch of level 0 and gives the neutral gain and offset when there
        // is none.
        if (fitIllumination) gs = computeIlluminationFromHomography(0, hs);
        // A start that was set serves one call; the next one chooses its start afresh.
        startHomographySet = false;
    } else if (model == TrackProjective) {
        hs = toFloat(m_homography);
        gs = m_illumination;
    } else if (mode == MotionSearch) {
        const auto start = std::chrono::steady_clock::now();
        initialMotionSearch(hs, gs);
        m_stageTimes.search += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    Quillon::GanVector2 acceptedIllum = gs;

    // count levels are visited from the top down. With 5 levels and count 3 these are 4, 3 and 2;
    // a count above the number of levels stops at level 0.
    const int top = int(levels) - 1, last = std::max(0, int(levels) - count);
    for (int l = top; l >= last; --l) {
        const size_t li = size_t(l);
        if (li >= featurePositions.size() || li >= transformedPositions.size() || li >= homogeneousPositions.size() ||
            li >= featureValues.size() || !featurePositions[li] || !transformedPositions[li] ||
            !homogeneousPositions[li] || !featureValues[li])
            continue;
        if (l == top) {
            const float m[9] = {hs.xx, hs.xy, hs.xz, hs.yx, hs.yy, hs.yz, hs.zx, hs.zy, hs.zz};
            accepted.setMatrix(m);
            m_homography = toDouble(m);
        }
        const Gan_ImageWindow& frame = levelFrames[li];
        const double zh = levelCameras[li].zh;
        const bool withPrior = !skipHomographyObservations;
        const Quillon::GanVector ones(size_t(n), 1.0);
        // p0 is the point the prior measures from, d goes onto the diagonal of the system, and e
        // couples the ninth projective parameter with the first eight. They are computed anew from
        // m_homography at each fitted level, so the prior follows the estimate down the pyramid.
        Quillon::GanVector w(size_t(n), 0.0), c(size_t(n), 0.0), p0(size_t(n), 0.0), d(size_t(n), 0.0),
            e(size_t(std::max(0, n - 1)), 0.0), res(size_t(n), 0.0);
        if (withPrior && !computeJacobianHomographyObs(model, frame.height, frame.width, zh, m_homography, ones, w, c, p0, d, e))
            throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("Tracker", "Calculation error"),
                            QStringLiteral("Adding homography observation failed!"), TrackingError, QString());

        // Damping, counters and the last cost start over at each level, because costs of different
        // levels are not comparable. The illumination carries on from the level above.
        double lambda = lambda0;
        BufferHomography trial(bufferModel(model), ctx);
        trial.setMatrix(accepted.matrix());
        Quillon::GanVector2 trialIllum = acceptedIllum;
        int k = 0, failures = 0;
        // A negative cost marks that nothing has been accepted at this level yet.
        double previous = -1;
        // Features that took part in the accepted evaluation; unknown without the photometric term.
        std::optional<size_t> acceptedSupport;
        bool useDouble = false;
        // k counts accepted evaluations, the level's start included, so with kmax 10 the start and
        // up to nine steps are stored. Rejected trials do not advance k; the failure counter
        // bounds them.
        while (k <= kmax) {
            double cost = 0;
            bool evaluated = true;
            std::optional<size_t> support;
            if (!skipImageObservations) {
                // This has to come first: the bounding window and the normal equations below both
                // read the positions it writes for the current trial.
                transformFeatures(*featurePositions[li], QSize(frame.width, frame.height), float(zh), trial,
                                  *transformedPositions[li], *homogeneousPositions[li]);
                Gan_ImageWindow win = featureBoundingWindow(transformedPositions[li]);
                // Clipped to the level, a window from column -5 with width 30 becomes columns 0 to
                // 25.
                const int x0c = std::max(0, win.c0), y0c = std::max(0, win.r0);
                const int x1c = std::min(frame.width, win.c0 + win.width), y1c = std::min(frame.height, win.r0 + win.height);
                // Features that all left the level give no patch: the trial is no fit at all.
                if (x1c <= x0c || y1c <= y0c) {
                    evaluated = false;
                } else {
                    win = {x0c, y0c, x1c - x0c, y1c - y0c};
                    if (targetPatches.size() <= li) targetPatches.resize(li + 1);
                    if (patchWindowBuffers.size() <= li) patchWindowBuffers.resize(li + 1);
                    bool reuse = false;
                    // A cached patch serves again if it contains the whole clipped window. Only
                    // the windows are compared, not the pixels, so the entry must be dropped when
                    // the level's smoothed target changes.
                    if (targetPatches[li] && patchWindowBuffers[li] && patchWindowBuffers[li]->count() > 0) {
                        const CL::CL_ImageWindow cw = patchWindowBuffers[li]->data()[0];
                        reuse = win.c0 >= cw.lt.s[0] && win.r0 >= cw.lt.s[1] &&
                                win.c0 + win.width <= cw.lt.s[0] + cw.size.s[0] &&
                                win.r0 + win.height <= cw.lt.s[1] + cw.size.s[1];
                    }
                    if (!reuse) {
                        // The patch gets a margin of a tenth of the frame on each side, so that
                        // small moves in later passes still fall inside it. In a frame 640 wide
                        // the margin is 64: columns 100 to 150 give a patch from 36 to 214.
                        const int mx = frame.width / 10, my = frame.height / 10;
                        const int x0 = std::max(0, win.c0 - mx), y0 = std::max(0, win.r0 - my);
                        const int x1 = std::min(win.c0 + win.width + mx, frame.width),
                                  y1 = std::min(win.r0 + win.height + my, frame.height);
                        targetPatches[li] = createImagePatch({x0, y0, x1 - x0, y1 - y0}, *smoothedTargets[li],
                                                             patchWindowBuffers[li]);
                    }
                    size_t supportCount = 0;
                    cost = computeJacobianRobustResidualIllum(
                        *featureValues[li], *featurePositions[li], *transformedPositions[li], *homogeneousPositions[li],
                        float(zh), QSize(frame.width, frame.height), *targetPatches[li], *patchWindowBuffers[li], trial,
                        trialIllum, &nmm, &nim, &nii, &bm, &bi, model,
                        fitIllumination ? CL_ILLUMINATION_LINEAR : CL_ILLUMINATION_CONSTANT, useDouble, &supportCount);
                    support = supportCount;
                }
            } else {
                // The system is assembled from these buffers in either case, so they must be zero
                // for it to hold the prior alone.
                std::fill(hostFloats(nmm), hostFloats(nmm) + nmm.count(), 0.0f);
                std::fill(hostFloats(bm), hostFloats(bm) + bm.count(), 0.0f);
                std::fill(hostFloats(nim), hostFloats(nim) + nim.count(), 0.0f);
                std::fill(hostFloats(nii), hostFloats(nii) + nii.count(), 0.0f);
                std::fill(hostFloats(bi), hostFloats(bi) + bi.count(), 0.0f);
            }
            if (evaluated && withPrior) {
                Quillon::GanVector p(size_t(n), 0.0);
                if (!trial.toParameters(p))
                    throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("Tracker", "Calculation error"),
                                    QStringLiteral("Computing homography residual failed!"), TrackingError, QString());
                // The prior works on the difference of parameters, not of matrix elements; res is
                // used again for the right-hand side if the trial is accepted.
                for (int i = 0; i < n; ++i) res[size_t(i)] = p[size_t(i)] - p0[size_t(i)];
                cost += homographyResidual(model, res, w, c);
            }

            // The division is integral. From 1000 accepted features 950 are enough and 949 are
            // not; below 20 the quotient is 0 and no feature may be lost. If either count is
            // unknown the test passes.
            const bool supportKept = !support || !acceptedSupport ||
                                     *support >= *acceptedSupport - *acceptedSupport / supportLossAllowed;
            bool accept = false, end = false;
            if (!evaluated) {
                accept = false;
            } else if (previous < 0) {
                // The first evaluation has nothing to be compared with. It is accepted as the base
                // of the level, unless its cost is already so small that no step is worth taking.
                if (cost < epsilon) end = true;
                else accept = true;
            } else if (cost < previous && supportKept) {
                // A better trial shows that the quadratic model holds, so damping falls by ten and
                // the next step comes closer to plain Gauss-Newton.
                lambda = std::max(lambda / 10, lambdaMin);
                if (previous - cost < epsilon) end = true;
                else accept = true;
            }
            // The trial that ends the level here is not copied to accepted; it differs from it in
            // cost by less than epsilon, or is the start itself.
            if (end) break;
            if (accept) {
                if (k == kmax) break;
                float* sys = hostFloats(system);
                float* r = hostFloats(rhs);
                const float* mm = hostFloats(nmm);
                const float* im = hostFloats(nim);
                const float* ii = hostFloats(nii);
                for (int i = 0; i < n; ++i) {
                    double b = hostFloats(bm)[i];
                    // bm already holds the negative gradient, so the prior's part is subtracted
                    // too and the solution can be added to the estimate as it stands.
                    if (withPrior) b -= res[size_t(i)];
                    r[i] = float(b);
                }
                if (fitIllumination) r[n] = hostFloats(bi)[0], r[n + 1] = hostFloats(bi)[1];
                for (int i = 0; i < n; ++i)
                    for (int j = 0; j < n; ++j) {
                        double v = mm[i * n + j];
                        if (withPrior) {
                            if (i == j) v += d[size_t(i)];
                            // The coupling is written to row 8 and column 8 alike, which keeps the
                            // system symmetric as the Cholesky solve requires.
                            if (model == TrackProjective && i == 8 && j < 8) v += e[size_t(j)];
                            if (model == TrackProjective && j == 8 && i < 8) v += e[size_t(i)];
                        }
                        // The source has rows of n, the system rows of total. For n = 6 and total
                        // = 8, element (1, 2) moves from index 8 to index 10.
                        sys[i * total + j] = float(v);
                    }
                if (fitIllumination) {
                    for (int i = 0; i < n; ++i) {
                        // nim holds two runs of n values, the gain row and then the offset row.
                        // Both are mirrored into the last two columns and rows.
                        sys[i * total + n] = sys[n * total + i] = im[i];
                        sys[i * total + n + 1] = sys[(n + 1) * total + i] = im[n + i];
                    }
                    sys[n * total + n] = ii[0], sys[n * total + n + 1] = ii[1];
                    sys[(n + 1) * total + n] = ii[2], sys[(n + 1) * total + n + 1] = ii[3];
                }
                // The copy is the undamped system of the accepted estimate. After a failure it can
                // be solved again with a larger lambda, without a new linearisation.
                std::copy(sys, sys + system.count(), hostFloats(saved));
                std::copy(r, r + rhs.count(), hostFloats(savedRhs));
                accepted.setMatrix(trial.matrix());
                acceptedIllum = trialIllum;
                acceptedSupport = support;
                ++k;
                failures = 0;
                previous = cost;
            } else {
                // The count covers consecutive failures, since an accepted trial resets it. The
                // sixth in a row ends the level with the last accepted estimate.
                if (++failures > failuresAllowed) break;
                // applyUpdate changes trial in place, so without this reset the next step would
                // start from the rejected estimate.
                trial.setMatrix(accepted.matrix());
                trialIllum = acceptedIllum;
                std::copy(hostFloats(saved), hostFloats(saved) + saved.count(), hostFloats(system));
                std::copy(hostFloats(savedRhs), hostFloats(savedRhs) + savedRhs.count(), hostFloats(rhs));
                lambda = std::min(10 * lambda, lambdaMax);
            }

            // Scaling the diagonal suits parameters of different magnitude; the additive form is
            // for refineFromStart and its much larger lambda.
            if (!dampNormalMatrix(system, !refineFromStart, damped, lambda))
                throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("Tracker", "Calculation error"),
                                QStringLiteral("Matrix multiplication failed"), TrackingError, QString());
            int error = 0;
            if (symmetric_matrix_cholesky(damped, rhs, solution, error)) {
                const float* x = hostFloats(solution);
                // The first n unknowns move the homography, the last two are added to gain and
                // offset.
                std::copy(x, x + n, hostFloats(step));
                if (fitIllumination) trialIllum = {trialIllum.x + x[n], trialIllum.y + x[n + 1]};
                trial.applyUpdate(step);
                useDouble = false;
            } else {
                // Rounding in the float sums can cost the matrix its definiteness, so the next
                // evaluation asks for double sums where the device has that program.
                if (error == GAN_ERROR_NOT_POSITIVE_DEFINITE && optimizeProgramD) useDouble = true;
                // The next pass evaluates the accepted estimate again. Unless its cost comes out
                // lower it counts as a failure, so a run of failed solves also ends.
                trial.setMatrix(accepted.matrix());
                trialIllum = acceptedIllum;
                std::copy(hostFloats(saved), hostFloats(saved) + saved.count(), hostFloats(system));
                std::copy(hostFloats(savedRhs), hostFloats(savedRhs) + savedRhs.count(), hostFloats(rhs));
                lambda *= 10;
            }
        }
        // The normalised matrix goes back into accepted, so both copies agree before the next
        // level. No rescaling is needed between levels, as the level enters through its zh.
        m_homography = normalised(accepted.matrix());
        const Gan_Matrix33_f nf = toFloat(m_homography);
        const float nm[9] = {nf.xx, nf.xy, nf.xz, nf.yx, nf.yy, nf.yz, nf.zx, nf.zy, nf.zz};
        accepted.setMatrix(nm);
    }

    m_illumination = acceptedIllum;
    const size_t lf = size_t(last);
    if (lf < levelWindows.size() && lf < levelFrames.size() && lf < levelCameras.size()) {
        const Gan_Matrix33 start = {hs.xx, hs.xy, hs.xz, hs.yx, hs.yy, hs.yz, hs.zx, hs.zy, hs.zz};
        // hs still holds the start, so drift tells how far this fit moved the region, measured at
        // the finest level asked for.
        drift = driftMeasure(levelCameras[lf].zh, start, m_homography, levelWindows[lf], levelFrames[lf]);
        const Gan_Matrix33 identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        const Quillon::GanVector2 moved =
            maxCornerDisplacement(levelCameras[lf].zh, identity, m_homography, levelWindows[lf], levelFrames[lf]);
        // The conversion comes before the doubling: a shift of 7.9 pixels gives 14, not 15. The
        // shift is taken from identity, so it covers the whole motion and not just this fit's
        // part.
        nextMaxMotionX = 2 * int(moved.x);
        nextMaxMotionY = 2 * int(moved.y);
    }
    return true;
}

}  // namespace GPU
