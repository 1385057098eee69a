// Discovery, acceptance and the exported GPU records, checked against clinfo on this machine.
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vexacore/vexacore.h>

#include "GPU/DeviceInfo.h"
#include "GPU/Program.h"
#include "GPU/TrackingChecker.h"
#include "gpu_env.h"
#include "support/Settings.h"

namespace {

// The values are keyed by OpenCL property name, such as CL_DEVICE_NAME, and stay text until a
// check converts them.
struct ClinfoDevice {
    std::string platform;
    std::map<std::string, std::string> values;
};

// Every device that clinfo lists, in its order, with the raw property texts.
std::vector<ClinfoDevice> clinfoDevices()
{
    std::vector<ClinfoDevice> devices;
    // popen succeeds once the shell starts, even when clinfo is not installed. The list then stays
    // empty, and the caller's first assertion reports it.
    FILE* pipe = popen("clinfo --raw 2>/dev/null", "r");
    if (!pipe) return devices;
    std::map<std::string, std::string> platformNames;
    // Maps "prefix/index" to a position in devices, so that all lines of a device reach one entry
    // while the order of first appearance is kept.
    std::map<std::string, size_t> indexOf;
    // Splits a line such as "[POCL/0] CL_DEVICE_NAME cpu" into POCL, 0, CL_DEVICE_NAME and cpu.
    // The lazy last group leaves trailing blanks and the newline from fgets out of the value,
    // which matters for the exact comparisons later.
    const std::regex line(R"(^\[([^/\]]+)/([^\]]+)\]\s+(CL_\w+)\s+(.*?)\s*$)");
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe)) {
        std::smatch m;
        // Needs a name of its own: the match results point into this string, so it has to live as
        // long as m is read.
        const std::string text(buffer);
        if (!std::regex_match(text, m, line)) continue;
        const std::string prefix = m[1], index = m[2], key = m[3], value = m[4];
        // A star in place of the index marks a property of the platform itself. The platform's
        // name has to be read before its first device, because the lookup below would otherwise
        // store an empty name.
        if (index == "*") {
            if (key == "CL_PLATFORM_NAME") platformNames[prefix] = value;
            continue;
        }
        const std::string id = prefix + "/" + index;
        if (!indexOf.count(id)) {
            // The size is taken before the push, so it is the position the new entry will get.
            indexOf[id] = devices.size();
            devices.push_back({platformNames[prefix], {}});
        }
        devices[indexOf[id]].values[key] = value;
    }
    pclose(pipe);
    return devices;
}

uint64_t number(const ClinfoDevice& d, const char* key)
{
    // Both steps throw, at() for a property clinfo did not print and stoull for text without a
    // leading number. A missing value thus fails the test and is not compared as zero.
    return std::stoull(d.values.at(key));
}

