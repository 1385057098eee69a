// The grading window as the parameter controllers reach it: a link that forwards to the shared
// window controller, made on first use. Installed at load unless a link is already registered.
#include "grading/CGRController.h"
#include "grading/CGRGradingParameter.h"

namespace {

// Holds no state: each call looks the controller up again and passes its arguments on, so the link
// can be registered before a window controller exists.
class WindowLinkToGradingWindow final : public ComQuenlarFxCGRWindowLink {
public:
    void show() override { window()->show(); }
    void attachClient(ComQuenlarFxCGRControllerClient* client) override { window()->attachClient(client); }
    void detachClient(ComQuenlarFxCGRControllerClient* client) override { window()->detachClient(client); }
    void handleOSCEvent(const ComQuenlarFxOSCEvent& event) override { window()->handleOSCEvent(event); }
    void drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options) override {
        window()->drawOSC(drawing, options);
    }
    bool containsOSCPart(std::int32_t part, std::uint32_t modifiers) override {
        return window()->containsOSCPart(part, modifiers);
    }
    void reloadCurrentStack() override { window()->reloadCurrentStack(); }
    void switchToStack(const std::string& stack) override { window()->switchToStack(stack); }
    fnd::Dictionary compareBuffers() override { return window()->compareBuffers(); }
    void updateRowsForEffects(const std::vector<CGREffectPtr>& effects) override {
        window()->updateRowsForEffects(effects);
    }
    void effectsLayoutChanged() override { window()->effectsLayoutChanged(); }

private:
    // The returned shared pointer keeps the controller alive until the forwarded call has
    // finished.
    static std::shared_ptr<ComQuenlarFxCGRController> window() { return ComQuenlarFxCGRController::sharedController(); }
};

// The variable exists for its initialiser, which runs as the binary's static objects are set up.
// The link is a function-local static because setSharedController receives its bare address, which
// must stay valid after the lambda returns. A link registered earlier keeps its place.
const bool installed = [] {
    static WindowLinkToGradingWindow link;
    if (!ComQuenlarFxCGRWindowLink::sharedController()) ComQuenlarFxCGRWindowLink::setSharedController(&link);
    return true;
}();

}  // namespace
