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
#include "appkit/NSWindow.h"
#include "foundation/notification.h"
#include "paint/DBXContainer.h"
#include "paint/DBXInspector.h"
#include "paint/DBXOSCEvent.h"

class ComQuenlarFxDBXController;
class ComQuenlarFxDBXMainWindow;
class ComQuenlarFxDBXToolbar;
class ComQuenlarFxDBXVideoSourceApi;
class ComQuenlarFxDBXViewer;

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

// A row of that outline: the selection fills the whole row in the editor's selection colour.
class ComQuenlarFxDBXOutlineTableRowView : public NSTableRowView {
public:
    using NSTableRowView::NSTableRowView;
    void drawSelectionInRect(const NSRect& dirty) override;
    std::string className() const override { return "ComQuenlarFxDBXOutlineTableRowView"; }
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
    // The clip the viewer shows; none shows no image.
    virtual std::shared_ptr<ComQuenlarFxDBXVideoSourceApi> videoSource() { return nullptr; }
    // The window became key: the client selects its effect in the host.
    virtual void select() {}
    virtual void attachedToController(ComQuenlarFxDBXController* controller) {}
    // Editing ends: Save Changes (true) stores the edit copy; Cancel (false) drops unsaved changes.
    virtual void detachedFromController(bool save) {}
};

