/*
 * Turns a kernel source from the Qt resources into a built OpenCL program and hands out kernels
 * from it. Program::build expands the source, hashes it with the device's properties into a file
 * name and looks for that cache file; on a miss it compiles the text and writes the binaries back.
 * A cache file that is absent, damaged or refused by clCreateProgramWithBinary counts as a miss,
 * and one that cannot be written is only logged. Calls go in order: build, addKernel, then
 * getWorkGroupSize, whose stored answer computeLaunchSizes reads.
 */
#include "GPU/Program.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegExp>
#include <QStandardPaths>

#include "GPU/Context.h"
#include "GPU/DeviceInfo.h"
#include "GPU/Exception.h"
#include "support/EncryptedFile.h"
#include "support/Hash.h"
#include "support/Settings.h"

// Q_INIT_RESOURCE must not be used inside a namespace, so this wrapper stands before GPU opens.
static void registerCompiledKernelSources()
{
    Q_INIT_RESOURCE(vexacore_gpu);
}

namespace GPU {

namespace {

const char* const kCtx = "Program";
// Ends loops that the comparison of paths in expand misses: a file including itself as
// "sub/../a.cl" gets a longer path on each round, so only the depth stops it.
constexpr int kMaxIncludeDepth = 32;

// An empty folder adds no slash, since "/name" would start at the file system root. With both
// parts empty the result is empty, which build reports as an empty file name.
QString joinPath(const QString& folder, const QString& fileName)
{
    return folder.isEmpty() ? fileName : folder + QLatin1Char('/') + fileName;
}

// Copies the text between directives and calls itself for each directive. open is the stack of
// files being expanded now, not a list of all files seen: a file included twice side by side is
// expanded twice and appears twice in names.
QString expand(const QString& folder, const QString& fileName, QStringList& names, QStringList& open)
{
    const QString path = joinPath(folder, fileName);
    // A file that includes itself, directly or not, would expand without end.
    if (open.contains(path) || open.size() >= kMaxIncludeDepth)
        throw CLException(GPU_FUNCTION, __LINE__, 0, GPU_TR(kCtx, "Creating program failed"),
                          QStringLiteral("Recursive include of kernel source: %1").arg(path));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw CLException(GPU_FUNCTION, __LINE__, 0, GPU_TR(kCtx, "Creating program failed"),
                          QStringLiteral("Cannot read kernel source: %1").arg(path));
    const QByteArray bytes = file.readAll();
    const QString source = QString::fromUtf8(bytes.constData(), int(qstrnlen(bytes.constData(), size_t(bytes.size()))));

    static const QRegExp directive(QStringLiteral("#include\\s*[<\"]([\\w\\.\\\\/]+)[>\"]"), Qt::CaseSensitive);
    // QRegExp keeps the state of its last match, and matchedLength is read after the recursive
    // call, so each level needs its own copy.
    QRegExp rx(directive);
    open.append(path);
    QString result;
    int from = 0;
    for (int at = rx.indexIn(source, 0); at >= 0; at = rx.indexIn(source, from)) {
        result += source.mid(from, at - from);
        QString includeFolder = folder;
        QString name = rx.cap(1);
        const int slash = name.lastIndexOf(QLatin1Char('/'));
        if (slash >= 0) {
            // The folder part moves into the folder, so the included file's own directives resolve
            // relative to it: from "a", "b/c.cl" becomes folder "a/b" and name "c.cl".
            includeFolder = joinPath(folder, name.left(slash));
            name = name.mid(slash + 1);
        }
        result += expand(includeFolder, name, names, open);
        from = at + rx.matchedLength();
    }
    result += source.mid(from);
    open.removeLast();
    names.append(fileName);
    return result;
}

// Hashes UTF-16 code units of two bytes each, so "abc" feeds 6 bytes. Being no template, this
// overload is chosen over the one below for a QString, whose object bytes are not its text.
void feed(Vnt::HashSHA1& hash, const QString& text)
{
    hash.addData(text.utf16(), int64_t(text.size()) * 2);
}

template <typename T>
void feed(Vnt::HashSHA1& hash, T value)
{
    hash.addData(&value, sizeof value);
}

template <typename T>
void append(QByteArray& out, T value)
{
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// The content of a cache file before enciphering: the device count, each binary's size, the binaries,
// and the SHA-1 of all that, so a damaged file is recognised before its binaries reach the driver.
QByteArray cacheContent(const std::vector<QByteArray>& binaries)
{
    // Two binaries of 100 and 50 bytes give 4 + 16 + 150 + 20 = 190 bytes: count, sizes, data,
    // digest.
    QByteArray out;
    append(out, uint32_t(binaries.size()));
    for (const QByteArray& b : binaries) append(out, uint64_t(b.size()));
    for (const QByteArray& b : binaries) out.append(b);
    Vnt::HashSHA1 digest;
    digest.addData(out.constData(), out.size());
    out.append(digest.result());
    return out;
}

// The binaries of a cache file for deviceCount devices; empty when the content is not whole and sound.
std::vector<QByteArray> parseCacheContent(const QByteArray& content, size_t deviceCount)
{
    constexpr int kDigestSize = 20;
    // Fewer than 24 bytes cannot hold both the count and the digest, and the count is read without
    // a further check.
    if (content.size() < 4 + kDigestSize) return {};
    const QByteArray body = content.left(content.size() - kDigestSize);
    Vnt::HashSHA1 digest;
    digest.addData(body.constData(), body.size());
    if (digest.result() != content.right(kDigestSize)) return {};
    uint32_t n = 0;
    std::memcpy(&n, body.constData(), 4);
    if (n != deviceCount || n == 0) return {};
    const uint64_t headerSize = 4 + 8 * uint64_t(n);
    if (uint64_t(body.size()) < headerSize) return {};
    std::vector<QByteArray> binaries;
    uint64_t offset = headerSize;
    for (uint32_t i = 0; i < n; ++i) {
        uint64_t size = 0;
        std::memcpy(&size, body.constData() + 4 + 8 * i, 8);
        // offset never exceeds the body size, so the subtraction cannot wrap, while offset + size
        // could for a huge size. For two binaries of 100 and 50 bytes, offset goes 20, 120, 170,
        // which is the whole body.
        if (size > uint64_t(body.size()) - offset) return {};
        // clCreateProgramWithBinary rejects a zero length, so an empty binary is handed on as one
        // newline byte; offset still moves by the stored size.
        binaries.push_back(size == 0 ? QByteArray("\n", 1) : body.mid(int(offset), int(size)));
        offset += size;
    }
    if (offset != uint64_t(body.size())) return {};
    return binaries;
}

cl_program programFromCache(const QString& file, const Context& context)
{
    Vnt::EncryptedFile<QFile> in(file);
    if (!in.open(QIODevice::ReadOnly)) return nullptr;
    const QByteArray content = in.readAll();
    in.close();
    const Context::Devices devices = context.devices();
    const std::vector<QByteArray> binaries = parseCacheContent(content, devices.size());
    if (binaries.empty()) return nullptr;
    std::vector<size_t> lengths;
    std::vector<const unsigned char*> pointers;
    for (const QByteArray& b : binaries) {
        lengths.push_back(size_t(b.size()));
        // The pointers lead into the arrays in binaries, which must stay alive and unchanged until
        // the create call returns. Entry i of lengths and pointers belongs to entry i of devices.
        pointers.push_back(reinterpret_cast<const unsigned char*>(b.constData()));
    }
    std::vector<cl_int> deviceStatus(devices.size(), CL_SUCCESS);
    cl_int status = CL_SUCCESS;
    cl_program program = clCreateProgramWithBinary(context.context(), cl_uint(devices.size()), devices.data(),
                                                   lengths.data(), pointers.data(), deviceStatus.data(), &status);
    // One device refusing its binary drops the whole program, since build needs it for all devices
    // together.
    const bool refused = status != CL_SUCCESS ||
                         std::any_of(deviceStatus.begin(), deviceStatus.end(), [](cl_int s) { return s != CL_SUCCESS; });
    if (refused) {
        if (program) clReleaseProgram(program);
        return nullptr;
    }
    return program;
}

// False when the binaries could not be queried or the file not written in full.
bool writeCache(const QString& file, cl_program program)
{
    cl_uint count = 0;
    if (clGetProgramInfo(program, CL_PROGRAM_NUM_DEVICES, sizeof count, &count, nullptr) != CL_SUCCESS || count == 0)
        return false;
    std::vector<size_t> sizes(count, 0);
    if (clGetProgramInfo(program, CL_PROGRAM_BINARY_SIZES, sizeof(size_t) * count, sizes.data(), nullptr) != CL_SUCCESS)
        return false;
    std::vector<QByteArray> binaries;
    std::vector<unsigned char*> pointers;
    for (size_t size : sizes) binaries.emplace_back(int(size), '\0');
    for (QByteArray& b : binaries) pointers.push_back(reinterpret_cast<unsigned char*>(b.data()));
    if (clGetProgramInfo(program, CL_PROGRAM_BINARIES, sizeof(unsigned char*) * count, pointers.data(), nullptr) !=
        CL_SUCCESS)
        return false;
    const QByteArray content = cacheContent(binaries);
    Vnt::EncryptedFile<QFile> out(file);
    if (!out.open(QIODevice::WriteOnly)) {
        logMessage(QStringLiteral("[GPU] Cannot write OpenCL program to file: %1").arg(file));
        return false;
    }
    const bool whole = out.write(content) == content.size();
    out.close();
    return whole && out.error() == QFileDevice::NoError;
}

// A failed size query leaves size at 0 and gives an empty log. reportedSize counts the terminating
// NUL, the returned string does not.
QString buildLog(cl_program program, cl_device_id device, size_t* reportedSize)
{
    size_t size = 0;
    clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, 0, nullptr, &size);
    if (reportedSize) *reportedSize = size;
    if (size == 0) return {};
    QByteArray text(int(size), '\0');
    if (clGetProgramBuildInfo(program, device, CL_PROGRAM_BUILD_LOG, size, text.data(), nullptr) != CL_SUCCESS)
        return {};
    return QString::fromUtf8(text.constData(), int(qstrnlen(text.constData(), size)));
}

}  // namespace

void registerKernelResources()
{
    // Registering is idempotent and cheap; doing it on every load also survives an unregistration
    // elsewhere (the tracker object unregisters them when it goes).
    registerCompiledKernelSources();
}

QString loadCLProgram(const QString& folder, const QString& fileName, QStringList& names)
{
    registerKernelResources();
    QStringList open;
    return expand(folder, fileName, names, open);
}

// A cache file is found again only if everything fed here is unchanged; a new driver version leads
// to another name. Adding, reordering or resizing a field changes the keys, so files already
// written are no longer found.
QString programCacheKey(const QString& path, const QString& source, const Context& context, const QString& options)
{
    const DeviceInfo device(context.device(), true);
    Vnt::HashSHA1 hash;
    feed(hash, path);
    feed(hash, source);
    feed(hash, device.vendor());
    feed(hash, device.name());
    feed(hash, uint64_t(device.globalMemSize()));
    feed(hash, uint8_t(device.hostUnifiedMemory() ? 1 : 0));
    feed(hash, uint64_t(device.localMemSize()));
    feed(hash, uint32_t(device.maxClockFrequency()));
    feed(hash, uint64_t(device.maxWorkGroupSize()));
    feed(hash, int32_t(device.workItemDimensions()));
    feed(hash, uint32_t(device.maxComputeUnits()));
    feed(hash, options);
    feed(hash, device.driverVersion());
    feed(hash, device.version());
    feed(hash, uint8_t(context.isGLShared() ? 1 : 0));
    return Vnt::hashToHex(hash);
}

QString programCacheFolder()
{
    QString folder = Vnt::Settings::value(QLatin1String(Vnt::SettingsKeys::FileCacheFolder), QVariant(), true).toString();
    // Not a shared world-writable folder by default: compiled programs are loaded back into the driver.
    if (folder.isEmpty())
        folder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QStringLiteral("/Corvale/Vexa");
    return folder + QStringLiteral("/OpenCL/");
}

Kernel::Kernel(std::string name) : m_name(std::move(name)) {}

// Failures are reported, not thrown, since an exception leaving a destructor terminates the
// process. A Kernel that never went through addKernel has nothing to release.
Kernel::~Kernel()
{
    if (!m_kernel) return;
    const cl_int status = clReleaseKernel(m_kernel);
    if (status != CL_SUCCESS)
        reportException(CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("Kernel", "Cleaning failed"),
                                    QStringLiteral("Releasing kernel failed")));
}

