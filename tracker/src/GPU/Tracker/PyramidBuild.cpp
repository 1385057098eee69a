// The pyramid of the reference and target frames: per-level buffers, windows and the coarse-search level,
// then halving, smoothing, masking of the target and the target patches of the fit.
#include <algorithm>
#include <cmath>

#include "GPU/Common/KernelCall.h"

#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

// Rounds down for negative values too: -3 becomes -4 / 2 = -2, where plain division would give -1.
int halfFloor(int v)
{
    return (v - (v & 1)) / 2;
}

// Masks have no type or mode to pass on. The branch is chosen at compile time because the two
// constructors differ, and an ordinary if would have to compile both calls for each T. Height
// comes before width in both.
template <typename T>
std::shared_ptr<T> levelBuffer(const Gan_ImageWindow& frame, int type, int mode, Context* context)
{
    if constexpr (std::is_same_v<T, CLBuffer2DMask>) {
        (void)type;
        (void)mode;
        return std::make_shared<T>(size_t(frame.height), size_t(frame.width), context);
    } else {
        return std::make_shared<T>(size_t(frame.height), size_t(frame.width), type, mode, context);
    }
}

}  // namespace

// Origin and size are rounded down separately, so a window inside its frame stays inside the
// halved frame but may end a pixel early: columns 3 to 9 (c0 3, width 7) become c0 1, width 3,
// that is columns 1 to 3, although column 9 halves to 4.
Gan_ImageWindow Tracker::halveWindow(const Gan_ImageWindow& w, const Gan_ImageWindow& frame)
{
    Gan_ImageWindow h{halfFloor(w.c0), halfFloor(w.r0), halfFloor(w.width), halfFloor(w.height)};
    if (h.c0 + h.width > frame.width) h.width -= 1;
    if (h.r0 + h.height > frame.height) h.height -= 1;
    return h;
}

