/*
 * Builds the OpenCL context in stages and tears it down again. The constructor hands the
 * configured indices to init, which in mode 1 first tries an OpenGL-shared context on one device
 * and otherwise builds a plain one over a platform's devices, ranking candidates when the platform
 * index is out of range. Both paths create the context, then queues in a vector parallel to the
 * device list; setCurrentDevice finally picks one entry of each. The release method undoes
 * whatever part of this exists, so it serves failed attempts as well as destruction.
 */
#include "GPU/Context.h"

#include "GPU/Exception.h"
#include "GPU/TrackingChecker.h"
#include "support/Settings.h"

namespace GPU {

namespace {

const char* const kCtx = "Context";
constexpr const char* kGLSharingExtension = "cl_APPLE_gl_sharing";

void verbose(const QString& text)
{
    if (Vnt::Settings::verboseLogging()) logMessage(text);
}

// The share group of the calling thread's current OpenGL context, for cl_APPLE_gl_sharing. This platform
// has no OpenGL-OpenCL sharing, so there is none to give.
void* currentGLShareGroup()
{
    return nullptr;
}

// Extension lists of real drivers run past the fixed buffer of the record queries: size first.
QString deviceExtensions(cl_device_id device)
{
    size_t size = 0;
    if (clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, 0, nullptr, &size) != CL_SUCCESS || size == 0) return {};
    QByteArray text(int(size), '\0');
    if (clGetDeviceInfo(device, CL_DEVICE_EXTENSIONS, size, text.data(), nullptr) != CL_SUCCESS) return {};
    return QString::fromUtf8(text.constData(), int(qstrnlen(text.constData(), size)));
}

}  // namespace

Context::Context(int mode, OutOfMemoryHandlerPtr memoryHandler) : m_mode(mode), m_memoryHandler(std::move(memoryHandler))
{
    try {
        init(Vnt::Settings::gpuPlatformID(), Vnt::Settings::gpuDeviceID());
    } catch (...) {
        // The destructor will not run for a context that was never made: drop what init created.
        release();
        throw;
    }
}

Context::~Context()
{
    release();
}

// A shared attempt that returns an error status is not final, as the plain path then takes over.
// On the plain path a context failure throws from createPlainContext, while a queue failure comes
// back as a status and is thrown here.
void Context::init(int platformIndex, int deviceIndex)
{
    // Called for its exception: without a platform, init ends here before a member is changed.
    platformsIDs();
    m_platformIndex = platformIndex;
    m_deviceIndex = deviceIndex;
    cl_int status = -59;
    if (m_mode == 1) status = createGLSharedContext(platformIndex, deviceIndex);
    if (status != CL_SUCCESS) {
        status = createPlainContext(platformIndex, deviceIndex);
        if (status != CL_SUCCESS)
            throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR(kCtx, "Unable to create OpenCL context"),
                              QStringLiteral("Unable to create OpenCL context"));
    }
    // The member is used rather than the argument because the paths may renumber it: asking for
    // device 2 gives index 0 after a shared context, whose list holds that device alone, and
    // automatic choice stores the index it found.
    setCurrentDevice(m_deviceIndex);
}

