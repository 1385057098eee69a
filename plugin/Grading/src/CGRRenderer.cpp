#include "grading/CGRRenderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>

#include "grading/CGRLog.h"
#include "foundation/archive.h"
#include "foundation/dispatch.h"

namespace {

std::atomic<int> gMaxThreadCount{0};

// The renderer's own queue: waiting for "every operation on the queue" then waits only for cube
// slices, never for unrelated work on the process's shared queues.
fnd::OperationQueue& renderQueue() {
    static fnd::OperationQueue* queue = [] {
        auto* q = new fnd::OperationQueue();
        q->setMaxConcurrentOperationCount(static_cast<int>(fnd::processorCount()));
        return q;
    }();
    return *queue;
}

float optionFloat(const fnd::Dictionary& options, const char* key, float fallback) {
    auto it = options.find(key);
    if (it == options.end() || !it->second.isNumber()) return fallback;
    return it->second.floatValue(fallback);
}

// Colours per block of a slice: 64 KiB of records.
constexpr std::int64_t kBlockColors = 4096;

// A run of lattice rows (a row: one green value of one blue plane, red fastest).
struct SliceInfo {
    CGRColor* colorArray;
    std::int32_t cubeSize;
    std::int64_t start;  // first row, counted over all planes
    std::int64_t count;  // rows
    const ComQuenlarFxCGRColorTransformer* colorTransformer;
    const fnd::Dictionary* renderOptions;
};

void processColorCube(const SliceInfo& info) {
    if (info.colorArray == nullptr) {
        CGR_LOG("color0 = nil");
        return;
    }
    const std::int32_t n = info.cubeSize;
    if (n < 2) {
        CGR_LOG("size < 2");
        return;
    }
    const fnd::Dictionary& options = *info.renderOptions;
    const float low = optionFloat(options, "inputRangeLow", 0.0f);
    const float high = optionFloat(options, "inputRangeHigh", 1.0f);
    std::shared_ptr<ComQuenlarFxCGRColorTransfer> transfer;
    if (auto it = options.find("colorTransfer"); it != options.end()) {
        transfer = it->second.objectAs<ComQuenlarFxCGRColorTransfer>();
    }
    const float step = (high - low) / static_cast<float>(n - 1);

    // Lattice values of one axis, through the transfer when there is one.
    std::vector<float> lattice(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) {
        float v = static_cast<float>(i) * step + low;
        lattice[static_cast<std::size_t>(i)] = transfer ? transfer->outputForInput(v) : v;
    }
    // The slice is evaluated in blocks of whole rows small enough to stay in the processor's cache
    // while every adjustment of the stack runs over them; colours are transformed one by one, so
    // the blocks change no value.
    const std::size_t row = static_cast<std::size_t>(n);
    const std::int64_t blockRows = std::max<std::int64_t>(1, kBlockColors / static_cast<std::int64_t>(n));
    for (std::int64_t b0 = info.start; b0 < info.start + info.count; b0 += blockRows) {
        const std::int64_t rows = std::min(blockRows, info.start + info.count - b0);
        const std::size_t first = row * static_cast<std::size_t>(b0);
        const std::size_t count = row * static_cast<std::size_t>(rows);
        CGRColor* out = info.colorArray + first;
        for (std::int64_t k = b0; k < b0 + rows; ++k) {
            const float b = lattice[static_cast<std::size_t>(k / n)];
            const float gv = lattice[static_cast<std::size_t>(k % n)];
            for (std::int32_t r = 0; r < n; ++r) *out++ = CGRColorMake(lattice[static_cast<std::size_t>(r)], gv, b, 1.0f);
        }
        info.colorTransformer->transformCGRColor(info.colorArray, CGRColorRange{first, count});
        if (transfer) {
            CGRColor* c = info.colorArray + first;
            for (std::size_t k = 0; k < count; ++k, ++c) {
                c->red = transfer->inverseOutputForInput(c->red);
                c->green = transfer->inverseOutputForInput(c->green);
                c->blue = transfer->inverseOutputForInput(c->blue);
            }
        }
    }
}

}  // namespace

