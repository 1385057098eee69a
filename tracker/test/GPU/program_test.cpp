// Kernel sources with their includes, building, and the cache of compiled programs.
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QFile>

#include "GPU/DeviceInfo.h"
#include "GPU/Exception.h"
#include "GPU/Program.h"
#include "gpu_env.h"
#include "support/EncryptedFile.h"
#include "support/Settings.h"

namespace {

// Creates the missing parent folders first, so a nested path such as sub/x.cl works in a fresh
// folder. An existing file is replaced, which the changed-include test relies on. The temporary
// stream closes at the end of its statement, so the text is on disk before the next read.
void writeText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

QString q(const std::string& s)
{
    return QString::fromStdString(s);
}

// An include is looked up beside the file that names it: x.cl finds z.cl in sub/, not beside
// top.cl. Quotes and angle brackets behave alike here.
TEST(KernelSource, IncludesExpandRelativeToTheIncludingFile)
{
    const std::string f = gputest::freshFolder("includes");
    writeText(f + "/top.cl", "A\n#include \"sub/x.cl\"\nB\n#include <y.cl>\nC #include \"y.cl\"\n");
    // The directive sits in mid-line and the file has no final newline, so the expansion has to
    // replace the directive alone and keep "X(" and ")" around it.
    writeText(f + "/sub/x.cl", "X(#include <z.cl>)");
    writeText(f + "/sub/z.cl", "Z");
    writeText(f + "/y.cl", "Y");
    QStringList names;
    const QString source = GPU::loadCLProgram(q(f), QStringLiteral("top.cl"), names);
    EXPECT_EQ(source.toStdString(), "A\nX(Z)\nB\nY\nC Y\n");
    // A name is added once its file's own includes are done, so z.cl precedes x.cl and top.cl
    // comes last. Names carry no folder, and y.cl appears twice because it is included twice.
    EXPECT_EQ(names, (QStringList{"z.cl", "x.cl", "y.cl", "y.cl", "top.cl"}));
}

// Two ways for an include to fail: a file that does not exist, and self.cl and other.cl including
// each other, which would expand without end if it went undetected.
TEST(KernelSource, UnreadableAndCyclicIncludesFailTheLoad)
{
    const std::string f = gputest::freshFolder("bad-includes");
    writeText(f + "/missing.cl", "#include \"nowhere.cl\"\n");
    writeText(f + "/self.cl", "#include \"other.cl\"\n");
    writeText(f + "/other.cl", "#include \"self.cl\"\n");
    struct Case {
        const char* file;
        const char* detail;
    };
    for (const Case& c : {Case{"missing.cl", "Cannot read kernel source: "}, Case{"self.cl", "Recursive include"}}) {
        QStringList names;
        try {
            GPU::loadCLProgram(q(f), QString::fromLatin1(c.file), names);
            // ADD_FAILURE, unlike FAIL, does not return, so the remaining case still runs.
            ADD_FAILURE() << c.file;
        } catch (const GPU::CLException& e) {
            EXPECT_STREQ(e.what(), "Creating program failed");
            EXPECT_TRUE(e.detail().startsWith(QLatin1String(c.detail))) << e.detail().toStdString();
        }
    }
}

TEST(KernelSource, TheSharedIncludesAreResources)
{
    QStringList names;
    // The ":/" prefix is Qt's resource path, so the loader must read through Qt's file classes and
    // not just from the disk.
    const QString source = GPU::loadCLProgram(QStringLiteral(":/GPU/Common/CL"), QStringLiteral("Matrix.cl"), names);
    EXPECT_TRUE(source.contains(QLatin1String("cl_mat33f_multv3_s")));
    EXPECT_TRUE(source.contains(QLatin1String("CL_REDUCE_NON_ZERO")));
    EXPECT_EQ(names.last(), QStringLiteral("Matrix.cl"));
}

// The cache file's name, computed with OpenSSL's own SHA-1 over the documented byte layout.
std::string expectedCacheName(const QString& path, const QString& source, const GPU::Context& context,
                              const QString& options)
{
    const GPU::DeviceInfo d(context.device(), true);
    // The digest depends on the order and width of every update below. Swapping two lines or
    // changing a cast gives another name, and the comparison with the cache's own file name fails.
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    // Strings go in as UTF-16 code units, two bytes each, with no length and no terminator between
    // fields.
    auto text = [&](const QString& s) { EVP_DigestUpdate(sha, s.utf16(), size_t(s.size()) * 2); };
    // Hashes the raw bytes of the value in the machine's byte order. The casts at the calls fix
    // how many bytes that is, whatever type the getter returns.
    auto value = [&](auto v) { EVP_DigestUpdate(sha, &v, sizeof v); };
    text(path);
    text(source);
    text(d.vendor());
    text(d.name());
    value(uint64_t(d.globalMemSize()));
    value(uint8_t(d.hostUnifiedMemory()));
    value(uint64_t(d.localMemSize()));
    value(uint32_t(d.maxClockFrequency()));
    value(uint64_t(d.maxWorkGroupSize()));
    value(int32_t(d.workItemDimensions()));
    value(uint32_t(d.maxComputeUnits()));
    text(options);
    text(d.driverVersion());
    text(d.version());
    value(uint8_t(context.isGLShared()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha, digest, &length);
    EVP_MD_CTX_free(sha);
    static const char hex[] = "0123456789abcdef";
    // Two hex digits per byte, high half first: 0x3a becomes "3a". SHA-1's 20 bytes give a name of
    // 40 characters.
    std::string name;
    for (unsigned i = 0; i < length; ++i) {
        const unsigned char b = digest[i];
        name += hex[b >> 4];
        name += hex[b & 15];
    }
    return name;
}

// Every test gets its own kernel folder and its own cache folder, so the first build() in a test
// is a miss and tests do not see each other's programs.
class ProgramCache : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder = gputest::freshFolder("kernels");
        cache = gputest::freshFolder("program-cache");
        // The override has to be in place before the first build(), or the programs would go to
        // the user's cache folder.
        Vnt::Settings::setOverride(QLatin1String(Vnt::SettingsKeys::FileCacheFolder), q(cache));
        // add.cl takes ONE from inc.cl, so the program can be changed by editing the include
        // alone.
        writeText(folder + "/add.cl", "#include \"inc.cl\"\n__kernel void add(__global int* a) { a[get_global_id(0)] += ONE; }\n");
        writeText(folder + "/inc.cl", "#define ONE 1\n");
    }
    // The empty QVariant drops the override, so that tests outside this fixture see the default
    // folder again.
    void TearDown() override { Vnt::Settings::setOverride(QLatin1String(Vnt::SettingsKeys::FileCacheFolder), QVariant()); }

