#ifndef GANDALF_GAN_BASE_H
#define GANDALF_GAN_BASE_H
/* Basic types and codes shared by every part of the layer.
 *
 * Conventions of the whole layer:
 * - Every operation that can fail returns a Gan_Bool (GAN_FALSE on failure) or a pointer (NULL on
 *   failure) and leaves a record on the calling thread's error trace (gandalf/gan_err.h).
 * - Functions ending in _q write into a caller's record (or allocate one when given NULL) and
 *   return it; functions ending in _s return by value; functions ending in _i work in place.
 * - Records with a struct_alloc flag were allocated by the layer when the flag is set; their free
 *   function frees the record itself only then.
 */
#include "gandalf_export.h"
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int Gan_Bool;

/* Enumerations are int-sized; in C++ they get int as fixed underlying type so that any value a
 * caller stores (and the layer then refuses) is well defined. */
#ifdef __cplusplus
#define GAN_ENUM(name) enum name : int
#else
#define GAN_ENUM(name) enum name
#endif
#define GAN_FALSE 0
#define GAN_TRUE 1

/* Element types. The numbers cross the interface (they are hashed into content keys and stored). */
typedef GAN_ENUM(Gan_Type) {
  GAN_CHAR = 0,      /* not supported by images */
  GAN_UCHAR = 1,     /* unsigned 8-bit */
  GAN_SHORT = 2,     /* signed 16-bit */
  GAN_USHORT = 3,    /* unsigned 16-bit */
  GAN_INT = 4,       /* signed 32-bit */
  GAN_UINT = 5,      /* unsigned 32-bit */
  GAN_LONG = 6,      /* not supported by images */
  GAN_ULONG = 7,     /* not supported by images */
  GAN_FLOAT = 8,     /* single precision */
  GAN_DOUBLE = 9,    /* double precision */
  GAN_LONGDOUBLE = 10, /* not supported by images */
  GAN_INT64 = 11,    /* not supported by images */
  GAN_BOOL = 12,     /* one bit per pixel */
  GAN_UNDEFINED_TYPE = 17 /* "keep the destination's own type" where an operation allows it */
} Gan_Type;

/* Error codes of the error trace. */
enum {
  GAN_ERROR_FAILURE = 1,               /* a called function failed */
  GAN_ERROR_NOT_IMPLEMENTED = 2,       /* not supported for this format, type or model */
  GAN_ERROR_MALLOC_FAILED = 5,         /* memory not available; the record's number is the byte count */
  GAN_ERROR_INCOMPATIBLE = 7,          /* inconsistent or incompatible inputs */
  GAN_ERROR_ILLEGAL_TYPE = 12,         /* an enumerated argument or model code out of range */
  GAN_ERROR_NOT_POSITIVE_DEFINITE = 17,/* Cholesky of a matrix that is not positive definite */
  GAN_ERROR_DIVISION_BY_ZERO = 18,     /* singular matrix, zero focal length, zero scale */
  GAN_ERROR_NO_CONVERGENCE = 20,       /* an iteration limit was reached */
  GAN_ERROR_OUTSIDE_IMAGE = 23,        /* a region or window entirely outside its image */
  GAN_ERROR_EMPTY_RESULT = 24,         /* nothing to work on (an empty region) */
  GAN_ERROR_OUTSIDE_CAMERA = 27,       /* a camera operation found no solution: the point cannot be mapped */
  GAN_ERROR_ILLEGAL_ARGUMENT = 32,     /* illegal argument: null record, zero or oversized dimension */
  GAN_ERROR_HOST_RESOURCE = 37,        /* a host resource (semaphore, thread identifier) not available */
  GAN_ERROR_ILLEGAL_IMAGE_TYPE = 38,   /* unsupported pixel type */
  GAN_ERROR_ILLEGAL_IMAGE_FORMAT = 39  /* unsupported image format */
};

/* Size in bytes of one element of a type; 0 for GAN_BOOL and for types images do not support. */
GANDALF_EXPORT size_t gan_type_sizeof(Gan_Type type);

#ifdef __cplusplus
}
#endif
#endif