cl_int Context::createGLSharedContext(int platformIndex, int deviceIndex)
{
    m_platformIndex = platformIndex;
    m_deviceIndex = deviceIndex;
    cl_int status = CL_INVALID_OPERATION;
    const PlatformsIDs platforms = platformsIDs();
    if (platformIndex < 0 || platformIndex >= int(platforms.size())) return status;
    const cl_platform_id platform = platforms[size_t(platformIndex)];
    const DevicesIDs devices = devicesIDs(platform);
    if (deviceIndex < 0 || deviceIndex >= int(devices.size())) return status;

    m_devices = {devices[size_t(deviceIndex)]};
    m_deviceIndex = 0;
    const DeviceInfo info(m_devices[0], true);
    const QString extensions = deviceExtensions(m_devices[0]);
    if (extensions.contains(QLatin1String(kGLSharingExtension))) {
        void* shareGroup = currentGLShareGroup();
        // Without a share group, status keeps CL_INVALID_OPERATION from above, so the cleanup
        // below runs and init falls back to a plain context.
        if (shareGroup) {
            const cl_context_properties properties[] = {
                0x10000000, reinterpret_cast<cl_context_properties>(shareGroup),
                CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(platform), 0};
            m_context = clCreateContext(properties, 1, m_devices.data(), nullptr, nullptr, &status);
            m_glShared = status == CL_SUCCESS;
        }
        if (!m_glShared)
            verbose(QStringLiteral("OpenCL-OpenGL interoperability is unavailable for device '%2'. Error code: %1")
                        .arg(status)
                        .arg(info.name()));
    } else {
        verbose(QStringLiteral("OpenCL-OpenGL interoperability is unavailable due to lack of '%1' extension for "
                               "device '%2'")
                    .arg(QLatin1String(kGLSharingExtension), info.name()));
    }
    if (m_glShared) verbose(QStringLiteral("Context with OpenCL-OpenGL interoperability is created for device '%1'").arg(info.name()));
    if (status != CL_SUCCESS) {
        release();
        m_devices.clear();
        m_platform = nullptr;
        m_deviceIndex = -1;
        return status;
    }
    m_platform = platform;
    status = createQueues();
    if (status != CL_SUCCESS) {
        verbose(QStringLiteral("Failed to create command queue for device '%2'. Error code: %1").arg(status).arg(info.name()));
        release();
        m_devices.clear();
        m_platform = nullptr;
        m_deviceIndex = -1;
        m_glShared = false;
    }
    return status;
}

cl_int Context::createPlainContext(int platformIndex, int deviceIndex)
{
    m_platformIndex = platformIndex;
    m_deviceIndex = deviceIndex;
    const PlatformsIDs platforms = platformsIDs();
    // The platform index alone decides between configured and automatic choice: -1, or 2 on a
    // machine with two platforms, goes to selectDevice. The device index is checked later, by
    // setCurrentDevice.
    if (platformIndex >= 0 && platformIndex < int(platforms.size())) {
        m_platform = platforms[size_t(platformIndex)];
        m_devices = devicesIDs(m_platform);
    } else {
        selectDevice();
    }
    const cl_int status = createContext();
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR(kCtx, "Initialization failed"),
                          QStringLiteral("Cannot create OpenCL context"));
    return createQueues();
}

// Within one verdict any passing test is enough, and the last one ignores size: with equal vendor
// codes, a dedicated device of 2 GB beats a host-unified one of 16 GB, since the memory test
// before it needs both to be of one kind. Two equal devices give false, so the one found first
// stays.
bool Context::better(const DeviceInfo& c, int cVerdict, const DeviceInfo& b, int bVerdict)
{
    if (cVerdict != bVerdict) return cVerdict > bVerdict;
    if (c.vendorCode() > b.vendorCode() && c.globalMemSize() >= b.globalMemSize()) return true;
    if (c.hostUnifiedMemory() == b.hostUnifiedMemory() && c.globalMemSize() > b.globalMemSize()) return true;
    return !c.hostUnifiedMemory() && b.hostUnifiedMemory();
}

