// The device side of the coarse search: normalised cross-correlation over a window of shifts, the best
// shift, halving of images and masks, masking and the gradient patches of the fit.
#include <algorithm>

#include "GPU/Common/CLUpload.h"
#include "GPU/Common/KernelCall.h"
#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

// Work groups of up to that many items whose local arrays of bytesPerItem each fit the device.
size_t groupSize(const CLProgramPtr& program, const char* kernel, uint64_t localMemSize, uint64_t bytesPerItem)
{
    // A missing program or kernel gives 0. The two correlation methods treat that as an error,
    // while getBestCorrelation raises it to 1.
    const KernelPtr k = program ? program->kernel(kernel) : KernelPtr();
    return size_t(std::min<uint64_t>(floorPowerOfTwo(localMemSize, bytesPerItem), k ? k->workGroupSize() : 0));
}

cl_mem memOf(const CLBufferBase* b)
{
    // A null buffer becomes a null handle instead of a dereference. The correlation methods check
    // their buffers first, so they pass real objects here.
    return b ? b->mem() : nullptr;
}

void requireSameSize(const CLBuffer2D* a, const CLBuffer2D* b, const CallSite& site)
{
    // A null pointer counts as a mismatch and is tested before any size, so callers may
    // dereference both arguments once this returns.
    if (!a || !b || a->width() != b->width() || a->height() != b->height())
        throwInvalidInput(site, "Tracker", "Images and masks of different sizes");
}

}  // namespace

// Sets the range of shifts for level t. It must run before xCorrelationImageXY and
// getBestCorrelation, which both read searchWindow and correlationImage.
void Tracker::setSearchWindow(int t)
{
    const Gan_ImageWindow& r = levelWindows[size_t(t)];
    const Gan_ImageWindow& s = levelSearchWindows[size_t(t)];
    // Two limits apply: the number of positions at which the level window still fits its search
    // window, and the motion limit scaled down to level t. With maxMotionX 20 and t 2 the second
    // gives 2 * 5 + 1 = 11; with widths 48 and 40 the first gives 9, so sw is 9. The floor of 1
    // leaves the zero shift when the search window is the smaller one.
    const int sw = std::max(1, std::min(s.width - r.width + 1, int(2 * (maxMotionX >> t) + 1)));
    const int sh = std::max(1, std::min(s.height - r.height + 1, int(2 * (maxMotionY >> t) + 1)));
    // The range is centred on the zero shift: 9 columns run from -4 to 4. An even count such as 8
    // runs from -4 to 3, with the extra shift on the negative side.
    searchWindow = {-(sw / 2), -(sh / 2), sw, sh};
    // The constructor takes rows before columns. The width must stay that of searchWindow, because
    // getBestCorrelation uses it to turn a flat index back into a shift.
    correlationImage = std::make_shared<CLBuffer2D>(size_t(sh), size_t(sw), CL_TYPE_FLOAT, CLBufferModes::ReadWrite,
                                                    context.get());
}

