// Core Media times and ranges (CMTime.h).
#pragma once
#include "coremedia/CMTime.h"
