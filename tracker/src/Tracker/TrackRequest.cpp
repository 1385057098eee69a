/*
 * Holds the installed track road in one atomic pointer, so that it can be swapped and read from
 * different threads, and checks a request in a fixed order, stopping at the first failure.
 */
#include "Tracker/TrackRequest.h"

#include <atomic>

namespace Vexa {
namespace {

std::atomic<TrackRoad> g_trackRoad{nullptr};

[[noreturn]] void fail(const char* message, uint32_t line)
{
    throw TrackerError(message, "ConcreteTracker", line);
}

}  // namespace

void setTrackRoad(TrackRoad road)
{
    g_trackRoad.store(road);
}

TrackRoad trackRoad()
{
    return g_trackRoad.load();
}

void checkTrackRequest(const TrackRequest& r)
{
    if (!r.inputImage) fail("Invalid input image", __LINE__);
    if (!r.outputImage) fail("Invalid output image", __LINE__);
    if (!r.inputMask) fail("Invalid input mask", __LINE__);
    // Reading the type relies on the null check just before it.
    if (r.inputMask->type != GAN_BOOL) fail("Input mask type should be GAN_BOOL", __LINE__);
    if (r.outputMask && r.outputMask->type != GAN_BOOL)
        fail("Invalid output mask. Mask should be NULL or mask type should be GAN_BOOL", __LINE__);
    if (!r.semaphorePool) fail("Invalid semaphore pool/suite", __LINE__);
    if (!r.threadPool) fail("Invalid thread pool/suite", __LINE__);
    Gan_Image** temporary = r.support.temporaryImages();
    // A missing array fails like a null entry, because temporary is tested before it is indexed.
    for (std::size_t i = 0; i < VEXA_TEMPORARY_IMAGE_COUNT; ++i)
        if (!temporary || !temporary[i]) fail("All temporary buffers should be initialized", __LINE__);
}

}  // namespace Vexa
