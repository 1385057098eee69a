// Device warps: homography warps of pyramid windows, the overlap a warp leaves of a mask, and the
// resampling of frames of non-linear cameras; and the ST maps those read.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "GPU/Common/CLUpload.h"
#include "GPU/Common/KernelCall.h"
#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

// The sums are taken in 64 bits so that a large offset plus a large size can't wrap round and
// pass. A window may touch the far edge: c0 = 600 with width 40 fits an image 640 wide. Empty
// windows pass too.
bool insideImage(const Gan_ImageWindow& w, size_t width, size_t height)
{
    return w.c0 >= 0 && w.r0 >= 0 && w.width >= 0 && w.height >= 0 && int64_t(w.c0) + w.width <= int64_t(width) &&
           int64_t(w.r0) + w.height <= int64_t(height);
}

// Compares only width and height. Callers check element types themselves where the kernel depends
// on them.
void requireSize(const CLBuffer2D& a, const CLBuffer2D& b, const CallSite& site)
{
    if (a.width() != b.width() || a.height() != b.height())
        throwInvalidInput(site, "Tracker", "Images and masks of different sizes");
}

}  // namespace

// Runs one work item per pixel of the window, then works out on the host where that window lands
// in the output. The matrix takes output positions to input positions, so the window's corners go
// through its inverse to give outWindow.
void Tracker::warpImageMask(const CLBuffer2D& image, const CLBuffer2DMask& mask, const Gan_ImageWindow& window,
                            const Gan_Matrix33_f& a, CLBuffer2D& outImage, CLBuffer2DMask& outMask,
                            Gan_ImageWindow& outWindow)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    requireSize(image, mask, site);
    requireSize(image, outImage, site);
    requireSize(image, outMask, site);
    if (image.type() != outImage.type() || (image.type() != CL_TYPE_UCHAR && image.type() != CL_TYPE_FLOAT) ||
        !insideImage(window, image.width(), image.height()))
        throwInvalidInput(site, "Tracker", "The warp's window or buffers do not match");
    // The launch covers the window and not the whole frame, so both outputs are cleared first.
    // Otherwise pixels the kernel doesn't write would keep values from an earlier warp.
    fillBuffer(outImage, 0);
    fillBuffer(outMask, 0);
    const Gan_ImageWindow frame{0, 0, int(image.width()), int(image.height())};
    const CLWindowBuf::Ptr windowBuf = CL::clWindowBuffer(&window, context.get());
    const CLWindowBuf::Ptr frameBuf = CL::clWindowBuffer(&frame, context.get());
    const CLMat33Buf::Ptr matrix = CL::clHomographyBuffer(a, context.get());
    // The kernel follows the image's type, so a byte window is never read as floats.
    const cl_kernel k =
        kernelOf(warpProgram, image.type() == CL_TYPE_UCHAR ? "warpImageMaskHomography" : "warpImageMaskHomographyFloat", site);
    setBufferArg(k, 0, image, site);
    setBufferArg(k, 1, mask, site);
    setBufferArg(k, 2, *windowBuf, site);
    setBufferArg(k, 3, *frameBuf, site);
    setBufferArg(k, 4, *matrix, site);
    setBufferArg(k, 5, outImage, site);
    setBufferArg(k, 6, outMask, site);
    const size_t global = size_t(window.width) * size_t(window.height);
    enqueueCalculation(*context, nullptr, k, 1, &global, nullptr, site);
    // Waits for the device, so both outputs are complete when the caller gets them.
    finishQueue(*context, site);

    // The inverse is taken in double precision from the float matrix.
    Gan_Matrix33 m = {a.xx, a.xy, a.xz, a.yx, a.yy, a.yz, a.zx, a.zy, a.zz}, inv;
    // A singular A has no output window: the window itself, clipped to the frame.
    if (!gan_mat33_invert_q(&m, &inv)) {
        inv = Gan_Matrix33{1, 0, 0, 0, 1, 0, 0, 0, 1};
    }
    const double W = double(image.width()), H = double(image.height());
    // The extremes start at the opposite edges, so a window that lands outside the frame comes out
    // empty and not with a negative size. With W = 640, corners at 700 and 800 leave minX at 640
    // and give c0 = 640 and width 640 - 640 = 0. Corners at -50 and -10 leave maxX at 0 and give
    // c0 = 0 and width 0.
    double minX = W, minY = H, maxX = 0, maxY = 0;
    for (const auto& [x, y] : {std::pair<double, double>{window.c0, window.r0}, {window.c0 + window.width, window.r0},
                               {window.c0, window.r0 + window.height}, {window.c0 + window.width, window.r0 + window.height}}) {
        const double X = inv.xx * x + inv.xy * y + inv.xz, Y = inv.yx * x + inv.yy * y + inv.yz;
        minX = std::min(minX, X), minY = std::min(minY, Y), maxX = std::max(maxX, X), maxY = std::max(maxY, Y);
    }
    // Both edges are truncated before the size is taken from their difference. If the inverse
    // shifts x by -10.5, a window from 100 to 150 lands on 89.5 to 139.5, which gives c0 = 89 and
    // width 139 - 89 = 50.
    outWindow.c0 = std::max(0, int(std::trunc(minX)));
    outWindow.r0 = std::max(0, int(std::trunc(minY)));
    outWindow.width = std::min(int(std::trunc(maxX)), int(W)) - outWindow.c0;
    outWindow.height = std::min(int(std::trunc(maxY)), int(H)) - outWindow.r0;
}

