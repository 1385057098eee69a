// OpenCL programs built from the library's kernel sources (Qt resources, #include lines expanded), with a
// cache of compiled binaries between runs: one enciphered file per program, named by the SHA-1 of
// everything that decides the compiled result. Kernels are looked up by name in their program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <CL/cl.h>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace GPU {

class Context;

class Kernel {
public:
    explicit Kernel(std::string name);
    ~Kernel();
    Kernel(const Kernel&) = delete;
    Kernel& operator=(const Kernel&) = delete;

    // Reads CL_KERNEL_WORK_GROUP_SIZE for the context's current device; throws on failure or 0.
    int getWorkGroupSize(const Context& context);

    cl_kernel kernel() const { return m_kernel; }
    const std::string& name() const { return m_name; }
    size_t workGroupSize() const { return m_workGroupSize; }

private:
    friend class Program;
    cl_kernel m_kernel = nullptr;
    std::string m_name;
    size_t m_workGroupSize = 0;
};
using KernelPtr = std::shared_ptr<Kernel>;

class Program {
public:
    // folder: a resource folder such as ":/GPU/Common/CL" (no trailing slash), or empty for a path alone.
    Program(QString folder, QString fileName);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Builds for every device of the context, from the cache when it holds this program, else from source.
    void build(const Context& context);
    // Creates the kernel in the built program and files it under its name (replacing an earlier one).
    void addKernel(KernelPtr kernel);
    // The kernel filed under the name; an unknown name files an empty entry and gives an empty pointer.
    KernelPtr& operator[](const std::string& name) { return m_kernels[name]; }
    // The kernel under the name, or an empty pointer; files nothing.
    KernelPtr kernel(const std::string& name) const;

    cl_program program() const { return m_program; }
    const QString& folder() const { return m_folder; }
    const QString& fileName() const { return m_fileName; }
    QString path() const;
    // Whether the last build came from the cache, and the cache file it used or wrote (empty when off).
    bool builtFromCache() const { return m_fromCache; }
    const QString& cacheFile() const { return m_cacheFile; }

private:
    QString m_folder;
    QString m_fileName;
    cl_program m_program = nullptr;
    std::map<std::string, KernelPtr> m_kernels;
    bool m_fromCache = false;
    QString m_cacheFile;
};
using CLProgramPtr = std::shared_ptr<Program>;

// The source with its #include directives replaced, recursively, by the files they name (relative to the
// including file's folder); names collects every file read, each after its own includes.
QString loadCLProgram(const QString& folder, const QString& fileName, QStringList& names);

// The 40-character name of a program's cache file.
QString programCacheKey(const QString& path, const QString& source, const Context& context, const QString& options);
// The folder of the program cache: /FileCacheFolder when it is set, else the user's cache folder, plus
// "/OpenCL/".
QString programCacheFolder();

// The largest power of two not above a / b (b = 0 counts as 1); 0 when the quotient is 0.
uint64_t floorPowerOfTwo(uint64_t a, uint64_t b);
// Work sizes for n items needing e bytes of local memory each out of m: local = min(work-group size,
// twice the power of two not above n, the power of two not above m / (e + 4)), global a multiple of it.
// Returns the local-memory bytes to reserve, (e + 4) * local. Callers pass n >= 1 and m >= e + 4.
size_t computeLaunchSizes(const Kernel& kernel, size_t n, int64_t e, uint64_t m, size_t& local, size_t& global);

// Makes the compiled kernel sources visible under ":/GPU"; safe to call any number of times.
void registerKernelResources();

}  // namespace GPU
