#include "gpu_env.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/Logger.h"
#include "support/Settings.h"

namespace gputest {

namespace {

std::string g_home;

class GpuEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vexacore-gpu-XXXXXX";
        std::vector<char> buffer(templ.begin(), templ.end());
        buffer.push_back('\0');
        const char* dir = mkdtemp(buffer.data());
        ASSERT_NE(dir, nullptr);
        g_home = dir;
        setenv("HOME", g_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (g_home + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (g_home + "/state").c_str(), 1);
        setenv("XDG_DATA_HOME", (g_home + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (g_home + "/cache").c_str(), 1);
        // PoCL keeps its own compiled kernels between processes; ctest sets this, a direct run may not.
        setenv("POCL_CACHE_DIR", DORVIX_BINARY_DIR "/pocl-cache", 0);
        Vnt::Settings::setAllowUnsupportedGPUDevices(true, true);
        Vnt::Logger::instance().setWriteToFile(false);
        Vnt::Logger::instance().setHoldInMemory(true);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(g_home, ec);
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new GpuEnvironment);

}  // namespace

const std::string& temporaryHome()
{
    return g_home;
}

std::string freshFolder(const std::string& name)
{
    static int serial = 0;
    const std::string path = g_home + "/" + name + "-" + std::to_string(++serial);
    std::filesystem::create_directories(path);
    return path;
}

GPU::GPUContextPtr context()
{
    static GPU::GPUContextPtr shared = std::make_shared<GPU::Context>(0);
    return shared;
}

GPU::BufferUtils& bufferUtils()
{
    static GPU::BufferUtils utils(context(), QStringLiteral(":/GPU/Common/CL"));
    return utils;
}

std::vector<std::string> takeLog()
{
    auto lines = Vnt::Logger::instance().heldMessages();
    Vnt::Logger::instance().clearHeldMessages();
    return lines;
}

}  // namespace gputest
