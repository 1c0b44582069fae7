/*
 * avl.c - the ordered container behind avl.h.
 *
 * The bus keeps a handful of objects per connection, so the nodes are kept
 * on the key-ordered list alone and searched linearly; the tree links of
 * struct avl_node stay unused (root is always NULL).
 */
#include <string.h>

#include "libubox/avl.h"
#include "libubox/avl-cmp.h"

/* Sets up an empty container without allocating anything. ptr is handed unchanged to each comp
   call. Changing comp or a linked node's key later would break the ascending order that the
   searches stop on. */
void avl_init(struct avl_tree *tree, avl_tree_comp comp, bool allow_dups, void *ptr)
{
    INIT_LIST_HEAD(&tree->list_head);
    tree->root = NULL;
    tree->count = 0;
    tree->comp = comp;
    tree->allow_dups = allow_dups;
    tree->cmp_ptr = ptr;
}

/* The searched key goes first, so a negative result means it sorts before the node. The loops
   below depend on this sign. */
static int cmp_node(const struct avl_tree *tree, const void *key, const struct avl_node *node)
{
    return tree->comp(key, node->key, tree->cmp_ptr);
}

static struct avl_node *node_of(const struct list_head *l)
{
    return container_of(l, struct avl_node, list);
}

/* Scans from the smallest key, so among duplicates it returns the one inserted first. */
struct avl_node *avl_find(const struct avl_tree *tree, const void *key)
{
    struct list_head *l;

    for (l = tree->list_head.next; l != &tree->list_head; l = l->next) {
        int diff = cmp_node(tree, key, node_of(l));

        if (diff == 0)
            return node_of(l);
        /* The list ascends, so once the key sorts before a node no later node can match. */
        if (diff < 0)
            break;
    }
    return NULL;
}

/* Returns the first node not below the key: with keys 10, 20, 30, a search for 15 gives 20, and
   one for 31 gives NULL. */
struct avl_node *avl_find_greaterequal(const struct avl_tree *tree, const void *key)
{
    struct list_head *l;

    for (l = tree->list_head.next; l != &tree->list_head; l = l->next) {
        if (cmp_node(tree, key, node_of(l)) <= 0)
            return node_of(l);
    }
    return NULL;
}

/* Scans from the largest key down: with 10, 20, 30, a search for 25 gives 20. Among duplicates it
   therefore returns the last one, unlike avl_find(). */
struct avl_node *avl_find_lessequal(const struct avl_tree *tree, const void *key)
{
    struct list_head *l;

    for (l = tree->list_head.prev; l != &tree->list_head; l = l->prev) {
        if (cmp_node(tree, key, node_of(l)) >= 0)
            return node_of(l);
    }
    return NULL;
}

void *__avl_find_element(const struct avl_tree *tree, const void *key, size_t offset,
                         enum avl_find_mode mode)
{
    struct avl_node *node;

    switch (mode) {
    case AVL_FIND_LESSEQUAL:
        node = avl_find_lessequal(tree, key);
        break;
    case AVL_FIND_GREATEREQUAL:
        node = avl_find_greaterequal(tree, key);
        break;
    default:
        node = avl_find(tree, key);
        break;
    }
    /* offset is the position of the avl_node inside its element. A miss must stay NULL, as
       subtracting the offset from it would give a bogus non-NULL pointer. */
    return node ? (char *)node - offset : NULL;
}

/* The caller sets node->key beforehand. When a duplicate is refused the result is -1 and node has
   not been touched. */
int avl_insert(struct avl_tree *tree, struct avl_node *node)
{
    struct list_head *l;
    bool leader = true;

    /* after every node that sorts before or equal: duplicates keep insertion order */
    for (l = tree->list_head.next; l != &tree->list_head; l = l->next) {
        int diff = cmp_node(tree, node->key, node_of(l));

        if (diff < 0)
            break;
        if (diff == 0) {
            if (!tree->allow_dups)
                return -1;
            leader = false;
        }
    }

    node->parent = node->left = node->right = NULL;
    node->balance = 0;
    node->leader = leader;
    /* l is now the first node with a larger key, or the head if there is none, and both work as
       the insertion point. Adding a second 20 to 10, 20, 30 puts it before 30 with leader false. */
    list_add_tail(&node->list, l);
    tree->count++;
    return 0;
}

/* node must be linked in this tree, which is not checked. The successor is read before list_del()
   clears the links. */
void avl_delete(struct avl_tree *tree, struct avl_node *node)
{
    struct list_head *next = node->list.next;

    /* the first remaining duplicate takes over as leader */
    if (node->leader && next != &tree->list_head && !node_of(next)->leader &&
        cmp_node(tree, node->key, node_of(next)) == 0)
        node_of(next)->leader = true;

    list_del(&node->list);
    tree->count--;
}

/* Orders keys as NUL-terminated strings by byte value; the context pointer is ignored. */
int avl_strcmp(const void *k1, const void *k2, void *ptr)
{
    (void)ptr;
    return strcmp(k1, k2);
}
