// The OpenCL context of the engine: the chosen platform, the devices the context spans with one
// in-order queue each, and the current device with its queue. The platform and device come from the
// settings /GPUPlatformID and /GPUDeviceID, or from a ranking of the accepted devices when they ask for
// automatic choice (-1). A context is made complete or not at all.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <CL/cl.h>

#include <QString>

#include "GPU/DeviceInfo.h"

namespace GPU {

// Frees device memory when OpenCL reports it exhausted; bytes 0 means as much as it can.
class OutOfMemoryHandler {
public:
    virtual ~OutOfMemoryHandler() = default;
    virtual void freeMemory(int64_t bytes) = 0;
};
using OutOfMemoryHandlerPtr = std::shared_ptr<OutOfMemoryHandler>;

class Context {
public:
    using Devices = std::vector<cl_device_id>;

    // Mode 1 asks for a context shared with the current OpenGL context; any other mode makes a plain one.
    explicit Context(int mode, OutOfMemoryHandlerPtr memoryHandler = {});
    virtual ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void init(int platformIndex, int deviceIndex);
    void release();
    void setCurrentDevice(int index);

    cl_context context() const { return m_context; }
    cl_device_id device() const { return m_device; }
    cl_command_queue queue() const { return m_queue; }
    cl_platform_id platform() const { return m_platform; }
    Devices devices() const { return m_devices; }
    int deviceTypeRank() const { return m_deviceTypeRank; }
    const QString& deviceName() const { return m_deviceName; }
    bool isGLShared() const { return m_glShared; }
    int platformIndex() const { return m_platformIndex; }
    int deviceIndex() const { return m_deviceIndex; }
    const OutOfMemoryHandlerPtr& memoryHandler() const { return m_memoryHandler; }
    // Whether the current device's CL_DEVICE_EXTENSIONS contains the text (case-sensitive).
    virtual bool hasExtension(const QString& extension) const;

    // Candidate c beats the best b: a higher verdict always wins and a lower one never does; within one
    // verdict, a higher vendor code with no less memory, more memory of the same kind, or dedicated
    // memory over host-unified memory.
    static bool better(const DeviceInfo& c, int cVerdict, const DeviceInfo& b, int bVerdict);

private:
    cl_int createGLSharedContext(int platformIndex, int deviceIndex);
    cl_int createPlainContext(int platformIndex, int deviceIndex);
    void selectDevice();
    cl_int createContext();
    cl_int createQueues();

    int m_mode;
    cl_platform_id m_platform = nullptr;
    Devices m_devices;
    std::vector<cl_command_queue> m_queues;
    cl_context m_context = nullptr;
    cl_device_id m_device = nullptr;
    cl_command_queue m_queue = nullptr;
    OutOfMemoryHandlerPtr m_memoryHandler;
    int m_deviceTypeRank = 5;
    QString m_deviceName;
    bool m_glShared = false;
    int m_platformIndex = -1;
    int m_deviceIndex = -1;
};

using GPUContextPtr = std::shared_ptr<Context>;

}  // namespace GPU
