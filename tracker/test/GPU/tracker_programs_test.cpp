// The tracker's device programs and its state: every registered kernel is there, work-group sizes are
// read where the searches need them, and the camera conversion of homographies.
#include <gtest/gtest.h>

#include "gpu_env.h"

namespace {

// Looks up kernels by name, so a kernel that is renamed in the sources or dropped from the
// registration fails here by name instead of in the middle of a track.
TEST(TrackerPrograms, EveryRegisteredKernelIsBuilt)
{
    GPU::Tracker& t = gputest::tracker();
    struct Row {
        GPU::CLProgramPtr program;
        std::vector<const char*> kernels;
    };
    // The same kernel name may occur in several programs, such as halveImage in the F and UC
    // programs and buildJacobian in F and D. Each program must therefore be checked separately.
    const std::vector<Row> rows = {
        {t.bufferProgram,
         {"bufferGanMaskToUcharLittleEndian", "getSubWindowMask", "fillBuffer_uc", "extractSTmapXYfromRGB",
          "bufferIntensityFrom16Bit", "selectChannelFromRGB8Bit", "selectChannelFromRGB16Bit",
          "selectChannelFromRGB32BitF", "computeVarianceFromRGBWG", "bufferToFloat", "imageGradientMaskFromBuffer",
          "transformFeatures", "computeReduceIndex"}},
        {t.imageProcProgramF, {"maskImage", "halveImage"}},
        {t.imageProcProgramUC, {"halveImage", "halveMask"}},
        {t.gradientProgram,
         {"grad2ImageWithWindow", "grad2ImageWithWindowFloat", "extractFeaturesXYFromSmooth2x2",
          "extractFeaturesXYFromSmooth3x3", "extractFeaturesXYVFromSmooth1x1", "extractFeaturesXYVFromSmooth2x2",
          "extractFeaturesXYVFromSmooth3x3", "computeGrad2Threshold", "selectFeaturesXYVFromSmoothThreshold",
          "getFeatureValueFromXY", "computeBinaryInlierFlags"}},
        {t.warpProgram,
         {"warpImageMaskHomography", "warpImageMaskHomographyFloat", "warpImageMaskEquirectangularProjection",
          "warpImageMaskRadialOneProjection", "warpImageMaskRadialTwoProjection", "warpImageMaskAnamorphicProjection",
          "warpImageMaskSTmapProjection", "warpMaskHomographyOverlap"}},
        {t.matrixMultProgram, {"floatMatrixMultRightTranspose", "floatMatrixRowVectorMult"}},
        {t.optimizeProgramF, {"buildJacobian", "computeLinearRegressionForIllumWG"}},
        {t.optimizeProgramD, {"computeLinearRegressionForIllumWG", "buildJacobian"}},  // PoCL has cl_khr_fp64
        {t.correlationProgram,
         {"xCorrelateImageXY_uc_WG_1D", "xCorrelateImageXY_f_WG_1D", "xCorrelate2DImageWithMaskWindow_uc_WG_1D",
          "xCorrelate2DImageWithMaskWindow_f_WG_1D", "computeMaximumCorrWG"}},
    };
    for (const Row& row : rows) {
        // An empty program pointer has to stop the test here, because the lookups below
        // dereference it.
        ASSERT_TRUE(row.program);
        for (const char* name : row.kernels) {
            const GPU::KernelPtr k = row.program->kernel(name);
            // Both the wrapper and the OpenCL handle inside it are checked: a lookup of an
            // unregistered name yields an empty wrapper.
            ASSERT_TRUE(k && k->kernel()) << name;
        }
    }
    // A work-group size of zero would mean that the size had not been read from the device.
    for (const char* name : {"xCorrelateImageXY_uc_WG_1D", "xCorrelate2DImageWithMaskWindow_uc_WG_1D", "computeMaximumCorrWG"})
        EXPECT_GT(t.correlationProgram->kernel(name)->workGroupSize(), 0u) << name;
    EXPECT_GT(t.bufferProgram->kernel("computeVarianceFromRGBWG")->workGroupSize(), 0u);
    EXPECT_GT(t.gradientProgram->kernel("computeGrad2Threshold")->workGroupSize(), 0u);
    EXPECT_GT(t.optimizeProgramD->kernel("buildJacobian")->workGroupSize(), 0u);
    EXPECT_GT(t.warpProgram->kernel("warpMaskHomographyOverlap")->workGroupSize(), 0u);
    // In the sources but not registered.
    EXPECT_FALSE(t.bufferProgram->kernel("bufferGanMaskToUcharBigEndian"));
    // maskImage belongs to the float image program only, as the table above shows, so the lookup
    // in the UC program must come back empty.
    EXPECT_FALSE(t.imageProcProgramUC->kernel("maskImage"));
    EXPECT_GT(t.localMemSize, 0u);
    EXPECT_GT(t.globalMemSize, 0u);
    EXPECT_GT(t.maxWorkItemSizes[0], 0u);
    ASSERT_TRUE(t.backend);
    EXPECT_TRUE(t.backend->matteUtils());
    EXPECT_EQ(t.topLevel, 0);
    EXPECT_EQ(t.maxMotionX, 64u);
    EXPECT_EQ(t.referenceKey.hasData(), false);
}

// Value initialisation zeroes the remaining fields, so the conversions depend on just the three
// values given here.
Gan_Camera cameraOf(double fx, double fy, double zh)
{
    Gan_Camera c{};
    c.fx = fx;
    c.fy = fy;
    c.zh = zh;
    return c;
}

// Fills the matrix row by row through pointers to its members, so the order does not depend on the
// struct's layout. At most nine values may be passed, and fewer would leave the remaining members
// uninitialised.
Gan_Matrix33 matrix(std::initializer_list<double> v)
{
    Gan_Matrix33 m;
    double* out[] = {&m.xx, &m.xy, &m.xz, &m.yx, &m.yy, &m.yz, &m.zx, &m.zy, &m.zz};
    int i = 0;
    for (double x : v) *out[i++] = x;
    return m;
}

// Returns the entries in the same row order as matrix takes them, which lets whole matrices be
// compared as vectors.
std::vector<double> values(const Gan_Matrix33& m)
{
    return {m.xx, m.xy, m.xz, m.yx, m.yy, m.yz, m.zx, m.zy, m.zz};
}

// The conversion scales rows by S and columns by its inverse, then divides by the last entry. The
// chosen numbers are exact in binary, so the first results can be compared without a tolerance.
TEST(TrackerCameras, HomographiesBetweenCameras)
{
    const Gan_Matrix33 p = matrix({1, 2, 3, 4, 5, 6, 7, 8, 2});
    // Only fx differs, 500 against 250, which gives the factor 2 on the first axis. For example xy
    // becomes 2 * 2 / 2 = 2 and zx becomes 7 / 2 / 2 = 1.75.
    const Gan_Camera a = cameraOf(500, 400, 1), b = cameraOf(250, 400, 1);
    // S = diag(2, 1, 1): xy and xz times 2, yx and zx halved, then all over p_zz.
    EXPECT_EQ(values(GPU::Tracker::homographyBetweenCameras(p, a, b)),
              (std::vector<double>{0.5, 2, 3, 1, 2.5, 3, 1.75, 4, 1}));
    // Between equal cameras the scaling cancels and only the division by zz = 2 remains.
    EXPECT_EQ(values(GPU::Tracker::homographyBetweenCameras(p, a, a)),
              (std::vector<double>{0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 1}));
    const Gan_Matrix33 id = matrix({1, 0, 0, 0, 1, 0, 0, 0, 1});
    // The identity commutes with any diagonal scaling, so even unrelated cameras must leave it
    // unchanged.
    EXPECT_EQ(values(GPU::Tracker::homographyBetweenCameras(id, cameraOf(3, 7, 2), cameraOf(11, 5, 9))), values(id));
    // There and back again.
    const Gan_Matrix33 back =
        GPU::Tracker::homographyBetweenCameras(GPU::Tracker::homographyBetweenCameras(p, a, cameraOf(300, 100, 4)),
                                               cameraOf(300, 100, 4), a);
    // The round trip is compared with p divided by its last entry, not with p itself, because each
    // conversion normalises. Factors such as 500 / 300 are inexact, hence the small tolerance.
    const std::vector<double> want = values(GPU::Tracker::homographyBetweenCameras(p, a, a));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(values(back)[size_t(i)], want[size_t(i)], 1e-12);
    // A zero camera (before the first track) or zz = 0 has no conversion, rather than inf or NaN.
    EXPECT_THROW(GPU::Tracker::homographyBetweenCameras(p, a, Gan_Camera{}), GPU::Exception);
    EXPECT_THROW(GPU::Tracker::homographyBetweenCameras(matrix({1, 0, 0, 0, 1, 0, 0, 0, 0}), a, a), GPU::Exception);
}

}  // namespace

