// Frames and mattes onto the device: keyed uploads, conversion to one float or byte channel, one-bit
// mattes to byte masks, mask bounds and squared gradients.
#include <climits>
#include <cstring>
#include <vector>

#include "GPU/Common/KernelCall.h"
#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

// Every type other than float and 16-bit comes out as bytes, a one-bit type included, so the
// result only holds for images that pass uploadable(). Both uploads make that check before they
// create or write a buffer with it.
int clTypeOfPixels(int ganType)
{
    return ganType == GAN_FLOAT ? CL_TYPE_FLOAT : ganType == GAN_USHORT ? CL_TYPE_USHORT : CL_TYPE_UCHAR;
}

// The frame's pixels as one packed block of its own element type; padded rows are packed first, so
// that rows never shear on the device.
struct PackedFrame {
    // What gets uploaded: the caller's frame itself when its rows are already tight, otherwise the
    // packed copy below. The copy stays empty in the first case.
    MVT::KeyedImage image{Vnt::GanImageCPtr(), Vnt::HashSHA1()};
    Vnt::GanImagePtr copy;
};

// Fails on a missing image, on missing pixels and on a failed allocation, and the uploads report
// all three as CL_OUT_OF_HOST_MEMORY. elementBytes must be the size of the image's own element
// type, because the row length and the copy below rest on it.
bool packFrame(const Tracker::ImagePtr& in, size_t elementBytes, size_t channels, PackedFrame& out)
{
    const Gan_Image* img = in.image.get();
    if (!img || !img->pix_data_ptr) return false;
    const size_t row = size_t(img->width) * channels * elementBytes;
    out.image = in;
    // A stride equal to the row length means no padding, so no copy is made. An RGB byte frame
    // 1919 wide has rows of 1919 * 3 * 1 = 5757 bytes; with a stride of 5760 it is packed and the
    // 3 spare bytes of each row are dropped.
    if (img->stride == row) return true;
    Gan_Image* packed = gan_image_form_gen(nullptr, img->format, img->type, img->height, img->width, row, GAN_TRUE);
    if (!packed) return false;
    out.copy = Vnt::GanImagePtr(packed);
    for (unsigned long y = 0; y < img->height; ++y)
        std::memcpy(static_cast<char*>(packed->pix_data_ptr) + y * row,
                    static_cast<const char*>(img->pix_data_ptr) + y * img->stride, row);
    // The key stands for the pixels and not for their layout, so the packed copy carries the
    // original's key and can still be recognised later.
    out.image = MVT::KeyedImage(out.copy, in.key);
    return true;
}

// Pixel types whose elements the kernels read: bytes, 16-bit and float.
bool uploadable(const Gan_Image* image)
{
    return image->type == GAN_UCHAR || image->type == GAN_USHORT || image->type == GAN_FLOAT;
}

// Zero marks a format that the uploads do not handle; it is tested before any size is computed
// from it.
size_t channelsOf(int format)
{
    return format == GAN_GREY_LEVEL_IMAGE ? 1 : format == GAN_RGB_COLOUR_IMAGE ? 3 : format == GAN_RGB_COLOUR_ALPHA_IMAGE ? 4 : 0;
}

}  // namespace

void Tracker::fillBuffer(CLBuffer& buffer, unsigned char value)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const cl_kernel k = kernelOf(bufferProgram, "fillBuffer_uc", site);
    setBufferArg(k, 0, buffer, site);
    setArg(k, 1, value, site);
    // The launch covers bytes, not elements: a buffer with elements wider than a byte gets the
    // value in each of their bytes.
    const size_t global = buffer.byteSize();
    enqueueCalculation(*context, nullptr, k, 1, &global, nullptr, site);
}

// Widens one element per work item. The destination may be longer than the source but not shorter,
// since the launch size comes from the source.
void Tracker::convertToFloat(CLBuffer& src, CLBuffer& dst)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (dst.type() != CL_TYPE_FLOAT || dst.count() < src.count())
        throwInvalidInput(site, "Tracker", "The destination cannot hold the source as floats");
    const cl_kernel k = kernelOf(bufferProgram, "bufferToFloat", site);
    // The element size is all the kernel is told about the source's type, so it has to come from
    // the source buffer and not from the float destination.
    const cl_int size = cl_int(src.elementSize());
    setBufferArg(k, 0, src, site);
    setBufferArg(k, 1, dst, site);
    setArg(k, 2, size, site);
    const size_t global = src.count();
    enqueueCalculation(*context, nullptr, k, 1, &global, nullptr, site);
    // The key travels with the pixels: uploadImageFloat compares it with the next frame's key and
    // skips the upload when they match.
    dst.setContentKey(src.contentKey());
}

