#include "azkbbs/http.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <functional>
#include <chrono>
#include <memory>
#include <thread>

#include "azkbbs/common.hpp"
#include "support/support.hpp"

using namespace azk;
using azk::test::TempDir;
using nlohmann::json;

namespace {

struct TestCert {
    std::string cert;  // PEM
    std::string key;   // PEM
};

// A throw-away self-signed certificate for the name "localhost" only.
TestCert make_cert() {
    // The OpenSSL free functions act as deleters, so key and certificate are released when the
    // function returns.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
    // The version field counts from zero: 2 means X.509 v3, the version that allows the extension
    // added below.
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
    // Validity runs from one hour ago to one day ahead; a start in the past keeps the certificate
    // from being "not yet valid" when it is used at once.
    X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Issuer and subject are the same name and the certificate's own key signs it, which is what
    // lets it serve as its own trust anchor.
    X509_set_issuer_name(x.get(), name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "DNS:localhost");
    X509_add_ext(x.get(), san, -1);
    // X509_add_ext stores a copy, so this one still has to be freed here.
    X509_EXTENSION_free(san);
    // The signature covers every field set above, so signing comes last; a change after it would
    // make the certificate invalid.
    X509_sign(x.get(), key.get(), EVP_sha256());

    auto pem = [](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        write(bio.get());
        char* data = nullptr;
        // The pointer leads into the BIO's own memory, so the bytes are copied into a string
        // before the BIO is freed.
        long len = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(len));
    };
    return {pem([&](BIO* b) { PEM_write_bio_X509(b, x.get()); }),
            pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr); })};
}

// A server on 127.0.0.1 with the routes the tests ask for, stopped when the object goes.
class Loopback {
public:
    // Takes ownership of the server, which may be an SSLServer. All routes are registered before
    // the listening thread starts, so no request can arrive while they are being added.
    explicit Loopback(std::unique_ptr<httplib::Server> server = std::make_unique<httplib::Server>())
        : srv_(std::move(server)) {
        srv_->Get("/json", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"a\": 1, \"s\": \"caff\xC3\xA8\"}", "application/json");
        });
        srv_->Get("/bytes", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_param_value("b"), "text/plain");
        });
        // Echoes what arrived, so a test can see the headers the client sent.
        auto echo = [](const httplib::Request& req, httplib::Response& res) {
            json seen = {{"method", req.method}, {"body", req.body}};
            // Only headers that arrived become keys, so a missing key in the reply tells a test
            // that the header was not seen.
            for (const char* h : {"User-Agent", "Content-Type", "X-BBS-Token"})
                if (req.has_header(h)) seen[h] = req.get_header_value(h);
            res.set_content(seen.dump(), "application/json");
        };
        srv_->Get("/echo", echo);
        srv_->Post("/echo", echo);
        srv_->Post("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        srv_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"detail\": \"no such thing\"}", "application/json");
        });
        srv_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            // Waits at most 50 times 100 ms, five seconds in all; the destructor sets released_ to
            // cut this short, so a test that gave up early is not held back.
            for (int i = 0; i < 50 && !released_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            res.set_content("late", "text/plain");
        });
        srv_->Get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100, 'x'), "text/plain");
        });
        srv_->Get("/big-chunked", [](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
                // Ten pieces of 10 bytes make the same 100 bytes as /big, but without a
                // Content-Length, so the client can only notice the cap by counting what it
                // receives.
                for (int i = 0; i < 10; ++i) sink.write("0123456789", 10);
                sink.done();
                return true;
            });
        });
        srv_->Get("/to-json", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/json"); });
        srv_->Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file:///etc/hostname");
        });
        // Binding happens here, before the thread starts, so the port is known by the time url()
        // is called.
        port_ = srv_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { srv_->listen_after_bind(); });
        // stop() is lost on a server whose loop has not begun yet.
        for (int i = 0; i < 500 && !srv_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~Loopback() {
        // The order matters: the flag frees a waiting /slow handler, stop() ends the listening
        // loop, and join() then returns. Destroying a thread that was not joined would end the
        // program.
        released_ = true;
        srv_->stop();
        thread_.join();
    }
    std::string url(const std::string& path, const std::string& scheme = "http", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(port_) + path;
    }

private:
    std::unique_ptr<httplib::Server> srv_;
    int port_ = 0;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// The head of one request as it arrived on a bare socket, for what the HTTP server library hides
// (it drops headers with an empty value).
std::string raw_request_head(const std::function<void(const std::string& url)>& client) {
    // The port in the address stays zero, so the kernel picks one and getsockname reads it back.
    // The socket listens before the client runs, so a connection made before accept() waits in the
    // queue.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 1), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    std::string head;
    std::thread server([&] {
        pollfd p{fd, POLLIN, 0};
        // If no client connects within five seconds the thread ends with an empty head, so the
        // join below cannot hang.
        if (::poll(&p, 1, 5000) != 1) return;
        int c = ::accept(fd, nullptr, nullptr);
        char buf[4096];
        // A head may come in several pieces, so reading goes on until the blank line; 64 KiB, five
        // seconds of silence or a closed connection also end it.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 5000) != 1) break;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            head.append(buf, static_cast<size_t>(n));
        }
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        ::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
        ::close(c);
    });
    // An exception from the client is kept until the thread is joined and the socket closed;
    // letting it out earlier would destroy a running thread and end the program.
    std::exception_ptr failed;
    try {
        client("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
    } catch (...) {
        failed = std::current_exception();
    }
    server.join();
    ::close(fd);
    if (failed) std::rethrow_exception(failed);
    return head;
}

}  // namespace

