/*
 * Runs down-resolution, convolution, Gaussian smoothing and scaling as kernels of one OpenCL
 * program, which the constructor builds. The matte operations share one path: setupProcKernel
 * checks the operands and binds arguments 0 to 7, the method adds its own from 8 on, and
 * enqueueProcKernel launches over the fill window and waits. convolveGaussian2D only builds a mask
 * and hands it to convolve2D. downresAndConvolve2D stands apart: it takes host images, uploads
 * source and mask, launches once per destination pixel and reads the result back. Rejected input
 * and failed OpenCL calls leave through exceptions, not return values.
 */
#include "GPU/Common/ImageProcCL.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <QtGlobal>

#include "GPU/Common/CLUpload.h"
#include "GPU/Common/KernelCall.h"

namespace GPU {

namespace {

const char* const kContext = "ImageProcCL";

// Uploaded as raw bytes, so the field order and the cl_int width are part of the interface with
// the kernels. Four equal fields leave no padding: 16 bytes.
struct MaskLayout {
    cl_int centreX, centreY, sizeX, sizeY;
};

// The write happens before returning, while the layout, a temporary in both callers' argument
// lists, still exists. The caller must hold the returned buffer until its kernel has finished.
CLBufferPtr layoutBuffer(Context* context, const MaskLayout& layout, const CallSite& site)
{
    auto buffer = std::make_shared<CLBuffer>(sizeof(MaskLayout), CL_TYPE_UCHAR, CLBufferModes::ReadOnly, context);
    buffer->setHostData(&layout);
    const cl_int status = buffer->writeToDevice();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
    return buffer;
}

// Scalar types only. A CL_TYPE_FLOAT4 matte, such as ImageUtils creates, is refused, because these
// kernels are told there is one channel.
bool readable(int type)
{
    return type == CL_TYPE_UCHAR || type == CL_TYPE_CHAR || type == CL_TYPE_USHORT || type == CL_TYPE_SHORT ||
           type == CL_TYPE_FLOAT;
}

// Sums are taken in 64 bits because an origin plus a size can exceed an int: 2000000000 +
// 1000000000 would overflow. Edges may touch, so a window lies inside itself.
bool inside(const Gan_ImageWindow& inner, const Gan_ImageWindow& outer)
{
    return inner.c0 >= outer.c0 && inner.r0 >= outer.r0 &&
           int64_t(inner.c0) + inner.width <= int64_t(outer.c0) + outer.width &&
           int64_t(inner.r0) + inner.height <= int64_t(outer.r0) + outer.height;
}

struct ProcCall {
    CLWindowBuf::Ptr srcWin, destWin, fillWin;
    size_t global[2];
};

// Arguments 0 to 7 of convolve2D and scale; the window buffers live as long as the returned call.
ProcCall setupProcKernel(const CL_Host_Matte& src, const CL_Host_Matte& dest, const Gan_ImageWindow& fill,
                         Context* context, cl_kernel kernel, const CallSite& site)
{
    checkMatte(src, -1, site.function, site.line);
    checkMatte(dest, -1, site.function, site.line);
    if (!readable(src.buffer->type()) || !readable(dest.buffer->type()))
        throwInvalidInput(site, kContext, "Unsupported matte element type");
    // The sign test must come first: inside() would accept a negative size, and the casts to
    // size_t below would turn it into a huge launch.
    if (fill.width < 0 || fill.height < 0 || !inside(fill, dest.window))
        throwInvalidInput(site, kContext, "The fill window does not lie inside the destination");
    ProcCall call;
    call.global[0] = size_t(fill.width);
    call.global[1] = size_t(fill.height);
    call.srcWin = CL::clWindowBuffer(WindowVec(), &src.window, context);
    call.destWin = CL::clWindowBuffer(WindowVec(), &dest.window, context);
    call.fillWin = CL::clWindowBuffer(WindowVec(), &fill, context);
    const cl_int srcType = src.buffer->type(), destType = dest.buffer->type(), channels = 1;
    setBufferArg(kernel, 0, *src.buffer, site);
    setArg(kernel, 1, srcType, site);
    setBufferArg(kernel, 2, *call.srcWin, site);
    setBufferArg(kernel, 3, *dest.buffer, site);
    setArg(kernel, 4, destType, site);
    setBufferArg(kernel, 5, *call.destWin, site);
    setBufferArg(kernel, 6, *call.fillWin, site);
    setArg(kernel, 7, channels, site);
    return call;
}

// Waits for the queue before returning, so the window, layout and mask buffers held by the callers
// outlive the kernel that reads them.
void enqueueProcKernel(const Context& context, cl_kernel kernel, const ProcCall& call, const CallSite& site)
{
    enqueueKernel(context, kernel, 2, call.global, nullptr, site);
    finishQueue(context, site);
}

// Covers just the three types clTypeOf can return; the fallback of 1 stands for CL_TYPE_UCHAR.
size_t elementBytes(int type)
{
    return type == CL_TYPE_FLOAT ? 4 : type == CL_TYPE_USHORT ? 2 : 1;
}

}  // namespace

ImageProcCL::ImageProcCL(GPUContextPtr ctx, const QString& folder)
    : UtilsBase(std::move(ctx)), program(std::make_shared<Program>(folder, QStringLiteral("downres.cl")))
{
    program->build(*context);
    // These names must match the ones the methods below pass to kernelOf.
    for (const char* name : {"downresAndConvolve2D", "convolve2D", "scale"}) program->addKernel(std::make_shared<Kernel>(name));
}

// Fills the taps from both ends towards the middle. With size 5 and sigma 1 this gives about
// 0.135, 0.607, 1, 0.607, 0.135. With size 4 the last step, i = 2, overwrites the pair set at i =
// 1, leaving 0.135, 1, 1, 0.135. A size of zero or less gives an empty vector.
std::vector<float> ImageProcCL::gaussianTaps(int size, float sigma)
{
    std::vector<float> taps(size_t(std::max(size, 0)));
    const int h = size / 2;
    for (int i = 0; i <= h && i < size; ++i) {
        const int d = h - i;
        const float w = std::exp(-float(d * d) / (2.0f * sigma * sigma));
        taps[size_t(i)] = w;
        taps[size_t(size - 1 - i)] = w;
    }
    return taps;
}

void ImageProcCL::convolve2D(CL_Host_Matte& src, CL_Host_Matte& dest, CL_Host_Matte& mask, const Gan_ImageWindow& fill)
{
    // Taken at entry and passed down, so an error raised in a helper is reported against this
    // method.
    const CallSite site{GPU_FUNCTION, __LINE__};
    checkMatte(mask, CL_TYPE_FLOAT, site.function, site.line);
    if (mask.window.width <= 0 || mask.window.height <= 0) throwInvalidInput(site, kContext, "The mask is empty");
    const cl_kernel k = kernelOf(*program, "convolve2D", site);
    const ProcCall call = setupProcKernel(src, dest, fill, context.get(), k, site);
    // The centre is the halved size rounded down: column 2 for a mask of 5 columns, and also for
    // one of 4.
    const CLBufferPtr layout = layoutBuffer(
        context.get(), {mask.window.width / 2, mask.window.height / 2, mask.window.width, mask.window.height}, site);
    setBufferArg(k, 8, *mask.buffer, site);
    setBufferArg(k, 9, *layout, site);
    enqueueProcKernel(*context, k, call, site);
}

// The 2-D mask is the outer product of the taps with themselves, size * size floats in row order.
// It is left unnormalised, since the convolution divides by the weights it used.
void ImageProcCL::convolveGaussian2D(CL_Host_Matte& src, CL_Host_Matte& dest, const Gan_ImageWindow& fill, int size,
                                     float sigma)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (size < 1) throwInvalidInput(site, kContext, "The Gaussian needs at least one tap");
    const std::vector<float> taps = gaussianTaps(size, sigma);
    std::vector<float> weights(size_t(size) * size_t(size));
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) weights[size_t(i * size + j)] = taps[size_t(i)] * taps[size_t(j)];
    CL_Host_Matte mask;
    mask.window = {0, 0, size, size};
    mask.buffer = std::make_shared<CLBuffer>(weights.size(), CL_TYPE_FLOAT, CLBufferModes::ReadOnly, context.get());
    mask.tag = 0;
    mask.buffer->setHostData(weights.data());
    const cl_int status = mask.buffer->writeToDevice();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
    convolve2D(src, dest, mask, fill);
}

