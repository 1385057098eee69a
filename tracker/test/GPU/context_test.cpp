// The engine's exceptions and the OpenCL context: device choice, sharing fallback, failures.
#include <gtest/gtest.h>

#include "GPU/Context.h"
#include "GPU/DeviceInfo.h"
#include "GPU/Exception.h"
#include "GPU/TrackingChecker.h"
#include "gpu_env.h"
#include "support/Settings.h"

namespace {

// Needs no device, since every exception here is built by hand from literal values.
TEST(Exceptions, CodeTextsLevelsAndDescriptions)
{
    // The rows bracket the named range: 0 and -72 have texts, while 1 and -73, one step outside,
    // get the unknown text without their number. -25 falls in a gap that OpenCL leaves unnamed,
    // yet it is inside the range, so its text still carries the number.
    const std::pair<cl_int, const char*> codes[] = {
        {0, "(0: CL_SUCCESS)"},           {-5, "(-5: CL_OUT_OF_RESOURCES)"}, {-25, "(-25: CL_ERROR_CODE_25)"},
        {-30, "(-30: CL_INVALID_VALUE)"}, {-59, "(-59: CL_INVALID_OPERATION)"},
        {-72, "(-72: CL_MAX_SIZE_RESTRICTION_EXCEEDED)"},
        {1, "CL-UNKNOWN-ERROR-CODE"},     {-73, "CL-UNKNOWN-ERROR-CODE"},
    };
    for (const auto& [status, text] : codes)
        EXPECT_EQ(GPU::CLException(QString(), 0, status, QString(), QString()).codeText().toStdString(), text);

    // Level 1 is the fallback: the unnamed -25, the far -100 and the positive 5 all land there.
    // Success is 0, and the named errors tried here give 2 or 3.
    const std::pair<cl_int, int> levels[] = {{0, 0}, {-1, 3}, {-11, 3}, {-45, 3}, {-71, 3}, {-5, 2},
                                             {-30, 2}, {-25, 1}, {-100, 1}, {5, 1}};
    for (const auto& [status, level] : levels)
        EXPECT_EQ(GPU::CLException(QString(), 0, status, QString(), QString()).errorLevel(), level) << status;

    // The title and the detail go different ways: what() returns the title, gpuDescription()
    // prints the detail. The plain type has no Code line, and the 7 passed here appears nowhere in
    // the expected text, whereas CLException adds its code below.
    const GPU::Exception plain(QStringLiteral("void f()"), 12, QStringLiteral("Title"), QStringLiteral("Detail"), 7,
                               QString());
    EXPECT_EQ(plain.gpuDescription(),
              QStringLiteral("GPU module error: Detail\n\tFunction: void f()\n\tLine: 12\n\tType: Unknown error"));
    EXPECT_STREQ(plain.what(), "Title");
    EXPECT_EQ(plain.errorLevel(), 1);
    const GPU::CLException cl(QStringLiteral("void g()"), 3, -6, QStringLiteral("T"), QStringLiteral("D"));
    EXPECT_EQ(cl.gpuDescription(), QStringLiteral("GPU module error: D\n\tFunction: void g()\n\tLine: 3\n\tType: "
                                                  "OpenCL error\n\tCode: (-6: CL_OUT_OF_HOST_MEMORY)"));
    // Matches a fragment, so the rest of description() may change without breaking this test.
    EXPECT_NE(plain.description().find("Message: Title"), std::string::npos);
}

TEST(ContextChoice, AutomaticChoiceSpansThePlatformOfTheBestDevice)
{
    const auto ctx = gputest::context();
    ASSERT_NE(ctx->context(), nullptr);
    ASSERT_NE(ctx->queue(), nullptr);
    EXPECT_FALSE(ctx->isGLShared());
    // A second, separate enumeration to compare with. The context's indices mean something here as
    // long as both list platforms and devices in the same order.
    GPU::DeviceRegistry registry;
    ASSERT_TRUE(registry.refresh(true));
    // Must stop the test when the index is negative, because the next line subscripts with it.
    ASSERT_GE(ctx->platformIndex(), 0);
    const auto& platform = registry.platforms()[ctx->platformIndex()];
    EXPECT_EQ(ctx->platform(), platform.id());
    // The context holds all devices of its platform, not just the chosen one, which is why
    // deviceIndex() can subscript both lists below.
    EXPECT_EQ(int(ctx->devices().size()), platform.devices().size());
    EXPECT_EQ(ctx->device(), ctx->devices()[size_t(ctx->deviceIndex())]);
    EXPECT_EQ(ctx->deviceName(), platform.devices()[ctx->deviceIndex()].name());
    EXPECT_EQ(ctx->deviceTypeRank(), platform.devices()[ctx->deviceIndex()].typeRank());
    // Compares two presence checks instead of demanding the extension, so the test passes on
    // devices with and without double precision.
    EXPECT_TRUE(ctx->hasExtension(QStringLiteral("cl_khr_fp64")) ==
                GPU::info<QString>(ctx->device(), CL_DEVICE_EXTENSIONS).contains(QLatin1String("cl_khr_fp64")));
    EXPECT_FALSE(ctx->hasExtension(QStringLiteral("cl_no_such_extension")));
}

TEST(ContextChoice, SettingsChooseThePlatformAndDevice)
{
    using Vnt::Settings;
    // The device at 0, 0 may be one the checker rates unsupported, such as a processor, and must
    // still be open to choice.
    gputest::allowUnsupportedDevices();
    // Context takes its choice from these settings and not from arguments, so they have to be set
    // before each constructor runs. They outlast the Context, hence the reset to -1 at the end of
    // the test.
    const auto set = [](int platform, int device) {
        Settings::setOverride(QLatin1String(Vnt::SettingsKeys::GPUPlatformID), platform);
        Settings::setOverride(QLatin1String(Vnt::SettingsKeys::GPUDeviceID), device);
    };
    set(0, 0);
    {
        GPU::Context explicitChoice(0);
        EXPECT_EQ(explicitChoice.platformIndex(), 0);
        EXPECT_EQ(explicitChoice.deviceIndex(), 0);
    }
    // A platform index out of range is automatic choice, whatever the device index says.
    set(99, 5);
    {
        GPU::Context automatic(0);
        EXPECT_EQ(automatic.device(), gputest::context()->device());
    }
    // An explicit platform without a device makes the context, then cannot make a device current.
    set(0, -1);
    // A try block instead of EXPECT_THROW, because both the title and the detail of the exception
    // are checked. ADD_FAILURE is reached if the constructor returns.
    try {
        GPU::Context noDevice(0);
        ADD_FAILURE();
    } catch (const GPU::Exception& e) {
        EXPECT_STREQ(e.what(), "Initialization failed");
        EXPECT_EQ(e.detail(), QStringLiteral("Cannot set selected device as current"));
    }
    // Sharing with OpenGL is not available here: mode 1 falls back to a plain context.
    set(0, 0);
    {
        Settings::setOverride(QLatin1String(Vnt::SettingsKeys::EnableVerboseLogging), true);
        // Drops what was logged earlier, so that log[0] below is the first message of this
        // constructor. Verbose logging is switched on before it for the same reason.
        gputest::takeLog();
        GPU::Context shared(1);
        EXPECT_FALSE(shared.isGLShared());
        EXPECT_NE(shared.context(), nullptr);
        const auto log = gputest::takeLog();
        ASSERT_FALSE(log.empty());
        EXPECT_NE(log[0].find("OpenCL-OpenGL interoperability is unavailable"), std::string::npos);
        Settings::setOverride(QLatin1String(Vnt::SettingsKeys::EnableVerboseLogging), false);
    }
    set(-1, -1);
}

TEST(ContextChoice, RankingPrefersTheVerdictThenVendorAndMemory)
{
    using GPU::DeviceInfo;
    const QVector<size_t> wide{1024, 1024, 64};
    // Fixes every property that the ranking cases do not vary, leaving vendor, memory and memory
    // kind.
    const auto dev = [&](const char* vendor, uint64_t memory, bool unified) {
        return DeviceInfo::make("d", vendor, "OpenCL 1.2", 65536, wide, 0, memory, unified);
    };
    // c with verdict cv is the candidate, b with bv the current best, and better tells whether c
    // should replace b.
    struct Case {
        DeviceInfo c;
        int cv;
        DeviceInfo b;
        int bv;
        bool better;
    };
    // Verdict 2 wins in the first row although its device has memory 1 against 100. In the fourth
    // row both verdicts are 2, but AMD with 5 loses to x with 10, since the vendor counts only
    // when memory is not smaller.
    const Case cases[] = {
        {dev("x", 1, true), 2, dev("AMD", 100, false), 1, true},    // a supported device beats any unsupported one
        {dev("AMD", 100, false), 1, dev("x", 1, true), 2, false},   // and is never beaten by one
        {dev("AMD", 10, true), 2, dev("x", 10, true), 2, true},     // vendor code with no less memory
        {dev("AMD", 5, true), 2, dev("x", 10, true), 2, false},
        {dev("x", 20, true), 2, dev("x", 10, true), 2, true},       // more memory of the same kind
        {dev("x", 10, false), 2, dev("x", 10, true), 2, true},      // dedicated over host-unified memory
        {dev("x", 10, true), 2, dev("x", 10, true), 2, false},      // a full tie keeps the first
    };
    for (const Case& c : cases) EXPECT_EQ(GPU::Context::better(c.c, c.cv, c.b, c.bv), c.better);
}

}  // namespace
