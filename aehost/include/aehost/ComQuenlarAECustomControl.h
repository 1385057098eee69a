// Controls with an interface of their own: an AppKit container view (built by a registered interface
// file) drawn into the host's parameter area through its Drawbot suites, with the host's click and
// drag events turned into mouse calls on the subview under the pointer. A value a subclass prepares
// during a click (paramChangedWithParamDict) is committed when the button comes up.
//
// Views are made and read on the main thread only; every control copy has its own views.
#pragma once

#include "aehost/ComQuenlarAEControl.h"
#include "appkit/NSImage.h"
#include "appkit/NSNib.h"
#include "appkit/NSView.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class NSButton;
class NSPopUpButton;
class NSWindow;
class NSTextField;

namespace aehost {

// The owner an interface file connects to: outlets by name, actions forwarded to the control.
class NibOwner : public NSObject, public NSNibOwner {
 public:
  bool setOutlet(const std::string& name, const id& object) override {
    outlets[name] = object;
    return true;
  }
  template <class T>
  std::shared_ptr<T> outlet(const std::string& name) const {
    auto it = outlets.find(name);
    return it == outlets.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }
  std::map<std::string, id> outlets;
};

// Registers the custom-interface kinds (ControlType 8, 12, 13, 14, 16, 17) that have no maker yet,
// or all of them.
void registerCustomControls(bool replace = false);

}  // namespace aehost

class ComQuenlarAECustomControl : public ComQuenlarAEControl {
 public:
  explicit ComQuenlarAECustomControl(fnd::Dictionary nodeData);
  ~ComQuenlarAECustomControl() override;
  std::string className() const override { return "ComQuenlarAECustomControl"; }

  // The subclass's container view (main thread); none in the base.
  virtual NSView* getContainerView() { return nullptr; }
  // Registers the arbitrary-data (or no-data) parameter and the custom interface. Ids outside the
  // host's 16-bit range and a refused parameter are failures, so no host index is taken in vain.
  PF_Err setupWithInfo(ComQuenlarAEAEInfo& info, PF_ParamIndex index) override;
  PF_Err handleEventWithInfo(ComQuenlarAEAEInfo& info) override;

  // Locations are in the container view's coordinates, y upward.
  virtual void mouseDownInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {}
  virtual void mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info);
  virtual void mouseEntersView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info);
  virtual void mouseLeavesView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info);
  virtual void mouseDragginInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) {}
  // The value to commit when the current click ends.
  void paramChangedWithParamDict(const fnd::Dictionary& dict) { paramDict_ = dict; }
  virtual PF_Err clickEventWithInfo(ComQuenlarAEAEInfo& info);
  virtual PF_Err drawEventWithInfo(ComQuenlarAEAEInfo& info);

  // A Drawbot image of the bitmap (red and blue swapped in place); null, logged, when a suite, a
  // reference or the bitmap's layout is missing. The caller releases it through the supplier.
  static DRAWBOT_ImageRef imageFromBitMap(const NSBitmapImageRep::Ref& bitmap, ComQuenlarAEAEInfo& info);
  // The bitmap when its pixel size equals its point size, else a redrawn copy of the point size.
  static NSBitmapImageRep::Ref rescaleBitMap(const NSBitmapImageRep::Ref& bitmap);
  static void clearBitmapImageRep(const NSBitmapImageRep::Ref& rep);
  // Every pixel the colour's red, green, blue, alpha, each × 255 truncated.
  static void fillBitmapImageRep(const NSBitmapImageRep::Ref& rep, const NSColor& color);
  static void swapRGBA2BGRA(const NSBitmapImageRep::Ref& rep);

  // Runs the control's interface set-up now on the main thread, else queues it there without
  // waiting (it is skipped when the control is gone by then). Answers the control.
  template <class T>
  static std::shared_ptr<T> withInterface(std::shared_ptr<T> control, std::function<void(T&)> setUp) {
    if (!control) return control;
    if (onMainThread()) {
      setUp(*control);
    } else {
      std::weak_ptr<T> weak = control;
      queueOnMainThread([weak, setUp] {
        if (auto c = weak.lock()) setUp(*c);
      });
    }
    return control;
  }

  A_long paramFlags() const { return flags_; }
  A_long paramUIFlags() const { return uiFlags_; }
  PF_ParamType paramType() const { return paramType_; }
  NSView* trackingView() const { return trackingView_; }

 protected:
  // The current value of the host's copy of the parameter, as a dictionary.
  std::optional<fnd::Dictionary> currentValueDict(ComQuenlarAEAEInfo& info) const;
  // The value at the current time (checked out and back in); nullopt without a value handle.
  std::optional<fnd::Value> valueAtCurrentTime(ComQuenlarAEAEInfo& info) const;
  // Disposes the old value handle, stores dict's and tells the host the value changed.
  bool commitValue(const fnd::Dictionary& dict, ComQuenlarAEAEInfo& info);
  // Loads an interface file with this control's owner; null when it yields no container view.
  std::shared_ptr<aehost::NibOwner> loadNib(const std::string& name);
  // The owner that receives the interface file's outlets and answers its actions.
  aehost::NibOwner& owner();
  // Where a menu of the area opens: in After Effects its left-bottom corner raised by `lift`,
  // converted to the screen; in Premiere the mouse.
  fnd::Point menuAnchor(ComQuenlarAEAEInfo& info, A_long lift) const;
  // Runs popup's menu from window, placed transparent at anchor (width > 0 resizes it), then
  // hides the window again.
  static void runPopUpFromWindow(NSPopUpButton& popup, NSWindow& window, fnd::Point anchor, double width);
  // Base fields for a copy (host index, ids, effect); views are not copied.
  void copyBaseInto(ComQuenlarAECustomControl& copy) const;
  std::string inputKey() const;
  fnd::Value config(const char* key) const;
  void setInput(ComQuenlarAERenderContext& ctx, const fnd::Value& value) const;
  bool isMain() const;
  static bool onMainThread();
  static void queueOnMainThread(std::function<void()> work);

  NSView* trackingView_ = nullptr;  // not held
  NSView* lastView_ = nullptr;      // not held
  PF_ParamType paramType_ = PF_Param_ARBITRARY_DATA;
  std::optional<fnd::Dictionary> paramDict_;
  A_long flags_ = 0, uiFlags_ = 0;

 private:
  std::shared_ptr<aehost::NibOwner> owner_;
};

