// The mask editor's tool bar: an on-screen menu of the current tool (select, box, polygon, Bézier,
// free-hand, default shape, colour picker) with the keyframing and tracker toggles, the outline
// colour, help and collapse. The tool is the document's; the tool bar sets it and marks it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "appkit/NSColor.h"
#include "appkit/NSImage.h"
#include "maskeditor/ShapeManager.h"
#include "osc/OSCMenu.h"

class ComQuenlarFxShapeClipboard;

class ComQuenlarFxShapeToolbar : public ComQuenlarFxOSCMenu {
 public:
  static constexpr std::int32_t kFirstPart = 100;
  enum Tag : NSInteger { kKeyframing = 7, kTracker = 8, kOutlineColor = 9, kHelp = 10, kCollapse = 11, kExpand = 12 };

  // `finalCutHost`: the host is Final Cut Pro X or its render tool, which adds the colour picker (FUPO)
  // and the tracker toggle (tracking products).
  ComQuenlarFxShapeToolbar(ComQuenlarFxShapeManager& document, bool finalCutHost);
  ~ComQuenlarFxShapeToolbar() override;

  int shapeTool() const { return doc_.shapeTool(); }
  void setTool(int tool);
  NSMenuItem::Ref highlightedItem() const override;
  NSInteger toolForActivePart(std::int32_t part) const;  // -1 for none
  std::string infoForActivePart(std::int32_t part) const;
  void globalPropertyChanged(const fnd::Dictionary& info);
  bool adjustToolbarMenu();
  void toolItemSelected(const NSMenuItem& item);
  bool isCollapsed() const { return collapsed_; }

  // Where the default-shape menu comes from and how re-renders are reached.
  void setClipboard(ComQuenlarFxShapeClipboard* clipboard) { clipboard_ = clipboard; }
  void setRerenderHandler(std::function<void()> h) { rerender_ = std::move(h); }
  // Opens the bundle's "MaskEditorDoc" document; without it nothing opens.
  void showHelpFile();

  // The colour panel's steps.
  void runOutlineColorPanel();
  void outlineColorChanged();
  void colorPanelWillClose();

  static std::shared_ptr<NSColor> outlineColor();
  static std::shared_ptr<NSImage> outlineColorMenuImageForColor(const std::shared_ptr<NSColor>& color);

  NSPoint position() const override;
  double indentationForLevel(NSInteger) const override { return 0; }
  // (50, 36) times the viewer's backing scale for an item with an image.
  NSSize imageSizeForItem(const NSMenuItem& item) const override;
  void drawMenuOutline(const NSRect& r) const override;
  // Brings the keyframing and tracker images up to date, then draws.
  void drawWithActivePart(std::int32_t activePart, FxTime time) override;

 private:
  ComQuenlarFxShapeManager::Shapes selectedShapes() const;
  void collapse(bool collapsed);

  ComQuenlarFxShapeManager& doc_;
  std::shared_ptr<NSObject> target_;
  std::vector<NSMenuItem::Ref> standard_, collapsedItems_;
  bool collapsed_ = false;
  void refreshToggleImages();

  ComQuenlarFxShapeClipboard* clipboard_ = nullptr;
  std::function<void()> rerender_;
  std::uint64_t panelCloseToken_ = 0;  // the colour panel's closing, while we run it
  std::mutex lock_;
};
