// The exported flat interface: every function but vexaLastError clears the calling thread's last error,
// runs its body in a handler that catches everything and returns a result code.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <typeinfo>

#include <boost/thread/tss.hpp>

#include <vexacore/vexacore.h>

#include "Tracker/ConcreteTracker.h"
#include "Tracker/GpuRecords.h"
#include "Tracker/HostCallbacks.h"
#include "Tracker/OffsetHomography.h"

#define VEXA_EXPORT extern "C" __attribute__((visibility("default")))

namespace Vexa {

void* vexaAlloc(unsigned long size)
{
    // malloc(0) may return null, so a request for zero bytes is raised to one and null is left to
    // mean that memory ran out.
    return std::malloc(size ? size : 1);
}

void vexaFree(void* pointer)
{
    std::free(pointer);
}

ErrorLogger& ErrorLogger::instance()
{
    // Each thread gets its own logger on first use, and boost deletes it when the thread ends. The
    // returned reference therefore belongs to the calling thread and must not be kept beyond it.
    static boost::thread_specific_ptr<ErrorLogger> slot;
    ErrorLogger* logger = slot.get();
    if (!logger) {
        logger = new ErrorLogger;
        slot.reset(logger);
    }
    return *logger;
}

const char* ErrorLogger::lastError() const
{
    // An empty text is reported as null. Otherwise the pointer leads into the stored string, so it
    // holds only until this thread's text is next set, which the start of every guarded call does.
    return m_lastError.empty() ? nullptr : m_lastError.c_str();
}

void ErrorLogger::setLastError(const String& text)
{
    m_lastError = text;
}

namespace {

void setLastError(const char* text)
{
    ErrorLogger::instance().setLastError(String(text));
}

// The guarded call: clear the last error, run the body, translate what it throws.
template <typename Body>
VexaResult guarded(Body&& body)
{
    // Recording the error must not throw out of the handler.
    auto fail = [](const char* text, VexaResult code) {
        // If storing the text fails, for instance for lack of memory, the text is lost but the
        // caller still gets the right result code.
        try {
            setLastError(text);
        } catch (...) {
        }
        return code;
    };
    try {
        // Clearing sits inside the try because the first use on a thread allocates the logger, and
        // that may throw.
        ErrorLogger::instance().setLastError(String());
        return body();
    } catch (const TrackerError& e) {
        // Handlers are tried from top to bottom, so this one has to stay ahead of the
        // std::exception handler to keep its own result code.
        return fail(e.what(), VEXA_TRACKER_ERROR);
    } catch (const std::exception& e) {
        return fail(e.what(), VEXA_STANDARD_EXCEPTION);
    } catch (...) {
        return fail("Unknown error", VEXA_UNKNOWN_ERROR);
    }
}

// Meant to be returned from inside a guarded body: the text was cleared before the body began, so
// the message set here survives until the caller asks for it.
VexaResult argumentError(const char* message)
{
    setLastError(message);
    return VEXA_INVALID_ARGUMENT;
}

// Adapters of one track call.
class StatusReporterImpl final : public StatusReporter {
public:
    explicit StatusReporterImpl(const VexaStatusCallbacks* callbacks) : m_callbacks(callbacks) {}
    void reportProgress(unsigned percent) override
    {
        // Both the callback record and its single entries are optional, so each is tested before
        // the call.
        if (m_callbacks && m_callbacks->progress) m_callbacks->progress(percent);
    }
    // Without a callback to ask, the answer is false and the work runs to its end.
    bool isCancelled() override { return m_callbacks && m_callbacks->isCancelled && m_callbacks->isCancelled(); }

private:
    // Borrowed from the caller, so it must stay valid for the whole track call.
    const VexaStatusCallbacks* m_callbacks;
};

class TrackerSupportImpl final : public TrackerSupport {
public:
    explicit TrackerSupportImpl(const VexaTrackerSupportInfo& info) : m_reporter(info.status)
    {
        // Surplus images are ignored, and with too few the remaining slots stay null. With a count
        // of 3, for example, slots 0 to 2 are filled, and checkTrackRequest rejects the request if
        // more are needed. The array pointer itself must be non-null for a count above 0, which
        // the caller checks first.
        const std::size_t n = std::min<std::size_t>(info.count, VEXA_TEMPORARY_IMAGE_COUNT);
        for (std::size_t i = 0; i < n; ++i) m_images[i] = info.images[i];
        m_hasStatus = info.status != nullptr;
    }
    Gan_Image** temporaryImages() override { return m_images; }
    // Null tells the user of this object that no status callbacks were given at all, so the result
    // must be tested before use.
    StatusReporter* statusReporter() override { return m_hasStatus ? &m_reporter : nullptr; }
    const StatusReporter* statusReporter() const override { return m_hasStatus ? &m_reporter : nullptr; }

private:
    Gan_Image* m_images[VEXA_TEMPORARY_IMAGE_COUNT] = {};
    StatusReporterImpl m_reporter;
    bool m_hasStatus = false;
};

using SharedLock = std::shared_lock<LifetimeLock>;
using ExclusiveLock = std::unique_lock<LifetimeLock>;

// Looks the device up (an unknown index fails on its own), then applies change to the tracker
// under the exclusive lock.
template <typename Change>
VexaResult changeGPUDevice(std::size_t index, Change change)
{
    // The outer guard covers the lookup, so a bad index is reported without taking the lock or
    // touching the tracker. The inner guard turns failures of the change into a result code, which
    // the outer one passes on unchanged together with the recorded text.
    return guarded([&]() -> VexaResult {
        const uint64_t identifier = gpuDeviceIdentifier(gpuDeviceRecord(index));
        return guarded([&]() -> VexaResult {
            ExclusiveLock lock(trackerLifetimeMutex());
            // The cast is to a reference, so an instance of another type throws std::bad_cast and
            // ends as VEXA_STANDARD_EXCEPTION.
            return change(dynamic_cast<TrackerPrivate&>(*Tracker::getInstance()), identifier);
        });
    });
}

}  // namespace
}  // namespace Vexa

