// ControlType 16: the image selector (a picture from the effect's folder or the matching folder
// under the user's developer root, chosen from a menu of thumbnails; value {imageDefaultImagePath})
// and ControlType 17: the multi-slider (markers on one track; value {qcInputDict: {key: number}}).
#pragma once

#include "aehost/ComQuenlarAECustomControl.h"
#include "aehost/ComQuenlarAEMultiSliderView.h"
#include "appkit/NSButton.h"
#include "appkit/NSWindow.h"
#include "foundation/notification.h"

#include <mutex>

class ComQuenlarAEImageSelectorControl : public ComQuenlarAECustomControl {
 public:
  ComQuenlarAEImageSelectorControl(fnd::Dictionary nodeData, ComQuenlarAEAEInfo& info);
  ~ComQuenlarAEImageSelectorControl() override;
  std::string className() const override { return "ComQuenlarAEImageSelectorControl"; }
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo& info) const override;
  bool initializeWithInfo(ComQuenlarAEAEInfo& info);
  NSView* getContainerView() override;
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override;
  void mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) override;
  PF_Err drawEventWithInfo(ComQuenlarAEAEInfo& info) override;
  void imageSelected();
  void reloadImageClicked();
  void adjustImageMenu();
  void insertEmptyImageItem();
  void folderScanComplete(const fnd::Notification& n);
  void newArbData(fnd::Dictionary& d) override;
  void interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r, fnd::Dictionary& out, double t) override;
  void setEnabled(bool enabled, ComQuenlarAEAEInfo& info) override;
  // The process-wide picture of "No image" (42 × 24 points).
  static NSImage::Ref emptyImage();

  const std::string& defaultImageFolder() const { return defaultImageFolder_; }
  const std::string& userImageFolder() const { return userImageFolder_; }
  NSButton* offScreenButton() const { return offScreenButton_.get(); }
  NSPopUpButton* onScreenPopup() const { return onScreenPopup_.get(); }
  NSButton* reloadImagesButton() const { return reloadImagesButton_.get(); }
  bool rerenderPending() const { return rerender_; }

 private:
  ComQuenlarAEImageSelectorControl(fnd::Dictionary nodeData, const ComQuenlarAEImageSelectorControl& source);
  void observe();
  NSView::Ref containerView_;
  std::shared_ptr<NSButton> offScreenButton_, reloadImagesButton_;
  std::shared_ptr<NSPopUpButton> onScreenPopup_;
  std::shared_ptr<NSWindow> auxWindow_;
  std::string defaultImageFolder_, userImageFolder_;
  std::optional<std::string> checkedFilePath_, newImagePath_;
  bool rerender_ = false;
  std::recursive_mutex lock_;
  std::vector<fnd::ObserverToken> observers_;
};

class ComQuenlarAEMultiSliderControl : public ComQuenlarAECustomControl {
 public:
  ComQuenlarAEMultiSliderControl(fnd::Dictionary nodeData, const std::string& assetsFolder);
  std::string className() const override { return "ComQuenlarAEMultiSliderControl"; }
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo& info) const override;
  void initUIWithAssetsFolder(const std::string& assetsFolder);
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override;
  NSView* getContainerView() override { return containerView_.get(); }
  PF_Err drawEventWithInfo(ComQuenlarAEAEInfo& info) override;
  void mouseDownInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) override;
  void mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) override;
  void mouseDragginInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) override;
  // Stores the view's values as the value now (not at the end of the click).
  void readCurrentSliderValuesWithInfo(ComQuenlarAEAEInfo& info);
  void newArbData(fnd::Dictionary& d) override;
  // Linear per key of the left value; a key missing on the right counts as 0.
  void interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r, fnd::Dictionary& out, double t) override;
  void setEnabled(bool enabled, ComQuenlarAEAEInfo& info) override;
  ComQuenlarAEMultiSliderView* multiSliderView() const { return multiSliderView_.get(); }

 private:
  std::string assetsFolder_;
  NSView::Ref containerView_;
  std::shared_ptr<ComQuenlarAEMultiSliderView> multiSliderView_;
};