void ComQuenlarFxCGRRenderer::initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
        renderQueue();
        // The filters live outside this code; nothing depends on the outcome.
        struct Peer {
            const char* className;
            const char* missing;
        };
        const Peer peers[] = {{"ComQuenlarIUCGRColorFilter", "Could not find CGR Color Filter plugin"},
                              {"ComQuenlarCIColorLutFilter", "Could not find Color LUT Filter plugin"}};
        for (const Peer& p : peers) {
            if (!fnd::ClassRegistry::shared().isRegistered(p.className)) CGR_LOG(p.missing);
        }
    });
}

int ComQuenlarFxCGRRenderer::maxThreadCount() {
    const int set = gMaxThreadCount.load();
    if (set > 0) return set;
    return static_cast<int>(fnd::processorCount());
}

void ComQuenlarFxCGRRenderer::setMaxThreadCount(int count) { gMaxThreadCount.store(std::max(count, 0)); }

CGRRange ComQuenlarFxCGRRenderer::extendedInputRangeForCubeSize(std::int32_t n) {
    int headroom;
    if (n >= 64) {
        headroom = 11;
    } else if (n >= 32) {
        headroom = 6;
    } else if (n >= 16) {
        headroom = 3;
    } else if (n >= 8) {
        headroom = 2;
    } else {
        CGR_LOG_CODE("Unsupported color cube size", n);
        return CGRRange{0.0, 1.0};
    }
    const float fn = static_cast<float>(n);
    const float d = (fn / (fn - static_cast<float>(headroom + 1))) / fn;
    const float low = -d;
    const float high = 1.0f + static_cast<float>(headroom) * d;
    return CGRRange{low, high};
}

std::optional<fnd::Data> ComQuenlarFxCGRRenderer::colorCubeWithSize(std::int32_t n, CGRColorTransformerPtr transformer,
                                                                    const fnd::Dictionary* options) {
    // The size comes from preferences and archives: refuse what would overflow the byte count
    // instead of slicing past the buffer.
    if (n < 1 || n > kMaxCubeSize) {
        CGR_LOG_CODE("Unsupported color cube size", n);
        return std::nullopt;
    }
    if (!transformer) {
        CGR_LOG("colorTransformer = nil");
        return std::nullopt;
    }
    initialize();
    static const fnd::Dictionary kEmpty;
    const fnd::Dictionary& opts = options ? *options : kEmpty;
    const std::size_t records = static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
    fnd::Data cube;
    try {
        cube.assign(records * sizeof(CGRColor), 0);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    CGRColor* colors = ComQuenlarFxCGRRenderer::colors(cube);
    const std::int64_t rows = std::int64_t(n) * n;
    if (n < 2) {
        processColorCube(SliceInfo{colors, n, 0, rows, transformer.get(), &opts});
        return cube;
    }
    const int m = maxThreadCount();
    // Runs of rows rather than whole blue planes, so every thread has work whatever n is; the cube's
    // layout does not depend on the slicing.
    const std::int64_t chunk = (rows + m - 1) / m;
    fnd::OperationQueue& queue = renderQueue();
    // More slices than processors may be asked for (a thread-count setting): let them all run at once.
    if (queue.maxConcurrentOperationCount() < m) queue.setMaxConcurrentOperationCount(m);
    // The calling thread evaluates the first run itself instead of only waiting for the others.
    const SliceInfo own{colors, n, 0, std::min(chunk, rows), transformer.get(), &opts};
    std::int64_t start = own.count;
    for (int k = 1; k < m && start < rows; ++k) {
        const std::int64_t count = std::min(chunk, rows - start);
        SliceInfo info{colors, n, start, count, transformer.get(), &opts};
        queue.addOperationWithBlock([info] { processColorCube(info); });
        start += count;
    }
    processColorCube(own);
    queue.waitUntilAllOperationsAreFinished();
    return cube;
}
