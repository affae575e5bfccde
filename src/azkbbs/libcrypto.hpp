// The crypto library (OpenSSL's libcrypto), loaded on the first call that needs it: the update's
// signature check and the look at a CA bundle before a download. Mapping the library and
// setting it up costs an idle station over 3 MiB of memory, for work done every six hours at most,
// so the program does not link it. Once loaded it stays (the library cannot be unloaded).
//
// Threads: any; the first call loads the library, concurrent first calls wait for it.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/stack.h>
#include <openssl/x509.h>

namespace azk {

// The few functions the station uses, taken from the library by name.
struct LibCrypto {
    decltype(&EVP_PKEY_new_raw_public_key) pkey_new_raw_public_key;
    decltype(&EVP_PKEY_free) pkey_free;
    decltype(&EVP_MD_CTX_new) md_ctx_new;
    decltype(&EVP_MD_CTX_free) md_ctx_free;
    decltype(&EVP_DigestVerifyInit) digest_verify_init;
    decltype(&EVP_DigestVerify) digest_verify;
    decltype(&BIO_new_file) bio_new_file;
    decltype(&BIO_free) bio_free;
    decltype(&PEM_X509_INFO_read_bio) pem_x509_info_read_bio;
    decltype(&X509_INFO_free) x509_info_free;
    decltype(&OPENSSL_sk_num) stack_num;
    decltype(&OPENSSL_sk_value) stack_value;
    decltype(&OPENSSL_sk_pop_free) stack_pop_free;
    decltype(&ERR_clear_error) err_clear_error;
};

// The library's functions; throws std::runtime_error naming the library and what is missing when
// it cannot be loaded (each call tries again).
const LibCrypto& libcrypto();

}  // namespace azk
