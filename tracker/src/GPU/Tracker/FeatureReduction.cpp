// Feature lists after selection: compaction to the valid candidates in order (a device prefix sum when
// a level fits one work group, else on the host), their transform by the trial homography, and the
// bounding window of the transformed positions.
#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "GPU/Common/CLUpload.h"
#include "GPU/Common/KernelCall.h"
#include "GPU/Tracker/Tracker.h"

namespace GPU {

// Gathers n entries of source into a new buffer, entry k coming from the position in index[k].
// Here n is the length of the result, not of source, and type must suit the kernel that is passed
// in.
CLBufferPtr reduceArray(cl_kernel kernel, size_t n, int type, const CLBufferPtr& source, CLBuffer& index,
                        const GPUContextPtr& context)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    auto out = std::make_shared<CLBuffer>(n, type, CLBufferModes::ReadWrite, context.get());
    // An empty result needs no kernel run, so neither the index nor the source is looked at.
    if (n == 0) return out;
    if (index.count() < n) throwInvalidInput(site, "Tracker", "The reduce index is shorter than the result");
    setBufferArg(kernel, 0, index, site);
    setBufferArg(kernel, 1, *source, site);
    setBufferArg(kernel, 2, *out, site);
    enqueueKernel(*context, kernel, 1, &n, nullptr, site);
    return out;
}

