// The OpenCL planar tracker: its interface, its state (device programs, per-level pyramid buffers,
// features, search state, results) and the device operations that prepare frames and search on them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <CL/cl.h>
#include <QString>

#include <gandalf/gan_camera.h>
#include <gandalf/gan_image.h>
#include <gandalf/gan_mat33.h>

#include "GPU/CLBuffer.h"
#include "GPU/Common/CommonBackend.h"
#include "GPU/Common/ImageUtils.h"
#include "GPU/Context.h"
#include "GPU/KeyedImage.h"
#include "GPU/Program.h"
#include "common/QuillonTypes.h"
#include "support/Hash.h"

namespace GPU {

// A frame's matte as the engine reads it: its image (null when the frame has none) and the record's
// cache of the set pixels' bounding window and count (c0, r0, width, height, count; a negative width,
// height or count until computed). The cache may be absent; it is then computed every time.
struct TrackMatte {
    Vnt::GanImageCPtr image;
    int* cache = nullptr;
};

// Motion models of the fit, numbered as the kernels' CL_TrackModel.
enum TrackModel : int32_t {
    TrackAffine = 0,
    TrackProjective = 1,
    TrackTranslation = 2,
    TrackTransRotScale = 3,
    TrackTransScale = 4
};

class ITracker {
public:
    // 0: fit from the previous or given homography; 1: a coarse motion search first.
    enum MotionMode : int32_t { MotionFromStart = 0, MotionSearch = 1 };

    virtual ~ITracker() = default;
    virtual void setTrackModel(TrackModel model) = 0;
    virtual void setMaxMotion(unsigned x, unsigned y) = 0;
    virtual void setMotionMode(MotionMode mode) = 0;
    virtual void setMaxRotationAngle(double radians) = 0;
    virtual void setMaxZoom(double percent) = 0;
    virtual void setConstantIllumination(int value) = 0;
    virtual void setSkipHomographyObservations(int value) = 0;
    virtual void setSkipImageObservations(int value) = 0;
    virtual void setMinPixelUsage(double value) = 0;
    virtual void setMinCoarseWindowSize(int value) = 0;
    virtual void resetHomography() = 0;
    virtual void setRefineFromStart(bool value) = 0;
    virtual void setStartHomography(const Gan_Matrix33& h) = 0;
    // h in the frame of camera, converted into the working camera's frame.
    virtual void setStartHomography(const Gan_Matrix33& h, const Gan_Camera& camera) = 0;
    virtual Gan_Matrix33 homography() const = 0;
    // The result in the frame of camera.
    virtual Gan_Matrix33 homography(const Gan_Camera& camera) const = 0;
    virtual Quillon::GanVector2 illumination() const = 0;
    virtual std::array<double, 2> nextMaxMotion() const = 0;
    virtual int errorCode() const = 0;
    // Finds the homography carrying the reference matte's region into the target frame; false with
    // errorCode 1 (drift or refinement impossible), 5 (region too sparse) or 6 (start overlap too small).
    virtual bool track(const MVT::KeyedImage& reference, const TrackMatte& referenceMatte, const MVT::KeyedImage& target,
                       const TrackMatte& targetMatte, const Gan_Camera& camera) = 0;
};

class Tracker : public ITracker {
public:
    using ImagePtr = MVT::KeyedImage;
    using Buffer2DPtr = std::shared_ptr<CLBuffer2D>;
    using MaskPtr = std::shared_ptr<CLBuffer2DMask>;
    enum FeatureSelectionMode : int32_t { DenseFeatures = 0, ThresholdedFeatures = 1 };

    // device is accepted and not used; the context chooses its own. Builds the device programs.
    Tracker(const QString& kernelDirectory, int device, int frameHeight, int frameWidth, int levels, int trackModel,
            int motionMode);
    ~Tracker() override;

