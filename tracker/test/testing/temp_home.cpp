// Every test of this suite runs with HOME and the XDG folders in a fresh temporary folder, set before
// the first test so that the settings store and the log folder never touch the user's own.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_home.h"
#include "testsupport/TempDir.h"

namespace {

std::string g_home;

class TempHomeEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_home = dorvixtest::makeTemporaryFolder("vexacore-frame");
        setenv("HOME", g_home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", (g_home + "/config").c_str(), 1);
        setenv("XDG_STATE_HOME", (g_home + "/state").c_str(), 1);
        setenv("XDG_DATA_HOME", (g_home + "/data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (g_home + "/cache").c_str(), 1);
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(g_home, ec);
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new TempHomeEnvironment);

}  // namespace

namespace vexatest {

const std::string& temporaryHome()
{
    return g_home;
}

}  // namespace vexatest