// Resets the per-track state on each call, but rebuilds level frames and buffers only while
// buffersValid is false. The frame size, reference window, levels and topLevel must be set before
// the call, as track() does.
void Tracker::allocatePyramid()
{
    if (!context) initCL();
    levelCameras.clear();
    if (!buffersValid) {
        for (auto* v : {&referenceImages, &gradientImages, &smoothedReferences, &targetImages, &smoothedTargets}) v->clear();
        referenceMasks.clear();
        targetMasks.clear();
        levelFrames.assign(1, Gan_ImageWindow{0, 0, frameWidth, frameHeight});
    }
    levelWindows.clear();
    levelSearchWindows.clear();
    for (auto* v : {&featurePositions, &featureValues, &transformedPositions, &homogeneousPositions}) v->clear();
    m_illumination = {1.0, 0.0};
    // A given start survives the reset; without one the fit begins at the identity.
    if (!startHomographySet) {
        m_homography = Gan_Matrix33{1, 0, 0, 0, 1, 0, 0, 0, 1};
        startHomography = m_homography;
    }
    const Gan_ImageWindow& r = referenceWindow;
    const Gan_ImageWindow& frame = levelFrames[0];
    levelWindows.push_back(r);
    const int mx = int(maxMotionX), my = int(maxMotionY);
    int x0 = r.c0, y0 = r.r0, x1 = r.c0 + r.width, y1 = r.r0 + r.height;
    if (startHomographySet) {
        // A given start may carry the region past the margins: the target is prepared where it puts it.
        const double zh = camera.zh, cx = frame.width / 2, cy = frame.height / 2;
        const Gan_Matrix33& s = startHomography;
        for (const int px : {r.c0, r.c0 + r.width})
            for (const int py : {r.r0, r.r0 + r.height}) {
                // The homography acts on (x - cx, y - cy, zh) about the frame's centre. With the
                // identity except for xz = 0.1 and zh = 1000, u is px - cx + 100 and t is 1000, so
                // the corner moves 100 pixels to the right.
                const double u = s.xx * (px - cx) + s.xy * (py - cy) + s.xz * zh;
                const double v = s.yx * (px - cx) + s.yy * (py - cy) + s.yz * zh;
                const double t = s.zx * (px - cx) + s.zy * (py - cy) + s.zz * zh;
                // Written as a negation so that a NaN is skipped along with a corner at or behind
                // the projection centre. The bounds then rest on the region itself and the
                // remaining corners.
                if (!(t > 0) || zh == 0) continue;
                const double qx = zh * u / t + cx, qy = zh * v / t + cy;
                if (!std::isfinite(qx) || !std::isfinite(qy)) continue;
                x0 = std::min(x0, int(std::floor(std::max(qx, -1.0)))), y0 = std::min(y0, int(std::floor(std::max(qy, -1.0))));
                x1 = std::max(x1, int(std::ceil(std::min(qx, double(frame.width) + 1))));
                y1 = std::max(y1, int(std::ceil(std::min(qy, double(frame.height) + 1))));
            }
    }
    // The motion margin is added first and the result is cut to the frame. A region from column 40
    // to 240 with a margin of 60 in a frame 1920 wide gives c0 = 0 and a width of 300.
    const int c0 = std::max(0, x0 - mx), r0 = std::max(0, y0 - my);
    levelSearchWindows.push_back({c0, r0, std::min(frame.width, x1 + mx) - c0, std::min(frame.height, y1 + my) - r0});
    // Four level frames are made whatever depth this track uses, so a later track of the same size
    // can go deeper without new buffers. Windows are made only for the levels in use.
    if (!buffersValid)
        for (int j = 1; j <= 3; ++j)
            levelFrames.push_back({0, 0, levelFrames[size_t(j - 1)].width / 2, levelFrames[size_t(j - 1)].height / 2});
    const unsigned used = std::min<unsigned>(levels, 4);
    for (unsigned j = 1; j < used; ++j) {
        levelWindows.push_back(halveWindow(levelWindows[j - 1], levelFrames[j]));
        levelSearchWindows.push_back(halveWindow(levelSearchWindows[j - 1], levelFrames[j]));
    }
    // Searches from the coarsest level down for the first window with enough area. With a minimum
    // size of 20 the area must reach 400: a 100 x 100 region is 12 x 12 = 144 at level 3 and 25 x
    // 25 = 625 at level 2, so topLevel becomes 2. If no level qualifies, topLevel keeps the value
    // it came with.
    for (int j = int(used) - 1; j >= 0; --j) {
        const Gan_ImageWindow& w = levelWindows[size_t(j)];
        if (int64_t(w.width) * w.height >= int64_t(minCoarseWindowSize) * minCoarseWindowSize) {
            topLevel = j;
            break;
        }
    }
    if (used) setSearchWindow(std::min(topLevel, int(used) - 1));
    if (!buffersValid) {
        const int imageType = workType == CL_TYPE_UCHAR ? CL_TYPE_UCHAR : CL_TYPE_FLOAT;
        Context* ctx = context.get();
        for (size_t j = 0; j < levelFrames.size(); ++j) {
            const Gan_ImageWindow& f = levelFrames[j];
            const int readOnly = j == 0 ? CLBufferModes::ReadOnly : CLBufferModes::ReadWrite;
            referenceImages.push_back(levelBuffer<CLBuffer2D>(f, imageType, readOnly, ctx));
            gradientImages.push_back(levelBuffer<CLBuffer2D>(f, CL_TYPE_UINT, CLBufferModes::ReadWrite, ctx));
            smoothedReferences.push_back(levelBuffer<CLBuffer2D>(f, CL_TYPE_FLOAT, CLBufferModes::ReadWrite, ctx));
            referenceMasks.push_back(levelBuffer<CLBuffer2DMask>(f, 0, 0, ctx));
            targetImages.push_back(levelBuffer<CLBuffer2D>(f, imageType, readOnly, ctx));
            targetMasks.push_back(levelBuffer<CLBuffer2DMask>(f, 0, 0, ctx));
            smoothedTargets.push_back(levelBuffer<CLBuffer2D>(f, CL_TYPE_FLOAT, CLBufferModes::ReadWrite, ctx));
        }
        // Set last: if an allocation throws, the flag stays false and the next call clears the
        // lists and starts again.
        buffersValid = true;
    }
}

