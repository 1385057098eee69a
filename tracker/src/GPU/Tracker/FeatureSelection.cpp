// Features per pyramid level: dense sampling in blocks of 1, 2 or 3 pixels, and selection by a
// squared-gradient threshold found by bisection on the fraction of region pixels it keeps.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "GPU/Common/KernelCall.h"
#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

// Reports failures of the selection itself with the TrackingError code, unlike throwInvalidInput
// and throwOpenCLError used elsewhere in these methods. It does not return, so callers need no
// return after it.
[[noreturn]] void trackingError(const CallSite& site, const char* detail)
{
    throw Exception(site.function, site.line, GPU_TR("Tracker", "Calculation error"), QString::fromLatin1(detail),
                    TrackingError, QString());
}

// The share argument separates lists that only kernels fill from the positions that
// getFeaturesFromXY writes through a mapping.
CLBufferPtr buffer(size_t n, int type, int share, Context* context)
{
    return std::make_shared<CLBuffer>(n, type, CLBufferModes::ReadWrite, share, context);
}

}  // namespace

// The step depends on the distance from the last level, which samples each pixel. With four dense
// levels the steps are 3, 3, 2, 1; thresholded they are 2, 2, 2, 1.
unsigned Tracker::samplingStep(unsigned level, unsigned levelCount, FeatureSelectionMode mode)
{
    static const unsigned kSteps[2][3] = {{3, 2, 1}, {2, 2, 1}};
    // The level must be below levelCount, so r is at least 1. The exclusive or then maps 1, 2 and
    // 3 to columns 2, 1 and 0; an r of 0 would give column 3, past the end of the table.
    const unsigned r = levelCount - level;
    return kSteps[mode == ThresholdedFeatures ? 1 : 0][std::min(r, 3u) ^ 3u];
}

// Clips w to a frame of W by H and then makes each side a multiple of step, so that whole blocks
// cover it. Sides that are already multiples keep their length.
Gan_ImageWindow Tracker::alignedWindow(const Gan_ImageWindow& w, int W, int H, unsigned step)
{
    const int e = int(std::max(step, 1u));
    Gan_ImageWindow g{std::max(w.c0, 0), std::max(w.r0, 0), 0, 0};
    g.width = std::max(0, std::min(w.c0 + w.width, W) - g.c0);
    g.height = std::max(0, std::min(w.r0 + w.height, H) - g.r0);
    // A window wholly outside the frame ends as the zero window, which the callers turn into zero
    // blocks.
    if (g.width == 0 || g.height == 0) return {0, 0, 0, 0};
    Gan_ImageWindow a = g;
    // A width of 10 at column 10 with step 3 grows to 12 and starts at column 9. The frame caps
    // the growth: a full width of 11 in a frame of 11 becomes 9 and starts at column 1. A frame
    // narrower than one block gives a width of 0.
    if (g.width % e) {
        a.width = e * std::min(W / e, g.width / e + 1);
        a.c0 = g.c0 - (a.width - w.width) / 2;
    }
    // The clipped height decides, as the clipped width does: it is the window that is sampled.
    if (g.height % e) {
        a.height = e * std::min(H / e, g.height / e + 1);
        a.r0 = g.r0 - (a.height - w.height) / 2;
    }
    // Grown windows are moved back inside the frame, so the kernels read only its pixels.
    a.c0 = std::clamp(a.c0, 0, std::max(0, W - a.width));
    a.r0 = std::clamp(a.r0, 0, std::max(0, H - a.height));
    return a;
}

