// The editor window controller's layers outline: the document shown as an outline of layers, effects
// and strokes, with the row selection and the nodes' selected state kept in step both ways, the
// window's editing commands (select all, copy, cut, paste, delete, new layer), row drags that move or
// copy nodes, and whole documents exported to and imported from "daubly" files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "appkit/NSButton.h"
#include "appkit/NSPasteboard.h"
#include "appkit/NSTableView.h"
#include "paint/DBXContainer.h"

inline constexpr const char* kDBXNodesPasteboardType = "ComQuenlarFxDBXNodesPasteBoardType";
inline constexpr const char* kDBXDocumentExtension = "daubly";

// The layers-and-strokes outline: editor look, first click taken, no delayed ordering, and the cell
// views items keep are never recycled.
class ComQuenlarFxDBXNodesTableView : public NSOutlineView {
public:
    explicit ComQuenlarFxDBXNodesTableView(NSRect frame = {});
    std::string className() const override { return "ComQuenlarFxDBXNodesTableView"; }
    bool acceptsFirstMouse(NSEvent*) override { return true; }
    bool shouldDelayWindowOrderingForEvent(NSEvent&) override { return false; }
};

// What the controller asks of the paint parameter it edits for.
class ComQuenlarFxDBXControllerClient {
public:
    virtual ~ComQuenlarFxDBXControllerClient() = default;
    virtual fnd::UndoManager* undoManager() = 0;
    virtual void rootNodeChanged(const DBXRootPtr& root) {}
    virtual void setDirty() {}
    // The edit copy the editor shows (made from the saved document when there is none).
    virtual DBXRootPtr rootNode() { return nullptr; }
    // Editing ends: Save Changes (true) stores the edit copy; Cancel (false) drops unsaved changes.
    virtual void detachedFromController(bool save) {}
};

class ComQuenlarFxDBXController : public NSObject,
                                  public NSOutlineViewDataSource,
                                  public NSOutlineViewDelegate,
                                  public ComQuenlarFxDBXNodeControllerApi {
public:
    ComQuenlarFxDBXController();
    ~ComQuenlarFxDBXController() override;
    std::string className() const override { return "ComQuenlarFxDBXController"; }

    ComQuenlarFxDBXNodesTableView* outline() const { return outline_.get(); }
    const std::shared_ptr<ComQuenlarFxDBXNodesTableView>& outlineRef() const { return outline_; }
    const DBXRootPtr& rootNode() const { return root_; }
    // Attaches the document (the controller becomes its nodes' controller) and reloads the outline.
    void setRootNode(const DBXRootPtr& root);
    void setClient(ComQuenlarFxDBXControllerClient* c) { client_ = c; }
    // The inspector follows the selection: the node shown (none for no or a mixed selection).
    void setShowNodeHandler(std::function<void(const DBXNodePtr&)> h) { showNode_ = std::move(h); }
    NSButton* deleteItemButton() const { return deleteButton_.get(); }

    // Outline data source and delegate.
    NSInteger numberOfChildrenOfItem(NSOutlineView* o, const fnd::Value& item) override;
    fnd::Value child(NSOutlineView* o, NSInteger index, const fnd::Value& item) override;
    bool isItemExpandable(NSOutlineView* o, const fnd::Value& item) override;
    fnd::Value objectValueForTableColumn(NSOutlineView* o, NSTableColumn* c, const fnd::Value& item) override;
    void setObjectValue(NSOutlineView* o, const fnd::Value& v, NSTableColumn* c, const fnd::Value& item) override;
    bool shouldEditTableColumn(NSOutlineView* o, NSTableColumn* c, const fnd::Value& item) override;
    void outlineViewSelectionDidChange(NSOutlineView* o) override;
    void itemDidExpand(NSOutlineView* o, const fnd::Value& item) override;
    void itemDidCollapse(NSOutlineView* o, const fnd::Value& item) override;
    bool writeItems(NSOutlineView* o, const std::vector<fnd::Value>& items, NSPasteboard& pb) override;
    NSDragOperation validateDrop(NSOutlineView* o, NSDraggingInfo& info, const fnd::Value& item, NSInteger index) override;
    bool acceptDrop(NSOutlineView* o, NSDraggingInfo& info, const fnd::Value& item, NSInteger index) override;

    // Selection services.
    DBXNodeArray selectedNodes() const;
    void selectNodes(const DBXNodeArray& nodes, bool unselectAllOthers);
    void unselectAll();
    void exposeNode(const DBXNodePtr& node);
    void nodesLayoutChanged(ComQuenlarFxDBXNode* node) override;
    void synchronizeSelectionWithNodes(const DBXNodeArray& nodes) override;
    void updateRowsForNodes(const DBXNodeArray& nodes);
    void setNeedsRender(bool all) override {}
    void setDirty() override;

    // Commands.
    void selectAll();
    void copy();
    void cut();
    void paste();
    void deleteSelection();
    void addNewLayerAction();
    bool validateAction(const SEL& action);

    // Document files. Export answers false (and says why in the log) when archiving or writing failed.
    bool exportRootNodeToPath(const std::string& chosenPath);
    bool importRootNodeFromPath(const std::string& path);
    void _exportRootNode();
    void _importRootNode();
    void changeRootNode(const DBXRootPtr& root);

private:
    DBXNodePtr nodeOf(const fnd::Value& item) const;
    fnd::Value itemOf(const DBXNodePtr& node) const;
    std::optional<DBXNodeArray> pasteboardNodes() const;
    DBXNodePtr nodeToPasteNodes(const DBXNodeArray& nodes);
    // The drop target, or none when the drop is refused.
    DBXContainerPtr dropTarget(const fnd::Value& item);
    void removeFromParents(const DBXNodeArray& nodes);
    // Delete, named with the verb ("delete" or "cut").
    void deleteSelectionAs(const std::string& verb);
    fnd::UndoManager* undo() const;

    std::shared_ptr<ComQuenlarFxDBXNodesTableView> outline_;
    std::shared_ptr<NSButton> deleteButton_;
    DBXRootPtr root_;
    ComQuenlarFxDBXControllerClient* client_ = nullptr;
    std::function<void(const DBXNodePtr&)> showNode_;
    bool allowSelectionUpdate_ = true;
    int selectionChangeCount_ = 0;
    DBXNodeArray dragNodes_, oldSelectedNodes_;
};
