// The track entry of the GPU tracker: checks and uploads the frames and mattes, chooses the pyramid's
// depth from the region's density, prepares the pyramid and the features and runs the fit.
#include <chrono>
#include <cstring>
#include <vector>

#include "GPU/Common/KernelCall.h"
#include "GPU/Tracker/Tracker.h"

namespace GPU {

namespace {

const char* const kTrackSignature =
    "bool GPU::Tracker::track(const GPU::Tracker::ImagePtr &, const GPU::TrackMatte &, const GPU::Tracker::ImagePtr "
    "&, const GPU::TrackMatte &, const Gan_Camera &)";

[[noreturn]] void trackFailure(int line, const char* title, const char* detail)
{
    throw Exception(QString::fromLatin1(kTrackSignature), line, QCoreApplication::translate("Tracker", title),
                    QString::fromLatin1(detail), TrackingError, QString());
}

bool supportedFrame(const Gan_Image* image)
{
    return image && image->pix_data_ptr &&
           (image->type == GAN_UCHAR || image->type == GAN_USHORT || image->type == GAN_FLOAT) &&
           (image->format == GAN_GREY_LEVEL_IMAGE || image->format == GAN_RGB_COLOUR_IMAGE ||
            image->format == GAN_RGB_COLOUR_ALPHA_IMAGE);
}

bool supportedMatte(const Gan_Image* matte, const Gan_Image* frame)
{
    return matte && matte->pix_data_ptr && (matte->type == GAN_BOOL || matte->type == GAN_UCHAR) &&
           matte->format == GAN_GREY_LEVEL_IMAGE && matte->width == frame->width && matte->height == frame->height;
}

// The matte's pixels as 0/1 bytes of its width, one-bit or byte mattes alike.
std::vector<unsigned char> matteBytes(const Gan_Image& matte)
{
    std::vector<unsigned char> out(size_t(matte.width) * matte.height);
    for (unsigned long y = 0; y < matte.height; ++y) {
        const auto* row = static_cast<const unsigned char*>(matte.pix_data_ptr) + y * matte.stride;
        unsigned char* o = out.data() + y * matte.width;
        for (unsigned long x = 0; x < matte.width; ++x)
            o[x] = matte.type == GAN_BOOL ? (gan_image_get_bit(&matte, y, x) ? 1 : 0) : (row[x] ? 1 : 0);
    }
    return out;
}

// Clears every pixel within radius (a square) of a clear pixel, by a minimum along rows then columns.
void erode(std::vector<unsigned char>& m, int width, int height, int radius)
{
    std::vector<unsigned char> t(m.size());
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char v = 1;
            for (int k = std::max(0, x - radius); k <= std::min(width - 1, x + radius) && v; ++k) v = m[size_t(y) * width + k];
            t[size_t(y) * width + x] = v;
        }
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned char v = 1;
            for (int k = std::max(0, y - radius); k <= std::min(height - 1, y + radius) && v; ++k) v = t[size_t(k) * width + x];
            m[size_t(y) * width + x] = v;
        }
}

class StageClock {
public:
    explicit StageClock(double& total) : m_total(total), m_start(std::chrono::steady_clock::now()) {}
    ~StageClock() { m_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count(); }

private:
    double& m_total;
    std::chrono::steady_clock::time_point m_start;
};

}  // namespace

void Tracker::matteToMask(const Gan_Image& matte, CLBuffer2DMask& mask)
{
    const CallSite site{QString::fromLatin1(kTrackSignature), __LINE__};
    if (matte.type == GAN_BOOL) {
        // One-bit rows are whole 32-bit words; the unpack reads exactly height x stride bytes.
        CLBuffer2D bits(matte.height, matte.stride, CL_TYPE_UCHAR, CLBufferModes::ReadOnly, context.get());
        const cl_int status = bits.writeImageRows(&matte);
        if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
        convertGanMask(bits, mask);
        return;
    }
    // Byte mattes may have padded rows: packed to the mask's width first.
    std::vector<unsigned char> rows(size_t(matte.width) * matte.height);
    for (unsigned long y = 0; y < matte.height; ++y)
        std::memcpy(rows.data() + y * matte.width, static_cast<const char*>(matte.pix_data_ptr) + y * matte.stride,
                    matte.width);
    const cl_int status = mask.write(rows.data(), rows.size());
    if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to write buffer object");
}