    void setTrackModel(TrackModel model) override { trackModel = model; }
    void setMaxMotion(unsigned x, unsigned y) override
    {
        maxMotionX = x;
        maxMotionY = y;
    }
    void setMotionMode(MotionMode mode) override { motionMode = mode; }
    void setMaxRotationAngle(double radians) override { maxRotationAngle = radians; }
    void setMaxZoom(double percent) override { maxZoom = percent; }
    void setConstantIllumination(int value) override { constantIllumination = value; }
    void setSkipHomographyObservations(int value) override { skipHomographyObservations = value; }
    void setSkipImageObservations(int value) override { skipImageObservations = value; }
    void setMinPixelUsage(double value) override { minPixelUsage = value; }
    void setMinCoarseWindowSize(int value) override { minCoarseWindowSize = value; }
    void resetHomography() override;
    void setRefineFromStart(bool value) override { refineFromStart = value; }
    void setStartHomography(const Gan_Matrix33& h) override;
    void setStartHomography(const Gan_Matrix33& h, const Gan_Camera& camera) override;
    Gan_Matrix33 homography() const override { return m_homography; }
    Gan_Matrix33 homography(const Gan_Camera& cam) const override;
    Quillon::GanVector2 illumination() const override { return m_illumination; }
    std::array<double, 2> nextMaxMotion() const override { return {double(nextMaxMotionX), double(nextMaxMotionY)}; }
    int errorCode() const override { return m_errorCode; }
    bool track(const ImagePtr& reference, const TrackMatte& referenceMatte, const ImagePtr& target,
               const TrackMatte& targetMatte, const Gan_Camera& camera) override;

    // Time spent in the stages of the last track, in seconds, for the benchmark.
    struct StageTimes {
        double uploads = 0, pyramid = 0, features = 0, search = 0, fit = 0;
    };
    const StageTimes& stageTimes() const { return m_stageTimes; }
    // How many frames the last track sent to the device (0 to 2).
    int framesUploaded() const { return m_framesUploaded; }

    // p, given in the coordinates of camera b, in those of camera a: S p S^-1 with S = diag(a/b of fx,
    // fy, zh), scaled to zz = 1. Throws for a zero focal length, zh or result zz, which have no answer.
    static Gan_Matrix33 homographyBetweenCameras(const Gan_Matrix33& p, const Gan_Camera& a, const Gan_Camera& b);

    // Own context, device limits, the tracker's programs and the common backend.
    void initCL();

    // Frame preparation.
    void fillBuffer(CLBuffer& buffer, unsigned char value);
    // A colour frame's channel is chosen on it unless channel (0 to 2) is given; the channel taken is
    // written back, so a pair's second frame can be read on its first frame's channel.
    cl_int uploadImage(CLBuffer& destination, const ImagePtr& image, int* channel = nullptr);
    cl_int uploadImageFloat(CLBuffer& destination, const ImagePtr& image, int* channel = nullptr);
    void convertToFloat(CLBuffer& source, CLBuffer& destination);
    // The channel of largest spread of interleaved RGB or RGBA pixels, or the given channel (0 to 2);
    // the channel taken is returned.
    int selectChannelFromRGB(CLBuffer& source, CLBuffer& destination, int channel = -1);
    int chooseChannel(CLBuffer& source, size_t pixels, size_t channels);
    // Raw words of a one-bit image (a stride-bytes-wide byte buffer) to a byte mask.
    void convertGanMask(CLBuffer2D& bits, CLBuffer2DMask& mask);
    // The number of set pixels and their bounding window (width and height 0 when there are none).
    int getSubWindowFromMask(CLBuffer2DMask& mask, Gan_ImageWindow& window);
    void computeGrad2(CLBuffer2D& out, const CLBuffer2D& image, const CLBuffer2DMask& mask,
                      const Gan_ImageWindow& window, cl_command_queue queue);
    void computeGrad2Pyramid(cl_command_queue queue);