TEST(Discovery, RegistryAndExportedRecordsAgreeWithClinfo)
{
    const std::vector<ClinfoDevice> expected = clinfoDevices();
    ASSERT_FALSE(expected.empty()) << "clinfo lists no device";

    GPU::DeviceRegistry registry;
    ASSERT_TRUE(registry.refresh(false));
    // The registry's devices are flattened, platform by platform, so that one index i serves
    // clinfo's list, this list and the exported records. The pointers lead into the registry,
    // which must not be refreshed while they are in use.
    std::vector<const GPU::DeviceInfo*> found;
    std::vector<QString> platformOf;
    for (const auto& p : registry.platforms())
        for (const auto& d : p.devices()) {
            found.push_back(&d);
            platformOf.push_back(p.name());
        }
    // Stops the test on a mismatch, since the loop below subscripts found with clinfo's count.
    ASSERT_EQ(found.size(), expected.size());

    std::size_t count = 0;
    ASSERT_EQ(vexaGPUDevicesCount(&count), VEXA_SUCCESS);
    // Every device here is at least unsupported (PoCL's is a processor device), so all are listed.
    ASSERT_EQ(count, expected.size());

    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ClinfoDevice& c = expected[i];
        const GPU::DeviceInfo& d = *found[i];
        SCOPED_TRACE(c.values.at("CL_DEVICE_NAME"));
        EXPECT_EQ(platformOf[i].toStdString(), c.platform);
        EXPECT_EQ(d.name().toStdString(), c.values.at("CL_DEVICE_NAME"));
        EXPECT_EQ(d.vendor().toStdString(), c.values.at("CL_DEVICE_VENDOR"));
        EXPECT_EQ(d.driverVersion().toStdString(), c.values.at("CL_DRIVER_VERSION"));
        EXPECT_EQ(d.version().toStdString(), c.values.at("CL_DEVICE_VERSION"));
        EXPECT_EQ(d.globalMemSize(), number(c, "CL_DEVICE_GLOBAL_MEM_SIZE"));
        EXPECT_EQ(d.localMemSize(), number(c, "CL_DEVICE_LOCAL_MEM_SIZE"));
        EXPECT_EQ(d.maxComputeUnits(), number(c, "CL_DEVICE_MAX_COMPUTE_UNITS"));
        EXPECT_EQ(d.maxWorkGroupSize(), number(c, "CL_DEVICE_MAX_WORK_GROUP_SIZE"));
        EXPECT_EQ(d.maxClockFrequency(), number(c, "CL_DEVICE_MAX_CLOCK_FREQUENCY"));
        EXPECT_EQ(d.hostUnifiedMemory(), c.values.at("CL_DEVICE_HOST_UNIFIED_MEMORY") == "CL_TRUE");
        std::istringstream sizes(c.values.at("CL_DEVICE_MAX_WORK_ITEM_SIZES"));
        std::vector<size_t> items;
        // Reads blank-separated sizes until extraction fails at the end of the text, so the number
        // of dimensions comes from the text itself.
        for (size_t s; sizes >> s;) items.push_back(s);
        // Held in a local so that begin() and end() belong to the same container.
        const auto sizesFound = d.workItemSizes();
        EXPECT_EQ(std::vector<size_t>(sizesFound.begin(), sizesFound.end()), items);
        // A GPU has to rank 0 and a CPU 1. Any other type text is compared with the device's own
        // rank and so passes.
        EXPECT_EQ(d.typeRank(), c.values.at("CL_DEVICE_TYPE") == "CL_DEVICE_TYPE_GPU"   ? 0
                                : c.values.at("CL_DEVICE_TYPE") == "CL_DEVICE_TYPE_CPU" ? 1
                                                                                        : d.typeRank());
        std::smatch v;
        const std::string versionText = c.values.at("CL_DEVICE_VERSION");
        // Has to stop the test on failure, because v[1] and v[2] are converted next. The trailing
        // pattern admits the vendor's text after the version number.
        ASSERT_TRUE(std::regex_match(versionText, v, std::regex(R"(OpenCL (\d+)\.(\d+).*)")));
        EXPECT_EQ(d.openCLVersion().major, std::stoi(v[1]));
        EXPECT_EQ(d.openCLVersion().minor, std::stoi(v[2]));

        // The call sets this pointer to a record that the test reads but does not free.
        const VexaGPUDeviceRecord* rec = nullptr;
        ASSERT_EQ(vexaGPUDeviceInfo(i, &rec), VEXA_SUCCESS);
        EXPECT_STREQ(rec->name, c.values.at("CL_DEVICE_NAME").c_str());
        EXPECT_STREQ(rec->vendor, c.values.at("CL_DEVICE_VENDOR").c_str());
        EXPECT_STREQ(rec->version, c.values.at("CL_DEVICE_VERSION").c_str());
        EXPECT_STREQ(rec->driverVersion, c.values.at("CL_DRIVER_VERSION").c_str());
        EXPECT_EQ(rec->globalMemSize, number(c, "CL_DEVICE_GLOBAL_MEM_SIZE"));
        EXPECT_EQ(rec->localMemSize, number(c, "CL_DEVICE_LOCAL_MEM_SIZE"));
        EXPECT_EQ(rec->maxComputeUnits, number(c, "CL_DEVICE_MAX_COMPUTE_UNITS"));
        EXPECT_EQ(rec->maxWorkGroupSize, number(c, "CL_DEVICE_MAX_WORK_GROUP_SIZE"));
        EXPECT_EQ(rec->workItemDimensions, items.size());
        EXPECT_EQ(rec->maxClockFrequency, number(c, "CL_DEVICE_MAX_CLOCK_FREQUENCY"));
        // The exported availability must be the very verdict that the checker gives for the same
        // device.
        EXPECT_EQ(rec->availability, d.check(GPU::TrackingChecker(), nullptr));
        ASSERT_NE(rec->platform, nullptr);
        EXPECT_STREQ(rec->platform->name, c.platform.c_str());
    }

    // The platform records hold their devices in table order, and point back to them.
    std::size_t platforms = 0;
    ASSERT_EQ(vexaGPUPlatformsCount(&platforms), VEXA_SUCCESS);
    std::size_t listed = 0;
    for (std::size_t p = 0; p < platforms; ++p) {
        const VexaGPUPlatformRecord* rec = nullptr;
        ASSERT_EQ(vexaGPUPlatformInfo(p, &rec), VEXA_SUCCESS);
        // Goes through platformIndex and not p, so the exported list need not have the registry's
        // positions.
        EXPECT_EQ(QString::fromUtf8(rec->version), registry.platforms()[rec->platformIndex].version());
        // Compares addresses: each device must point back to this very record, not to an equal
        // copy.
        for (std::size_t j = 0; j < rec->deviceCount; ++j) EXPECT_EQ(rec->devices[j]->platform, rec);
        listed += rec->deviceCount;
    }
    // The devices held by the platform records must add up to the flat device count.
    EXPECT_EQ(listed, count);
    const VexaGPUPlatformRecord* past = nullptr;
    // An index equal to the count is the first invalid one, and it is reported as an error code
    // rather than an exception that reaches the caller.
    EXPECT_EQ(vexaGPUPlatformInfo(platforms, &past), VEXA_STANDARD_EXCEPTION);
    const VexaGPUDeviceRecord* pastDevice = nullptr;
    EXPECT_EQ(vexaGPUDeviceInfo(count, &pastDevice), VEXA_STANDARD_EXCEPTION);
}

