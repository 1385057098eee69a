/*
 * Moves RGBA pictures between host images, OpenCL image objects and float4 buffers (mattes), and
 * runs the alpha, blend and pyramid kernels on them. Uploads go through create, after conversion
 * to packed RGBA where needed; downloads build a new packed host image. Many operations come in
 * two forms, one for image objects and one for mattes, each with its own kernel. The kernels index
 * mattes by row and width, so checkOperand compares sizes before a launch. Apart from zero, the
 * kernel methods return once the work is queued, while the downloads wait for their data.
 */
#include "GPU/Common/ImageUtils.h"

#include <cstring>
#include <vector>

#include "GPU/Common/KernelCall.h"
#include "common/GanThreaded.h"

namespace GPU {

namespace {

const char* const kContext = "ImageUtils";

// Returns the exception for the caller to throw. It carries CL_OUT_OF_HOST_MEMORY although the
// allocation that failed was Gandalf's and not an OpenCL call.
CLException hostAllocationFailure(const CallSite& site)
{
    return CLException(site.function, site.line, CL_OUT_OF_HOST_MEMORY, GPU_TR("Context", "Failed to allocate host buffer"),
                       QStringLiteral("Failed to allocate host buffer"));
}

// A packed RGB-with-alpha image of the pixel type.
Vnt::GanImagePtr rgbaImage(Gan_Type type, unsigned long height, unsigned long width, const CallSite& site)
{
    // The smallest stride leaves no gap between rows, which the OpenCL transfers below rely on
    // when they pass a row pitch of 0.
    const size_t stride = gan_image_min_stride(GAN_RGB_COLOUR_ALPHA_IMAGE, type, width, 0);
    Gan_Image* image = gan_image_form_gen(nullptr, GAN_RGB_COLOUR_ALPHA_IMAGE, type, height, width, stride, GAN_TRUE);
    if (!image) throw hostAllocationFailure(site);
    return Vnt::GanImagePtr(image);
}

// Bytes of one four-channel pixel. The default is meant for GAN_FLOAT, 4 x 4 bytes; callers that
// may hold another type must compare the type as well.
size_t rgbaBytes(Gan_Type type)
{
    switch (type) {
    case GAN_UCHAR: return 4;
    case GAN_USHORT: return 8;
    default: return 16;
    }
}

// The UNORM types make a kernel read integer pixels as floats from 0 to 1, so an 8-bit 255 arrives
// as 1.0. ganType is the inverse for the three types used here, and the two must change together.
cl_channel_type channelType(Gan_Type type)
{
    switch (type) {
    case GAN_UCHAR: return CL_UNORM_INT8;
    case GAN_USHORT: return CL_UNORM_INT16;
    default: return CL_FLOAT;
    }
}

Gan_Type ganType(cl_channel_type type)
{
    switch (type) {
    case CL_UNORM_INT8: return GAN_UCHAR;
    case CL_UNORM_INT16: return GAN_USHORT;
    default: return GAN_FLOAT;
    }
}

// Tells whether the pixel block can be handed to OpenCL as it is. An 8-bit image 640 pixels wide
// passes with a stride of 2560 and fails with 2688.
bool packedRGBA(const Gan_Image& image)
{
    return image.format == GAN_RGB_COLOUR_ALPHA_IMAGE && image.stride == image.width * rgbaBytes(image.type);
}

// image converted into a new packed RGBA image of the type.
Vnt::GanImageCPtr convertedTo(unsigned bands, const Gan_Image& image, Gan_Type type, const CallSite& site)
{
    Vnt::GanImagePtr out = rgbaImage(type, image.height, image.width, site);
    // A band count of 0 is raised to 1, so the conversion is always given at least one band.
    if (!GanThreaded::extract(bands ? bands : 1, &image, out.get(), 13, 17))
        throwInvalidInput(site, kContext, "The image cannot be converted to RGBA");
    return out;
}

// The handle is borrowed: no reference is added, so it is good only while the CL_Host_Image keeps
// its CLImage.
cl_mem memOf(const CL_Host_Image& image, const CallSite& site)
{
    if (!image.image || !image.image->mem()) throwInvalidInput(site, kContext, "The image handle is empty");
    return image.image->mem();
}

// A matte whose buffer suits a kernel launched over width x height items that index row-major by width.
void checkOperand(const CL_Host_Matte& matte, int type, size_t width, size_t height, const CallSite& site)
{
    checkMatte(matte, type, site.function, site.line);
    // Widths must be equal, because a kernel finds a pixel at y * width + x and another width
    // would shear the rows. The height is tested through the element count, so a buffer larger
    // than needed is accepted: 4 x 3 items need at least 12 elements.
    if (size_t(matte.window.width) != width || matte.buffer->count() < width * height)
        throwInvalidInput(site, kContext, "The matte does not match the image's size");
}

}  // namespace

// Gives back the reference that clCreateImage returned. Copies of a CL_Host_Image share one
// CLImage, so this runs when the last of them goes.
CLImage::~CLImage()
{
    if (m_mem) clReleaseMemObject(m_mem);
}

// Builds the program, registers its kernels under the names used below and refuses a device
// without image support, so no method has to ask again.
ImageUtils::ImageUtils(GPUContextPtr ctx, const QString& folder, unsigned bandCount)
    : UtilsBase(std::move(ctx)), program(std::make_shared<Program>(folder, QStringLiteral("ImageUtils.cl"))), bands(bandCount)
{
    program->build(*context);
    for (const char* name : {"zeroI", "getAlphaI", "getAlphaB", "setAlphaI", "setAlphaB", "blendI", "blendB",
                             "downsampleAlphaB", "upsampleAlphaB"})
        program->addKernel(std::make_shared<Kernel>(name));
    cl_bool support = CL_FALSE;
    const cl_int status = clGetDeviceInfo(context->device(), CL_DEVICE_IMAGE_SUPPORT, sizeof support, &support, nullptr);
    if (status != CL_SUCCESS) throwOpenCLError({GPU_FUNCTION, __LINE__}, status, "Failed to read device info");
    if (support != CL_TRUE)
        throw CLException(GPU_FUNCTION, __LINE__, CL_SUCCESS,
                          QCoreApplication::translate(kContext, "OpenCL device doesn't support images."),
                          QStringLiteral("OpenCL device doesn't support images: %1").arg(context->deviceName()));
}

// Lets go of the program, which was built on the context, before this object's share of the
// context itself.
ImageUtils::~ImageUtils()
{
    program.reset();
    context.reset();
}

// Asks the OpenCL object for its size, as CL_Host_Image is not relied on to know it. An empty
// handle throws in memOf.
QSize ImageUtils::imageSize(const CL_Host_Image& image)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const cl_mem mem = memOf(image, site);
    size_t width = 0, height = 0;
    cl_int status = clGetImageInfo(mem, CL_IMAGE_WIDTH, sizeof width, &width, nullptr);
    if (status == CL_SUCCESS) status = clGetImageInfo(mem, CL_IMAGE_HEIGHT, sizeof height, &height, nullptr);
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read image object info");
    return QSize(int(width), int(height));
}

