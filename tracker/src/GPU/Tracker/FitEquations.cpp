// The photometric side of the fit on the device: the robust cost and its normal equations for a trial
// motion and illumination, and the closed-form illumination start. The device sums per work group; the
// host sums the groups' columns and unpacks at most 80 sums.
#include <algorithm>
#include <cmath>
#include <vector>

#include "GPU/Common/CLUpload.h"
#include "GPU/Common/KernelCall.h"
#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

// Pairs (i, j) of Jacobian entries whose products the kernel sums: the motion triangle, the
// illumination rows, the illumination block, the right-hand side, the cost and the count of inliers,
// padded to whole batches of 8.
std::vector<cl_int2> productPairs(int nm, int ni, int& count)
{
    // The order of the pairs is a contract with computeJacobianRobustResidualIllum, which unpacks
    // the sums with a running index in the same order. Changing one side means changing the other.
    std::vector<cl_int2> pairs;
    for (int i = 0; i < nm; ++i)
        for (int j = 0; j <= i; ++j) pairs.push_back({{i, j}});
    if (ni > 0) {
        for (int r = 0; r < 2; ++r)
            for (int j = 0; j < nm; ++j) pairs.push_back({{nm + r, j}});
        // Of the symmetric 2 x 2 illumination block three products suffice: gain with gain, offset
        // with gain, offset with offset.
        pairs.push_back({{nm, nm}});
        pairs.push_back({{nm + 1, nm}});
        pairs.push_back({{nm + 1, nm + 1}});
    }
    // Entry nm + ni is the residual; its products with the other entries form the right-hand side.
    // The two entries after it are multiplied by themselves and give the cost and the inlier
    // count, which therefore stand last.
    for (int j = 0; j < nm + ni; ++j) pairs.push_back({{j, nm + ni}});
    pairs.push_back({{nm + ni + 1, nm + ni + 1}});
    pairs.push_back({{nm + ni + 2, nm + ni + 2}});
    // Taken before the padding, so the filler sums are not unpacked. Affine with illumination has
    // 21 + 12 + 3 + 8 + 2 = 46 pairs, padded to 48; projective has 79, padded to 80.
    count = int(pairs.size());
    pairs.resize((pairs.size() + 7) / 8 * 8, cl_int2{{0, 0}});
    return pairs;
}

// Element (r, c) of a row-major output buffer of float or double elements, host copy and device.
class Output {
public:
    // A null buffer is allowed: there are then no values, and set and store do nothing. Elements
    // that are not set are stored as zero.
    explicit Output(CLBuffer* buffer) : m_buffer(buffer), m_values(buffer ? buffer->count() : 0, 0.0) {}
    void set(size_t index, double v)
    {
        if (index < m_values.size()) m_values[index] = v;
    }
    // Converts to the buffer's own type in host memory first, then sends that to the device.
    // trackCommon reads the host side when it assembles the system.
    void store(const CallSite& site)
    {
        if (!m_buffer) return;
        if (m_buffer->type() == CL_TYPE_DOUBLE) {
            std::copy(m_values.begin(), m_values.end(), static_cast<double*>(m_buffer->host()));
        } else if (m_buffer->type() == CL_TYPE_FLOAT) {
            float* out = static_cast<float*>(m_buffer->host());
            for (size_t i = 0; i < m_values.size(); ++i) out[i] = float(m_values[i]);
        } else {
            throwInvalidInput(site, "Tracker", "Normal equations need float or double buffers");
        }
        const cl_int status = m_buffer->write(m_buffer->host(), m_buffer->byteSize());
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
    }

private:
    // Not owned; the buffer must outlive this object.
    CLBuffer* m_buffer;
    std::vector<double> m_values;
};

}  // namespace

// The count sets the size of the normal equations, the order of the pairs and the parameter
// vectors of the fit, so they must agree on it. An unknown model gives 0.
int Tracker::motionParameterCount(TrackModel model)
{
    switch (model) {
    case TrackAffine: return 6;
    case TrackProjective: return 9;
    case TrackTranslation: return 2;
    case TrackTransRotScale: return 4;
    case TrackTransScale: return 3;
    }
    return 0;
}

