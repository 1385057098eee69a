// libvexacore: the planar tracker library.
//
// The flat interface is sixteen functions with unmangled names beginning with "vexa". Each of them
// except vexaLastError clears the calling thread's last error, runs its operation, lets no exception
// out and returns a VexaResult; when the result is not 0 the reason is, as a rule, in the calling
// thread's last error (null after a success, not an empty text).
//
// The class surface below the records (the tracker object and the pool interfaces) is what the flat
// functions are built on; only the flat functions are exported from the shared library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <gandalf/gandalf.h>

#include <vexacore/String.h>
#include <vexacore/TrackerError.h>
#include <vexacore/VexaCallbacks.h>

// ---------------------------------------------------------------------------------------------
// Result codes
// ---------------------------------------------------------------------------------------------
typedef uint32_t VexaResult;
enum : VexaResult {
    VEXA_SUCCESS = 0,             // last error: none (vexaLastError gives null)
    VEXA_INVALID_ARGUMENT = 1,    // the argument message, or none when the operation only returned false
    VEXA_UNKNOWN_ERROR = 2,       // "Unknown error"
    VEXA_TRACKER_ERROR = 3,       // the Vexa::TrackerError's message (also: a track that returned false)
    VEXA_STANDARD_EXCEPTION = 4,  // the standard exception's what() text
    VEXA_ALREADY_INITIALISED = 6  // "The tracker is already initialised"
};

// ---------------------------------------------------------------------------------------------
// Records that cross the interface
// ---------------------------------------------------------------------------------------------
// Output of vexaDecomposeHomography; field order is part of the exported interface.
struct HomographyComponents {
    double phi;  // rotation angle
    double tx;
    double ty;
    double r;    // scale
    double k;    // shear
    double m;    // aspect
    double p1;   // perspective
    double p2;
};

struct VexaMaxMotion {
    uint32_t x;  // search range in pixels
    uint32_t y;
};

struct VexaTrackerParameters {
    bool imagesAreHalfHeightFields;  // the four images are single interlaced fields
    bool useActiveColorChannel;      // read by the GPU engine only
    double minPixelUsage;            // share of the mask's pixels to use
    double smoothingLevel;
    double maxRotationAngle;         // radians
    double maxZoom;
    VexaMaxMotion maxMotion;
    int32_t trackingModel;           // 0 affine, 1 projective, 2 translation, 3 translation-rotation-scale,
                                     // 4 translation-scale, 5 rotation
    const Gan_Matrix33* motionEstimate;  // null, or the starting homography
    bool retracking;                 // selects the tighter fit tolerance
};

struct VexaTrackerImages {
    const Gan_Image* inputImage;   // the frame the region is known in
    const Gan_Image* inputMask;    // the region, GAN_BOOL
    const Gan_Image* outputImage;  // the frame to track into
    const Gan_Image* outputMask;   // null, or a GAN_BOOL mask of the output frame
};

struct VexaStatusCallbacks {
    void (*progress)(unsigned percentDone);  // 0 to 99
    bool (*isCancelled)();                   // polled, also from worker threads
};

// The library uses the first min(count, 17) temporary images; all 17 must be given.
enum : std::size_t { VEXA_TEMPORARY_IMAGE_COUNT = 17 };
struct VexaTrackerSupportInfo {
    std::size_t count;
    Gan_Image** images;
    const VexaStatusCallbacks* status;  // may be null
};

struct VexaGPUDeviceRecord;

struct VexaGPUPlatformRecord {
    const char* name;
    const char* profile;
    const char* version;
    const char* vendor;
    const char* extensions;
    std::size_t deviceCount;
    const VexaGPUDeviceRecord* const* devices;
    void* textStorage;  // private to the library
    int32_t platformIndex;
    void* deviceList;   // private to the library
};

struct VexaGPUDeviceRecord {
    const char* name;
    const char* driverVersion;
    const char* version;
    const char* vendor;
    uint64_t globalMemSize;
    uint64_t localMemSize;
    uint32_t maxComputeUnits;
    uint64_t maxWorkGroupSize;
    uint32_t workItemDimensions;
    uint32_t maxClockFrequency;  // MHz
    const VexaGPUPlatformRecord* platform;
    int32_t availability;        // 0 unusable, 1 unsupported, 2 supported
    void* textStorage;           // private to the library
    int32_t platformIndex;       // with deviceIndex: the 64-bit device identifier
    int32_t deviceIndex;
};

namespace Vexa {

// Displacement in pixels of the tracked region's centre from the input to the output frame.
struct MotionHeuristic {
    double x;
    double y;
    MotionHeuristic& operator+=(const MotionHeuristic& other)
    {
        x += other.x;
        y += other.y;
        return *this;
    }
};

}  // namespace Vexa

