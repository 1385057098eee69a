/*
 * Reduces an image to a smaller size, on the device where the method allows it and otherwise on
 * the processor. downResImage() checks the request, allocates the output if needed and picks the
 * path; the two device methods prepare a filter kernel and hand it to downresAndConvolve2D(). They
 * report failure as false, upon which the processor repeats the work. Invalid requests are
 * registered as Gandalf errors and return null.
 */
#include "GPU/Common/ImageProcBase.h"

#include <vector>

#include <gandalf/gan_err.h>

#include "GPU/Common/CLTypes.h"
#include "GPU/Exception.h"
#include "image/downres.h"

namespace GPU {

namespace {

const char* const kName = "pgiDownResImage";
const char* const kFile = "Common/ImageProcBase";

void registerError(int code)
{
    // Clears earlier entries first, so the trace holds just this error.
    gan_err_flush_trace();
    gan_err_register(kName, code, kFile, __LINE__, "");
}

// Runs the device pass; a device failure is logged and leaves the decision to the caller.
template <typename Pass>
bool devicePass(Pass&& pass)
{
    // No exception may leave here, because the callers free their masks and matrices by hand after
    // the pass.
    try {
        pass();
        return true;
    } catch (const Exception& e) {
        reportException(e);
    } catch (...) {
        logMessage(QStringLiteral("Unknown exception."));
    }
    return false;
}

}  // namespace

int ImageProcBase::channelCount(int format)
{
    // Indexed directly by format, from 0 to 5; anything outside that range has 0 channels.
    static const int kChannels[] = {1, 2, 3, 4, 3, 4};
    return format >= 0 && format <= 5 ? kChannels[format] : 0;
}

int ImageProcBase::clTypeOf(int pixelType)
{
    if (pixelType == GAN_FLOAT) return CL_TYPE_FLOAT;
    if (pixelType == GAN_USHORT) return CL_TYPE_USHORT;
    return CL_TYPE_UCHAR;
}

Gan_Image* ImageProcBase::downResImage(const Gan_Image* src, unsigned height, unsigned width, int method,
                                       Gan_Image* dst, float sigma)
{
    // Equal sizes are accepted; only enlargement, in either direction, is refused.
    if (!src || height == 0 || width == 0 || src->height < height || src->width < width) {
        registerError(GAN_ERROR_INCOMPATIBLE);
        return nullptr;
    }
    // Set only when the output is allocated here, so that a failure frees that image but never one
    // the caller supplied.
    Gan_Image* made = nullptr;
    if (!dst) {
        made = dst = gan_image_alloc(src->format, src->type, height, width);
        if (!dst) {
            registerError(GAN_ERROR_FAILURE);
            return nullptr;
        }
    } else if (dst->format != src->format || dst->type != src->type || dst->height != height || dst->width != width) {
        registerError(GAN_ERROR_INCOMPATIBLE);
        return nullptr;
    }
    auto fail = [&](int code) -> Gan_Image* {
        if (made) gan_image_free(made);
        if (code) registerError(code);
        return nullptr;
    };
    // Code 0 releases the output without registering a further error.
    auto processor = [&](int m) -> Gan_Image* {
        Gan_Image* r = pgiDownResImage(const_cast<Gan_Image*>(src), int(height), int(width), m, dst, sigma);
        return r ? r : fail(0);
    };
    switch (method) {
    case 0:
        return processor(0);
    case 1:
        // The device pass moves by a whole number of source pixels, so both ratios must divide
        // evenly: 1920 to 960 can use it, 1920 to 1280 goes to the processor.
        if (src->height % height != 0 || src->width % width != 0) return processor(1);
        // A device pass that fails is done again on the processor: a zero-filled image is no result.
        return deviceGaussian(src, dst, sigma) ? dst : processor(1);
    case 2:
        return deviceSinc(src, dst, sigma) ? dst : processor(2);
    default:
        return fail(GAN_ERROR_ILLEGAL_TYPE);
    }
}

bool ImageProcBase::deviceGaussian(const Gan_Image* src, Gan_Image* dst, float sigma)
{
    gan_image_fill_zero(dst);
    const int sw = int(src->width), sh = int(src->height), dw = int(dst->width), dh = int(dst->height);
    const float fx = float(sw) * sigma / float(dw);
    const float fy = float(sh) * sigma / float(dh);
    // The mask reaches about four sigmas to each side and has an odd length, so it has a centre.
    // From 1920 to 960 with sigma 0.5, fx is 1 and gx is 2 * 4 + 1 = 9. An axis that keeps its
    // size gets a single element.
    const int gx = sw == dw ? 1 : 2 * int(fx * 4.0f + 0.5f) + 1;
    const int gy = sh == dh ? 1 : 2 * int(fy * 4.0f + 0.5f) + 1;
    std::vector<float> xBlock(size_t(dw) * size_t(gx)), yBlock(size_t(dh) * size_t(gy));
    Gan_Mask1D** xMasks = apCreateMasks(gx, dw, sw, xBlock.data(), sw == dw ? 0.0f : fx);
    Gan_Mask1D** yMasks = apCreateMasks(gy, dh, sh, yBlock.data(), sh == dh ? 0.0f : fy);
    Gan_Matrix_f* kernel = (xMasks && yMasks) ? gan_matf_alloc(size_t(gy), size_t(gx)) : nullptr;
    bool done = false;
    if (kernel) {
        // The 2-D kernel is the product of the two 1-D masks, with y along the rows and x along
        // the columns; the first mask of each axis serves for all pixels.
        for (int i = 0; i < gy; ++i)
            for (int j = 0; j < gx; ++j)
                gan_matf_set_el(kernel, size_t(i), size_t(j), xMasks[0]->data.f[j] * yMasks[0]->data.f[i]);
        done = devicePass([&] { downresAndConvolve2D(src, dst, QPoint(sw / dw, sh / dh), QPoint(gx, gy), kernel); });
        gan_matf_free(kernel);
    }
    if (xMasks) vFreeMasks(xMasks, dw);
    if (yMasks) vFreeMasks(yMasks, dh);
    return done;
}

bool ImageProcBase::deviceSinc(const Gan_Image* src, Gan_Image* dst, float sigma)
{
    Gan_Image* intermediate = pgiResampledSincImage(const_cast<Gan_Image*>(src), dst);
    if (!intermediate) return false;
    bool done = false;
    Gan_Matrix_f* mask = pResampledSincMask(intermediate, dst, sigma);
    // The mask is transposed in place before use; if that fails, the pass is skipped and the mask
    // is still freed below.
    if (mask && gan_matf_tpose_i(mask)) {
        const int step = int(intermediate->height / dst->height);
        // Always even: sigma 3 gives 2 * int(2.0) = 4.
        const int s = 2 * int(sigma * 0.5f + 0.5f);
        gan_image_fill_zero(dst);
        done = devicePass([&] { downresAndConvolve2D(intermediate, dst, QPoint(step, step), QPoint(s, s), mask); });
    }
    if (mask) gan_matf_free(mask);
    // The resampling step may return the source itself, which belongs to the caller and must not
    // be freed.
    if (intermediate != src) gan_image_free(intermediate);
    return done;
}

}  // namespace GPU
