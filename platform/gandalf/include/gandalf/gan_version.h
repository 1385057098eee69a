#ifndef GANDALF_GAN_VERSION_H
#define GANDALF_GAN_VERSION_H

#include "gandalf_export.h"
#ifdef __cplusplus
extern "C" {
#endif
/* Version of this image and numerics layer. */
GANDALF_EXPORT const char* gan_version_string(void);
#ifdef __cplusplus
}
#endif
#endif
