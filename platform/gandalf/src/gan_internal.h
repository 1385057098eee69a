// Internal helpers shared by the layer's sources.
#ifndef GANDALF_SRC_GAN_INTERNAL_H
#define GANDALF_SRC_GAN_INTERNAL_H
#include "gandalf/gandalf.h"

// A failure found here: flush the trace, then push the record.
#define GAN_FRESH(file, code) gan_err_register_fresh(__func__, (code), (file), __LINE__, "")
#define GAN_FRESH_MSG(file, code, msg) gan_err_register_fresh(__func__, (code), (file), __LINE__, (msg))
// A callee failed: push a record on top of the callee's.
#define GAN_ADDED(file) gan_err_register(__func__, GAN_ERROR_FAILURE, (file), __LINE__, "")
#define GAN_NOMEM(file, bytes) \
  gan_err_register_with_number(__func__, GAN_ERROR_MALLOC_FAILED, (file), __LINE__, "", (long)(bytes), GAN_TRUE)

// Reports a failure either through *error_code or on the trace.
#define GAN_CAM_FAIL(file, error_code, code)       \
  do {                                             \
    if (error_code)                                \
      *(error_code) = (code);                      \
    else                                           \
      GAN_FRESH(file, code);                       \
  } while (0)

#endif
