// The engine's view of the OpenCL installation: platform and device ids, plain value records of their
// properties, and a refreshable registry of them. Ids are plain handles: nothing retains or releases them.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <CL/cl.h>

#include <QString>
#include <QVector>

namespace GPU {

using PlatformsIDs = std::vector<cl_platform_id>;
using DevicesIDs = std::vector<cl_device_id>;

enum VendorCode : int32_t { VendorOther = 0, VendorIntel = 1, VendorAMD = 2, VendorNVIDIA = 3 };

struct CLVersion {
    int32_t major = 0;
    int32_t minor = 0;
    // major + minor / 10: (1, 10) is 2.0.
    double number() const { return major + minor / 10.0; }
    bool operator==(const CLVersion& o) const { return major == o.major && minor == o.minor; }
};

// "^OpenCL\s(\d+)\.(\d+).*$", case significant; (0, 0) when the text does not match.
CLVersion parseCLVersion(const QString& text);
// First matching prefix, case ignored: NVIDIA, AMD, Advanced Micro Devices, Intel(R) Corporation, Intel.
int32_t vendorCodeOf(const QString& vendor);

// Rank of a whole CL_DEVICE_TYPE value: GPU 0, CPU 1, accelerator 2, custom 3, all 4, default 5.
extern const std::map<cl_device_type, int32_t> deviceTypeRank;
// The rank of a type value; 4 for one that is not a key (two type bits at once included).
int32_t rankOfDeviceType(cl_device_type type);

// Every platform, in the loader's order; throws when there is none or the loader fails.
PlatformsIDs platformsIDs();
// Every device of the platform, of any type; throws when there is none or the query fails.
DevicesIDs devicesIDs(const cl_platform_id& platform);

// Property queries; each calls the getter once with a fixed buffer and throws on a non-zero status.
// T is QString (the text up to its first NUL, from a 1024-byte buffer), cl_ulong, cl_uint or size_t.
template <typename T>
T info(cl_platform_id platform, cl_platform_info param);
template <typename T>
T info(cl_device_id device, cl_device_info param);
template <>
QString info<QString>(cl_platform_id platform, cl_platform_info param);
template <>
QString info<QString>(cl_device_id device, cl_device_info param);
// The container form: fills sizes in place, as many entries as it already holds.
void info(cl_device_id device, cl_device_info param, QVector<size_t>& sizes);

class AvailabilityChecker;

class DeviceInfo {
public:
    explicit DeviceInfo(cl_device_id id = nullptr, bool load = true);
    void load();

    cl_device_id id() const { return m_id; }
    const QString& name() const { return m_name; }
    const QString& driverVersion() const { return m_driverVersion; }
    const QString& vendor() const { return m_vendor; }
    uint64_t globalMemSize() const { return m_globalMemSize; }
    uint64_t localMemSize() const { return m_localMemSize; }
    uint32_t maxComputeUnits() const { return m_maxComputeUnits; }
    size_t maxWorkGroupSize() const { return m_maxWorkGroupSize; }
    int workItemDimensions() const { return m_workItemSizes.size(); }
    QVector<size_t> workItemSizes() const { return m_workItemSizes; }
    uint32_t maxClockFrequency() const { return m_maxClockFrequency; }
    bool hostUnifiedMemory() const { return m_hostUnifiedMemory; }
    int32_t typeRank() const { return m_typeRank; }
    int32_t vendorCode() const { return m_vendorCode; }
    const QString& version() const { return m_version; }
    CLVersion openCLVersion() const { return m_openCLVersion; }

    int32_t check(const AvailabilityChecker& checker, QString* reason) const;

    // For tests of the rules that judge records: a record with the given fields and no device.
    static DeviceInfo make(const QString& name, const QString& vendor, const QString& version,
                           uint64_t localMemSize, const QVector<size_t>& workItemSizes, int32_t typeRank,
                           uint64_t globalMemSize = 0, bool hostUnifiedMemory = true);

private:
    cl_device_id m_id;
    QString m_name, m_driverVersion, m_vendor;
    uint64_t m_globalMemSize = 0, m_localMemSize = 0;
    uint32_t m_maxComputeUnits = 0;
    size_t m_maxWorkGroupSize = 0;
    QVector<size_t> m_workItemSizes;
    uint32_t m_maxClockFrequency = 0;
    bool m_hostUnifiedMemory = true;
    int32_t m_typeRank = 5;
    int32_t m_vendorCode = VendorOther;
    QString m_version;
    CLVersion m_openCLVersion;
};

class PlatformInfo {
public:
    explicit PlatformInfo(cl_platform_id id = nullptr, bool load = true);
    void load();

    cl_platform_id id() const { return m_id; }
    const QString& profile() const { return m_profile; }
    const QString& version() const { return m_version; }
    const QString& name() const { return m_name; }
    const QString& vendor() const { return m_vendor; }
    const QString& extensions() const { return m_extensions; }
    const QVector<DeviceInfo>& devices() const { return m_devices; }

private:
    cl_platform_id m_id;
    QString m_profile, m_version, m_name, m_vendor, m_extensions;
    QVector<DeviceInfo> m_devices;
};

class DeviceRegistry {
public:
    // Re-enumerates; the new valid flag. Never throws: failures are logged unless silent. A platform
    // whose properties or devices cannot be read is kept with what was read, without devices.
    bool refresh(bool silent);
    const QVector<PlatformInfo>& platforms() const { return m_platforms; }
    bool valid() const { return m_valid; }
    // Null when either index is negative or past the end of its list.
    const DeviceInfo* device(int platformIndex, int deviceIndex) const;

private:
    QVector<PlatformInfo> m_platforms;
    bool m_valid = false;
};

}  // namespace GPU
