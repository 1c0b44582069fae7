// The ordered container and the removal-safe list walk that the bus library and runqueue use.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {
#include <libubox/avl.h>
#include <libubox/avl-cmp.h>
#include <libubox/list.h>
#include <libubox/safe_list.h>
}

namespace
{

// Checks the intrusive containers, where the link node sits inside the caller's own object and the
// container allocates nothing. The tree tests insert objects by key, walk them in order and delete
// them, with duplicate keys refused or allowed. The safe list tests drive one callback from a
// table of removals made in the middle of a walk. The last test looks at the raw link pointers
// after each kind of removal. Objects and list heads live on the stack, so they must stay in place
// while linked.
struct Obj {
    avl_node avl = {};
    uint32_t id = 0;
    std::string tag;
};

// Compares instead of subtracting, because a difference of large unsigned keys does not fit the
// int result: 0xffffffff against 1024 has to give 1.
int cmp_id(const void *k1, const void *k2, void *)
{
    uint32_t a = *static_cast<const uint32_t *>(k1), b = *static_cast<const uint32_t *>(k2);
    return a < b ? -1 : a > b;
}

std::vector<uint32_t> ids(avl_tree *tree)
{
    std::vector<uint32_t> out;
    Obj *o;
    avl_for_each_element(tree, o, avl) out.push_back(o->id);
    return out;
}

TEST(Avl, KeepsKeyOrderFindsAndDeletes)
{
    avl_tree tree;
    avl_init(&tree, cmp_id, false, nullptr);
    Obj objs[5];
    const uint32_t keys[5] = {5000, 1024, 0xffffffff, 3000, 2048};
    for (int i = 0; i < 5; i++) {
        objs[i].id = keys[i];
        // The tree keeps a pointer to the key, not a copy, so id must not change while the object
        // is in the tree.
        objs[i].avl.key = &objs[i].id;
        ASSERT_EQ(avl_insert(&tree, &objs[i].avl), 0);
    }
    EXPECT_EQ(tree.count, 5u);
    EXPECT_EQ(ids(&tree), (std::vector<uint32_t>{1024, 2048, 3000, 5000, 0xffffffff}));

    Obj dup;
    dup.id = 3000;
    dup.avl.key = &dup.id;
    // The tree was initialised without duplicates, so a second 3000 is refused and dup stays
    // unlinked.
    EXPECT_EQ(avl_insert(&tree, &dup.avl), -1);

    uint32_t want = 3000;
    Obj *o = nullptr;
    o = avl_find_element(&tree, &want, o, avl);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o, &objs[3]);
    // 3001 lies between two keys: the exact search fails, the next key up is 5000 in objs[0] and
    // the next one down is 3000 in objs[3].
    want = 3001;
    EXPECT_EQ(avl_find_element(&tree, &want, o, avl), nullptr);
    EXPECT_EQ(avl_find_ge_element(&tree, &want, o, avl), &objs[0]);
    EXPECT_EQ(avl_find_le_element(&tree, &want, o, avl), &objs[3]);

    // deleting while walking with the safe form
    Obj *tmp;
    // tmp holds the following element before the body runs, so deleting o does not break the step.
    // The four even keys go and the odd 0xffffffff stays.
    avl_for_each_element_safe(&tree, o, avl, tmp)
    {
        if (o->id % 2 == 0)
            avl_delete(&tree, &o->avl);
    }
    EXPECT_EQ(ids(&tree), (std::vector<uint32_t>{0xffffffff}));
    EXPECT_EQ(tree.count, 1u);
    avl_delete(&tree, &objs[2].avl);
    EXPECT_TRUE(avl_is_empty(&tree));
}