class ComQuenlarFxDBXController : public NSObject,
                                  public NSOutlineViewDataSource,
                                  public NSOutlineViewDelegate,
                                  public ComQuenlarFxDBXNodeControllerApi,
                                  public NSWindowDelegate,
                                  public NSSplitViewDelegate,
                                  public ComQuenlarFxDBXInspectorPanelDelegate {
public:
    // The one editor window of the process, built on first request.
    static ComQuenlarFxDBXController& sharedController();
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
    NSView::Ref viewForTableColumn(NSOutlineView* o, NSTableColumn* c, const fnd::Value& item) override;
    NSTableRowView::Ref rowViewForItem(NSOutlineView* o, const fnd::Value& item) override;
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
    void setNeedsRender(bool all) override;
    void setDirty() override;
    // The viewer's time, which tracker nodes start from and move while they track.
    CMTime currentViewerTime() override;
    void viewerGotoTime(CMTime time) override;

    // The editor window: the toolbar over the viewer, the layers outline beside it. Built once; none
    // when the toolbar or the viewer cannot be made (logged).
    void buildWindow();
    ComQuenlarFxDBXMainWindow* window() const { return window_.get(); }
    ComQuenlarFxDBXViewer* viewer() const { return viewer_; }
    void show();
    void hide();
    bool isVisible() const;
    // Refused (no) while the window is hidden. A second client detaches the first with its edits kept.
    bool attachClient(ComQuenlarFxDBXControllerClient* client);
    void detachClient(ComQuenlarFxDBXControllerClient* client, bool saveChanges);
    ComQuenlarFxDBXControllerClient* client() const { return client_; }
    // Tracking runs one tracker at a time; the viewer is disabled meanwhile.
    bool allowTrackingWithTracker(const NSObject* tracker) const { return !tracker_; }
    void trackingDidStart(std::shared_ptr<NSObject> tracker);
    void trackingDidFinish(const NSObject* tracker);
    const std::shared_ptr<NSObject>& currentTracker() const { return tracker_; }
    bool windowShouldClose(NSWindow* w) override;
    void windowWillClose(NSWindow* w) override;
    void windowDidBecomeKey(NSWindow* w) override;
    // The window's Undo and Redo act on the attached document.
    fnd::UndoManager* windowWillReturnUndoManager(NSWindow* w) override { return client_ ? client_->undoManager() : nullptr; }
    // Keeps the tool buttons centred over the window.
    void windowDidResize(NSWindow* w) override;

    // The inspector column (pane 0 of the split view, held at its width) and the image editor.
    ComQuenlarFxDBXMainSplitView* splitView() const { return splitView_.get(); }
    ComQuenlarFxDBXInspectorPanel* toolPanel() const { return toolPanel_.get(); }
    ComQuenlarFxDBXInspectorPanel* brushPanel() const { return brushPanel_.get(); }
    ComQuenlarFxDBXInspectorPanel* nodesPanel() const { return nodesPanel_.get(); }
    ComQuenlarFxDBXInspectorPanel* layerPanel() const { return layerPanel_.get(); }
    ComQuenlarFxDBXInspectorPanel* strokePanel() const { return strokePanel_.get(); }
    NSView* toolbarContainer() const { return toolbarContainer_.get(); }
    NSButton* moduleIconButton() const { return iconButton_.get(); }
    // The layer and stroke panels show the node 0.1 s later; every earlier delayed request of the
    // controller (a pending hide among them) is cancelled.
    void showNode(const DBXNodePtr& node);
    void _showNode(const DBXNodePtr& node);
    // With Control: the diagnostic menu (import, export); otherwise the product's web page.
    void daublyIconAction();
    double constrainSplitPosition(NSSplitView* s, double proposed, NSInteger divider) override;
    bool resizeSubviewsWithOldSize(NSSplitView* s, NSSize old) override;
    bool wantsContextMenuForPanel(ComQuenlarFxDBXInspectorPanel& panel) override;
    std::shared_ptr<NSMenu> contextMenuWithEvent(NSEvent* event, ComQuenlarFxDBXInspectorPanel& panel) override { return nullptr; }

    // Canvas: the tool decides what a press means (pick and edit a node, rubber-band selection, clone
    // source, or a stroke into the current layer); drags and the release go to the same node.
    void setToolbar(std::shared_ptr<ComQuenlarFxDBXToolbar> toolbar);
    ComQuenlarFxDBXToolbar* toolbar() const { return toolbar_.get(); }
    void setViewer(ComQuenlarFxDBXViewer* viewer) { viewer_ = viewer; }
    std::uint64_t tool() override;
    std::uint64_t currentTool() { return tool(); }
    // The node the layer and stroke panels show; new strokes go to its layer.
    const DBXNodePtr& currentNode() const { return currentNode_; }
    void setCurrentNode(const DBXNodePtr& node) { currentNode_ = node; }
    DBXLayerPtr currentLayer();
    std::shared_ptr<ComQuenlarFxDBXEffect> currentEffect();
    void handleOSCEvent(const DBXOSCEventPtr& event, CMTime time);
    void drawOSC(ComQuenlarFxDBXOSCDrawingApi& canvas, CMTime time, const fnd::Dictionary* options);
    std::shared_ptr<NSMenu> contextMenuForEvent(const ComQuenlarFxDBXOSCEvent& event, CMTime time);
    bool performKeyEquivalent(const ComQuenlarFxDBXOSCEvent& event);
    DBXOSCEventPtr currEvent() const { return currEvent_; }
    void setCurrEvent(DBXOSCEventPtr e) { currEvent_ = std::move(e); }
    const DBXNodePtr& currentEditingNode() const { return currentEditingNode_; }
    const DBXHitPartInfoPtr& currentHitPart() const { return currentHitPart_; }
    bool isDragSelecting() const { return dragSelect_; }
    void updateOSC();
    void startColorPickingWithClient(std::shared_ptr<ComQuenlarFxDBXColorPickerClient> client) override;
    // Save (yes) or cancel (no) from the viewer's buttons: the client keeps or drops the edits.
    void userFinishesSession(bool save);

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
    void pressOSC(const ComQuenlarFxDBXOSCEvent& event, CMTime time);
    void dragOSC(const ComQuenlarFxDBXOSCEvent& event, CMTime time);
    void releaseOSC(const ComQuenlarFxDBXOSCEvent& event, CMTime time);
    NSRect dragSelectRect() const;
    void toolChanged(const fnd::Notification& n);
    void nodeParamChanged(const fnd::Notification& n);
    void emptyPanel(ComQuenlarFxDBXInspectorPanel* panel);

    std::shared_ptr<ComQuenlarFxDBXNodesTableView> outline_;
    std::shared_ptr<NSButton> deleteButton_;
    DBXRootPtr root_;
    ComQuenlarFxDBXControllerClient* client_ = nullptr;
    std::function<void(const DBXNodePtr&)> showNode_;
    bool allowSelectionUpdate_ = true;
    int selectionChangeCount_ = 0;
    DBXNodeArray dragNodes_, oldSelectedNodes_;
    std::shared_ptr<ComQuenlarFxDBXToolbar> toolbar_;
    ComQuenlarFxDBXViewer* viewer_ = nullptr;
    std::shared_ptr<ComQuenlarFxDBXViewer> ownViewer_;
    std::shared_ptr<ComQuenlarFxDBXMainWindow> window_;
    std::shared_ptr<ComQuenlarFxDBXMainSplitView> splitView_;
    std::shared_ptr<ComQuenlarFxDBXInspectorContainerView> inspector_;
    ComQuenlarFxDBXInspectorPanel::Ref toolPanel_, brushPanel_, nodesPanel_, layerPanel_, strokePanel_;
    NSView::Ref toolbarContainer_, editorContainer_, editorToolsContainer_;
    std::shared_ptr<NSButton> iconButton_;
    // The node the layer and stroke panels show.
    DBXNodePtr panelNode_;
    std::shared_ptr<NSObject> tracker_;
    bool closeAfterTracking_ = false;
    DBXNodePtr currentNode_;
    DBXOSCEventPtr currEvent_;
    DBXHitPartInfoPtr currentHitPart_;
    DBXNodePtr currentEditingNode_;
    DBXLayerPtr currentEditingLayer_;
    bool dragSelect_ = false;
    NSPoint dragSelectStart_{}, dragSelectStop_{};
};
