/*
 * Grades OpenCL devices for tracking and lists the ones a user may choose. A device is Supported,
 * Unsupported (it may run if the settings allow it) or Unusable (never offered). The list asks for
 * the verdict first and fetches the reason text only for unsupported devices it keeps.
 */
#include "GPU/TrackingChecker.h"

#include <QCoreApplication>

#include "support/Settings.h"
#include "support/SystemInfo.h"

namespace GPU {

namespace {

const char* const kCtx = "GPUDevice";

void setReason(QString* reason, const QString& text)
{
    if (reason) *reason = text;
}

}  // namespace

// The first failed test decides the verdict. A caller that wants a reason should pass an empty
// string, since the local memory text is written only into an empty one.
int32_t TrackingChecker::check(const DeviceInfo& device, QString* reason) const
{
    const double v = device.openCLVersion().number();
    constexpr double kMinimumVersion = 1.2;
    constexpr uint64_t kMinimumLocalMemory = 4096;
    constexpr size_t kMinimumWorkItems = 256;
    if (v < kMinimumVersion)
        setReason(reason, QCoreApplication::translate(kCtx, "OpenCL version must be >= %1").arg(kMinimumVersion));
    // The memory limit is strict: a device with exactly 4096 bytes is refused. A version that is
    // too low skips this block and ends as Unusable, with its reason already set.
    if (v >= kMinimumVersion && device.localMemSize() > kMinimumLocalMemory) {
        const QVector<size_t> sizes = device.workItemSizes();
        // Must come before the tests of sizes[0] and sizes[1], which would otherwise read past the
        // end.
        if (sizes.size() < 2) {
            setReason(reason,
                      QCoreApplication::translate(kCtx, "Wrong work items count: %1, expected >= 2").arg(sizes.size()));
            return Unusable;
        }
        if (sizes[0] < kMinimumWorkItems || sizes[1] < kMinimumWorkItems) {
            setReason(reason, QCoreApplication::translate(kCtx, "Two first work items sizes must be %1 or higher")
                                  .arg(kMinimumWorkItems));
            return Unsupported;
        }
        if (device.typeRank() == 1) {
            setReason(reason, QCoreApplication::translate(kCtx, "CPU devices are not supported"));
            return Unsupported;
        }
        if (device.vendorCode() == VendorNVIDIA) {
            setReason(reason, QCoreApplication::translate(kCtx, "Nvidia Open CL driver crashes during Tracking"));
            return Unsupported;
        }
        return Supported;
    }
    if (reason && reason->isEmpty()) {
        const auto [value, unit] = SystemInfo::formatMemory(kMinimumLocalMemory, 0);
        *reason = QCoreApplication::translate(kCtx, "Local memory size must be > %1%2").arg(value, unit);
    }
    return Unusable;
}

bool isDeviceAccepted(const AvailabilityChecker& checker, const DeviceInfo& device)
{
    const int32_t verdict = checker.check(device, nullptr);
    if (verdict == Supported) return true;
    return verdict == Unsupported && Vnt::Settings::allowUnsupportedGPUDevices();
}

QVector<DeviceEntry> listDevices(const AvailabilityChecker& checker, const DeviceRegistry& registry)
{
    const QVector<PlatformInfo> platforms = registry.platforms();
    QVector<DeviceEntry> entries;
    for (int i = 0; i < platforms.size(); ++i) {
        const QVector<DeviceInfo>& devices = platforms[i].devices();
        for (int j = 0; j < devices.size(); ++j) {
            const DeviceInfo& device = devices[j];
            if (!isDeviceAccepted(checker, device)) continue;
            DeviceEntry entry;
            entry.name = device.name().trimmed();
            // Both indices are positions in the registry's lists and not in entries, so they still
            // point to the right device after others were skipped.
            entry.platformIndex = i;
            entry.deviceIndex = j;
            // Only Supported and Unsupported devices get this far, so one flag is enough to tell
            // them apart.
            entry.unsupported = checker.check(device, nullptr) == Unsupported;
            if (entry.unsupported) checker.check(device, &entry.reason);
            entries.append(entry);
        }
    }
    return entries;
}

}  // namespace GPU
