// The owner that receives the outlets of an adjustment panel's interface file by name.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "appkit/NSNib.h"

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
