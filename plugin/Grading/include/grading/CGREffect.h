// The base of every grading adjustment: shared fields, keyed archive, undoable changes by key reported
// up the owner chain, drag tracking, presets, and the colour cube and Cube LUT text of one adjustment.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/undo.h"
#include "foundation/value.h"
#include "grading/CGRColor.h"
#include "grading/CGRColorTransformer.h"
#include "grading/CGRObject.h"

class ComQuenlarFxOSCEvent;
class ComQuenlarFxCGROSCDrawing;
class NSImage;

// An adjustment class's icon, a "png" image of the plug-in bundle: loaded on the first request that
// finds it and kept for the process; none while it is missing (the next request tries again).
class CGRBundleIcon {
public:
    explicit CGRBundleIcon(const char* name) : name_(name) {}
    std::shared_ptr<NSImage> image();

private:
    const char* name_;
    std::mutex lock_;
    std::shared_ptr<NSImage> image_;
};

class ComQuenlarFxCGREffect;
using CGREffectPtr = std::shared_ptr<ComQuenlarFxCGREffect>;

// The grading window as adjustments see it.
class ComQuenlarFxCGREffectController {
public:
    virtual ~ComQuenlarFxCGREffectController() = default;
    virtual void updateRowsForEffects(const std::vector<CGREffectPtr>& effects) {}
    virtual void effectsLayoutChanged() {}
};

// Reads pixels of the current source frame.
class ComQuenlarFxCGRImagePixelReader {
public:
    virtual ~ComQuenlarFxCGRImagePixelReader() = default;
    virtual std::optional<CGRColor> colorAtPosition(CGRPoint p) const = 0;
};

// What an adjustment asks of the group or grading parameter controller that holds it.
class ComQuenlarFxCGREffectOwner {
public:
    virtual ~ComQuenlarFxCGREffectOwner() = default;
    virtual ComQuenlarFxCGREffectController* controller() { return nullptr; }
    virtual fnd::Value apiManager() { return {}; }
    virtual void effectChanged(ComQuenlarFxCGREffect& effect, const std::string& key, const fnd::Value& newValue,
                               const fnd::Value& oldValue) {}
    virtual fnd::UndoManager* undoManagerForEffect(ComQuenlarFxCGREffect& effect) { return nullptr; }
    virtual void wantsOSCRedraw(ComQuenlarFxCGREffect& effect) {}
    virtual std::optional<CGRColorSpace> colorSpace() { return kCGRSRGBColorSpace; }
    virtual fnd::Value getCurrentImageWithOptions(const fnd::Dictionary& options) { return {}; }
    virtual std::optional<CGRColorObject> getSourceColorAtImageLocation(CGRPoint p, bool useFloatPixel) {
        return std::nullopt;
    }
    virtual std::shared_ptr<ComQuenlarFxCGRImagePixelReader> getSourcePixelReader(bool floatPixels) { return nullptr; }
    virtual std::optional<CGRColorObject> getProcessedColorForEffect(ComQuenlarFxCGREffect& effect,
                                                                     const CGRColorObject& input) {
        return input;
    }
    virtual std::optional<std::string> stackForEffect(ComQuenlarFxCGREffect& effect) { return std::nullopt; }
};