// Handles each level in turn: it builds an index of the valid entries, gathers values and
// positions through it, and allocates the transformed lists at the new length. Those lists are
// only allocated here; transformFeatures is what fills such buffers.
void Tracker::reduceValidFeatures()
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    size_t z = 0;
    // The three scratch buffers are shared by the levels, so they are sized for the longest list.
    // Shorter levels use just the first n entries.
    for (const CLBufferPtr& v : featureValues) z = std::max(z, v ? v->count() : 0);
    if (featureValues.empty() || z == 0) return;
    CLBuffer index(z, CL_TYPE_INT, CLBufferModes::ReadWrite, context.get());
    CLBuffer flags(z, CL_TYPE_INT, CLBufferModes::ReadWrite, context.get());
    CLBuffer sums(z, CL_TYPE_INT, CLBufferModes::ReadWrite, context.get());
    const std::shared_ptr<IBufferUtils> utils = backend->bufferUtils();
    transformedPositions.resize(featureValues.size());
    homogeneousPositions.resize(featureValues.size());
    for (size_t i = 0; i < featureValues.size(); ++i) {
        // A level without both lists is skipped, and its lists stay as they are.
        if (!featureValues[i] || !featurePositions[i]) continue;
        CLBuffer& values = *featureValues[i];
        const size_t n = values.count();
        const KernelPtr partial = utils->kernel("cumulativeSumPartial", CL_TYPE_INT);
        const KernelPtr block = utils->kernel("cumulativeSumPartialBlock", CL_TYPE_INT);
        // A missing prefix-sum kernel counts as a group size of 0, which leaves local at 0 and
        // sends the level to the host branch.
        const size_t wgp = partial ? partial->workGroupSize() : 0, wgb = block ? block->workGroupSize() : 0;
        int count = 0;
        size_t local = 0, global = 0;
        size_t localBytes = 0;
        if (n > 0 && n < wgp && wgp >= 2 && wgb >= 2)
            localBytes = computeLaunchSizes(*partial, n, 4, localMemSize, local, global);
        // One pass of the prefix sum covers the list only when one work group holds all of it.
        if (local >= n && n > 0) {
            const cl_kernel f = kernelOf(gradientProgram, "computeBinaryInlierFlags", site);
            setBufferArg(f, 0, values, site);
            setBufferArg(f, 1, flags, site);
            enqueueKernel(*context, f, 1, &n, nullptr, site);
            // A single integer that receives the number of valid entries, host accessible because
            // it is mapped below.
            CLBuffer total(1, CL_TYPE_INT, CLBufferModes::ReadWrite, CLBufferModes::HostAccessible, context.get());
            // The sums start as a copy of the flags (only the level's n entries).
            cl_int status = clEnqueueCopyBuffer(context->queue(), flags.mem(), sums.mem(), 0, 0, n * 4, 0, nullptr, nullptr);
            if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
            const cl_int size = cl_int(n);
            // The sum runs in place on the copy, so flags stays intact for computeReduceIndex,
            // which needs both buffers.
            setBufferArg(partial->kernel(), 0, sums, site);
            setArg(partial->kernel(), 1, size, site);
            setLocalArg(partial->kernel(), 2, localBytes, site);
            setBufferArg(partial->kernel(), 3, total, site);
            enqueueKernel(*context, partial->kernel(), 1, &global, &local, site);
            // The host needs the count before it goes on, as it decides whether the level survives
            // and how long the new lists are.
            status = total.map();
            if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
            count = *static_cast<const int*>(total.host());
            total.unmap();
            const cl_kernel r = kernelOf(bufferProgram, "computeReduceIndex", site);
            setBufferArg(r, 0, flags, site);
            setBufferArg(r, 1, sums, site);
            setBufferArg(r, 2, index, site);
            enqueueKernel(*context, r, 1, &n, nullptr, site);
        } else {
            // Host version of the same step: it fills the same index and count. Values of 5, -1, 0
            // and 7 give the index 0, 2, 3 and a count of 3. Only values above -1 stay, so 0 is
            // valid and NaN is dropped. The order of the candidates is kept.
            std::vector<float> v(n);
            cl_int status = values.read(v.data(), n * 4);
            if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
            auto* out = static_cast<cl_int*>(index.host());
            for (size_t k = 0; k < n; ++k)
                if (v[k] > -1.0f) out[count++] = cl_int(k);
            status = index.writeToDevice();
            if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
        }
        // A level with no valid feature ends with four null pointers, not empty buffers, so later
        // users must test for null. featureBoundingWindow accepts such a pointer.
        if (count < 1) {
            featureValues[i].reset();
            featurePositions[i].reset();
            transformedPositions[i].reset();
            homogeneousPositions[i].reset();
            continue;
        }
        const KernelPtr gatherF = utils->kernel("reduceBuffer", CL_TYPE_FLOAT);
        const KernelPtr gatherF2 = utils->kernel("reduceBuffer", CL_TYPE_FLOAT2);
        if (!gatherF || !gatherF2) throwInvalidInput(site, "Tracker", "No gather kernel");
        // Values and positions go through the same index, so entry k still describes one feature
        // in both. The assignment can release the old buffer, so the reference named values must
        // not be used from here on.
        featureValues[i] = reduceArray(gatherF->kernel(), size_t(count), CL_TYPE_FLOAT, featureValues[i], index, context);
        featurePositions[i] =
            reduceArray(gatherF2->kernel(), size_t(count), CL_TYPE_FLOAT2, featurePositions[i], index, context);
        transformedPositions[i] = std::make_shared<CLBuffer>(size_t(count), CL_TYPE_FLOAT2, CLBufferModes::ReadWrite, context.get());
        homogeneousPositions[i] = std::make_shared<CLBuffer>(size_t(count), CL_TYPE_FLOAT3, CLBufferModes::ReadWrite, context.get());
    }
    // One wait after the loop covers the work queued for all levels, before the scratch buffers
    // are released.
    finishQueue(*context, site);
}

