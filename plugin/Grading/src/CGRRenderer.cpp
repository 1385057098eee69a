#include "grading/CGRRenderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <memory>
#include <new>
#include <vector>

#include "grading/CGRLog.h"
#include "foundation/archive.h"
#include "foundation/chunk_team.h"
#include "foundation/dispatch.h"

namespace {

std::atomic<int> gMaxThreadCount{0};

float optionFloat(const fnd::Dictionary& options, const char* key, float fallback) {
    auto it = options.find(key);
    if (it == options.end() || !it->second.isNumber()) return fallback;
    return it->second.floatValue(fallback);
}

// Colours per chunk, about: small enough for every adjustment of a stack to run over a chunk in the
// processor's first-level cache, and for a 33³ bake to give eight threads some eight chunks each, so
// the last chunk to finish is a small part of the bake.
constexpr std::int64_t kChunkColors = 512;

// What every chunk of one bake shares, made once before the split.
struct Bake {
    CGRColor* colorArray;
    std::int32_t cubeSize;
    std::int64_t rows;       // lattice rows: one green value of one blue plane, red fastest
    std::int64_t chunkRows;  // rows per chunk
    std::vector<float> lattice;  // the values of one axis, through the transfer when there is one
    const ComQuenlarFxCGRColorTransformer* colorTransformer;
    std::shared_ptr<ComQuenlarFxCGRColorTransfer> transfer;
};

// One chunk of whole rows. Colours are transformed one by one, so how a cube is cut changes no value.
void bakeChunk(void* context, std::uint32_t chunk) {
    const Bake& bake = *static_cast<const Bake*>(context);
    const std::int32_t n = bake.cubeSize;
    const std::int64_t b0 = std::int64_t(chunk) * bake.chunkRows;
    const std::int64_t rows = std::min(bake.chunkRows, bake.rows - b0);
    if (rows <= 0) return;
    const std::size_t first = static_cast<std::size_t>(n) * static_cast<std::size_t>(b0);
    const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(rows);
    const float* lattice = bake.lattice.data();
    CGRColor* out = bake.colorArray + first;
    for (std::int64_t k = b0; k < b0 + rows; ++k) {
        const float b = lattice[k / n];
        const float g = lattice[k % n];
        for (std::int32_t r = 0; r < n; ++r) *out++ = CGRColorMake(lattice[r], g, b, 1.0f);
    }
    bake.colorTransformer->transformCGRColor(bake.colorArray, CGRColorRange{first, count});
    if (const ComQuenlarFxCGRColorTransfer* transfer = bake.transfer.get()) {
        CGRColor* c = bake.colorArray + first;
        for (std::size_t k = 0; k < count; ++k, ++c) {
            c->red = transfer->inverseOutputForInput(c->red);
            c->green = transfer->inverseOutputForInput(c->green);
            c->blue = transfer->inverseOutputForInput(c->blue);
        }
    }
}

}  // namespace

void ComQuenlarFxCGRRenderer::initialize() {
    static std::once_flag once;
    std::call_once(once, [] {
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
    if (n < 2) {
        CGR_LOG("size < 2");
        return cube;
    }
    Bake bake{ComQuenlarFxCGRRenderer::colors(cube),
              n,
              std::int64_t(n) * n,
              0,
              std::vector<float>(static_cast<std::size_t>(n)),
              transformer.get(),
              nullptr};
    if (auto it = opts.find("colorTransfer"); it != opts.end()) {
        bake.transfer = it->second.objectAs<ComQuenlarFxCGRColorTransfer>();
    }
    const float low = optionFloat(opts, "inputRangeLow", 0.0f);
    const float high = optionFloat(opts, "inputRangeHigh", 1.0f);
    const float step = (high - low) / static_cast<float>(n - 1);
    for (std::int32_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(i) * step + low;
        bake.lattice[static_cast<std::size_t>(i)] = bake.transfer ? bake.transfer->outputForInput(v) : v;
    }
    // Chunks depend on the size alone, so every thread count gives the same cube.
    constexpr std::int64_t kMaxChunks = fnd::ChunkTeam::kMaxChunks;
    bake.chunkRows = std::max<std::int64_t>({1, (kChunkColors + n - 1) / n, (bake.rows + kMaxChunks - 1) / kMaxChunks});
    const auto chunks = static_cast<std::uint32_t>((bake.rows + bake.chunkRows - 1) / bake.chunkRows);
    fnd::ChunkTeam::run(maxThreadCount() - 1, chunks, bakeChunk, &bake);
    return cube;
}
