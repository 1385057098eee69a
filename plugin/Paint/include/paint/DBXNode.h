// The paint document: a tree of nodes with one undo-aware change path. A container holds its
// children; a child never holds its owner (weak link); the editor holds the root.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "appkit/NSBezierPath.h"
#include "coremedia/CMTime.h"
#include "coreimage/CoreImage.h"
#include "foundation/archive.h"
#include "foundation/undo.h"
#include "foundation/value.h"
#include "osc/HGTransform.h"
#include "paint/DBXAnimation.h"

class ComQuenlarFxDBXNode;
class ComQuenlarFxDBXLayer;
class ComQuenlarFxDBXRenderContext;
class ComQuenlarFxDBXSettingsBinding;
class ComQuenlarFxDBXColorPickerClient;
using DBXNodePtr = std::shared_ptr<ComQuenlarFxDBXNode>;
using DBXNodeArray = std::vector<DBXNodePtr>;

inline constexpr const char* kDBXNodeParameterChangedNotification = "com.quenlar.dbx.node.parameter.changed";
inline constexpr const char* kDBXRenderOnlyTheseOption = "dbx.render.onlyThese";

// Sample numbering and document scale of the clip a document paints on (the paint parameter).
class ComQuenlarFxDBXVideoSource {
public:
    virtual ~ComQuenlarFxDBXVideoSource() = default;
    virtual std::int64_t sampleNumberAtTime(CMTime time) = 0;
    virtual CMTime timeAtSampleNumber(std::int64_t n) = 0;
    // Frame height / 1080 on both axes: document units to image pixels.
    virtual double spatialScale() { return 1.0; }
};

// What the root asks of the paint parameter controller that hosts its document.
class ComQuenlarFxDBXDocumentHost : public ComQuenlarFxDBXVideoSource {
public:
    virtual fnd::UndoManager* undoManager() = 0;
};

// What nodes ask of the editor window.
class ComQuenlarFxDBXNodeControllerApi {
public:
    virtual ~ComQuenlarFxDBXNodeControllerApi() = default;
    virtual void synchronizeSelectionWithNodes(const DBXNodeArray& nodes) {}
    virtual void nodesLayoutChanged(ComQuenlarFxDBXNode* node) {}
    virtual void setNeedsRender(bool all) {}
    virtual void setDirty() {}
    virtual CMTime currentViewerTime() { return kCMTimeZero; }
    virtual void viewerGotoTime(CMTime time) {}
    // The editor's current tool (1: select and edit).
    virtual std::uint64_t tool() { return 1; }
    // The viewer's eyedropper: the client hears of the colour under the pointer until a click.
    virtual void startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client) {}
};

// What a node asks of its owner (containers and the root answer it).
class ComQuenlarFxDBXNodeOwner {
public:
    virtual ~ComQuenlarFxDBXNodeOwner() = default;
    virtual ComQuenlarFxDBXNodeControllerApi* controller() const = 0;
    virtual DBXNodePtr rootNode() = 0;
    virtual std::shared_ptr<ComQuenlarFxDBXLayer> layer() = 0;
    virtual std::int64_t getBlendMode() = 0;
    virtual HGTransformPtr totalTransformAtTime(CMTime time) = 0;
    virtual HGTransformPtr parentTransformAtTime(CMTime time) = 0;
    virtual bool isOverallEnabled() const = 0;
    virtual NSBezierPath::Ref outlinePathAtTime(CMTime time) = 0;
    virtual void nodeChanged(ComQuenlarFxDBXNode& node, const std::string& key, const fnd::Value& newValue,
                             const fnd::Value& oldValue) = 0;
    virtual fnd::UndoManager* undoManager() = 0;
    virtual void setNeedsRender() = 0;
    virtual ComQuenlarFxDBXVideoSource* videoSource() = 0;
    virtual CIImageRef maskForNode(ComQuenlarFxDBXNode& node, const CIImageRef& input, CMTime time,
                                   ComQuenlarFxDBXRenderContext* context) = 0;
};