// Common end of the single-image uploads. With pixels given, the descriptor's zero row pitch tells
// OpenCL that the rows are tightly packed, so the block must hold width * height whole pixels
// without padding. With null pixels the contents are undefined until something writes them.
CL_Host_Image ImageUtils::create(cl_channel_order order, cl_channel_type type, size_t width, size_t height, void* pixels)
{
    const cl_image_format format = {order, type};
    cl_image_desc desc{};
    desc.image_type = CL_MEM_OBJECT_IMAGE2D;
    desc.image_width = width;
    desc.image_height = height;
    desc.image_depth = 1;
    desc.image_array_size = 1;
    cl_int status = CL_SUCCESS;
    // CL_MEM_COPY_HOST_PTR copies the pixels during the call, so the caller may free them as soon
    // as it returns.
    const cl_mem_flags flags = CL_MEM_READ_WRITE | (pixels ? CL_MEM_COPY_HOST_PTR : 0);
    const cl_mem mem = clCreateImage(context->context(), flags, &format, &desc, pixels, &status);
    if (status != CL_SUCCESS) throwOpenCLError({GPU_FUNCTION, __LINE__}, status, "Failed to create image object");
    CL_Host_Image out;
    out.image = std::make_shared<CLImage>(mem);
    return out;
}

// Uploads at the image's own depth, or as float when toFloat is set. Host conversion happens only
// when the image is not already packed RGBA of the wanted type.
CL_Host_Image ImageUtils::createImage(Vnt::GanImageCPtr image, bool toFloat)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (!image) throwInvalidInput(site, kContext, "The image handle is empty");
    return withDeviceMemoryRetry(*context, 0, [&] {
        // Starts again from the caller's image on each run of the lambda; the shared pointer keeps
        // a converted copy alive until create has read it.
        Vnt::GanImageCPtr source = image;
        if (toFloat && !(source->format == GAN_RGB_COLOUR_ALPHA_IMAGE && source->type == GAN_FLOAT))
            source = convertedTo(bands, *source, GAN_FLOAT, site);
        // 8-bit and 16-bit pixels keep their type and everything else becomes float. A packed
        // 8-bit RGBA image is therefore uploaded directly, while an 8-bit RGB one is first
        // expanded to 8-bit RGBA.
        const Gan_Type type = source->type == GAN_UCHAR || source->type == GAN_USHORT ? source->type : GAN_FLOAT;
        // Also catches a float RGBA image with padded rows, which the toFloat test above lets
        // through because it looks only at format and type.
        if (!(packedRGBA(*source) && source->type == type)) source = convertedTo(bands, *source, type, site);
        return create(CL_RGBA, channelType(type), source->width, source->height, source->pix_data_ptr);
    });
}