void Tracker::smoothPyramid(const std::vector<Buffer2DPtr>& images, const std::vector<Gan_ImageWindow>& windows,
                            const std::vector<Buffer2DPtr>& smoothed)
{
    const size_t count = std::min({size_t(levels), images.size(), windows.size(), smoothed.size()});
    for (size_t i = 0; i < count; ++i) {
        const int W = int(images[i]->width()), H = int(images[i]->height());
        const Gan_ImageWindow& w = windows[i];
        // The window grows by 4 pixels on each side, within the image, so that smoothed values
        // reach a little past its edge. For c0 = 2 and width 100 in an image 640 wide, this gives
        // columns 0 to 105.
        const int c0 = std::max(0, w.c0 - 4), r0 = std::max(0, w.r0 - 4);
        const Gan_ImageWindow grown{c0, r0, std::min(W, w.c0 + w.width + 4) - c0, std::min(H, w.r0 + w.height + 4) - r0};
        if (grown.width <= 0 || grown.height <= 0) continue;
        CL_Host_Matte src, dst;
        src.window = dst.window = {0, 0, W, H};
        src.buffer = images[i];
        dst.buffer = smoothed[i];
        const std::shared_ptr<IImageProc> proc = backend->imageProc();
        proc->convolveGaussian2D(src, dst, grown, 7, 1.0f);
        // Levels hold 0..255 and their smoothed versions 0..1; the scaling is done in place on the
        // same grown window.
        proc->scale(dst, dst, grown, float(1.0 / 255.0));
    }
}

// Expects level 0 of the images and masks to be filled and allocatePyramid to have run. The order
// matters: halve, smooth, mask, then take the patches.
void Tracker::buildPyramid(cl_command_queue queue, bool targetHasMatte)
{
    const size_t used = std::min<size_t>(levels, referenceImages.size());
    if (levelWindows.size() >= 2 && levels >= 2)
        for (size_t i = 1; i < used; ++i)
            halfSizeImageMask(referenceImages[i - 1].get(), referenceMasks[i - 1].get(), referenceImages[i].get(),
                              referenceMasks[i].get());
    if (levelSearchWindows.size() >= 2 && levels >= 2)
        for (size_t i = 1; i < used; ++i)
            halfSizeImageMask(targetImages[i - 1].get(), targetMasks[i - 1].get(), targetImages[i].get(),
                              targetMasks[i].get());
    smoothPyramid(referenceImages, levelWindows, smoothedReferences);
    // Only the search windows are smoothed: the rest of each target level is marked outside the region,
    // so a fit that strays there reads no pixels of an earlier track or of nothing.
    const float outside = -1.01f;
    for (size_t i = 0; i < used && i < smoothedTargets.size(); ++i) {
        CLBuffer2D& b = *smoothedTargets[i];
        if (!b.mem()) continue;
        // Has to be queued before the smoothing below, which replaces the marker only inside the
        // grown search windows; the other way round it would wipe the smoothed pixels.
        const cl_int status = clEnqueueFillBuffer(context->queue(), b.mem(), &outside, sizeof outside, 0, b.byteSize(), 0,
                                                  nullptr, nullptr);
        if (status != CL_SUCCESS)
            throwOpenCLError({GPU_FUNCTION, __LINE__}, status, "Failed to fill buffer object");
    }
    smoothPyramid(targetImages, levelSearchWindows, smoothedTargets);
    // Masking follows smoothing, as marks set earlier would be blurred into the neighbouring
    // pixels.
    if (targetHasMatte)
        for (size_t i = 0; i < used; ++i) maskingImage(smoothedTargets[i].get(), targetMasks[i].get(), queue);
    targetPatches.resize(used);
    patchWindowBuffers.resize(used);
    // Patches come last because they are made from the finished levels, smoothed and masked, and
    // cover only the search windows.
    for (size_t i = 0; i < used && i < levelSearchWindows.size(); ++i)
        targetPatches[i] = createImagePatch(levelSearchWindows[i], *smoothedTargets[i], patchWindowBuffers[i]);
}

}  // namespace GPU
