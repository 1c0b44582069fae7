/*
 * avl.h - ordered container of nodes keyed by an opaque pointer.
 *
 * Nodes are also linked, in key order, on the tree's list_head, which is
 * what the iteration macros walk.
 */
#ifndef GW_LIBUBOX_AVL_H
#define GW_LIBUBOX_AVL_H

#include <stddef.h>
#include <stdbool.h>

#include "list.h"

/* Declares an ordered tree that is embedded in the caller's own structures: an element contains a
   struct avl_node, and the macros turn a link back into the element with container_of. The same
   node hangs in two structures, the parent and child links of the tree and a circular list in key
   order, which the first, next and loop macros follow. A tree must be set up with AVL_TREE,
   AVL_TREE_INIT or avl_init before use, because an empty list has to point at itself. Inserting
   and deleting must keep links, list and count in step. */
#define AVL_MAX_DEPTH 64

/* The key is held as a bare pointer, so the memory behind it must stay valid and keep its place in
   the order while the node is in a tree. A node has one set of links, so an element that sits in
   two trees needs two nodes. */
struct avl_node {
    struct list_head list;
    struct avl_node *parent;
    struct avl_node *left;
    struct avl_node *right;
    const void *key;
    signed char balance;
    bool leader;
};

typedef int (*avl_tree_comp)(const void *k1, const void *k2, void *ptr);

/* list_head is the sentinel of the ordered list and belongs to no element, which is why the loops
   end by comparing against its address. */
struct avl_tree {
    struct list_head list_head;
    struct avl_node *root;
    unsigned int count;
    bool allow_dups;
    avl_tree_comp comp;
    void *cmp_ptr;
};

/* With keys 10 and 20, a search for 15 finds nothing under EQUAL, 10 under LESSEQUAL and 20 under
   GREATEREQUAL. */
enum avl_find_mode { AVL_FIND_EQUAL, AVL_FIND_LESSEQUAL, AVL_FIND_GREATEREQUAL };

/* The values are positional, so their order must follow the fields of struct avl_tree. The list
   head is initialised with its own address, so _name must be the variable being defined. */
#define AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)                                         \
    {                                                                                              \
        LIST_HEAD_INIT(_name.list_head), NULL, 0, _allow_dups, _comp, _cmp_ptr                     \
    }

#define AVL_TREE(_name, _comp, _allow_dups, _cmp_ptr)                                              \
    struct avl_tree _name = AVL_TREE_INIT(_name, _comp, _allow_dups, _cmp_ptr)

void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr);
struct avl_node *avl_find(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key);
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key);
/* 0, or -1 when the key is present and the tree allows no duplicates */
int avl_insert(struct avl_tree *tree, struct avl_node *node);
void avl_delete(struct avl_tree *tree, struct avl_node *node);

static inline bool avl_is_first(struct avl_tree *tree, struct avl_node *node)
{
    return tree->list_head.next == &node->list;
}

static inline bool avl_is_last(struct avl_tree *tree, struct avl_node *node)
{
    return tree->list_head.prev == &node->list;
}

static inline bool avl_is_empty(struct avl_tree *tree)
{
    return tree->count == 0;
}

/* One function serves all element types through a byte offset. The macros below pass the offset of
   the node and cast the result directly, so it must be the element's address, not the node's. */
void *__avl_find_element(const struct avl_tree *tree, const void *key, size_t offset,
                         enum avl_find_mode mode);

#define avl_find_element(tree, key, element, node_element)                                         \
    ((__typeof__(*(element)) *)__avl_find_element(                                                 \
        tree, key, offsetof(__typeof__(*(element)), node_element), AVL_FIND_EQUAL))

#define avl_find_le_element(tree, key, element, node_element)                                      \
    ((__typeof__(*(element)) *)__avl_find_element(                                                 \
        tree, key, offsetof(__typeof__(*(element)), node_element), AVL_FIND_LESSEQUAL))

#define avl_find_ge_element(tree, key, element, node_element)                                      \
    ((__typeof__(*(element)) *)__avl_find_element(                                                 \
        tree, key, offsetof(__typeof__(*(element)), node_element), AVL_FIND_GREATEREQUAL))

/* On an empty tree the result is a pointer computed from the sentinel, not NULL, so test
   avl_is_empty first. */
#define avl_first_element(tree, element, node_member)                                              \
    container_of((tree)->list_head.next, __typeof__(*(element)), node_member.list)

#define avl_last_element(tree, element, node_member)                                               \
    container_of((tree)->list_head.prev, __typeof__(*(element)), node_member.list)

/* After the last element this gives the same sentinel-based pointer, not NULL. */
#define avl_next_element(element, node_member)                                                     \
    container_of((&(element)->node_member.list)->next, __typeof__(*(element)), node_member.list)

#define avl_prev_element(element, node_member)                                                     \
    container_of((&(element)->node_member.list)->prev, __typeof__(*(element)), node_member.list)

/* The step reads the current element's links after the body has run, so the body must not delete
   or free that element. */
#define avl_for_each_element(tree, element, node_member)                                           \
    for (element = avl_first_element(tree, element, node_member);                                  \
         &(element)->node_member.list != &(tree)->list_head;                                       \
         element = avl_next_element(element, node_member))

#define avl_for_each_element_reverse(tree, element, node_member)                                   \
    for (element = avl_last_element(tree, element, node_member);                                   \
         &(element)->node_member.list != &(tree)->list_head;                                       \
         element = avl_prev_element(element, node_member))

/* the current element may be deleted */
#define avl_for_each_element_safe(tree, element, node_member, ptr)                                 \
    for (element = avl_first_element(tree, element, node_member),                                  \
        ptr = avl_next_element(element, node_member);                                              \
         &(element)->node_member.list != &(tree)->list_head;                                       \
         element = ptr, ptr = avl_next_element(ptr, node_member))

/* Both pointers are taken before the head is reset, which would otherwise lose the chain. The
   nodes keep their old links and the last one still points at the head, which ends the walk. The
   tree is already empty during the body, which may free the element but must not call avl_delete
   on it. */
#define avl_remove_all_elements(tree, element, node_member, ptr)                                   \
    for (element = avl_first_element(tree, element, node_member),                                  \
        ptr = avl_next_element(element, node_member), INIT_LIST_HEAD(&(tree)->list_head),          \
        (tree)->root = NULL, (tree)->count = 0;                                                    \
         &(element)->node_member.list != &(tree)->list_head;                                       \
         element = ptr, ptr = avl_next_element(ptr, node_member))

#endif
