// The editor's tool palette: the current tool, the paint effect each brush tool creates (a copy of
// the tool's process-wide prototype with the library's current brush) and the single-frame switch.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "appkit/NSButton.h"
#include "appkit/NSNib.h"
#include "paint/DBXBrushEffect.h"
#include "paint/DBXNode.h"

inline constexpr const char* kDBXToolChangedNotification = "com.quenlar.skt.tool.changed";

enum : std::uint64_t {
    kDBXToolSelect = 1,
    kDBXToolColor = 20,
    kDBXToolBlur = 21,
    kDBXToolSharpen = 22,
    kDBXToolSmear = 23,
    kDBXToolWarp = 24,
    kDBXToolClone = 25,
    kDBXToolNoise = 26,
    kDBXToolHeal = 27,
    kDBXToolColorChange = 28,
    kDBXToolErase = 50,
    kDBXToolShrinkExpand = 60,
    kDBXToolPan = 100,
    kDBXToolSingleFrameSwitch = 1000,
};

class ComQuenlarFxDBXToolbar : public NSObject, public NSNibOwner {
public:
    // Loads "DBXToolbar"; none (logged) when it cannot be loaded.
    static std::shared_ptr<ComQuenlarFxDBXToolbar> initWithController(ComQuenlarFxDBXNodeControllerApi* controller);
    ComQuenlarFxDBXToolbar() = default;
    ~ComQuenlarFxDBXToolbar() override;
    std::string className() const override { return "ComQuenlarFxDBXToolbar"; }
    bool setOutlet(const std::string& name, const id& object) override;

    NSView* toolsContainerView() const { return container_.get(); }
    NSButton* _buttonForTool(std::uint64_t tool) const;
    std::uint64_t currentTool() const { return currentTool_; }
    void setCurrentTool(std::uint64_t tool);
    bool singleFrameMode() const { return singleFrame_; }
    void setSingleFrameMode(bool on);
    void toolButtonAction(NSObject* sender);

    // Every canvas event reaches the current tool; the latest one places its overlay.
    void didPerformOSCEvent(const ComQuenlarFxDBXOSCEvent& event);
    // The current tool's overlay: a brush tool's outline around the mouse (options "event", mapped by
    // options "rootNode"), and with Clone the picked source point as a cross.
    void drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const fnd::Dictionary& options);

    static bool isBrushTool(std::uint64_t tool);
    static std::optional<std::string> titleForTool(std::uint64_t tool);
    // The tool's prototype (its controller set to the toolbar's); none for other tools.
    std::shared_ptr<ComQuenlarFxDBXBrushEffect> defaultForTool(std::uint64_t tool) const;
    // A copy of the prototype with a copy of the library's current brush; none for other tools.
    std::shared_ptr<ComQuenlarFxDBXBrushEffect> getNewNodeForTool(std::uint64_t tool) const;
    // The tool's prototype settings (what the tool panel shows); none for tools without prototype.
    NSView* settingsViewForTool(std::uint64_t tool) const;

private:
    std::shared_ptr<NSView> container_;
    std::uint64_t currentTool_ = 0;
    ComQuenlarFxDBXNodeControllerApi* controller_ = nullptr;
    bool singleFrame_ = false;
    bool mouseInCanvas_ = false;
    // The brush size before Heal limited it, given back when another tool is chosen.
    std::optional<double> sizeBeforeHeal_;
};
