#pragma once
// The TLS library (libssl, and libcrypto through it), loaded on the first https fetch rather
// than at start-up: linked in, its relocations and data would be private pages of a daemon
// that idles for days and seldom fetches over TLS. Every function the fetch calls is a member
// of one table whose types come from the library's own headers, so a mismatch does not
// compile. The library's "functions" that are macros are the table's helpers below, which call
// what the macros expand to (SSL_CTX_ctrl, SSL_ctrl, ...).
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#define TLS_LIB_FUNCTIONS(F)                                                                       \
    F(TLS_client_method)                                                                           \
    F(SSL_CTX_new)                                                                                 \
    F(SSL_CTX_free)                                                                                \
    F(SSL_CTX_ctrl)                                                                                \
    F(SSL_CTX_set_verify)                                                                          \
    F(SSL_CTX_load_verify_locations)                                                               \
    F(SSL_new)                                                                                     \
    F(SSL_free)                                                                                    \
    F(SSL_ctrl)                                                                                    \
    F(SSL_get0_param)                                                                              \
    F(SSL_set1_host)                                                                               \
    F(SSL_set_fd)                                                                                  \
    F(SSL_connect)                                                                                 \
    F(SSL_read)                                                                                    \
    F(SSL_write)                                                                                   \
    F(SSL_get_error)                                                                               \
    F(SSL_get_verify_result)                                                                       \
    F(SSL_get_version)                                                                             \
    F(SSL_get_current_cipher)                                                                      \
    F(SSL_CIPHER_get_name)                                                                         \
    F(X509_VERIFY_PARAM_set1_ip_asc)                                                               \
    F(X509_VERIFY_PARAM_set_hostflags)                                                             \
    F(X509_verify_cert_error_string)                                                               \
    F(ERR_peek_error)                                                                              \
    F(ERR_reason_error_string)                                                                     \
    F(ERR_clear_error)                                                                             \
    F(SSL_CTX_get_cert_store)                                                                      \
    F(SSL_CTX_get_security_level)                                                                  \
    F(SSL_CTX_set_security_level)                                                                  \
    F(X509_STORE_add_cert)                                                                         \
    F(X509_free)                                                                                   \
    F(BIO_new_mem_buf)                                                                             \
    F(BIO_free)                                                                                    \
    F(PEM_read_bio_X509)

struct tls_library {
#define TLS_LIB_MEMBER(name) decltype(&::name) name = nullptr;
    TLS_LIB_FUNCTIONS(TLS_LIB_MEMBER)
#undef TLS_LIB_MEMBER

    // What the library's macros of the same names expand to.
    long ctx_set_min_proto_version(SSL_CTX *ctx, int version) const
    {
        return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, version, nullptr);
    }
    long ctx_set_read_ahead(SSL_CTX *ctx, int yes) const
    {
        return SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, yes, nullptr);
    }
    long set_tlsext_host_name(SSL *ssl, const char *host) const
    {
        void *name = const_cast<char *>(host);
        return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
    }
    const char *get_cipher_name(const SSL *ssl) const
    {
        return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl));
    }
};

// The file name the library is loaded by: the one the build found (TARNEL_TLS_LIBRARY). A test
// may point it elsewhere; the next load then uses the new name.
extern const char *g_tls_library;

// Loads the library unless it is loaded already: true when every function is there. A failure
// is logged on every call (each https fetch) and leaves the library unloaded.
bool tls_lib_load();
// True once tls_lib_load() succeeded; never loads.
bool tls_lib_loaded();
// The library's functions: only after tls_lib_load() returned true.
const tls_library &tls_lib();
