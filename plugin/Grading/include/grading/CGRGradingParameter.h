// The grading parameter (ControlType 19) and its per-instance controller: named stacks of adjustments
// kept in the parameter's custom value, re-archived after every edit, baked into cached colour cubes
// for the composition on every render, frame grabs for pickers, and the link to the grading window.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/dispatch.h"
#include "foundation/undo.h"
#include "foundation/value.h"
#include "grading/CGRController.h"
#include "grading/CGRGroupEffect.h"
#include "osc/CGRController.h"
#include "parameters/BaseParameter.h"
#include "parameters/CustomParamController.h"

class ComQuenlarFxBaseEffect;
class ComQuenlarFxCGRGradingGroup;
class NSButton;
class NSImage;
class NSPopUpButton;
class NSView;

inline constexpr const char* kCGRStackOverall = "spatialOverall";
inline constexpr const char* kCGRStackInside = "spatialInside";
inline constexpr const char* kCGRStackOutside = "spatialOutside";
inline constexpr const char* kCGRStackGroupPost = "groupPostStack";

// The grading window as the parameter controller reaches it. The window registers itself as the
// shared one; without one every call answers "nothing attached".
class ComQuenlarFxCGRWindowLink : public ComQuenlarFxCGREffectController {
public:
    static ComQuenlarFxCGRWindowLink* sharedController();
    static void setSharedController(ComQuenlarFxCGRWindowLink* window);

    virtual void show() {}
    virtual void attachClient(ComQuenlarFxCGRControllerClient* client) {}
    virtual void detachClient(ComQuenlarFxCGRControllerClient* client) {}
    virtual void handleOSCEvent(const ComQuenlarFxOSCEvent& event) {}
    virtual bool containsOSCPart(std::int32_t part, std::uint32_t modifiers) { return false; }
    virtual void drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options) {}
    virtual void reloadCurrentStack() {}
    virtual void switchToStack(const std::string& stack) {}
    // The compare snapshots "compareBufferA" / "compareBufferB" (images) it holds, copied.
    virtual fnd::Dictionary compareBuffers() { return {}; }
};


// A float or 8-bit RGBA bitmap, rows bottom first, as grabbed from a composition output.
struct ComQuenlarFxCGRBitmap {
    int pixelsWide = 0, pixelsHigh = 0;
    bool floatPixels = true;
    std::vector<float> rgba;  // pixelsWide × pixelsHigh × 4
    CGRColorSpace colorSpace = kCGRSRGBColorSpace;
};
using CGRBitmapPtr = std::shared_ptr<const ComQuenlarFxCGRBitmap>;

// Reads single colours out of a grabbed source frame.
class ComQuenlarFxFxPlugImagePixelReader : public ComQuenlarFxCGRImagePixelReader {
public:
    // None for no bitmap ("bitmap = nil").
    static std::shared_ptr<ComQuenlarFxFxPlugImagePixelReader> initWithNSBitmap(CGRBitmapPtr bitmap);
    int pixelsWide() const { return bitmap_->pixelsWide; }
    int pixelsHigh() const { return bitmap_->pixelsHigh; }
    bool hasFloatPixels() const { return bitmap_->floatPixels; }
    std::optional<CGRColor> colorAtPosition(CGRPoint p) const override;
    // Point in pixels, origin bottom left: the pixel whose square holds it; none outside the bitmap.
    static std::optional<CGRColor> colorInNSBitMap(const ComQuenlarFxCGRBitmap* bitmap, CGRPoint p);

private:
    CGRBitmapPtr bitmap_;
};