    // Makes a new Program each time, so a second build cannot reuse anything held by the first
    // object and has to go through the cache file.
    GPU::CLProgramPtr build()
    {
        auto program = std::make_shared<GPU::Program>(q(folder), QStringLiteral("add.cl"));
        program->build(*gputest::context());
        return program;
    }

    std::string folder, cache;
};

// XDG_CACHE_HOME must be set when this runs, because a std::string cannot be made from the null
// that getenv returns otherwise.
TEST(ProgramCacheFolder, TheUsersCacheFolderUnlessTheSettingNamesOne)
{
    // Not a folder shared by every user of the machine: the programs in it are loaded into the driver.
    EXPECT_EQ(GPU::programCacheFolder().toStdString(), std::string(std::getenv("XDG_CACHE_HOME")) + "/Corvale/Vexa/OpenCL/");
    // The setting replaces only the base folder; "OpenCL/" is still appended to it.
    Vnt::Settings::setOverride(QLatin1String(Vnt::SettingsKeys::FileCacheFolder), QStringLiteral("/somewhere"));
    EXPECT_EQ(GPU::programCacheFolder(), QStringLiteral("/somewhere/OpenCL/"));
    Vnt::Settings::setOverride(QLatin1String(Vnt::SettingsKeys::FileCacheFolder), QVariant());
}

