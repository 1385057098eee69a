/*
 * Builds the suite's shared objects on first use and hands out the same ones afterwards, so a test
 * binary pays once for the context and the kernel programs. An environment registered during
 * static initialisation sends log lines to memory, where takeLog fetches and then clears them.
 * Buffer utilities, backend and tracker go through context(), which allows unsupported devices
 * before it creates the context.
 */
#include "gpu_env.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/Logger.h"
#include "support/Settings.h"
#include "testing/temp_home.h"

namespace gputest {

namespace {

class GpuEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // PoCL keeps its own compiled kernels between processes; ctest sets this, a direct run may not.
        setenv("POCL_CACHE_DIR", DORVIX_BINARY_DIR "/pocl-cache", 0);
        Vnt::Logger::instance().setWriteToFile(false);
        Vnt::Logger::instance().setHoldInMemory(true);
    }
};

// GoogleTest takes ownership of the environment, so nothing here deletes it. Registration has to
// happen before the tests run, which initialisation at namespace scope ensures.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GpuEnvironment);

}  // namespace

void allowUnsupportedDevices()
{
    Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
}

std::string freshFolder(const std::string& name)
{
    // The counter is shared by all names, so two requests for "x" give, say, x-1 and x-2.
    static int serial = 0;
    const std::string path = vexatest::temporaryHome() + "/" + name + "-" + std::to_string(++serial);
    std::filesystem::create_directories(path);
    return path;
}

GPU::GPUContextPtr context()
{
    static GPU::GPUContextPtr shared = [] {
        allowUnsupportedDevices();
        return std::make_shared<GPU::Context>(0);
    }();
    return shared;
}

GPU::BufferUtils& bufferUtils()
{
    static GPU::BufferUtils utils(context(), QStringLiteral(":/GPU/Common/CL"));
    return utils;
}

GPU::CommonBackendCL& backend()
{
    static GPU::CommonBackendCL shared(context());
    return shared;
}

GPU::Tracker& tracker()
{
    // The tracker is never deleted. If construction throws, the static stays uninitialised and the
    // next call tries again.
    static GPU::Tracker* shared = [] {
        context();  // unsupported devices allowed first
        try {
            return new GPU::Tracker(QStringLiteral(":/GPU/Tracker/CL"), 0, 0, 0, 1, 0, 1);
        } catch (const GPU::Exception& e) {
            // The build log says which source failed.
            ADD_FAILURE() << e.gpuDescription().toStdString();
            throw;
        }
    }();
    return *shared;
}

std::vector<std::string> takeLog()
{
    auto lines = Vnt::Logger::instance().heldMessages();
    Vnt::Logger::instance().clearHeldMessages();
    return lines;
}

size_t motionParameters(GPU::TrackModel m)
{
    switch (m) {
    case GPU::TrackAffine: return 6;
    case GPU::TrackProjective: return 9;
    case GPU::TrackTranslation: return 2;
    case GPU::TrackTransRotScale: return 4;
    case GPU::TrackTransScale: return 3;
    }
    return 0;
}

}  // namespace gputest