void ImageProcCL::scale(CL_Host_Matte& src, CL_Host_Matte& dest, const Gan_ImageWindow& fill, float factor)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    // scale reads src at every fill pixel without a cut.
    checkMatte(src, -1, site.function, site.line);
    if (!inside(fill, src.window)) throwInvalidInput(site, kContext, "The fill window does not lie inside the source");
    const cl_kernel k = kernelOf(*program, "scale", site);
    const ProcCall call = setupProcKernel(src, dest, fill, context.get(), k, site);
    setArg(k, 8, factor, site);
    enqueueProcKernel(*context, k, call, site);
}

// dest is touched only by the final memcpy, so an exception before that leaves its pixels as they
// were.
void ImageProcCL::downresAndConvolve2D(const Gan_Image* src, Gan_Image* dest, QPoint factor, QPoint maskSize,
                                       Gan_Matrix_f* mask)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (!src || !dest || !mask || !mask->data) throwInvalidInput(site, kContext, "Missing image or mask");
    if (src->format != dest->format || src->type != dest->type)
        throwInvalidInput(site, kContext, "Source and destination differ in format or pixel type");
    // The mask matrix may have any shape that holds enough elements, since it is uploaded as one
    // block: a 7 x 7 mask needs 49. The products are formed in size_t to keep them from
    // overflowing.
    if (factor.x() < 1 || factor.y() < 1 || maskSize.x() < 1 || maskSize.y() < 1 ||
        size_t(mask->rows) * mask->cols < size_t(maskSize.x()) * size_t(maskSize.y()))
        throwInvalidInput(site, kContext, "Bad factor or mask size");
    const int channels = channelCount(src->format);
    const int type = clTypeOf(src->type);
    // Three float channels make 12 bytes, so a destination 640 pixels wide must have a stride of
    // exactly 7680.
    const size_t pixelBytes = size_t(channels) * elementBytes(type);
    // The destination is written whole from the device: it must be packed exactly like its buffer.
    if (dest->stride != dest->width * pixelBytes)
        throwInvalidInput(site, kContext, "The destination's rows are padded");
    auto destBuffer = std::make_shared<CLBuffer>(size_t(dest->height) * dest->width * size_t(channels), type,
                                                 CLBufferModes::WriteOnly, context.get());
    auto source = std::make_shared<CLBuffer>(size_t(src->height) * src->width * size_t(channels), type,
                                             CLBufferModes::ReadOnly, context.get());
    auto maskBuffer = std::make_shared<CLBuffer>(size_t(mask->rows) * mask->cols, CL_TYPE_FLOAT,
                                                 CLBufferModes::ReadOnly, context.get());
    cl_int status = source->writeImageRows(src);
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
    maskBuffer->setHostData(mask->data);
    status = maskBuffer->writeToDevice();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
    // qRound takes halves up here, so a mask 9 wide with factor 3 gets 5 - 2 = 3. Columns -3 to 5
    // around a block's first pixel are then centred on pixel 1, the middle of the block 0 to 2.
    const CLBufferPtr layout = layoutBuffer(context.get(),
                                            {qRound(maskSize.x() * 0.5) - qRound(factor.x() * 0.5),
                                             qRound(maskSize.y() * 0.5) - qRound(factor.y() * 0.5), maskSize.x(),
                                             maskSize.y()},
                                            site);
    const cl_kernel k = kernelOf(*program, "downresAndConvolve2D", site);
    const cl_int dataType = type, numChannels = channels;
    const cl_int2 step = {{factor.x(), factor.y()}};
    const cl_int2 srcDim = {{cl_int(src->width), cl_int(src->height)}};
    setBufferArg(k, 0, *source, site);
    setBufferArg(k, 1, *maskBuffer, site);
    setBufferArg(k, 2, *layout, site);
    setBufferArg(k, 3, *destBuffer, site);
    setArg(k, 4, dataType, site);
    setArg(k, 5, step, site);
    setArg(k, 6, srcDim, site);
    setArg(k, 7, numChannels, site);
    const size_t global[2] = {dest->width, dest->height};
    enqueueKernel(*context, k, 2, global, nullptr, site);
    finishQueue(*context, site);
    status = destBuffer->readFromDevice();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
    // An empty image has nothing to copy, and memcpy must not be given null pointers even for zero
    // bytes.
    if (destBuffer->byteSize()) std::memcpy(dest->pix_data_ptr, destBuffer->host(), destBuffer->byteSize());
}

}  // namespace GPU