// Render entry points of containers and effects.
class ComQuenlarFxDBXRenderApi {
public:
    virtual ~ComQuenlarFxDBXRenderApi() = default;
    virtual CIImageRef renderOutput(const CIImageRef& image, CMTime time, ComQuenlarFxDBXRenderContext* context,
                                    const fnd::Dictionary& options) = 0;
    virtual CIImageRef renderMask(const CIImageRef& mask, const CIImageRef& input, CMTime time,
                                  ComQuenlarFxDBXRenderContext* context) = 0;
};

// className, "$classes" and a fresh instance of the same class (for copying).
#define DBX_DECLARE_CLASS(Name, ...)                                                             \
    std::string className() const override { return #Name; }                                     \
    std::vector<std::string> classHierarchy() const override { return {#Name, __VA_ARGS__}; }   \
    std::shared_ptr<ComQuenlarFxDBXNode> newInstance() const override { return std::make_shared<Name>(); }

class ComQuenlarFxDBXNode : public fnd::Object, public ComQuenlarFxDBXAnimationControlDelegate {
public:
    ComQuenlarFxDBXNode() = default;
    ~ComQuenlarFxDBXNode() override;
    std::string className() const override { return "ComQuenlarFxDBXNode"; }
    std::vector<std::string> classHierarchy() const override { return {"ComQuenlarFxDBXNode", "NSObject"}; }
    virtual std::shared_ptr<ComQuenlarFxDBXNode> newInstance() const { return std::make_shared<ComQuenlarFxDBXNode>(); }

    // The nodes that are not descendants of another node of the array, in order.
    static DBXNodeArray topLevelNodesInNodes(const DBXNodeArray& nodes);
    virtual std::string settingsNibName() const { return ""; }

    // Copying: a new node of the same class with the archived fields; no owner, no controller.
    std::shared_ptr<fnd::Object> copy() const override;
    DBXNodePtr copyNode() const { return std::static_pointer_cast<ComQuenlarFxDBXNode>(copy()); }
    // Keyed coding only: a non-keyed coder logs "No keyed coding supported" and throws.
    void encodeWithCoder(fnd::Coder& coder) const override;
    void initWithCoder(fnd::Coder& coder) override;

    // Tree.
    virtual DBXNodePtr rootNode();
    virtual std::shared_ptr<ComQuenlarFxDBXLayer> layer();
    ComQuenlarFxDBXNodeOwner* owner() const;
    std::shared_ptr<fnd::Object> ownerObject() const { return owner_.lock(); }
    // None releases the node's resources first.
    void setOwner(const std::shared_ptr<fnd::Object>& owner);
    bool isDescendantOfNode(const ComQuenlarFxDBXNode* node) const;
    bool isDescendantOfAnyOfNodes(const DBXNodeArray& nodes) const;
    virtual ComQuenlarFxDBXNodeControllerApi* controller() const;
    void setController(ComQuenlarFxDBXNodeControllerApi* c) { controller_ = c; }
    fnd::UndoManager* undoManager() override;
    virtual void loadUI() {}
    virtual void releaseResources() {}
    // The node's settings file, loaded once (main thread); none when it has no file or the file cannot
    // be loaded (logged with the given message).
    ComQuenlarFxDBXSettingsBinding* loadSettings(const std::string& nibName, const char* failureMessage);
    ComQuenlarFxDBXSettingsBinding* settingsBinding() const { return settings_.get(); }

    // Pasting and acceptance.
    DBXNodeArray acceptableNodes(const DBXNodeArray& nodes, const fnd::Dictionary& options);
    virtual bool doesAcceptNode(const ComQuenlarFxDBXNode& node, const fnd::Dictionary& options) { return false; }
    virtual bool pasteNodes(const DBXNodeArray& nodes) { return false; }
    virtual bool isTitleEditable() const { return false; }

    // Selection: setSelected tells the editor; updateSelection only mirrors the editor's selection.
    bool isSelected() const { return selected_; }
    void setSelected(bool on);
    void updateSelection(bool on) { selected_ = on; }

    // Values by key. setValueForKey is undoable (when undoEnabled) and runs the change path.
    fnd::Value valueForKey(const std::string& key) const;
    fnd::Value valueForKeyAtTime(const std::string& key, CMTime time) const override;
    void setValueForKey(const fnd::Value& value, const std::string* key);
    void setValueForKey(const fnd::Value& value, const std::string& key) { setValueForKey(value, &key); }
    void _setValueWithUndo(const fnd::Dictionary& record);
    // Shows the value in the settings controls of the key, when the settings view is loaded.
    virtual void updateUIWithValue(const fnd::Value& value, const std::string& keyPath);
    // A drag: the changes between the two calls become one undo step.
    void startTrackingParameter(const std::string& key);
    void endTrackingParameter(const std::string& key);
    virtual void paramChanged(const fnd::Value& newValue, const fnd::Value& oldValue, const std::string& keyPath);
    virtual void paramChangedInParentNode(const fnd::Value& newValue, const fnd::Value& oldValue,
                                          const std::string& keyPath, ComQuenlarFxDBXNode& parent) {}
    void _finalizeUndoRedo(const fnd::Dictionary& record);
    virtual void nodeChanged(ComQuenlarFxDBXNode& node, const std::string& key, const fnd::Value& newValue,
                             const fnd::Value& oldValue);

    // Time.
    CMTime currentTime() override;
    void gotoTime(CMTime time) override;
    std::int64_t sampleNumberAtTime(CMTime time) override;
    CMTime timeAtSampleNumber(std::int64_t n) override;
    virtual void playerTimeChanged(CMTime time) {}

    // Tracks.
    fnd::Value defaultValueForKey(const std::string& key) override { return {}; }
    std::optional<std::string> titleForKey(const std::string& key) override { return std::nullopt; }
    bool allowCreateAnimationForKey(const std::string& key) override { return false; }
    virtual DBXAnimationPtr getNewAnimationForKey(const std::string& key) { return nullptr; }
    DBXAnimationPtr animationForKey(const std::string* key, bool createIfNecessary) override;
    bool deleteAnimationForKey(const std::string* key) override;
    void animationChanged(ComQuenlarFxDBXAnimation& track) override;
    bool addKeyFrameAtTime(CMTime time, const std::string& key) override;
    bool deleteKeyFrameAtTime(CMTime time, const std::string& key) override;
    // Key → track; none until the first track is made.
    const std::optional<fnd::Dictionary>& animations() const { return animations_; }
    void setAnimations(std::optional<fnd::Dictionary> animations);

    // Accessors (plain: no undo, no change path).
    std::int32_t version() const { return version_; }
    bool undoEnabled() const { return undoEnabled_; }
    void setUndoEnabled(bool on) { undoEnabled_ = on; }
    const fnd::Value& trackStartValue() const { return trackStartValue_; }
    void setTrackStartValue(const fnd::Value& v) { trackStartValue_ = v; }

protected:
    // The key-value table: each class answers its own keys and passes the others to its base.
    virtual bool getProperty(const std::string& key, fnd::Value& out) const;
    virtual bool setProperty(const std::string& key, const fnd::Value& value);
    // Copies the archived fields into a fresh instance of the same class; subclasses call the base first.
    virtual void copyFieldsTo(ComQuenlarFxDBXNode& to) const;
    void logMessage(const char* function, int line, const std::string& message) const;
    mutable std::recursive_mutex lock_;

private:
    bool undoEnabled_ = true;
    bool selected_ = false;
    std::int32_t version_ = 0;
    fnd::Value trackStartValue_;
    std::optional<fnd::Dictionary> animations_;
    ComQuenlarFxDBXNodeControllerApi* controller_ = nullptr;
    std::weak_ptr<fnd::Object> owner_;
    bool scheduledFinalize_ = false;
    std::shared_ptr<ComQuenlarFxDBXSettingsBinding> settings_;
};

#define DBX_LOG(message) logMessage(__func__, __LINE__, (message))
