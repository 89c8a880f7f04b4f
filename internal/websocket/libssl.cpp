#include "internal/websocket/libssl.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>
#include <string>

namespace wgnode::websocket {

namespace {

std::mutex loadMu;
std::atomic<bool> loaded{false};
OpenSsl table;  // written once under loadMu before `loaded`, read-only after

Error loadError(const char* why) {
    return Error{std::string("tls: cannot load ") + kLibSsl + ": " + (why ? why : "unknown error")};
}

}  // namespace

Result<const OpenSsl*> loadOpenSsl() {
    if (loaded.load(std::memory_order_acquire)) return &table;
    std::lock_guard lock(loadMu);
    if (loaded.load(std::memory_order_relaxed)) return &table;

    // RTLD_LOCAL: nothing else in the process binds to OpenSSL's names by accident. The
    // handle is never closed: sessions, the BIO method and OpenSSL's own exit handlers live
    // in the library for the rest of the process.
    dlerror();
    void* handle = dlopen(kLibSsl, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::unexpected(loadError(dlerror()));
    OpenSsl resolved;
    // dlsym on libssl's handle searches libcrypto too, which libssl depends on.
#define LIBSSL_RESOLVE(name)                                          \
    if (void* sym = dlsym(handle, #name)) {                                   \
        resolved.name = reinterpret_cast<decltype(resolved.name)>(sym);       \
    } else {                                                                  \
        return std::unexpected(loadError(dlerror()));                         \
    }
    LIBSSL_FUNCTIONS(LIBSSL_RESOLVE)
#undef LIBSSL_RESOLVE
    table = resolved;
    loaded.store(true, std::memory_order_release);
    return &table;
}

const OpenSsl& openSsl() { return table; }

}  // namespace wgnode::websocket