// The pixels are undefined until written; use zero first if a kernel is going to read them.
CL_Host_Image ImageUtils::createImage(const QSize& size)
{
    return withDeviceMemoryRetry(*context, 0,
                                 [&] { return create(CL_RGBA, CL_FLOAT, size_t(size.width()), size_t(size.height()), nullptr); });
}

// One float4 element per pixel, with the window at the origin. This is the layout that the matte
// forms of convert, download, setAlpha and blend require.
CL_Host_Matte ImageUtils::createMatte(const QSize& size)
{
    CL_Host_Matte matte;
    matte.window = {0, 0, size.width(), size.height()};
    matte.buffer = std::make_shared<CLBuffer>(size_t(windowPixels(matte.window)), CL_TYPE_FLOAT4, CLBufferModes::ReadWrite,
                                              context.get());
    return matte;
}

CL_Host_Matte ImageUtils::convert(const CL_Host_Image& image)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    cl_image_format format{};
    const cl_int info = clGetImageInfo(memOf(image, site), CL_IMAGE_FORMAT, sizeof format, &format, nullptr);
    if (info != CL_SUCCESS) throwOpenCLError(site, info, "Failed to read image object info");
    const QSize size = imageSize(image);
    CL_Host_Matte matte = createMatte(size);
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {size_t(size.width()), size_t(size.height()), 1};
    const cl_int status = clEnqueueCopyImageToBuffer(context->queue(), image.image->mem(), matte.buffer->mem(), origin,
                                                     region, 0, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read image object");
    return matte;
}

// The bytes are copied unconverted, which works because four floats per element match the CL_RGBA
// and CL_FLOAT image made here. The window's origin is not carried over: the image always starts
// at 0, 0.
CL_Host_Image ImageUtils::convert(const CL_Host_Matte& matte)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    checkOperand(matte, CL_TYPE_FLOAT4, size_t(matte.window.width), size_t(matte.window.height), site);
    CL_Host_Image image = createImage(QSize(matte.window.width, matte.window.height));
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {size_t(matte.window.width), size_t(matte.window.height), 1};
    const cl_int status = clEnqueueCopyBufferToImage(context->queue(), matte.buffer->mem(), image.image->mem(), 0, origin,
                                                     region, 0, nullptr, nullptr);
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write image object");
    return image;
}

