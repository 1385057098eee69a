// The plug-in with a few handles for the grading tests: the grading parameter's controller of an
// instance, the grading window the controllers reach, and a grading control item of the canvas.
#include "effect/BaseEffect.h"
#include "grading/CGRGradingGroup.h"
#include "grading/CGRGradingParameter.h"
#include "osc/CGRController.h"
#include "registration/Registration.h"

#define GRADING_TEST_ENTRY extern "C" __attribute__((visibility("default")))

namespace {

std::shared_ptr<ComQuenlarFxColorGradingParameter> gradingParameter(ComQuenlarFxBaseEffect* e) {
    for (auto& p : e->parameters())
        if (auto g = std::dynamic_pointer_cast<ComQuenlarFxColorGradingParameter>(p)) return g;
    return nullptr;
}

}  // namespace

GRADING_TEST_ENTRY bool FxPlugPrincipalMain(FxPlugRegistrar* registrar) { return dorvixPrincipalMain(registrar); }

GRADING_TEST_ENTRY void* GradingTestController(FxPlugIn* plugIn) {
    auto* e = dynamic_cast<ComQuenlarFxBaseEffect*>(plugIn);
    auto p = e ? gradingParameter(e) : nullptr;
    return p ? p->controllerForEffect(e).get() : nullptr;
}

GRADING_TEST_ENTRY void GradingTestSetWindow(ComQuenlarFxCGRWindowLink* window) {
    ComQuenlarFxCGRWindowLink::setSharedController(window);
}

// A grading control item for the instance, as the canvas would make it; the caller deletes it.
GRADING_TEST_ENTRY ComQuenlarFxOSCItem* GradingTestNewControlItem(FxPlugIn* plugIn) {
    auto* e = dynamic_cast<ComQuenlarFxBaseEffect*>(plugIn);
    auto p = e ? gradingParameter(e) : nullptr;
    return p ? new ComQuenlarFxOSCCGRController(e->apiManager(), p.get()) : nullptr;
}

// Grading groups live in this plug-in's registry: the tests reach it through these.
GRADING_TEST_ENTRY void GradingTestResetGroups() { ComQuenlarFxCGRGradingGroup::resetForTesting(); }

GRADING_TEST_ENTRY bool GradingTestNewGroup(FxPlugIn* plugIn, const char* title, long label) {
    auto* c = static_cast<ComQuenlarFxColorGradingParamController*>(GradingTestController(plugIn));
    return c && title && c->newGradingGroup(title, label);
}

GRADING_TEST_ENTRY void GradingTestChooseGroup(FxPlugIn* plugIn, const char* uuid) {
    auto* c = static_cast<ComQuenlarFxColorGradingParamController*>(GradingTestController(plugIn));
    if (c) c->chooseGradingGroup(uuid ? std::optional<std::string>(uuid) : std::nullopt);
}

GRADING_TEST_ENTRY void GradingTestNewGroupDialog(FxPlugIn* plugIn) {
    if (auto* c = static_cast<ComQuenlarFxColorGradingParamController*>(GradingTestController(plugIn)))
        c->newGradingGroupButton();
}

// The group pop-up after a refresh.
GRADING_TEST_ENTRY NSPopUpButton* GradingTestGroupPopUp(FxPlugIn* plugIn) {
    auto* c = static_cast<ComQuenlarFxColorGradingParamController*>(GradingTestController(plugIn));
    if (!c) return nullptr;
    c->parameterView();
    c->updateCustomUI();
    return c->chooseGradingGroupMenuButton();
}
