// The owner that receives the outlets of an adjustment panel's interface file by name.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "appkit/NSNib.h"
#include "appkit/NSTextField.h"

struct CGRPanelOutlets : NSObject, NSNibOwner {
    std::map<std::string, id> outlets;
    bool setOutlet(const std::string& name, const id& object) override {
        outlets[name] = object;
        return true;
    }
    template <class T>
    std::shared_ptr<T> get(const std::string& name) const {
        auto it = outlets.find(name);
        return it == outlets.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
    }
};

// Adds a view of a panel's interface file to its parent and connects it as the outlet name.
template <class V>
std::shared_ptr<V> cgrAddOutlet(NSNibLoadContext& ctx, NSView* parent, const std::string& name, std::shared_ptr<V> view) {
    parent->addSubview(view);
    ctx.connectOutlet(name, view);
    return view;
}

// A light-grey text of the panels at frame (empty for a hint or live-values field).
inline std::shared_ptr<NSTextField> cgrPanelLabel(const std::string& text, NSRect frame) {
    auto label = NSTextField::labelWithString(text);
    label->setFrame(frame);
    label->setTextColor(NSColor::lightGrayColor());
    return label;
}

// The tool bar of a panel's interface file holding one control: outlets "toolbarView" and name.
inline void cgrAddToolbar(NSNibLoadContext& ctx, const std::string& name, const std::shared_ptr<NSView>& control) {
    auto toolbar = std::make_shared<NSView>(NSMakeRect(0, 0, control->frame().width(), control->frame().height()));
    toolbar->addSubview(control);
    ctx.addTopLevelObject(toolbar);
    ctx.connectOutlet("toolbarView", toolbar);
    ctx.connectOutlet(name, control);
}