// ControlType 12: a picture that opens a file, a URL or an application when clicked.
class ComQuenlarAEBannerImageControl : public ComQuenlarAECustomControl {
 public:
  ComQuenlarAEBannerImageControl(fnd::Dictionary nodeData, const std::string& assetsFolder);
  std::string className() const override { return "ComQuenlarAEBannerImageControl"; }
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo& info) const override;
  void initUIWithAssetsFolder(const std::string& assetsFolder);
  NSView* getContainerView() override { return containerView_.get(); }
  void imageClicked();
  void setEnabled(bool enabled, ComQuenlarAEAEInfo& info) override;
  NSButton* buttonView() const { return buttonView_.get(); }
  const NSImage::Ref& image() const { return image_; }

 private:
  std::string assetsFolder_;
  NSView::Ref containerView_;
  std::shared_ptr<NSButton> buttonView_;
  NSImage::Ref image_;
};

// ControlType 13: a path chosen through the open panel, fed to the composition; {filePath}.
class ComQuenlarAEFileChooserControl : public ComQuenlarAECustomControl {
 public:
  explicit ComQuenlarAEFileChooserControl(fnd::Dictionary nodeData);
  std::string className() const override { return "ComQuenlarAEFileChooserControl"; }
  std::shared_ptr<ComQuenlarAEControl> copyWithInfo(ComQuenlarAEAEInfo& info) const override;
  NSView* getContainerView() override;
  void preRender(ComQuenlarAERenderContext& ctx, ComQuenlarAEAEInfo& info) override;
  PF_Err drawEventWithInfo(ComQuenlarAEAEInfo& info) override;
  void mouseUpInView(NSView* view, NSPoint location, ComQuenlarAEAEInfo& info) override;
  void chooseFileWithInfo(ComQuenlarAEAEInfo& info);
  void newArbData(fnd::Dictionary& d) override;
  void interpolateArbData(const fnd::Dictionary& l, const fnd::Dictionary& r, fnd::Dictionary& out, double t) override;
  void setEnabled(bool enabled, ComQuenlarAEAEInfo& info) override;
  NSTextField* textField() const { return textField_.get(); }
  NSButton* button() const { return button_.get(); }

 private:
  NSView::Ref containerView_;
  std::shared_ptr<NSTextField> textField_;
  std::shared_ptr<NSButton> button_;
  std::optional<std::string> checkedFilePath_;
  std::optional<fnd::Date> lastModifyDate_;
};
