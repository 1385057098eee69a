// The grading parameter's row in the inspector, its group pop-up and new-group dialog, and the
// stack icons of the grading window.
#include "appkit/NSAlert.h"
#include "appkit/NSBezierPath.h"
#include "appkit/NSButton.h"
#include "appkit/NSColor.h"
#include "appkit/NSImage.h"
#include "appkit/NSMenu.h"
#include "appkit/NSTextField.h"
#include "appkit/NSView.h"
#include "effect/BaseEffect.h"
#include "grading/CGRGradingGroup.h"
#include "grading/CGRGradingParameter.h"
#include "grading/CGRLog.h"

namespace {
// Builds and runs the inspector row, with its button and group pop-up, shows the dialog that
// creates a group, and draws the stack icons. parameterView creates the views once; until then
// openButton_ and groupPopUp_ are null, which setEnabled, updateCustomUI and the menu action test
// for. The dialog calls parameterView first because its accessory view is made there. User choices
// end in chooseGradingGroup or newGradingGroup. For the icons, inset takes its margin off both
// sides: a width of 24 with dx 1.5 leaves 21.
NSRect inset(NSRect r, double dx, double dy) {
    return {{r.origin.x + dx, r.origin.y + dy}, {r.size.width - 2 * dx, r.size.height - 2 * dy}};
}
}  // namespace

// Draws a 24 by 16 image for one stack; a name that matches none of the four leaves it blank,
// while a null name gives no image.
std::shared_ptr<NSImage> ComQuenlarFxColorGradingParamController::iconForStack(const std::string* stack) {
    if (!stack) {
        CGR_LOG("stack = nil");
        return nullptr;
    }
    auto image = NSImage::imageWithSize({24, 16});
    const NSRect r{{0, 0}, {24, 16}};
    image->lockFocus();
    NSColor::grayColor()->setStroke();
    NSColor::lightGrayColor()->setFill();
    if (*stack == kCGRStackGroupPost) {
        auto group = gradingGroup();
        // The fill appears only if the group has a label colour; the outline is drawn either way.
        if (auto color = group ? group->labelColor() : nullptr) {
            color->setFill();
            NSBezierPath::bezierPathWithRoundedRect(inset(r, 1.5, 1.5), 3, 3)->fill();
        }
        NSBezierPath::bezierPathWithRoundedRect(inset(r, 1.5, 1.5), 3, 3)->stroke();
    } else if (*stack == kCGRStackOverall) {
        NSBezierPath::bezierPathWithRoundedRect(inset(r, 2, 2), 3, 3)->fill();
    } else if (*stack == kCGRStackInside) {
        // A one-point stroke is centred on its path, so the inset of 1.5 puts it between 1 and 2,
        // on whole points, and it stays sharp.
        NSBezierPath::bezierPathWithRoundedRect(inset(r, 1.5, 1.5), 3, 3)->stroke();
        NSBezierPath::bezierPathWithOvalInRect(inset(r, 4, 3))->fill();
    } else if (*stack == kCGRStackOutside) {
        auto path = NSBezierPath::bezierPathWithRoundedRect(inset(r, 2, 2), 3, 3);
        // The oval runs in the opposite direction, so under the non-zero winding rule the two
        // paths cancel inside it and the fill leaves a 14 by 8 hole in the 20 by 12 shape.
        path->appendBezierPath(*NSBezierPath::bezierPathWithOvalInRect(inset(r, 5, 4))->bezierPathByReversingPath());
        path->fill();
    }
    image->unlockFocus();
    return image;
}

// Built in code: the button, the pop-up and the dialog's accessory (title field tag 1, label pop-up
// tag 2), as the interface file lays them out.
NSView* ComQuenlarFxColorGradingParamController::parameterView() {
    if (parameterView_) return parameterView_.get();
    parameterView_ = std::make_shared<NSView>(NSRect{{0, 0}, {300, 24}});
    auto open = std::make_shared<NSButton>(NSRect{{0, 2}, {140, 20}});
    open->setTitle("Open Color Grading");
    std::weak_ptr<ComQuenlarFxCustomParamController> weak = weak_from_this();
    // The controller owns the views and the views own these handlers; a strong pointer here would
    // close the cycle and keep all of them alive.
    auto self = [weak] { return std::static_pointer_cast<ComQuenlarFxColorGradingParamController>(weak.lock()); };
    open->setActionHandler("openColorGradingController:", [self](NSObject*) {
        if (auto c = self()) c->openColorGradingController();
    });
    open->setAction("openColorGradingController:");
    // The handler is registered on the button itself, so the button is its own target.
    open->setTarget(open.get());
    open->setEnabled(enabled());
    auto popUp = std::make_shared<NSPopUpButton>(NSRect{{150, 2}, {150, 20}});
    popUp->setActionHandler("chooseGradingGroupMenuButton:", [self](NSObject*) {
        if (auto c = self()) c->chooseGradingGroupMenuButtonAction();
    });
    popUp->setAction("chooseGradingGroupMenuButton:");
    popUp->setTarget(popUp.get());
    // Plain pointers are enough, since parameterView_ holds both controls as subviews.
    openButton_ = open.get();
    groupPopUp_ = popUp.get();
    parameterView_->addSubview(open);
    parameterView_->addSubview(popUp);
    newGroupView_ = std::make_shared<NSView>(NSRect{{0, 0}, {240, 52}});
    auto title = std::make_shared<NSTextField>(NSRect{{0, 28}, {240, 22}});
    title->setTag(1);
    auto labels = std::make_shared<NSPopUpButton>(NSRect{{0, 0}, {240, 22}});
    labels->setTag(2);
    newGroupView_->addSubview(title);
    newGroupView_->addSubview(labels);
    return parameterView_.get();
}

