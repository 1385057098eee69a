// A machine where the OpenCL loader finds no platform: the engine's answers, run in a child process of
// this binary whose loader is pointed at an empty vendor folder.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vexacore/vexacore.h>

#include "GPU/Context.h"
#include "GPU/DeviceInfo.h"
#include "GPU/Exception.h"
#include "gpu_env.h"

// Two parent tests start this same binary again with changed OpenCL variables and expect it to
// exit with 0. The variables must be set before the child first uses OpenCL, hence a new process.
// A marker variable tells the child's tests that they run in the prepared environment; without it
// they skip, so an ordinary run of the whole binary does not fail on them.
extern char** environ;

namespace {

bool inChild()
{
    const char* marker = std::getenv("VEXACORE_GPU_NO_PLATFORM_CHILD");
    // An empty marker counts as unset.
    return marker && *marker;
}

// Runs the tests of filter in a child process of this binary with the given variables added.
void runChild(const std::string& filter, std::vector<std::string> variables)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.insert(env.end(), variables.begin(), variables.end());
    env.push_back("VEXACORE_GPU_NO_PLATFORM_CHILD=1");
    // Pointers are taken only once env is complete, because a growing vector moves its strings and
    // would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filterArgument = "--gtest_filter=" + filter;
    char* argv[] = {self.data(), filterArgument.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so 0 means that the child was started.
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit code has a meaning only if the child ended by itself; one killed by a signal fails
    // here.
    ASSERT_TRUE(WIFEXITED(status)) << "the child crashed";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(NoPlatform, RunsInAProcessWithoutOpenCLPlatforms)
{
    runChild("NoPlatformChild.*", {"OCL_ICD_VENDORS=" + gputest::freshFolder("no-vendors")});
}

TEST(NoPlatform, RunsInAProcessWhosePlatformHasNoDevice)
{
    runChild("NoDeviceChild.*", {"POCL_DEVICES=none"});
}

TEST(NoDeviceChild, ThePlatformStaysListedWithoutDevices)
{
    if (!inChild()) GTEST_SKIP() << "runs in the child of NoPlatform.RunsInAProcessWhosePlatformHasNoDevice";
    // Draining the log first lets the count below cover only what refresh writes.
    gputest::takeLog();
    GPU::DeviceRegistry registry;
    // Refresh succeeds because a platform was found, even though it has no devices; the failed
    // device query shows up only in the log.
    EXPECT_TRUE(registry.refresh(false));
    ASSERT_EQ(registry.platforms().size(), 1);
    EXPECT_FALSE(registry.platforms()[0].name().isEmpty());
    EXPECT_TRUE(registry.platforms()[0].devices().isEmpty());
    const auto log = gputest::takeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("GPU module error: Cannot get devices count"), std::string::npos);
    try {
        GPU::Context context(0);
        ADD_FAILURE() << "a context without a device";
    } catch (const GPU::Exception& e) {
        EXPECT_STREQ(e.what(), "Could not select GPU device automatically.");
    }
    // The 7 proves that the call writes the 0 itself.
    std::size_t count = 7;
    EXPECT_EQ(vexaGPUDevicesCount(&count), VEXA_SUCCESS);
    EXPECT_EQ(count, 0u);
    // The C interface reports 0 platforms here, although the registry above lists one.
    EXPECT_EQ(vexaGPUPlatformsCount(&count), VEXA_SUCCESS);
    EXPECT_EQ(count, 0u);
}

TEST(NoPlatformChild, DocumentedResults)
{
    if (!inChild()) GTEST_SKIP() << "runs in the child of NoPlatform.RunsInAProcessWithoutOpenCLPlatforms";
    try {
        GPU::platformsIDs();
        ADD_FAILURE() << "platforms found";
    } catch (const GPU::CLException&) {
        ADD_FAILURE() << "no platform is no OpenCL failure";
    } catch (const GPU::Exception& e) {
        EXPECT_STREQ(e.what(), "No GPU Platform is found");
        EXPECT_EQ(e.detail(), QStringLiteral("Platforms count is 0"));
        EXPECT_EQ(e.type(), GPU::OperationError);
    }

    gputest::takeLog();
    GPU::DeviceRegistry registry;
    // Both refreshes fail alike, but with true nothing is logged, while with false exactly one
    // error is.
    EXPECT_FALSE(registry.refresh(true));
    EXPECT_TRUE(gputest::takeLog().empty());
    EXPECT_FALSE(registry.refresh(false));
    const auto log = gputest::takeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("GPU module error: Platforms count is 0"), std::string::npos);
    EXPECT_NE(log[0].find("Type: Operation error"), std::string::npos);
    EXPECT_TRUE(registry.platforms().isEmpty());

    EXPECT_THROW(GPU::Context context(0), GPU::Exception);

    std::size_t count = 7;
    EXPECT_EQ(vexaGPUPlatformsCount(&count), VEXA_SUCCESS);
    EXPECT_EQ(count, 0u);
    count = 7;
    EXPECT_EQ(vexaGPUDevicesCount(&count), VEXA_SUCCESS);
    EXPECT_EQ(count, 0u);
    const VexaGPUPlatformRecord* platform = nullptr;
    EXPECT_EQ(vexaGPUPlatformInfo(0, &platform), VEXA_STANDARD_EXCEPTION);
    // A failed query must leave the caller's pointer null.
    EXPECT_EQ(platform, nullptr);
    const VexaGPUDeviceRecord* device = nullptr;
    EXPECT_EQ(vexaGPUDeviceInfo(0, &device), VEXA_STANDARD_EXCEPTION);
    EXPECT_EQ(vexaEnableGPUDevice(0), VEXA_STANDARD_EXCEPTION);
    EXPECT_EQ(vexaDisableGPUDevice(0), VEXA_STANDARD_EXCEPTION);
    // Release comes after nothing but failed enables; a crash in it would reach the parent as a
    // child that did not exit normally.
    vexaReleaseTracker();
}

}  // namespace