// Rebuilds the feature lists for all levels. Dense mode lets one kernel write positions and
// values; thresholded mode first collects coordinates on the host, since their number is not known
// beforehand, and then fills buffers of that length.
void Tracker::extractFeaturesPyramid(FeatureSelectionMode mode, cl_command_queue queue)
{
    const CallSite site{QStringLiteral("void GPU::Tracker::extractFeaturesPyramid(GPU::Tracker::FeatureSelectionMode, "
                                       "const cl_command_queue)"),
                        __LINE__};
    // All four lists are emptied together so that none keeps entries of an earlier run. The
    // transformed lists stay empty until reduceValidFeatures sizes them.
    for (auto* v : {&featurePositions, &featureValues, &transformedPositions, &homogeneousPositions}) v->clear();
    for (unsigned i = 0; i < levels; ++i) {
        if (mode != DenseFeatures && mode != ThresholdedFeatures) trackingError(site, "feature selection mode is incorrect");
        const unsigned e = samplingStep(i, levels, mode);
        CLBuffer2D& image = *smoothedReferences[i];
        CLBuffer2DMask& mask = *referenceMasks[i];
        if (mode == DenseFeatures) {
            const Gan_ImageWindow a = alignedWindow(levelWindows[i], int(mask.width()), int(mask.height()), e);
            // One slot per candidate of the whole blocks, so no slot is left unwritten.
            const size_t blocks = size_t(uint32_t(a.width) / e) * (uint32_t(a.height) / e);
            // Each block of e by e pixels yields e candidates. A window of 12 by 9 with step 3 has
            // 4 * 3 = 12 blocks and so 36 slots.
            const size_t n = std::max<size_t>(1, e * blocks);
            featurePositions.push_back(buffer(n, CL_TYPE_FLOAT2, CLBufferModes::Separate, context.get()));
            featureValues.push_back(buffer(n, CL_TYPE_FLOAT, CLBufferModes::Separate, context.get()));
            extractFeaturesXYVFromSmooth(&image, &mask, a, featurePositions.back().get(), featureValues.back().get(), e, queue);
        } else {
            UintArray xs, ys;
            const unsigned count = extractFeaturesXYFromSmooth(&image, &mask, levelWindows[i], e, xs, ys, queue);
            if (count == 0) trackingError(site, "No feature selected for tracking");
            // The positions are host accessible because getFeaturesFromXY maps them to write the
            // coordinates; the values are left to the kernel.
            featurePositions.push_back(buffer(count, CL_TYPE_FLOAT2, CLBufferModes::HostAccessible, context.get()));
            featureValues.push_back(buffer(count, CL_TYPE_FLOAT, CLBufferModes::Separate, context.get()));
            getFeaturesFromXY(&image, xs, ys, featureValues.back().get(), featurePositions.back().get(), queue);
        }
    }
}

// Runs one work item per block of the aligned window, each with room for as many candidates as the
// step. The caller must pass a window already aligned to e, as any partial block at the right or
// bottom edge is left out.
void Tracker::extractFeaturesXYVFromSmooth(CLBuffer2D* image, CLBuffer2DMask* mask, const Gan_ImageWindow& a,
                                           CLBuffer* positions, CLBuffer* values, unsigned e, cl_command_queue queue)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const char* name = e == 3 ? "extractFeaturesXYVFromSmooth3x3" : e == 2 ? "extractFeaturesXYVFromSmooth2x2"
                                                                           : "extractFeaturesXYVFromSmooth1x1";
    // Any step other than 2 or 3 falls back to 1, in line with the kernel name chosen above.
    const unsigned step = e == 3 || e == 2 ? e : 1;
    const uint32_t cells = uint32_t(std::max(a.width, 0)) / step;
    // Whole blocks only: a partial row of blocks would be sampled below the window.
    const size_t global = size_t(cells) * (uint32_t(std::max(a.height, 0)) / step);
    // No whole block means nothing to sample, and the lists are left untouched.
    if (global == 0) return;
    // The sign tests come first, so the casts to size_t see no negative origin. Both lists need
    // step slots per block.
    if (a.c0 < 0 || a.r0 < 0 || size_t(a.c0) + size_t(a.width) > mask->width() ||
        size_t(a.r0) + size_t(a.height) > mask->height() || positions->count() < step * global ||
        values->count() < step * global)
        throwInvalidInput(site, "Tracker", "The sampled window or the feature lists do not fit");
    const cl_kernel k = kernelOf(gradientProgram, name, site);
    // The mask's width is the only row length passed, so image and mask must have the same width.
    const cl_uint width = cl_uint(mask->width()), c0 = cl_uint(a.c0), r0 = cl_uint(a.r0);
    setBufferArg(k, 0, *image, site);
    setBufferArg(k, 1, *mask, site);
    setBufferArg(k, 2, *positions, site);
    setBufferArg(k, 3, *values, site);
    setArg(k, 4, width, site);
    setArg(k, 5, c0, site);
    setArg(k, 6, r0, site);
    // The launch is one-dimensional, so the number of blocks per row is passed for splitting an
    // item's number into block row and column.
    setArg(k, 7, cells, site);
    enqueueCalculation(*context, queue, k, 1, &global, nullptr, site);
}

