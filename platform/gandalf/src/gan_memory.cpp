// Memory stack and lists.
#include <cstdlib>
#include <cstring>

#include "gan_internal.h"

namespace {
const char* const F = "gandalf/memory";
// gan_memory_stack_form rounds the block size and gan_ms_malloc each request up to this unit, so
// offsets in a block stay multiples of 16 and aligned_alloc gets the multiple of its alignment
// that it needs.
constexpr size_t kAlign = 16;
}  // namespace

extern "C" {

// Makes an empty stack in the caller's struct, or in a new one when ms is null. No block is
// allocated yet. A struct passed in must not own blocks, since the memset drops its pointers.
Gan_MemoryStack* gan_memory_stack_form(Gan_MemoryStack* ms, unsigned nblocks, size_t block_size) {
  if (nblocks == 0 || block_size == 0 || nblocks > (1u << 24)) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  Gan_Bool struct_alloc = GAN_FALSE;
  if (!ms) {
    ms = (Gan_MemoryStack*)std::calloc(1, sizeof(Gan_MemoryStack));
    if (!ms) {
      GAN_NOMEM(F, sizeof(Gan_MemoryStack));
      return nullptr;
    }
    struct_alloc = GAN_TRUE;
  }
  std::memset(ms, 0, sizeof *ms);
  ms->block = (char**)std::calloc(nblocks, sizeof(char*));
  ms->block_bytes = (size_t*)std::calloc(nblocks, sizeof(size_t));
  if (!ms->block || !ms->block_bytes) {
    std::free(ms->block);
    std::free(ms->block_bytes);
    GAN_NOMEM(F, nblocks * sizeof(char*));
    if (struct_alloc) std::free(ms);
    return nullptr;
  }
  ms->nblocks_max = nblocks;
  // 100 becomes 115 / 16 * 16 = 112.
  ms->block_size = (block_size + kAlign - 1) / kAlign * kAlign;
  ms->struct_alloc = struct_alloc;
  return ms;
}

Gan_MemoryStack* gan_memory_stack_alloc(unsigned nblocks, size_t block_size) {
  return gan_memory_stack_form(nullptr, nblocks, block_size);
}

// Pieces cannot be released singly: a pointer stays usable until gan_memory_stack_clean or
// gan_memory_stack_free.
void* gan_ms_malloc(Gan_MemoryStack* ms, size_t size) {
  if (!ms || !ms->block) {
    GAN_FRESH(F, GAN_ERROR_ILLEGAL_ARGUMENT);
    return nullptr;
  }
  // Tested before the rounding, so that adding 15 to need cannot wrap.
  if (size > ((size_t)1 << 40)) {
    GAN_NOMEM(F, size);
    return nullptr;
  }
  // A zero-size request still takes 16 bytes and so gets a pointer of its own.
  size_t need = (size ? size : 1);
  need = (need + kAlign - 1) / kAlign * kAlign;
  // The current block, then the kept blocks after it, then a new block.
  while (true) {
    if (ms->current < ms->nblocks) {
      if (ms->used + need <= ms->block_bytes[ms->current]) {
        void* p = ms->block[ms->current] + ms->used;
        ms->used += need;
        // total adds up the sizes asked for, used the rounded ones: three requests of 10 bytes add
        // 30 and 48.
        ms->total += size;
        return p;
      }
      // The unused end of the block left behind, or a kept block too small for need, stays idle
      // until the next clean.
      if (ms->current + 1 < ms->nblocks) {
        ms->current++;
        ms->used = 0;
        continue;
      }
    }
    // block and block_bytes have nblocks_max entries and do not grow.
    if (ms->nblocks >= ms->nblocks_max) {
      GAN_NOMEM(F, size);
      return nullptr;
    }
    // A request above block_size gets a block of its own size, so the fit test passes on the next
    // turn of the loop.
    size_t bytes = need > ms->block_size ? need : ms->block_size;
    char* b = (char*)std::aligned_alloc(kAlign, bytes);
    if (!b) {
      GAN_NOMEM(F, bytes);
      return nullptr;
    }
    ms->block[ms->nblocks] = b;
    ms->block_bytes[ms->nblocks] = bytes;
    ms->current = ms->nblocks;
    ms->nblocks++;
    ms->used = 0;
  }
}

// Rewinds without freeing; later requests overwrite the old pieces in the kept blocks.
void gan_memory_stack_clean(Gan_MemoryStack* ms) {
  if (!ms) return;
  ms->current = 0;
  ms->used = 0;
  ms->total = 0;
}

void gan_memory_stack_free(Gan_MemoryStack* ms) {
  if (!ms) return;
  if (ms->block)
    for (unsigned i = 0; i < ms->nblocks; ++i) std::free(ms->block[i]);
  std::free(ms->block);
  std::free(ms->block_bytes);
  // A caller's struct outlives this call; with block null, gan_ms_malloc refuses it.
  ms->block = nullptr;
  ms->block_bytes = nullptr;
  ms->nblocks = 0;
  if (ms->struct_alloc) std::free(ms);
}

size_t gan_memory_stack_total(const Gan_MemoryStack* ms) { return ms ? ms->total : 0; }

// ---- lists ----
Gan_List* gan_list_new(void) {
  auto* l = (Gan_List*)std::calloc(1, sizeof(Gan_List));
  if (!l) GAN_NOMEM(F, sizeof(Gan_List));
  return l;
}

static Gan_List_Node* new_node(void* data) {
  auto* n = (Gan_List_Node*)std::calloc(1, sizeof(Gan_List_Node));
  if (n) n->data = data;
  return n;
}

// Links a new node at the head or the tail; func names the caller on the trace.
static Gan_Bool list_insert(const char* func, Gan_List* list, void* data, bool at_head) {
  if (!list) {
    gan_err_register_fresh(func, GAN_ERROR_ILLEGAL_ARGUMENT, F, __LINE__, "");
    return GAN_FALSE;
  }
  Gan_List_Node* n = new_node(data);
  if (!n) {
    gan_err_register_with_number(func, GAN_ERROR_MALLOC_FAILED, F, __LINE__, "", (long)sizeof(Gan_List_Node), GAN_TRUE);
    return GAN_FALSE;
  }
  // The node comes zeroed, so its outer link is already null. In an empty list it becomes head and
  // tail at once.
  if (at_head) {
    n->next = list->head;
    if (list->head) list->head->prev = n;
    list->head = n;
    if (!list->tail) list->tail = n;
  } else {
    n->prev = list->tail;
    if (list->tail) list->tail->next = n;
    list->tail = n;
    if (!list->head) list->head = n;
  }
  list->count++;
  return GAN_TRUE;
}

Gan_Bool gan_list_insert_first(Gan_List* list, void* data) { return list_insert(__func__, list, data, true); }

Gan_Bool gan_list_insert_last(Gan_List* list, void* data) { return list_insert(__func__, list, data, false); }

int gan_list_get_size(const Gan_List* list) { return list ? list->count : 0; }

// Null means either no such position or a stored null pointer.
void* gan_list_get_nth(const Gan_List* list, int n) {
  if (!list || n < 0) return nullptr;
  Gan_List_Node* p = list->head;
  while (p && n--) p = p->next;
  return p ? p->data : nullptr;
}

// Compares pointers and unlinks the first match from the head; duplicates stay, and the data is
// left to the caller.
Gan_Bool gan_list_remove_item(Gan_List* list, void* data) {
  if (!list) return GAN_FALSE;
  for (Gan_List_Node* p = list->head; p; p = p->next) {
    if (p->data != data) continue;
    if (p->prev) p->prev->next = p->next; else list->head = p->next;
    if (p->next) p->next->prev = p->prev; else list->tail = p->prev;
    std::free(p);
    list->count--;
    return GAN_TRUE;
  }
  return GAN_FALSE;
}

void gan_list_clear(Gan_List* list, Gan_ListFreeFunc free_func) {
  if (!list) return;
  Gan_List_Node* p = list->head;
  while (p) {
    // Read before the node is freed, as p->next is gone afterwards.
    Gan_List_Node* next = p->next;
    if (free_func) free_func(p->data);
    std::free(p);
    p = next;
  }
  list->head = list->tail = nullptr;
  list->count = 0;
}

void gan_list_free(Gan_List* list, Gan_ListFreeFunc free_func) {
  if (!list) return;
  gan_list_clear(list, free_func);
  std::free(list);
}

}  // extern "C"
