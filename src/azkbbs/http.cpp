#include "azkbbs/http.hpp"

#include <dlfcn.h>
#include <sys/mman.h>

#include <cctype>
#include <cstdint>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "azkbbs/common.hpp"
#include "azkbbs/libcrypto.hpp"
#include "azkbbs/shared_library.hpp"

namespace azk {

namespace {

constexpr const char* CA_BUNDLE = "cacert.pem";
constexpr long MAX_REDIRECTS = 5;

// Whether the file reads as PEM with at least one certificate and nothing broken in it, which is
// what libcurl's loader will demand of it later. Without the crypto library (which libcurl's TLS
// loads anyway) the bundle is not taken and the system's store serves.
bool loads_as_certificates(const std::string& path) {
    const LibCrypto* c = nullptr;
    try {
        c = &libcrypto();
    } catch (const std::runtime_error&) {
        return false;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(c->bio_new_file(path.c_str(), "r"), c->bio_free);
    bool ok = false;
    if (bio) {
        STACK_OF(X509_INFO)* infos = c->pem_x509_info_read_bio(bio.get(), nullptr, nullptr, nullptr);
        if (infos) {
            // The library's stack macros call it directly; the same through the loaded functions.
            auto* stack = reinterpret_cast<OPENSSL_STACK*>(infos);
            for (int i = 0; i < c->stack_num(stack); ++i)
                ok = ok || static_cast<const X509_INFO*>(c->stack_value(stack, i))->x509;
            c->stack_pop_free(stack, reinterpret_cast<OPENSSL_sk_freefunc>(c->x509_info_free));
        }
    }
    // The failure stays in this thread's OpenSSL error queue, where a later TLS call would find it.
    c->err_clear_error();
    return ok;
}

// libcurl and the chain it brings (its TLS, Kerberos, LDAP, SSH and HTTP/2 libraries, several of
// which set themselves up as soon as they are mapped, about 4 MiB resident) are loaded for a
// request, not at the start. A station that fetches seldom (the update check every six hours, a
// bulletin now and then) lets them go again after each request; one that fetches often (a node
// polling, the console watching a remote station) keeps them: they stay loaded once a request
// comes within LINGER of the one before. The few functions used are taken from the library here.
struct Curl {
    decltype(&curl_global_init) global_init;
    decltype(&curl_global_cleanup) global_cleanup;
    decltype(&curl_easy_strerror) easy_strerror;
    decltype(&curl_easy_init) easy_init;
    decltype(&curl_easy_cleanup) easy_cleanup;
    decltype(&curl_easy_setopt) easy_setopt;
    decltype(&curl_easy_perform) easy_perform;
    decltype(&curl_easy_getinfo) easy_getinfo;
    decltype(&curl_slist_append) slist_append;
    decltype(&curl_slist_free_all) slist_free_all;
    void* lib = nullptr;
    std::set<std::string> mapped_before;  // the files the process had mapped before the library came
};

// The files the process has mapped now.
std::set<std::string> mapped_files() {
    std::set<std::string> files;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find('/');
        if (at != std::string::npos) files.insert(line.substr(at));
    }
    return files;
}

// Some libraries of libcurl's chain (OpenSSL's two, p11-kit) mark themselves as never to be
// unloaded: they stay mapped after the chain is let go, with the pages their set-up touched,
// about 4 MiB a station would hold for the six hours to the next update check. The pages of theirs
// that were never written (code and constant data, left in the kernel's page cache) are dropped
// from the process; they are read back from the cache if ever used again. A mapping that holds a
// written page (relocated data) is left whole: dropping it would undo the writes.
// Called under the lock of the library's loading, right after it was let go; `leftovers` gathers
// the files that stayed after the library went, the first time and every time after.
void drop_leftover_pages(const std::set<std::string>& mapped_before, std::set<std::string>& leftovers) {
    for (const std::string& f : mapped_files())
        if (!mapped_before.count(f)) leftovers.insert(f);
    if (leftovers.empty()) return;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    uintptr_t from = 0, to = 0;
    bool candidate = false;
    long long anonymous = -1, swap = -1;
    auto decide = [&] {
        if (candidate && anonymous == 0 && swap == 0)
            ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
        candidate = false;
        anonymous = swap = -1;
    };
    while (std::getline(smaps, line)) {
        if (line.empty()) continue;
        if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
            decide();
            std::istringstream head(line);
            std::string range, perms;
            head >> range >> perms;
            const size_t dash = range.find('-');
            from = std::stoull(range.substr(0, dash), nullptr, 16);
            to = std::stoull(range.substr(dash + 1), nullptr, 16);
            const size_t at = line.find('/');
            // Private, never writable, of a file that came with the library.
            candidate = perms.size() == 4 && perms[1] != 'w' && perms[3] == 'p' && at != std::string::npos &&
                        leftovers.count(line.substr(at));
        } else if (line.rfind("Anonymous:", 0) == 0) {
            anonymous = std::stoll(line.substr(10));
        } else if (line.rfind("Swap:", 0) == 0) {
            swap = std::stoll(line.substr(5));
        }
    }
    decide();
}

constexpr const char* CURL_LIBRARY = "libcurl.so.4";
constexpr auto LINGER = std::chrono::minutes(5);

// Loads and sets up the library; throws HttpError when it cannot.
Curl load_curl(std::set<std::string>& leftovers) {
    Curl c{};
    c.mapped_before = mapped_files();
    SharedLibrary lib(CURL_LIBRARY);
    if (!lib.handle) throw HttpError(0, lib.error);
    c.lib = lib.handle;
    lib.take(c.global_init, "curl_global_init");
    lib.take(c.global_cleanup, "curl_global_cleanup");
    lib.take(c.easy_strerror, "curl_easy_strerror");
    lib.take(c.easy_init, "curl_easy_init");
    lib.take(c.easy_cleanup, "curl_easy_cleanup");
    lib.take(c.easy_setopt, "curl_easy_setopt");
    lib.take(c.easy_perform, "curl_easy_perform");
    lib.take(c.easy_getinfo, "curl_easy_getinfo");
    lib.take(c.slist_append, "curl_slist_append");
    lib.take(c.slist_free_all, "curl_slist_free_all");
    std::string error = lib.error;
    if (error.empty()) {
        if (CURLcode init = c.global_init(CURL_GLOBAL_DEFAULT); init != CURLE_OK) error = c.easy_strerror(init);
    }
    if (!error.empty()) {
        dlclose(c.lib);
        drop_leftover_pages(c.mapped_before, leftovers);
        throw HttpError(0, error);
    }
    return c;
}

// What the requests of the whole process share of the library, under `lock`.
struct CurlShared {
    std::mutex lock;
    std::optional<Curl> loaded;
    int users = 0;
    std::optional<std::chrono::steady_clock::time_point> ended;
    bool keep = false;
    std::set<std::string> leftovers;
};

// The library while requests use it. Loading and letting go happen under the lock with no request
// in flight, which is what libcurl's global set-up and clean-up demand.
class CurlInUso {
public:
    CurlInUso() {
        std::lock_guard<std::mutex> l(s_.lock);
        if (!s_.loaded) s_.loaded = load_curl(s_.leftovers);
        ++s_.users;
        // Requests that come close together keep the library for good.
        if (s_.ended && std::chrono::steady_clock::now() - *s_.ended < LINGER) s_.keep = true;
        lib_ = &*s_.loaded;
    }
    ~CurlInUso() {
        std::lock_guard<std::mutex> l(s_.lock);
        s_.ended = std::chrono::steady_clock::now();
        if (--s_.users > 0 || s_.keep) return;
        s_.loaded->global_cleanup();
        dlclose(s_.loaded->lib);
        drop_leftover_pages(s_.loaded->mapped_before, s_.leftovers);
        s_.loaded.reset();
    }
    CurlInUso(const CurlInUso&) = delete;
    CurlInUso& operator=(const CurlInUso&) = delete;
    const Curl& operator*() const { return *lib_; }
    const Curl* operator->() const { return lib_; }

private:
    // Never destroyed: a request on a thread of its own (the console's update check) may end while
    // the process is already running its static destructors on the way out.
    static inline CurlShared& s_ = *new CurlShared;
    const Curl* lib_ = nullptr;
};

template <class T>
void set(const Curl& lib, CURL* h, CURLoption option, T value) {
    if (CURLcode c = lib.easy_setopt(h, option, value); c != CURLE_OK) throw HttpError(0, lib.easy_strerror(c));
}

struct Sink {
    std::string body;
    size_t max;
    const Richiesta* request;
    const Curl* lib;
    CURL* handle;
    size_t received = 0;
    bool too_large = false;
    std::exception_ptr failed{};  // thrown by the receiver; must not cross libcurl's C frames
};

size_t collect(char* data, size_t size, size_t n, void* user) {
    auto& sink = *static_cast<Sink*>(user);
    const size_t len = size * n;
    if (len > sink.max - sink.received) {
        sink.too_large = true;
        return 0;  // makes libcurl abort the transfer
    }
    sink.received += len;
    if (!sink.request->ricevi) {
        sink.body.append(data, len);
        return len;
    }
    try {
        curl_off_t announced = -1;
        if (sink.lib->easy_getinfo(sink.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) != CURLE_OK) announced = -1;
        sink.request->ricevi(std::string_view(data, len), static_cast<long long>(announced));
    } catch (...) {
        sink.failed = std::current_exception();
        return 0;
    }
    return len;
}

int check_cancel(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
}

// One header line for libcurl, which drops a header written "Name:" with nothing after it; an
// empty value is sent as such only when written "Name;".
std::string header_line(const std::string& name, const std::string& value) {
    if ((name + value).find_first_of("\r\n") != std::string::npos)
        throw std::invalid_argument("HTTP header with a line break: " + name);
    return value.empty() ? name + ";" : name + ": " + value;
}

}  // namespace