// Takes a channel from 0 to 2 as given; any other value, such as the -1 the uploads pass, has
// chooseChannel pick one. The channel used is returned so that a caller can read a second frame on
// the same one.
int Tracker::selectChannelFromRGB(CLBuffer& src, CLBuffer& dst, int channel)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const size_t n = dst.count();
    // The number of channels follows from the two buffer sizes: 300 source elements for 100
    // destination pixels give 3. The division rounds down, so the product is checked as well: 350
    // elements also give 3, but 100 * 3 is not 350 and the call is refused.
    const size_t channels = n ? src.count() / n : 0;
    if (n == 0 || (channels != 3 && channels != 4) || src.count() != n * channels || src.type() != dst.type())
        throwInvalidInput(site, "Tracker", "The source is not interleaved RGB of the destination's size and type");
    const cl_int nChannel = cl_int(channels);
    if (channel < 0 || channel > 2) channel = chooseChannel(src, n, channels);
    // Indexed by the element size in bytes, so 1, 2 and 4 have a kernel and the null entries at 0
    // and 3 must not be reached. The size check below has to stay ahead of the lookup.
    static const char* const kSelect[] = {nullptr, "selectChannelFromRGB8Bit", "selectChannelFromRGB16Bit", nullptr,
                                          "selectChannelFromRGB32BitF"};
    const size_t e = src.elementSize();
    if (e != 1 && e != 2 && e != 4) throwInvalidInput(site, "Tracker", "Unsupported element type");
    const cl_kernel k = kernelOf(bufferProgram, kSelect[e], site);
    const cl_int chosen = channel;
    setBufferArg(k, 0, src, site);
    setBufferArg(k, 1, dst, site);
    setArg(k, 2, chosen, site);
    setArg(k, 3, nChannel, site);
    const size_t items = n;
    enqueueCalculation(*context, nullptr, k, 1, &items, nullptr, site);
    dst.setContentKey(src.contentKey());
    return channel;
}

// Picks the channel with the largest variance. The kernel leaves a sum and a sum of squares per
// channel for each work group, sumGroupRows adds them over the groups, and the host compares the
// three spreads. Alpha takes no part, even with four channels.
int Tracker::chooseChannel(CLBuffer& src, size_t n, size_t channels)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const Kernel* variance = &kernelObject(bufferProgram, "computeVarianceFromRGBWG", site);
    size_t local = 0, global = 0;
    // The 24 bytes per work item are six floats, two for each of three channels. The same figure
    // sizes the local argument below, so the two must change together.
    computeLaunchSizes(*variance, n, 24, localMemSize, local, global);
    // Must stay before the division below, which would otherwise divide by zero.
    if (local == 0) throwInvalidInput(site, "Tracker", "No work-group size fits the device's local memory");
    const size_t groups = global / local;
    // Six rows with one column per work group, the layout that sumGroupRows is asked to add up.
    CLBuffer2D sums(6, groups, CL_TYPE_FLOAT, CLBufferModes::ReadWrite, context.get());
    const cl_int pixels = cl_int(n), nChannel = cl_int(channels), size = cl_int(src.elementSize());
    setBufferArg(variance->kernel(), 0, src, site);
    setLocalArg(variance->kernel(), 1, 24 * local, site);
    setBufferArg(variance->kernel(), 2, sums, site);
    setArg(variance->kernel(), 3, pixels, site);
    setArg(variance->kernel(), 4, nChannel, site);
    setArg(variance->kernel(), 5, size, site);
    enqueueCalculation(*context, nullptr, variance->kernel(), 1, &global, &local, site);
    const std::vector<double> sums6 = sumGroupRows(sums, 6);
    float s[6];
    for (int i = 0; i < 6; ++i) s[i] = float(sums6[size_t(i)]);
    // The strictly largest positive spread wins; ties keep the earlier channel, and red is the default.
    const float count = float(n);
    int channel = 0;
    float best = 0.0f;
    for (int c = 0; c < 3; ++c) {
        // Sum of squares minus squared sum over count is the variance times the pixel count; as
        // the count is the same for all three channels, it ranks them like the variance. Values 1,
        // 1, 3, 3 give 20 - 64 / 4 = 4, while 2, 2, 2, 2 give 16 - 64 / 4 = 0.
        const float spread = s[2 * c + 1] - s[2 * c] * s[2 * c] / count;
        if (spread > best) {
            best = spread;
            channel = c;
        }
    }
    return channel;
}