TEST(Discovery, EnableAndDisableThroughTheExportedInterface)
{
    std::size_t count = 0;
    ASSERT_EQ(vexaGPUDevicesCount(&count), VEXA_SUCCESS);
    ASSERT_GT(count, 0u);
    EXPECT_EQ(vexaEnableGPUDevice(0), VEXA_SUCCESS);
    // The error text is read straight after the call it belongs to: null after a success, set
    // after the failure below.
    EXPECT_EQ(vexaLastError(), nullptr);
    EXPECT_EQ(vexaDisableGPUDevice(0), VEXA_SUCCESS);
    EXPECT_EQ(vexaEnableGPUDevice(count), VEXA_STANDARD_EXCEPTION);
    EXPECT_NE(vexaLastError(), nullptr);
    EXPECT_EQ(vexaDisableGPUDevice(count), VEXA_STANDARD_EXCEPTION);
    vexaReleaseTracker();
    // The tracker object's end leaves the kernel sources readable for the engine.
    QStringList names;
    // The ":/" prefix names a Qt resource built into the program, so this depends on the resources
    // still being registered after the release.
    EXPECT_FALSE(GPU::loadCLProgram(QStringLiteral(":/GPU/Common/CL"), QStringLiteral("CLType.cl"), names).isEmpty());
}