void Tracker::uploadFrame(CLBuffer& destination, const ImagePtr& image, Vnt::HashSHA1& key, bool raw, bool reference)
{
    // Both frames of a pair are read on the channel chosen on the reference: channels chosen frame by
    // frame may differ, and two channels of one scene need not look alike.
    int channel = reference ? -1 : m_referenceChannel;
    const cl_int status = !raw && workType == CL_TYPE_FLOAT ? uploadImageFloat(destination, image, &channel)
                                                            : uploadImage(destination, image, &channel);
    if (reference && status == CL_SUCCESS) m_referenceChannel = channel;
    if (status != CL_SUCCESS) {
        // Nothing may be skipped later on the strength of a frame that never arrived.
        key.reset();
        destination.setContentKey(Vnt::HashSHA1());
        throwOpenCLError({QString::fromLatin1(kTrackSignature), __LINE__}, status, "Uploading the frame failed");
    }
    ++m_framesUploaded;
}

void Tracker::warpByCamera(const CLBuffer2D& image, const CLBuffer2DMask* mask, CLBuffer2D& outImage,
                           CLBuffer2DMask& outMask)
{
    switch (int(camera.type)) {
    case GAN_RADIAL_DISTORTION_1: warpImageMaskRadialOneProjection(image, mask, givenCamera, outImage, outMask); break;
    case GAN_RADIAL_DISTORTION_2: warpImageMaskRadialTwoProjection(image, mask, givenCamera, outImage, outMask); break;
    case GAN_XY_DISTORTION_4: warpImageMaskAnamorphicProjection(image, mask, givenCamera, outImage, outMask); break;
    case GAN_ST_MAP_CAMERA:
        if (!readSTmap(givenCamera)) trackFailure(__LINE__, "Calculation error", "Reading ST maps failed");
        warpImageMaskSTmapProjection(image, mask, givenCamera, outImage, outMask);
        break;
    case GAN_EQUIRECTANGULAR_CAMERA: warpImageMaskEquirectangularProjection(image, mask, camera, outImage, outMask); break;
    default: return;
    }
    // The warps give 0..1; linear frames reach the pyramid as 0..255, which its smoothing and the
    // fit's robust scale expect.
    CL_Host_Matte m;
    m.window = {0, 0, int(outImage.width()), int(outImage.height())};
    m.buffer = std::shared_ptr<CLBuffer2D>(const_cast<CLBuffer2D*>(&outImage), [](CLBuffer2D*) {});
    backend->imageProc()->scale(m, m, m.window, 255.0f);
}

