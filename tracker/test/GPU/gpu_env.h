// What the GPU suite shares: a temporary HOME with its XDG folders, unsupported devices allowed (as
// the library frame allows them for its device list), one OpenCL context and one set of reduction
// programs per test binary, and small helpers.
#pragma once

#include <memory>
#include <string>

#include "GPU/Common/BufferUtils.h"
#include "GPU/Context.h"

namespace gputest {

const std::string& temporaryHome();
// A fresh empty folder below the temporary HOME.
std::string freshFolder(const std::string& name);
GPU::GPUContextPtr context();
GPU::BufferUtils& bufferUtils();
// Log lines written since the last call.
std::vector<std::string> takeLog();

}  // namespace gputest
