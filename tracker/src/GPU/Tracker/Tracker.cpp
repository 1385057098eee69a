/*
 * Brings up the tracker's OpenCL state, takes it down again and converts homographies between
 * camera frames. The constructor runs initCL, which makes a context, reads the device limits and
 * builds each table entry into the Tracker member it points at, then creates the common backend on
 * the same context. A failure on the way releases programs and context before the exception
 * leaves. The homography functions use no device: they read and write m_homography,
 * startHomography and its flag, and the two that take a camera share one scaling routine.
 */
#include "GPU/Tracker/Tracker.h"

#include <utility>

#include "GPU/Common/KernelCall.h"
#include "support/Settings.h"

namespace GPU {

namespace {

// One kernel to register under its function name. With readWorkGroupSize set, initCL also queries
// the kernel's work-group size on the context.
struct KernelEntry {
    const char* name;
    // The float correlations get their own limit: they may allow smaller groups than the byte ones.
    bool readWorkGroupSize;
};

struct ProgramEntry {
    // A pointer to member, so one static table serves all trackers: it names the slot, and
    // this->*member finds it in the tracker being built.
    CLProgramPtr Tracker::*member;
    const char* file;  // a leading "/" joins folder and name into one path
    std::vector<KernelEntry> kernels;
};

// Built only on devices with cl_khr_fp64; a compiler that rejects it leaves the fit in single precision.
const ProgramEntry& doubleProgramEntry()
{
    static const ProgramEntry entry = {&Tracker::optimizeProgramD,
                                     "optimize__kernelsD.cl",
                                     {{"computeLinearRegressionForIllumWG", true}, {"buildJacobian", true}}};
    return entry;
}

// Programs are built in this order, and a failure in one of them ends initCL. A program added here
// also needs its member in the list in releasePrograms.
const std::vector<ProgramEntry>& programEntries()
{
    static const std::vector<ProgramEntry> entries = {
        {&Tracker::bufferProgram,
         "buffer__kernelsF.cl",
         {{"bufferGanMaskToUcharLittleEndian", false},
          {"getSubWindowMask", false},
          {"fillBuffer_uc", false},
          {"extractSTmapXYfromRGB", false},
          {"bufferIntensityFrom16Bit", false},
          {"selectChannelFromRGB8Bit", false},
          {"selectChannelFromRGB16Bit", false},
          {"selectChannelFromRGB32BitF", false},
          {"computeVarianceFromRGBWG", true},
          {"bufferToFloat", false},
          {"imageGradientMaskFromBuffer", false},
          {"transformFeatures", false},
          {"computeReduceIndex", false}}},
        {&Tracker::imageProcProgramF, "ImageProcKernelsF.cl", {{"maskImage", false}, {"halveImage", false}}},
        {&Tracker::imageProcProgramUC, "ImageProcKernelsUC.cl", {{"halveImage", false}, {"halveMask", false}}},
        {&Tracker::gradientProgram,
         "/image_gradient__kernels.cl",
         {{"grad2ImageWithWindow", false},
          {"grad2ImageWithWindowFloat", false},
          {"extractFeaturesXYFromSmooth2x2", false},
          {"extractFeaturesXYFromSmooth3x3", false},
          {"extractFeaturesXYVFromSmooth1x1", false},
          {"extractFeaturesXYVFromSmooth2x2", false},
          {"extractFeaturesXYVFromSmooth3x3", false},
          {"computeGrad2Threshold", true},
          {"selectFeaturesXYVFromSmoothThreshold", false},
          {"getFeatureValueFromXY", false},
          {"computeBinaryInlierFlags", false}}},
        {&Tracker::matrixMultProgram,
         "/matrixMult__kernels.cl",
         {{"floatMatrixMultRightTranspose", false}, {"floatMatrixRowVectorMult", false}}},
        {&Tracker::correlationProgram,
         "image_correlation__kernels.cl",
         {{"xCorrelateImageXY_uc_WG_1D", true},
          {"xCorrelateImageXY_f_WG_1D", true},
          {"xCorrelate2DImageWithMaskWindow_uc_WG_1D", true},
          {"xCorrelate2DImageWithMaskWindow_f_WG_1D", true},
          {"computeMaximumCorrWG", true}}},
        {&Tracker::warpProgram,
         "image_warp__kernels.cl",
         {{"warpImageMaskHomography", false},
          {"warpImageMaskHomographyFloat", false},
          {"warpImageMaskEquirectangularProjection", false},
          {"warpImageMaskRadialOneProjection", false},
          {"warpImageMaskRadialTwoProjection", false},
          {"warpImageMaskAnamorphicProjection", false},
          {"warpImageMaskSTmapProjection", false},
          {"warpMaskHomographyOverlap", true}}},
        {&Tracker::optimizeProgramF,
         "optimize__kernelsF.cl",
         {{"buildJacobian", true}, {"computeLinearRegressionForIllumWG", true}}},
    };
    return entries;
}

[[noreturn]] void initError(cl_int status, const char* detail)
{
    // __LINE__ is the line of this throw whichever query failed, so status and detail are what
    // tell the failures apart.
    throw CLException(QStringLiteral("void GPU::Tracker::initCL()"), __LINE__, status,
                      GPU_TR("Tracker", "GPU initialization error"), QString::fromLatin1(detail));
}

Gan_Matrix33 identity()
{
    Gan_Matrix33 m{};
    m.xx = m.yy = m.zz = 1.0;
    return m;
}

}  // namespace

// Height comes before width. A levelCount of 4 gives levels 4 and topLevel 3; zero or a negative
// count gives 0 for both, which keeps the unsigned conversion from wrapping.
Tracker::Tracker(const QString& directory, int /*device*/, int height, int width, int levelCount, int model, int mode)
    : trackModel(TrackModel(model)),
      motionMode(MotionMode(mode)),
      frameWidth(width),
      frameHeight(height),
      levels(unsigned(std::max(levelCount, 0))),
      topLevel(levelCount > 0 ? levelCount - 1 : 0),
      kernelDirectory(directory)
{
    // If this throws, the destructor does not run, so initCL has to release what it built by
    // itself.
    initCL();
    referenceKey.reset();
    targetKey.reset();
}

Tracker::~Tracker()
{
    // The backend and the programs were made on the context, so they are let go before it.
    backend.reset();
    releasePrograms();
    context.reset();
}

void Tracker::releasePrograms()
{
    // The loop goes over addresses so that reset acts on the members, not on copies. Resetting an
    // empty pointer does nothing, so this also works after a partial build.
    for (CLProgramPtr* p : {&bufferProgram, &imageProcProgramF, &imageProcProgramUC, &gradientProgram, &matrixMultProgram,
                            &correlationProgram, &warpProgram, &optimizeProgramF, &optimizeProgramD})
        p->reset();
}

void Tracker::initCL()
{
    context.reset();
    context = testing::trackerContextFactory()();
    try {
        // The queries write straight into the members, so their types must match what OpenCL
        // returns: 64 bits for each memory size, an array of size_t for the work-item sizes.
        cl_int status = clGetDeviceInfo(context->device(), CL_DEVICE_GLOBAL_MEM_SIZE, sizeof globalMemSize, &globalMemSize,
                                        nullptr);
        if (status != CL_SUCCESS) initError(status, "No global memory available");
        status = clGetDeviceInfo(context->device(), CL_DEVICE_LOCAL_MEM_SIZE, sizeof localMemSize, &localMemSize, nullptr);
        if (status != CL_SUCCESS) initError(status, "No local memory available");
        status = clGetDeviceInfo(context->device(), CL_DEVICE_MAX_WORK_ITEM_SIZES, sizeof maxWorkItemSizes,
                                 maxWorkItemSizes, nullptr);
        if (status != CL_SUCCESS) initError(status, "No work-item sizes available");
        const auto build = [this](const ProgramEntry& entry) {
            const QString file = QString::fromLatin1(entry.file);
            CLProgramPtr& program = this->*entry.member;
            // With directory "k", "/a.cl" becomes an empty folder and the name "k/a.cl", while
            // "a.cl" is passed as folder "k" and name "a.cl".
            program = file.startsWith(QLatin1Char('/')) ? std::make_shared<Program>(QString(), kernelDirectory + file)
                                                        : std::make_shared<Program>(kernelDirectory, file);
            // The member already holds the program here, so a failed build leaves it set until one
            // of the catch blocks below resets it.
            program->build(*context);
            for (const KernelEntry& k : entry.kernels) {
                program->addKernel(std::make_shared<Kernel>(k.name));
                // The kernel is looked up by name, so it must have been added first.
                if (k.readWorkGroupSize) program->kernel(k.name)->getWorkGroupSize(*context);
            }
        };
        for (const ProgramEntry& entry : programEntries()) build(entry);
        if (context->hasExtension(QStringLiteral("cl_khr_fp64"))) {
            try {
                build(doubleProgramEntry());
            } catch (const CLException& e) {
                // Only a compile failure is tolerated. Any other status goes on to the outer catch
                // and fails the whole initialization.
                if (e.status() != CL_BUILD_PROGRAM_FAILURE) throw;
                if (Vnt::Settings::value(QLatin1String(Vnt::SettingsKeys::EnableVerboseLogging), false, true).toBool())
                    logMessage(QStringLiteral("Compilation of double-kernels failed. Log: %1").arg(e.detail()));
                // Empties the slot filled before the failed build, so a null optimizeProgramD
                // means that no double kernels are available.
                optimizeProgramD.reset();
            }
        }
        backend = std::make_shared<CommonBackendCL>(context);
    } catch (...) {
        // Drops the programs built so far, then the context; the bare throw passes on the original
        // exception with its type and status.
        releasePrograms();
        context.reset();
        throw;
    }
}

void Tracker::resetHomography()
{
    m_homography = identity();
    // Only the flag is cleared; startHomography keeps its old values.
    startHomographySet = false;
}

void Tracker::setStartHomography(const Gan_Matrix33& h)
{
    startHomography = h;
    startHomographySet = true;
}

void Tracker::setStartHomography(const Gan_Matrix33& h, const Gan_Camera& cam)
{
    // Converted into the frame the next track will work in, cam's own with fx = fy = zh: the last
    // track's camera may be another one, or none before the first track.
    Gan_Camera working = cam;
    // For fx 2000, fy 1000 and zh 500 the working camera gets fx = fy = 500, so the scales are s =
    // (4, 2, 1): xz grows by 4, xy by 2, and zx shrinks to a quarter.
    working.fx = working.fy = cam.zh;
    // Kept in step with the equal focal lengths set above.
    working.fy_over_fx = 1.0;
    setStartHomography(homographyBetweenCameras(h, cam, working));
}

Gan_Matrix33 Tracker::homography(const Gan_Camera& cam) const
{
    // Here the stored camera is the first argument and cam the second, the reverse of
    // setStartHomography, so the scales are inverted.
    return homographyBetweenCameras(m_homography, camera, cam);
}

Gan_Matrix33 Tracker::homographyBetweenCameras(const Gan_Matrix33& p, const Gan_Camera& a, const Gan_Camera& b)
{
    // The result's elements are (s_i / s_j) p_ij / p_zz with s = a / b per axis; a zero anywhere has no
    // answer (before the first track the working camera is all zero).
    const double s[3] = {b.fx != 0 ? a.fx / b.fx : 0.0, b.fy != 0 ? a.fy / b.fy : 0.0, b.zh != 0 ? a.zh / b.zh : 0.0};
    if (s[0] == 0 || s[1] == 0 || s[2] == 0 || p.zz == 0)
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR("Tracker", "Calculation error"),
                        QStringLiteral("Cameras or homography without a defined conversion"), TrackingError, QString());
    const double in[3][3] = {{p.xx, p.xy, p.xz}, {p.yx, p.yy, p.yz}, {p.zx, p.zy, p.zz}};
    double r[3][3];
    // Row i is multiplied by s_i and column j divided by s_j, so the diagonal keeps its values
    // apart from rounding.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r[i][j] = s[i] * in[i][j] / s[j];
    // This is p.zz up to rounding, already checked to be nonzero. Dividing by it fixes the free
    // scale of the homography, and zz is then set to exactly 1.
    const double zz = r[2][2];
    Gan_Matrix33 out;
    out.xx = r[0][0] / zz, out.xy = r[0][1] / zz, out.xz = r[0][2] / zz;
    out.yx = r[1][0] / zz, out.yy = r[1][1] / zz, out.yz = r[1][2] / zz;
    out.zx = r[2][0] / zz, out.zy = r[2][1] / zz, out.zz = 1.0;
    return out;
}

std::function<GPUContextPtr()>& testing::trackerContextFactory()
{
    // Created on first use and shared by the whole process. It is returned by reference, so an
    // assignment affects each later initCL until the old factory is put back.
    static std::function<GPUContextPtr()> factory = [] { return std::make_shared<Context>(0); };
    return factory;
}

}  // namespace GPU
