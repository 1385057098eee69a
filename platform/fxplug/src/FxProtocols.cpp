// Out-of-line destructors give the interface classes one home for their type information, so
// dynamic_cast agrees between the host and plug-ins loaded with dlopen.
#include "fxplug/FxHostAPI.h"
#include "fxplug/FxPlugIn.h"

FxProtocol::~FxProtocol() = default;
PROAPIAccessing::~PROAPIAccessing() = default;
FxPlugIn::~FxPlugIn() = default;
FxOnScreenControl::~FxOnScreenControl() = default;
FxPlugRegistrar::~FxPlugRegistrar() = default;