// Each image keeps its own depth, so the results may differ in channel type. A null entry throws,
// and the images created before it are released with the vector.
QVector<CL_Host_Image> ImageUtils::createImages(const QVector<Vnt::GanImageCPtr>& images)
{
    QVector<CL_Host_Image> out;
    out.reserve(images.size());
    for (const Vnt::GanImageCPtr& image : images) out.append(createImage(image, false));
    return out;
}

// The one kernel method here that waits for the queue, so the image has been processed by the time
// it returns.
void ImageUtils::zero(CL_Host_Image& image)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const cl_mem mem = memOf(image, site);
    withDeviceMemoryRetry(*context, 0, [&] {
        const QSize size = imageSize(image);
        const size_t global[2] = {size_t(size.width()), size_t(size.height())};
        const cl_kernel k = kernelOf(*program, "zeroI", site);
        setArg(k, 0, mem, site);
        enqueueKernel(*context, k, 2, global, nullptr, site);
        finishQueue(*context, site);
    });
}

// Works on the buffers alone; dest keeps its own window.
void ImageUtils::copy(const CL_Host_Matte& src, CL_Host_Matte& dest)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    checkMatte(src, -1, site.function, site.line);
    checkMatte(dest, -1, site.function, site.line);
    const cl_int status = dest.buffer->copyFromGPUBuffer(src.buffer.get());
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
}

CL_Host_Image ImageUtils::createImageArray(const QVector<Vnt::GanImageCPtr>& images)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    // No images give an empty handle, which the methods that go through memOf reject.
    if (images.isEmpty()) return {};
    // A null first image only sets the size to 0 here; the loop below then rejects it before
    // anything is read.
    const unsigned long width = images.front() ? images.front()->width : 0;
    const unsigned long height = images.front() ? images.front()->height : 0;
    // Each layer is copied whole from its image, so every image must be exactly such a layer.
    for (const Vnt::GanImageCPtr& image : images)
        if (!image || image->type != GAN_FLOAT || !packedRGBA(*image) || image->width != width || image->height != height)
            throwInvalidInput(site, kContext, "Array layers must be packed float RGBA images of one size");
    return withDeviceMemoryRetry(*context, 0, [&] {
        // Four floats make 16 bytes a pixel, so a 1920 x 1080 layer takes 33177600 bytes. Layer i
        // starts at i times that, which is where OpenCL looks for it when both pitches are 0.
        const size_t slice = size_t(width) * height * 16;
        std::vector<unsigned char> block(slice * size_t(images.size()));
        for (int i = 0; i < images.size(); ++i)
            if (slice) std::memcpy(block.data() + slice * size_t(i), images[i]->pix_data_ptr, slice);
        const cl_image_format format = {CL_RGBA, CL_FLOAT};
        cl_image_desc desc{};
        desc.image_type = CL_MEM_OBJECT_IMAGE2D_ARRAY;
        desc.image_width = width;
        desc.image_height = height;
        desc.image_depth = 1;
        desc.image_array_size = size_t(images.size());
        cl_int status = CL_SUCCESS;
        // The block is copied during the call, so it can go out of scope with the lambda. Kernels
        // can only read the array, unlike the images from create.
        const cl_mem mem = clCreateImage(context->context(), CL_MEM_READ_ONLY | CL_MEM_COPY_HOST_PTR, &format, &desc,
                                         block.data(), &status);
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to create image object");
        CL_Host_Image out;
        out.image = std::make_shared<CLImage>(mem);
        return out;
    });
}

Vnt::GanImageCPtr ImageUtils::download(const CL_Host_Image& image)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    cl_image_format format{};
    cl_int status = clGetImageInfo(memOf(image, site), CL_IMAGE_FORMAT, sizeof format, &format, nullptr);
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read image object info");
    const QSize size = imageSize(image);
    // The host image takes the device's channel type, so the read fills it exactly.
    Vnt::GanImagePtr out = rgbaImage(ganType(format.image_channel_data_type), unsigned(size.height()),
                                     unsigned(size.width()), site);
    const size_t origin[3] = {0, 0, 0};
    const size_t region[3] = {size_t(size.width()), size_t(size.height()), 1};
    // OpenCL rejects a read whose region has a zero side, so an empty image skips it.
    if (size.width() && size.height()) {
        // CL_TRUE blocks until the pixels have arrived, so out can be returned at once. The row
        // pitch of 0 means packed rows, as rgbaImage lays them out.
        status = clEnqueueReadImage(context->queue(), image.image->mem(), CL_TRUE, origin, region, 0, 0,
                                    out->pix_data_ptr, 0, nullptr, nullptr);
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read image object");
    }
    return out;
}