TEST_F(ProgramCache, AMissBuildsAndStoresAHitLoadsWithoutCompiling)
{
    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    auto first = build();
    const auto t1 = Clock::now();
    EXPECT_FALSE(first->builtFromCache());
    const std::string file = first->cacheFile().toStdString();
    ASSERT_TRUE(std::filesystem::exists(file));

    QStringList names;
    // The name is hashed from the source with its includes expanded, so the test expands add.cl
    // the same way before computing the expected name.
    const QString source = GPU::loadCLProgram(q(folder), QStringLiteral("add.cl"), names);
    EXPECT_EQ(std::filesystem::path(file).filename().string(),
              expectedCacheName(q(folder + "/add.cl"), source, *gputest::context(), QString()));
    EXPECT_EQ(std::filesystem::path(file).parent_path().string(), cache + "/OpenCL");

    // Deciphered: the device count, each binary's size, the binaries, and a digest of all that.
    Vnt::EncryptedFile<QFile> in(q(file));
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QByteArray content = in.readAll();
    uint32_t n = 0;
    // Copied with memcpy because the 8-byte size that follows starts at offset 4, where a uint64_t
    // read through a pointer could be misaligned.
    std::memcpy(&n, content.constData(), 4);
    EXPECT_EQ(n, gputest::context()->devices().size());
    uint64_t size = 0;
    std::memcpy(&size, content.constData() + 4, 8);
    // Only the first size is added, so this holds for a one-device context. A binary of 1000 bytes
    // gives 4 + 8 + 1000 + 20 = 1032.
    EXPECT_EQ(uint64_t(content.size()), 4 + 8 * n + size + 20);

    const auto t2 = Clock::now();
    auto second = build();
    const auto t3 = Clock::now();
    EXPECT_TRUE(second->builtFromCache());
    // A kernel made from the loaded binary shows that the cached program is usable and not merely
    // present.
    auto k = std::make_shared<GPU::Kernel>("add");
    second->addKernel(k);
    // The call returns a status, 0 for success, and leaves the size itself in workGroupSize().
    EXPECT_EQ(k->getWorkGroupSize(*gputest::context()), 0);
    EXPECT_GT(k->workGroupSize(), 0u);
    // The times are printed but not checked, since they vary with the machine and its load.
    std::printf("[ program cache ] build from source %.1f ms, from the cache %.1f ms (ratio %.1f)\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(),
                std::chrono::duration<double, std::milli>(t3 - t2).count(),
                std::chrono::duration<double>(t1 - t0) / std::chrono::duration<double>(t3 - t2));

    // A changed include is another program.
    writeText(folder + "/inc.cl", "#define ONE 2\n");
    auto changed = build();
    EXPECT_FALSE(changed->builtFromCache());
    EXPECT_NE(changed->cacheFile(), first->cacheFile());
}

TEST_F(ProgramCache, DamagedCacheFilesAreRebuilt)
{
    const std::string file = build()->cacheFile().toStdString();
    // Measured once for all rounds. It only locates the middle of the file, and each round ends
    // with a complete file stored again.
    const auto whole = std::filesystem::file_size(file);
    struct Damage {
        const char* what;
        void (*apply)(const std::string&, uintmax_t);
    };
    const Damage damages[] = {
        {"truncated", [](const std::string& f, uintmax_t size) { std::filesystem::resize_file(f, size / 2); }},
        {"one bit flipped",
         [](const std::string& f, uintmax_t size) {
             std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
             io.seekg(std::streamoff(size / 2));
             char c = 0;
             io.read(&c, 1);
             // Flips a single bit, 0x41 to 0x51 for example. The length stays the same, so only a
             // check of the content can notice it.
             c ^= 0x10;
             // The read moved the position on by one byte. Seeking back overwrites that same byte,
             // and a file stream needs a seek between reading and writing anyway.
             io.seekp(std::streamoff(size / 2));
             io.write(&c, 1);
         }},
        {"emptied", [](const std::string& f, uintmax_t) { std::filesystem::resize_file(f, 0); }},
        {"not enciphered", [](const std::string& f, uintmax_t) { std::ofstream(f, std::ios::trunc) << "garbage"; }},
    };
    for (const Damage& d : damages) {
        d.apply(file, whole);
        // The first build must reject the damaged file and compile. The second must hit, which
        // proves the file was replaced and gives the next round a whole file to damage.
        auto rebuilt = build();
        EXPECT_FALSE(rebuilt->builtFromCache()) << d.what;
        EXPECT_TRUE(build()->builtFromCache()) << d.what << ": the rebuild stored the program again";
    }
}

