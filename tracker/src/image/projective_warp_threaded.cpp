#include <cstdlib>

#include "image/projective_warp.h"
#include "image/utils.h"

static const char* const kFile = "image/projective_warp_threaded";

namespace {

struct ProjectiveWarpJob {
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
    int count;
};

Gan_Bool bProjectiveWarpWorker(void* data)
{
    ProjectiveWarpJob* job = static_cast<ProjectiveWarpJob*>(data);
    return bImageProjectiveWarp(job->dest, job->destMask, job->destCamera, job->source, job->sourceMask,
                                job->sourceCamera, job->H, &job->options, job->result, job->resultMask, job->callbacks,
                                &job->count, 0);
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
    ProjectiveWarpJob* jobs = static_cast<ProjectiveWarpJob*>(std::calloc(n, sizeof(ProjectiveWarpJob)));
    if (!jobs) {
        vexa::imageFree(snapshot);
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return GAN_FALSE;
    }
    Gan_ImageWindow B;
    if (options && options->window.width != 0) B = options->window;
    else vGetImageWindow(&B, result);
    for (unsigned i = 0; i < n; ++i) {
        ProjectiveWarpJob& j = jobs[i];
        j.dest = dest;
        j.destMask = bandDestMask;
        j.destCamera = destCamera;
        j.source = source;
        j.sourceMask = sourceMask;
        j.sourceCamera = sourceCamera;
        j.H = H;
        j.options = base;
        const unsigned h = unsigned(B.height > 0 ? B.height : 0);
        const unsigned first = unsigned(uint64_t(h) * i / n), next = unsigned(uint64_t(h) * (i + 1) / n);
        j.options.window = Gan_ImageWindow{B.c0, B.r0 + int32_t(first), B.width, int32_t(next - first)};
        j.options.windowMode = 1;
        j.result = result;
        j.resultMask = resultMask;
        j.callbacks = callbacks;
        j.count = 0;
    }
    ThreadedWorkerHandle* handles = static_cast<ThreadedWorkerHandle*>(std::calloc(n, sizeof(ThreadedWorkerHandle)));
    if (!handles) {
        std::free(jobs);
        vexa::imageFree(snapshot);
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return GAN_FALSE;
    }
    bool ok = true;
    int total = 0;
    unsigned started = 0;
    // One band runs on the calling thread: a hand-off would cost a thread's wake-up and gain nothing.
    if (n == 1 && jobs[0].options.window.height != 0 && !bProjectiveWarpWorker(&jobs[0])) {
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        ok = false;
    }
    if (n == 1) total = jobs[0].count;
    for (; n > 1 && started < n; ++started) {
        // An empty band has nothing to do; it would otherwise read as "no window".
        if (jobs[started].options.window.height == 0) {
            handles[started] = nullptr;
            continue;
        }
        handles[started] = pThreadedWorkerPoolStart(bProjectiveWarpWorker, &jobs[started], callbacks);
        if (!handles[started]) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            ok = false;
            break;
        }
    }
    for (unsigned i = 0; i < started; ++i) {
        if (!handles[i]) continue;
        if (!gbThreadedWorkerPoolWaitUntilCompleted(handles[i])) {
            if (ok) VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            ok = false;
        }
        total += jobs[i].count;
    }
    if (count) *count = total;
    std::free(handles);
    std::free(jobs);
    vexa::imageFree(snapshot);
    return ok ? GAN_TRUE : GAN_FALSE;
}