using namespace Vexa;

VEXA_EXPORT const char* vexaLastError()
{
    // This does not go through guarded, which would clear the very text being asked for.
    try {
        return ErrorLogger::instance().lastError();
    } catch (...) {
        return nullptr;
    }
}

VEXA_EXPORT VexaResult vexaInitTracker(const VexaThreadingCallbacks* callbacks)
{
    return guarded([&]() -> VexaResult {
        // All seven callbacks are required up front, so no pool is ever built around a missing
        // entry.
        if (!callbacks || !callbacks->executeThreaded || !callbacks->destroyThread || !callbacks->numThreadsToUse ||
            !callbacks->createSemaphore || !callbacks->lockSemaphore || !callbacks->unlockSemaphore ||
            !callbacks->destroySemaphore)
            return argumentError("All callbacks should be initialised");
        // The pools are made before the lock is taken, so an exception here leaves the tracker
        // untouched.
        const Pools pools = makeCallbackPools(callbacks);
        ExclusiveLock lock(trackerLifetimeMutex());
        // A false result is reported as a tracker already in use, with a result code of its own
        // rather than the one for bad arguments.
        if (!Tracker::getInstance()->init(pools)) {
            setLastError("The tracker is already initialised");
            return VEXA_ALREADY_INITIALISED;
        }
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaReleaseTracker()
{
    return guarded([&]() -> VexaResult {
        // The exclusive lock waits until the calls holding the shared lock have left, so the
        // instance is not destroyed under a running track. A release from within a track callback
        // would wait for its own caller.
        ExclusiveLock lock(trackerLifetimeMutex());
        Tracker::getInstance();
        Tracker::destroyInstance();
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaSuggestPixelUsage(int32_t pixelCount, double* fraction)
{
    return guarded([&]() -> VexaResult {
        if (!fraction) return argumentError("Pointer to output variable must not be NULL");
        SharedLock lock(trackerLifetimeMutex());
        // The value is stored before it is judged, so a pixelCount of 0 gives the caller both -1
        // and VEXA_INVALID_ARGUMENT. NaN needs its own test because NaN < 0.0 is false.
        const double value = Tracker::getInstance()->suggestPixelUsage(pixelCount);
        *fraction = value;
        return (value < 0.0 || std::isnan(value)) ? VEXA_INVALID_ARGUMENT : VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaTrackUsingPlanarModel(const VexaTrackerImages* images,
                                                 const VexaTrackerParameters* parameters,
                                                 const VexaTrackerSupportInfo* support, Gan_Matrix33* homography,
                                                 MotionHeuristic* motionHeuristic)
{
    return guarded([&]() -> VexaResult {
        // Only the records themselves are checked here. The images and masks inside them are left
        // to checkTrackRequest, whose failures come back as VEXA_TRACKER_ERROR.
        if (!images || !parameters || !support || !homography || !support->images)
            return argumentError("All parameters should be specified");
        TrackerSupportImpl supportImpl(*support);
        // The tracker works on a copy of the heuristic, which is written back only after success,
        // so a failed or throwing track leaves the caller's value as it was. The homography has no
        // such copy and is handed over directly.
        MotionHeuristic local{0.0, 0.0};
        if (motionHeuristic) local = *motionHeuristic;
        // Track calls share this lock and may overlap, while initialisation, release and GPU
        // device changes have to wait for them.
        SharedLock lock(trackerLifetimeMutex());
        const bool ok = Tracker::getInstance()->trackUsingPlanarModel(
            images->inputImage, images->inputMask, images->outputImage, images->outputMask, *parameters,
            supportImpl, *homography, motionHeuristic ? &local : nullptr);
        // A plain false gets the same code as a thrown TrackerError, but no text is recorded for
        // it here.
        if (!ok) return VEXA_TRACKER_ERROR;
        if (motionHeuristic) *motionHeuristic = local;
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaDecomposeHomography(const Gan_Matrix33* homography, HomographyComponents* components,
                                               double angle)
{
    return guarded([&]() -> VexaResult {
        if (!homography || !components) return argumentError("homography and components should be specified");
        SharedLock lock(trackerLifetimeMutex());
        return Tracker::getInstance()->decomposeHomography(*homography, *components, angle) ? VEXA_SUCCESS
                                                                                            : VEXA_INVALID_ARGUMENT;
    });
}

VEXA_EXPORT VexaResult vexaGetCamera(int32_t width, int32_t height, Gan_Camera* camera)
{
    return guarded([&]() -> VexaResult {
        if (!camera) return argumentError("Camera shouldn't be NULL");
        SharedLock lock(trackerLifetimeMutex());
        return Tracker::getInstance()->getCamera(width, height, *camera) ? VEXA_SUCCESS : VEXA_INVALID_ARGUMENT;
    });
}

VEXA_EXPORT VexaResult vexaCompensateForDrift(Gan_Matrix33* homographies, unsigned fromIndex, unsigned toIndex,
                                              const Gan_Matrix33* driftHomography)
{
    return guarded([&]() -> VexaResult {
        // The array comes without a length, so the indices cannot be checked here; keeping them in
        // range is up to the caller.
        if (!driftHomography) return argumentError("driftHomography should be specified");
        SharedLock lock(trackerLifetimeMutex());
        return Tracker::getInstance()->compensateForDrift(homographies, fromIndex, toIndex, *driftHomography)
                   ? VEXA_SUCCESS
                   : VEXA_INVALID_ARGUMENT;
    });
}

VEXA_EXPORT VexaResult vexaMotionHeuristicToMaxMotion(const MotionHeuristic* motionHeuristic,
                                                      VexaMaxMotion* maxMotion)
{
    return guarded([&]() -> VexaResult {
        if (!motionHeuristic || !maxMotion) return argumentError("motionHeuristic and maxMotion cannot be NULL.");
        uint32_t x = 0, y = 0;
        // Needs no lock, as it works on the arguments alone and not on the tracker. A heuristic of
        // 3.2 gives floor(6.4 + 0.5) + 15 = 21, and so does -3.2.
        motionHeuristicToMaxMotion(motionHeuristic->x, motionHeuristic->y, &x, &y);
        maxMotion->x = x;
        maxMotion->y = y;
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaComputeOffsetHomography(const Gan_Camera* camera, const Gan_Vector2* corner0,
                                                   const Gan_Vector2* corner1, const Gan_Vector2* corner2,
                                                   const Gan_Vector2* corner3, Gan_Matrix33* homography,
                                                   double offset, double aspect)
{
    return guarded([&]() -> VexaResult {
        // Only the pointers are checked here; offset and aspect are passed on as they come. The
        // computation does not use the tracker instance, hence no lock.
        if (!camera || !corner0 || !corner1 || !corner2 || !corner3 || !homography)
            return argumentError("Camera, corners, and homography cannot be NULL");
        return computeOffsetHomography(camera, corner0, corner1, corner2, corner3, homography, offset, aspect)
                   ? VEXA_SUCCESS
                   : VEXA_INVALID_ARGUMENT;
    });
}

VEXA_EXPORT VexaResult vexaGPUPlatformsCount(std::size_t* count)
{
    return guarded([&]() -> VexaResult {
        if (!count) return argumentError("Pointer to output variable must not be NULL");
        *count = gpuRecordTables().platforms.size();
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaGPUPlatformInfo(std::size_t index, const VexaGPUPlatformRecord** record)
{
    return guarded([&]() -> VexaResult {
        // The caller receives the address of the record itself, not a copy, so it must not free
        // it. If the lookup throws, the output pointer is left unwritten.
        if (!record) return argumentError("Pointer to output variable must not be NULL");
        *record = &gpuPlatformRecord(index);
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaGPUDevicesCount(std::size_t* count)
{
    return guarded([&]() -> VexaResult {
        if (!count) return argumentError("Pointer to output variable must not be NULL");
        *count = gpuRecordTables().devices.size();
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaGPUDeviceInfo(std::size_t index, const VexaGPUDeviceRecord** record)
{
    return guarded([&]() -> VexaResult {
        if (!record) return argumentError("Pointer to output variable must not be NULL");
        *record = &gpuDeviceRecord(index);
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaEnableGPUDevice(std::size_t index)
{
    // Runs under the exclusive lock taken by changeGPUDevice, so no track call is using the engine
    // while the device is switched.
    return changeGPUDevice(index, [](TrackerPrivate& priv, uint64_t identifier) -> VexaResult {
        if (!priv.enableGPUDevice(identifier)) return argumentError("Failed to use device");
        return VEXA_SUCCESS;
    });
}

VEXA_EXPORT VexaResult vexaDisableGPUDevice(std::size_t index)
{
    return changeGPUDevice(index, [](TrackerPrivate& priv, uint64_t identifier) -> VexaResult {
        // Nothing is tested after this call, so disabling succeeds for any device that was found
        // unless it throws.
        priv.disableGPUDevice(identifier);
        return VEXA_SUCCESS;
    });
}