// Collects feature coordinates on the host and returns their number, which is 0 or a multiple of
// 4. The lists are appended to, so the caller passes them empty.
unsigned Tracker::extractFeaturesXYFromSmooth(CLBuffer2D* image, CLBuffer2DMask* mask, const Gan_ImageWindow& w,
                                              unsigned e, UintArray& xs, UintArray& ys, cl_command_queue queue)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const Gan_ImageWindow a = alignedWindow(w, int(mask->width()), int(mask->height()), e);
    // Only a first guess at the length, one entry per block; the lists can grow past it. The test
    // of e avoids a division by zero.
    const uint32_t reserve = e ? uint32_t(a.width) * uint32_t(a.height) / e / e : 0;
    xs.reserve(reserve);
    ys.reserve(reserve);
    // The aligned window can reach past w, so hits from the added border are dropped here. The
    // 64-bit comparison keeps a negative origin from being turned into a large unsigned number.
    const auto inside = [&](uint32_t x, uint32_t y) {
        return int64_t(x) >= w.c0 && int64_t(x) < int64_t(w.c0) + w.width && int64_t(y) >= w.r0 &&
               int64_t(y) < int64_t(w.r0) + w.height;
    };
    // With step 1 no kernel is needed: each pixel of w whose mask byte is not zero is taken,
    // column by column. The image is not read.
    if (e <= 1) {
        std::vector<unsigned char> bytes(mask->count());
        const cl_int status = mask->read(bytes.data(), bytes.size());
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
        for (int x = std::max(0, w.c0); x < std::min(w.c0 + w.width, int(mask->width())); ++x)
            for (int y = std::max(0, w.r0); y < std::min(w.r0 + w.height, int(mask->height())); ++y)
                if (bytes[size_t(y) * mask->width() + size_t(x)]) {
                    xs.push_back(uint32_t(x));
                    ys.push_back(uint32_t(y));
                }
    } else {
        const uint32_t cells = uint32_t(a.width) / e;
        const size_t global = size_t(cells) * (uint32_t(a.height) / e);
        if (global) {
            // Each block has e slots, and each slot holds one pixel as a flat index into the whole
            // mask, not into the window.
            CLBuffer selection(e * global, CL_TYPE_UINT, CLBufferModes::ReadWrite, context.get());
            const cl_kernel k =
                kernelOf(gradientProgram, e == 2 ? "extractFeaturesXYFromSmooth2x2" : "extractFeaturesXYFromSmooth3x3", site);
            const cl_uint width = cl_uint(mask->width()), c0 = cl_uint(a.c0), r0 = cl_uint(a.r0);
            setBufferArg(k, 0, *image, site);
            setBufferArg(k, 1, *mask, site);
            setBufferArg(k, 2, selection, site);
            setArg(k, 3, width, site);
            setArg(k, 4, c0, site);
            setArg(k, 5, r0, site);
            setArg(k, 6, cells, site);
            enqueueCalculation(*context, queue, k, 1, &global, nullptr, site);
            const cl_int status = selection.readFromDevice();
            if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
            const auto* v = static_cast<const cl_uint*>(selection.host());
            for (size_t i = 0; i < selection.count(); ++i) {
                // A slot of 0 means that nothing was chosen there.
                if (!v[i]) continue;
                // Splits the flat index again: with a width of 640, 1925 is x 5 and y 3.
                const uint32_t x = v[i] % width, y = v[i] / width;
                if (inside(x, y)) {
                    xs.push_back(x);
                    ys.push_back(y);
                }
            }
        }
    }
    const size_t c = xs.size();
    // Fills the lists up to a multiple of 4 by repeating random entries: 10 features become 12. A
    // pixel can therefore occur more than once. An empty list skips this, which also keeps the
    // remainder by c from dividing by zero.
    if (c % 4)
        for (size_t extra = 4 - c % 4; extra; --extra) {
            const size_t k = size_t(std::rand()) % c;
            xs.push_back(xs[k]);
            ys.push_back(ys[k]);
        }
    return unsigned(xs.size());
}

