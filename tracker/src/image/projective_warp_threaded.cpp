#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "image/projective_warp.h"
#include "image/utils.h"

static const char* const kFile = "image/projective_warp_threaded";

namespace {

// The arguments every band shares, and the bands still to hand out. Workers take bands in turn
// until none is left, so a worker the machine leaves waiting holds up only the band it has.
struct ProjectiveWarpBands {
    Gan_Image* dest;
    Gan_Image* destMask;
    const Gan_Camera* destCamera;
    Gan_Image* source;
    Gan_Image* sourceMask;
    const Gan_Camera* sourceCamera;
    const Gan_Matrix33* H;
    ProjectiveWarpOptions options;
    Gan_Image* result;
    Gan_Image* resultMask;
    QuillonCallbackStruct* callbacks;
    Gan_ImageWindow window;
    unsigned bands;
    // On a line of their own: every band reads the fields above.
    alignas(64) std::atomic<unsigned> next{0};
    std::atomic<bool> stop{false};
};

// Each worker's own tally, on its own cache line.
struct alignas(64) ProjectiveWarpWorker {
    ProjectiveWarpBands* shared;
    unsigned first;
    int count;
};

Gan_Bool bProjectiveWarpWorker(void* data)
{
    ProjectiveWarpWorker* worker = static_cast<ProjectiveWarpWorker*>(data);
    ProjectiveWarpBands& s = *worker->shared;
    const unsigned h = unsigned(s.window.height > 0 ? s.window.height : 0);
    // Worker k's first band is band k, so every run has work: the pool judges from the durations of
    // recent runs whether to hand the job off at all, and runs that found no band left would have it
    // run the next call's workers one after another on the calling thread.
    for (unsigned i = worker->first; !s.stop.load(std::memory_order_relaxed);
         i = s.next.fetch_add(1, std::memory_order_relaxed)) {
        if (i >= s.bands) break;
        const unsigned first = unsigned(uint64_t(h) * i / s.bands), next = unsigned(uint64_t(h) * (i + 1) / s.bands);
        // An empty band has nothing to do; it would otherwise read as "no window".
        if (next == first) continue;
        ProjectiveWarpOptions options = s.options;
        options.window = Gan_ImageWindow{s.window.c0, s.window.r0 + int32_t(first), s.window.width, int32_t(next - first)};
        options.windowMode = 1;
        int count = 0;
        const Gan_Bool ok = bImageProjectiveWarp(s.dest, s.destMask, s.destCamera, s.source, s.sourceMask,
                                                 s.sourceCamera, s.H, &options, s.result, s.resultMask, s.callbacks,
                                                 &count, 0);
        worker->count += count;
        if (!ok) {
            s.stop.store(true, std::memory_order_relaxed);
            return GAN_FALSE;
        }
        if (vexa::cancelRequested(s.callbacks)) s.stop.store(true, std::memory_order_relaxed);
    }
    return GAN_TRUE;
}

}  // namespace