HttpError::HttpError(int status, const std::string& what, std::string body)
    : std::runtime_error(what), status(status), body(std::move(body)) {}

TlsContext tls_context_for(const std::string& folder) {
    const std::string path = (std::filesystem::path(folder) / CA_BUNDLE).string();
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && loads_as_certificates(path)) return {path};
    return {};
}

const TlsContext& contesto_ssl() {
    // Never destroyed, like the library's state: a request may outlive the static destructors.
    static const TlsContext& context = *new TlsContext(tls_context_for(cartella_programma()));
    return context;
}

Risposta richiesta(const Richiesta& r) { return richiesta(r, contesto_ssl()); }

Risposta richiesta(const Richiesta& r, const TlsContext& tls) {
    const CurlInUso in_uso;
    const Curl& lib = *in_uso;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(lib.easy_init(), lib.easy_cleanup);
    if (!easy) throw HttpError(0, "curl_easy_init failed");
    CURL* h = easy.get();
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, lib.slist_free_all);
    for (const auto& [name, value] : r.headers) {
        curl_slist* more = lib.slist_append(headers.get(), header_line(name, value).c_str());
        if (!more) throw std::bad_alloc();
        headers.release();
        headers.reset(more);
    }
    Sink sink{.body = {}, .max = r.max_body, .request = &r, .lib = &lib, .handle = h};
    char error[CURL_ERROR_SIZE] = "";

    set(lib, h, CURLOPT_URL, r.url.c_str());
    set(lib, h, CURLOPT_NOSIGNAL, 1L);  // many threads make requests; no SIGALRM for timeouts
    set(lib, h, CURLOPT_PROTOCOLS_STR, "http,https");
    set(lib, h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(lib, h, CURLOPT_FOLLOWLOCATION, 1L);
    set(lib, h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    set(lib, h, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout * 1000));
    if (r.silenzio > 0) {
        set(lib, h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(lib, h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(r.silenzio));
    }
    set(lib, h, CURLOPT_SSL_VERIFYPEER, 1L);
    set(lib, h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (tls.ca_file) set(lib, h, CURLOPT_CAINFO, tls.ca_file->c_str());
    const std::string agent = std::string("AZK-BBS/") + VERSION;
    set(lib, h, CURLOPT_USERAGENT, agent.c_str());
    set(lib, h, CURLOPT_HTTPHEADER, headers.get());
    if (r.body) {
        set(lib, h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        set(lib, h, CURLOPT_POSTFIELDS, r.body->data());
    }
    set(lib, h, CURLOPT_WRITEFUNCTION, collect);
    set(lib, h, CURLOPT_WRITEDATA, &sink);
    set(lib, h, CURLOPT_ERRORBUFFER, error);
    if (r.annulla) {
        set(lib, h, CURLOPT_XFERINFOFUNCTION, check_cancel);
        set(lib, h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(r.annulla));
        set(lib, h, CURLOPT_NOPROGRESS, 0L);
    }

    if (CURLcode c = lib.easy_perform(h); c != CURLE_OK) {
        if (sink.failed) std::rethrow_exception(sink.failed);
        if (sink.too_large) throw HttpError(0, "answer larger than " + std::to_string(r.max_body) + " bytes");
        if (c == CURLE_ABORTED_BY_CALLBACK) throw HttpError(0, "request cancelled");
        throw HttpError(0, error[0] ? error : lib.easy_strerror(c));
    }
    long status = 0;
    lib.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) throw HttpError(static_cast<int>(status), "HTTP " + std::to_string(status), std::move(sink.body));
    return {static_cast<int>(status), std::move(sink.body)};
}

nlohmann::json http_json(const Richiesta& r) {
    // The parser itself refuses any byte that is not well-formed UTF-8.
    return nlohmann::json::parse(richiesta(r).body);
}

nlohmann::json http_json(const std::string& url, double timeout, const Headers& headers) {
    return http_json({.url = url, .headers = headers, .timeout = timeout});
}

std::string http_text(const Richiesta& r) { return utf8_repaired(richiesta(r).body); }

std::string http_text(const std::string& url, double timeout, const Headers& headers) {
    return http_text({.url = url, .headers = headers, .timeout = timeout});
}

std::string con_query(const std::string& url, const Query& q) {
    // Every byte but the unreserved letters, digits and "-._~" as %XX, as libcurl escapes; done
    // here so that building an address does not load the library.
    auto escape = [](const std::string& text) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        std::string e;
        for (unsigned char c : text) {
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
            if (letter || c == '-' || c == '.' || c == '_' || c == '~') {
                e += static_cast<char>(c);
            } else {
                e += '%';
                e += HEX[c >> 4];
                e += HEX[c & 15];
            }
        }
        return e;
    };
    std::string out = url;
    for (size_t i = 0; i < q.size(); ++i) out += (i ? "&" : "?") + escape(q[i].first) + "=" + escape(q[i].second);
    return out;
}

nlohmann::json post_json(const std::string& url, const nlohmann::json& body, const Headers& headers, double timeout) {
    Headers all = headers;
    all.emplace_back("Content-Type", "application/json");
    return leggi_json(richiesta({.url = url, .headers = all, .body = body.dump(), .timeout = timeout}).body);
}

nlohmann::json leggi_json(std::string_view body) {
    if (body.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(utf8_repaired(body));
}

}  // namespace azk
