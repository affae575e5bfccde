/*
 * Loads the crypto library at run time and hands out its functions through one shared table.
 * `libcrypto` takes the mutex and calls `carica` only while `caricata` is false; `carica` resolves
 * the names into a local table and publishes it after the last check.
 */
#include "azkbbs/libcrypto.hpp"

#include <mutex>
#include <stdexcept>
#include <string>

#include <openssl/opensslv.h>

#include "azkbbs/shared_library.hpp"

namespace azk {

namespace {

// Two macros are needed so that the version macro expands before `#` quotes it: major 3 gives
// "libcrypto.so.3".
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
    SharedLibrary lib(LIBRARY);
    if (!lib.handle) throw std::runtime_error(lib.error);
    LibCrypto f{};
    lib.take(f.pkey_new_raw_public_key, "EVP_PKEY_new_raw_public_key");
    lib.take(f.pkey_free, "EVP_PKEY_free");
    lib.take(f.md_ctx_new, "EVP_MD_CTX_new");
    lib.take(f.md_ctx_free, "EVP_MD_CTX_free");
    lib.take(f.digest_verify_init, "EVP_DigestVerifyInit");
    lib.take(f.digest_verify, "EVP_DigestVerify");
    lib.take(f.bio_new_file, "BIO_new_file");
    lib.take(f.bio_free, "BIO_free");
    lib.take(f.pem_x509_info_read_bio, "PEM_X509_INFO_read_bio");
    lib.take(f.x509_info_free, "X509_INFO_free");
    lib.take(f.stack_num, "OPENSSL_sk_num");
    lib.take(f.stack_value, "OPENSSL_sk_value");
    lib.take(f.stack_pop_free, "OPENSSL_sk_pop_free");
    lib.take(f.err_clear_error, "ERR_clear_error");
    // The library stays mapped whatever happens here: it marks itself as never to be unloaded.
    if (!lib.error.empty()) throw std::runtime_error(lib.error);
    // Reached only with no error recorded, so a failed load leaves `caricata` false and the next
    // call starts over.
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