class ComQuenlarFxColorGradingParamController : public ComQuenlarFxCustomParamController,
                                                public ComQuenlarFxCGREffectOwner,
                                                public ComQuenlarFxCGRControllerClient {
public:
    ComQuenlarFxColorGradingParamController(fnd::Dictionary node, ComQuenlarFxEffectContext* effect);
    ~ComQuenlarFxColorGradingParamController() override;
    // Observers; called once after construction (create does).
    void startObserving();

    ComQuenlarFxBaseEffect* baseEffect() const;

    // --- reading and keeping the grade ---
    void initEffect();
    std::optional<std::string> stackForEffect(ComQuenlarFxCGREffect& effect) override;

    // --- client protocol ---
    // The window reaches the parameter through the shared link it registered.
    void attachedToController(ComQuenlarFxCGRController*) override { window_ = ComQuenlarFxCGRWindowLink::sharedController(); }
    void detachedFromController() override { window_ = nullptr; }
    void controllerSwitchedToStack(const std::string& stack) override { currentStack_.set(stack); }
    void select() override;
    std::string title() override;
    std::vector<std::string> stacks() override;
    std::string defaultStack() override;
    std::shared_ptr<ComQuenlarFxCGRGroupEffect> rootEffectForStack(const std::string* stack);
    CGRRootEffectPtr rootEffectForStack(const std::string& stack) override {
        return rootEffectForStack(&stack);
    }
    void setRootEffect(std::shared_ptr<ComQuenlarFxCGRGroupEffect> root, const std::string* stack);
    void setRootEffect(const CGRRootEffectPtr& root, const std::string& stack) override { setRootEffect(root, &stack); }
    fnd::UndoManager* undoManagerForStack(const std::string& stack) override;
    std::optional<std::string> titleForStack(const std::string& stack) override;
    // A 24 × 16 picture of the stack: overall filled, inside an oval in a frame, outside a frame
    // with an oval hole, the group's in its label colour; empty for other names, none without one.
    std::shared_ptr<NSImage> iconForStack(const std::string* stack);
    std::shared_ptr<NSImage> iconForStack(const std::string& stack) override { return iconForStack(&stack); }
    fnd::Value getInputImage() override { return getCurrentImageWithOptions({}); }
    fnd::Value getOutputImage() override;
    NSUInteger compareBuffersMode() override { return compareBuffersMode_; }
    void setCompareBuffersMode(NSUInteger mode) override;
    std::string currentStack() const { return currentStack_.get(); }

    // --- owner protocol ---
    ComQuenlarFxCGREffectController* controller() override { return window_; }
    fnd::Value apiManager() override { return {}; }
    void effectChanged(ComQuenlarFxCGREffect& effect, const std::string& key, const fnd::Value& newValue,
                       const fnd::Value& oldValue) override;
    fnd::UndoManager* undoManagerForEffect(ComQuenlarFxCGREffect& effect) override;
    void wantsOSCRedraw(ComQuenlarFxCGREffect& effect) override;
    std::optional<CGRColorSpace> colorSpace() override;
    fnd::Value getCurrentImageWithOptions(const fnd::Dictionary& options) override;
    std::optional<CGRColorObject> getSourceColorAtImageLocation(CGRPoint p, bool useFloatPixel) override;
    std::shared_ptr<ComQuenlarFxCGRImagePixelReader> getSourcePixelReader(bool floatPixels) override;
    std::optional<CGRColorObject> getProcessedColorForEffect(ComQuenlarFxCGREffect& effect,
                                                             const CGRColorObject& input) override;

    // --- view, window and canvas ---
    void updateCustomUI() override;
    void setEnabled(bool enabled) override;
    bool openColorGradingControllerButtonEnabled() const { return enabled(); }
    void openColorGradingController();
    void containerViewWasAdded();
    void containerViewWasRemoved();
    bool containsOSCPart(std::int32_t part, std::uint32_t modifiers);
    void drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options);
    void handleOSCEvent(const ComQuenlarFxOSCEvent& event);
    ComQuenlarFxCGRWindowLink* attachedWindow() const { return window_; }

    // --- render hook ---
    fnd::Dictionary infoStructWithOptions(const fnd::Dictionary& options, const GetParamInfo& info);
    void setCachedColorCubeData(const fnd::Data* data, const std::string* stack);
    std::optional<fnd::Data> cachedColorCubeDataForStack(const std::string* stack);
    void effectDidRender();
    CGRBitmapPtr getSourceBitMap(bool floatPixels);
    // Cubes baked since the controller was made (each a full evaluation of a stack list).
    std::int64_t cubeBakeCount() const { return bakes_.load(); }

    // --- notifications ---
    void eventModifiersChanged(std::uint64_t newModifiers, std::uint64_t oldModifiers);
    void effectParameterChanged(FxParameterID paramID);
    void preferencesChanged();
    void _triggerRerender();

    // The stored value ("data" of the custom value), a dictionary or null.
    fnd::Value storedValue();

    // --- grading groups ---
    std::shared_ptr<ComQuenlarFxCGRGradingGroup> gradingGroup();
    void setGradingGroup(const std::shared_ptr<ComQuenlarFxCGRGradingGroup>& group);
    void registerGradingGroup();
    void handleGlobalParameterNotification(const fnd::Dictionary& userInfo);
    void _updateWithGroupData(const fnd::Data* data, std::int64_t version);
    // The pop-up's choice: a group uuid, or none for "No Group".
    void chooseGradingGroup(const std::optional<std::string>& uuid);
    // The create-group dialog's answer (title, label index): false when the title is taken.
    bool newGradingGroup(const std::string& title, std::int64_t labelColorIndex);
    // The parameter's row in the inspector ("ColorGradingParameter"): the button that opens the
    // grading window, the group pop-up and the accessory of the new-group dialog.
    NSView* parameterView();
    NSButton* openColorGradingControllerButton() { return parameterView() ? openButton_ : nullptr; }
    NSPopUpButton* chooseGradingGroupMenuButton() { return parameterView() ? groupPopUp_ : nullptr; }
    NSView* createNewGradingGroupView() { return parameterView() ? newGroupView_.get() : nullptr; }
    void chooseGradingGroupMenuButtonAction();
    // The create-group dialog: "Create New Grading Group" until a free title or "Cancel".
    void newGradingGroupButton();

