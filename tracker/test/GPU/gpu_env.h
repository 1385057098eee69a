// What the GPU suite shares, beside the temporary HOME of every tracker suite: unsupported devices
// allowed (as the library frame allows them for its device list, which is what admits PoCL's processor
// device), one OpenCL context and one set of reduction programs per test binary, and small helpers.
#pragma once

#include <string>
#include <vector>

#include "GPU/Common/BufferUtils.h"
#include "GPU/Common/CommonBackend.h"
#include "GPU/Context.h"
#include "GPU/Tracker/Tracker.h"

namespace gputest {

// Sets /AllowUnsupportedGPUDevices for the rest of the process; before any context of automatic choice.
void allowUnsupportedDevices();
// A fresh empty folder below the temporary HOME.
std::string freshFolder(const std::string& name);
GPU::GPUContextPtr context();
GPU::BufferUtils& bufferUtils();
// One backend (matte, image and buffer utilities, device image processing) per test binary.
GPU::CommonBackendCL& backend();
// One tracker per test binary (its programs built once), at frame size 0 x 0 with one level.
GPU::Tracker& tracker();
// Parameters of each motion model, written out independently of the engine's table.
size_t motionParameters(GPU::TrackModel model);
// Log lines written since the last call.
std::vector<std::string> takeLog();

}  // namespace gputest
