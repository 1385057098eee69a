/*
 * Turns raw OpenCL queries into plain records. The functions platformsIDs and devicesIDs ask for a
 * count, then fill an array, and throw rather than return an empty list. The info helpers throw
 * when a query fails, and the load methods of DeviceInfo and PlatformInfo use them to fill their
 * fields in sequence. DeviceRegistry::refresh builds the list of platforms with their devices from
 * these and is where the exceptions end: it reports them unless told to be silent and answers with
 * a bool.
 */
#include "GPU/DeviceInfo.h"

#include <exception>

#include <QRegExp>

#include "GPU/Exception.h"
#include "GPU/TrackingChecker.h"

namespace GPU {

namespace {

const char* const kCtx = "CLException";

// The title of the device enumeration's count and id failures, translated once.
const QString& devicesTitle()
{
    static const QString title = GPU_TR(kCtx,
                                        "Could not enumerate GPU devices. Please check your OS compatibility with "
                                        "OpenCL or try to update the video driver.");
    return title;
}

[[noreturn]] void infoFailed(const QString& function, int line, cl_int status)
{
    throw CLException(function, line, status, GPU_TR(kCtx, "Cannot get GPU information"),
                      QStringLiteral("Cannot get info"));
}

}  // namespace

const std::map<cl_device_type, int32_t> deviceTypeRank = {
    {CL_DEVICE_TYPE_GPU, 0},    {CL_DEVICE_TYPE_CPU, 1}, {CL_DEVICE_TYPE_ACCELERATOR, 2},
    {CL_DEVICE_TYPE_CUSTOM, 3}, {CL_DEVICE_TYPE_ALL, 4}, {CL_DEVICE_TYPE_DEFAULT, 5},
};

// The lookup needs the exact bit pattern. A device reporting GPU and DEFAULT together has 4 | 1 =
// 5, which is no key, and gets rank 4.
int32_t rankOfDeviceType(cl_device_type type)
{
    const auto it = deviceTypeRank.find(type);
    return it == deviceTypeRank.end() ? 4 : it->second;
}

// "OpenCL 1.2 extra" gives {1, 2}, as whatever follows the minor number is accepted. Text of
// another shape, such as "OpenCL C 1.2", gives a default-made version.
CLVersion parseCLVersion(const QString& text)
{
    static const QRegExp pattern(QStringLiteral("^OpenCL\\s(\\d+)\\.(\\d+).*$"), Qt::CaseSensitive);
    // Matching stores the captures in the object, so each call works on a copy and the shared
    // static pattern stays unchanged.
    QRegExp rx(pattern);
    if (!rx.exactMatch(text)) return {};
    bool okMajor = false, okMinor = false;
    const int major = rx.cap(1).toInt(&okMajor);
    const int minor = rx.cap(2).toInt(&okMinor);
    if (!okMajor || !okMinor) return {};  // digits beyond 32 bits are no version
    return {major, minor};
}

// The word must open the vendor text, in upper or lower case; found further in, it does not count.
// The first hit wins, and where one entry is a prefix of another both carry the same code, so
// their order does not matter. Context::better compares these codes as numbers.
int32_t vendorCodeOf(const QString& vendor)
{
    static const std::pair<const char*, int32_t> kWords[] = {
        {"NVIDIA", VendorNVIDIA}, {"AMD", VendorAMD},     {"Advanced Micro Devices", VendorAMD},
        {"Intel(R) Corporation", VendorIntel}, {"Intel", VendorIntel},
    };
    for (const auto& [word, code] : kWords)
        if (vendor.startsWith(QLatin1String(word), Qt::CaseInsensitive)) return code;
    return VendorOther;
}

PlatformsIDs platformsIDs()
{
    cl_uint count = 0;
    cl_int status = clGetPlatformIDs(0, nullptr, &count);
    // The loader reports CL_PLATFORM_NOT_FOUND_KHR (-1001) when it finds no vendor at all.
    if (status != CL_SUCCESS && status != -1001)
        throw CLException(GPU_FUNCTION, __LINE__, status,
                          GPU_TR(kCtx, "GPU tracking is not supported. Please check your OS compatibility with "
                                       "OpenCL or try to update the video driver."),
                          QStringLiteral("Cannot get platforms count"));
    // Reached by -1001 as well as by a count of 0, so the caller gets an Exception for both, and
    // the array below has at least one entry.
    if (status != CL_SUCCESS || count == 0)
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR(kCtx, "No GPU Platform is found"),
                        QStringLiteral("Platforms count is 0"), OperationError, QString());
    PlatformsIDs ids(count, nullptr);
    status = clGetPlatformIDs(count, ids.data(), nullptr);
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status,
                          GPU_TR(kCtx, "Could not enumerate GPU platforms. Please check your OS compatibility "
                                       "with OpenCL or try to update the video driver."),
                          QStringLiteral("Cannot get platform IDs"));
    return ids;
}