// Scores each shift of searchWindow over the listed reference positions, one work group per shift,
// into correlationImage. It does not finish the queue itself; getBestCorrelation does so before
// reading its results.
void Tracker::xCorrelationImageXY(const CLBuffer2D* ref, const CLBuffer* positions, const CLBuffer2D* target,
                                  const CLBuffer2DMask* targetMask)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    requireSameSize(target, targetMask, site);
    // The reference may differ in size from the target, unlike in xCorrelationImage, since both
    // sizes are passed separately. The element types must agree because one kernel variant is
    // given both images.
    if (!ref || !positions || positions->type() != CL_TYPE_FLOAT2 || ref->type() != target->type() || !correlationImage ||
        correlationImage->count() < size_t(searchWindow.width) * size_t(searchWindow.height))
        throwInvalidInput(site, "Tracker", "Correlation inputs do not match");
    const bool bytes = ref->type() == CL_TYPE_UCHAR;
    const cl_kernel k = kernelOf(correlationProgram, bytes ? "xCorrelateImageXY_uc_WG_1D" : "xCorrelateImageXY_f_WG_1D", site);
    // Each variant's own limit: the float kernel may allow less than the byte kernel.
    const size_t local = std::min(groupSize(correlationProgram, "xCorrelateImageXY_uc_WG_1D", localMemSize, 16),
                                  groupSize(correlationProgram, bytes ? "xCorrelateImageXY_uc_WG_1D"
                                                                       : "xCorrelateImageXY_f_WG_1D", localMemSize, 16));
    // With a local size of 0 the global size below would be 0 too, and no shift would be scored.
    if (local == 0) throwInvalidInput(site, "Tracker", "No work-group size fits the device's local memory");
    // Multiplying by local makes the global size a whole number of groups. A window of 9 by 7
    // shifts with 64 items per group gives 63 groups and 4032 items.
    const size_t global = size_t(searchWindow.width) * size_t(searchWindow.height) * local;
    const cl_int count = cl_int(positions->count());
    const CL::CL_ImageWindow refDim{{{0, 0}}, {{cl_int(ref->width()), cl_int(ref->height())}}};
    const CL::CL_ImageWindow newDim{{{0, 0}}, {{cl_int(target->width()), cl_int(target->height())}}};
    // The first pair is the smallest shift, which is zero or negative after setSearchWindow, and
    // the second is the number of shifts per axis.
    const CL::CL_ImageWindow shifts{{{searchWindow.c0, searchWindow.r0}}, {{searchWindow.width, searchWindow.height}}};
    setArg(k, 0, memOf(ref), site);
    setArg(k, 1, memOf(positions), site);
    setArg(k, 2, count, site);
    // Arguments 3, 4 and 11 are local arrays of 4 bytes per item, 12 bytes together, within the 16
    // per item that groupSize was asked for. Another local array has to fit that budget or raise
    // it.
    setLocalArg(k, 3, local * 4, site);
    setLocalArg(k, 4, local * 4, site);
    setArg(k, 5, memOf(target), site);
    setArg(k, 6, memOf(targetMask), site);
    setBufferArg(k, 7, *correlationImage, site);
    setArg(k, 8, refDim, site);
    setArg(k, 9, newDim, site);
    setArg(k, 10, shifts, site);
    setLocalArg(k, 11, local * 4, site);
    enqueueKernel(*context, k, 1, &global, &local, site);
}

// Scores the window r of a masked reference over the shifts in w and writes to the caller's
// result. It leaves searchWindow and correlationImage alone, so it needs no call to
// setSearchWindow.
void Tracker::xCorrelationImage(const CLBuffer2D* ref, const CLBuffer2DMask* refMask, const Gan_ImageWindow& r,
                                const Gan_ImageWindow& w, const CLBuffer2D* target, const CLBuffer2DMask* targetMask,
                                CLBuffer2D* result)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    requireSameSize(ref, refMask, site);
    requireSameSize(ref, target, site);
    requireSameSize(target, targetMask, site);
    // An empty w is refused because it would launch nothing, while an r of zero size passes. The
    // result may be larger than w but not smaller, as there is one work group per shift.
    if (ref->type() != target->type() || !result || result->type() != CL_TYPE_FLOAT || w.width <= 0 || w.height <= 0 ||
        r.width < 0 || r.height < 0 || result->count() < size_t(w.width) * size_t(w.height))
        throwInvalidInput(site, "Tracker", "Correlation inputs do not match");
    const bool bytes = ref->type() == CL_TYPE_UCHAR;
    const cl_kernel k = kernelOf(correlationProgram,
                                 bytes ? "xCorrelate2DImageWithMaskWindow_uc_WG_1D" : "xCorrelate2DImageWithMaskWindow_f_WG_1D", site);
    const size_t local =
        std::min(groupSize(correlationProgram, "xCorrelate2DImageWithMaskWindow_uc_WG_1D", localMemSize, 16),
                 groupSize(correlationProgram,
                           bytes ? "xCorrelate2DImageWithMaskWindow_uc_WG_1D" : "xCorrelate2DImageWithMaskWindow_f_WG_1D",
                           localMemSize, 16));
    if (local == 0) throwInvalidInput(site, "Tracker", "No work-group size fits the device's local memory");
    const size_t global = size_t(w.width) * size_t(w.height) * local;
    const Gan_ImageWindow frame{0, 0, int(target->width()), int(target->height())};
    // Here the windows travel as small device buffers, not as by-value structs as in
    // xCorrelationImageXY, so the two kernels' argument lists are not interchangeable.
    const CLWindowBuf::Ptr frameBuf = CL::clWindowBuffer(&frame, context.get());
    const CLWindowBuf::Ptr refBuf = CL::clWindowBuffer(&r, context.get());
    const CLWindowBuf::Ptr searchBuf = CL::clWindowBuffer(&w, context.get());
    setArg(k, 0, memOf(ref), site);
    setArg(k, 1, memOf(refMask), site);
    setLocalArg(k, 2, local * 4, site);
    setLocalArg(k, 3, local * 4, site);
    setLocalArg(k, 4, local * 4, site);
    setArg(k, 5, memOf(target), site);
    setArg(k, 6, memOf(targetMask), site);
    setBufferArg(k, 7, *result, site);
    setBufferArg(k, 8, *frameBuf, site);
    setBufferArg(k, 9, *refBuf, site);
    setBufferArg(k, 10, *searchBuf, site);
    enqueueCalculation(*context, nullptr, k, 1, &global, &local, site);
    // The queue is finished here so that the caller can use result as soon as the method returns.
    finishQueue(*context, site);
}