TEST(Http, GetAndPostJsonCarryTheCallersHeaders) {
    Loopback web;
    EXPECT_EQ(http_json(web.url("/json")), json({{"a", 1}, {"s", "caff\xC3\xA8"}}));
    // A redirect within http is followed, so both addresses give the same JSON.
    EXPECT_EQ(http_json(web.url("/to-json")), http_json(web.url("/json")));

    json seen = post_json(web.url("/echo"), {{"call", "QX0ABC"}},
                          {{"X-BBS-Token", "t0k"}, {"User-Agent", "azk-bbs/1.0"}});
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_EQ(json::parse(seen["body"].get<std::string>()), json({{"call", "QX0ABC"}}));
    EXPECT_EQ(seen["Content-Type"], "application/json");
    EXPECT_EQ(seen["X-BBS-Token"], "t0k");
    EXPECT_EQ(seen["User-Agent"], "azk-bbs/1.0");

    // Without a User-Agent of the caller's the program's own goes.
    seen = json::parse(richiesta({.url = web.url("/echo")}).body);
    EXPECT_EQ(seen["method"], "GET");
    EXPECT_EQ(seen["User-Agent"], std::string("AZK-BBS/") + VERSION);
    EXPECT_FALSE(seen.contains("Content-Type"));
    // An empty token is still sent.
    std::string head = raw_request_head([](const std::string& url) {
        richiesta({.url = url, .headers = {{"X-BBS-Token", ""}}});
    });
    EXPECT_NE(head.find("\r\nX-BBS-Token:\r\n"), std::string::npos) << head;

    // A 200 with no body at all counts as an empty object, not as a parse error.
    EXPECT_EQ(post_json(web.url("/empty"), json::object()), json::object());
    // The line break would turn one value into a second header, X-Other. This is reported as a bad
    // argument, not as an HttpError.
    EXPECT_THROW(richiesta({.url = web.url("/echo"), .headers = {{"X-BBS-Token", "a\r\nX-Other: b"}}}), std::invalid_argument);
}

TEST(Http, FailuresCarryTheStatusOrZero) {
    Loopback web;
    const std::string refused = "http://127.0.0.1:" + std::to_string(azk::test::free_port()) + "/";
    struct Case {
        const char* what;
        std::string url;
        size_t max_body;
        // Zero does not mean that the server was silent: the oversized bodies come with a 200, yet
        // their errors carry zero.
        int status;
    };
    // The caps sit one byte below the 100-byte bodies, and /slow needs five seconds against the
    // one-second timeout used for every case.
    const Case cases[] = {
        {"error status", web.url("/missing"), MAX_BODY, 404},
        {"connection refused", refused, MAX_BODY, 0},
        {"timeout", web.url("/slow"), MAX_BODY, 0},
        {"body over the cap", web.url("/big"), 99, 0},
        {"chunked body over the cap", web.url("/big-chunked"), 99, 0},
        {"scheme other than http", "file:///etc/hostname", MAX_BODY, 0},
        {"redirect to another scheme", web.url("/to-file"), MAX_BODY, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            richiesta({.url = c.url, .timeout = 1.0, .max_body = c.max_body});
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_STRNE(e.what(), "");
            if (c.status == 404) {
                EXPECT_EQ(json::parse(e.body)["detail"], "no such thing");
            }
        }
    }
    // A body exactly at the cap is whole.
    EXPECT_EQ(richiesta({.url = web.url("/big"), .max_body = 100}).body, std::string(100, 'x'));
}

