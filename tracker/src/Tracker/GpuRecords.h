// The process-wide tables of GPU platform and device records behind the exported GPU queries. Built
// once, on the first query, from the GPU engine's device list (through the GPU seam) and
// kept unchanged until the process ends, so record and text addresses stay valid.
#pragma once

#include <vector>

#include <vexacore/vexacore.h>

namespace Vexa {

struct GpuRecordTables {
    std::vector<VexaGPUPlatformRecord> platforms;
    std::vector<VexaGPUDeviceRecord> devices;
};

// Builds the tables on the first call; an exception leaves them unbuilt, so the next call tries again.
const GpuRecordTables& gpuRecordTables();

// Record at index; std::out_of_range at or beyond the count.
const VexaGPUPlatformRecord& gpuPlatformRecord(std::size_t index);
const VexaGPUDeviceRecord& gpuDeviceRecord(std::size_t index);
// Platform index in the low 32 bits, device index in the high 32 bits.
uint64_t gpuDeviceIdentifier(const VexaGPUDeviceRecord& record);

}  // namespace Vexa
