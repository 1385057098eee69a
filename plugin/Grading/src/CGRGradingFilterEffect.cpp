// Filters with grading parameters carry one grading control item per parameter on the canvas, so the
// host's mouse and key calls reach the grading parameters (and through them the grading window).
#include "effect/BaseEffect.h"
#include "grading/CGRGradingParameter.h"
#include "osc/CGRController.h"
#include "osc/OSC.h"
#include "parameters/BaseParameter.h"

namespace {

bool hasGradingNode(const fnd::Value& nodes) {
    const fnd::Array* list = nodes.array();
    if (!list) return false;
    for (const fnd::Value& n : *list)
        if (n["NodeData"]["ControlType"].integerValue(-1) == kControlType_ColorGrading || hasGradingNode(n["Entries"]))
            return true;
    return false;
}

class GradingFilterEffect : public ComQuenlarFxFilterEffect, public ComQuenlarFxOSC {
public:
    GradingFilterEffect(std::shared_ptr<ComQuenlarFxEffectClass> c, PROAPIAccessing* api)
        : ComQuenlarFxFilterEffect(c, api), ComQuenlarFxOSC(api, [this] { return items(); }) {}

private:
    // One item per grading parameter, made once the parameters exist.
    std::vector<OSCItemPtr> items() {
        if (items_.empty())
            for (auto& p : parameters())
                if (auto* grading = dynamic_cast<ComQuenlarFxColorGradingParameter*>(p.get()))
                    items_.push_back(std::make_shared<ComQuenlarFxOSCCGRController>(ComQuenlarFxBaseEffect::apiManager(),
                                                                                    grading));
        return items_;
    }
    std::vector<OSCItemPtr> items_;
};

[[maybe_unused]] const bool kRegistered = [] {
    ComQuenlarFxBaseEffect::addInstanceMaker(
        [](const std::shared_ptr<ComQuenlarFxEffectClass>& c, PROAPIAccessing* api) -> std::unique_ptr<FxPlugIn> {
            auto it = c->configuration.find("ControlsRoot");
            if (c->kind != FxEffectKind::Filter || it == c->configuration.end() || !hasGradingNode(it->second))
                return nullptr;
            return std::make_unique<GradingFilterEffect>(c, api);
        });
    return true;
}();

}  // namespace
