/*
 * Applies the grading appearance to a window and the direct subviews of its content view, and
 * builds alerts that get the same treatment through their own window.
 */
#include "CGRGradingAlert.h"

#include "appkit/NSAlert.h"
#include "appkit/NSWindow.h"
#include "grading/CGRUtils.h"

void cgrDarken(NSWindow* w) {
    if (!w) return;
    w->setAppearance(ComQuenlarFxCGRUtils::appearance());
    for (const auto& v : w->contentView()->subviews()) v->setAppearance(ComQuenlarFxCGRUtils::appearance());
}

std::shared_ptr<NSAlert> cgrGradingAlert(const std::string& message, const std::string& informative,
                                         const std::vector<std::string>& buttons) {
    auto alert = std::make_shared<NSAlert>();
    alert->setMessageText(message);
    alert->setInformativeText(informative);
    for (const auto& b : buttons) alert->addButtonWithTitle(b);
    alert->setIcon(ComQuenlarFxCGRUtils::alertIcon());
    // cgrDarken reaches just the views that exist when it runs, so it comes after the texts,
    // buttons and icon are set.
    cgrDarken(alert->window());
    return alert;
}
