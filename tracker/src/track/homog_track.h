// Processor tracking of planar regions: the track record, region preparation, homography frames,
// pixel selection, the correlation peak rule, the pyramid Levenberg-Marquardt refinement with its
// observations, masked smoothing and the track run.
//
// Coordinates: an image point is homogeneous (x, y, zh) with zh the camera's third coordinate, so
// a pixel translation (dx, dy) is the matrix with dx/zh, dy/zh in its last column. A region's
// homography maps its source points to target points and lives in three frames: calibrated
// (exchanged with the caller), image (pixels of the whole images) and local (region box origin to
// search window origin). It stays local from pTrackRegion to the end of bTrackRegionOptimise.
//
// Every function returns a Gan_Bool or a pointer and pushes a record on the Gandalf error trace on
// failure (source names "track/image_track", "track/image_gradient", "track/homog_track").
#pragma once

#include <algorithm>
#include <cstddef>

#include <gandalf/gandalf.h>

#include "common/QuillonCallbackStruct.h"
#include "sumo/sumo.h"
#include "track/track_progress.h"

// Region status codes.
enum {
    TRACK_REGION_OK = 0,
    TRACK_REGION_FAILED = 1,
    TRACK_REGION_NO_PEAK = 2,
    TRACK_REGION_PYRAMID_FAILURE = 4,
    TRACK_REGION_TOO_FEW_INLIERS = 5,
    TRACK_REGION_NOT_VISIBLE = 6
};

// Motion models of a region.
enum {
    TRACK_MODEL_AFFINE = 0,
    TRACK_MODEL_PROJECTIVE = 1,
    TRACK_MODEL_TRANSLATION = 2,
    TRACK_MODEL_TRANS_ROT_SCALE = 3,
    TRACK_MODEL_TRANS_SCALE = 4,
    TRACK_MODEL_CAMERA_ROTATION = 5
};

struct Track {
    const Gan_Image* referenceImage;  // not owned
    const Gan_Image* targetImage;     // not owned; may be referenceImage
    Gan_Camera referenceCamera;
    Gan_Camera targetCamera;
    int levels;
    int finestLevel;
    int useActiveChannel;
    double minArmLengthSquared;
    Gan_List* regions;  // TrackRegion*, newest first
    Gan_List* constraintPoints;
    Gan_List* angleConstraints;
    double progressStart;
    double progressWeight;
    Gan_Image* workImage;  // not owned; may be null
};

// The caller's parameters of one region, in the order of the region's fields.
struct TrackRegionParameters {
    double smoothingLevel;
    int searchRange;  // -1: no correlation search (a motion estimate was given)
    double maxRotationAngle;
    double maxZoom;
    double rotationStep;
    unsigned maxMotionX;
    unsigned maxMotionY;
    int trackingModel;
    double minPeakWeight;
    double gradientThreshold;
    double minPeakScore;
    int minInlierPixels;
    double peakSharpness;
    int smoothingPasses;
    double maxOutlierFraction;
    int pixelStep;
    double homographyPriorScale;
    int blockSize;
    double tolerance;
    double outlierScale;
    double outlierThreshold;
};

struct TrackRegion {
    Gan_Camera camera;
    Gan_ImagePyramid* sourcePyramid;
    Gan_ImagePyramid* referencePyramid;
    Gan_ImagePyramid* windowPyramid;
    double sourceOrigin[2];
    double referenceOrigin[2];
    double windowOrigin[2];
    uint32_t sourceOriginPixels[2];
    double regionWidth, regionHeight;
    double smoothingLevel;
    int searchRange;
    double maxRotationAngle;
    double maxZoom;
    double rotationStep;
    uint32_t maxMotionX, maxMotionY;
    int trackingModel;
    double minPeakWeight;
    double gradientThreshold;
    double minPeakScore;
    int minInlierPixels;
    double peakSharpness;
    int smoothingPasses;
    double maxOutlierFraction;
    int pixelStep;
    double homographyPriorScale;
    int blockSize;
    double tolerance;
    double outlierScale;
    double outlierThreshold;
    Gan_Matrix33 homography;
    Gan_Vector homographyVector;
    Gan_SquMatrix information;
    int hasInformation;
    double illumination[2];  // gain, offset
    int levels;
    Gan_Image* inlierMask;
    int status;
    double peakOffset[2];
    double peakScore;
    double rmsResidual;
    double outlierFraction;
    Sumo_StateVector* motionState;
    int useChamfer;
    Gan_Image* correlationBuffer;
    Gan_Image* templateBuffer;
    Gan_Image** windowLevelBuffers;     // entry l-1 serves level l; may be null
    Gan_Image** referenceLevelBuffers;
    Gan_Image** sourceLevelBuffers;
    // Buffers of the preparation (host images or null).
    Gan_Image* windowBuffer;
    Gan_Image* windowSmoothBuffer;
    Gan_Image* referenceSmoothBuffer;
    Gan_Image* smoothScratch;
};

