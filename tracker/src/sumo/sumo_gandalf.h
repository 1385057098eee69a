// The Gandalf records and the host-callback table the optimiser is written against.
#pragma once

#include <gandalf/gan_base.h>
#include <gandalf/gan_err.h>
#include <gandalf/gan_mat33.h>
#include <gandalf/gan_matrix.h>
#include <gandalf/gan_memory_stack.h>

#include "common/QuillonCallbackStruct.h"