Vnt::GanImageCPtr ImageUtils::download(const CL_Host_Matte& matte)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    checkOperand(matte, CL_TYPE_FLOAT4, size_t(matte.window.width), size_t(matte.window.height), site);
    Vnt::GanImagePtr out = rgbaImage(GAN_FLOAT, unsigned(matte.window.height), unsigned(matte.window.width), site);
    // Reads the window's pixels and not the whole buffer, because checkOperand accepts a buffer
    // larger than the window and out has room only for the window.
    const size_t bytes = size_t(windowPixels(matte.window)) * 16;
    if (bytes) {
        const cl_int status = matte.buffer->read(out->pix_data_ptr, bytes);
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
    }
    return out;
}

// The image fills both of the first two arguments, so the result lands in the same object. alpha
// holds one byte per pixel and must have the image's width.
void ImageUtils::setAlpha(CL_Host_Image& image, const CL_Host_Matte& alpha, bool invert)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const cl_mem mem = memOf(image, site);
    const QSize size = imageSize(image);
    checkOperand(alpha, CL_TYPE_UCHAR, size_t(size.width()), size_t(size.height()), site);
    const size_t global[2] = {size_t(size.width()), size_t(size.height())};
    const cl_kernel k = kernelOf(*program, "setAlphaI", site);
    // OpenCL C does not allow bool as a kernel argument, so the flag is passed as one byte.
    const unsigned char flag = invert ? 1 : 0;
    setArg(k, 0, mem, site);
    setArg(k, 1, mem, site);
    setBufferArg(k, 2, *alpha.buffer, site);
    setArg(k, 3, flag, site);
    enqueueKernel(*context, k, 2, global, nullptr, site);
}

void ImageUtils::setAlpha(CL_Host_Matte& image, const CL_Host_Matte& alpha, bool invert)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    // Clamping keeps a negative width from becoming a huge size_t. The clamped 0 then differs from
    // the window's width, so checkOperand rejects the matte.
    const size_t global[2] = {size_t(std::max(image.window.width, 0)), size_t(std::max(image.window.height, 0))};
    checkOperand(image, CL_TYPE_FLOAT4, global[0], global[1], site);
    checkOperand(alpha, CL_TYPE_UCHAR, global[0], global[1], site);
    const cl_kernel k = kernelOf(*program, "setAlphaB", site);
    const unsigned char flag = invert ? 1 : 0;
    setBufferArg(k, 0, *image.buffer, site);
    setBufferArg(k, 1, *alpha.buffer, site);
    setArg(k, 2, flag, site);
    enqueueKernel(*context, k, 2, global, nullptr, site);
}

// alpha is not allocated here: the caller supplies a CL_TYPE_UCHAR matte of the image's width with
// room for every pixel.
void ImageUtils::getAlpha(const CL_Host_Image& image, CL_Host_Matte& alpha)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const cl_mem mem = memOf(image, site);
    const QSize size = imageSize(image);
    checkOperand(alpha, CL_TYPE_UCHAR, size_t(size.width()), size_t(size.height()), site);
    const size_t global[2] = {size_t(size.width()), size_t(size.height())};
    const cl_kernel k = kernelOf(*program, "getAlphaI", site);
    setArg(k, 0, mem, site);
    setBufferArg(k, 1, *alpha.buffer, site);
    enqueueKernel(*context, k, 2, global, nullptr, site);
}