class ComQuenlarFxCGREffect : public fnd::Object {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGREffect, "NSObject")

    // Used by the archive registry (a fresh instance then reads its archive); adjustments are
    // otherwise made with initWithTitle or their class's default.
    ComQuenlarFxCGREffect() = default;
    ~ComQuenlarFxCGREffect() override;

    // A new adjustment with the defaults; a missing title logs "title = nil" and gives none.
    static CGREffectPtr initWithTitle(const std::string* title);
    // Refused: logs "Not allowed".
    static CGREffectPtr init();

    // Class level, answered per concrete class.
    virtual std::optional<std::string> defaultTitle() const { return std::nullopt; }
    static std::shared_ptr<NSImage> icon() { return nullptr; }
    static CGRColorSpace defaultColorSpace() { return kCGRGenericRGBColorSpace; }

    // Fields (plain setters neither register undo nor report).
    bool enabled() const { return enabled_; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool e) { enabled_ = e; }
    bool selected() const { return selected_; }
    void setSelected(bool s) { selected_ = s; }
    bool undoEnabled() const { return undoEnabled_; }
    void setUndoEnabled(bool u) { undoEnabled_ = u; }
    std::int32_t version() const { return version_; }
    std::optional<std::string> title() const;
    void setTitle(std::optional<std::string> t);
    const std::optional<std::string>& comment() const { return comment_; }
    void setComment(std::optional<std::string> c) { comment_ = std::move(c); }
    double mix() const { return mix_; }
    void setMix(double m) { mix_ = m; }
    const fnd::Value& mixCell() const { return mixCell_; }
    void setMixCell(fnd::Value c) { mixCell_ = std::move(c); }
    const fnd::Value& trackStartValue() const { return trackStartValue_; }
    void setTrackStartValue(fnd::Value v) { trackStartValue_ = std::move(v); }
    ComQuenlarFxCGREffectOwner* owner() const { return owner_; }
    // The source picture's colour at an input-image point as it arrives at this adjustment in its
    // stack; none without an owner or a colour there.
    std::optional<CGRColorObject> processedSourceColorAt(CGRPoint p, bool useFloatPixel) {
        const std::optional<CGRColorObject> source = owner_ ? owner_->getSourceColorAtImageLocation(p, useFloatPixel)
                                                            : std::nullopt;
        return source ? owner_->getProcessedColorForEffect(*this, *source) : std::nullopt;
    }
    void setOwner(ComQuenlarFxCGREffectOwner* o) { owner_ = o; }

    // Through the owner; none without one.
    std::optional<CGRColorSpace> colorSpace() const;
    ComQuenlarFxCGREffectController* controller() const;
    fnd::Value apiManager() const;
    fnd::UndoManager* undoManager();
    std::optional<std::string> stack();

    // Key-value coding. valueForKey answers null (logged) for a key that names no property.
    fnd::Value valueForKey(const std::string& key) const;
    fnd::Value valueForKeyPath(const std::string& keyPath) const;
    // Undoable sets: under the adjustment's lock store the value and register the undo action, then
    // report. A key that names no property throws fnd::Exception("NSUnknownKeyException") with
    // nothing registered or reported; a missing key logs "key = nil" / "keyPath = nil".
    virtual void setValueForKey(const fnd::Value& value, const std::string* key);
    virtual void setValueForKeyPath(const fnd::Value& value, const std::string* keyPath);
    void setValueForKey(const fnd::Value& value, const std::string& key) { setValueForKey(value, &key); }
    void setValueForKeyPath(const fnd::Value& value, const std::string& keyPath) { setValueForKeyPath(value, &keyPath); }
    // The undo action: {"value", "key" or "keyPath"}.
    void _setValueWithUndo(const fnd::Dictionary& record);
    virtual void paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath);
    void _finalizeUndoRedo(const fnd::Dictionary& record);
    virtual void updateUIWithValue(const fnd::Value& value, const std::string& keyPath);
    virtual void effectChanged(ComQuenlarFxCGREffect& effect, const std::string& key, const fnd::Value& newValue,
                               const fnd::Value& oldValue);
    void startTrackingParameter(const std::string& key);
    void endTrackingParameter(const std::string& key);
    virtual void colorSpaceChanged(const CGRColorSpace& space) {}

    // Evaluation.
    virtual CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const;
    CGRColorTransformerPtr colorTransformerWithOptions(const fnd::Dictionary& options) const {
        return createColorTransformerWithOptions(options);
    }
    void transformCGRColor(CGRColor* colors, CGRColorRange range) const;
    std::optional<CGRColorObject> transformColor(const CGRColorObject& color) const;
    std::optional<fnd::Data> colorCubeWithSize(std::int32_t n, const fnd::Dictionary* options) const;
    std::optional<std::string> exportToCubeFormatWithSize(std::int32_t n, const fnd::Dictionary* options) const;
    // Clamps every component of the N³ records to [0, 1], NaN to 0.
    static void clipColorCube(fnd::Data* cube, std::int32_t n);

    // Presets: {"archiveData": keyed archive, "archiveVersion": 1}.
    fnd::Value getPreset() const;
    // Only grading classes decode from a preset record (it comes from the user's files).
    static CGREffectPtr effectFromPreset(const fnd::Value& record);

    // Hooks for panels, the canvas and the control surface; the base answers "not used".
    virtual bool usesOSC() const { return false; }
    // An on-screen event of the canvas; the base does nothing.
    virtual void handleOSCEvent(const ComQuenlarFxOSCEvent& event) {}
    // The cursor for an event (none in the base).
    virtual fnd::Value cursorForEvent(const ComQuenlarFxOSCEvent& event) { return {}; }
    // Canvas drawing. In the host's selection pass drawOSC claims the whole plane and drawSelectOSC
    // the drawing's view bounds for the adjustment (part 11234); otherwise drawOSC calls
    // drawRenderOSC, which draws nothing in the base.
    virtual void drawOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options);
    virtual void drawSelectOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options);
    virtual void drawRenderOSC(ComQuenlarFxCGROSCDrawing* drawing, const fnd::Dictionary& options) {}
    // A control-surface event dictionary; answers whether it was used (not in the base).
    virtual bool handleIOHIDEvent(const fnd::Dictionary& event) { return false; }
    // Panel hooks: the base logs "overwrite" (the concrete class builds its panel).
    virtual void loadUI();
    virtual fnd::Value parameterView();
    virtual fnd::Value toolBarView() { return {}; }

    // Copy: same class, copied title and comment, same version, enabled, selected and mix; no owner.
    std::shared_ptr<fnd::Object> copy() const override;
    CGREffectPtr copyEffect() const { return std::static_pointer_cast<ComQuenlarFxCGREffect>(copy()); }
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    // Property table of key-value coding: answer false for a key the class does not have.
    virtual bool getProperty(const std::string& key, fnd::Value& out) const;
    virtual bool setProperty(const std::string& key, const fnd::Value& value);
    // A fresh instance of the same class, and the copy of this class's own fields into it.
    virtual CGREffectPtr newInstance() const { return std::make_shared<ComQuenlarFxCGREffect>(); }
    virtual void copyInto(ComQuenlarFxCGREffect& target) const;
    // Sets a key path under the adjustment's lock; answers the old value.
    fnd::Value storeKeyPath(const fnd::Value& value, const std::string& keyPath);
    void setValueWithUndo(const fnd::Value& value, const std::string& keyOrPath, bool isPath);
    // For the channel dictionaries of the bars-and-wheel controls: puts the defaults of the given
    // channels into a copy of the dictionary under key and sets it as one undoable change when any
    // differed (answering whether one did); and whether the dictionary equals its defaults.
    bool resetDictionaryParts(const fnd::Dictionary& defaults, const std::vector<std::string>& parts,
                              const std::string& key);
    bool dictionaryIsDefault(const fnd::Dictionary& defaults, const std::string& key) const;

    mutable std::recursive_mutex lock_;

private:
    bool enabled_ = true;
    bool selected_ = false;
    bool undoEnabled_ = true;
    std::int32_t version_ = 0;
    std::optional<std::string> title_;
    std::optional<std::string> comment_;
    double mix_ = 1.0;
    fnd::Value mixCell_;
    fnd::Value trackStartValue_;
    ComQuenlarFxCGREffectOwner* owner_ = nullptr;
    // Set once a report was delayed on the main run loop, so only then does destruction cancel it
    // (asking for the main run loop from a render thread would make that thread the main one).
    std::atomic<bool> scheduledReport_{false};
};

// Throws NSUnknownKeyException for key on effect.
[[noreturn]] void cgrThrowUnknownKey(const ComQuenlarFxCGREffect& effect, const std::string& key);