// ---- region tracker ----
Track* pTrackNew(const Gan_Image* referenceImage, const Gan_Camera* referenceCamera, const Gan_Image* targetImage,
                 const Gan_Camera* targetCamera, int levels, Gan_Image* workImage);
TrackRegion* pTrackRegion(Track* track, Gan_Image* referenceMask, const Gan_Image* sourceImage,
                          const Gan_Camera* sourceCamera, Gan_Image* sourceMask, Gan_Image* targetMask,
                          const TrackRegionParameters* parameters, const Gan_Matrix33* homography,
                          const Gan_SquMatrix* information, const double* illumination, Gan_Image* correlationBuffer,
                          Gan_Image* templateBuffer, Gan_Image* windowBuffer, Gan_Image* windowSmoothBuffer,
                          Gan_Image* referenceSmoothBuffer, Gan_Image* smoothScratch, Gan_Image** windowLevelBuffers,
                          Gan_Image** referenceLevelBuffers, Gan_Image** sourceLevelBuffers,
                          QuillonCallbackStruct* callbacks);
void vTrackRegionGetHomography(const TrackRegion* region, Gan_Matrix33* out);
void vTrackFree(Track* track);

// Bounding window of the mask's set pixels (or the whole image), widened to even sizes, with
// the template view or active-channel copy and the mask copy (offsets 0). Outputs may be null.
Gan_Bool bExtractRegion(const Gan_Image* image, const Gan_Image* mask, const Gan_Camera* camera, int channelSwitch,
                        Gan_Image** regionImage, Gan_Image** regionMask, int origin[2], int* height, int* width,
                        int* channel, Gan_ImageWindow* window, QuillonCallbackStruct* callbacks);
// The active subwindow of a mask (gan_image_get_active_subwindow's, at that alignment) and the
// count of its set pixels, from one scan of the mask in bands of rows on the pool. Either output
// may be null; an empty mask gives the window {0, 0, 0, 0} and the count 0.
Gan_Bool bMaskExtent(const Gan_Image* mask, Gan_Alignment alignment, Gan_ImageWindow* window, unsigned long* count,
                     QuillonCallbackStruct* callbacks);
// Colour channel of largest variance (1 red, 2 green, 3 blue) over the window under the mask.
Gan_Bool bComputeActiveChannel(const Gan_Image* image, const Gan_Image* mask, const Gan_ImageWindow* window,
                               int* channel);

// ---- homography frames ----
Gan_Bool bCorrectHomography(int model, Gan_Matrix33* H, double* scale);
Gan_Bool bTrackApplyCalibToHomography(Gan_Matrix33* H, Gan_SquMatrix* information, int model,
                                      const Gan_Camera* cameraA, const Gan_Camera* cameraB, int direction);
Gan_Bool bTrackApplyOffsetsToHomography(Gan_Matrix33* H, Gan_SquMatrix* information, int model,
                                        const double windowOrigin[2], const double regionOrigin[2], int direction,
                                        double zhA, double zhB);

// ---- correlation peak ----
Gan_Bool bGetBestCorrScore(const Gan_Image* surface, int* row, int* col, double* score, double minWeight,
                           double minScore, double sharpness);

// ---- pixel selection ----
Gan_Bool bTrackComputePixelParameters(const Gan_Image* image, const Gan_Image* mask, int initialStep,
                                      double* gradientThreshold, int* pixelStep, Gan_Image* gradientBuffer,
                                      double thresholdStart, double thresholdDecrement, double minPixelUsage,
                                      double minSpread, Gan_Image* selectionBuffer, QuillonCallbackStruct* callbacks);
// Squared-gradient image of the window views (the gradient image has the window's size).
Gan_Bool bComputeGradientImage(const Gan_Image* image, const Gan_Image* mask, Gan_Image* gradient,
                               QuillonCallbackStruct* callbacks);
Gan_Bool bComputeSelectedPixel(const Gan_Image* gradient, const Gan_Image* mask, Gan_Image* selection, int step,
                               uint32_t integerThreshold, unsigned long* count, double doubleThreshold,
                               QuillonCallbackStruct* callbacks);

