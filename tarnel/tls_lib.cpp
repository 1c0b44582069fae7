// The TLS library, loaded on first use (tls_lib.h).
#include "tls_lib.h"
#include "log.h"
#include "tarnel.h"

#include <dlfcn.h>
#include <string>

#ifndef TARNEL_TLS_LIBRARY
#error "TARNEL_TLS_LIBRARY names the TLS library's file (set by the build)"
#endif

const char *g_tls_library = TARNEL_TLS_LIBRARY;

// The library's failures belong to the connection step, like the other TLS failures.
static const char CONNECTING[] = "tobeconnecting";

namespace
{

tls_library g_lib;
std::string g_loaded_from; // the name the table was loaded by; empty while nothing is loaded

template <typename F> bool bind(void *handle, const char *name, F *fn)
{
    *fn = reinterpret_cast<F>(dlsym(handle, name));
    return *fn != nullptr;
}

// Fills the table: nullptr, or the name of the first function the library does not have.
const char *bind_all(void *handle, tls_library *lib)
{
#define TLS_LIB_BIND(name)                                                                         \
    if (!bind(handle, #name, &lib->name))                                                          \
        return #name;
    TLS_LIB_FUNCTIONS(TLS_LIB_BIND)
#undef TLS_LIB_BIND
    return nullptr;
}

} // namespace

bool tls_lib_load()
{
    if (tls_lib_loaded() && g_loaded_from == g_tls_library)
        return true;
    g_lib = tls_library();
    g_loaded_from.clear();
    // libcrypto comes with libssl, and dlsym on libssl's handle finds its functions too.
    void *handle = dlopen(g_tls_library, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        TLOG_AS(CONNECTING, ERROR, "cannot load TLS library %s,error[%s], https refused\n",
                g_tls_library, why != nullptr ? why : "unknown");
        return false;
    }
    tls_library lib;
    const char *missing = bind_all(handle, &lib);
    if (missing != nullptr) {
        TLOG_AS(CONNECTING, ERROR, "TLS library %s has no %s, https refused\n", g_tls_library,
                missing);
        dlclose(handle);
        return false;
    }
    g_lib = lib;
    g_loaded_from = g_tls_library;
    return true;
}

bool tls_lib_loaded()
{
    return !g_loaded_from.empty();
}

const tls_library &tls_lib()
{
    return g_lib;
}
