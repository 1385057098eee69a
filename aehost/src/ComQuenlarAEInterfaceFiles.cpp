// The interface files of the custom controls: container views with their subviews, drawn by the
// framework's cells, and the outlets and actions their owners expect.
#include "aehost/ComQuenlarAECustomControl.h"
#include "aehost/ComQuenlarAEEffect.h"
#include "aehost/ComQuenlarAESpecialButtonsControl.h"
#include "aehost/ComQuenlarAEStandardControls.h"
#include "appkit/NSButton.h"
#include "appkit/NSTextField.h"
#include "aehost/ComQuenlarAEImageSelectorControl.h"
#include "aehost/ComQuenlarAEStringControl.h"
#include "aehost/ComQuenlarAETextFontControl.h"

namespace {

// The view comes back with its own type instead of as a plain NSView, so a builder can attach it
// and still set button or field properties on the result.
template <class T>
std::shared_ptr<T> add(const NSView::Ref& parent, std::shared_ptr<T> view) {
  parent->addSubview(view);
  return view;
}

// The cell goes in through the constructor, so the caller decides how the button is drawn. Image
// position, resizing and the action are left to the builders.
std::shared_ptr<NSButton> button(NSRect frame, const std::string& title, NSCell::Ref cell) {
  auto b = std::make_shared<NSButton>(frame, std::move(cell));
  b->setTitle(title);
  return b;
}

// The new cell goes in before the editable and bezel settings. In AppKit both belong to the cell,
// so swapping it afterwards would lose them.
std::shared_ptr<NSTextField> field(NSRect frame, bool bezeled) {
  auto f = std::make_shared<NSTextField>(frame);
  f->setCell(std::make_shared<ComQuenlarAETextFieldCell>(std::string()));
  f->setEditable(false);
  f->setBezeled(bezeled);
  return f;
}

// Ties each interface name to a builder that makes fresh views whenever it runs. A builder creates
// the views, connects any actions, hands over the top-level objects and connects the outlets last.
// The outlet results are joined with &&, so the first failed connection skips the rest and the
// builder returns false. Outlet and action strings must match the names the owner uses, and the
// compiler cannot check them.
void registerAll() {
  NSNib::registerBuilder("BannerImageParameter", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSRect{{0, 0}, {300, 40}});
    auto b = add(container, button({{0, 0}, {300, 40}}, "", std::make_shared<ComQuenlarAEButtonCell>()));
    b->setAutoresizingMask(NSViewWidthSizable | NSViewHeightSizable);
    b->setImagePosition(NSImageOnly);
    ctx.connectAction(b.get(), "imageClicked:");
    ctx.addTopLevelObject(container);
    return ctx.connectOutlet("_containerView", container) && ctx.connectOutlet("_buttonView", b);
  });
  NSNib::registerBuilder("FileChooserParameter", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSRect{{0, 0}, {300, 28}});
    auto text = add(container, field({{4, 4}, {200, 20}}, true));
    // Extra width goes to the text field, while the flexible left margin set on the button below
    // keeps it at the right edge. If the container grows from 300 to 400, the field widens from
    // 200 to 300 and the button moves from x 210 to 310.
    text->setAutoresizingMask(NSViewWidthSizable);
    auto b = add(container, button({{210, 4}, {86, 20}}, "Choose…", std::make_shared<ComQuenlarAEButtonCell>()));
    b->setAutoresizingMask(NSViewMinXMargin);
    ctx.addTopLevelObject(container);
    return ctx.connectOutlet("_containerView", container) && ctx.connectOutlet("_textField", text) &&
           ctx.connectOutlet("_button", b);
  });
  NSNib::registerBuilder("SpecialButtonsParameter", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSRect{{0, 0}, {300, 28}});
    auto global = add(container, button({{4, 4}, {24, 20}}, "S", std::make_shared<ComQuenlarAERoundButtonCell>()));
    ctx.connectAction(global.get(), "globalButtonPressed:");
    auto custom = add(container, button({{32, 4}, {96, 20}}, "Custom", std::make_shared<ComQuenlarAEButtonCell>()));
    ctx.connectAction(custom.get(), "customButtonPressed:");
    // This field starts 8 points after the custom button, which ends at 32 + 96 = 128, and it
    // takes up the extra width when the container grows. It is created without text, so the owner
    // has to fill it through the _versionString outlet.
    auto version = add(container, field({{136, 4}, {160, 20}}, false));
    version->setAutoresizingMask(NSViewWidthSizable);
    ctx.addTopLevelObject(container);
    return ctx.connectOutlet("_containerView", container) && ctx.connectOutlet("_globalButton", global) &&
           ctx.connectOutlet("_customButton", custom) && ctx.connectOutlet("_versionString", version);
  });
  NSNib::registerBuilder("TextFontParameter", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSRect{{0, 0}, {300, 24}});
    // Two popups serve one parameter: this one sits in the container, the other in the separate
    // window. Neither gets an action here, so the owner reaches them through their outlets.
    auto offScreen = add(container, std::make_shared<aehost::CellPopUpButton>(NSRect{{4, 2}, {292, 20}}));
    offScreen->setAutoresizingMask(NSViewWidthSizable);
    // The menu runs from a transparent window placed over the parameter area.
    auto aux = NSWindow::make(NSRect{{0, 0}, {300, 20}}, NSWindowStyleMaskBorderless);
    aux->setOpaque(false);
    auto onScreen = std::make_shared<NSPopUpButton>(NSRect{{0, 0}, {300, 20}});
    aux->contentView()->addSubview(onScreen);
    ctx.addTopLevelObject(container);
    // The window is not part of the container's view tree, so it is handed over as a top-level
    // object of its own. The on-screen popup comes with it through the content view.
    ctx.addTopLevelObject(aux);
    return ctx.connectOutlet("_containerView", container) && ctx.connectOutlet("_offScreenPopup", offScreen) &&
           ctx.connectOutlet("_onScreenPopup", onScreen) && ctx.connectOutlet("_auxWindow", aux);
  });
  NSNib::registerBuilder("ImageSelectorParameter", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSRect{{0, 0}, {300, 56}});
    // No action is connected to this button here. The two actions of this interface come from the
    // reload button and from the popup in the separate window.
    auto picture = add(container, button({{4, 4}, {200, 48}}, "No image", std::make_shared<ComQuenlarAEButtonCell>()));
    picture->setImagePosition(NSImageLeft);
    auto reload = add(container, button({{210, 16}, {86, 24}}, "Reload", std::make_shared<ComQuenlarAEButtonCell>()));
    reload->setAutoresizingMask(NSViewMinXMargin);
    ctx.connectAction(reload.get(), "reloadImageClicked:");
    auto aux = NSWindow::make(NSRect{{0, 0}, {200, 20}}, NSWindowStyleMaskBorderless);
    aux->setOpaque(false);
    auto onScreen = std::make_shared<NSPopUpButton>(NSRect{{0, 0}, {200, 20}});
    ctx.connectAction(onScreen.get(), "imageSelected:");
    aux->contentView()->addSubview(onScreen);
    ctx.addTopLevelObject(container);
    ctx.addTopLevelObject(aux);
    return ctx.connectOutlet("_containerView", container) && ctx.connectOutlet("_offScreenButton", picture) &&
           ctx.connectOutlet("_reloadImagesButton", reload) && ctx.connectOutlet("_onScreenPopup", onScreen) &&
           ctx.connectOutlet("_auxWindow", aux);
  });
  NSNib::registerBuilder("MultiSliderParameter", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSRect{{0, 0}, {300, 24}});
    auto slider = add(container, std::make_shared<ComQuenlarAEMultiSliderView>(NSRect{{0, 0}, {300, 24}}));
    slider->setAutoresizingMask(NSViewWidthSizable);
    ctx.addTopLevelObject(container);
    return ctx.connectOutlet("_containerView", container) && ctx.connectOutlet("_multiSliderView", slider);
  });
  NSNib::registerBuilder("StringDialog", [](NSNibLoadContext& ctx) {
    auto container = std::make_shared<NSView>(NSRect{{0, 0}, {300, 24}});
    auto shown = add(container, field({{4, 2}, {292, 20}}, true));
    shown->setAutoresizingMask(NSViewWidthSizable);
    auto window = NSWindow::make<NSPanel>(NSRect{{0, 0}, {360, 120}}, NSWindowStyleMaskTitled | NSWindowStyleMaskClosable);
    // Built directly and not with field(), which would make it read-only. This is the field for
    // typing in the dialog, while the one in the container just shows the text.
    auto text = std::make_shared<NSTextField>(NSRect{{16, 52}, {328, 52}});
    window->contentView()->addSubview(text);
    // The right edge, 264 + 80 = 344, lines up with that of the text field, 16 + 328. Cancel ends
    // at 256, which leaves a gap of 8.
    auto ok = button({{264, 12}, {80, 28}}, "OK", std::make_shared<ComQuenlarAEButtonCell>());
    auto cancel = button({{176, 12}, {80, 28}}, "Cancel", std::make_shared<ComQuenlarAEButtonCell>());
    ctx.connectAction(ok.get(), "okTextEdit:");
    ctx.connectAction(cancel.get(), "cancelTextEdit:");
    window->contentView()->addSubview(ok);
    window->contentView()->addSubview(cancel);
    ctx.addTopLevelObject(container);
    ctx.addTopLevelObject(window);
    return ctx.connectOutlet("_containerView", container) && ctx.connectOutlet("_embeddedTextView", shown) &&
           ctx.connectOutlet("_window", window) && ctx.connectOutlet("_textView", text);
  });
}

}  // namespace