// Writes the coordinates into positions from the host, then lets a kernel look up the value for
// each one in the image.
void Tracker::getFeaturesFromXY(const CLBuffer2D* image, const UintArray& xs, const UintArray& ys, CLBuffer* values,
                                CLBuffer* positions, cl_command_queue queue)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (xs.size() != ys.size() || positions->type() != CL_TYPE_FLOAT2 || values->count() < positions->count())
        trackingError(site, "Invalid arguments");
    // The coordinates address the image on the device, so one outside it is refused before any
    // work is queued.
    for (size_t k = 0; k < xs.size(); ++k)
        if (xs[k] >= image->width() || ys[k] >= image->height()) trackingError(site, "Invalid arguments");
    cl_int status = positions->map();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
    auto* p = static_cast<cl_float2*>(positions->host());
    for (size_t k = 0; k < positions->count() && k < xs.size(); ++k) p[k] = {{float(xs[k]), float(ys[k])}};
    // The mapping has to end before the kernel is queued, because OpenCL leaves the use of a
    // buffer that is mapped for writing undefined.
    positions->unmap();
    const cl_kernel kernel = kernelOf(gradientProgram, "getFeatureValueFromXY", site);
    const cl_int width = cl_int(image->width());
    setBufferArg(kernel, 0, *image, site);
    setBufferArg(kernel, 1, *positions, site);
    setBufferArg(kernel, 2, *values, site);
    setArg(kernel, 3, width, site);
    // The same bound as the copy loop above, so the kernel reads only positions that were written.
    const size_t global = std::min(positions->count(), xs.size());
    enqueueCalculation(*context, queue, kernel, 1, &global, nullptr, site);
}

// Selects by threshold on each level. Unlike extractFeaturesPyramid, it gives each pixel of the
// level window a slot, so the lists depend on the window size and not on how many pixels pass.
void Tracker::selectFeaturesPyramid(cl_command_queue queue, double usage, double areaRatio)
{
    for (auto* v : {&featurePositions, &featureValues, &transformedPositions, &homogeneousPositions}) v->clear();
    for (unsigned i = 0; i < levels; ++i) {
        const Gan_ImageWindow& w = levelWindows[i];
        const size_t n = size_t(std::max(w.width, 0)) * size_t(std::max(w.height, 0));
        featurePositions.push_back(buffer(std::max<size_t>(n, 1), CL_TYPE_FLOAT2, CLBufferModes::Separate, context.get()));
        featureValues.push_back(buffer(std::max<size_t>(n, 1), CL_TYPE_FLOAT, CLBufferModes::Separate, context.get()));
        // If usage would keep fewer than 1600 pixels, the target becomes at least 1. A window of
        // 40000 with usage 0.03 would keep 1200, so its target is 1; one of 100000 would keep 3000
        // and stays at 0.03. With areaRatio no greater than 1, a target of 1 or more ends the
        // search at threshold 0.
        const double target = double(n) * usage < 1600 ? std::max(1.0, n ? 1600.0 / double(n) : 1.0) : usage;
        selectFeaturesXYVFromSmooth(gradientImages[i].get(), smoothedReferences[i].get(), referenceMasks[i].get(), w,
                                    target, areaRatio, featurePositions.back().get(), featureValues.back().get(), queue);
    }
}

