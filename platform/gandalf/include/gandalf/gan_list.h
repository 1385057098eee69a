#ifndef GANDALF_GAN_LIST_H
#define GANDALF_GAN_LIST_H
/* Doubly linked list of untyped items. Walk with
 *   for (Gan_List_Node *n = list->head; n; n = n->next) use(n->data);
 */
#include "gandalf_export.h"
#include "gandalf/gan_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Gan_List_Node {
  void *data;
  struct Gan_List_Node *prev, *next;
} Gan_List_Node;

typedef struct Gan_List {
  Gan_List_Node *head, *tail;
  int count;
} Gan_List;

typedef void (*Gan_ListFreeFunc)(void *data);

GANDALF_EXPORT Gan_List *gan_list_new(void);
GANDALF_EXPORT Gan_Bool gan_list_insert_first(Gan_List *list, void *data);
GANDALF_EXPORT Gan_Bool gan_list_insert_last(Gan_List *list, void *data);
GANDALF_EXPORT int gan_list_get_size(const Gan_List *list);
/* Item at position n (0 = head), NULL when out of range. */
GANDALF_EXPORT void *gan_list_get_nth(const Gan_List *list, int n);
/* Removes the first node holding data (not freed); GAN_FALSE when absent. */
GANDALF_EXPORT Gan_Bool gan_list_remove_item(Gan_List *list, void *data);
/* Removes every node, calling free_func (may be NULL) on each item. */
GANDALF_EXPORT void gan_list_clear(Gan_List *list, Gan_ListFreeFunc free_func);
/* gan_list_clear, then frees the list. NULL is ignored. */
GANDALF_EXPORT void gan_list_free(Gan_List *list, Gan_ListFreeFunc free_func);

#ifdef __cplusplus
}
#endif
#endif
