#include "image/threaded_smoothing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

static const char* const kFile = "image/threaded_smoothing";

namespace {

// Output rows [first, first + n) of a vertical pass over full-width rows. The filter sees a header
// whose rows are the source rows first - half ... first + n + half - 1, clamped to the image (the
// repeated border), so every output row has its whole support and gets the sums of a pass over the
// whole image; the first and last half output rows of the header have partial support and go to a
// scratch row.
bool convolveRowsAlongY(const Gan_Image* source, Gan_Image* destination, const Gan_Mask1D* mask, unsigned first,
                        unsigned n)
{
    const unsigned H = source->height, half = (mask->size - 1) / 2, rows = n + 2 * half;
    Gan_Image* src = gan_image_form_gen(nullptr, source->format, source->type, rows, source->width, source->stride,
                                        GAN_FALSE);
    Gan_Image* dst = gan_image_form_gen(nullptr, destination->format, destination->type, rows, destination->width,
                                        destination->stride, GAN_FALSE);
    std::vector<unsigned char> scratch(destination->stride);
    bool ok = src && dst;
    if (ok) {
        for (unsigned k = 0; k < rows; ++k) {
            const long r = long(first) + long(k) - long(half);
            src->row.v[k] = source->row.v[std::clamp(r, 0L, long(H) - 1)];
            dst->row.v[k] = k >= half && k < half + n ? destination->row.v[r] : scratch.data();
        }
        ok = gan_image_convolve1Dy_q(src, GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, mask, dst) != nullptr;
    }
    vexa::imageFree(src);
    vexa::imageFree(dst);
    return ok;
}

}  // namespace

Gan_Bool gbApplySmoothingToWindow(void* data)
{
    static const char kName[] = "gbApplySmoothingToWindow";
    const SmoothingJob* job = static_cast<const SmoothingJob*>(data);
    // Rows are taken a few at a time so that cancelling is seen soon; a vertical chunk also filters
    // 2 half rows of partial support, so its chunks are longer.
    const int L = std::max(job->horizontal ? 10 : 64, job->count / 20);
    const unsigned W = job->source->width;
    for (int line = job->first; line < job->first + job->count; line += L) {
        const unsigned n = unsigned(std::min(L, job->first + job->count - line));
        bool ok;
        if (job->horizontal) {
            Gan_Image* src = gan_image_extract_q(job->source, unsigned(line), 0, n, W, job->source->format,
                                                 job->source->type, GAN_FALSE, nullptr);
            Gan_Image* dst = gan_image_extract_q(job->destination, unsigned(line), 0, n, W,
                                                 job->destination->format, job->destination->type, GAN_FALSE,
                                                 nullptr);
            ok = src && dst &&
                 gan_image_convolve1Dx_q(src, GAN_ALL_CHANNELS, GAN_EDGE_BEHAVIOUR_REPEAT, job->mask, dst) != nullptr;
            vexa::imageFree(src);
            vexa::imageFree(dst);
        } else {
            ok = convolveRowsAlongY(job->source, job->destination, job->mask, unsigned(line), n);
        }
        if (!ok) {
            VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
            return GAN_FALSE;
        }
        if (job->callbacks && job->callbacks->isCancelled && vexa::cancelRequested(job->callbacks)) return GAN_TRUE;
    }
    return GAN_TRUE;
}

namespace {

// Splits one pass over lines [0, length) between n jobs.
void vSetPass(SmoothingJob* jobs, unsigned n, int length, int horizontal, Gan_Image* source, Gan_Image* destination)
{
    for (unsigned k = 0; k < n; ++k) {
        const int first = int(uint64_t(k) * uint64_t(length) / n);
        const int next = int(uint64_t(k + 1) * uint64_t(length) / n);
        jobs[k].horizontal = horizontal;
        jobs[k].source = source;
        jobs[k].destination = destination;
        jobs[k].first = first;
        jobs[k].count = next - first;
    }
}

// Runs one pass: n jobs over lines [0, length), each started and all waited for.
bool bRunPass(SmoothingJob* jobs, ThreadedWorkerHandle* handles, unsigned n, int length, int horizontal,
              Gan_Image* source, Gan_Image* destination)
{
    vSetPass(jobs, n, length, horizontal, source, destination);
    // One band runs on the calling thread: a hand-off would cost a thread's wake-up and gain nothing.
    if (n == 1) return gbApplySmoothingToWindow(&jobs[0]) != GAN_FALSE;
    bool ok = true;
    unsigned started = 0;
    for (; started < n; ++started) {
        handles[started] = pThreadedWorkerPoolStart(gbApplySmoothingToWindow, &jobs[started], jobs[started].callbacks);
        if (!handles[started]) {
            ok = false;
            break;
        }
    }
    for (unsigned k = 0; k < started; ++k)
        if (!gbThreadedWorkerPoolWaitUntilCompleted(handles[k])) ok = false;
    return ok;
}

}  // namespace

