// Threaded conversion and copy of whole Gandalf images and of windows of them. The destination is split
// into full-width horizontal bands that are worked on in parallel on Qt's global thread pool; each band
// is a view into the image's own memory, so nothing is copied to be worked on. Results are combined
// with a logical AND.
#pragma once

#include <QVector>

#include <gandalf/gan_image.h>

#include "common/GanImagePtr.h"

namespace GanThreaded {

// Reshapes destination to the source's size in format and type (13 and 17 keep the destination's own)
// and fills it from source, converting pixels. The destination's memory is kept when the source fits
// it, otherwise the destination gets memory of its own. False when it cannot be reshaped at all.
bool extract(unsigned pieces, const Gan_Image* source, Gan_Image* destination, int format, int type);

// Fills destination (the window's size, zero offsets) with the window of source, converted to format
// and type.
bool extractWindow(unsigned pieces, const Gan_Image* source, const Gan_ImageWindow& window, int format, int type,
                   Gan_Image* destination);

// Copies between images of equal size, format and type, band by band (a bit row at a time for
// boolean images).
bool copy(unsigned pieces, const Gan_Image* source, Gan_Image* destination);

// n full-width bands covering the rows once: band i spans rows floor(i*H/n) to floor((i+1)*H/n) - 1.
QVector<Gan_ImageWindow> makeBands(unsigned pieces, const Gan_Image* image);

using BandList = QVector<Vnt::GanImagePtr>;

// The band views of images of equal size, one list per band with one view per image.
class ImageBandSet {
public:
    ImageBandSet(const QVector<Vnt::GanImagePtr>& images, unsigned pieces);
    ImageBandSet(Gan_Image* image, unsigned pieces);
    ImageBandSet(const Gan_Image* first, Gan_Image* second, unsigned pieces);

    bool run(bool (*bandFunction)(BandList)) const;
    bool runOnSingleImages(const std::function<Gan_Bool(Gan_Image*)>& function) const;

    bool complete() const { return m_complete; }
    const QVector<BandList>& bands() const { return m_bands; }

private:
    void build(const QVector<Vnt::GanImagePtr>& images, unsigned pieces);

    QVector<BandList> m_bands;
    bool m_complete = false;
};

// The view of a single-precision 3-D vector field's window; null (with a trace record) for any other
// format or type.
Gan_Image* extract_vfield3D(const Gan_Image* image, const Gan_ImageWindow& window);

}  // namespace GanThreaded