private:
    // Reads the custom value with its change counter.
    fnd::Value readCustomValue(std::int64_t* changeCount);
    bool writeStoredValue(const fnd::Dictionary& value);
    // Installs the stacks of an archive in place of the in-memory ones (the stored value moved on
    // without us: a preset, a host write, an undo in the host).
    void reloadStacksFrom(const fnd::Value& stored);
    // The write path: re-archives every stack into the stored value after a change in one.
    void writeStacks(const std::optional<std::string>& stack, const std::string& key, const fnd::Value& newValue,
                     const fnd::Value& oldValue);
    void syncWithStoredValue();
    bool maskSwitch(const GetParamInfo& info);
    std::shared_ptr<ComQuenlarFxBaseParameter> useMaskParameter() const;
    void bake(const std::vector<std::shared_ptr<ComQuenlarFxCGRGroupEffect>>& roots, const std::string& stack,
              std::int32_t n, const fnd::Dictionary& cubeOptions);
    void waitForRender(double seconds);

    std::recursive_mutex stacksLock_;
    std::optional<CGRStacks> effects_;
    std::atomic<ComQuenlarFxCGRWindowLink*> window_{nullptr};
    std::mutex colorSpaceLock_;
    std::optional<CGRColorSpace> colorSpace_;
    std::recursive_mutex undoLock_;
    std::map<std::string, std::unique_ptr<fnd::UndoManager>> undoManagers_;
    std::recursive_mutex cacheLock_;
    std::map<std::string, fnd::Data> colorCubeDataCache_;
    fnd::Condition renderCompletedCondition_;
    std::atomic<std::uint64_t> compareBuffersMode_{0};
    std::atomic<bool> updatingGroupData_{false};
    std::shared_ptr<FxHostObject> player_;
    bool playerLooked_ = false;
    std::atomic<bool> sourceImageRequest_{false}, sourceImageRequestFloat_{false}, outputImageRequest_{false};
    std::atomic<bool> sourceGrabbed_{false}, outputGrabbed_{false};
    fnd::Atomic<std::string> currentStack_;
    fnd::Atomic<CGRBitmapPtr> sourceBitmap_;
    fnd::Atomic<CGRBitmapPtr> outputImage_;
    fnd::Atomic<std::shared_ptr<ComQuenlarFxFxPlugImagePixelReader>> sourcePixelReader_;
    // The stored archive the in-memory stacks stand for (none: the value had no stacks).
    std::optional<fnd::Data> stacksArchive_;
    std::atomic<std::int64_t> bakes_{0};
    std::vector<fnd::ObserverToken> gradingObservers_;
    std::shared_ptr<NSView> parameterView_, newGroupView_;
    NSButton* openButton_ = nullptr;
    NSPopUpButton* groupPopUp_ = nullptr;
};

class ComQuenlarFxColorGradingParameter : public ComQuenlarFxBaseParameter, public ComQuenlarFxCGROSCTarget {
public:
    using ComQuenlarFxBaseParameter::ComQuenlarFxBaseParameter;
    std::string className() const override { return "ComQuenlarFxColorGradingParameter"; }

    // The instance's controller, made and stored on first request; none without an effect.
    std::shared_ptr<ComQuenlarFxColorGradingParamController> controllerForEffect(ComQuenlarFxEffectContext* effect);

    bool addParameterWithInfo(const AddParamInfo& info) override;
    fnd::Dictionary getParamValuesWithInfo(const GetParamInfo& info) override;
    fnd::Value getPresetParamValuesWithInfo(const GetParamInfo& info) override;
    bool setPresetValues(const fnd::Value& values, const GetParamInfo& info) override;
    bool setValue(const fnd::Value& value, ComQuenlarFxEffectContext* effect) override;
    std::shared_ptr<fnd::Object> createViewForEffect(ComQuenlarFxEffectContext* effect) override;
    void setEnabled(bool enabled, ComQuenlarFxEffectContext* effect) override;
    void handleGlobalParameterNotification(const fnd::Dictionary& userInfo, const std::string& name,
                                           ComQuenlarFxEffectContext* effect) override;

    // --- the grading control item's side ---
    void handleOSCEvent(const ComQuenlarFxOSCEvent& event, ComQuenlarFxBaseEffect* effect) override;
    void drawOSCwithEffect(ComQuenlarFxBaseEffect* effect, ComQuenlarFxCGROSCDrawing* drawing,
                           const fnd::Dictionary& options) override;
    bool containsOSCPart(std::int32_t part, std::uint32_t modifiers, ComQuenlarFxBaseEffect* effect) override;

private:
    std::mutex controllersLock_;
};
