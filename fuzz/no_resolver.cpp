// Linked into every target that can reach name resolution: the fuzzer must never send a
// DNS query, so this getaddrinfo, which the executable's own calls bind to ahead of the C
// library's, answers only numeric requests (through the library with AI_NUMERICHOST forced,
// which never consults a resolver) and reports every name as unknown.
#include <dlfcn.h>
#include <netdb.h>

#include <atomic>

namespace {

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo libraryGetAddrInfo() {
    static const auto real = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

}  // namespace

// How many names were refused; a target may check that a name took this path.
std::atomic<unsigned long> wgnodeFuzzRefusedLookups{0};

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    addrinfo numeric{};
    if (hints) numeric = *hints;
    numeric.ai_flags |= AI_NUMERICHOST;
    int rc = libraryGetAddrInfo()(node, service, &numeric, res);
    if (rc == EAI_NONAME && node) ++wgnodeFuzzRefusedLookups;
    return rc;
}
