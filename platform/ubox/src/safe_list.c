/*
 * safe_list.c - list walk that survives removals.
 *
 * Every walk in progress is an iterator parked on the element it visits
 * next; each element keeps the chain of iterators parked on it. Removing an
 * element moves its iterators on to the following one.
 */
#include "libubox/safe_list.h"

struct safe_list_iterator {
    struct safe_list_iterator **prev_link;
    struct safe_list_iterator *next_i;
    struct safe_list *next;
};

static struct safe_list *next_of(struct safe_list *el)
{
    return list_entry(el->list.next, struct safe_list, list);
}

static void park(struct safe_list_iterator *it, struct safe_list *el)
{
    it->next = el;
    it->next_i = el->i;
    it->prev_link = &el->i;
    if (el->i)
        el->i->prev_link = &it->next_i;
    el->i = it;
}

static void unpark(struct safe_list_iterator *it)
{
    *it->prev_link = it->next_i;
    if (it->next_i)
        it->next_i->prev_link = it->prev_link;
}

int safe_list_for_each(struct safe_list *head, int (*cb)(void *ctx, struct safe_list *list),
                       void *ctx)
{
    struct safe_list_iterator it;
    struct safe_list *cur;
    int ret = 0;

    park(&it, next_of(head));
    while (it.next != head) {
        cur = it.next;
        unpark(&it);
        park(&it, next_of(cur));
        ret = cb(ctx, cur);
        if (ret)
            break;
    }
    unpark(&it);
    return ret;
}

void safe_list_add(struct safe_list *list, struct safe_list *head)
{
    list->i = NULL;
    list_add_tail(&list->list, &head->list);
}

void safe_list_add_first(struct safe_list *list, struct safe_list *head)
{
    list->i = NULL;
    list_add(&list->list, &head->list);
}

void safe_list_del(struct safe_list *list)
{
    struct safe_list *next = next_of(list);

    while (list->i) {
        struct safe_list_iterator *it = list->i;

        unpark(it);
        park(it, next);
    }
    list_del_init(&list->list);
}