// Each row of sums belongs to one work group and each column to one pair, so adding up the rows
// leaves one total per pair. At most count totals are returned, as double.
std::vector<double> Tracker::sumGroupRows(CLBuffer2D& sums, size_t count)
{
    const bool useDouble = sums.type() == CL_TYPE_DOUBLE;
    CLBufferPtr& scratch = useDouble ? scratchDouble : scratchFloat;
    // One scratch buffer per precision is kept between calls and replaced when there are more
    // groups than it has elements. The minimum of 80 covers the largest padded pair list.
    if (!scratch || scratch->count() < sums.height())
        scratch = std::make_shared<CLBuffer>(std::max<size_t>(80, sums.height()), sums.type(), CLBufferModes::ReadWrite,
                                             CLBufferModes::HostAccessible, context.get());
    backend->bufferUtils()->sumBuffer2DRow(&sums, scratch.get());
    const cl_int status = scratch->map();
    if (status != CL_SUCCESS) throwOpenCLError({GPU_FUNCTION, __LINE__}, status, "Failed to read buffer object");
    // The values are copied out before unmap, after which the host pointer may no longer be read.
    std::vector<double> out(std::min(count, scratch->count()));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = useDouble ? static_cast<const double*>(scratch->host())[i]
                           : double(static_cast<const float*>(scratch->host())[i]);
    scratch->unmap();
    return out;
}

