// Groups of adjustments, the root of every stack, the grade archive and its reader.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/archive.h"
#include "grading/CGREffect.h"

class ComQuenlarFxCGRGroupEffect : public ComQuenlarFxCGREffect, public ComQuenlarFxCGREffectOwner {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRGroupEffect, "ComQuenlarFxCGREffect", "NSObject")

    ComQuenlarFxCGRGroupEffect() = default;
    ~ComQuenlarFxCGRGroupEffect() override;

    static std::shared_ptr<ComQuenlarFxCGRGroupEffect> initWithTitle(const std::string* title);
    // The children are detached from their previous owner and adopted.
    static std::shared_ptr<ComQuenlarFxCGRGroupEffect> initWithTitle(const std::string* title,
                                                                     const std::vector<CGREffectPtr>* effects);

    // The list is replaced as a whole: a reader holding the old list keeps a consistent one.
    std::vector<CGREffectPtr> effects() const;
    void setEffects(const std::vector<CGREffectPtr>* effects);
    CGREffectPtr effectAtIndex(std::size_t index) const;
    bool hasEnabledEffects() const;
    std::vector<CGREffectPtr> selectedEffects() const;
    std::vector<std::size_t> selectedEffectsIndexes() const;
    void setSelectedEffectsIndexes(const std::vector<std::size_t>* indexes);

    // Edits: each sets the new list by key "effects", one undo step and one report.
    void replaceEffect(const CGREffectPtr& oldEffect, const CGREffectPtr& newEffect);
    void insertEffects(const std::vector<CGREffectPtr>* effects, const CGREffectPtr& afterEffect);
    void removeEffects(const std::vector<CGREffectPtr>* effects);
    void moveEffects(const std::vector<CGREffectPtr>* effects, const CGREffectPtr& afterEffect);

    CGRColorTransformerPtr createColorTransformerWithOptions(const fnd::Dictionary& options) const override;
    void colorSpaceChanged(const CGRColorSpace& space) override;

    // Owner of the children: requests pass up to this group's own owner.
    ComQuenlarFxCGREffectController* controller() override { return ComQuenlarFxCGREffect::controller(); }
    fnd::Value apiManager() override { return ComQuenlarFxCGREffect::apiManager(); }
    void effectChanged(ComQuenlarFxCGREffect& effect, const std::string& key, const fnd::Value& newValue,
                       const fnd::Value& oldValue) override {
        ComQuenlarFxCGREffect::effectChanged(effect, key, newValue, oldValue);
    }
    fnd::UndoManager* undoManagerForEffect(ComQuenlarFxCGREffect& effect) override;
    void wantsOSCRedraw(ComQuenlarFxCGREffect& effect) override;
    std::optional<CGRColorSpace> colorSpace() override { return ComQuenlarFxCGREffect::colorSpace(); }
    fnd::Value getCurrentImageWithOptions(const fnd::Dictionary& options) override;
    std::optional<CGRColorObject> getSourceColorAtImageLocation(CGRPoint p, bool useFloatPixel) override;
    std::shared_ptr<ComQuenlarFxCGRImagePixelReader> getSourcePixelReader(bool floatPixels) override;
    std::optional<CGRColorObject> getProcessedColorForEffect(ComQuenlarFxCGREffect& effect,
                                                             const CGRColorObject& input) override;
    std::optional<std::string> stackForEffect(ComQuenlarFxCGREffect& effect) override;

    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

protected:
    bool getProperty(const std::string& key, fnd::Value& out) const override;
    bool setProperty(const std::string& key, const fnd::Value& value) override;
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRGroupEffect>(); }
    void copyInto(ComQuenlarFxCGREffect& target) const override;
    void setEffectsByKey(const std::vector<CGREffectPtr>& list);
    static fnd::Value listValue(const std::vector<CGREffectPtr>& list);

private:
    std::vector<CGREffectPtr> effects_;
    bool hasList_ = true;
};

// The root of every stack; a group by another class name.
class ComQuenlarFxCGRRootEffect : public ComQuenlarFxCGRGroupEffect {
public:
    CGR_DECLARE_CLASS(ComQuenlarFxCGRRootEffect, "ComQuenlarFxCGRGroupEffect", "ComQuenlarFxCGREffect", "NSObject")
    static std::shared_ptr<ComQuenlarFxCGRRootEffect> initWithTitle(const std::string* title);

protected:
    CGREffectPtr newInstance() const override { return std::make_shared<ComQuenlarFxCGRRootEffect>(); }
};

// The transformer of a group: its enabled children in order, up to and including the end child,
// stopping after the first in mask mode; the group's mix around them.
class ComQuenlarFxCGRGroupColorTransformer : public ComQuenlarFxCGRColorTransformer {
public:
    static std::shared_ptr<ComQuenlarFxCGRGroupColorTransformer> initWithGroupEffect(
        const ComQuenlarFxCGRGroupEffect& group, const ComQuenlarFxCGREffect* toEffect);
    void _transformCGRColor(CGRColor* colors, CGRColorRange range) const override;
    bool maskMode() const override { return maskMode_; }
    const std::vector<CGRColorTransformerPtr>& colorTransformers() const { return colorTransformers_; }

private:
    std::vector<CGRColorTransformerPtr> colorTransformers_;
    bool maskMode_ = false;
};

using CGRStacks = std::map<std::string, std::shared_ptr<ComQuenlarFxCGRGroupEffect>>;

// Writes the grade archive {version: 1, rootEffects: {stack name → root}}.
class ComQuenlarFxCGRArchiver : public fnd::KeyedArchiverDelegate {
public:
    // None for an empty dictionary ("[effects count] == 0") or when encoding fails.
    static std::shared_ptr<ComQuenlarFxCGRArchiver> archiverWithEffects(const CGRStacks* effects);
    static std::shared_ptr<ComQuenlarFxCGRArchiver> init();  // refused: "Not allowed"
    const fnd::Data& archiveData() const { return archiveData_; }

private:
    fnd::Data archiveData_;
};

// Reads a grade archive; classes this build lacks are logged and dropped, the rest loads.
class ComQuenlarFxCGRUnarchiver : public fnd::KeyedUnarchiverDelegate {
public:
    // None (logged "data = nil") without bytes. A damaged archive gives a reader with no stacks.
    static std::shared_ptr<ComQuenlarFxCGRUnarchiver> unarchiverWithData(const fnd::Data* data);
    static std::shared_ptr<ComQuenlarFxCGRUnarchiver> init();  // refused: "Not allowed"

    std::int64_t version() const { return version_; }
    const CGRStacks& effects() const { return effects_; }
    // Why reading failed, when it did.
    const fnd::Error& error() const { return error_; }

    std::string cannotDecodeObjectOfClassName(fnd::KeyedUnarchiver& unarchiver, const std::string& name,
                                              const std::vector<std::string>& classes) override;

private:
    bool _initWithData(const fnd::Data& data);
    std::int64_t version_ = 0;
    CGRStacks effects_;
    fnd::Error error_;
};