TEST(Avl, DuplicatesKeepInsertionOrderWhenAllowed)
{
    AVL_TREE(tree, avl_strcmp, true, nullptr);
    Obj a, b, c;
    a.tag = "first";
    b.tag = "second";
    c.tag = "other";
    a.avl.key = "k";
    b.avl.key = "k";
    c.avl.key = "a";
    ASSERT_EQ(avl_insert(&tree, &a.avl), 0);
    ASSERT_EQ(avl_insert(&tree, &b.avl), 0);
    ASSERT_EQ(avl_insert(&tree, &c.avl), 0);
    std::vector<std::string> tags;
    Obj *o;
    avl_for_each_element(&tree, o, avl) tags.push_back(o->tag);
    EXPECT_EQ(tags, (std::vector<std::string>{"other", "first", "second"}));
    // The leader is the first node of a run of equal keys and the one a search returns. Deleting
    // it has to pass the role to the next duplicate, or "k" could no longer be found.
    EXPECT_TRUE(a.avl.leader);
    EXPECT_FALSE(b.avl.leader);
    EXPECT_EQ(avl_find_element(&tree, "k", o, avl), &a);
    avl_delete(&tree, &a.avl);
    EXPECT_TRUE(b.avl.leader);
    EXPECT_EQ(avl_find_element(&tree, "k", o, avl), &b);
}

struct Item {
    safe_list l = {};
    int n = 0;
};

struct Walk {
    std::vector<int> seen;
    Item *items;
    int drop_at;
    int drop_which;
};

// Records the item before removing anything, so an item that drops itself still appears in seen.
// Only the value 99 gives a nonzero return, which ends the walk.
int visit(void *ctx, safe_list *l)
{
    Walk *w = static_cast<Walk *>(ctx);
    Item *it = container_of(l, Item, l);
    w->seen.push_back(it->n);
    if (it->n == w->drop_at)
        safe_list_del(&w->items[w->drop_which].l);
    return it->n == 99;
}

TEST(SafeList, WalkSurvivesRemovalOfCurrentAndNext)
{
    // seen is the visit order expected when item drop_which is removed during the visit to
    // drop_at. Removing an item that is still ahead hides it, while removing the current or an
    // earlier one changes nothing.
    struct Case {
        int drop_at, drop_which;
        std::vector<int> seen;
    };
    const Case cases[] = {
        {1, 1, {0, 1, 2, 3}}, // itself
        {1, 2, {0, 1, 3}},    // the next one
        {0, 3, {0, 1, 2}},    // the last one
        {3, 0, {0, 1, 2, 3}}, // one already visited
    };
    for (const Case &c : cases) {
        SAFE_LIST(head);
        Item items[4];
        for (int i = 0; i < 4; i++) {
            items[i].n = i;
            safe_list_add(&items[i].l, &head);
        }
        Walk w{{}, items, c.drop_at, c.drop_which};
        EXPECT_EQ(safe_list_for_each(&head, visit, &w), 0);
        EXPECT_EQ(w.seen, c.seen) << "drop " << c.drop_which << " at " << c.drop_at;
    }

    // a nonzero return stops the walk and is passed on; add_first puts an item in front
    SAFE_LIST(head);
    Item a, b;
    a.n = 99;
    b.n = 5;
    safe_list_add(&a.l, &head);
    safe_list_add_first(&b.l, &head);
    // items may be null here because drop_at is -1, which matches neither 5 nor 99, so visit never
    // indexes it.
    Walk w{{}, nullptr, -1, 0};
    EXPECT_EQ(safe_list_for_each(&head, visit, &w), 1);
    EXPECT_EQ(w.seen, (std::vector<int>{5, 99}));
}

TEST(List, DelLeavesNullLinksDelInitLeavesAnEmptyHead)
{
    LIST_HEAD(head);
    list_head a, b;
    list_add_tail(&a, &head);
    list_add(&b, &head);
    EXPECT_EQ(head.next, &b);
    EXPECT_EQ(head.prev, &a);
    // After list_del the node's links are null, so it cannot be tested with list_empty.
    // list_del_init points the node at itself, which list_empty reports as empty.
    list_del(&b);
    EXPECT_EQ(b.next, nullptr);
    EXPECT_EQ(b.prev, nullptr);
    list_del_init(&a);
    EXPECT_TRUE(list_empty(&a));
    EXPECT_TRUE(list_empty(&head));

    LIST_HEAD(other);
    list_add_tail(&a, &head);
    // b still has null links from list_del, which is fine because adding a node overwrites both of
    // them.
    list_add_tail(&b, &other);
    // Moves b behind a and resets other to an empty head. Without the reset, other would still
    // point at a node that now belongs to head.
    list_splice_tail_init(&other, &head);
    EXPECT_TRUE(list_empty(&other));
    EXPECT_EQ(head.next, &a);
    EXPECT_EQ(head.prev, &b);
}

} // namespace