TEST(Discovery, VendorsVersionsAndTypes)
{
    // The name must stand at the start, in any letter case: "nvidia" is recognised, while "The
    // NVIDIA people" and "AuthenticAMD" fall to VendorOther.
    const std::pair<const char*, int> vendors[] = {
        {"NVIDIA Corporation", GPU::VendorNVIDIA}, {"nvidia", GPU::VendorNVIDIA},
        {"Advanced Micro Devices, Inc.", GPU::VendorAMD}, {"AMD", GPU::VendorAMD},
        {"Intel(R) Corporation", GPU::VendorIntel}, {"Intel Inc.", GPU::VendorIntel},
        {"Apple", GPU::VendorOther}, {"The NVIDIA people", GPU::VendorOther}, {"AuthenticAMD", GPU::VendorOther},
    };
    for (const auto& [text, code] : vendors) EXPECT_EQ(GPU::vendorCodeOf(QString::fromLatin1(text)), code) << text;

    struct Version {
        const char* text;
        int major, minor;
        double number;
    };
    // number() adds a tenth of the minor version to the major, so 1.10 becomes 1 + 10 / 10 = 2.0.
    // Text that does not parse, a lower-case prefix and a major version too large for an int all
    // give 0.0, which is below any minimum version.
    const Version versions[] = {
        {"OpenCL 1.2 (build text)", 1, 2, 1.2}, {"OpenCL 2.0", 2, 0, 2.0}, {"OpenCL x.y", 0, 0, 0.0},
        {"", 0, 0, 0.0}, {"OpenCL 1.10 x", 1, 10, 2.0}, {"opencl 1.2", 0, 0, 0.0},
        {"OpenCL 99999999999.1", 0, 0, 0.0},
    };
    for (const Version& v : versions) {
        const GPU::CLVersion parsed = GPU::parseCLVersion(QString::fromLatin1(v.text));
        EXPECT_EQ(parsed.major, v.major) << v.text;
        EXPECT_EQ(parsed.minor, v.minor) << v.text;
        EXPECT_DOUBLE_EQ(parsed.number(), v.number) << v.text;
    }
    EXPECT_EQ(GPU::rankOfDeviceType(CL_DEVICE_TYPE_GPU), 0);
    EXPECT_EQ(GPU::rankOfDeviceType(CL_DEVICE_TYPE_CPU), 1);
    // The rank goes by the whole bit field, so a GPU that also carries the default bit ranks 4 and
    // not 0.
    EXPECT_EQ(GPU::rankOfDeviceType(CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_DEFAULT), 4);

    // With no device behind it, the object must still answer, with rank 5, version 0.0 and no work
    // item dimensions.
    const GPU::DeviceInfo empty(nullptr, true);
    EXPECT_TRUE(empty.hostUnifiedMemory());
    EXPECT_EQ(empty.typeRank(), 5);
    EXPECT_EQ(empty.vendorCode(), 0);
    EXPECT_EQ(empty.openCLVersion(), (GPU::CLVersion{0, 0}));
    EXPECT_EQ(empty.workItemDimensions(), 0);

    GPU::DeviceRegistry registry;
    ASSERT_TRUE(registry.refresh(true));
    EXPECT_NE(registry.device(0, 0), nullptr);
    EXPECT_EQ(registry.device(-1, 0), nullptr);
    EXPECT_EQ(registry.device(0, -1), nullptr);
    // Both indices are tried one past the end as well as at -1, and each must give null instead of
    // an out-of-range access.
    EXPECT_EQ(registry.device(registry.platforms().size(), 0), nullptr);
    EXPECT_EQ(registry.device(0, registry.platforms()[0].devices().size()), nullptr);
}

