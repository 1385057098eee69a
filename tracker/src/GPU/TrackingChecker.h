// Whether an OpenCL device may run the GPU tracker: three verdicts with a reason for the user, the
// acceptance rule under /AllowUnsupportedGPUDevices, and the list of accepted devices of a registry.
#pragma once

#include <cstdint>

#include <QString>
#include <QVector>

#include "GPU/DeviceInfo.h"

namespace GPU {

enum Availability : int32_t { Unusable = 0, Unsupported = 1, Supported = 2 };

class AvailabilityChecker {
public:
    // reason may be null; when given, the failing rule writes its text there. Never throws.
    virtual int32_t check(const DeviceInfo& device, QString* reason) const = 0;
    virtual ~AvailabilityChecker() = default;
};

class TrackingChecker : public AvailabilityChecker {
public:
    int32_t check(const DeviceInfo& device, QString* reason) const override;
};

struct DeviceEntry {
    QString name;  // trimmed
    int32_t platformIndex = -1;
    int32_t deviceIndex = -1;
    bool unsupported = false;
    QString reason;  // only for unsupported devices
};

// Supported always; Unsupported too while /AllowUnsupportedGPUDevices is on (read on every call).
bool isDeviceAccepted(const AvailabilityChecker& checker, const DeviceInfo& device);
// The accepted devices of an already refreshed registry, in platform and device order.
QVector<DeviceEntry> listDevices(const AvailabilityChecker& checker, const DeviceRegistry& registry);

}  // namespace GPU