// Can be called more than once: the interface builders are registered a single time, while the
// control makers are registered again on each call. With replace set, a maker takes over a type
// that is already registered; otherwise an existing one stays in place.
void aehost::registerCustomControls(bool replace) {
  static std::once_flag files;
  // Concurrent callers wait here until the builders are in place. If registerAll throws, the flag
  // stays unset and the next call tries again.
  std::call_once(files, registerAll);
  // The folder is looked up when a control is made, not at registration, because it depends on the
  // effect info passed to the maker. The makers capture this lambda by copy since they outlive the
  // function.
  auto assets = [](ComQuenlarAEAEInfo& info) { return info.assetsFolderInDomain(2); };
  // Pairs a control type number with its maker. A maker returns a vector, although each one here
  // puts a single control in it.
  const std::pair<int, ComQuenlarAEControl::Maker> kinds[] = {
      {8, [](const fnd::Dictionary& d, ComQuenlarAEAEInfo&) {
         return std::vector<std::shared_ptr<ComQuenlarAEControl>>{std::make_shared<ComQuenlarAETextFontControl>(d)};
       }},
      {9, [](const fnd::Dictionary& d, ComQuenlarAEAEInfo&) {
         return std::vector<std::shared_ptr<ComQuenlarAEControl>>{std::make_shared<ComQuenlarAEStringControl>(d)};
       }},
      {12, [assets](const fnd::Dictionary& d, ComQuenlarAEAEInfo& info) {
         const std::string folder = assets(info);
         // The folder is used twice, by the constructor and by the setup callback. The callback
         // holds its own copy, so it does not depend on the maker's local variable.
         return std::vector<std::shared_ptr<ComQuenlarAEControl>>{ComQuenlarAECustomControl::withInterface<ComQuenlarAEBannerImageControl>(
             std::make_shared<ComQuenlarAEBannerImageControl>(d, folder),
             [folder](ComQuenlarAEBannerImageControl& c) { c.initUIWithAssetsFolder(folder); })};
       }},
      {13, [](const fnd::Dictionary& d, ComQuenlarAEAEInfo&) {
         return std::vector<std::shared_ptr<ComQuenlarAEControl>>{std::make_shared<ComQuenlarAEFileChooserControl>(d)};
       }},
      {14, [](const fnd::Dictionary& d, ComQuenlarAEAEInfo&) {
         return std::vector<std::shared_ptr<ComQuenlarAEControl>>{ComQuenlarAECustomControl::withInterface<ComQuenlarAESpecialButtonsControl>(
             std::make_shared<ComQuenlarAESpecialButtonsControl>(d), [](ComQuenlarAESpecialButtonsControl& c) { c.setupUI(); })};
       }},
      {16, [](const fnd::Dictionary& d, ComQuenlarAEAEInfo& info) {
         // This control receives the effect info itself instead of a folder resolved beforehand,
         // and it is built without withInterface, like types 8, 9 and 13.
         return std::vector<std::shared_ptr<ComQuenlarAEControl>>{std::make_shared<ComQuenlarAEImageSelectorControl>(d, info)};
       }},
      {17, [assets](const fnd::Dictionary& d, ComQuenlarAEAEInfo& info) {
         const std::string folder = assets(info);
         return std::vector<std::shared_ptr<ComQuenlarAEControl>>{ComQuenlarAECustomControl::withInterface<ComQuenlarAEMultiSliderControl>(
             std::make_shared<ComQuenlarAEMultiSliderControl>(d, folder),
             [folder](ComQuenlarAEMultiSliderControl& c) { c.initUIWithAssetsFolder(folder); })};
       }},
  };
  for (const auto& [type, m] : kinds)
    replace ? ComQuenlarAEControl::registerControlType(type, m) : ComQuenlarAEControl::registerControlTypeIfAbsent(type, m);
}