// The kernel leaves one row of pair sums per work group; the host adds them and spreads the totals
// over the matrices. The return value is the robust cost, and support receives the inlier count.
// Without features the sums stay zero, and so do the outputs, the cost and the count.
double Tracker::computeJacobianRobustResidualIllum(CLBuffer& values, CLBuffer& positions, CLBuffer& targetPositions,
                                                   CLBuffer& targetHomogeneous, float zh, const QSize& size,
                                                   const CLImage& patch, const CLWindowBuf& patchWindow,
                                                   BufferHomography& /*h*/, const Quillon::GanVector2& illumination,
                                                   CLBuffer2D* nmm, CLBuffer2D* nim, CLBuffer2D* nii, CLBuffer* bm,
                                                   CLBuffer* bi, TrackModel model,
                                                   CL_IlluminationModel illuminationModel, bool useDouble,
                                                   size_t* support)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const int nm = motionParameterCount(model);
    const int ni = illuminationModel == CL_ILLUMINATION_LINEAR ? 2 : 0;
    const size_t n = positions.count();
    // Every per-pixel buffer is read at each item's index.
    if (values.count() < n || targetPositions.count() < n || (model == TrackProjective && targetHomogeneous.count() < n))
        throwInvalidInput(site, "Tracker", "Feature buffers shorter than the reference positions");
    // Without a double program the request falls back to float instead of failing.
    if (useDouble && !optimizeProgramD) useDouble = false;
    const Kernel& kernel = kernelObject(useDouble ? optimizeProgramD : optimizeProgramF, "buildJacobian", site);
    // Local memory per work item. The launch size is chosen with this number and argument 9
    // reserves by it, so both must use the same one.
    const size_t itemBytes = useDouble ? 64 : 32;
    size_t local = 0, global = 0;
    computeLaunchSizes(kernel, n, int64_t(itemBytes), localMemSize, local, global);
    if (n > 0 && local == 0) throwInvalidInput(site, "Tracker", "No work-group size fits the device's local memory");

    int count = 0;
    const std::vector<cl_int2> pairs = productPairs(nm, ni, count);
    std::vector<double> s(size_t(count), 0.0);
    if (n > 0) {
        const size_t groups = global / local;
        const int type = useDouble ? CL_TYPE_DOUBLE : CL_TYPE_FLOAT;
        // The width is the padded pair count, while the kernel also receives the unpadded one as
        // its last argument.
        CLBuffer2D sums(pairs.size(), groups, type, CLBufferModes::ReadWrite, context.get());
        CLBuffer index(pairs.size(), CL_TYPE_INT2, CLBufferModes::ReadOnly, context.get());
        cl_int status = index.write(pairs.data(), index.byteSize());
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");

        const cl_kernel k = kernel.kernel();
        const cl_mem image = patch.mem();
        const cl_int2 levelSize = {{size.width(), size.height()}};
        const cl_float2 illum = {{float(illumination.x), float(illumination.y)}};
        const cl_uint pixels = cl_uint(n);
        const cl_int trackModelArg = model, illumModelArg = illuminationModel, pairCount = count;
        setBufferArg(k, 0, values, site);
        setBufferArg(k, 1, positions, site);
        setBufferArg(k, 2, targetPositions, site);
        setBufferArg(k, 3, targetHomogeneous, site);
        setArg(k, 4, image, site);
        // Tested before the first element is read in the next line.
        if (patchWindow.count() == 0) throwInvalidInput(site, "Tracker", "No patch window");
        setArg(k, 5, patchWindow.data()[0], site);
        setArg(k, 6, levelSize, site);
        setArg(k, 7, zh, site);
        setBufferArg(k, 8, sums, site);
        setLocalArg(k, 9, local * itemBytes, site);
        setArg(k, 10, pixels, site);
        setArg(k, 11, illum, site);
        setArg(k, 12, trackModelArg, site);
        setArg(k, 13, illumModelArg, site);
        setBufferArg(k, 14, index, site);
        setArg(k, 15, pairCount, site);
        enqueueKernel(*context, k, 1, &global, &local, site);

        s = sumGroupRows(sums, size_t(count));
    }

    Output mm(nmm), im(nim), ii(nii), rm(bm), ri(bi);
    size_t p = 0;
    // One sum fills two mirrored elements. For nm = 6 the sum at index 4 is pair (2, 1) and goes
    // to elements 13 and 8.
    for (int i = 0; i < nm; ++i)
        for (int j = 0; j <= i; ++j, ++p) {
            mm.set(size_t(i * nm + j), s[p]);
            mm.set(size_t(j * nm + i), s[p]);
        }
    if (ni > 0) {
        // The cross block is stored as the gain row followed by the offset row, each nm long.
        for (int r = 0; r < 2; ++r)
            for (int j = 0; j < nm; ++j, ++p) im.set(size_t(r * nm + j), s[p]);
        ii.set(0, s[p]);
        // The one mixed product fills both off-diagonal elements.
        ii.set(1, s[p + 1]);
        ii.set(2, s[p + 1]);
        ii.set(3, s[p + 2]);
        p += 3;
    }
    // The kernel sums Jacobian times residual; the minus sign turns this gradient into the
    // right-hand side, so the solved step lowers the cost when added.
    for (int j = 0; j < nm; ++j, ++p) rm.set(size_t(j), -s[p]);
    for (int j = 0; j < ni; ++j, ++p) ri.set(size_t(j), -s[p]);
    mm.store(site);
    rm.store(site);
    // With constant illumination these three buffers are left as they were.
    if (ni > 0) {
        if (nm > 0) im.store(site);
        ii.store(site);
        ri.store(site);
    }
    // Whole counts are exact in either precision up to 2^24 features.
    if (support) *support = size_t(std::max(0.0, std::round(s[size_t(count - 1)])));
    // The cost is the last sum but one. It is rounded to float in either precision, so costs from
    // float and double evaluations are compared at the same resolution.
    return double(float(s[size_t(count - 2)]));
}

