/*
 * Cuts images into full-width horizontal bands, runs one function over the bands in Qt's thread
 * pool and joins the outcomes into a single bool. An ImageBandSet keeps one view per image for
 * each band; the views share the pixels of the images they were cut from, so those images must
 * outlive the set. Bit images are copied by row windows instead of views. When extract has to
 * change the destination's format, type or size, it does so before cutting bands, since earlier
 * views would still describe the old layout.
 */
#include "common/GanThreaded.h"

#include <functional>

#include <QtConcurrent/QtConcurrentMap>

#include <gandalf/gan_err.h>

namespace GanThreaded {
namespace {

const char kFile[] = "GanThreaded";

// Qt's thread pool synchronises through futexes the thread checker cannot see; the end of each band
// is announced to it explicitly, so that what a band wrote is ordered before the caller's next step.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
// Release and acquire must name the same slot address to pair up; in ordinary builds both macros
// do nothing.
#define VEXA_BAND_DONE(address) __tsan_release(address)
#define VEXA_BAND_SEEN(address) __tsan_acquire(address)
#else
#define VEXA_BAND_DONE(address) ((void)(address))
#define VEXA_BAND_SEEN(address) ((void)(address))
#endif

// True unless some band's mapper says false. Each band writes its own result slot and the slots are
// reduced on the calling thread (Qt's concurrent reducer keeps its bookkeeping unlocked).
template <typename Sequence, typename Mapper>
bool mapAndReduce(const Sequence& sequence, Mapper mapper)
{
    struct Slot {
        const typename Sequence::value_type* item;
        bool result;
    };
    QVector<Slot> slots_;
    slots_.reserve(sequence.size());
    for (const auto& item : sequence) slots_.append(Slot{&item, false});
    // The call returns only when every band is done, which is what allows the slots to hold bare
    // pointers to the items and the lambda to hold the mapper by reference. The mapper is shared
    // by all threads, so it must cope with being called at the same time.
    QtConcurrent::blockingMap(slots_, [&mapper](Slot& slot) {
        slot.result = mapper(*slot.item);
        VEXA_BAND_DONE(&slot);
    });
    // One failed band makes the whole result false, but the others still run. An empty sequence
    // gives true.
    bool all = true;
    for (Slot& slot : slots_) {
        VEXA_BAND_SEEN(&slot);
        if (!slot.result) all = false;
    }
    return all;
}

Vnt::GanImagePtr keep(const Gan_Image* image)
{
    // The empty release hook leaves the caller's image alive when the last handle goes. The
    // const_cast is needed because handles to sources and destinations share one list type.
    return Vnt::GanImagePtr(const_cast<Gan_Image*>(image), [](Gan_Image*) {});
}

bool sameLayout(const Gan_Image* a, const Gan_Image* b)
{
    // The stride counts too, so two images of equal size with different row padding do not match.
    return a->format == b->format && a->type == b->type && a->width == b->width && a->height == b->height &&
           a->stride == b->stride;
}

struct SingleImageMapper {
    std::function<Gan_Bool(Gan_Image*)> function;
    bool operator()(const BandList& band) const
    {
        // Accepts only bands of a set built from one image; a view that could not be made fails
        // its band.
        if (band.size() != 1 || !band[0]) return false;
        return function(band[0].get()) != GAN_FALSE;
    }
};

bool copyBitWindow(const Gan_Image* source, Gan_Image* destination, const Gan_ImageWindow& band)
{
    // Copies whole rows and ignores the window's columns, which fits the full-width bands of
    // makeBands. Different bands touch different rows, so they need no locking.
    for (int r = band.r0; r < band.r0 + band.height; ++r) gan_bit_array_copy_q(&source->ba[r], &destination->ba[r]);
    return true;
}

bool copyBand(BandList band)
{
    if (band.size() < 2 || !band.first() || !band.last()) return false;
    const Gan_Image* s = band.first().get();
    Gan_Image* d = band.last().get();
    // The quick extract returns the destination it was given on success, so anything else counts
    // as a failed band.
    return gan_image_extract_q(s, 0, 0, s->height, s->width, s->format, s->type, GAN_TRUE, d) == d;
}

bool convertBand(BandList band)
{
    if (band.size() < 2 || !band.first() || !band.last()) return false;
    const Gan_Image* s = band.first().get();
    Gan_Image* d = band.last().get();
    // Format and type are taken from the destination view, and this is what makes the copy a
    // conversion.
    gan_image_extract_q(s, 0, 0, d->height, d->width, d->format, d->type, GAN_TRUE, d);
    return true;  // every band with both views counts as converted
}

struct Extract {
    const Gan_Image* source;
    Gan_ImageWindow window;
    int format;
    int type;
    Gan_Bool operator()(Gan_Image* view) const
    {
        // A band view carries its position in the destination, and adding the window's origin
        // turns that into a source position. A view at row 50 with a window starting at row 20
        // reads from source row 70.
        gan_image_extract_q(source, static_cast<unsigned long>(view->offset_y + window.r0), static_cast<unsigned long>(view->offset_x + window.c0),
                            view->height, view->width, Gan_ImageFormat(format), Gan_Type(type), GAN_TRUE, view);
        return GAN_TRUE;
    }
};

}  // namespace

QVector<Gan_ImageWindow> makeBands(unsigned pieces, const Gan_Image* image)
{
    QVector<Gan_ImageWindow> bands;
    if (!image) return bands;
    const uint32_t H = image->height, W = image->width, n = pieces;
    if (H == 0 || W == 0 || n == 0) return bands;
    bands.reserve(int(n));
    for (uint32_t i = 0; i < n; ++i) {
        // Each band ends where the next begins, so the rows are covered once without gaps: 10 rows
        // in 4 pieces give heights 2, 3, 2 and 3. With more pieces than rows some bands have
        // height 0. The 64-bit product keeps i * H from overflowing.
        const uint32_t r0 = uint32_t(uint64_t(i) * H / n), r1 = uint32_t(uint64_t(i + 1) * H / n);
        bands.append(Gan_ImageWindow{0, int32_t(r0), int32_t(W), int32_t(r1 - r0)});
    }
    return bands;
}

Gan_Image* extract_vfield3D(const Gan_Image* image, const Gan_ImageWindow& window)
{
    // Only the image record and its row table are made here; the pixels stay with the source,
    // whose stride is kept.
    Gan_Image* view = gan_image_form_gen(nullptr, GAN_VECTOR_FIELD_3D, image->type, static_cast<unsigned long>(window.height),
                                         static_cast<unsigned long>(window.width), image->stride, GAN_FALSE);
    if (!view) return nullptr;
    view->offset_x = image->offset_x + window.c0;
    view->offset_y = image->offset_y + window.r0;
    view->user_data = image->user_data;
    if (view->format != GAN_VECTOR_FIELD_3D) {
        gan_err_register("extract_vfield3D", GAN_ERROR_INCOMPATIBLE, kFile, __LINE__, "");
        gan_image_free(view);
        return nullptr;
    }
    // The row pointers set below are float pointers, so other element types are refused.
    if (view->type != GAN_FLOAT) {
        gan_err_register_fresh("extract_vfield3D", GAN_ERROR_NOT_IMPLEMENTED, kFile, __LINE__, "");
        gan_image_free(view);
        return nullptr;
    }
    // Each pixel holds three floats, so a window starting at column 4 begins 12 floats into the
    // row.
    for (int r = 0; r < window.height; ++r)
        view->row.f[r] = image->row.f[window.r0 + r] + std::size_t(window.c0) * 3;
    // A band of height 0 has no first row to point at.
    view->pix_data_ptr = window.height > 0 ? static_cast<void*>(view->row.f[0]) : nullptr;
    // Marks the pixels as borrowed, so that freeing the view leaves the source's memory alone.
    view->pix_data_alloc = GAN_FALSE;
    return view;
}

void ImageBandSet::build(const QVector<Vnt::GanImagePtr>& images, unsigned pieces)
{
    // Stays false on each early return below, which is how a set that could not be built is
    // recognised later.
    m_complete = false;
    m_bands.clear();
    if (images.isEmpty() || !images[0] || images[0]->width == 0 || images[0]->height == 0) return;
    // The windows are computed from the first image and applied to all of them, so the sizes must
    // agree.
    for (const auto& image : images)
        if (!image || image->width != images[0]->width || image->height != images[0]->height) return;
    const QVector<Gan_ImageWindow> windows = makeBands(pieces, images[0].get());
    if (windows.isEmpty()) return;
    for (const Gan_ImageWindow& w : windows) {
        BandList list;
        for (const auto& image : images) {
            Gan_Image* view =
                image->format == GAN_VECTOR_FIELD_3D
                    ? extract_vfield3D(image.get(), w)
                    : gan_image_extract_q(image.get(), static_cast<unsigned long>(w.r0), static_cast<unsigned long>(w.c0), static_cast<unsigned long>(w.height),
                                          static_cast<unsigned long>(w.width), image->format, image->type, GAN_FALSE, nullptr);
            // A view that could not be made becomes a null handle; m_complete does not reveal it,
            // so the band functions test their views themselves.
            list.append(Vnt::GanImagePtr(view));
        }
        m_bands.append(list);
    }
    m_complete = m_bands.size() == windows.size();
}

ImageBandSet::ImageBandSet(const QVector<Vnt::GanImagePtr>& images, unsigned pieces)
{
    build(images, pieces);
}

ImageBandSet::ImageBandSet(Gan_Image* image, unsigned pieces)
{
    build({keep(image)}, pieces);
}

ImageBandSet::ImageBandSet(const Gan_Image* first, Gan_Image* second, unsigned pieces)
{
    // The order matters: band functions read from the first view and write to the last.
    build({keep(first), keep(second)}, pieces);
}

bool ImageBandSet::run(bool (*bandFunction)(BandList)) const
{
    return mapAndReduce(m_bands, bandFunction);
}

bool ImageBandSet::runOnSingleImages(const std::function<Gan_Bool(Gan_Image*)>& function) const
{
    // An empty band list would reduce to true, so a set that was not built is refused here.
    if (!m_complete || m_bands.isEmpty() || m_bands.first().isEmpty()) return false;
    return mapAndReduce(m_bands, SingleImageMapper{function});
}

bool copy(unsigned pieces, const Gan_Image* source, Gan_Image* destination)
{
    if (!source || !destination) return false;
    // Equal first rows are taken to mean that both images share their pixels; nothing is copied
    // then, not even user_data.
    if (source->height > 0 && destination->height > 0 && source->row.v[0] == destination->row.v[0]) return true;
    destination->user_data = source->user_data;
    if (source->type == GAN_BOOL) {
        const QVector<Gan_ImageWindow> bands = makeBands(pieces, source);
        // A single piece is copied on the calling thread, without going through Qt.
        if (pieces > 1)
            return mapAndReduce(bands, [&](const Gan_ImageWindow& band) {
                return copyBitWindow(source, destination, band);
            });
        if (!bands.isEmpty()) copyBitWindow(source, destination, bands.first());
        return true;
    }
    return ImageBandSet(source, destination, pieces).run(copyBand);
}

bool extract(unsigned pieces, const Gan_Image* source, Gan_Image* destination, int format, int type)
{
    if (!source || !destination) return false;
    // An undefined format or type means keeping the destination's own.
    if (format == GAN_UNDEFINED_IMAGE_FORMAT) format = destination->format;
    if (type == GAN_UNDEFINED_TYPE) type = destination->type;
    const size_t stride = gan_image_min_stride(Gan_ImageFormat(format), Gan_Type(type), source->width, 0);
    const Gan_Bool allocate = (format != destination->format || type != destination->type) ? GAN_TRUE : GAN_FALSE;
    // Unchanged format and type keep the destination's own memory (possibly the caller's). When the
    // source does not fit that memory the destination gets memory of its own instead of being written
    // past its end.
    if (!gan_image_set_format_type_dims(destination, Gan_ImageFormat(format), Gan_Type(type), source->height,
                                        source->width, stride, allocate)) {
        // If new memory was already asked for, a second try would be the same request, so the
        // failure is final.
        if (allocate) return false;
        // The first failure is expected when the source does not fit, so its trace is dropped
        // before the retry with new memory.
        gan_err_flush_trace();
        if (!gan_image_set_format_type_dims(destination, Gan_ImageFormat(format), Gan_Type(type), source->height,
                                            source->width, stride, GAN_TRUE))
            return false;
    }
    // Equal layouts need no conversion, so the plain copy serves, including its special path for
    // bit images.
    if (sameLayout(source, destination)) return copy(pieces, source, destination);
    return ImageBandSet(source, destination, pieces).run(convertBand);
}

bool extractWindow(unsigned pieces, const Gan_Image* source, const Gan_ImageWindow& window, int format, int type,
                   Gan_Image* destination)
{
    if (!source || !destination) return false;
    if (sameLayout(source, destination)) return copy(pieces, source, destination);
    // The bands are cut from the destination and nothing here resizes it, so it must already have
    // the window's size.
    return ImageBandSet(destination, pieces).runOnSingleImages(Extract{source, window, format, type});
}

}  // namespace GanThreaded