// Each work-group leaves a partial count in its own slot of sums, and the host adds the slots up.
// No warped mask is kept, only the total.
int Tracker::warpMaskAndOverlap(const CLBuffer2DMask& mask, const Gan_ImageWindow& window, const Gan_Matrix33_f& a)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (!insideImage(window, mask.width(), mask.height())) throwInvalidInput(site, "Tracker", "The window leaves the mask");
    const size_t n = size_t(window.width) * size_t(window.height);
    // An empty window overlaps nothing, and returning here avoids a launch of zero items.
    if (n == 0) return 0;
    const Kernel* k = &kernelObject(warpProgram, "warpMaskHomographyOverlap", site);
    size_t local = 0, global = 0;
    // The 4 is the local memory in bytes that each work item needs. It has to agree with the local
    // * 4 bytes set for argument 5 below.
    computeLaunchSizes(*k, n, 4, localMemSize, local, global);
    // Must come before the division that follows, which would otherwise divide by zero.
    if (local == 0) throwInvalidInput(site, "Tracker", "No work-group size fits the device's local memory");
    const size_t groups = global / local;
    CLBuffer sums(groups, CL_TYPE_UINT, CLBufferModes::ReadWrite, context.get());
    const Gan_ImageWindow frame{0, 0, int(mask.width()), int(mask.height())};
    const CLWindowBuf::Ptr windowBuf = CL::clWindowBuffer(&window, context.get());
    const CLWindowBuf::Ptr frameBuf = CL::clWindowBuffer(&frame, context.get());
    const CLMat33Buf::Ptr matrix = CL::clHomographyBuffer(a, context.get());
    // The kernel is told the real pixel count as well, because the global size has to be a
    // multiple of the local one. For example, 1000 pixels at a local size of 256 need 1024 items
    // in 4 groups, 24 of them beyond the window.
    const cl_int length = cl_int(n);
    setBufferArg(k->kernel(), 0, mask, site);
    setBufferArg(k->kernel(), 1, *windowBuf, site);
    setBufferArg(k->kernel(), 2, *frameBuf, site);
    setBufferArg(k->kernel(), 3, *matrix, site);
    setBufferArg(k->kernel(), 4, sums, site);
    setLocalArg(k->kernel(), 5, local * 4, site);
    setArg(k->kernel(), 6, length, site);
    enqueueCalculation(*context, nullptr, k->kernel(), 1, &global, &local, site);
    // The counts are on the device until this read. Only after it succeeds does host() hold them.
    const cl_int status = sums.readFromDevice();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to read buffer object");
    const auto* s = static_cast<const cl_uint*>(sums.host());
    int64_t total = 0;
    for (size_t g = 0; g < groups; ++g) total += s[g];
    return int(total);
}

