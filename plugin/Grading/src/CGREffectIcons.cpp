// The adjustment classes' icons, from the plug-in bundle's images.
#include "appkit/NSImage.h"
#include "grading/CGRAutoWhiteBalanceEffect.h"
#include "grading/CGRColorBalanceEVEffect.h"
#include "grading/CGRColorLUTEffect.h"
#include "grading/CGRCurvesEffect.h"
#include "grading/CGRHSLCurvesEffect.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRLowsMidsHighsEffect.h"
#include "grading/CGRReplaceColorEffect.h"
#include "misc/BundleResources.h"

// Loads the image on the first call and keeps it. The lock covers both the test and the load, so
// two threads asking at once don't load it twice. A load that gives null isn't remembered, and the
// next call tries again.
std::shared_ptr<NSImage> CGRBundleIcon::image() {
    std::lock_guard<std::mutex> g(lock_);
    if (!image_) image_ = dorvix::plugInImageResource(name_, "png");
    return image_;
}

// Each expansion has its own function-local static, so a class gets one icon object, made at the
// first icon() call. Pass the resource name without its extension, since image() supplies "png".
#define CGR_CLASS_ICON(cls, resource)               \
    std::shared_ptr<NSImage> cls::icon() {          \
        static CGRBundleIcon icon(resource);        \
        return icon.image();                        \
    }

CGR_CLASS_ICON(ComQuenlarFxCGRRGBCurvesEffect, "CGRRGBCurvesIcon")
CGR_CLASS_ICON(ComQuenlarFxCGRLabCurvesEffect, "CGRLabCurvesIcon")
CGR_CLASS_ICON(ComQuenlarFxCGRAutoWhiteBalanceEffect, "CGRAutoWhiteBalanceIcon")
CGR_CLASS_ICON(ComQuenlarFxCGRLowsMidsHighsEffect, "CGRLowsMidsHighsIcon")
CGR_CLASS_ICON(ComQuenlarFxCGRColorLUTEffect, "CGRColorLUTIcon")
CGR_CLASS_ICON(ComQuenlarFxCGRLiftGammaGainEffect, "CGRLiftGammaGainIcon")
CGR_CLASS_ICON(ComQuenlarFxCGRColorBalanceEVEffect, "CGRColorBalanceEVIcon")
CGR_CLASS_ICON(ComQuenlarFxCGRReplaceColorEffect, "CGRReplaceColorIcon")
CGR_CLASS_ICON(ComQuenlarFxCGRHSLCurvesEffect, "CGRHSLCurvesIcon")
