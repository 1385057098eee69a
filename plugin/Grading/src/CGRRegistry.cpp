#include <mutex>

#include "grading/CGRAutoWhiteBalanceEffect.h"
#include "grading/CGRColorBalanceEVEffect.h"
#include "grading/CGRColorLUTEffect.h"
#include "grading/CGRCurve.h"
#include "grading/CGRCurvesEffect.h"
#include "grading/CGRFlattenedCurveData.h"
#include "grading/CGRGroupEffect.h"
#include "grading/CGRHSLCurvesEffect.h"
#include "grading/CGRLiftGammaGainEffect.h"
#include "grading/CGRLowsMidsHighsEffect.h"
#include "grading/CGRObject.h"
#include "grading/CGRReplaceColorEffect.h"
#include "grading/CGRXriteColorCheckerPPCalibration.h"

namespace cgr {

void ensureGradingClassesRegistered() {
    static std::once_flag once;
    std::call_once(once, [] {
        registerGradingClass<ComQuenlarFxCGREffect>("ComQuenlarFxCGREffect");
        registerGradingClass<ComQuenlarFxCGRGroupEffect>("ComQuenlarFxCGRGroupEffect");
        registerGradingClass<ComQuenlarFxCGRRootEffect>("ComQuenlarFxCGRRootEffect");
        registerGradingClass<ComQuenlarFxCGRCurvesEffect>("ComQuenlarFxCGRCurvesEffect");
        registerGradingClass<ComQuenlarFxCGRRGBCurvesEffect>("ComQuenlarFxCGRRGBCurvesEffect");
        registerGradingClass<ComQuenlarFxCGRLabCurvesEffect>("ComQuenlarFxCGRLabCurvesEffect");
        registerGradingClass<ComQuenlarFxCGRLiftGammaGainEffect>("ComQuenlarFxCGRLiftGammaGainEffect");
        registerGradingClass<ComQuenlarFxCGRColorBalanceEVEffect>("ComQuenlarFxCGRColorBalanceEVEffect");
        registerGradingClass<ComQuenlarFxCGRReplaceColorEffect>("ComQuenlarFxCGRReplaceColorEffect");
        registerGradingClass<ComQuenlarFxCGRHSLCurvesEffect>("ComQuenlarFxCGRHSLCurvesEffect");
        registerGradingClass<ComQuenlarFxCGRLowsMidsHighsEffect>("ComQuenlarFxCGRLowsMidsHighsEffect");
        registerGradingClass<ComQuenlarFxCGRAutoWhiteBalanceEffect>("ComQuenlarFxCGRAutoWhiteBalanceEffect");
        registerGradingClass<ComQuenlarFxCGRXriteColorCheckerPPCalibration>(
            "ComQuenlarFxCGRXriteColorCheckerPPCalibration");
        registerGradingClass<ComQuenlarFxCGRColorLUTEffect>("ComQuenlarFxCGRColorLUTEffect");
        // The LUTs inside a Color LUT adjustment's archive.
        CLUTRegisterArchiveClasses();
        for (const char* lut : {"ComQuenlarColorLUT", "ComQuenlarColor1DLUT", "ComQuenlarColor3DLUT"})
            gradingClasses().insert(lut);
        registerGradingClass<ComQuenlarFxCGRCurve>("ComQuenlarFxCGRCurve");
        registerGradingClass<ComQuenlarFxCGRCurvePoint>("ComQuenlarFxCGRCurvePoint");
        registerGradingClass<ComQuenlarFxCGRCurveInterpolator>("ComQuenlarFxCGRCurveInterpolator");
        registerGradingClass<ComQuenlarFxCGRCurveSplineInterpolator>("ComQuenlarFxCGRCurveSplineInterpolator");
        registerGradingClass<ComQuenlarFxCGRCurveCatmullRomInterpolator>("ComQuenlarFxCGRCurveCatmullRomInterpolator");
        registerGradingClass<ComQuenlarFxCGRCurveCubicInterpolator>("ComQuenlarFxCGRCurveCubicInterpolator");
        registerGradingClass<ComQuenlarFxCGRCurveHermiteInterpolator>("ComQuenlarFxCGRCurveHermiteInterpolator");
        registerGradingClass<ComQuenlarFxCGRFlattenedCurveData>("ComQuenlarFxCGRFlattenedCurveData");
        // Boxed colours (plain values) inside adjustments.
        gradingClasses().insert("NSValue");
    });
}

}  // namespace cgr