// Needs the handle that addKernel sets. The size is kept for workGroupSize(); the return value is
// 0 on success and carries no size.
int Kernel::getWorkGroupSize(const Context& context)
{
    const cl_int status = clGetKernelWorkGroupInfo(m_kernel, context.device(), CL_KERNEL_WORK_GROUP_SIZE,
                                                   sizeof m_workGroupSize, &m_workGroupSize, nullptr);
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR("Kernel", "Failed to configure OpenCL kernel"),
                          QStringLiteral("Failed to determine workgroup size"));
    if (m_workGroupSize == 0)
        throw CLException(GPU_FUNCTION, __LINE__, 0, GPU_TR("Kernel", "Failed to configure OpenCL kernel"),
                          QStringLiteral("Workgroup size is zero"));
    return 0;
}

Program::Program(QString folder, QString fileName) : m_folder(std::move(folder)), m_fileName(std::move(fileName)) {}

Program::~Program()
{
    // Drops this object's hold on its kernels before its program reference goes. A KernelPtr kept
    // elsewhere stays usable, as OpenCL deletes a program only after its kernels are gone.
    m_kernels.clear();
    if (!m_program) return;
    const cl_int status = clReleaseProgram(m_program);
    if (status != CL_SUCCESS)
        reportException(CLException(GPU_FUNCTION, __LINE__, status, GPU_TR(kCtx, "Cleaning failed"),
                                    QStringLiteral("Releasing program object failed")));
}

