// The shared library exports exactly the flat interface.
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

// Lists the library's defined dynamic symbols with nm and compares their names with the expected
// sixteen as sets, so a missing export and an extra one both fail.
TEST(SharedLibrary, ExportsExactlyTheSixteenFlatFunctions)
{
    const std::string command = std::string("nm -D --defined-only ") + VEXACORE_SHARED_LIBRARY;
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    char line[1024];
    while (std::fgets(line, sizeof line, pipe)) {
        char address[64], type[8], name[900];
        // Each width is one below its buffer's size, leaving room for the terminator. A line
        // without all three fields is skipped.
        if (std::sscanf(line, "%63s %7s %899s", address, type, name) == 3) exported.insert(name);
    }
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