DevicesIDs devicesIDs(const cl_platform_id& platform)
{
    cl_uint count = 0;
    cl_int status = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, 0, nullptr, &count);
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, devicesTitle(), QStringLiteral("Cannot get devices count"));
    // A platform without devices normally answers CL_DEVICE_NOT_FOUND and has thrown above; this
    // covers a success with a count of 0.
    if (count == 0)
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR(kCtx, "No GPU Device is found"),
                        QStringLiteral("Devices count is 0"), OperationError, QString());
    DevicesIDs ids(count, nullptr);
    status = clGetDeviceIDs(platform, CL_DEVICE_TYPE_ALL, count, ids.data(), nullptr);
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, devicesTitle(), QStringLiteral("Cannot get devices IDs"));
    return ids;
}

namespace {

// Serves both getters, as they share a parameter order. A value that does not fit the 1024 bytes
// makes the query fail and so throws instead of being cut, which is why Context sizes its buffer
// first for extension lists.
template <typename Object, typename Param, typename Getter>
QString infoText(Object object, Param param, Getter getter)
{
    char buffer[1024] = {};
    const cl_int status = getter(object, param, sizeof buffer, buffer, nullptr);
    if (status != CL_SUCCESS) infoFailed(GPU_FUNCTION, __LINE__, status);
    return QString::fromUtf8(buffer, int(qstrnlen(buffer, sizeof buffer)));
}

}  // namespace

template <>
QString info<QString>(cl_platform_id platform, cl_platform_info param)
{
    return infoText(platform, param, clGetPlatformInfo);
}

template <>
QString info<QString>(cl_device_id device, cl_device_info param)
{
    return infoText(device, param, clGetDeviceInfo);
}

// T must have the width OpenCL writes for the property: a narrower one makes the query fail, and a
// wider one would be filled only in part.
template <typename T>
T info(cl_device_id device, cl_device_info param)
{
    T value{};
    const cl_int status = clGetDeviceInfo(device, param, sizeof value, &value, nullptr);
    if (status != CL_SUCCESS) infoFailed(GPU_FUNCTION, __LINE__, status);
    return value;
}

template cl_ulong info<cl_ulong>(cl_device_id, cl_device_info);
template cl_uint info<cl_uint>(cl_device_id, cl_device_info);

// The caller sizes the vector to the number of values beforehand, so load resizes it first; three
// dimensions ask for 3 * sizeof(size_t) bytes. An empty vector returns without a query.
void info(cl_device_id device, cl_device_info param, QVector<size_t>& sizes)
{
    if (sizes.isEmpty()) return;
    const cl_int status = clGetDeviceInfo(device, param, sizeof(size_t) * size_t(sizes.size()), sizes.data(), nullptr);
    if (status != CL_SUCCESS) infoFailed(GPU_FUNCTION, __LINE__, status);
}

DeviceInfo::DeviceInfo(cl_device_id id, bool load) : m_id(id)
{
    if (m_id && load) this->load();
}

// The first failing query throws and leaves the fields after it at their earlier values. Vendor
// code and parsed version are derived, so their source strings must be read before them.
void DeviceInfo::load()
{
    if (!m_id) return;
    m_name = info<QString>(m_id, CL_DEVICE_NAME);
    m_driverVersion = info<QString>(m_id, CL_DRIVER_VERSION);
    m_vendor = info<QString>(m_id, CL_DEVICE_VENDOR);
    m_globalMemSize = info<cl_ulong>(m_id, CL_DEVICE_GLOBAL_MEM_SIZE);
    m_localMemSize = info<cl_ulong>(m_id, CL_DEVICE_LOCAL_MEM_SIZE);
    m_maxComputeUnits = info<cl_uint>(m_id, CL_DEVICE_MAX_COMPUTE_UNITS);
    m_maxWorkGroupSize = info<size_t>(m_id, CL_DEVICE_MAX_WORK_GROUP_SIZE);
    const cl_uint dimensions = info<cl_uint>(m_id, CL_DEVICE_MAX_WORK_ITEM_DIMENSIONS);
    m_workItemSizes.resize(int(dimensions));
    info(m_id, CL_DEVICE_MAX_WORK_ITEM_SIZES, m_workItemSizes);
    m_maxClockFrequency = info<cl_uint>(m_id, CL_DEVICE_MAX_CLOCK_FREQUENCY);
    m_hostUnifiedMemory = info<cl_uint>(m_id, CL_DEVICE_HOST_UNIFIED_MEMORY) == 1;
    m_typeRank = rankOfDeviceType(info<cl_ulong>(m_id, CL_DEVICE_TYPE));
    m_vendorCode = vendorCodeOf(m_vendor);
    m_version = info<QString>(m_id, CL_DEVICE_VERSION);
    m_openCLVersion = parseCLVersion(m_version);
}

