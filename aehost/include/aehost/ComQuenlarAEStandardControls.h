// Controls that map simple configuration nodes onto native host parameters: sliders, colour with
// its alpha slider, checkbox, angle, popup, point, layers, audio layer, output oversize and groups.
#pragma once

#include "aehost/ComQuenlarAEControl.h"
#include "coreimage/CoreImage.h"

#include <optional>
#include <string>

class ComQuenlarAEAudioIn;

namespace aehost {

// Registers the standard kinds for every ControlType that has no maker yet (or for all of them).
void registerStandardControls(bool replace = false);

// The host's value of parameter `index` at the current time (checked out and back in).
std::optional<PF_ParamDef> readParam(ComQuenlarAEAEInfo& info, PF_ParamIndex index);

// The placeholder for a transition's second image while the host gives none: the framework's
// "TransitionImageBDummy" (type "jpg"), loaded once for the process, scaled to width × height; none
// when the resource cannot be loaded.
CIImageRef dummyImageForInputBWithSize(double width, double height);

// Decimal places of a slider over [min, max].
int sliderPrecision(double min, double max);
// Items joined with "|" within 1023 characters; an item that would pass the limit is left empty.
std::string joinPopupItems(const std::vector<std::string>& items);

}  // namespace aehost