// ---- masked smoothing ----
Gan_Image* pgiSmoothImage(const Gan_Image* image, const Gan_Image* mask, int passes, Gan_Image* output,
                          Gan_Image* spare, QuillonCallbackStruct* callbacks);
// One image of bSmoothImages: the arguments of pgiSmoothImage, and its result.
struct SmoothRequest {
    const Gan_Image* image;
    const Gan_Image* mask;
    int passes;
    Gan_Image* output;
    Gan_Image* spare;
    Gan_Image* result = nullptr;
};
// Several images smoothed as pgiSmoothImage does each, their rows in one hand-off to the pool.
// False (every result null, nothing allocated kept) when one fails.
bool bSmoothImages(SmoothRequest* const* requests, int count, QuillonCallbackStruct* callbacks);

// ---- optimisation ----
Gan_Bool bTrackHomogOptimise(Track* track, int iterations, QuillonCallbackStruct* callbacks, TrackProgress* progress,
                             double lambda, double factor);
Gan_Bool bMatchImages(Track* track, int iterations, int level, QuillonCallbackStruct* callbacks,
                      TrackProgress* progress, double lambda, double factor);
Gan_Bool bPixelMatchMatRead(const Sumo_StateVector* state, Gan_Matrix33* H);
// Each non-null observation's residual into residuals (its outlier flag set), the value and flag
// dSumoObsComputeResidual gives; on the pool for many. Runs of consecutive observations sharing a
// batched function and states are evaluated in one call of it.
Gan_Bool bPixelBlockResiduals(Sumo* sumo, Sumo_Obs* const* observations, size_t n, double* residuals,
                              QuillonCallbackStruct* callbacks);

// The sample record of one pixel block: the observation's user data.
struct PixelBlock {
    double zh;
    float zhf;
    Gan_Image* windowImage;
    Gan_Image* windowMask;
    float* samples;  // (x, y) pairs
    int sampleCount;
    // Residual given to a sample that maps outside the window: leaving the window must never look
    // like a better fit than staying in it.
    double outsideResidual;
    // A copy of the observation's measurement (which does not change) and the window's and
    // mask's row steps (pixelMatchRowStep), when known. A level lays its blocks' samples and
    // measurements out one after another in the optimiser's list order, so that a run of blocks is
    // one stream for the sampling kernel. Null and 0: the observation's own, steps found per call.
    const double* values = nullptr;
    ptrdiff_t windowStep = 0, maskStep = 0;
};

// Observation functions (the optimiser's signature).
Gan_Bool bPixelMatchAffineH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*, Gan_Matrix**,
                            Gan_Matrix*);
Gan_Bool bPixelMatchProjH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*, Gan_Matrix**,
                          Gan_Matrix*);
Gan_Bool bPixelMatchTranslateH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                               Gan_Matrix**, Gan_Matrix*);
Gan_Bool bPixelMatchTransScaleH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                                Gan_Matrix**, Gan_Matrix*);
Gan_Bool bPixelMatchTransRotScaleH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                                   Gan_Matrix**, Gan_Matrix*);
Gan_Bool bPixelMatchAffineRGBH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                               Gan_Matrix**, Gan_Matrix*);
Gan_Bool bPixelMatchProjRGBH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                             Gan_Matrix**, Gan_Matrix*);
Gan_Bool bPixelMatchTranslateRGBH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                                  Gan_Matrix**, Gan_Matrix*);

// The batched form of a pixel-match function (the same values and Jacobians for a run of
// observations on one motion and illumination state); null for other functions.
Sumo_BatchFunc pPixelMatchBatchFunction(Sumo_ObsFunc fn);

// The projective pixel match of observations z[0..n) (PixelBlock user data) on one motion state, a
// camera rotation included, and the illumination if states[1] is given: values into rows->h and,
// where rows->J[i] is given, row-major rows of dh/dH against the homography's nine entries in row
// order (rows->stride[0] >= 9) and of dh/d(gain, offset). Rows are laid out by rows->offset; the
// Jacobians are zeroed first, so samples outside the window read zero. With chain (grey only; see
// vexa::PixelGreyBlock::chain) the motion rows are those nine entries chained with it, three
// entries (rows->stride[0] >= 3). Grey rows read their streams from rows->plan when it holds them
// for these blocks (and keep them there). False, with nothing reported, when the state cannot be
// read or the rows do not fit the blocks.
Gan_Bool bPixelMatchProjectiveRows(Sumo* sumo, Sumo_StateVector* const* states, int count,
                                   const Sumo_Vector* const* z, unsigned n, Gan_Bool colour, Sumo_BatchRows* rows,
                                   const double* chain = nullptr);