// Transforms each position by h and writes entry k of both outputs from entry k of the input. The
// outputs may be longer than the input but not shorter, which holds for the lists
// reduceValidFeatures allocates.
void Tracker::transformFeatures(CLBuffer& positions, const QSize& size, float zh, BufferHomography& h,
                                CLBuffer& transformed, CLBuffer& homogeneous)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (positions.type() != CL_TYPE_FLOAT2 || transformed.type() != CL_TYPE_FLOAT2 || homogeneous.type() != CL_TYPE_FLOAT3 ||
        transformed.count() < positions.count() || homogeneous.count() < positions.count())
        throwInvalidInput(site, "Tracker", "The transformed lists do not match the positions");
    const float* m = h.matrix();
    // The nine floats are copied in their stored order into a buffer made for this call, so a
    // later change to h does not affect the work queued here.
    const Gan_Matrix33_f hm{m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7], m[8]};
    const CLMat33Buf::Ptr matrix = CL::clHomographyBuffer(hm, context.get());
    const cl_kernel k = kernelOf(bufferProgram, "transformFeatures", site);
    const cl_int2 dims = {{size.width(), size.height()}};
    setBufferArg(k, 0, positions, site);
    setArg(k, 1, dims, site);
    setArg(k, 2, zh, site);
    setBufferArg(k, 3, *matrix, site);
    setBufferArg(k, 4, transformed, site);
    setBufferArg(k, 5, homogeneous, site);
    const size_t global = positions.count();
    enqueueKernel(*context, k, 1, &global, nullptr, site);
    finishQueue(*context, site);
}

// Takes the minimum and maximum on the device when the reduction is available with groups of at
// least 64 items, otherwise on the host.
Gan_ImageWindow Tracker::featureBoundingWindow(const CLBufferPtr& positions)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    // The only case that returns a window of zero size; any real list gives at least 1 by 1.
    if (!positions || positions->count() == 0) return {0, 0, 0, 0};
    if (positions->type() != CL_TYPE_FLOAT2) throwInvalidInput(site, "Tracker", "Positions must be float pairs");
    cl_float2 lo = {{0, 0}}, hi = {{0, 0}};
    const KernelPtr k = backend->bufferUtils()->kernel("reduceBufferOp", CL_TYPE_FLOAT2);
    CLBufferPtr minimum = k && k->workGroupSize() >= 64 ? backend->bufferUtils()->reduce(positions.get(), CL_REDUCE_MIN)
                                                        : CLBufferPtr();
    // The maximum is tried only once the minimum has worked. If either is missing, the host branch
    // computes both again.
    CLBufferPtr maximum = minimum ? backend->bufferUtils()->reduce(positions.get(), CL_REDUCE_MAX) : CLBufferPtr();
    if (minimum && maximum) {
        cl_int status = minimum->map();
        if (status == CL_SUCCESS) {
            lo = *static_cast<const cl_float2*>(minimum->host());
            minimum->unmap();
            status = maximum->map();
        }
        // One check serves both maps: if the first fails the second is not tried, and status still
        // holds the first error.
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
        hi = *static_cast<const cl_float2*>(maximum->host());
        maximum->unmap();
    } else {
        std::vector<cl_float2> p(positions->count());
        const cl_int status = positions->read(p.data(), p.size() * sizeof(cl_float2));
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
        // Seeding from the first point matters: from zero, a list lying wholly at positive
        // positions would get a window stretched to the origin.
        lo = hi = p[0];
        for (const cl_float2& q : p) {
            lo.s[0] = std::min(lo.s[0], q.s[0]), lo.s[1] = std::min(lo.s[1], q.s[1]);
            hi.s[0] = std::max(hi.s[0], q.s[0]), hi.s[1] = std::max(hi.s[1], q.s[1]);
        }
    }
    // Rounding outwards keeps fractional positions inside. Positions in x from 2.3 to 7.6 give 2
    // and 8, and so a width of 7 for columns 2 to 8.
    const int minX = int(std::floor(lo.s[0])), minY = int(std::floor(lo.s[1]));
    const int maxX = int(std::ceil(hi.s[0])), maxY = int(std::ceil(hi.s[1]));
    // Pixels covered, so a window of features on one row is one pixel high, not empty.
    return {minX, minY, std::max(maxX - minX, 0) + 1, std::max(maxY - minY, 0) + 1};
}

}  // namespace GPU