// Shared launch for the camera models. Arguments 0 and 1 are the image and mask, setArgs fills the
// slots from 2 up to lastArg - 3, and the last three are the two outputs and the element size. A
// model that gains a parameter must therefore raise lastArg by one, in step with its kernel.
template <typename SetArgs>
void Tracker::cameraWarp(const char* name, const CLBuffer2D& image, const CLBuffer2DMask* mask, CLBuffer2D& outImage,
                         CLBuffer2DMask& outMask, int lastArg, SetArgs&& setArgs)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    requireSize(image, outImage, site);
    requireSize(image, outMask, site);
    if (mask) requireSize(image, *mask, site);
    const size_t e = image.elementSize();
    // The output is float whatever the input is. The kernel learns the input format from its
    // element size alone, so a 4-byte type other than float has to be refused here: it would look
    // the same as float.
    if (outImage.type() != CL_TYPE_FLOAT || (e != 1 && e != 2 && e != 4) || (e == 4 && image.type() != CL_TYPE_FLOAT))
        throwInvalidInput(site, "Tracker", "The warp's buffers do not match");
    fillBuffer(outImage, 0);
    fillBuffer(outMask, 0);
    // Declared outside the branch because mask will point into it, and the buffer must live until
    // the launch has finished.
    std::shared_ptr<CLBuffer2DMask> ones;
    if (!mask) {
        // A missing mask means that every pixel counts, so a mask of ones stands in. The
        // constructor takes height before width.
        ones = std::make_shared<CLBuffer2DMask>(image.height(), image.width(), context.get());
        fillBuffer(*ones, 1);
        mask = ones.get();
    }
    const cl_kernel k = kernelOf(warpProgram, name, site);
    setBufferArg(k, 0, image, site);
    setBufferArg(k, 1, *mask, site);
    setArgs(k, site);
    setBufferArg(k, cl_uint(lastArg - 2), outImage, site);
    setBufferArg(k, cl_uint(lastArg - 1), outMask, site);
    const cl_int size = cl_int(e);
    setArg(k, cl_uint(lastArg), size, site);
    // The whole frame is warped here, with one work item per pixel in two dimensions.
    const size_t global[2] = {image.width(), image.height()};
    enqueueCalculation(*context, nullptr, k, 2, global, nullptr, site);
    finishQueue(*context, site);
}

void Tracker::warpImageMaskEquirectangularProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask,
                                                     const Gan_Camera& cam, CLBuffer2D& outImage, CLBuffer2DMask& outMask)
{
    // The angles go straight to std::cos and std::sin, so they are in radians.
    const float a = float(cam.nonlinear.equirect.yaw), b = float(cam.nonlinear.equirect.pitch);
    const float fov = float(cam.nonlinear.equirect.fov);
    // R = Ry(yaw) * Rx(pitch).
    const float ry[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
    // The positive sine sits in the middle row, which is the transpose of the usual textbook form.
    // The sign of pitch depends on it.
    const float rx[9] = {1, 0, 0, 0, std::cos(b), std::sin(b), 0, -std::sin(b), std::cos(b)};
    // A struct lets setArg pass the nine floats as one value. It must start zeroed, because the
    // loop below adds to each element. The result is stored row by row.
    struct Rotation33 {
        float m[9];
    } r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r.m[i * 3 + j] += ry[i * 3 + k] * rx[k * 3 + j];
    static_assert(sizeof(Rotation33) == 36, "the kernel takes nine floats by value");
    cameraWarp("warpImageMaskEquirectangularProjection", image, mask, outImage, outMask, 6,
               [&](cl_kernel k, const CallSite& site) {
                   setArg(k, 2, r, site);
                   setArg(k, 3, fov, site);
               });
}

void Tracker::warpImageMaskRadialOneProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera& cam,
                                               CLBuffer2D& outImage, CLBuffer2DMask& outMask)
{
    // The order is that of the kernel's arguments: the five values take slots 2 to 6, leaving 7
    // and 8 for the outputs and 9 for the element size.
    const float v[5] = {float(cam.nonlinear.radial1.K1), float(cam.fx), float(cam.fy), float(cam.x0), float(cam.y0)};
    cameraWarp("warpImageMaskRadialOneProjection", image, mask, outImage, outMask, 9, [&](cl_kernel k, const CallSite& site) {
        for (cl_uint i = 0; i < 5; ++i) setArg(k, 2 + i, v[i], site);
    });
}

void Tracker::warpImageMaskRadialTwoProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera& cam,
                                               CLBuffer2D& outImage, CLBuffer2DMask& outMask)
{
    // One coefficient more than the model above, so the values fill slots 2 to 7 and lastArg
    // becomes 10.
    const float v[6] = {float(cam.nonlinear.radial2.K1), float(cam.nonlinear.radial2.K2), float(cam.fx), float(cam.fy),
                        float(cam.x0), float(cam.y0)};
    cameraWarp("warpImageMaskRadialTwoProjection", image, mask, outImage, outMask, 10, [&](cl_kernel k, const CallSite& site) {
        for (cl_uint i = 0; i < 6; ++i) setArg(k, 2 + i, v[i], site);
    });
}

void Tracker::warpImageMaskAnamorphicProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera& cam,
                                                CLBuffer2D& outImage, CLBuffer2DMask& outMask)
{
    const auto& d = cam.nonlinear.xydist4;
    // The four distortion terms come before the camera's focal lengths and centre, in slots 2 to
    // 9.
    const float v[8] = {float(d.cxx), float(d.cxy), float(d.cyx), float(d.cyy),
                        float(cam.fx), float(cam.fy), float(cam.x0), float(cam.y0)};
    cameraWarp("warpImageMaskAnamorphicProjection", image, mask, outImage, outMask, 12, [&](cl_kernel k, const CallSite& site) {
        for (cl_uint i = 0; i < 8; ++i) setArg(k, 2 + i, v[i], site);
    });
}

// Takes nothing from the camera: the maps are members that readSTmap fills, so that must have
// succeeded first.
void Tracker::warpImageMaskSTmapProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera&,
                                           CLBuffer2D& outImage, CLBuffer2DMask& outMask)
{
    const CallSite site{GPU_FUNCTION, __LINE__};
    if (!stMapX || !stMapY || stMapX->width() != stMapY->width() || stMapX->height() != stMapY->height())
        throwInvalidInput(site, "Tracker", "No ST map has been read");
    // The maps' own size is passed because it is never compared with the image's and may differ.
    const cl_int w = cl_int(stMapX->width()), h = cl_int(stMapX->height());
    cameraWarp("warpImageMaskSTmapProjection", image, mask, outImage, outMask, 8, [&](cl_kernel k, const CallSite& s) {
        setBufferArg(k, 2, *stMapX, s);
        setBufferArg(k, 3, *stMapY, s);
        setArg(k, 4, w, s);
        setArg(k, 5, h, s);
    });
}

// Splits the camera's RGB map into the two float buffers that the ST map warp reads. Returns false
// if the camera has no usable map and true if the buffers are current, whether loaded now or kept.
// Device failures throw.
bool Tracker::readSTmap(Gan_Camera& cam)
{
    const CallSite site{QStringLiteral("bool GPU::Tracker::readSTmap(Gan_Camera &)"), __LINE__};
    if (cam.type != GAN_ST_MAP_CAMERA) return false;
    const Gan_Image* map = cam.st_map[0];
    // Only float RGB maps hold the twelve bytes a pixel that the device copy takes.
    if (!map || map->format != GAN_RGB_COLOUR_IMAGE || map->type != GAN_FLOAT || !map->pix_data_ptr) return false;
    const size_t W = map->width, H = map->height;
    const bool kept = stMapX && stMapY && stMapX->width() == W && stMapX->height() == H && stMapY->width() == W &&
                      stMapY->height() == H;
    // A map of the same size is read again only when it is another image or its pixels moved.
    const void* source = map->pix_data_ptr;
    if (kept && source == m_stMapSource) return true;
    if (!kept) {
        stMapX = std::make_shared<CLBuffer2D>(H, W, CL_TYPE_FLOAT, CLBufferModes::ReadWrite, context.get());
        stMapY = std::make_shared<CLBuffer2D>(H, W, CL_TYPE_FLOAT, CLBufferModes::ReadWrite, context.get());
    }
    // Forgotten before the load begins. If a later step throws, the next call won't take
    // half-filled buffers for a finished map.
    m_stMapSource = nullptr;
    CLBuffer rgb(3 * W * H, CL_TYPE_FLOAT, CLBufferModes::ReadOnly, context.get());
    auto* out = static_cast<char*>(rgb.host());
    // Copied row by row because the source stride may include padding, while the device buffer is
    // packed. At W = 100 each row takes 1200 bytes, even if the stride is larger.
    for (size_t y = 0; y < H; ++y)
        std::memcpy(out + y * W * 12, static_cast<const char*>(map->pix_data_ptr) + y * map->stride, W * 12);
    cl_int status = rgb.writeToDevice();
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
    const cl_kernel k = kernelOf(bufferProgram, "extractSTmapXYfromRGB", site);
    setBufferArg(k, 0, rgb, site);
    setBufferArg(k, 1, *stMapX, site);
    setBufferArg(k, 2, *stMapY, site);
    const size_t global[2] = {W, H};
    enqueueCalculation(*context, nullptr, k, 2, global, nullptr, site);
    finishQueue(*context, site);
    // Recorded only once the kernel has finished, so a match with this pointer means that both
    // buffers are filled.
    m_stMapSource = source;
    return true;
}

}  // namespace GPU