bool Tracker::track(const ImagePtr& refImage, const TrackMatte& refMatte, const ImagePtr& targetImage,
                    const TrackMatte& targetMatte, const Gan_Camera& cam)
{
    m_stageTimes = StageTimes();
    m_framesUploaded = 0;
    const Gan_Image* ref = refImage.image.get();
    const Gan_Image* tgt = targetImage.image.get();
    // Frames the kernels cannot read, or a target unlike the reference, would be read out of bounds.
    if (!supportedFrame(ref) || !supportedFrame(tgt) || ref->width != tgt->width || ref->height != tgt->height ||
        ref->type != tgt->type || ref->format != tgt->format || ref->width == 0 || ref->height == 0)
        trackFailure(__LINE__, "Track image is not supported",
                     "Track images must be grey, RGB or RGBA of GAN_UCHAR, GAN_USHORT or GAN_FLOAT and of one size");

    // Source and working types.
    sourceType = ref->type == GAN_FLOAT ? CL_TYPE_FLOAT : ref->type == GAN_USHORT ? CL_TYPE_USHORT : CL_TYPE_UCHAR;
    const int w = sourceType != CL_TYPE_UCHAR || cam.type != GAN_LINEAR_CAMERA ? CL_TYPE_FLOAT : CL_TYPE_UCHAR;
    if (w != workType) {
        buffersValid = false;
        referenceKey.reset();
        targetKey.reset();
        workType = w;
    }
    // Context and scratch buffers.
    if (!context) initCL();
    if (!buffersValid) {
        scratchFloat = std::make_shared<CLBuffer>(80, CL_TYPE_FLOAT, CLBufferModes::ReadWrite,
                                                  CLBufferModes::HostAccessible, context.get());
        scratchDouble = std::make_shared<CLBuffer>(80, CL_TYPE_DOUBLE, CLBufferModes::ReadWrite,
                                                   CLBufferModes::HostAccessible, context.get());
    }
    // Cameras.
    givenCamera = cam;
    camera = cam;
    camera.fx = camera.fy = camera.zh;
    camera.fy_over_fx = 1.0;

    // Mattes: the reference must have one the kernels can read, of the frame's size.
    const Gan_Image* refM = refMatte.image.get();
    if (!refM || refM->pix_data_ptr == nullptr || (refM->type != GAN_BOOL && refM->type != GAN_UCHAR))
        trackFailure(__LINE__, "Track matte is not supported", "Track matte must be GAN_UCHAR/GAN_BOOL");
    if (!supportedMatte(refM, ref))
        trackFailure(__LINE__, "Track matte is not supported", "Track matte must be grey and of the frame's size");
    const Gan_Image* tgtM = targetMatte.image.get();
    if (tgtM && !supportedMatte(tgtM, tgt))
        trackFailure(__LINE__, "Track matte is not supported",
                     "Target matte must be GAN_UCHAR/GAN_BOOL, grey and of the frame's size");

    // Refinement needs the camera's own frame.
    if (refineFromStart && cam.type == GAN_EQUIRECTANGULAR_CAMERA) {
        m_errorCode = 1;
        return false;
    }

    // Reference mask.
    const int H = int(ref->height), W = int(ref->width);
    const bool linear = cam.type == GAN_LINEAR_CAMERA;
    Context* ctx = context.get();
    double uploadSeconds = 0;
    CLBuffer2DMask M(size_t(H), size_t(W), ctx);
    std::shared_ptr<CLBuffer2D> warped;
    std::shared_ptr<CLBuffer2DMask> warpedMask;
    int count = 0;
    {
        StageClock clock(uploadSeconds);
        matteToMask(*refM, M);

        // Reference region.
        Gan_ImageWindow window{0, 0, 0, 0};
        int* cache = refMatte.cache;
        if (linear) {
            if (!cache || cache[2] < 0 || cache[3] < 0 || cache[4] < 0) {
                count = getSubWindowFromMask(M, window);
                if (cache) cache[0] = window.c0, cache[1] = window.r0, cache[2] = window.width, cache[3] = window.height,
                           cache[4] = count;
            } else {
                window = {cache[0], cache[1], cache[2], cache[3]};
                count = cache[4];
            }
        } else {
            if (cam.type == GAN_EQUIRECTANGULAR_CAMERA) {
                referenceKey.reset();
                targetKey.reset();
            }
            CLBuffer2D T(size_t(H), size_t(W), sourceType, CLBufferModes::ReadOnly, ctx);
            const bool sameReference = refImage.key.hasData() && refImage.key == referenceKey;
            if (!sameReference) uploadFrame(T, refImage, referenceKey, true, true);
            warped = std::make_shared<CLBuffer2D>(size_t(H), size_t(W), workType, CLBufferModes::ReadWrite, ctx);
            warpedMask = std::make_shared<CLBuffer2DMask>(size_t(H), size_t(W), ctx);
            warpByCamera(T, &M, *warped, *warpedMask);
            count = getSubWindowFromMask(*warpedMask, window);
        }
        referenceWindow = window;
    }
    const int side = std::max(referenceWindow.width, referenceWindow.height);
    const int d = side >= 1 ? count / side : 0;

    // Levels from density.
    if (d <= 4) {
        m_errorCode = 5;
        return false;
    }
    int levelCount = d < 50 ? 1 : d < 100 ? 2 : d < 200 ? 3 : 4;

    // Refinement: the start must keep most of the region on itself.
    if (refineFromStart) {
        // The start homography acts on (x - cx, y - cy, zh) about the frame centre; the overlap count
        // takes a map of offsets about the window's centre.
        const double cx = W / 2, cy = H / 2, zh = camera.zh;
        const double mx = referenceWindow.c0 + referenceWindow.width / 2, my = referenceWindow.r0 + referenceWindow.height / 2;
        const Gan_Matrix33& s = startHomography;
        // K = [[1, 0, mx - cx], [0, 1, my - cy], [0, 0, zh]] takes an offset (o, 1) from the window's centre
        // m to (o + m - c, zh); the overlap map is A = K^-1 S K.
        const double K[3][3] = {{1, 0, mx - cx}, {0, 1, my - cy}, {0, 0, zh}};
        const double S[3][3] = {{s.xx, s.xy, s.xz}, {s.yx, s.yy, s.yz}, {s.zx, s.zy, s.zz}};
        double SK[3][3] = {}, A[3][3] = {};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                for (int k = 0; k < 3; ++k) SK[i][j] += S[i][k] * K[k][j];
        // K^-1 = [[1, 0, -(mx - cx) / zh], [0, 1, -(my - cy) / zh], [0, 0, 1 / zh]] applied on the left.
        for (int j = 0; j < 3; ++j) {
            A[0][j] = SK[0][j] - (mx - cx) / zh * SK[2][j];
            A[1][j] = SK[1][j] - (my - cy) / zh * SK[2][j];
            A[2][j] = SK[2][j] / zh;
        }
        const Gan_Matrix33_f P = {float(A[0][0]), float(A[0][1]), float(A[0][2]), float(A[1][0]), float(A[1][1]),
                                  float(A[1][2]), float(A[2][0]), float(A[2][1]), float(A[2][2])};
        const int overlap = warpMaskAndOverlap(linear ? M : *warpedMask, referenceWindow, P);
        if (0.8 * count > overlap) {
            m_errorCode = 6;
            return false;
        }
        setMaxMotion(unsigned(d / 16), unsigned(d / 16));
        setMinPixelUsage(0.9);
        levelCount = std::max(1, levelCount - 1);
    }

    // Buffer validity.
    if (!(buffersValid && W == frameWidth && H == frameHeight)) {
        frameWidth = W;
        frameHeight = H;
        buffersValid = false;
        // New buffers hold nothing yet, whatever the keys said of the old ones.
        referenceKey.reset();
        targetKey.reset();
    }
    levels = unsigned(levelCount);
    topLevel = levelCount - 1;
    referencePixelCount = count;

    // Pyramid buffers.
    double pyramidSeconds = 0;
    {
        StageClock clock(pyramidSeconds);
        allocatePyramid();
    }

    {
        StageClock clock(uploadSeconds);
        // The new reference is the previous target: swap instead of uploading.
        if (refImage.key.hasData() && refImage.key == targetKey) {
            std::swap(referenceImages[0], targetImages[0]);
            // The target buffer now holds the old reference frame.
            std::swap(referenceKey, targetKey);
        }
        // Level-0 content.
        if (linear) {
            cl_int status = referenceMasks[0]->copyFromGPUBuffer(&M);
            if (status != CL_SUCCESS) throwOpenCLError({QString::fromLatin1(kTrackSignature), __LINE__}, status,
                                                       "Failed to copy buffer object");
            if (!(refImage.key.hasData() && refImage.key == referenceKey)) {
                uploadFrame(*referenceImages[0], refImage, referenceKey, false, true);
                referenceKey = refImage.key;
            }
            if (!(targetImage.key.hasData() && targetImage.key == targetKey)) {
                uploadFrame(*targetImages[0], targetImage, targetKey, false, false);
                targetKey = targetImage.key;
            }
            if (!tgtM) {
                for (size_t i = 0; i < targetMasks.size(); ++i) fillBuffer(*targetMasks[i], 1);
            } else {
                // The target is smoothed before it is masked: pixels within the smoothing's reach of a
                // masked-out one have taken in what the matte excludes, and are left out with it.
                std::vector<unsigned char> bytes = matteBytes(*tgtM);
                erode(bytes, W, H, 3);
                status = targetMasks[0]->write(bytes.data(), bytes.size());
                if (status != CL_SUCCESS) throwOpenCLError({QString::fromLatin1(kTrackSignature), __LINE__}, status,
                                                           "Failed to write buffer object");
            }
        } else {
            const CallSite site{QString::fromLatin1(kTrackSignature), __LINE__};
            cl_int status = referenceMasks[0]->copyFromGPUBuffer(warpedMask.get());
            if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to copy buffer object");
            if (!(refImage.key.hasData() && refImage.key == referenceKey)) {
                status = referenceImages[0]->copyFromGPUBuffer(warped.get());
                if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to copy buffer object");
                referenceKey = refImage.key;
            }
            if (!(targetImage.key.hasData() && targetImage.key == targetKey)) {
                CLBuffer2D T(size_t(H), size_t(W), sourceType, CLBufferModes::ReadOnly, ctx);
                CLBuffer2DMask ones(size_t(H), size_t(W), ctx);
                fillBuffer(ones, 1);
                uploadFrame(T, targetImage, targetKey, true, false);
                CLBuffer2D warpedTarget(size_t(H), size_t(W), workType, CLBufferModes::ReadWrite, ctx);
                CLBuffer2DMask warpedTargetMask(size_t(H), size_t(W), ctx);
                warpByCamera(T, &ones, warpedTarget, warpedTargetMask);
                status = targetImages[0]->copyFromGPUBuffer(&warpedTarget);
                if (status == CL_SUCCESS) status = targetMasks[0]->copyFromGPUBuffer(&warpedTargetMask);
                if (status != CL_SUCCESS) throwOpenCLError(site, status, "Failed to copy buffer object");
                finishQueue(*context, site);
            }
            targetKey = targetImage.key;
        }
        finishQueue(*context, {QString::fromLatin1(kTrackSignature), __LINE__});
    }

    // Level cameras.
    levelCameras.assign(1, camera);
    for (unsigned i = 1; i < levels; ++i) {
        Gan_Camera c = levelCameras.back();
        c.x0 /= 2, c.y0 /= 2, c.zh /= 2;
        levelCameras.push_back(c);
    }

    // Pyramid.
    {
        StageClock clock(pyramidSeconds);
        buildPyramid(context->queue(), linear && tgtM != nullptr);
        finishQueue(*context, {QString::fromLatin1(kTrackSignature), __LINE__});
    }
    m_stageTimes.uploads = uploadSeconds;
    m_stageTimes.pyramid = pyramidSeconds;

    // Features.
    drift = 0;
    {
        StageClock clock(m_stageTimes.features);
        if (minPixelUsage > 0.9 && workType == CL_TYPE_UCHAR) {
            extractFeaturesPyramid(DenseFeatures, context->queue());
        } else {
            computeGrad2Pyramid(context->queue());
            selectFeaturesPyramid(context->queue(), minPixelUsage, 0.8);
        }
        reduceValidFeatures();
        finishQueue(*context, {QString::fromLatin1(kTrackSignature), __LINE__});
    }

    // Fit.
    {
        StageClock clock(m_stageTimes.fit);
        if (refineFromStart) {
            trackCommon(int(levels), trackModel, motionMode);
            if (drift > 0.1) {
                m_errorCode = 1;
                return false;
            }
        } else {
            if (trackModel == TrackProjective) trackCommon(1, TrackAffine, motionMode);
            trackCommon(int(levels), trackModel, motionMode);
            if (drift > 0.33) {
                m_errorCode = 1;
                return false;
            }
        }
    }
    m_stageTimes.fit -= m_stageTimes.search;
    m_errorCode = 0;
    return true;
}

}  // namespace GPU