// Searches for the threshold first and then applies it in a single selection pass over the window.
// The result is the threshold that was used, not the number of features.
unsigned Tracker::selectFeaturesXYVFromSmooth(CLBuffer2D* grad, CLBuffer2D* image, CLBuffer2DMask* mask,
                                              const Gan_ImageWindow& w, double target, double areaRatio,
                                              CLBuffer* positions, CLBuffer* values, cl_command_queue queue)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    // The window is not clipped here as it is in alignedWindow: one that leaves the mask is an
    // error.
    if (w.c0 < 0 || w.r0 < 0 || w.width < 0 || w.height < 0 || size_t(w.c0) + size_t(w.width) > mask->width() ||
        size_t(w.r0) + size_t(w.height) > mask->height() || grad->count() < mask->count() || image->count() < mask->count())
        throwInvalidInput(site, "Tracker", "The level window or buffers do not match");
    const size_t n = size_t(w.width) * size_t(w.height);
    if (n == 0) return 0;
    if (positions->count() < n || values->count() < n)
        throwInvalidInput(site, "Tracker", "The feature lists are smaller than the window");
    const Kernel* threshold = &kernelObject(gradientProgram, "computeGrad2Threshold", site);
    size_t local = 0, global = 0;
    // The 24 bytes are six floats per item, matching the six rows of sums. Changing the number of
    // statistics means changing this, the local argument below and the rows together.
    const size_t localBytes = computeLaunchSizes(*threshold, n, 24, localMemSize, local, global);
    if (local == 0) throwInvalidInput(site, "Tracker", "No work-group size fits the device's local memory");
    (void)localBytes;
    const size_t groups = global / local;
    // One row per statistic and one column per work group, so statistic j of group g is at j *
    // groups + g.
    CLBuffer2D sums(6, groups, CL_TYPE_FLOAT, CLBufferModes::ReadWrite, context.get());
    const cl_kernel k = threshold->kernel();
    const cl_int count = cl_int(n), subWidth = w.width, imageWidth = cl_int(mask->width()), c0 = w.c0, r0 = w.r0;
    // Argument 4, the threshold, is left out here. OpenCL keeps kernel arguments between launches,
    // so run only has to set that one for each trial.
    setBufferArg(k, 0, *grad, site);
    setBufferArg(k, 1, *mask, site);
    setBufferArg(k, 2, sums, site);
    setLocalArg(k, 3, 24 * local, site);
    setArg(k, 5, count, site);
    setArg(k, 6, subWidth, site);
    setArg(k, 7, imageWidth, site);
    setArg(k, 8, c0, site);
    setArg(k, 9, r0, site);

    // The minima start high and the maxima at 0, so that the first group with real coordinates
    // replaces them.
    struct Stats {
        double count = 0, maxX = 0, maxY = 0, minX = 1e6, minY = 1e6, sum = 0;
    };
    // Runs one trial threshold and folds the partial results of all groups into one set of
    // statistics. It blocks on the read, since the next threshold depends on the outcome.
    auto run = [&](cl_uint t) {
        setArg(k, 4, t, site);
        enqueueCalculation(*context, queue, k, 1, &global, &local, site);
        const cl_int status = sums.readFromDevice();
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
        const auto* s = static_cast<const float*>(sums.host());
        Stats r;
        for (size_t g = 0; g < groups; ++g) {
            r.count += s[g];
            r.maxX = std::max(r.maxX, double(s[groups + g]));
            r.maxY = std::max(r.maxY, double(s[2 * groups + g]));
            r.minX = std::min(r.minX, double(s[3 * groups + g]));
            r.minY = std::min(r.minY, double(s[4 * groups + g]));
            r.sum += s[5 * groups + g];
        }
        return r;
    };

    // T is the threshold on trial, M and U are the lower and upper bounds, and K is the last
    // threshold accepted. U is replaced after the first pass. K stays 1 if no trial is accepted.
    cl_uint T = 0, M = 0, U = 2, K = 1;
    Stats first;
    do {
        const Stats r = run(T);
        if (T == 0) {
            // The pass at threshold 0 is the reference for all later fractions and areas. It
            // happens once, because the loop only goes on with a T of at least 1.
            first = r;
            // No region pixel in the window: nothing to choose from, every candidate a dummy.
            if (r.count <= 0) break;
            // The upper bound is twice the mean, rounded up: a sum of 50000 over 1000 pixels gives
            // 100, so the next trial is at 50.
            U = cl_uint(std::ceil(2.0 * r.sum / r.count));
        }
        const float fraction = float(r.count / first.count);
        // A one-row or one-column reference box has no area to compare: only the count decides.
        const double area0 = (first.maxX - first.minX) * (first.maxY - first.minY);
        const float ratio = area0 > 0 ? float((r.maxX - r.minX) * (r.maxY - r.minY) / area0) : 1.0f;
        // A threshold is accepted only if the box around the kept pixels still covers enough of
        // the first box. This stops features from crowding into one corner, even when their number
        // is right.
        if (ratio >= areaRatio) {
            K = T;
            if (std::abs(fraction - target) < 0.02) break;
        }
        // The bounds move by the fraction alone. With target 0.5, keeping 0.3 at threshold 50 is
        // too few, so U becomes 50 and 25 is tried next; keeping 0.6 there makes M 25.
        if (target > fraction)
            U = T;
        else
            M = T;
        // T never exceeds U, so the unsigned difference in the loop condition cannot wrap. The
        // search ends once U is at most one above T.
        T = (M + U) / 2;
    } while (U - T > 1);

    // Applies K to each pixel of the window. The lists keep their full length; reduceValidFeatures
    // is the step that shortens them, dropping entries whose value is not above -1.
    const cl_kernel select = kernelOf(gradientProgram, "selectFeaturesXYVFromSmoothThreshold", site);
    setBufferArg(select, 0, *grad, site);
    setBufferArg(select, 1, *image, site);
    setBufferArg(select, 2, *mask, site);
    setBufferArg(select, 3, *positions, site);
    setBufferArg(select, 4, *values, site);
    setArg(select, 5, imageWidth, site);
    setArg(select, 6, c0, site);
    setArg(select, 7, r0, site);
    setArg(select, 8, K, site);
    const size_t range[2] = {size_t(w.width), size_t(w.height)};
    enqueueCalculation(*context, queue, select, 2, range, nullptr, site);
    return K;
}

}  // namespace GPU