void ComQuenlarFxColorGradingParamController::setEnabled(bool on) {
    ComQuenlarFxCustomParamController::setEnabled(on);
    // Before the row is built there is no button; parameterView picks up the state through
    // enabled() when it makes one.
    if (openButton_) openButton_->setEnabled(on);
}

void ComQuenlarFxColorGradingParamController::updateCustomUI() {
    if (!groupPopUp_) return;
    const auto event = ComQuenlarFxCGRGradingGroup::eventIDforEffect(baseEffect());
    groupPopUp_->setMenu(ComQuenlarFxCGRGradingGroup::groupsMenuForEventID(event ? &*event : nullptr));
    // Index 0 stays selected when the effect has no group or its group is not in the menu.
    NSInteger selected = 0;
    if (auto group = gradingGroup(); group && group->uuid()) {
        const auto items = groupPopUp_->itemArray();
        // With items null, A and B and a group B, the loop ends with 2. The null test keeps an
        // item without a group from matching through its string form.
        for (size_t i = 0; i < items.size(); ++i)
            if (items[i]->representedObject().stringValue() == *group->uuid() && !items[i]->representedObject().isNull())
                selected = NSInteger(i);
    }
    groupPopUp_->selectItemAtIndex(selected);
    groupPopUp_->synchronizeTitleAndSelectedItem();
}

void ComQuenlarFxColorGradingParamController::chooseGradingGroupMenuButtonAction() {
    auto item = groupPopUp_ ? groupPopUp_->selectedItem() : nullptr;
    const fnd::Value uuid = item ? item->representedObject() : fnd::Value();
    // An item that carries no string passes nullopt, meaning no group.
    chooseGradingGroup(uuid.isString() ? std::optional<std::string>(*uuid.string()) : std::nullopt);
}

void ComQuenlarFxColorGradingParamController::newGradingGroupButton() {
    if (!parameterView()) return;
    const auto event = ComQuenlarFxCGRGradingGroup::eventIDforEffect(baseEffect());
    auto* title = dynamic_cast<NSTextField*>(newGroupView_->viewWithTag(1));
    auto* labels = dynamic_cast<NSPopUpButton*>(newGroupView_->viewWithTag(2));
    if (!event || !title || !labels) return;
    labels->setMenu(ComQuenlarFxCGRGradingGroup::colorLabelsMenuForEventID(&*event));
    title->setStringValue("Untitled");
    // Runs until a free title is confirmed or the dialog is cancelled. Each round needs a new
    // alert but reuses the accessory view, so the typed title and chosen label are still there
    // after a clash.
    for (;;) {
        auto alert = std::make_shared<NSAlert>();
        alert->setMessageText("Create New Grading Group");
        alert->addButtonWithTitle("Ok");
        alert->addButtonWithTitle("Cancel");
        alert->setAccessoryView(newGroupView_);
        if (alert->runModal() != NSAlertFirstButtonReturn) return;
        const std::string name = title->stringValue();
        // Titles are looked up within this event only.
        if (ComQuenlarFxCGRGradingGroup::groupInfoByTitle(&name, &*event)) {
            auto exists = std::make_shared<NSAlert>();
            exists->setMessageText("Grading Group Exists Already");
            exists->setInformativeText(
                cgr::format("A Grading Group with title '%s' exists already.\nPlease choose another title.", name.c_str()));
            exists->addButtonWithTitle("Ok");
            exists->runModal();
            continue;
        }
        auto item = labels->selectedItem();
        // The menu item's tag is the label number; -1 is passed when no item is selected.
        newGradingGroup(name, item ? std::int64_t(item->tag()) : -1);
        return;
    }
}
