// Vexa::TrackerError for the library's own sources.
#pragma once

#include <vexacore/TrackerError.h>