// Fits target = gain * reference + offset in closed form from five sums over the features, with
// the motion held at h. Where buffers are absent or the data determine nothing, the result is gain
// 1 and offset 0.
Quillon::GanVector2 Tracker::computeIlluminationFromHomography(int level, const Gan_Matrix33_f& h)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const Quillon::GanVector2 neutral{1.0, 0.0};
    const size_t l = size_t(level);
    if (level < 0 || l >= featurePositions.size() || l >= featureValues.size() || !featurePositions[l] ||
        !featureValues[l] || l >= targetPatches.size() || !targetPatches[l] || l >= patchWindowBuffers.size() ||
        !patchWindowBuffers[l])
        return neutral;
    const size_t n = featurePositions[l]->count();
    if (n == 0 || patchWindowBuffers[l]->count() == 0 || featureValues[l]->count() < n) return neutral;
    const Kernel& kernel = kernelObject(optimizeProgramF, "computeLinearRegressionForIllumWG", site);
    if (kernel.workGroupSize() == 0) return neutral;
    // The largest power of two within the kernel's limit whose 32 bytes per item fit into local
    // memory. With a limit of 100 and 1024 bytes the size doubles up to 32, as 64 items would need
    // 2048 bytes.
    size_t local = 1;
    while (local * 2 <= kernel.workGroupSize() && local * 2 * 32 <= localMemSize) local *= 2;
    if (local * 32 > localMemSize) return neutral;
    // Rounded up to whole groups: 1000 features in groups of 32 give 32 groups and 1024 items. The
    // kernel gets the true number as its last argument.
    const size_t groups = (n + local - 1) / local, global = groups * local;
    CLBuffer2D sums(5, groups, CL_TYPE_FLOAT, CLBufferModes::ReadWrite, context.get());
    const CLMat33Buf::Ptr matrix = CL::clHomographyBuffer(h, context.get());

    const cl_kernel k = kernel.kernel();
    const cl_mem image = targetPatches[l]->mem();
    const cl_int2 levelSize = {{levelFrames[l].width, levelFrames[l].height}};
    const float zh = float(levelCameras[l].zh);
    const cl_uint pixels = cl_uint(n);
    setBufferArg(k, 0, *featureValues[l], site);
    setBufferArg(k, 1, *featurePositions[l], site);
    setArg(k, 2, image, site);
    setArg(k, 3, patchWindowBuffers[l]->data()[0], site);
    setArg(k, 4, matrix->data()[0], site);
    setArg(k, 5, levelSize, site);
    setArg(k, 6, zh, site);
    // These 28 bytes and the 4 of the next argument are the 32 per item used for the group size
    // above.
    setLocalArg(k, 7, local * 28, site);
    setLocalArg(k, 8, local * 4, site);
    setBufferArg(k, 9, sums, site);
    setArg(k, 10, pixels, site);
    enqueueKernel(*context, k, 1, &global, &local, site);
    const std::vector<double> s = sumGroupRows(sums, 5);
    const double count = s[4];
    // Written this way round, the test also turns away a NaN.
    if (!(count > 0)) return neutral;
    const double mx = s[0] / count, my = s[1] / count, mxy = s[2] / count, mxx = s[3] / count;
    // A black target or reference, or a flat target, determines no gain: keep the neutral one rather
    // than hand the fit an infinite or undefined start.
    const double larger = std::max(mx, my), spread = mxx - mx * mx;
    Quillon::GanVector2 out = neutral;
    // When the means differ by at most a tenth, a gain through the origin is enough and the offset
    // stays 0. Means of 0.50 and 0.52 differ by 0.04 of the larger and take this branch; 0.4 and
    // 0.6 differ by a third and get the full line.
    if (larger > 0 && std::abs(mx - my) / larger <= 0.1) {
        if (mxx > 0) out = {mxy / mxx, 0.0};
    } else if (spread > 1e-12 * std::max(1.0, mxx)) {
        // Covariance over variance, with the line passing through both means. For mx = 0.4, my =
        // 0.6, mxy = 0.26 and mxx = 0.18 both are 0.02, so the gain is 1 and the offset 0.2.
        const double gain = (mxy - mx * my) / spread;
        out = {gain, my - gain * mx};
    }
    if (!std::isfinite(out.x) || !std::isfinite(out.y)) return neutral;
    return out;
}

}  // namespace GPU
