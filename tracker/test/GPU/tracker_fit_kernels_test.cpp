// The fit's normal-equation kernel in single and double precision against the same sums formed on the
// host in double precision from the patch's texels (translation model, constant illumination).
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "GPU/Common/KernelCall.h"
#include "gpu_env.h"

namespace {

using GPU::CLBuffer;
using Modes = GPU::CLBufferModes;

// The test sets the sixteen arguments of buildJacobian by hand. It first forms six sums on the
// host from the device's own patch texels, then runs the kernel in each precision over the same
// features and adds up the partial sums of its work-groups for the comparison.
TEST(TrackerFitKernels, NormalEquationSumsMatchTheHost)
{
    GPU::Tracker& t = gputest::tracker();
    const int W = 40, H = 30;
    std::vector<float> level(size_t(W * H));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) level[size_t(y * W + x)] = float(0.5 + 0.2 * std::sin(0.3 * x) + 0.1 * std::cos(0.25 * y));
    GPU::CLBuffer2D buffer(H, W, GPU::CL_TYPE_FLOAT, Modes::ReadWrite, t.context.get());
    ASSERT_EQ(buffer.write(level.data(), level.size() * 4), CL_SUCCESS);
    const Gan_ImageWindow window{0, 0, W, H};
    GPU::CLWindowBuf::Ptr windowBuffer;
    const GPU::CLImagePtr patch = t.createImagePatch(window, buffer, windowBuffer);
    std::vector<cl_float4> texels(size_t(W * H));
    const size_t origin[3] = {0, 0, 0}, region[3] = {size_t(W), size_t(H), 1};
    // The read blocks (CL_TRUE), so the texels are complete before the host loop uses them.
    // Sampling the same patch keeps any difference in how gradients are formed out of the
    // comparison.
    ASSERT_EQ(clEnqueueReadImage(t.context->queue(), patch->mem(), CL_TRUE, origin, region, 0, 0, texels.data(), 0, nullptr,
                                 nullptr),
              CL_SUCCESS);

    // Features on whole pixels, looked for a fraction of a pixel further on; some references off by a
    // lot, so both branches of the robust weight are taken.
    std::vector<float> values;
    std::vector<cl_float2> ref, tgt;
    // Ten rows by ten columns give 100 features. The farthest target is (32.3, 23.2), so the
    // neighbours a bilinear sample needs, up to column 33 and row 24, stay inside the 40 x 30
    // level without a bounds check.
    for (int y = 5; y < 25; y += 2)
        for (int x = 5; x < 35; x += 3) {
            ref.push_back({{float(x), float(y)}});
            tgt.push_back({{x + 0.3f, y + 0.2f}});
            values.push_back(level[size_t(y * W + x)] + ((x + y) % 7 == 0 ? 0.3f : 0.004f));
        }
    const size_t n = ref.size();
    auto upload = [&](const void* data, size_t count, int type) {
        auto b = std::make_shared<CLBuffer>(count, type, Modes::ReadOnly, t.context.get());
        EXPECT_EQ(b->write(data, b->byteSize()), CL_SUCCESS);
        return b;
    };
    const auto vBuf = upload(values.data(), n, GPU::CL_TYPE_FLOAT);
    const auto rBuf = upload(ref.data(), n, GPU::CL_TYPE_FLOAT2);
    const auto tBuf = upload(tgt.data(), n, GPU::CL_TYPE_FLOAT2);
    const auto hBuf = std::make_shared<CLBuffer>(n, GPU::CL_TYPE_FLOAT3, Modes::ReadOnly, t.context.get());
    // Each pair names two entries of the row J built below: the first three give J^T J, the next
    // two the gradients times the residual, and (3, 3) the cost. The last two entries pad the list
    // to eight, while pairCount asks for six.
    const std::vector<cl_int2> pairs = {{{0, 0}}, {{1, 0}}, {{1, 1}}, {{0, 2}}, {{1, 2}}, {{3, 3}}, {{0, 0}}, {{0, 0}}};
    const auto idx = upload(pairs.data(), pairs.size(), GPU::CL_TYPE_INT2);
    const float zh = 0.5f;

