/*
 * safe_list.h - a list whose walk survives the removal of any element,
 * including the one the walk would visit next.
 */
#ifndef GW_LIBUBOX_SAFE_LIST_H
#define GW_LIBUBOX_SAFE_LIST_H

#include <stdbool.h>
#include "list.h"
#include "utils.h"

struct safe_list;
struct safe_list_iterator;

/* One type serves as head and as element, as struct list_head does. */
struct safe_list {
    struct list_head list;
    struct safe_list_iterator *i;
};

int safe_list_for_each(struct safe_list *list, int (*cb)(void *ctx, struct safe_list *list),
                       void *ctx);

/* The order of arguments follows list_add(): the element comes first and the list it joins second. */
void safe_list_add(struct safe_list *list, struct safe_list *head);
void safe_list_add_first(struct safe_list *list, struct safe_list *head);
void safe_list_del(struct safe_list *list);

/* Run-time form, taking a pointer. _head is evaluated twice, so pass an expression without side
   effects; the do/while makes it a single statement after an if. */
#define INIT_SAFE_LIST(_head)                                                                      \
    do {                                                                                           \
        INIT_LIST_HEAD(&(_head)->list);                                                            \
        (_head)->i = NULL;                                                                         \
    } while (0)

/* Static form, taking the object itself and not a pointer, since the initialiser contains the
   object's own address. RUNQUEUE_INIT applies it to struct members. */
#define SAFE_LIST_INIT(_name)                                                                      \
    {                                                                                              \
        LIST_HEAD_INIT(_name.list), NULL                                                           \
    }
#define SAFE_LIST(_name) struct safe_list _name = SAFE_LIST_INIT(_name)

/* Looks at the links alone and leaves i out of account. */
static inline bool safe_list_empty(struct safe_list *head)
{
    return list_empty(&head->list);
}

#endif