// Same contract as the image form, but the size comes from the float4 matte's window and not from
// OpenCL.
void ImageUtils::getAlpha(const CL_Host_Matte& image, CL_Host_Matte& alpha)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const size_t global[2] = {size_t(std::max(image.window.width, 0)), size_t(std::max(image.window.height, 0))};
    checkOperand(image, CL_TYPE_FLOAT4, global[0], global[1], site);
    checkOperand(alpha, CL_TYPE_UCHAR, global[0], global[1], site);
    const cl_kernel k = kernelOf(*program, "getAlphaB", site);
    setBufferArg(k, 0, *image.buffer, site);
    setBufferArg(k, 1, *alpha.buffer, site);
    enqueueKernel(*context, k, 2, global, nullptr, site);
}

// Blends in place. dest is bound twice, at 1 and 2, where the buffer form binds it once, since a
// kernel can read and write a buffer through one pointer.
void ImageUtils::blend(CL_Host_Image& dest, const CL_Host_Image& src)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const cl_mem d = memOf(dest, site), s = memOf(src, site);
    const QSize size = imageSize(dest);
    const size_t global[2] = {size_t(size.width()), size_t(size.height())};
    const cl_kernel k = kernelOf(*program, "blendI", site);
    setArg(k, 0, s, site);
    setArg(k, 1, d, site);
    setArg(k, 2, d, site);
    enqueueKernel(*context, k, 2, global, nullptr, site);
}

// Both mattes must be float4 and of dest's width, as one launch over dest's window indexes both.
void ImageUtils::blend(CL_Host_Matte& dest, const CL_Host_Matte& src)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const size_t global[2] = {size_t(std::max(dest.window.width, 0)), size_t(std::max(dest.window.height, 0))};
    checkOperand(dest, CL_TYPE_FLOAT4, global[0], global[1], site);
    checkOperand(src, CL_TYPE_FLOAT4, global[0], global[1], site);
    const cl_kernel k = kernelOf(*program, "blendB", site);
    setBufferArg(k, 0, *src.buffer, site);
    setBufferArg(k, 1, *dest.buffer, site);
    enqueueKernel(*context, k, 2, global, nullptr, site);
}

namespace {

// Shared by both pyramid directions, which differ only in the kernel name. It launches one item
// per dest pixel, so the caller sets the new size through dest's window; the ratio to src is not
// tested here.
void pyramidStep(const Context& context, const Program& program, const char* name, const CL_Host_Matte& src,
                 CL_Host_Matte& dest, const CallSite& site)
{
    const size_t global[2] = {size_t(std::max(dest.window.width, 0)), size_t(std::max(dest.window.height, 0))};
    // src is measured against its own window, as its size differs from dest's; this makes sure its
    // buffer really holds that many pixels.
    checkOperand(src, CL_TYPE_FLOAT4, size_t(std::max(src.window.width, 0)), size_t(std::max(src.window.height, 0)), site);
    checkOperand(dest, CL_TYPE_FLOAT4, global[0], global[1], site);
    const cl_kernel k = kernelOf(program, name, site);
    // The kernel cannot tell src's size from the launch, which has dest's. Going from 1920 x 1080
    // to 960 x 540, it runs 960 x 540 items and receives 1920, 1080 here.
    const cl_int2 dim = {{src.window.width, src.window.height}};
    setBufferArg(k, 0, *src.buffer, site);
    setBufferArg(k, 1, *dest.buffer, site);
    setArg(k, 2, dim, site);
    enqueueKernel(context, k, 2, global, nullptr, site);
}

}  // namespace

// dest must already exist at the smaller size; createMatte gives a suitable one.
void ImageUtils::downsampleAlpha(const CL_Host_Matte& src, CL_Host_Matte& dest)
{
    pyramidStep(*context, *program, "downsampleAlphaB", src, dest, {GPU_FUNCTION, __LINE__});
}

// The mirror of downsampleAlpha: dest is the larger matte and sets the number of items.
void ImageUtils::upsampleAlpha(const CL_Host_Matte& src, CL_Host_Matte& dest)
{
    pyramidStep(*context, *program, "upsampleAlphaB", src, dest, {GPU_FUNCTION, __LINE__});
}

}  // namespace GPU