QString Program::path() const
{
    return joinPath(m_folder, m_fileName);
}

// Ends with a built m_program or throws. Kernels filed earlier are not touched and still belong to
// the program they were created from, so addKernel has to follow each build.
void Program::build(const Context& context)
{
    const QString sourcePath = path();
    if (sourcePath.isEmpty())
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR(kCtx, "Cannot read program data"),
                        QStringLiteral("Kernel file name is empty"), FileIOError, QString());
    QStringList names;
    const QString source = loadCLProgram(m_folder, m_fileName, names);
    if (source.isEmpty()) {
        const QString absolute = QFileInfo(sourcePath).absoluteFilePath();
        throw Exception(GPU_FUNCTION, __LINE__, GPU_TR(kCtx, "Cannot read the file: %1").arg(absolute),
                        QStringLiteral("Cannot read the file: %1").arg(absolute), FileIOError, QString());
    }
    const QString options = Vnt::Settings::disableGPUOptimizations() ? QStringLiteral("-cl-opt-disable") : QString();
    const QString key = programCacheKey(sourcePath, source, context, options);
    const Context::Devices devices = context.devices();

    const QString folder = programCacheFolder();
    const bool cacheOn = QDir().mkpath(folder) && QDir(folder).exists();
    if (cacheOn) QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    m_cacheFile = cacheOn ? folder + key : QString();
    m_fromCache = false;

    cl_program cached = cacheOn ? programFromCache(m_cacheFile, context) : nullptr;
    if (cached) {
        if (m_program) clReleaseProgram(m_program);
        m_program = cached;
        m_fromCache = true;
    } else if (m_program && !cacheOn) {
        // Without a cache, a program this object already holds is built again as it is.
    } else {
        // Reached on a cache miss, or with neither cache nor program. The member is nulled at
        // once, so a later throw cannot leave a released handle for the destructor.
        if (m_program) clReleaseProgram(m_program);
        m_program = nullptr;
        const QByteArray utf8 = source.toUtf8();
        const char* text = utf8.constData();
        const size_t length = size_t(utf8.size());
        cl_int status = CL_SUCCESS;
        m_program = clCreateProgramWithSource(context.context(), 1, &text, &length, &status);
        if (status != CL_SUCCESS) {
            m_program = nullptr;
            throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR(kCtx, "Creating program failed"),
                              QStringLiteral("Creating program object failed"));
        }
    }

    const QByteArray optionBytes = options.toUtf8();
    // Needed for a program made from cached binaries as well: OpenCL creates kernels only from a
    // built program.
    const cl_int status = clBuildProgram(m_program, cl_uint(devices.size()), devices.data(), optionBytes.constData(),
                                         nullptr, nullptr);
    const bool verbose = Vnt::Settings::verboseLogging();
    size_t logSize = 0;
    QString log;
    if (status != CL_SUCCESS || verbose) log = buildLog(m_program, context.device(), &logSize);
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR(kCtx, "Creating program failed"),
                          QStringLiteral("Building OpenCL program '%1' failed. Log: %2").arg(sourcePath, log));
    // The size counts the terminating NUL, so a log of one line break has size 2 and is passed
    // over as empty.
    if (verbose && logSize >= 3) {
        logMessage(QStringLiteral("[GPU] Building OpenCL program '%1' for device '%2'").arg(sourcePath, context.deviceName()));
        logMessage(log);
    }
    // The binaries exist only after the build, so the write comes last. When it fails, the program
    // is still usable.
    if (!m_fromCache && cacheOn && !writeCache(m_cacheFile, m_program))
        logMessage(QStringLiteral("[GPU] Caching OpenCL program '%1' for device '%2'").arg(sourcePath, context.deviceName()));
}