    // Warps. A maps output to input pixels; the window lies inside the image.
    void warpImageMask(const CLBuffer2D& image, const CLBuffer2DMask& mask, const Gan_ImageWindow& window,
                       const Gan_Matrix33_f& a, CLBuffer2D& outImage, CLBuffer2DMask& outMask, Gan_ImageWindow& outWindow);
    // Window pixels set in the mask that A (about the window's centre) carries onto set pixels.
    int warpMaskAndOverlap(const CLBuffer2DMask& mask, const Gan_ImageWindow& window, const Gan_Matrix33_f& a);
    // Non-linear camera frames resampled to the pinhole geometry, as floats of 0..1; mask may be null.
    void warpImageMaskEquirectangularProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera& cam,
                                                CLBuffer2D& outImage, CLBuffer2DMask& outMask);
    void warpImageMaskRadialOneProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera& cam,
                                          CLBuffer2D& outImage, CLBuffer2DMask& outMask);
    void warpImageMaskRadialTwoProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera& cam,
                                          CLBuffer2D& outImage, CLBuffer2DMask& outMask);
    void warpImageMaskAnamorphicProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera& cam,
                                           CLBuffer2D& outImage, CLBuffer2DMask& outMask);
    void warpImageMaskSTmapProjection(const CLBuffer2D& image, const CLBuffer2DMask* mask, const Gan_Camera& cam,
                                      CLBuffer2D& outImage, CLBuffer2DMask& outMask);
    // The S and T channels of a type-15 camera's float RGB map into stMapX and stMapY; false for any other
    // camera or map.
    bool readSTmap(Gan_Camera& cam);

    // Pyramid: per-level buffers (made once per frame size and element type), windows, the coarse level
    // and the search window; then halving, smoothing, masking and the target patches.
    void allocatePyramid();
    void buildPyramid(cl_command_queue queue, bool targetHasMatte);
    void smoothPyramid(const std::vector<Buffer2DPtr>& images, const std::vector<Gan_ImageWindow>& windows,
                       const std::vector<Buffer2DPtr>& smoothed);
    // floor(v / 2) of every field, then cut by one to the frame where it reaches past it.
    static Gan_ImageWindow halveWindow(const Gan_ImageWindow& w, const Gan_ImageWindow& frame);

    // Features per level: dense samples (mode 0 on the device, mode 1 compacted on the host) or the
    // pixels whose squared gradient reaches a bisected threshold. Rejected candidates are dummies of
    // value -1 at (0, 0).
    using UintArray = std::vector<uint32_t>;
    void extractFeaturesPyramid(FeatureSelectionMode mode, cl_command_queue queue);
    void extractFeaturesXYVFromSmooth(CLBuffer2D* image, CLBuffer2DMask* mask, const Gan_ImageWindow& aligned,
                                      CLBuffer* positions, CLBuffer* values, unsigned step, cl_command_queue queue);
    unsigned extractFeaturesXYFromSmooth(CLBuffer2D* image, CLBuffer2DMask* mask, const Gan_ImageWindow& window,
                                         unsigned step, UintArray& xs, UintArray& ys, cl_command_queue queue);
    void getFeaturesFromXY(const CLBuffer2D* image, const UintArray& xs, const UintArray& ys, CLBuffer* values,
                           CLBuffer* positions, cl_command_queue queue);
    void selectFeaturesPyramid(cl_command_queue queue, double usage, double areaRatio);
    // The threshold chosen is returned for the caller's log and tests.
    unsigned selectFeaturesXYVFromSmooth(CLBuffer2D* grad, CLBuffer2D* image, CLBuffer2DMask* mask,
                                         const Gan_ImageWindow& window, double target, double areaRatio,
                                         CLBuffer* positions, CLBuffer* values, cl_command_queue queue);
    // The sampling step of a level in a pyramid of levelCount levels (mode 0: 3, 2, 1 up to the coarsest).
    static unsigned samplingStep(unsigned level, unsigned levelCount, FeatureSelectionMode mode);
    // The level window on the step's grid, inside the frame (width x height).
    static Gan_ImageWindow alignedWindow(const Gan_ImageWindow& w, int width, int height, unsigned step);

    // Feature lists: compaction of valid candidates (device prefix sum or host), transforms, bounds.
    void reduceValidFeatures();
    void transformFeatures(CLBuffer& positions, const QSize& size, float zh, BufferHomography& h, CLBuffer& transformed,
                           CLBuffer& homogeneous);
    // Floor of the least and ceiling of the greatest coordinates; width and height at least 1 for any
    // position, so features on one row or column still make a window.
    Gan_ImageWindow featureBoundingWindow(const CLBufferPtr& positions);

    // The robust photometric cost of the level's features at their target positions and its normal
    // equations: motion block nmm (Nm x Nm) and right-hand side bm; for linear illumination the blocks
    // nim (2 x Nm), nii (2 x 2) and bi, each written only when given. The outputs are float or double
    // buffers, filled on the host and on the device. Returns the sum of the robust chi-squared terms;
    // support, when given, receives the count of features that took part (valid sample inside the patch).
    double computeJacobianRobustResidualIllum(CLBuffer& values, CLBuffer& positions, CLBuffer& targetPositions,
                                              CLBuffer& targetHomogeneous, float zh, const QSize& size,
                                              const CLImage& patch, const CLWindowBuf& patchWindow,
                                              BufferHomography& h, const Quillon::GanVector2& illumination,
                                              CLBuffer2D* nmm, CLBuffer2D* nim, CLBuffer2D* nii, CLBuffer* bm,
                                              CLBuffer* bi, TrackModel model, CL_IlluminationModel illuminationModel,
                                              bool useDouble, size_t* support = nullptr);
    // Gain and offset with reference ~ gain * target + offset over the level's features under h;
    // (1, 0) when there are no valid samples or the samples cannot determine them.
    Quillon::GanVector2 computeIlluminationFromHomography(int level, const Gan_Matrix33_f& h);

    // Parameters of a motion model in the numbering of TrackModel (BufferHomography numbers its models
    // otherwise); 0 for any other value.
    static int motionParameterCount(TrackModel model);
    // The first count row sums of a per-group sums buffer (float or double), through the scratch buffers.
    std::vector<double> sumGroupRows(CLBuffer2D& sums, size_t count);
    // The fit: Levenberg-Marquardt over the levels from the coarsest down to levels - count, on the
    // robust photometric cost plus the motion prior, with the illumination unless held constant.
    bool trackCommon(int count, TrackModel model, MotionMode mode);
    // The fit's host algebra. d := s with its diagonal damped (s_ii (1 + lambda) when multiplicative, else
    // s_ii + lambda); s square of float or double, d double of s's size; false, writing nothing, otherwise.
    static bool dampNormalMatrix(const CLBuffer2D& s, bool multiplicative, CLBuffer2D& d, double lambda);
    // Solves d x = r (d double, symmetric positive definite; r and x float) on the host copies. False
    // with error 17 when d is not positive definite, and for mismatched buffers or a NaN solution.
    static bool symmetric_matrix_cholesky(const CLBuffer2D& d, const CLBuffer& r, CLBuffer& x, int& error);
    // The largest corner displacement of the window between h1 and h2, relative to the longer of its two
    // vertical edges under h1 (infinite for a degenerate window that moved).
    static double driftMeasure(double zh, const Gan_Matrix33& h1, const Gan_Matrix33& h2, const Gan_ImageWindow& window,
                               const Gan_ImageWindow& frame);
    // The largest horizontal and vertical corner displacements (a NaN component counts as 0).
    static Quillon::GanVector2 maxCornerDisplacement(double zh, const Gan_Matrix33& h1, const Gan_Matrix33& h2,
                                                     const Gan_ImageWindow& window, const Gan_ImageWindow& frame);
    // The fit's Gaussian prior on the motion parameters about the level's start homography h: reference
    // parameters p0, weights w (inverse variances), the coupling c of each parameter with the projective
    // scale and the normal-matrix contributions d (diagonal) and e (projective row and column 8); ten
    // times tighter with refineFromStart. False when j, w, p0 and d differ in size.
    bool computeJacobianHomographyObs(TrackModel model, double height, double width, double zh,
                                             const Gan_Matrix33& h, const Quillon::GanVector& j, Quillon::GanVector& w,
                                             Quillon::GanVector& c, Quillon::GanVector& p0, Quillon::GanVector& d,
                                             Quillon::GanVector& e) const;
    // The prior's cost for res = p - p0; res becomes the cost's half gradient (the weighted residual).
    static double homographyResidual(TrackModel model, Quillon::GanVector& res, const Quillon::GanVector& w,
                                     const Quillon::GanVector& c);

    // The start motion at the coarsest level by correlation: the best shift of the features when neither
    // rotation nor zoom is allowed, else the best of a grid of rotations and zooms of the region about its
    // centre. h (about the frame centre, in units of zh) and the illumination are written only when a
    // candidate correlates above 0; the caller's values stand otherwise.
    bool initialMotionSearch(Gan_Matrix33_f& h, Quillon::GanVector2& illumination);
    // The best correlation and its shift, or 0 when no shift stands out (none above 0, or all equal).
    float peakCorrelation(Quillon::GanVector2& shift);

    // Correlation search.
    void setSearchWindow(int topLevelIndex);
    void xCorrelationImageXY(const CLBuffer2D* ref, const CLBuffer* positions, const CLBuffer2D* target,
                             const CLBuffer2DMask* targetMask);
    void xCorrelationImage(const CLBuffer2D* ref, const CLBuffer2DMask* refMask, const Gan_ImageWindow& refWindow,
                           const Gan_ImageWindow& window, const CLBuffer2D* target, const CLBuffer2DMask* targetMask,
                           CLBuffer2D* result);
    // The best score and its shift; no shift scoring above 0 gives 0 and the centre shift (0, 0).
    float getBestCorrelation(Quillon::GanVector2* shift) const;
    void halfSizeImageMask(CLBuffer2D* srcImage, CLBuffer2DMask* srcMask, CLBuffer2D* dstImage, CLBuffer2DMask* dstMask);
    void maskingImage(CLBuffer2D* image, CLBuffer2DMask* mask, cl_command_queue queue);
    CLImagePtr createImagePatch(const Gan_ImageWindow& window, CLBuffer2D& buffer, CLWindowBuf::Ptr& windowBuffer);

    // State, with the initial values the constructor gives.
    TrackModel trackModel;
    MotionMode motionMode;
    int constantIllumination = 1;
    int skipHomographyObservations = 1;
    int skipImageObservations = 1;
    int m_errorCode = 0;
    Vnt::HashSHA1 referenceKey;
    Vnt::HashSHA1 targetKey;
    bool buffersValid = false;
    int frameWidth;
    int frameHeight;
    int sourceType = CL_TYPE_UCHAR;
    int workType = CL_TYPE_UCHAR;
    Gan_Camera camera{};
    Gan_Camera givenCamera{};
    Quillon::GanVector2 m_illumination{};
    Gan_Matrix33 m_homography{};
    Gan_Matrix33 startHomography{};
    unsigned levels;
    int topLevel;
    unsigned maxMotionX = 64;
    unsigned maxMotionY = 64;
    int minCoarseWindowSize = 100;
    double minPixelUsage = 1.0;
    double maxRotationAngle = 0;
    double maxZoom = 0;
    int nextMaxMotionX = 0;
    int nextMaxMotionY = 0;
    bool startHomographySet = false;
    bool refineFromStart = false;
    double drift = 0;

    GPUContextPtr context;
    QString kernelDirectory;
    uint64_t globalMemSize = 0;
    uint64_t localMemSize = 0;
    size_t maxWorkItemSizes[3] = {0, 0, 0};
    CLProgramPtr bufferProgram, imageProcProgramF, imageProcProgramUC, gradientProgram, matrixMultProgram,
        correlationProgram, warpProgram, optimizeProgramF, optimizeProgramD;

    std::vector<Gan_Camera> levelCameras;
    std::vector<Buffer2DPtr> referenceImages, gradientImages, smoothedReferences, targetImages, smoothedTargets;
    std::vector<MaskPtr> referenceMasks, targetMasks;
    std::vector<Gan_ImageWindow> levelFrames, levelWindows, levelSearchWindows;
    std::vector<CLWindowBuf::Ptr> patchWindowBuffers;
    std::vector<CLImagePtr> targetPatches;
    std::vector<CLBufferPtr> featurePositions, transformedPositions, homogeneousPositions, featureValues;
    Gan_ImageWindow referenceWindow{};
    int referencePixelCount = 0;
    Gan_ImageWindow searchWindow{};
    Buffer2DPtr correlationImage;
    CLBufferPtr scratchFloat, scratchDouble;
    MaskPtr frameMask;
    Buffer2DPtr stMapX, stMapY;
    std::shared_ptr<CommonBackendCL> backend;

