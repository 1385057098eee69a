/*
 * Handles byte mattes, device buffers of one byte per pixel with a window that places them in a
 * larger frame: cutting them from host images, combining, inverting, growing, filling, copying and
 * measuring them, and reading them back. The operations that change a matte check it first, then
 * set the kernel arguments, launch over the window's size and wait for the queue, so their
 * temporary buffers can go when they return. Several mattes may share one buffer and would see
 * such a change; copying to a new matte gives an independent one. Empty windows launch nothing.
 */
#include "GPU/Common/MatteUtils.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "GPU/Common/CLUpload.h"
#include "GPU/Common/KernelCall.h"
#include "common/GanThreaded.h"

namespace GPU {

namespace {

const QString kExtract = QStringLiteral(
    "GPU::CL_Host_Matte extract(GPU::CLProgramPtr, GPU::GPUContextPtr, const int &, const Gan_Image &, const "
    "Gan_ImageWindow &)");
const QString kDilate = QStringLiteral("void dilate(GPU::CLProgramPtr, GPU::GPUContextPtr, GPU::CL_Host_Matte &, int)");
const QString kCopyInto = QStringLiteral(
    "void copy(GPU::CLProgramPtr, GPU::GPUContextPtr, const GPU::CL_Host_Matte &, GPU::CL_Host_Matte &)");
const QString kCopyNew =
    QStringLiteral("GPU::CL_Host_Matte copy(GPU::CLProgramPtr, GPU::GPUContextPtr, const GPU::CL_Host_Matte &)");
const QString kFill = QStringLiteral("void fill(GPU::CLProgramPtr, GPU::GPUContextPtr, GPU::CL_Host_Matte &, uchar)");
const QString kNot = QStringLiteral("void logicalNOT(GPU::CLProgramPtr, GPU::GPUContextPtr, GPU::CL_Host_Matte &)");
const QString kLogical = QStringLiteral(
    "void matteLogicalOp(GPU::GPUContextPtr, GPU::CLProgramPtr &, GPU::CL_Host_Matte &, const GPU::CL_Host_Matte &, "
    "GPU::CL_Logical_Operation)");
const QString kActive =
    QStringLiteral("virtual Gan_ImageWindow GPU::MatteUtils::activeSubwindow(const GPU::CL_Host_Matte &)");
const QString kDownload =
    QStringLiteral("virtual Vnt::GanImageCPtr GPU::MatteUtils::download(const GPU::CL_Host_Matte &)");

uint64_t pixels(const Gan_ImageWindow& w)
{
    return windowPixels(w);
}

// Global sizes for a launch with one work item per pixel, negative sides taken as 0. Callers treat
// a returned product of 0 as nothing to launch.
size_t dims(const CL_Host_Matte& m, size_t (&global)[2])
{
    global[0] = size_t(std::max(m.window.width, 0));
    global[1] = size_t(std::max(m.window.height, 0));
    return global[0] * global[1];
}

Vnt::GanImagePtr greyImage(const Gan_ImageWindow& window, const CallSite& site)
{
    const unsigned long h = unsigned(std::max(window.height, 0)), w = unsigned(std::max(window.width, 0));
    const size_t stride = gan_image_min_stride(GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, w, 0);
    Gan_Image* image = gan_image_form_gen(nullptr, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, h, w, stride, GAN_TRUE);
    if (!image)
        throw CLException(site.function, site.line, CL_OUT_OF_HOST_MEMORY, GPU_TR("Context", "Failed to allocate host buffer"),
                          QStringLiteral("Failed to allocate host buffer"));
    return Vnt::GanImagePtr(image);
}

CLBufferPtr byteBuffer(Context* context, uint64_t count)
{
    return std::make_shared<CLBuffer>(size_t(count), CL_TYPE_UCHAR, CLBufferModes::ReadWrite, context);
}

}  // namespace

// Both sides are tested because two negative ones would give a positive product. The factors are
// widened first: 70000 by 70000 is 4900000000 pixels, more than 32 bits hold.
uint64_t windowPixels(const Gan_ImageWindow& w)
{
    return w.width > 0 && w.height > 0 ? uint64_t(w.width) * uint64_t(w.height) : 0;
}

// Throws unless the buffer can stand for the window. The null test comes first, since the later
// ones read the buffer. A negative type accepts any element type, and a buffer larger than the
// window passes, so the other methods cannot take the element count for the pixel count.
void checkMatte(const CL_Host_Matte& matte, int type, const QString& function, int line)
{
    const CallSite site{function, line};
    if (!matte.buffer) throwInvalidInput(site, "MatteUtils", "The matte has no buffer");
    if (matte.window.width < 0 || matte.window.height < 0)
        throwInvalidInput(site, "MatteUtils", "The matte's window has a negative size");
    if (type >= 0 && matte.buffer->type() != type)
        throwInvalidInput(site, "MatteUtils", "The matte's element type does not suit the operation");
    if (matte.buffer->count() < pixels(matte.window))
        throwInvalidInput(site, "MatteUtils", "The matte's buffer is smaller than its window");
}

MatteUtils::MatteUtils(GPUContextPtr ctx, const QString& folder, std::shared_ptr<IBufferUtils> utils, int bandCount)
    : UtilsBase(std::move(ctx)),
      program(std::make_shared<Program>(folder, QStringLiteral("MatteUtils.cl"))),
      bands(bandCount),
      bufferUtils(std::move(utils))
{
    program->build(*context);
    // The names that the methods look up later must be listed here; convertImageRGBA2RED is the
    // one that fromTexture needs for RGBA textures.
    for (const char* name : {"convertImageRGBA2RED", "subtractMattes", "logicalOR", "logicalAND", "logicalNOT",
                             "fillMatte", "copyMatte", "dilateMatte", "activeSubwindow"})
        program->addKernel(std::make_shared<Kernel>(name));
    program->kernel("activeSubwindow")->getWorkGroupSize(*context);
}

MatteUtils::~MatteUtils()
{
    // Released in this order so that this object's hold on the context goes last, after the
    // program and the buffer utilities that work with it.
    bufferUtils.reset();
    program.reset();
    context.reset();
}

// Cuts a window out of a host image as an 8-bit grey matte that keeps the window's position. The
// bounds are added in 64 bits, so a corner near the largest int cannot wrap round and pass.
CL_Host_Matte MatteUtils::extract(const Gan_Image& image, const Gan_ImageWindow& window)
{
    const CallSite site{kExtract, __LINE__};
    // The copy of a window that leaves the image would upload bytes that were never set.
    if (window.c0 < 0 || window.r0 < 0 || window.width < 0 || window.height < 0 ||
        int64_t(window.c0) + window.width > int64_t(image.width) ||
        int64_t(window.r0) + window.height > int64_t(image.height))
        throwInvalidInput(site, "MatteUtils", "The window does not lie inside the image");
    return withDeviceMemoryRetry(*context, pixels(window), [&] {
        Vnt::GanImagePtr host = greyImage(window, site);
        // An empty window skips the conversion and the upload and still gives a matte with a
        // buffer of no elements. A band count below 1 is taken as 1.
        if (pixels(window) &&
            !GanThreaded::extractWindow(unsigned(std::max(bands, 1)), &image, window, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR,
                                        host.get()))
            throwInvalidInput(site, "MatteUtils", "The image cannot be converted to an 8-bit grey matte");
        CL_Host_Matte matte;
        matte.window = window;
        matte.buffer = byteBuffer(context.get(), pixels(window));
        if (pixels(window)) {
            const cl_int status = matte.buffer->writeImageRows(host.get());
            if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
        }
        // Waits while host still exists, so no upload can be reading it when the lambda frees it.
        finishQueue(*context, site);
        return matte;
    });
}

Vnt::GanImageCPtr MatteUtils::download(const CL_Host_Matte& matte)
{
    const CallSite site{kDownload, __LINE__};
    checkByteMatte(matte, site.function, site.line);
    Vnt::GanImagePtr image = greyImage(matte.window, site);
    if (pixels(matte.window)) {
        const cl_int status = matte.buffer->read(image->pix_data_ptr, size_t(pixels(matte.window)));
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
    }
    return image;
}

// Combines b into a. The launch covers a's window, and the kernel gets both windows because b may
// have another position and size.
void MatteUtils::logicalOp(CL_Host_Matte& a, const CL_Host_Matte& b, int operation)
{
    const CallSite site{kLogical, __LINE__};
    // The order has to match the values of CL_LOGICAL_SUBTRACT, CL_LOGICAL_OR and CL_LOGICAL_AND,
    // which index this table. A number outside it leaves a unchanged.
    static const char* const kKernels[] = {"subtractMattes", "logicalOR", "logicalAND"};
    if (operation < 0 || operation > 2) return;
    checkByteMatte(a, site.function, site.line);
    checkByteMatte(b, site.function, site.line);
    const KernelPtr k = program->kernel(kKernels[operation]);
    if (!k || !k->kernel()) return;
    withDeviceMemoryRetry(*context, pixels(a.window), [&] {
        size_t global[2];
        if (!dims(a, global)) return;
        const CLWindowBuf::Ptr wins = CL::clWindowBuffer(WindowVec{a.window, b.window}, nullptr, context.get());
        setBufferArg(k->kernel(), 0, *a.buffer, site);
        setBufferArg(k->kernel(), 1, *b.buffer, site);
        setBufferArg(k->kernel(), 2, *wins, site);
        enqueueKernel(*context, k->kernel(), 2, global, nullptr, site);
        finishQueue(*context, site);
    });
}

void MatteUtils::subtract(CL_Host_Matte& a, const CL_Host_Matte& b)
{
    logicalOp(a, b, CL_LOGICAL_SUBTRACT);
}

void MatteUtils::logicalOR(CL_Host_Matte& a, const CL_Host_Matte& b)
{
    logicalOp(a, b, CL_LOGICAL_OR);
}

void MatteUtils::logicalAND(CL_Host_Matte& a, const CL_Host_Matte& b)
{
    logicalOp(a, b, CL_LOGICAL_AND);
}

void MatteUtils::logicalNOT(CL_Host_Matte& matte)
{
    const CallSite site{kNot, __LINE__};
    checkByteMatte(matte, site.function, site.line);
    withDeviceMemoryRetry(*context, pixels(matte.window), [&] {
        size_t global[2];
        if (!dims(matte, global)) return;
        const cl_kernel k = kernelOf(*program, "logicalNOT", site);
        setBufferArg(k, 0, *matte.buffer, site);
        enqueueKernel(*context, k, 2, global, nullptr, site);
        finishQueue(*context, site);
    });
}

void MatteUtils::dilate(CL_Host_Matte& matte, int passes)
{
    const CallSite site{kDilate, __LINE__};
    checkByteMatte(matte, site.function, site.line);
    withDeviceMemoryRetry(*context, pixels(matte.window), [&] {
        size_t global[2];
        if (!dims(matte, global)) return;
        CLBufferPtr scratch = byteBuffer(context.get(), pixels(matte.window));
        const cl_kernel k = kernelOf(*program, "dilateMatte", site);
        const cl_int2 one = {{1, 1}};
        // Passes alternate between two buffers, so a pass does not read pixels it has already
        // grown. Two passes go from the matte's buffer A to scratch B and back to A; one pass ends
        // in B. The swap after the launch leaves the newest result in matte.buffer, and zero or
        // fewer passes change nothing. After an odd number, another matte that shared A no longer
        // shares this one's buffer.
        for (int pass = 0; pass < passes; ++pass) {
            setBufferArg(k, 0, *matte.buffer, site);
            setBufferArg(k, 1, *scratch, site);
            setArg(k, 2, one, site);
            enqueueKernel(*context, k, 2, global, nullptr, site);
            std::swap(matte.buffer, scratch);
        }
        finishQueue(*context, site);
    });
}

void MatteUtils::copy(const CL_Host_Matte& source, CL_Host_Matte& destination)
{
    const CallSite site{kCopyInto, __LINE__};
    checkByteMatte(source, site.function, site.line);
    checkByteMatte(destination, site.function, site.line);
    withDeviceMemoryRetry(*context, pixels(source.window), [&] {
        size_t global[2];
        if (!dims(source, global)) return;
        // Source and destination may have different windows, so the kernel is given both. The
        // launch covers the source's pixels, and the destination keeps its own window and buffer.
        const CLWindowBuf::Ptr wins =
            CL::clWindowBuffer(WindowVec{source.window, destination.window}, nullptr, context.get());
        const cl_kernel k = kernelOf(*program, "copyMatte", site);
        setBufferArg(k, 0, *source.buffer, site);
        setBufferArg(k, 1, *destination.buffer, site);
        setBufferArg(k, 2, *wins, site);
        enqueueKernel(*context, k, 2, global, nullptr, site);
        finishQueue(*context, site);
    });
}

CL_Host_Matte MatteUtils::copy(const CL_Host_Matte& source)
{
    const CallSite site{kCopyNew, __LINE__};
    checkByteMatte(source, site.function, site.line);
    return withDeviceMemoryRetry(*context, pixels(source.window), [&] {
        CL_Host_Matte matte;
        matte.window = source.window;
        // Sized by the element count, not the window: a window of 100 pixels in a buffer of 120
        // elements copies all 120.
        matte.buffer = byteBuffer(context.get(), source.buffer->count());
        if (source.buffer->count()) {
            const cl_int status = matte.buffer->copyFromGPUBuffer(source.buffer.get());
            if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
        }
        finishQueue(*context, site);
        return matte;
    });
}

void MatteUtils::clear(CL_Host_Matte& matte)
{
    fill(matte, 0);
}

void MatteUtils::fill(CL_Host_Matte& matte, unsigned char value)
{
    const CallSite site{kFill, __LINE__};
    checkByteMatte(matte, site.function, site.line);
    withDeviceMemoryRetry(*context, pixels(matte.window), [&] {
        size_t global[2];
        if (!dims(matte, global)) return;
        const cl_kernel k = kernelOf(*program, "fillMatte", site);
        setBufferArg(k, 0, *matte.buffer, site);
        // The value is an unsigned char, so the argument is one byte long; OpenCL refuses an
        // argument whose size differs from the kernel parameter's.
        setArg(k, 1, value, site);
        enqueueKernel(*context, k, 2, global, nullptr, site);
        finishQueue(*context, site);
    });
}

CL_Host_Matte MatteUtils::create(const QSize& size)
{
    return create(Gan_ImageWindow{0, 0, size.width(), size.height()});
}

// No pixel is written here, so a caller that needs known contents has to clear or fill the matte
// first.
CL_Host_Matte MatteUtils::create(const Gan_ImageWindow& window)
{
    CL_Host_Matte matte;
    matte.window = window;
    matte.buffer = byteBuffer(context.get(), pixels(window));
    return matte;
}

int64_t MatteUtils::nonZeroCount(const CL_Host_Matte& matte)
{
    // Tested before the matte is checked, so an empty matte without a buffer counts 0 instead of
    // throwing.
    if (pixels(matte.window) == 0) return 0;
    checkByteMatte(matte, GPU_FUNCTION, __LINE__);
    const uint64_t n = pixels(matte.window);
    // countNonZero is given the whole buffer, so it is used when that holds exactly the window's
    // pixels.
    if (matte.buffer->count() == n) return bufferUtils->countNonZero(matte.buffer.get());
    // A larger buffer: only the window's pixels count.
    std::vector<unsigned char> bytes(n);
    const cl_int status = matte.buffer->read(bytes.data(), bytes.size());
    if (status != CL_SUCCESS) throwOpenCLError({GPU_FUNCTION, __LINE__}, status, "Failed to read buffer object");
    return int64_t(std::count_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }));
}