namespace {

// An operation has to test its program pointer before it asks for a kernel. The test takes two
// programs away, calls one operation of each and puts them back.
TEST(TrackerPrograms, OperationsWithoutTheirProgramThrowInsteadOfCrashing)
{
    GPU::Tracker& t = gputest::tracker();
    // As after a failed re-initialisation, which empties every program.
    GPU::CLProgramPtr warp, correlation;
    // The local pointers start empty, so the swap leaves the tracker without the program while the
    // local keeps it alive for the swap back.
    std::swap(warp, t.warpProgram);
    std::swap(correlation, t.correlationProgram);
    GPU::CLBuffer2DMask mask(4, 4, t.context.get());
    EXPECT_THROW(t.warpMaskAndOverlap(mask, {0, 0, 4, 4}, Gan_Matrix33_f{1, 0, 0, 0, 1, 0, 0, 0, 1}), GPU::Exception);
    // The search window and a matching 1 x 1 correlation image are supplied so that the call has
    // its other inputs and the empty program is what stops it.
    t.searchWindow = {0, 0, 1, 1};
    t.correlationImage = std::make_shared<GPU::CLBuffer2D>(1, 1, GPU::CL_TYPE_FLOAT, GPU::CLBufferModes::ReadWrite,
                                                           t.context.get());
    EXPECT_THROW(t.getBestCorrelation(nullptr), GPU::Exception);
    // The programs must be returned before the test ends. The checks above are EXPECT and not
    // ASSERT for this reason: an early return would leave the tracker without them for later
    // tests.
    std::swap(warp, t.warpProgram);
    std::swap(correlation, t.correlationProgram);
}

}  // namespace