// Fills a one-channel buffer of the image's own element type: grey frames are written directly,
// colour frames go through an interleaved temporary. *channel is both request and answer, and it
// changes only when a colour frame is converted. A null pointer leaves the choice to the variance.
cl_int Tracker::uploadImage(CLBuffer& dst, const ImagePtr& image, int* channel)
{
    // Without a key in the buffer there is no match, so a frame without one is uploaded again on
    // each call.
    if (dst.contentKey().hasData() && dst.contentKey() == image.key) return CL_SUCCESS;
    const Gan_Image* img = image.image.get();
    const size_t channels = img ? channelsOf(img->format) : 0;
    if (channels == 0) return CL_SUCCESS;
    const size_t pixels = size_t(img->width) * img->height;
    // A frame of another size or element type would be written past the buffer or read as garbage.
    if (!uploadable(img) || dst.count() != pixels || clTypeOfPixels(img->type) != dst.type()) return CL_INVALID_BUFFER_SIZE;
    PackedFrame frame;
    // The destination's element size can be used for packing only because the check above has
    // matched its type to the image's.
    if (!packFrame(image, dst.elementSize(), channels, frame)) return CL_OUT_OF_HOST_MEMORY;
    if (channels == 1) return dst.writeKeyedImage(frame.image);
    CLBuffer interleaved(pixels * channels, dst.type(), CLBufferModes::ReadOnly, context.get());
    const cl_int status = interleaved.writeKeyedImage(frame.image);
    if (status != CL_SUCCESS) {
        // Clearing the key makes the next call upload again instead of trusting what the buffer
        // was last said to hold.
        dst.setContentKey(Vnt::HashSHA1());
        return status;
    }
    const int taken = selectChannelFromRGB(interleaved, dst, channel ? *channel : -1);
    if (channel) *channel = taken;
    return CL_SUCCESS;
}

// Unlike uploadImage, this takes any uploadable type into a float buffer. The frame is first
// written to a temporary buffer of its own type, grey float frames included, and convertToFloat
// fills the destination from there.
cl_int Tracker::uploadImageFloat(CLBuffer& dst, const ImagePtr& image, int* channel)
{
    if (dst.contentKey().hasData() && dst.contentKey() == image.key) return CL_SUCCESS;
    const Gan_Image* img = image.image.get();
    const size_t channels = img ? channelsOf(img->format) : 0;
    if (channels == 0) return CL_SUCCESS;
    const size_t pixels = size_t(img->width) * img->height;
    const int type = clTypeOfPixels(img->type);
    // Measured on the image and not on dst, whose elements are floats: a 16-bit frame has to be
    // packed with 2 bytes per element.
    const size_t e = clTypeSizeBytes(type);
    if (!uploadable(img) || dst.count() != pixels || dst.type() != CL_TYPE_FLOAT) return CL_INVALID_BUFFER_SIZE;
    PackedFrame frame;
    if (!packFrame(image, e, channels, frame)) return CL_OUT_OF_HOST_MEMORY;
    CLBuffer source(pixels * channels, type, CLBufferModes::ReadOnly, context.get());
    const cl_int status = source.writeKeyedImage(frame.image);
    if (status != CL_SUCCESS) {
        dst.setContentKey(Vnt::HashSHA1());
        return status;
    }
    if (channels == 1) {
        convertToFloat(source, dst);
    } else {
        // The channel is chosen in the frame's own type and then widened: selecting bytes straight into
        // a float buffer would store them as bytes.
        CLBuffer grey(pixels, type, CLBufferModes::ReadWrite, context.get());
        const int taken = selectChannelFromRGB(source, grey, channel ? *channel : -1);
        if (channel) *channel = taken;
        convertToFloat(grey, dst);
    }
    // Waits for the queue, so that the widened pixels are in place before success is reported.
    finishQueue(*context, {GPU_FUNCTION, __LINE__});
    return CL_SUCCESS;
}

