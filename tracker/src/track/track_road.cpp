#include "track/track_road.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "Tracker/GpuSeam.h"
#include "Tracker/HostCallbacks.h"
#include "Tracker/OffsetHomography.h"
#include "common/core_common.h"
#include "image/utils.h"
#include "track/homog_track.h"

namespace Vexa {
namespace {

[[noreturn]] void fail(const char* message, uint32_t line)
{
    throw TrackerError(message, "ConcreteTracker", line);
}

struct TrackDeleter {
    void operator()(Track* t) const { vTrackFree(t); }
};

bool sameSize(const Gan_Image* a, const Gan_Image* b)
{
    return a->width == b->width && a->height == b->height;
}

// True when every pixel of the image under the mask (inside the mask's active window) is the same:
// such a region has no texture to match, and any motion read from it would be made up.
bool flatUnderMask(const Gan_Image* image, const Gan_Image* mask, const Gan_ImageWindow& w)
{
    if (image->type == GAN_BOOL) return false;
    const size_t bytes = gan_image_format_channels(image->format) * gan_type_sizeof(image->type);
    const unsigned char* first = nullptr;
    for (int r = w.r0; r < w.r0 + w.height; ++r) {
        const unsigned char* row = static_cast<const unsigned char*>(image->row.v[r]);
        for (int c = w.c0; c < w.c0 + w.width; ++c) {
            if (!vexa::bitGet(mask, r, c)) continue;
            const unsigned char* pixel = row + size_t(c) * bytes;
            if (!first) first = pixel;
            else if (std::memcmp(first, pixel, bytes) != 0) return false;
        }
    }
    return true;
}

// A cancelled track is not a result: the caller must be able to tell it from one.
void cancelPoint(StatusReporter* reporter, Gan_Matrix33& homography, const Gan_Matrix33& keep, uint32_t line)
{
    if (reporter && reporter->isCancelled()) {
        homography = keep;
        fail("Tracking was cancelled", line);
    }
}

void motionHeuristic(const Gan_Camera& camera, const Gan_ImageWindow& w, const Gan_Matrix33& H, MotionHeuristic* out)
{
    if (!out) return;
    out->x = out->y = 0.0;
    const double cx = w.c0 + 0.5 * w.width, cy = w.r0 + 0.5 * w.height;
    Gan_Vector3 p, ray;
    p = gan_vec3_fill_s(cx, cy, camera.zh);
    if (!vexa::cameraBackproject(&camera, p, &ray)) return;
    const Gan_Vector3 q = gan_mat33_multv3_s(&H, &ray);
    Gan_Vector3 qp;
    if (!vexa::cameraProject(&camera, q, &qp)) return;
    out->x = qp.x - cx;
    out->y = qp.y - cy;
}

}  // namespace

bool processorTrackRoad(const TrackRequest& r)
{
    Gan_Image** temp = r.support.temporaryImages();
    const Gan_Image* input = r.inputImage;
    const Gan_Image* inputMask = r.inputMask;
    const Gan_Image* output = r.outputImage;
    const Gan_Image* outputMask = r.outputMask;
    // Masks must cover their images and both frames must be alike, or the core would read outside them.
    if (!sameSize(input, inputMask)) fail("Input mask size should match the input image size", __LINE__);
    if (outputMask && !sameSize(output, outputMask))
        fail("Output mask size should match the output image size", __LINE__);
    if (!sameSize(input, output) || input->format != output->format || input->type != output->type)
        fail("Input and output images should have the same size, format and type", __LINE__);

    const VexaTrackerParameters& prm = r.parameters;
    if (prm.imagesAreHalfHeightFields) {
        if (!bDoubleHeightImage(const_cast<Gan_Image*>(input), const_cast<Gan_Image*>(inputMask), temp[13], temp[14]) ||
            !bDoubleHeightImage(const_cast<Gan_Image*>(output), const_cast<Gan_Image*>(outputMask), temp[15],
                                outputMask ? temp[16] : nullptr))
            fail("Failed to expand fields to double height", __LINE__);
        input = temp[13];
        inputMask = temp[14];
        output = temp[15];
        outputMask = outputMask ? temp[16] : nullptr;
    }
    Gan_Camera camera;
    const int32_t cw = int32_t(input->width);
    const int32_t ch = prm.imagesAreHalfHeightFields ? int32_t(2 * input->height) : int32_t(input->height);
    buildTrackingCamera(cw, ch, &camera);
    Gan_Matrix33& H = r.homography;
    const Gan_Matrix33 identity = gan_mat33_ident_s();
    H = identity;
    StatusReporter* reporter = r.support.statusReporter();
    QuillonCallbackStruct callbacks = buildQuillonCallbackStruct(reporter, r.threadPool, r.semaphorePool);
    if (r.motionHeuristic) r.motionHeuristic->x = r.motionHeuristic->y = 0.0;
    // The workers have slept since the last track: woken now, they poll by its first parallel step
    // (the mask's scan).
    if (!r.gpuEngine) vThreadedWorkerPoolWake(&callbacks);
    Gan_ImageWindow window = {0, 0, 0, 0};
    unsigned long n = 0;
    if (!bMaskExtent(inputMask, GAN_BIT_ALIGNMENT, &window, &n, r.gpuEngine ? nullptr : &callbacks))
        n = (unsigned long)-1;
    // An empty region cannot be tracked: reporting the identity as a result would hide that.
    if (n == 0 || n == (unsigned long)-1) fail("Input mask is empty", __LINE__);
    if (flatUnderMask(input, inputMask, window)) fail("Failed to track region", __LINE__);
    if (r.gpuEngine) {
        // The whole match runs in the engine; the same cancel points as below bracket it.
        cancelPoint(reporter, H, identity, __LINE__);
        detail::gpuBackend().track(r.gpuEngine, detail::GpuTrackFrames{input, inputMask, output, outputMask, camera, prm},
                                   H);
        cancelPoint(reporter, H, prm.motionEstimate ? *prm.motionEstimate : identity, __LINE__);
        motionHeuristic(camera, window, H, r.motionHeuristic);
        return true;
    }
    const unsigned long d = n / (unsigned long)std::max(window.width, window.height);
    const int levels = d < 5 ? 1 : d < 20 ? 2 : d < 200 ? 3 : 4;

    std::unique_ptr<Track, TrackDeleter> track(pTrackNew(input, &camera, output, &camera, levels, temp[0]));
    if (!track) fail("Failed to track region", __LINE__);
    cancelPoint(reporter, H, identity, __LINE__);

    double pixelValue = 0.0;
    int pixelCount = 0;
    if (!bTrackComputePixelParameters(input, inputMask, 2, &pixelValue, &pixelCount, temp[0], 0.1, 0.01,
                                      prm.minPixelUsage, 0.8, temp[1], &callbacks))
        fail("Failed to compute pixel parameters", __LINE__);

    Gan_Image* lists[3][4] = {};
    if (levels >= 2) {
        lists[0][0] = temp[7];
        lists[1][0] = temp[8];
        lists[2][0] = temp[9];
    }
    if (levels >= 3) {
        lists[0][1] = temp[10];
        lists[1][1] = temp[11];
    }
    Gan_Matrix33 start = identity;
    int searchRange = 40;
    if (prm.motionEstimate) {
        start = *prm.motionEstimate;
        searchRange = -1;
    }
    H = start;
    TrackRegionParameters rp{};
    rp.smoothingLevel = prm.smoothingLevel;
    rp.searchRange = searchRange;
    rp.maxRotationAngle = prm.maxRotationAngle;
    rp.maxZoom = prm.maxZoom;
    rp.rotationStep = 5.0;
    rp.maxMotionX = prm.maxMotion.x;
    rp.maxMotionY = prm.maxMotion.y;
    rp.trackingModel = prm.trackingModel;
    rp.minPeakWeight = 0.3;
    rp.gradientThreshold = pixelValue;
    rp.minPeakScore = 0.0;
    rp.minInlierPixels = 0;
    rp.peakSharpness = 0.0;
    rp.smoothingPasses = 3;
    rp.maxOutlierFraction = 0.0;
    rp.pixelStep = pixelCount;
    rp.homographyPriorScale = 0.1;
    rp.blockSize = 4;
    rp.tolerance = prm.retracking ? 0.01 : 0.02;
    rp.outlierScale = 100.0;
    rp.outlierThreshold = 5.0;
    TrackRegion* region = pTrackRegion(track.get(), const_cast<Gan_Image*>(inputMask), input, &camera,
                                       const_cast<Gan_Image*>(inputMask), const_cast<Gan_Image*>(outputMask), &rp,
                                       &start, nullptr, nullptr, temp[1], temp[2], temp[3], temp[4], temp[5], temp[6],
                                       lists[0], lists[1], lists[2], &callbacks);
    if (!region || region->status != TRACK_REGION_OK) {
        H = identity;
        fail("Failed to track region", __LINE__);
    }
    cancelPoint(reporter, H, start, __LINE__);
    if (!bTrackRegionOptimise(track.get(), 10, &callbacks, 1e9, 0.1))
        fail("Failed to optimise tracker result", __LINE__);
    cancelPoint(reporter, H, start, __LINE__);
    // The run's own verdict: a region without a usable peak, not visible enough, without inliers
    // or mostly made of outliers has not been tracked, whatever its homography says.
    Gan_Matrix33 result;
    vTrackRegionGetHomography(region, &result);
    if (region->status != TRACK_REGION_OK || !(region->outlierFraction <= 0.5) || !vexa::mat33Finite(result)) {
        H = identity;
        fail("Failed to track region", __LINE__);
    }
    H = result;
    motionHeuristic(camera, window, H, r.motionHeuristic);
    return true;
}

namespace {

// Installs the road at the seam when this file is part of the library.
struct RoadRegistration {
    RoadRegistration()
    {
        if (!trackRoad()) setTrackRoad(processorTrackRoad);
    }
} g_roadRegistration;

}  // namespace

}  // namespace Vexa
