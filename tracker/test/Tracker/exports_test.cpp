// The shared library exports exactly the flat interface.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

// Lists the defined dynamic symbols with nm and compares them as a set, so a missing export fails
// just as an additional one does. It needs nm on the path of the machine running the tests.
TEST(SharedLibrary, ExportsExactlyTheSixteenFlatFunctions)
{
    const std::string command = std::string("nm -D --defined-only ") + VEXACORE_SHARED_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        // Each width in the format is one less than its buffer, leaving room for the terminator.
        // Lines without three fields are passed over.
        char address[64], type[8], name[900];
        if (std::sscanf(line, "%63s %7s %899s", address, type, name) == 3) exported.insert(name);
    }
    // Checks the exit status of nm, so a failed command shows up as such and not as a difference
    // between the sets.
    ASSERT_EQ(pclose(pipe), 0);
    const std::set<std::string> expected = {
        "vexaLastError",         "vexaInitTracker",         "vexaReleaseTracker",
        "vexaSuggestPixelUsage", "vexaTrackUsingPlanarModel", "vexaDecomposeHomography",
        "vexaGetCamera",         "vexaCompensateForDrift",  "vexaMotionHeuristicToMaxMotion",
        "vexaComputeOffsetHomography", "vexaGPUPlatformsCount", "vexaGPUPlatformInfo",
        "vexaGPUDevicesCount",   "vexaGPUDeviceInfo",       "vexaEnableGPUDevice",
        "vexaDisableGPUDevice"};
    EXPECT_EQ(exported, expected);
}

#include <dlfcn.h>

#include <vexacore/vexacore.h>

#include "testing/posix_callbacks.h"

// The library as a host loads it: by name, resolving every symbol at once, and driven through the
// exported functions only.
TEST(SharedLibrary, LoadsAndAnswersThroughItsExports)
{
    // RTLD_NOW makes an unresolved symbol fail here rather than at a later call, and RTLD_LOCAL
    // keeps the library's names out of the global scope.
    void* library = dlopen(VEXACORE_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto init = reinterpret_cast<VexaResult (*)(const VexaThreadingCallbacks*)>(dlsym(library, "vexaInitTracker"));
    auto release = reinterpret_cast<VexaResult (*)()>(dlsym(library, "vexaReleaseTracker"));
    auto lastError = reinterpret_cast<const char* (*)()>(dlsym(library, "vexaLastError"));
    ASSERT_TRUE(init && release && lastError);
    EXPECT_EQ(dlsym(library, "_ZN4Vexa9vexaAllocEm"), nullptr);  // the class surface stays inside
    // A refused init leaves no tracker behind, so the next one succeeds and clears the message; a
    // second init on top of it is refused. The release comes before dlclose, while the library's
    // code is still mapped.
    EXPECT_EQ(init(nullptr), VEXA_INVALID_ARGUMENT);
    EXPECT_STREQ(lastError(), "All callbacks should be initialised");
    EXPECT_EQ(init(vexatest::posixCallbacks()), VEXA_SUCCESS);
    EXPECT_EQ(lastError(), nullptr);
    EXPECT_EQ(init(vexatest::posixCallbacks()), VEXA_ALREADY_INITIALISED);
    EXPECT_EQ(release(), VEXA_SUCCESS);
    dlclose(library);
}