TEST(Http, BodiesThatAreNotUtf8) {
    Loopback web;
    struct Case {
        std::string bytes;
        std::string text;  // as http_text gives it
        bool strict_json;  // http_json accepts it
    };
    const std::string R = "\xEF\xBF\xBD";
    // Each invalid byte gets its own replacement character: the surrogate ED A0 80 becomes three,
    // and the cut-short E2 82 becomes two, not one for the whole sequence.
    const Case cases[] = {
        {"\"caff\xC3\xA8\"", "\"caff\xC3\xA8\"", true},
        {"\"a\xFF" "b\"", "\"a" + R + "b\"", false},
        {"\"\xC0\xAF\"", "\"" + R + R + "\"", false},  // overlong "/"
        {"\"\xED\xA0\x80\"", "\"" + R + R + R + "\"", false},  // a surrogate
        {"\"\xE2\x82\"", "\"" + R + R + "\"", false},  // cut short
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string query;
        // Reading the bytes as unsigned keeps values above 7F at two hex digits, so FF goes out as
        // %FF and the server decodes it back to the raw byte.
        for (unsigned char b : c.bytes) query += fmt::format("%{:02X}", b);
        const std::string url = web.url("/bytes?b=" + query);
        EXPECT_EQ(http_text(url), c.text);
        if (c.strict_json)
            EXPECT_EQ(http_json(url), json::parse(c.text));
        else
            EXPECT_ANY_THROW(http_json(url));
        EXPECT_EQ(leggi_json(c.bytes), json::parse(c.text));
    }
    EXPECT_ANY_THROW(http_json(web.url("/bytes?b=not+json")));
}

TEST(Http, TrustAnchorsComeFromAValidBundleOnly) {
    const std::string cert = make_cert().cert;
    struct Case {
        const char* what;
        // Optional, so that a missing file and an empty file stay separate cases.
        std::optional<std::string> file;  // the folder's cacert.pem, or none
        bool chosen;
    };
    // Half of a PEM text has lost its END line. One such piece after a good certificate is enough
    // for the whole bundle to be passed over.
    const Case cases[] = {
        {"valid bundle", cert + cert, true},
        {"no bundle", std::nullopt, false},
        {"empty file", "", false},
        {"not PEM", "hello\n", false},
        {"a certificate cut short", cert.substr(0, cert.size() / 2), false},
        {"a good certificate then a broken one", cert + cert.substr(0, cert.size() / 2), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.file) azk::test::write_file(dir / "cacert.pem", *c.file);
        TlsContext tls = tls_context_for(dir.str());
        if (c.chosen)
            EXPECT_EQ(tls.ca_file, (dir / "cacert.pem").string());
        else
            EXPECT_EQ(tls.ca_file, std::nullopt);
    }
    // Comparing addresses shows that repeated calls hand out the same shared context.
    EXPECT_EQ(&contesto_ssl(), &contesto_ssl());
}

TEST(Http, HttpsVerifiesPeerAndHostAgainstTheChosenAnchors) {
    TempDir dir;
    const TestCert cert = make_cert();
    azk::test::write_file(dir / "cacert.pem", cert.cert);
    azk::test::write_file(dir / "key.pem", cert.key);
    // The server reads both files as it is built, so they are written first.
    Loopback web(std::make_unique<httplib::SSLServer>((dir / "cacert.pem").c_str(), (dir / "key.pem").c_str()));
    const TlsContext bundle = tls_context_for(dir.str());
    ASSERT_TRUE(bundle.ca_file);

    EXPECT_EQ(richiesta({.url = web.url("/json", "https", "localhost")}, bundle).status, 200);
    struct Case {
        const char* what;
        std::string url;
        TlsContext tls;
    };
    // Each case changes one thing from the accepted request above: the first drops the bundle but
    // keeps the right name, the second keeps the bundle but changes the name.
    const Case refused[] = {
        {"certificate unknown to the system store", web.url("/json", "https", "localhost"), TlsContext{}},
        {"name not in the certificate", web.url("/json", "https", "127.0.0.1"), bundle},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        try {
            richiesta({.url = c.url}, c.tls);
            ADD_FAILURE() << "no error";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.status, 0);
        }
    }
}

TEST(Http, QueriesAreFormEncodedInOrderAndARequestCanBeCalledOff) {
    // The parameters stay in the given order, not sorted, and a space becomes %20, not a plus
    // sign.
    EXPECT_EQ(con_query("http://h/p", {{"starttime", "2026-12-08T10:00:00"}, {"q", "a b&c=1,2/"}, {"lat", "41.64"}}),
              "http://h/p?starttime=2026-12-08T10%3A00%3A00&q=a%20b%26c%3D1%2C2%2F&lat=41.64");
    EXPECT_EQ(con_query("http://h/p", {}), "http://h/p");

    // A server that would answer after five seconds; the owner gives up after a fifth of one.
    Loopback web;
    std::atomic<bool> stop{false};
    std::thread owner([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop = true;
    });
    try {
        // The 30-second timeout is longer than the server's five-second wait, so neither a timeout
        // nor a reply can come before the cancellation.
        richiesta({.url = web.url("/slow"), .timeout = 30, .annulla = &stop});
        ADD_FAILURE() << "no error";
    } catch (const HttpError& e) {
        // Status zero is shared with other failures; the message is what tells a cancelled request
        // apart.
        EXPECT_STREQ(e.what(), "request cancelled");
        EXPECT_EQ(e.status, 0);
    }
    owner.join();
}