void Context::selectDevice()
{
    DeviceRegistry registry;
    registry.refresh(false);
    const TrackingChecker checker;
    // The search starts from an empty record with its own verdict, so a candidate must beat that
    // as well as pass isDeviceAccepted; if none does, chosen stays -1 and the method throws.
    DeviceInfo best(nullptr, false);
    int bestVerdict = best.check(checker, nullptr);
    int chosen = -1;
    const QVector<PlatformInfo>& platforms = registry.platforms();
    for (int i = 0; i < platforms.size(); ++i) {
        const QVector<DeviceInfo>& devices = platforms[i].devices();
        for (int j = 0; j < devices.size(); ++j) {
            const DeviceInfo& candidate = devices[j];
            if (!isDeviceAccepted(checker, candidate)) continue;
            const int verdict = candidate.check(checker, nullptr);
            if (!better(candidate, verdict, best, bestVerdict)) continue;
            best = candidate;
            bestVerdict = verdict;
            m_platform = platforms[i].id();
            m_platformIndex = i;
            chosen = j;
        }
    }
    if (chosen < 0)
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR(kCtx, "Could not select GPU device automatically."),
                        QStringLiteral("Automatic device selection failed."), OperationError, QString());
    // The chosen index was found in the registry's list but is used with this fresh one. They
    // agree because PlatformInfo::load appends devices in the order devicesIDs returns them.
    m_devices = devicesIDs(m_platform);
    logMessage(QStringLiteral("**************** GPU Information ****************") +
               QStringLiteral("\nOpenCL device selected:") + QStringLiteral("\n\tName: ") + best.name() +
               QStringLiteral("\n\tVendor: ") + best.vendor() + QStringLiteral("\n") + QString(49, QLatin1Char('*')));
    m_deviceIndex = chosen;
}

cl_int Context::createContext()
{
    cl_int status = CL_INVALID_OPERATION;
    m_context = clCreateContext(nullptr, cl_uint(m_devices.size()), m_devices.data(), nullptr, nullptr, &status);
    return status;
}

cl_int Context::createQueues()
{
    // Null entries come first, so that after a failure part-way release can tell the queues that
    // exist from those not made.
    m_queues.assign(m_devices.size(), nullptr);
    for (size_t i = 0; i < m_devices.size(); ++i) {
        cl_int status = CL_SUCCESS;
        m_queues[i] = clCreateCommandQueue(m_context, m_devices[i], 0, &status);
        if (status != CL_SUCCESS) return status;
    }
    return CL_SUCCESS;
}

// The index is checked before a member changes, so a bad one leaves the current device as it was.
// A failing device query throws later, when m_device and m_queue already refer to the new device.
void Context::setCurrentDevice(int index)
{
    if (index < 0 || index >= int(m_devices.size()))
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR(kCtx, "Initialization failed"),
                        QStringLiteral("Cannot set selected device as current"), OperationError, QString());
    m_device = m_devices[size_t(index)];
    m_queue = m_queues[size_t(index)];
    const DeviceInfo info(m_device, true);
    m_deviceTypeRank = info.typeRank();
    m_deviceName = info.name();
}

// Queues go before the context they belong to. Failures are handed to reportException instead of
// being thrown here, because the destructor and the constructor's catch block both run this.
void Context::release()
{
    // Handles are cleared as they go, so a second release does nothing.
    for (cl_command_queue& queue : m_queues) {
        if (!queue) continue;
        const cl_int status = clReleaseCommandQueue(queue);
        if (status != CL_SUCCESS)
            reportException(CLException(GPU_FUNCTION, __LINE__, status, GPU_TR(kCtx, "Cleaning failed"),
                                        QStringLiteral("Releasing OpenCL command queue failed")));
        queue = nullptr;
    }
    m_queue = nullptr;
    if (m_context) {
        const cl_int status = clReleaseContext(m_context);
        if (status != CL_SUCCESS)
            reportException(CLException(GPU_FUNCTION, __LINE__, status, GPU_TR(kCtx, "Cleaning failed"),
                                        QStringLiteral("Releasing OpenCL context failed")));
        m_context = nullptr;
    }
}

// A failed query counts as an empty list. The test is for a substring: asking for cl_khr_fp
// succeeds on a device that lists cl_khr_fp64.
bool Context::hasExtension(const QString& extension) const
{
    return deviceExtensions(m_device).contains(extension, Qt::CaseSensitive);
}

}  // namespace GPU