private:
    void releasePrograms();
    // The matte as a byte mask of the frame's size (one-bit mattes unpacked on the device).
    void matteToMask(const Gan_Image& matte, CLBuffer2DMask& mask);
    // Frame upload: raw pixels of the frame's type (the camera warps' input) or a level-0 frame in the
    // working type; a failure empties the key and throws.
    void uploadFrame(CLBuffer& destination, const ImagePtr& image, Vnt::HashSHA1& key, bool raw, bool reference);
    // Resamples a non-linear camera's frame to the pinhole geometry, in the 0..255 scale of linear frames.
    void warpByCamera(const CLBuffer2D& image, const CLBuffer2DMask* mask, CLBuffer2D& outImage, CLBuffer2DMask& outMask);
    StageTimes m_stageTimes;
    int m_framesUploaded = 0;
    int m_referenceChannel = -1;  // the colour channel the level-0 reference frame was read on
    const void* m_stMapSource = nullptr;  // the pixels the ST maps were last read from
    // The camera warps' shared part: checks, fills, the default mask and arguments 0 and 1 and the last.
    template <typename SetArgs>
    void cameraWarp(const char* kernel, const CLBuffer2D& image, const CLBuffer2DMask* mask, CLBuffer2D& outImage,
                    CLBuffer2DMask& outMask, int lastArg, SetArgs&& setArgs);
};

namespace testing {
// Makes the tracker's context; tests replace it to stand in for devices this machine does not have.
std::function<GPUContextPtr()>& trackerContextFactory();
}  // namespace testing

}  // namespace GPU
