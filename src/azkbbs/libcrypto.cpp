#include "azkbbs/libcrypto.hpp"

#include <dlfcn.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <openssl/opensslv.h>

namespace azk {

namespace {

#define AZK_TESTO(x) #x
#define AZK_SONAME(major) "libcrypto.so." AZK_TESTO(major)
// The soname of the library whose headers the program was built with.
constexpr const char* LIBRARY = AZK_SONAME(OPENSSL_VERSION_MAJOR);
#undef AZK_SONAME
#undef AZK_TESTO

std::mutex lock;
LibCrypto funzioni{};
bool caricata = false;

void carica() {
    void* lib = dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        throw std::runtime_error(std::string(LIBRARY) + ": " + (why ? why : "cannot be loaded"));
    }
    LibCrypto f{};
    std::string missing;
    auto take = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
        if (!fn && missing.empty()) missing = name;
    };
    take(f.pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key");
    take(f.pkey_free, "EVP_PKEY_free");
    take(f.md_ctx_new, "EVP_MD_CTX_new");
    take(f.md_ctx_free, "EVP_MD_CTX_free");
    take(f.digest_verify_init, "EVP_DigestVerifyInit");
    take(f.digest_verify, "EVP_DigestVerify");
    take(f.bio_new_file, "BIO_new_file");
    take(f.bio_free, "BIO_free");
    take(f.pem_x509_info_read_bio, "PEM_X509_INFO_read_bio");
    take(f.x509_info_free, "X509_INFO_free");
    take(f.stack_num, "OPENSSL_sk_num");
    take(f.stack_value, "OPENSSL_sk_value");
    take(f.stack_pop_free, "OPENSSL_sk_pop_free");
    take(f.err_clear_error, "ERR_clear_error");
    // The library stays mapped whatever happens here: it marks itself as never to be unloaded.
    if (!missing.empty()) throw std::runtime_error(std::string(LIBRARY) + ": no " + missing);
    funzioni = f;
    caricata = true;
}

}  // namespace

const LibCrypto& libcrypto() {
    std::lock_guard<std::mutex> l(lock);
    if (!caricata) carica();
    return funzioni;
}

}  // namespace azk
