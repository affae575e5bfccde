/*
 * Publishes programs into a folder that serves as a download site, with the names the updater's
 * own aggiorna functions give. A signature covers platform, version and program together, so
 * changing one of them afterwards makes it stale. The keys come from hex fixtures, and the program
 * bytes start with the header of the running test.
 */
#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "azkbbs/aggiorna.hpp"
#include "support/support.hpp"

namespace azk::test {

namespace {

std::string key_file(const std::string& name) {
    std::string hex = read_file(fixtures_dir() / "aggiorna" / name), raw;
    // Stops at the first character that is not a hex digit, such as the final newline, and drops
    // an odd last digit.
    for (size_t i = 0; i + 1 < hex.size() && std::isxdigit(static_cast<unsigned char>(hex[i])); i += 2)
        raw += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return raw;
}

}  // namespace

std::string chiave_di_prova() { return key_file("prova.pub"); }

std::string firma_di_prova(std::string_view text) {
    const std::string seed = key_file("prova.key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1)
        throw std::runtime_error("cannot sign with the test key");
    return std::string(reinterpret_cast<char*>(sig), len);
}

void pubblica(const std::filesystem::path& dir, const std::string& p, const std::string& version,
              const std::string& program, bool signed_) {
    write_file(dir / aggiorna::nome_file(p), program);
    write_file(dir / aggiorna::nome_versione(p), version + "\n");
    // Removed first, so publishing unsigned cannot leave the signature of an earlier call behind.
    std::filesystem::remove(dir / aggiorna::nome_firma(p));
    if (signed_) write_file(dir / aggiorna::nome_firma(p), firma_di_prova(aggiorna::testo_firmato(p, version, program)));
}

std::string programma_di_prova(size_t size, char fill) {
    std::string p(64, '\0');
    std::ifstream exe("/proc/self/exe", std::ios::binary);
    // The first 64 bytes are the whole ELF64 header, so the file names the processor the test runs
    // on.
    if (!exe.read(p.data(), static_cast<std::streamsize>(p.size()))) throw std::runtime_error("/proc/self/exe unreadable");
    // Everything past the header is filler; a size under 64 would cut the header.
    p.resize(size, fill);
    return p;
}

}  // namespace azk::test