Gan_Bool bImageProjectiveWarpThreaded(Gan_Image* dest, Gan_Image* destMask, const Gan_Camera* destCamera,
                                      Gan_Image* source, Gan_Image* sourceMask, const Gan_Camera* sourceCamera,
                                      const Gan_Matrix33* H, const ProjectiveWarpOptions* options, Gan_Image* result,
                                      Gan_Image* resultMask, QuillonCallbackStruct* callbacks, int* count,
                                      int copyDest)
{
    static const char kName[] = "bImageProjectiveWarpThreaded";
    if (count) *count = 0;
    if (!dest || !source || !result) return bImageProjectiveWarp(dest, destMask, destCamera, source, sourceMask,
                                                                 sourceCamera, H, options, result, resultMask,
                                                                 nullptr, count, copyDest);
    if (result != dest && copyDest) {
        if (!gan_image_extract_q(dest, 0, 0, dest->height, dest->width, result->format, result->type, GAN_TRUE, result)) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        result->offset_x = dest->offset_x;
        result->offset_y = dest->offset_y;
    }
    ProjectiveWarpOptions base;
    if (options) base = *options;
    else vProjectiveWarpOptionsInit(&base);
    if (!callbacks)
        return bImageProjectiveWarp(dest, destMask, destCamera, source, sourceMask, sourceCamera, H, &base, result,
                                    resultMask, nullptr, count, 0);
    const unsigned n = vexa::threadCount(callbacks);
    if (n == 0) return GAN_TRUE;
    // The bands rewrite the result mask while they all read the destination mask: when the two are
    // one image, every band reads a snapshot taken before any band starts.
    Gan_Image* snapshot = nullptr;
    Gan_Image* bandDestMask = destMask;
    if (destMask && destMask == resultMask) {
        snapshot = vexa::imageCopy(destMask);
        if (!snapshot) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        bandDestMask = snapshot;
    }
    ProjectiveWarpBands shared;
    shared.dest = dest;
    shared.destMask = bandDestMask;
    shared.destCamera = destCamera;
    shared.source = source;
    shared.sourceMask = sourceMask;
    shared.sourceCamera = sourceCamera;
    shared.H = H;
    shared.options = base;
    shared.result = result;
    shared.resultMask = resultMask;
    shared.callbacks = callbacks;
    if (options && options->window.width != 0) shared.window = options->window;
    else vGetImageWindow(&shared.window, result);
    const unsigned h = unsigned(shared.window.height > 0 ? shared.window.height : 0);
    // A band's set-up scans the masks and builds the cameras' tables: with masks, a supersampled
    // warp or general cameras there is one band a thread; otherwise bands of about kBandRows rows,
    // so the workers that get the machine's cores share out the work of those that do not.
    constexpr unsigned kBandRows = 16;
    const bool cheapSetup = !destMask && !sourceMask && !base.fillMask && !base.supersample &&
                            destCamera && sourceCamera && destCamera->type == GAN_LINEAR_CAMERA &&
                            sourceCamera->type == GAN_LINEAR_CAMERA;
    shared.bands = cheapSetup && n > 1 ? std::max(n, (h + kBandRows - 1) / kBandRows) : n;
    const unsigned workers = std::max(1u, std::min(n, h));
    ProjectiveWarpWorker* pool = static_cast<ProjectiveWarpWorker*>(
        std::aligned_alloc(alignof(ProjectiveWarpWorker), workers * sizeof(ProjectiveWarpWorker)));
    ThreadedWorkerHandle* handles = static_cast<ThreadedWorkerHandle*>(std::calloc(workers, sizeof(ThreadedWorkerHandle)));
    if (!pool || !handles) {
        std::free(pool);
        std::free(handles);
        vexa::imageFree(snapshot);
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return GAN_FALSE;
    }
    for (unsigned i = 0; i < workers; ++i) pool[i] = ProjectiveWarpWorker{&shared, i, 0};
    shared.next = workers;
    bool ok = true;
    unsigned started = 1;
    // The calling thread takes bands too: it would otherwise only wait.
    for (; started < workers; ++started) {
        handles[started] = pThreadedWorkerPoolStart(bProjectiveWarpWorker, &pool[started], callbacks);
        if (!handles[started]) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            shared.stop.store(true);
            ok = false;
            break;
        }
    }
    if (ok && !bProjectiveWarpWorker(&pool[0])) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        ok = false;
    }
    int total = pool[0].count;
    for (unsigned i = 1; i < started; ++i) {
        if (!gbThreadedWorkerPoolWaitUntilCompleted(handles[i])) {
            if (ok) VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            ok = false;
        }
        total += pool[i].count;
    }
    if (count) *count = total;
    std::free(handles);
    std::free(pool);
    vexa::imageFree(snapshot);
    return ok ? GAN_TRUE : GAN_FALSE;
}