// Finds the smallest window around the set pixels. The kernel writes one lowest and one highest
// corner per work-group to lt and rb; these are merged on the device or by scan on the host, and
// then moved by the matte's corner.
Gan_ImageWindow MatteUtils::activeSubwindow(const CL_Host_Matte& matte)
{
    const CallSite site{kActive, __LINE__};
    // No pixel, or no pixel set: an empty window at the matte's corner.
    const Gan_ImageWindow none{matte.window.c0, matte.window.r0, 0, 0};
    const uint64_t n = pixels(matte.window);
    if (n == 0) return none;
    checkByteMatte(matte, site.function, site.line);
    const Kernel& k = *program->kernel("activeSubwindow");
    size_t local = 0, global = 0;
    // The 16 is bytes of local memory per work item and must agree with the local argument bound
    // below.
    computeLaunchSizes(k, size_t(n), 16, localMemSize, local, global);
    if (local == 0) throwInvalidInput(site, "MatteUtils", "No work-group size fits the device's local memory");
    // One entry per group in lt and rb: a global size of 1024 with groups of 64 gives 16.
    const size_t groups = global / local;
    auto lt = std::make_shared<CLBuffer>(groups, CL_TYPE_INT2, CLBufferModes::ReadWrite, CLBufferModes::HostAccessible,
                                         context.get());
    auto rb = std::make_shared<CLBuffer>(groups, CL_TYPE_INT2, CLBufferModes::ReadWrite, CLBufferModes::HostAccessible,
                                         context.get());
    const cl_int2 size = {{matte.window.width, matte.window.height}};
    setBufferArg(k.kernel(), 0, *matte.buffer, site);
    setArg(k.kernel(), 1, size, site);
    setLocalArg(k.kernel(), 2, local * 16, site);
    setBufferArg(k.kernel(), 3, *lt, site);
    setBufferArg(k.kernel(), 4, *rb, site);
    enqueueKernel(*context, k.kernel(), 1, &global, &local, site);

    cl_int2 lo = {{INT_MAX, INT_MAX}}, hi = {{INT_MIN, INT_MIN}};
    auto scan = [&](CLBuffer& minima, CLBuffer& maxima, size_t count) {
        cl_int status = minima.map();
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
        status = maxima.map();
        if (status != CL_SUCCESS) {
            // Unmapped before the throw, or the first buffer would stay mapped.
            minima.unmap();
            throwOpenCLError(site, status, "Failed to read buffer object");
        }
        const auto* a = static_cast<const cl_int2*>(minima.host());
        const auto* b = static_cast<const cl_int2*>(maxima.host());
        for (size_t i = 0; i < count; ++i) {
            lo.s[0] = std::min(lo.s[0], a[i].s[0]);
            lo.s[1] = std::min(lo.s[1], a[i].s[1]);
            hi.s[0] = std::max(hi.s[0], b[i].s[0]);
            hi.s[1] = std::max(hi.s[1], b[i].s[1]);
        }
        minima.unmap();
        maxima.unmap();
    };
    // The maximum is reduced just when the minimum was, so scan gets two reduced buffers or the
    // two full ones, never a mix.
    CLBufferPtr minimum = local > 1 && groups > 1 ? bufferUtils->reduce(lt.get(), CL_REDUCE_MIN) : CLBufferPtr();
    CLBufferPtr maximum = minimum ? bufferUtils->reduce(rb.get(), CL_REDUCE_MAX) : CLBufferPtr();
    if (minimum && maximum)
        scan(*minimum, *maximum, 1);
    else
        scan(*lt, *rb, groups);  // single-item groups, one group, or no device reduction for int2
    if (hi.s[0] < lo.s[0] || hi.s[1] < lo.s[1]) return none;
    // hi is the last set pixel, hence the + 1. For a matte at (10, 20) with lo (3, 4) and hi (7,
    // 4) the result is at (13, 24), 5 wide and 1 high.
    return Gan_ImageWindow{matte.window.c0 + lo.s[0], matte.window.r0 + lo.s[1], hi.s[0] + 1 - lo.s[0],
                           hi.s[1] + 1 - lo.s[1]};
}

}  // namespace GPU