// ---------------------------------------------------------------------------------------------
// The flat interface
// ---------------------------------------------------------------------------------------------
extern "C" {

const char* vexaLastError();
VexaResult vexaInitTracker(const VexaThreadingCallbacks* callbacks);
VexaResult vexaReleaseTracker();
VexaResult vexaSuggestPixelUsage(int32_t pixelCount, double* fraction);
VexaResult vexaTrackUsingPlanarModel(const VexaTrackerImages* images, const VexaTrackerParameters* parameters,
                                     const VexaTrackerSupportInfo* support, Gan_Matrix33* homography,
                                     Vexa::MotionHeuristic* motionHeuristic);
VexaResult vexaDecomposeHomography(const Gan_Matrix33* homography, HomographyComponents* components,
                                   double angle);
VexaResult vexaGetCamera(int32_t width, int32_t height, Gan_Camera* camera);
// The caller guarantees that both indices lie inside its array of homographies.
VexaResult vexaCompensateForDrift(Gan_Matrix33* homographies, unsigned fromIndex, unsigned toIndex,
                                  const Gan_Matrix33* driftHomography);
VexaResult vexaMotionHeuristicToMaxMotion(const Vexa::MotionHeuristic* motionHeuristic, VexaMaxMotion* maxMotion);
VexaResult vexaComputeOffsetHomography(const Gan_Camera* camera, const Gan_Vector2* corner0,
                                       const Gan_Vector2* corner1, const Gan_Vector2* corner2,
                                       const Gan_Vector2* corner3, Gan_Matrix33* homography, double offset,
                                       double aspect);
VexaResult vexaGPUPlatformsCount(std::size_t* count);
VexaResult vexaGPUPlatformInfo(std::size_t index, const VexaGPUPlatformRecord** record);
VexaResult vexaGPUDevicesCount(std::size_t* count);
VexaResult vexaGPUDeviceInfo(std::size_t index, const VexaGPUDeviceRecord** record);
VexaResult vexaEnableGPUDevice(std::size_t index);
VexaResult vexaDisableGPUDevice(std::size_t index);

}  // extern "C"

// ---------------------------------------------------------------------------------------------
// Class surface
// ---------------------------------------------------------------------------------------------
namespace Vexa {

// The calling thread's last error. One logger per thread, deleted with its text when the thread ends.
class ErrorLogger {
public:
    static ErrorLogger& instance();
    // Null when the text is empty; valid until the text next changes on this thread.
    const char* lastError() const;
    void setLastError(const String& text);

private:
    String m_lastError;
};

// What one track request brings besides its images: 17 temporary images and an optional reporter.
class TrackerSupport {
public:
    virtual Gan_Image** temporaryImages() = 0;
    virtual StatusReporter* statusReporter() = 0;
    virtual const StatusReporter* statusReporter() const = 0;
    virtual ~TrackerSupport() = default;
};

class Tracker {
public:
    virtual bool init(const Pools& pools) = 0;
    virtual double suggestPixelUsage(int32_t pixelCount) = 0;
    virtual bool trackUsingPlanarModel(const Gan_Image* inputImage, const Gan_Image* inputMask,
                                       const Gan_Image* outputImage, const Gan_Image* outputMask,
                                       const VexaTrackerParameters& parameters, TrackerSupport& support,
                                       Gan_Matrix33& homography, MotionHeuristic* motionHeuristic) = 0;
    virtual bool decomposeHomography(const Gan_Matrix33& homography, HomographyComponents& components,
                                     double angle) = 0;
    virtual bool getCamera(int32_t width, int32_t height, Gan_Camera& camera) = 0;
    virtual bool compensateForDrift(Gan_Matrix33* homographies, unsigned fromIndex, unsigned toIndex,
                                    const Gan_Matrix33& driftHomography) = 0;
    virtual ~Tracker() = default;

    // The one tracker of the process, made on first use.
    static Tracker* getInstance();
    static bool destroyInstance();

protected:
    static Tracker* s_instance;
};

class TrackerPrivate {
public:
    virtual bool enableGPUDevice(uint64_t deviceIdentifier) = 0;
    virtual void disableGPUDevice(uint64_t deviceIdentifier) = 0;
    virtual ~TrackerPrivate() = default;
};

// Homography from the image of a tracked planar layer to that of the parallel layer displaced by
// offset along the plane's normal; throws TrackerError.
bool computeOffsetHomography(const Gan_Camera* camera, const Gan_Vector2* p0, const Gan_Vector2* p1,
                             const Gan_Vector2* p2, const Gan_Vector2* p3, Gan_Matrix33* homography,
                             double offset, double aspect);

}  // namespace Vexa