// The same for a run of observations on the same states (obs[0]'s), their z the blocks.
Gan_Bool bPixelMatchProjectiveRows(Sumo* sumo, Sumo_Obs* const* obs, unsigned n, Gan_Bool colour, Sumo_BatchRows* rows,
                                   const double* chain = nullptr);

// Homography prior observations.
Gan_Bool bHomogObs(Sumo* sumo, Sumo_Workspace* ws, Gan_MemoryStack* ms, Sumo_StateVector* state, int model,
                   const Gan_Matrix33* G, const Gan_SquMatrix* information);
// The level-start information matrix of the prior (symmetric, of the model's size).
Gan_Bool bHomogPriorInformation(int model, const Gan_Matrix33* G, double priorScale, double zh, double width,
                                double height, Gan_SquMatrix* information);

// ---- constraint points and angle constraints ----
// Items of Track::constraintPoints; `regions` is the one further block an item owns.
struct ConstraintPoint {
    TrackRegion** regions;
    int regionCount;
    double x, y;            // reference frame, full resolution
    double information[3];  // xx, xy, yy
    int twoImage;           // the target position is known
    double x2, y2;          // target position (input, or the estimate)
    double information2[3];
    Sumo_StateVector* state;  // target position state of a point without twoImage
};

// Items of Track::angleConstraints: the angle at apex between the directions to arm1 and arm2.
struct AngleConstraint {
    ConstraintPoint* apex;
    ConstraintPoint* arm1;
    ConstraintPoint* arm2;
    double angle;
    double information;
};

// Observations of the track's constraint points and angle constraints at level L, and the
// read-back of the estimated points (finest level).
Gan_Bool bBuildConstraintPointObservations(Track* track, Sumo* sumo, Gan_MemoryStack* ms, int level,
                                           QuillonCallbackStruct* callbacks);
Gan_Bool bReadConstraintPoints(Track* track);
Gan_Bool bConstraintPointOneImageF(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                                   Gan_Matrix**, Gan_Matrix*);
Gan_Bool bConstraintPointTwoImagesF(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*,
                                    Gan_Matrix**, Gan_Matrix*);
Gan_Bool bAngleConstraintH(Sumo*, Sumo_Workspace*, Sumo_StateVector**, int, Sumo_Vector*, Gan_Vector*, Gan_Matrix**,
                           Gan_Matrix*);

// User data of a one-image constraint observation.
struct ConstraintPointData {
    double zh;          // region camera zh at the level
    double origin[2];   // target window origin divided by 2^level
};

// ---- track run ----
Gan_Bool bTrackRegionOptimise(Track* track, int iterations, QuillonCallbackStruct* callbacks, double startDamping,
                              double dampingFactor);

// Runs fn on args[0..n) as worker-pool jobs (on this thread without callbacks) and waits for all.
Gan_Bool bTrackRunJobs(QuillonCallbackStruct* callbacks, int n, Gan_Bool (*fn)(void*), void* const* args);

// Pixels a band of per-pixel set-up work (gradients, smoothing, sample finding) takes at least: a
// smaller band costs more in its hand-off than its own work, so a small region gets fewer bands than
// threads (the bands' results do not depend on their count).
constexpr size_t kTrackPixelsPerBand = 16384;

// The same for the sample search, whose pixels cost some 5-25 ns each (mask, grid, the block's
// records), not the ~1 ns of a filter pass: a band of this many already outweighs its hand-off.
constexpr size_t kTrackSamplePixelsPerBand = 2048;

// Set bits of a mask word. The builds target no popcnt instruction, where __builtin_popcount is a
// library call several times slower than these few operations.
inline unsigned trackBitCount(uint32_t v)
{
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0F0F0F0Fu;
    return (v * 0x01010101u) >> 24;
}

// The bands for `pixels` pixels on `threads` threads, `perBand` pixels a band at least: at least
// one, at most `limit`.
inline unsigned trackBandCount(unsigned threads, size_t pixels, unsigned limit,
                               size_t perBand = kTrackPixelsPerBand)
{
    const size_t byWork = pixels / perBand;
    return unsigned(std::max<size_t>(1, std::min<size_t>({size_t(threads), byWork, size_t(limit)})));
}
