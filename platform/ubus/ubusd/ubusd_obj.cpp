// Registry of published objects and of their types (method signatures).
#include "ubusd.h"

#include <stdlib.h>
#include <sys/random.h>

// Keeps the broker's objects and types findable by id, and named objects also by path. Adding an
// object takes a reference on its type and enters the object in the maps; removing it informs
// listeners and watchers, undoes those entries and gives the reference back, which may free the
// type. The maps hold plain pointers, so an entry must go before what it points to is deleted.
std::map<std::string, struct ubusd_object *> ubusd_paths;

namespace
{

std::map<uint32_t, struct ubusd_object *> g_objects;
std::map<uint32_t, struct ubusd_type *> g_types;

uint32_t random_u32()
{
    uint32_t v;
    if (getrandom(&v, sizeof(v), 0) == sizeof(v))
        return v;
    return uint32_t(random());
}

void put_type(struct ubusd_type *t)
{
    if (--t->refs > 0)
        return;
    g_types.erase(t->id);
    free(t->signature);
    delete t;
}

} // namespace

bool ubusd_id_in_use(uint32_t id)
{
    return g_objects.count(id) || g_types.count(id) || ubusd_find_client(id);
}

// Clients, objects and types share one id space, so a peer field never means two things.
uint32_t ubusd_new_id(void)
{
    for (;;) {
        uint32_t id = random_u32();
        // Ids below UBUS_SYSTEM_OBJECT_MAX are skipped, so a random id cannot collide with a
        // system object.
        if (id >= UBUS_SYSTEM_OBJECT_MAX && !ubusd_id_in_use(id))
            return id;
    }
}

struct ubusd_object *ubusd_find_object(uint32_t id)
{
    auto it = g_objects.find(id);
    return it == g_objects.end() ? nullptr : it->second;
}

struct ubusd_object *ubusd_find_path(const std::string &path)
{
    auto it = ubusd_paths.find(path);
    return it == ubusd_paths.end() ? nullptr : it->second;
}

struct ubusd_type *ubusd_find_type(uint32_t id)
{
    auto it = g_types.find(id);
    return it == g_types.end() ? nullptr : it->second;
}

struct ubusd_type *ubusd_new_type(const struct blob_attr *signature)
{
    struct blob_attr *copy = blob_memdup(signature);
    if (!copy)
        return nullptr;
    // A type starts without references: the first object added with it makes refs 1, and removing
    // the last such object frees it.
    auto *t = new ubusd_type{ubusd_new_id(), copy, 0};
    g_types[t->id] = t;
    return t;
}

// Takes a reference on type; path NULL makes an anonymous object, never listed.
struct ubusd_object *ubusd_add_object(struct ubusd_client *owner, const char *path,
                                      struct ubusd_type *type)
{
    auto *obj = new ubusd_object{ubusd_new_id(), path ? path : "", owner, type};
    if (type)
        type->refs++;
    g_objects[obj->id] = obj;
    if (path)
        ubusd_paths[obj->path] = obj;
    return obj;
}

bool ubusd_remove_object(struct ubusd_object *obj)
{
    bool type_gone = false;
    // Listeners are told while the object can still be looked up; watchers are told after the
    // erase, when its id finds nothing.
    ubusd_event_object_removed(obj);
    g_objects.erase(obj->id);
    ubusd_subscribe_object_removed(obj);
    auto it = ubusd_paths.find(obj->path);
    if (it != ubusd_paths.end() && it->second == obj)
        ubusd_paths.erase(it);
    if (obj->type) {
        // Read before put_type, which deletes the type if refs was 1.
        type_gone = obj->type->refs == 1;
        put_type(obj->type);
    }
    delete obj;
    return type_gone;
}

void ubusd_remove_client_objects(struct ubusd_client *cl)
{
    for (auto it = g_objects.begin(); it != g_objects.end();) {
        struct ubusd_object *obj = it->second;
        // Stepping on first keeps the iterator valid, as the removal erases the current entry.
        ++it;
        if (obj->owner == cl)
            ubusd_remove_object(obj);
    }
}