    // The host: bilinear texels at the target position, the robust weight and the Jacobian row.
    double want[6] = {};
    for (size_t i = 0; i < n; ++i) {
        const double x = tgt[i].s[0], y = tgt[i].s[1];
        const int x0 = int(std::floor(x)), y0 = int(std::floor(y));
        const double fx = x - x0, fy = y - y0;
        double I[3] = {};
        for (int c = 0; c < 3; ++c) {
            auto at = [&](int xx, int yy) { return double(texels[size_t(yy * W + xx)].s[c]); };
            I[c] = (1 - fx) * (1 - fy) * at(x0, y0) + fx * (1 - fy) * at(x0 + 1, y0) + (1 - fx) * fy * at(x0, y0 + 1) +
                   fx * fy * at(x0 + 1, y0 + 1);
        }
        const double residual = I[2] - values[i];
        // A residual of -0.3 gives chi2 = 0.09 / 0.0004 = 225, so the variance becomes 4 and chi2
        // becomes 0.0225 + 4.9995 = 5.022. Such a feature still counts, but with s = 0.5 instead
        // of 50.
        double variance = 0.0004, chi2 = residual * residual / variance;
        if (chi2 > 5) {
            variance *= 10000;
            chi2 = chi2 / 10000 + (1 - 1.0 / 10000) * 5;
        }
        const double s = std::sqrt(1 / variance);
        // The last entry is the root of chi2, so that its product with itself yields the cost
        // through the same pair loop as the other sums.
        const double J[4] = {s * zh * I[0], s * zh * I[1], residual * s, std::sqrt(chi2)};
        for (int p = 0; p < 6; ++p) want[p] += J[pairs[size_t(p)].s[0]] * J[pairs[size_t(p)].s[1]];
    }

    for (const bool useDouble : {false, true}) {
        const GPU::CLProgramPtr& program = useDouble ? t.optimizeProgramD : t.optimizeProgramF;
        ASSERT_TRUE(program);
        const cl_kernel k = GPU::kernelOf(program, "buildJacobian", {GPU_FUNCTION, __LINE__});
        // The global size is rounded up to whole groups of 64: 100 features give 2 groups and 128
        // work-items, and count tells the kernel how many features are real.
        const size_t local = 64, groups = (n + local - 1) / local, global = local * groups;
        const int type = useDouble ? GPU::CL_TYPE_DOUBLE : GPU::CL_TYPE_FLOAT;
        // One row per pair and one column per work-group, so the partial sum of pair p in group g
        // is element p * groups + g.
        GPU::CLBuffer2D sums(8, groups, type, Modes::ReadWrite, t.context.get());
        const GPU::CallSite site{GPU_FUNCTION, __LINE__};
        const GPU::CL::CL_ImageWindow win{{{0, 0}}, {{W, H}}};
        const cl_int2 size = {{W, H}};
        const cl_uint count = cl_uint(n);
        const cl_float2 illum = {{1.0f, 0.0f}};
        const cl_int model = GPU::TrackTranslation, illumModel = 0, pairCount = 6;
        const cl_mem image = patch->mem();
        GPU::setBufferArg(k, 0, *vBuf, site);
        GPU::setBufferArg(k, 1, *rBuf, site);
        GPU::setBufferArg(k, 2, *tBuf, site);
        GPU::setBufferArg(k, 3, *hBuf, site);
        GPU::setArg(k, 4, image, site);
        GPU::setArg(k, 5, win, site);
        GPU::setArg(k, 6, size, site);
        GPU::setArg(k, 7, zh, site);
        GPU::setBufferArg(k, 8, sums, site);
        // Local memory for eight values per work-item, 32 bytes in float and 64 in double, so the
        // size has to follow the program's precision.
        GPU::setLocalArg(k, 9, local * (useDouble ? 64 : 32), site);
        GPU::setArg(k, 10, count, site);
        GPU::setArg(k, 11, illum, site);
        GPU::setArg(k, 12, model, site);
        GPU::setArg(k, 13, illumModel, site);
        GPU::setBufferArg(k, 14, *idx, site);
        GPU::setArg(k, 15, pairCount, site);
        GPU::enqueueKernel(*t.context, k, 1, &global, &local, site);
        ASSERT_EQ(sums.readFromDevice(), CL_SUCCESS);
        for (int p = 0; p < 6; ++p) {
            double got = 0;
            for (size_t g = 0; g < groups; ++g)
                got += useDouble ? static_cast<const double*>(sums.host())[size_t(p) * groups + g]
                                 : double(static_cast<const float*>(sums.host())[size_t(p) * groups + g]);
            EXPECT_NEAR(got, want[p], 1e-3 * std::abs(want[p]) + 1e-6) << "pair " << p << (useDouble ? " double" : " float");
        }
    }
}

}  // namespace