Gan_Image* pgiThreadedSmoothImage(QuillonCallbackStruct* callbacks, Gan_Image* source, Gan_Image* destination,
                                  Gan_Image* temporary, double sigma)
{
    static const char kName[] = "pgiThreadedSmoothImage";
    if (!source || source == destination || source == temporary || (destination && destination == temporary) ||
        !(sigma >= 0.0) || !(sigma < 1e6) || vexa::imgType(source) == vexa::kTypeBool) {
        VEXA_TRACE_NEW(kName, GAN_ERROR_ILLEGAL_ARGUMENT, kFile);
        return nullptr;
    }
    const int H = vexa::imgH(source), W = vexa::imgW(source);
    Gan_Image* tmp = vexa::imageFormOrReshape(temporary, vexa::imgFormat(source), vexa::imgType(source), H, W);
    Gan_Image* dst = tmp ? vexa::imageFormOrReshape(destination, vexa::imgFormat(source), vexa::imgType(source), H, W)
                         : nullptr;
    auto releaseImages = [&](bool keepDestination) {
        if (tmp && tmp != temporary) gan_image_free(tmp);
        if (!keepDestination && dst && dst != destination) gan_image_free(dst);
    };
    if (!tmp || !dst) {
        releaseImages(false);
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return nullptr;
    }
    dst->offset_x = source->offset_x;
    dst->offset_y = source->offset_y;
    const unsigned n = callbacks ? vexa::threadCount(callbacks) : 1u;
    if (n == 0) {
        releaseImages(true);
        return dst;
    }
    SmoothingJob* jobs = static_cast<SmoothingJob*>(std::calloc(n, sizeof(SmoothingJob)));
    ThreadedWorkerHandle* handles = static_cast<ThreadedWorkerHandle*>(std::calloc(n, sizeof(ThreadedWorkerHandle)));
    if (!jobs || !handles) {
        std::free(jobs);
        std::free(handles);
        releaseImages(false);
        VEXA_TRACE_NEW(kName, GAN_ERROR_MALLOC_FAILED, kFile);
        return nullptr;
    }
    const unsigned taps = 2u * unsigned(std::floor(4.0 * sigma)) + 1u;
    Gan_Mask1D* mask = gan_gauss_mask_new(GAN_FLOAT, sigma, taps, 1.0, nullptr);
    if (!mask) {
        std::free(jobs);
        std::free(handles);
        releaseImages(false);
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    for (unsigned k = 0; k < n; ++k) {
        jobs[k].callbacks = callbacks;
        jobs[k].mask = mask;
    }
    bool ok;
    if (callbacks) {
        ok = bRunPass(jobs, handles, n, H, 1, source, tmp) && bRunPass(jobs, handles, n, H, 0, tmp, dst);
    } else {
        vSetPass(jobs, 1, H, 1, source, tmp);
        ok = gbApplySmoothingToWindow(&jobs[0]);
        vSetPass(jobs, 1, H, 0, tmp, dst);
        ok = ok && gbApplySmoothingToWindow(&jobs[0]);
    }
    std::free(handles);
    std::free(jobs);
    gan_mask1D_free(mask);
    if (!ok) {
        releaseImages(false);
        VEXA_TRACE_ADD(kName, GAN_ERROR_FAILURE, kFile);
        return nullptr;
    }
    releaseImages(true);
    return dst;
}
