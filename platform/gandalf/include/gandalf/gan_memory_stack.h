#ifndef GANDALF_GAN_MEMORY_STACK_H
#define GANDALF_GAN_MEMORY_STACK_H
/* Memory stack: allocations are taken from large blocks and never freed one by one; the whole stack
 * is released (or reset) at once. Allocations are aligned to 16 bytes. A request larger than a
 * block gets a block of its own size. */
#include "gandalf_export.h"
#include "gandalf/gan_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Gan_MemoryStack {
  char **block;        /* nblocks_max block pointers */
  size_t *block_bytes; /* size of each allocated block */
  unsigned nblocks_max;
  unsigned nblocks;    /* blocks allocated so far */
  size_t block_size;
  unsigned current;    /* block being filled */
  size_t used;         /* bytes used in the current block */
  size_t total;        /* bytes handed out */
  Gan_Bool struct_alloc;
} Gan_MemoryStack;

/* Forms a stack of at most nblocks blocks of block_size bytes (blocks are allocated on demand). */
GANDALF_EXPORT Gan_MemoryStack *gan_memory_stack_form(Gan_MemoryStack *ms, unsigned nblocks, size_t block_size);
GANDALF_EXPORT Gan_MemoryStack *gan_memory_stack_alloc(unsigned nblocks, size_t block_size);
/* size bytes from the stack; NULL (GAN_ERROR_MALLOC_FAILED, number = size) when the blocks are
 * used up; size 0 gives a valid unique pointer. */
GANDALF_EXPORT void *gan_ms_malloc(Gan_MemoryStack *ms, size_t size);
/* Forgets every allocation but keeps the blocks. */
GANDALF_EXPORT void gan_memory_stack_clean(Gan_MemoryStack *ms);
/* Releases every block (and the record when allocated by gan_memory_stack_alloc). */
GANDALF_EXPORT void gan_memory_stack_free(Gan_MemoryStack *ms);
GANDALF_EXPORT size_t gan_memory_stack_total(const Gan_MemoryStack *ms);

#ifdef __cplusplus
}
#endif
#endif