// Finds the highest score in two stages: the device reduces each work group to one value and its
// index, then the host compares the groups. A null shift is allowed when only the score is wanted.
float Tracker::getBestCorrelation(Quillon::GanVector2* shift) const
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (!correlationImage || correlationImage->count() == 0)
        throwInvalidInput(site, "Tracker", "No correlation image");
    // The 8 bytes per item are the two local arrays below, one of floats and one of indices, at 4
    // bytes each.
    const size_t F = std::max<size_t>(1, groupSize(correlationProgram, "computeMaximumCorrWG", localMemSize, 8));
    const size_t n = correlationImage->count();
    // Rounds up so that a partly filled last group is still counted: 63 scores in groups of 16
    // give 78 / 16 = 4 groups.
    const size_t groups = (n + F - 1) / F;
    CLBuffer values(groups, CL_TYPE_FLOAT, CLBufferModes::ReadWrite, context.get());
    CLBuffer indices(groups, CL_TYPE_UINT, CLBufferModes::ReadWrite, context.get());
    const cl_kernel k = kernelOf(correlationProgram, "computeMaximumCorrWG", site);
    const cl_uint length = cl_uint(n);
    setBufferArg(k, 0, *correlationImage, site);
    setArg(k, 1, length, site);
    setLocalArg(k, 2, F * 4, site);
    setLocalArg(k, 3, F * 4, site);
    setBufferArg(k, 4, values, site);
    setBufferArg(k, 5, indices, site);
    // This can exceed the number of scores, 64 items for 63 in the example above, which is why the
    // true length is passed as argument 1.
    const size_t global = F * groups;
    enqueueCalculation(*context, nullptr, k, 1, &global, &F, site);
    const cl_int finished = clFinish(context->queue());
    if (finished != CL_SUCCESS)
        throw CLException(site.function, site.line, finished, GPU_TR("Tracker", "Calculation error"),
                          QStringLiteral("Enqueue kernel onto command queue failed"));
    if (values.readFromDevice() != CL_SUCCESS || indices.readFromDevice() != CL_SUCCESS)
        throwOpenCLError(site, CL_INVALID_VALUE, "Failed to read buffer object");
    const auto* v = static_cast<const float*>(values.host());
    const auto* i = static_cast<const cl_uint*>(indices.host());
    // Starting at 0 with a strict comparison skips zero, negative and NaN scores. On a tie the
    // earlier group wins.
    float best = 0.0f;
    cl_uint index = 0;
    bool found = false;
    for (size_t g = 0; g < groups; ++g)
        if (v[g] > best) {
            best = v[g];
            index = i[g];
            found = true;
        }
    // No shift scoring above 0 is no evidence of motion: the zero shift, not the window's far corner.
    const size_t width = correlationImage->width();
    // The index counts row by row. With 9 columns and an origin of (-4, -3), index 22 is column 4
    // of row 2, which is the shift (0, -1).
    if (shift)
        *shift = found ? Quillon::GanVector2{double(int(index % width) + searchWindow.c0),
                                             double(int(index / width) + searchWindow.r0)}
                       : Quillon::GanVector2{0.0, 0.0};
    return best;
}