TEST(Acceptance, VerdictsAndReasons)
{
    using GPU::DeviceInfo;
    const QVector<size_t> wide{1024, 1024, 64};
    struct Case {
        DeviceInfo device;
        int verdict;
        const char* reason;
    };
    // Version, local memory and the number of dimensions decide Unusable; work item sizes,
    // processor type and the NVIDIA vendor decide Unsupported. Limits are tried on both sides:
    // 4096 bytes of local memory fail and 4097 pass, a size of 128 fails and 256 passes. The third
    // size may be 1. The last argument is the type rank, 1 for a processor.
    const Case cases[] = {
        {DeviceInfo::make("a", "AMD", "OpenCL 1.1", 65536, wide, 0), GPU::Unusable, "OpenCL version must be >= 1.2"},
        {DeviceInfo::make("a", "AMD", "garbage", 65536, wide, 0), GPU::Unusable, "OpenCL version must be >= 1.2"},
        {DeviceInfo::make("a", "AMD", "OpenCL 1.2", 4096, wide, 0), GPU::Unusable, "Local memory size must be > 4.0KiB"},
        {DeviceInfo::make("a", "AMD", "OpenCL 1.2", 4097, {1024}, 0), GPU::Unusable,
         "Wrong work items count: 1, expected >= 2"},
        {DeviceInfo::make("a", "AMD", "OpenCL 1.2", 4097, {1024, 128, 64}, 0), GPU::Unsupported,
         "Two first work items sizes must be 256 or higher"},
        {DeviceInfo::make("a", "AMD", "OpenCL 1.2", 4097, {256, 256, 1}, 0), GPU::Supported, ""},
        {DeviceInfo::make("a", "Intel", "OpenCL 2.0", 32768, wide, 1), GPU::Unsupported, "CPU devices are not supported"},
        {DeviceInfo::make("a", "NVIDIA Corporation", "OpenCL 3.0", 49152, wide, 0), GPU::Unsupported,
         "Nvidia Open CL driver crashes during Tracking"},
        {DeviceInfo::make("a", "Intel", "OpenCL 3.0", 65536, wide, 0), GPU::Supported, ""},
    };
    const GPU::TrackingChecker checker;
    for (const Case& c : cases) {
        // Declared anew for each row, because a supported verdict does not clear it and an older
        // reason would spoil the rows that expect an empty one.
        QString reason;
        EXPECT_EQ(c.device.check(checker, &reason), c.verdict) << c.reason;
        EXPECT_EQ(reason.toStdString(), c.reason);
        EXPECT_EQ(checker.check(c.device, nullptr), c.verdict);  // no reason pointer is fine
    }
    // A supported verdict leaves a given reason as it was.
    QString kept = QStringLiteral("kept");
    // Rows are picked by position from here on: 5 is the supported device with sizes 256, 6 the
    // processor, 0 the unusable one. Rows added above them shift these numbers.
    EXPECT_EQ(cases[5].device.check(checker, &kept), GPU::Supported);
    EXPECT_EQ(kept, QStringLiteral("kept"));

    Vnt::Settings::setAllowUnsupportedGPUDevices(false, true);
    EXPECT_TRUE(GPU::isDeviceAccepted(checker, cases[5].device));
    EXPECT_FALSE(GPU::isDeviceAccepted(checker, cases[6].device));
    Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
    EXPECT_TRUE(GPU::isDeviceAccepted(checker, cases[6].device));
    // The setting admits unsupported devices but never unusable ones.
    EXPECT_FALSE(GPU::isDeviceAccepted(checker, cases[0].device));
}

TEST(Acceptance, ListedDevicesFollowTheSetting)
{
    GPU::DeviceRegistry registry;
    ASSERT_TRUE(registry.refresh(true));
    const GPU::TrackingChecker checker;
    // Unusable devices go into neither count, as they must be missing from both lists below.
    int unsupported = 0, supported = 0;
    for (const auto& p : registry.platforms())
        for (const auto& d : p.devices()) {
            const int verdict = d.check(checker, nullptr);
            unsupported += verdict == GPU::Unsupported;
            supported += verdict == GPU::Supported;
        }

    Vnt::Settings::setAllowUnsupportedGPUDevices(false, true);
    const auto strict = GPU::listDevices(checker, registry);
    // Zero is a valid result on a machine whose one device is a processor; the loop below then has
    // nothing to check.
    EXPECT_EQ(strict.size(), supported);
    for (const auto& e : strict) {
        EXPECT_FALSE(e.unsupported);
        EXPECT_TRUE(e.reason.isEmpty());
    }
    Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
    const auto all = GPU::listDevices(checker, registry);
    EXPECT_EQ(all.size(), supported + unsupported);
    for (const auto& e : all) {
        // An entry keeps the device's place in the registry, not its place in the filtered list,
        // so it is looked up by its own two indices.
        const GPU::DeviceInfo* d = registry.device(e.platformIndex, e.deviceIndex);
        ASSERT_NE(d, nullptr);
        // Drivers may pad the device name with blanks; the list shows it trimmed while DeviceInfo
        // keeps it as read.
        EXPECT_EQ(e.name, d->name().trimmed());
        if (e.unsupported) {
            EXPECT_FALSE(e.reason.isEmpty());
        }
    }
}

}  // namespace