void Program::addKernel(KernelPtr kernel)
{
    cl_int status = CL_SUCCESS;
    // Created before the old handle is released, so a failure leaves the Kernel as it was.
    cl_kernel k = clCreateKernel(m_program, kernel->name().c_str(), &status);
    if (status != CL_SUCCESS)
        throw CLException(GPU_FUNCTION, __LINE__, status, GPU_TR(kCtx, "Creating program failed"),
                          QStringLiteral("Creating kernel failed"));
    if (kernel->m_kernel) clReleaseKernel(kernel->m_kernel);
    kernel->m_kernel = k;
    m_kernels[kernel->name()] = std::move(kernel);
}

KernelPtr Program::kernel(const std::string& name) const
{
    const auto it = m_kernels.find(name);
    return it == m_kernels.end() ? KernelPtr() : it->second;
}

// Doubles p while it is at most half the quotient, so p never passes q and cannot overflow. For a
// = 100 and b = 12, q is 8 and p goes 1, 2, 4, 8.
uint64_t floorPowerOfTwo(uint64_t a, uint64_t b)
{
    const uint64_t q = a / (b == 0 ? 1 : b);
    if (q == 0) return 0;
    uint64_t p = 1;
    while (p <= q / 2) p *= 2;
    return p;
}

// With a work-group size of 256, n = 100, e = 12 and m = 1024, perItem is 16, d is 2 * 64 = 128
// and c is 64. So local is 64, global is 128 (28 more than n) and 1024 bytes are returned.
size_t computeLaunchSizes(const Kernel& kernel, size_t n, int64_t e, uint64_t m, size_t& local, size_t& global)
{
    const uint64_t d = n == 0 ? 0 : 2 * floorPowerOfTwo(n, 1);
    const int64_t perItem = e + 4;
    const uint64_t c = floorPowerOfTwo(m, perItem <= 0 ? 1 : uint64_t(perItem));
    // d is above n for any n but 0, so when it is the smallest limit one group covers all items.
    // local is 0 if getWorkGroupSize was not called, n is 0 or one item needs more than m; global
    // and the returned size are then 0 too.
    local = size_t(std::min<uint64_t>({kernel.workGroupSize(), d, c}));
    global = local == 0 ? 0 : local * ((n + local - 1) / local);
    return size_t(perItem) * local;
}

}  // namespace GPU