int32_t DeviceInfo::check(const AvailabilityChecker& checker, QString* reason) const
{
    return checker.check(*this, reason);
}

// Makes a record without a device, running the same vendor and version parsing as load. Driver
// version, compute units, work group limit and clock frequency keep their defaults, and load on
// the result returns at once because the id is null.
DeviceInfo DeviceInfo::make(const QString& name, const QString& vendor, const QString& version,
                            uint64_t localMemSize, const QVector<size_t>& workItemSizes, int32_t typeRank,
                            uint64_t globalMemSize, bool hostUnifiedMemory)
{
    DeviceInfo d(nullptr, false);
    d.m_name = name;
    d.m_vendor = vendor;
    d.m_vendorCode = vendorCodeOf(vendor);
    d.m_version = version;
    d.m_openCLVersion = parseCLVersion(version);
    d.m_localMemSize = localMemSize;
    d.m_workItemSizes = workItemSizes;
    d.m_typeRank = typeRank;
    d.m_globalMemSize = globalMemSize;
    d.m_hostUnifiedMemory = hostUnifiedMemory;
    return d;
}

PlatformInfo::PlatformInfo(cl_platform_id id, bool load) : m_id(id)
{
    if (m_id && load) this->load();
}

void PlatformInfo::load()
{
    if (!m_id) return;
    m_profile = info<QString>(m_id, CL_PLATFORM_PROFILE);
    m_version = info<QString>(m_id, CL_PLATFORM_VERSION);
    m_name = info<QString>(m_id, CL_PLATFORM_NAME);
    m_vendor = info<QString>(m_id, CL_PLATFORM_VENDOR);
    m_extensions = info<QString>(m_id, CL_PLATFORM_EXTENSIONS);
    // Appended in devicesIDs order, so a position here is also the index there. If one device
    // throws, those before it remain in the list.
    for (cl_device_id device : devicesIDs(m_id)) m_devices.append(DeviceInfo(device, true));
}

bool DeviceRegistry::refresh(bool silent)
{
    m_valid = false;
    try {
        const PlatformsIDs ids = platformsIDs();
        // Cleared only after the platforms were listed: if that throws, the previous entries stay,
        // with m_valid false.
        m_platforms.clear();
        m_platforms.reserve(int(ids.size()));
        for (cl_platform_id id : ids) {
            // A platform whose devices cannot be listed stays in the list without devices, so one broken
            // driver hides no other platform's devices and platform indices keep the loader's order.
            PlatformInfo platform(id, false);
            try {
                platform.load();
            } catch (const Exception& e) {
                if (!silent) reportException(e);
            }
            m_platforms.append(platform);
        }
        m_valid = true;
        return true;
    } catch (const Exception& e) {
        if (!silent) reportException(e);
    } catch (const std::exception& e) {
        if (!silent) {
            logMessage(QStringLiteral("Unexpected error:"));
            logMessage(QString::fromUtf8(e.what()));
        }
    } catch (...) {
        if (!silent) logMessage(QStringLiteral("Unknown exception."));
    }
    return false;
}

// Out-of-range indices, -1 included, give null. The pointer leads into the registry's lists, which
// the next refresh rebuilds, so it must not be kept across one.
const DeviceInfo* DeviceRegistry::device(int platformIndex, int deviceIndex) const
{
    if (platformIndex < 0 || platformIndex >= m_platforms.size()) return nullptr;
    const auto& devices = m_platforms[platformIndex].devices();
    if (deviceIndex < 0 || deviceIndex >= devices.size()) return nullptr;
    return &devices[deviceIndex];
}

}  // namespace GPU
