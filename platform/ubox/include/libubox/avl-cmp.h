/*
 * avl-cmp.h - key comparators for avl trees.
 */
#ifndef GW_LIBUBOX_AVL_CMP_H
#define GW_LIBUBOX_AVL_CMP_H

int avl_strcmp(const void *k1, const void *k2, void *ptr);

#endif