TEST_F(ProgramCache, AFileForAnotherDeviceCountIsReplaced)
{
    const QString file = build()->cacheFile();
    // A whole, sound file that announces two devices for this one-device context.
    QByteArray content;
    const uint32_t n = 2;
    // Two one-byte binaries: 4 bytes of count, 16 of sizes and 2 of content make 22, and the
    // digest brings the file to 42.
    const uint64_t sizes[2] = {1, 1};
    content.append(reinterpret_cast<const char*>(&n), 4);
    content.append(reinterpret_cast<const char*>(sizes), 16);
    content.append("ab", 2);
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestInit_ex(sha, EVP_sha1(), nullptr);
    // Taken over everything before it and appended afterwards. As the digest matches, the file has
    // to be refused for its device count and not as damaged.
    EVP_DigestUpdate(sha, content.constData(), size_t(content.size()));
    EVP_DigestFinal_ex(sha, digest, &length);
    EVP_MD_CTX_free(sha);
    content.append(reinterpret_cast<const char*>(digest), int(length));
    {
        // The inner scope ends this object before build() opens the same file.
        Vnt::EncryptedFile<QFile> out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        ASSERT_EQ(out.write(content), content.size());
    }
    EXPECT_FALSE(build()->builtFromCache());
    EXPECT_TRUE(build()->builtFromCache());
}

TEST_F(ProgramCache, AnUnwritableCacheIsLoggedAndTheProgramStillBuilt)
{
    // This build is only needed to learn the file's name.
    const QString file = build()->cacheFile();
    std::filesystem::remove(file.toStdString());
    std::filesystem::create_directory(file.toStdString());  // the cache file's name is taken by a folder
    // Discards the messages of the first build, so that the two counted below come from the
    // second.
    gputest::takeLog();
    auto program = build();
    EXPECT_NE(program->program(), nullptr);
    const auto log = gputest::takeLog();
    // An ASSERT, because the lines below index the log. The failed write is reported first, then
    // the program it concerned.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("[GPU] Cannot write OpenCL program to file: " + file.toStdString()), std::string::npos);
    EXPECT_NE(log[1].find("[GPU] Caching OpenCL program '" + folder + "/add.cl' for device '"), std::string::npos);
}

TEST_F(ProgramCache, OptionsGiveAnotherFile)
{
    const QString plain = build()->cacheFile();
    // The override must span the build, and it is dropped straight afterwards because TearDown
    // resets only the cache folder.
    Vnt::Settings::setOverride(QLatin1String(Vnt::SettingsKeys::DisableGPUOptimizations), true);
    const auto unoptimised = build();
    Vnt::Settings::setOverride(QLatin1String(Vnt::SettingsKeys::DisableGPUOptimizations), QVariant());
    // The plain program is already cached at this point, so a miss shows that the option took part
    // in the lookup.
    EXPECT_FALSE(unoptimised->builtFromCache());
    EXPECT_NE(unoptimised->cacheFile(), plain);
}

