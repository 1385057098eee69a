/*
 * Runs the GPU engine once for a reference and a target frame. track first brings both frames into
 * a readable pixel form, replacing them in the caller's records, then writes the parameters into
 * the engine, runs it and copies the answer out. The engine object outlives the call, so its
 * settings are written before each run, and their order matters: a later motion mode replaces an
 * earlier one.
 */
#include "GPU/SingleViewTrackerGPU.h"

#include <QCoreApplication>

#include "GPU/Exception.h"
#include "parameters/ZR_Exception.h"

namespace MVT {

namespace {

bool engineReads(const Gan_Image* image)
{
    return (image->type == GAN_UCHAR || image->type == GAN_USHORT || image->type == GAN_FLOAT) &&
           (image->format == GAN_GREY_LEVEL_IMAGE || image->format == GAN_RGB_COLOUR_IMAGE ||
            image->format == GAN_RGB_COLOUR_ALPHA_IMAGE);
}

// The caller passes its own __LINE__, since one taken here would be the same for each failure. The
// detail goes only into the first text; the second stays general.
[[noreturn]] void operationFailed(unsigned long line, const QString& what)
{
    const QString context = QCoreApplication::translate("SingleViewTrackerGPU",
                                                        "GPU Tracking error: %1.\nPlease send the error log to the "
                                                        "product support.")
                                .arg(what);
    throw ZR_OperationFailed("SingleViewTrackerGPU", line, context.toStdString(),
                             "GPU Tracking error.\nPlease send the error log to the product support.");
}

}  // namespace

// A record without an image, or with a readable one, keeps both image and key. A converted frame
// is 8-bit grey and so passes the check next time, which means it is converted once.
void SingleViewTrackerGPU::prepareTrackingImage(ImageTrackingData& record)
{
    const Gan_Image* old = record.image.image.get();
    if (!old || engineReads(old)) return;
    Gan_Image* grey = gan_image_extract(old, 0, 0, old->height, old->width, GAN_GREY_LEVEL_IMAGE, GAN_UCHAR, GAN_TRUE);
    if (!grey) operationFailed(__LINE__, QStringLiteral("Frame conversion failed"));
    Vnt::GanImagePtr converted(grey);
    // A fresh key: the old one may be empty (the library resets it) or already finished, and the type
    // and format alone are the same for every converted frame. The new pixels make it the frame's own.
    Vnt::HashSHA1 key;
    if (record.image.key.hasData()) {
        const QByteArray previous = record.image.key.result();
        key.addData(previous.constData(), previous.size());
    }
    // Read while the record still holds the old image; the assignment at the end may free it.
    const int32_t type = int32_t(old->type), format = int32_t(old->format);
    key.addData(&type, sizeof type);
    key.addData(&format, sizeof format);
    // Hashed row by row to leave out the padding between width and stride, which is no picture
    // content: with width 1920 and stride 2048, 128 bytes per row are skipped.
    for (unsigned long y = 0; y < grey->height; ++y)
        key.addData(static_cast<const char*>(grey->pix_data_ptr) + y * grey->stride, int64_t(grey->width));
    record.image = KeyedImage(Vnt::GanImageCPtr(converted), key);
}

bool SingleViewTrackerGPU::track(ImageTrackingData& ref, ImageTrackingData& tgt, const SVTrackerParameters& p, void*,
                                 SVTrackerResult& result)
{
    prepareTrackingImage(ref);
    prepareTrackingImage(tgt);
    GPU::ITracker& e = *m_engine;
    e.setTrackModel(GPU::TrackModel(p.trackingModel));
    e.setMaxMotion(p.maxMotionX, p.maxMotionY);
    // A limit in either direction turns the search on. This has to come before the estimate
    // branches below, which switch it off again.
    e.setMotionMode(p.maxMotionX || p.maxMotionY ? GPU::ITracker::MotionSearch : GPU::ITracker::MotionFromStart);
    e.setMaxRotationAngle(p.maxRotationAngle);
    e.setMaxZoom(p.maxZoom);
    e.setConstantIllumination(0);
    e.setSkipHomographyObservations(0);
    e.setSkipImageObservations(0);
    e.setMinPixelUsage(p.minPixelUsage);
    e.setMinCoarseWindowSize(p.minCoarseWindowSize);
    if (p.applyMotionEstimate && p.motionEstimate) {
        e.setStartHomography(*p.motionEstimate, ref.camera);
        e.setMotionMode(GPU::ITracker::MotionFromStart);
        e.setRefineFromStart(true);
    } else if (p.motionEstimate) {
        // An estimate without refinement starts an ordinary fit, without the search, rather than being
        // dropped.
        e.setRefineFromStart(false);
        e.setStartHomography(*p.motionEstimate, ref.camera);
        e.setMotionMode(GPU::ITracker::MotionFromStart);
    } else {
        // Also taken when applyMotionEstimate is set without an estimate. The refine flag is
        // written in all three branches, so none inherits it from an earlier call.
        e.resetHomography();
        e.setRefineFromStart(false);
    }

    bool ok = false;
    try {
        // The first matching handler below wins, so they run from the most specific type to the
        // catch-all. Except for the OpenCL case, a throw leaves the caller's result untouched.
        ok = e.track(ref.image, GPU::TrackMatte{ref.mask, ref.window}, tgt.image, GPU::TrackMatte{tgt.mask, tgt.window},
                     ref.camera);
    } catch (const GPU::CLException& x) {
        result.errorCode = 1;
        GPU::reportException(x);
        throw;
    } catch (const GPU::Exception& x) {
        GPU::reportException(x);
        operationFailed(__LINE__, QString::fromUtf8(x.messageText()));
    } catch (const std::exception& x) {
        GPU::logMessage(QString::fromUtf8(x.what()));
        operationFailed(__LINE__, QString::fromUtf8(x.what()));
    } catch (...) {
        // Nothing is known of what failed, so nothing of the engine's state is a result.
        GPU::logMessage(QStringLiteral("Failed to track: unhandled exception."));
        operationFailed(__LINE__, QStringLiteral("unhandled exception"));
    }
    if (ok) {
        result.errorCode = 0;
        result.homography = e.homography(ref.camera);
        result.illumination = e.illumination();
        const std::array<double, 2> next = e.nextMaxMotion();
        result.nextMaxMotion[0] = next[0];
        result.nextMaxMotion[1] = next[1];
        result.trackingModel = p.trackingModel;
    } else {
        // Identity and neutral illumination stand in for a fit; trackingModel and nextMaxMotion
        // keep what the caller passed in.
        result.homography = Gan_Matrix33{1, 0, 0, 0, 1, 0, 0, 0, 1};
        result.illumination = {1.0, 0.0};
        result.errorCode = e.errorCode();
    }
    return true;
}

}  // namespace MVT
