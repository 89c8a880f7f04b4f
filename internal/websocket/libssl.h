// OpenSSL, loaded when the first wss:// dial needs it. Merely mapping libssl and libcrypto
// costs an agent some 1.7 MB resident for good, and most agents speak plain ws:// all their
// life; so the executable does not link them, and the TLS layer calls them through this one
// table, filled from libssl.so.3 (which brings libcrypto.so.3) once per process and never
// unloaded. The headers are still OpenSSL's: the types, constants and the macros, which the
// TLS layer writes out as the exported functions they stand for.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "internal/result/result.h"

namespace wgnode::websocket {

#define LIBSSL_FUNCTIONS(X)                                                                   \
    X(ASN1_STRING_get0_data) X(ASN1_STRING_length) X(ASN1_TIME_to_tm) X(BIO_clear_flags)             \
    X(BIO_get_data) X(BIO_get_new_index) X(BIO_meth_new) X(BIO_meth_set_ctrl) X(BIO_meth_set_read)   \
    X(BIO_meth_set_write) X(BIO_new) X(BIO_set_data) X(BIO_set_flags) X(BIO_set_init)                \
    X(CRYPTO_get_ex_new_index) X(ERR_clear_error) X(ERR_peek_last_error) X(ERR_reason_error_string) \
    X(GENERAL_NAMES_free) X(OPENSSL_sk_num) X(OPENSSL_sk_value) X(SSL_CTX_ctrl) X(SSL_CTX_free)      \
    X(SSL_CTX_new) X(SSL_CTX_set_default_verify_paths) X(SSL_CTX_set_options)                        \
    X(SSL_CTX_set_verify) X(SSL_connect) X(SSL_ctrl) X(SSL_free) X(SSL_get0_param)                   \
    X(SSL_get_error) X(SSL_get_ex_data) X(SSL_get_ex_data_X509_STORE_CTX_idx) X(SSL_new)             \
    X(SSL_read_ex) X(SSL_set1_host) X(SSL_set_bio) X(SSL_set_hostflags) X(SSL_set_ex_data) X(SSL_shutdown)                \
    X(SSL_write_ex) X(TLS_client_method) X(X509_NAME_get_text_by_NID) X(X509_STORE_CTX_get_current_cert) \
    X(X509_STORE_CTX_get_error) X(X509_STORE_CTX_get_ex_data) X(X509_VERIFY_PARAM_set1_ip_asc)       \
    X(X509_free) X(X509_get0_notAfter) X(X509_get0_notBefore) X(X509_get_ext_d2i)                    \
    X(X509_get_subject_name) X(X509_up_ref) X(X509_verify_cert_error_string)                     \
    X(BIO_free) X(BIO_new_mem_buf) X(OPENSSL_sk_pop_free) X(PEM_X509_INFO_read_bio) X(X509_INFO_free)

// The functions the TLS layer calls, each under its own name and with its own type.
struct OpenSsl {
#define LIBSSL_MEMBER(name) decltype(&::name) name = nullptr;
    LIBSSL_FUNCTIONS(LIBSSL_MEMBER)
#undef LIBSSL_MEMBER
};

// The library's file name, as the dynamic loader looks it up.
inline constexpr const char* kLibSsl = "libssl.so.3";

// Loads the library and resolves every function, or says why it cannot: "tls: cannot load
// libssl.so.3: <the loader's reason>". Safe from any thread; once it has succeeded it returns
// the same table at once. A failure is not kept: the next dial tries again (the library may
// have been installed in between).
Result<const OpenSsl*> loadOpenSsl();

// The table that loadOpenSsl() filled: only for code that runs after it has succeeded (every
// session, BIO and callback exists only then).
const OpenSsl& openSsl();

}  // namespace wgnode::websocket