TEST_F(ProgramCache, BuildErrorsCarryTheCompilerLog)
{
    writeText(folder + "/broken.cl", "__kernel void broken(__global int* a) { a[0] = undeclared_name; }\n");
    GPU::Program program(q(folder), QStringLiteral("broken.cl"));
    try {
        program.build(*gputest::context());
        FAIL() << "built";
    } catch (const GPU::CLException& e) {
        EXPECT_EQ(e.status(), CL_BUILD_PROGRAM_FAILURE);
        EXPECT_STREQ(e.what(), "Creating program failed");
        EXPECT_TRUE(e.detail().startsWith(QStringLiteral("Building OpenCL program '%1/broken.cl' failed. Log: ").arg(q(folder))));
        // The undeclared identifier can only reach the message through the compiler's own log.
        EXPECT_TRUE(e.detail().contains(QLatin1String("undeclared_name"))) << e.detail().toStdString();
    }

    GPU::Program empty{QString(), QString()};
    EXPECT_THROW(empty.build(*gputest::context()), GPU::Exception);
    // The file exists but is empty, and that is reported as a file error and not as a failed
    // compilation.
    writeText(folder + "/nothing.cl", "");
    GPU::Program nothing(q(folder), QStringLiteral("nothing.cl"));
    try {
        nothing.build(*gputest::context());
        FAIL() << "built";
    } catch (const GPU::Exception& e) {
        EXPECT_EQ(e.type(), GPU::FileIOError);
        EXPECT_TRUE(e.detail().startsWith(QLatin1String("Cannot read the file: /")));
    }

    auto program2 = build();
    try {
        program2->addKernel(std::make_shared<GPU::Kernel>("absent"));
        FAIL() << "made a kernel that is not in the program";
    } catch (const GPU::CLException& e) {
        EXPECT_EQ(e.detail(), QStringLiteral("Creating kernel failed"));
    }
    // The failed addKernel must leave nothing behind: a lookup of the name still gives null.
    EXPECT_EQ(program2->kernel("absent"), nullptr);
}

// floorPowerOfTwo gives the largest power of two within the first argument divided by the second:
// 32768 / 8 = 4096. A divisor of 0 divides nothing, so 7 gives 4, and a quotient below one, 3 / 4,
// gives 0.
TEST(LaunchSizes, PowersOfTwoBoundTheWorkGroups)
{
    EXPECT_EQ(GPU::floorPowerOfTwo(1000, 1), 512u);
    EXPECT_EQ(GPU::floorPowerOfTwo(32768, 8), 4096u);
    EXPECT_EQ(GPU::floorPowerOfTwo(7, 0), 4u);
    EXPECT_EQ(GPU::floorPowerOfTwo(3, 4), 0u);
    EXPECT_EQ(GPU::floorPowerOfTwo(1, 1), 1u);

    // A kernel's stored size comes from the device; a built kernel gives a real one to size against.
    auto program = std::make_shared<GPU::Program>(QStringLiteral(":/GPU/Common/CL"), QStringLiteral("ReduceBufferF.cl"));
    program->build(*gputest::context());
    auto k = std::make_shared<GPU::Kernel>("reduceBufferOp");
    program->addKernel(k);
    // Has to run before workGroupSize() is read, since it fetches the size from the device.
    k->getWorkGroupSize(*gputest::context());
    // With a smaller kernel limit, the limit and not the 2048 bytes of local memory would decide
    // the group size expected below.
    ASSERT_GE(k->workGroupSize(), 256u);
    size_t local = 0, global = 0;
    // Bounded by local memory to 256 work items: 32768 / (4 + 4) = 4096, so take 2048 bytes of memory.
    EXPECT_EQ(GPU::computeLaunchSizes(*k, 1000, 4, 2048, local, global), 2048u);
    // 2048 / (4 + 4) = 256 items per group, the 1000 elements round up to 4 groups or 1024 items,
    // and the return value is the memory used, 256 * 8 = 2048.
    EXPECT_EQ(local, 256u);
    EXPECT_EQ(global, 1024u);
    // A single element still gets a group of 2, which needs 2 * (4 + 4) = 16 bytes.
    EXPECT_EQ(GPU::computeLaunchSizes(*k, 1, 4, 32768, local, global), 16u);
    EXPECT_EQ(local, 2u);
    EXPECT_EQ(global, 2u);
    // The -4 cancels the 4 bytes added per item, so no local memory is needed and the result is 0.
    // The divisor is then 0, which sets no bound, and the group size of 8 comes from the element
    // count.
    EXPECT_EQ(GPU::computeLaunchSizes(*k, 4, -4, 64, local, global), 0u);
    EXPECT_EQ(local, 8u);
}

}  // namespace