// Halves an image and its mask together so that they keep the same size. An odd source rounds up:
// a width of 5 allows 3 columns, the last one starting at source column 4.
void Tracker::halfSizeImageMask(CLBuffer2D* srcImage, CLBuffer2DMask* srcMask, CLBuffer2D* dstImage, CLBuffer2DMask* dstMask)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    requireSameSize(srcImage, srcMask, site);
    requireSameSize(dstImage, dstMask, site);
    // Every destination pixel reads a 2x2 block that must start inside the source.
    if (srcImage->type() != dstImage->type() || dstImage->width() > (srcImage->width() + 1) / 2 ||
        dstImage->height() > (srcImage->height() + 1) / 2)
        throwInvalidInput(site, "Tracker", "The destination is larger than half the source");
    const bool bytes = srcImage->type() == CL_TYPE_UCHAR;
    if (!bytes && srcImage->type() != CL_TYPE_FLOAT) throwInvalidInput(site, "Tracker", "Unsupported element type");
    const size_t global[2] = {dstImage->width(), dstImage->height()};
    const cl_int2 srcSize = {{cl_int(srcImage->width()), cl_int(srcImage->height())}};
    const cl_kernel image = kernelOf(bytes ? imageProcProgramUC : imageProcProgramF, "halveImage", site);
    setBufferArg(image, 0, *srcImage, site);
    setArg(image, 1, srcSize, site);
    setBufferArg(image, 2, *dstImage, site);
    enqueueKernel(*context, image, 2, global, nullptr, site);
    // Masks are bytes whatever the image type, so this kernel comes from the byte program even
    // when the image is float.
    const cl_kernel mask = kernelOf(imageProcProgramUC, "halveMask", site);
    setBufferArg(mask, 0, *srcMask, site);
    setArg(mask, 1, srcSize, site);
    setBufferArg(mask, 2, *dstMask, site);
    enqueueKernel(*context, mask, 2, global, nullptr, site);
}

// Works in place, and as a flat run over all elements. That is possible because image and mask
// have equal width and height, so one index means the same pixel in both.
void Tracker::maskingImage(CLBuffer2D* image, CLBuffer2DMask* mask, cl_command_queue queue)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    requireSameSize(image, mask, site);
    if (image->type() != CL_TYPE_FLOAT) throwInvalidInput(site, "Tracker", "Only float images are masked");
    const cl_kernel k = kernelOf(imageProcProgramF, "maskImage", site);
    setBufferArg(k, 0, *image, site);
    setBufferArg(k, 1, *mask, site);
    const size_t global = image->count();
    enqueueCalculation(*context, queue, k, 1, &global, nullptr, site);
}

CLImagePtr Tracker::createImagePatch(const Gan_ImageWindow& window, CLBuffer2D& buffer, CLWindowBuf::Ptr& windowBuffer)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    // The patch reads the buffer at every window pixel: an empty window or one leaving the buffer would
    // make no image or read past it.
    if (buffer.type() != CL_TYPE_FLOAT || window.width <= 0 || window.height <= 0 || window.c0 < 0 || window.r0 < 0 ||
        int64_t(window.c0) + window.width > int64_t(buffer.width()) ||
        int64_t(window.r0) + window.height > int64_t(buffer.height()))
        throwInvalidInput(site, "Tracker", "The patch window does not lie inside the buffer");
    const CL_Host_Image patch = backend->imageUtils()->createImage(QSize(window.width, window.height));
    // The caller's pointer is replaced only after the checks and the image creation have
    // succeeded. The buffer carries the window's origin, since the work items below count from 0.
    windowBuffer = CL::clWindowBuffer(&window, context.get());
    const cl_kernel k = kernelOf(bufferProgram, "imageGradientMaskFromBuffer", site);
    const cl_mem image = patch.image->mem();
    const cl_int2 size = {{cl_int(buffer.width()), cl_int(buffer.height())}};
    setBufferArg(k, 0, buffer, site);
    setArg(k, 1, image, site);
    setBufferArg(k, 2, *windowBuffer, site);
    setArg(k, 3, size, site);
    const size_t global[2] = {size_t(window.width), size_t(window.height)};
    enqueueKernel(*context, k, 2, global, nullptr, site);
    return patch.image;
}

}  // namespace GPU