namespace {

// A context whose device lacks double precision.
class NoDoubleContext : public GPU::Context {
public:
    NoDoubleContext() : GPU::Context(0) {}
    // Hides just the one extension and passes every other query on, so the rest of the start-up
    // still sees what the real device offers.
    bool hasExtension(const QString& extension) const override
    {
        return extension != QLatin1String("cl_khr_fp64") && GPU::Context::hasExtension(extension);
    }
};

// Starts a separate tracker on a context without double precision, then re-initialises that same
// tracker with a kernel directory that does not exist. The tracker used by the other tests keeps
// its programs.
TEST(TrackerPrograms, WithoutDoublePrecisionTheFitStaysSingle)
{
    gputest::context();
    // This is a reference to the factory that tracker construction goes through, so assigning to
    // it changes the contexts of trackers built afterwards. The next line takes a copy to restore.
    auto& factory = GPU::testing::trackerContextFactory();
    const auto standard = factory;
    factory = [] { return std::make_shared<NoDoubleContext>(); };
    std::unique_ptr<GPU::Tracker> t;
    // An exception is recorded here rather than allowed to escape, so the line that restores the
    // factory runs in either case. The null check waits until after it for the same reason.
    EXPECT_NO_THROW(t = std::make_unique<GPU::Tracker>(QStringLiteral(":/GPU/Tracker/CL"), 0, 0, 0, 1, 0, 1));
    factory = standard;
    ASSERT_TRUE(t);
    // Missing double precision shows as an empty pointer, not as an error. Code that uses the
    // double program has to test for this and fall back to the single precision one.
    EXPECT_FALSE(t->optimizeProgramD);
    EXPECT_TRUE(t->optimizeProgramF);
    EXPECT_TRUE(t->warpProgram);
    EXPECT_TRUE(t->backend);

    // A program that cannot be built ends the start-up and leaves no programs and no context behind.
    t->kernelDirectory = QStringLiteral(":/GPU/Nowhere");
    // The tracker was fully working before this call, so the checks below show that a failed
    // re-initialisation also drops what an earlier one had built.
    EXPECT_THROW(t->initCL(), GPU::Exception);
    EXPECT_FALSE(t->context);
    EXPECT_FALSE(t->bufferProgram);
    EXPECT_FALSE(t->optimizeProgramF);
}

}  // namespace