// Unpacks one-bit rows into a byte per pixel. The width of bits is the matte's stride in bytes and
// has to be a whole number of 32-bit words. A mask 1930 wide needs 61 words, or 244 bytes, per
// row, as 60 words hold only 1920 bits.
void Tracker::convertGanMask(CLBuffer2D& bits, CLBuffer2DMask& mask)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const size_t strideInWords = bits.width() / 4;
    // Every set bit is written at y * width + x: the rows and the words must cover the mask exactly.
    if (bits.type() != CL_TYPE_UCHAR || bits.width() % 4 || bits.height() != mask.height() ||
        strideInWords * 32 < mask.width())
        throwInvalidInput(site, "Tracker", "The one-bit matte does not match the mask");
    const cl_kernel k = kernelOf(bufferProgram, "bufferGanMaskToUcharLittleEndian", site);
    const cl_int width = cl_int(mask.width()), words = cl_int(strideInWords);
    setBufferArg(k, 0, bits, site);
    setBufferArg(k, 1, mask, site);
    setArg(k, 2, width, site);
    setArg(k, 3, words, site);
    // One work item per 32-bit word, not per pixel.
    const size_t global = bits.height() * strideInWords;
    enqueueCalculation(*context, nullptr, k, 1, &global, nullptr, site);
}

// Returns the number of set pixels and puts their bounding box in window. The record holds the
// count, then the largest and smallest column, then the largest and smallest row.
int Tracker::getSubWindowFromMask(CLBuffer2DMask& mask, Gan_ImageWindow& window)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    CLBuffer record(5, CL_TYPE_INT, CLBufferModes::ReadWrite, context.get());
    // The maxima start at the lowest int and the minima at the highest, so the first set pixel
    // replaces them whatever its position.
    const cl_int start[5] = {0, INT_MIN, INT_MAX, INT_MIN, INT_MAX};
    record.setHostData(start);
    cl_int status = record.writeToDevice();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
    const cl_kernel k = kernelOf(bufferProgram, "getSubWindowMask", site);
    setBufferArg(k, 0, mask, site);
    setBufferArg(k, 1, record, site);
    const size_t global[2] = {mask.width(), mask.height()};
    enqueueCalculation(*context, nullptr, k, 2, global, nullptr, site);
    status = record.readFromDevice();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
    const auto* r = static_cast<const cl_int*>(record.host());
    // An empty mask: an empty window rather than one made of the sentinels.
    window = r[0] > 0 ? Gan_ImageWindow{r[2], r[4], r[1] - r[2] + 1, r[3] - r[4] + 1} : Gan_ImageWindow{0, 0, 0, 0};
    return r[0];
}

// Runs over the pixels of the window only, while out is laid out for the whole image and must hold
// at least as many elements.
void Tracker::computeGrad2(CLBuffer2D& out, const CLBuffer2D& image, const CLBuffer2DMask& mask,
                           const Gan_ImageWindow& window, cl_command_queue queue)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    const int64_t w = int64_t(image.width()), h = int64_t(image.height());
    if (window.c0 < 0 || window.r0 < 0 || window.width < 0 || window.height < 0 || window.c0 + window.width > w ||
        window.r0 + window.height > h || out.count() < image.count() || out.type() != CL_TYPE_UINT ||
        (image.type() != CL_TYPE_UCHAR && image.type() != CL_TYPE_FLOAT))
        throwInvalidInput(site, "Tracker", "The window, image or gradient buffer do not match");
    // The kernel follows the image's element type, so a byte image is never read as floats.
    const cl_kernel k =
        kernelOf(gradientProgram, image.type() == CL_TYPE_UCHAR ? "grad2ImageWithWindow" : "grad2ImageWithWindowFloat", site);
    // The launch is one-dimensional, so the window's width goes along with its origin to let an
    // index be split into row and column.
    const cl_int iw = cl_int(w), ih = cl_int(h), c0 = window.c0, r0 = window.r0, sub = window.width;
    setBufferArg(k, 0, image, site);
    setBufferArg(k, 1, mask, site);
    setBufferArg(k, 2, out, site);
    setArg(k, 3, iw, site);
    setArg(k, 4, ih, site);
    setArg(k, 5, c0, site);
    setArg(k, 6, r0, site);
    setArg(k, 7, sub, site);
    const size_t global = size_t(window.width) * size_t(window.height);
    enqueueCalculation(*context, queue, k, 1, &global, nullptr, site);
}

// Needs the level images, masks and windows in place, so it comes after allocatePyramid and
// buildPyramid.
void Tracker::computeGrad2Pyramid(cl_command_queue queue)
{
    for (unsigned level = 0; level < levels && level < gradientImages.size(); ++level) {
        try {
            computeGrad2(*gradientImages[level], *referenceImages[level], *referenceMasks[level], levelWindows[level], queue);
        } catch (const CLException&) {
            // Earlier levels may still be queued when a later one fails. They are drained before
            // the exception leaves, on the context's own queue if none was given.
            clFinish(queue ? queue : context->queue());
            throw;
        }
    }
}

}  // namespace GPU
