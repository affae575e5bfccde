// fake_hub: a stand-in for the network's central server, on loopback, with all its state in memory.
// It serves the routes a station calls under /api/bbs/ and lets tests queue work for a station,
// read back what stations sent and switch routes to failures, under /_hub/. docs/fake_hub.md
// describes both sides.
//
//   fake_hub [--bind 127.0.0.1] [--port 0] [--hang SECONDS]
//
// Port 0 takes a free port; the first line on standard output names the address it listens on.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/printf.h>
#include <nlohmann/json.hpp>

#include "azkbbs/common.hpp"
#include "azkbbs/screens.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr size_t KEEP_MAX = 500;  // requests, results and visits kept for the tests to read
// 3 << 20 is 3145728 bytes; the "huge" mode adds two quotes around them, so its answer is still
// valid JSON, just 3145730 bytes long.
constexpr size_t HUGE_BODY = size_t{3} << 20;

// gmtime returns a pointer to storage shared by the whole process; the one caller here runs inside
// serve, with lock_ held.
std::string utc_now() {
    std::time_t t = std::time(nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
    return buf;
}

struct Node {
    std::string name;  // NB0001...
    std::string token;
    std::string call;
    // Stays an empty object until the first announce, so the nodes route reads its fields with
    // empty strings as defaults.
    json announced = json::object();  // the last announce body
    std::set<std::string> calls;      // who lives there, as the station said
};

// One callsign of the directory.
struct Entry {
    std::string key;
    // The name of the home node, not its token: a station that registers again under its old name
    // still owns its callsigns.
    std::string node;
    // Set when a station registers the callsign and cleared by the confirm route.
    bool in_prova = true;
    // Only /_hub/call can set this. It makes a lookup answer "occupato" even with the right key,
    // and a registration answer 409 even for the home node.
    bool occupato = false;
};

// Drops the oldest item once the list passes KEEP_MAX: the 501st item pushes out the first. A test
// that sends more than that can't count on finding the early ones.
template <class T>
void keep(std::deque<T>& list, T item) {
    list.push_back(std::move(item));
    if (list.size() > KEEP_MAX) list.pop_front();
}

class Hub {
public:
    explicit Hub(double hang_s) : hang_s_(hang_s) {}

    // The routes keep this pointer inside the server, so the Hub has to outlive it; main declares
    // the hub before the server for that reason.
    void install(httplib::Server& svr) {
        auto route = [&](const char* method, const std::string& path, auto handler) {
            // The path and the handler are captured by value because these lambdas run long after
            // install has returned. The path handed to serve is the route as registered, the same
            // string that modes_ uses as its key.
            auto wrapped = [this, path, handler](const httplib::Request& req, httplib::Response& res) {
                serve(path, req, res, handler);
            };
            if (std::string(method) == "GET")
                svr.Get(path, wrapped);
            else
                svr.Post(path, wrapped);
        };
        // A route of a registered node: its token is checked first (401 otherwise), then the handler
        // gets the node.
        auto node_route = [&](const char* method, const std::string& path, auto handler) {
            route(method, path, [this, handler](const json& b, const httplib::Request& req, httplib::Response& res) {
                // The pointer leads into nodes_ and stays good for the whole handler, because
                // serve holds lock_ and a forget can't erase the node meanwhile. Without a node
                // the result is a null json, which tells serve that the 401 answer is already
                // written.
                Node* n = autenticato(req, res);
                return n ? handler(*n, b, req, res) : json();
            });
        };
        route("POST", "/api/bbs/register", [this](const json& b, const httplib::Request& req, httplib::Response& res) {
            return registra(b, req, res);
        });
        node_route("POST", "/api/bbs/announce", [this](Node& n, const json& b, const httplib::Request& req, httplib::Response&) {
            n.announced = b;
            ordered_json out{{"ok", true}, {"node", n.name}, {"wan", wan(req)}};
            // Whatever value /_hub/set stored goes out unchanged; while none is stored the answer
            // has no poll field at all.
            if (poll_) out["poll"] = *poll_;
            return json(out);
        });
        node_route("GET", "/api/bbs/poll", [this](Node& n, const json&, const httplib::Request& req, httplib::Response&) {
            json cmds = json::array(), mail = json::array();
            // A poll hands over everything queued and empties both queues, so an item is delivered
            // once. A poll cut short by a failure mode doesn't reach this handler and leaves the
            // work for the next one.
            for (auto& j : jobs_[n.name]) cmds.push_back(j);
            for (auto& m : mail_[n.name]) mail.push_back(m);
            jobs_.erase(n.name);
            mail_.erase(n.name);
            return json{{"wan", wan(req)}, {"cmds", cmds}, {"mail", mail}};
        });
        node_route("POST", "/api/bbs/seen", [this](Node& n, const json& b, const httplib::Request&, httplib::Response&) {
            keep(seen_, json{{"call", b.value("call", "")}, {"node", n.name}, {"utc", utc_now()}});
            return json{{"ok", true}};
        });
        node_route("GET", "/api/bbs/active", [this](Node&, const json&, const httplib::Request&, httplib::Response&) {
            json calls = json::array();
            // Newest first, from all nodes together. A callsign reported twice appears twice, as
            // seen_ does not merge duplicates.
            for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) calls.push_back(*it);
            return json{{"calls", calls}};
        });
        node_route("GET", "/api/bbs/nodes", [this](Node&, const json&, const httplib::Request&, httplib::Response&) {
            json nodes = json::array();
            // Lists the asking station too, and gives every registered node as alive, whatever the
            // time since its last announce.
            for (auto& [token, n] : nodes_)
                nodes.push_back({{"call", n.call}, {"node", n.name}, {"grid", n.announced.value("grid", "")},
                                 {"freq", n.announced.value("freq", "")}, {"sysop", n.announced.value("sysop", "")},
                                 {"vivo", true}});
            return json{{"nodes", nodes}};
        });
        node_route("POST", "/api/bbs/callsign", [this](Node&, const json&, const httplib::Request&, httplib::Response&) {
            return json{{"call", fmt::sprintf("NC%04d", next_temp_++)}};
        });
        node_route("POST", "/api/bbs/calls", [this](Node& n, const json& b, const httplib::Request&, httplib::Response&) {
            // The new list replaces the old one whole: a body without a calls array leaves the
            // node with none. Items that are not strings are skipped.
            n.calls.clear();
            if (b.contains("calls") && b["calls"].is_array())
                for (auto& c : b["calls"])
                    if (c.is_string()) n.calls.insert(c.get<std::string>());
            return json{{"ok", true}};
        });
        node_route("POST", "/api/bbs/call/lookup", [this](Node& n, const json& b, const httplib::Request&, httplib::Response&) {
            return cerca(n, b);
        });
        node_route("POST", "/api/bbs/call/register", [this](Node& n, const json& b, const httplib::Request&, httplib::Response& res) {
            std::string call = azk::upper(b.value("call", ""));
            auto it = rubrica_.find(call);
            // A callsign can be registered again by its own home node, which gives it a new key
            // and puts it back in its trial state. From then on the old key no longer passes a
            // lookup.
            if (it != rubrica_.end() && (it->second.node != n.name || it->second.occupato)) {
                res.status = 409;
                return json{{"detail", "nominativo di qualcun altro"}};
            }
            rubrica_[call] = Entry{azk::new_key(), n.name, true, false};
            return json{{"key", rubrica_[call].key}};
        });
        node_route("POST", "/api/bbs/call/confirm", [this](Node& n, const json& b, const httplib::Request&, httplib::Response& res) {
            auto it = rubrica_.find(azk::upper(b.value("call", "")));
            if (it == rubrica_.end() || it->second.node != n.name) {
                res.status = 404;
                return json{{"detail", "nominativo non registrato qui"}};
            }
            it->second.in_prova = false;
            return json{{"ok", true}};
        });
        node_route("POST", "/api/bbs/call/free", [this](Node& n, const json& b, const httplib::Request&, httplib::Response& res) {
            auto it = rubrica_.find(azk::upper(b.value("call", "")));
            if (it == rubrica_.end() || it->second.node != n.name) {
                res.status = 403;
                return json{{"detail", "il nominativo non sta di casa da te"}};
            }
            rubrica_.erase(it);
            return json{{"ok", true}};
        });
        node_route("POST", "/api/bbs/mail", [this](Node& n, const json& b, const httplib::Request&, httplib::Response&) {
            return posta(n, b);
        });
        node_route("POST", "/api/bbs/mail/ack", [this](Node& n, const json& b, const httplib::Request&, httplib::Response&) {
            keep(acks_, json{{"node", n.name}, {"id", b.value("id", json())}, {"ok", b.value("ok", json())}});
            return json{{"ok", true}};
        });
        node_route("POST", "/api/bbs/result", [this](Node& n, const json& b, const httplib::Request&, httplib::Response&) {
            keep(results_, json{{"node", n.name}, {"id", b.value("id", json())}, {"ok", b.value("ok", json())},
                                {"out", b.value("out", json())}});
            return json{{"ok", true}};
        });
        controls(svr);
    }

    // Lets every hanging answer go at once.
    void release() {
        {
            // The flag is set under the lock so that a request about to wait either sees it or is
            // already waiting when the notification comes. It stays set, so later requests in
            // "hang" mode answer at once too.
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
    }

private:
    using Handler = std::function<json(const json&, const httplib::Request&, httplib::Response&)>;

    // The way in for all the station routes: it records the request, applies the failure mode,
    // checks the body and only then runs the handler. The lock is held throughout, so handlers
    // touch the shared state freely and must not lock it again.
    void serve(const std::string& path, const httplib::Request& req, httplib::Response& res, const Handler& handler) {
        std::unique_lock<std::mutex> g(lock_);
        json body = json::object();
        // Exceptions are off, so bad text gives a discarded value instead of throwing. An empty
        // body stays an empty object, which lets GET requests pass the object check below.
        if (!req.body.empty()) body = json::parse(req.body, nullptr, false);
        // Recorded before the mode is looked at, so a test also sees the requests that were made
        // to fail, and those with a bad token. A body that did not parse is kept as a plain
        // string.
        keep(requests_, json{{"method", req.method},
                             {"path", req.path},
                             {"target", req.target},
                             {"token", req.get_header_value("X-BBS-Token")},
                             {"has_token", req.has_header("X-BBS-Token")},
                             {"agent", req.get_header_value("User-Agent")},
                             {"type", req.get_header_value("Content-Type")},
                             {"body", body.is_discarded() ? json(req.body) : body}});
        // The mode of the single route wins over the one for all routes. With "*" set to "500" and
        // then /api/bbs/poll set to "ok", only the poll works.
        std::string mode = modes_.count(path) ? modes_[path] : modes_.count("*") ? modes_["*"] : "ok";
        if (mode == "hang") {
            // The wait gives the lock back, so other requests and the controls go on while this
            // one hangs. It ends after hang_s_ seconds or at release, with 504 in both cases.
            wake_.wait_for(g, std::chrono::duration<double>(hang_s_), [this] { return stopping_; });
            res.status = 504;
            return;
        }
        if (mode == "500" || mode == "401" || mode == "429" || mode == "409" || mode == "403") {
            res.status = std::stoi(mode);
            // A 409 switched on here has an empty body, unlike the 409 of the handlers, which
            // carries a detail; a station has to cope with both.
            res.set_content(mode == "409" ? "" : json{{"detail", "switched to " + mode}}.dump(), "application/json");
            return;
        }
        if (mode == "garbage") return res.set_content("<html>not json</html>", "text/html");
        if (mode == "huge") return res.set_content("\"" + std::string(HUGE_BODY, 'x') + "\"", "application/json");
        if (body.is_discarded() || !body.is_object()) {
            res.status = 400;
            return res.set_content(R"({"detail":"corpo non JSON"})", "application/json");
        }
        json out = handler(body, req, res);
        // A null result means the response was already filled in; an error returned by a handler
        // keeps the status it set on the response.
        if (!out.is_null()) res.set_content(out.dump(), "application/json");
    }

    Node* autenticato(const httplib::Request& req, httplib::Response& res) {
        auto it = nodes_.find(req.get_header_value("X-BBS-Token"));
        // A missing header reads as an empty string, which is refused here whatever the map holds.
        if (it != nodes_.end() && !it->first.empty()) return &it->second;
        res.status = 401;
        res.set_content(R"({"detail":"token sconosciuto"})", "application/json");
        return nullptr;
    }

    std::string wan(const httplib::Request& req) const { return wan_.empty() ? req.remote_addr : wan_; }

    json registra(const json& b, const httplib::Request&, httplib::Response& res) {
        std::string call = azk::upper(azk::trim(b.value("call", "")));
        // Only a callsign that was given can clash. A node registered without one takes its own
        // name as callsign, so a later station that asks for "NB0001" as callsign gets 409 while
        // that node is there.
        for (auto& [token, n] : nodes_)
            if (!call.empty() && n.call == call) {
                res.status = 409;
                return json{{"detail", "nominativo " + call + " gia' registrato"}};
            }
        // A station the hub forgot takes back its old name with its callsign.
        std::string name;
        // The old name is used up by this. A station that gives no callsign doesn't get its name
        // back: first NB0001, then, once forgotten, NB0002.
        if (auto it = dimenticati_.find(call); !call.empty() && it != dimenticati_.end()) {
            name = it->second;
            dimenticati_.erase(it);
        } else {
            name = fmt::sprintf("NB%04d", next_node_++);
        }
        std::string token = azk::new_key() + azk::new_key();
        Node n{name, token, call.empty() ? name : call, json::object(), {}};
        nodes_[token] = n;
        return json{{"token", token}, {"node", name}, {"call", call.empty() ? name : call}};
    }

    // The order of the checks decides the answer: temporary callsigns don't reach the directory,
    // and an "occupato" entry is reported before the key is looked at. The key itself goes out
    // only to a caller whose tessera matches its crc4.
    json cerca(const Node& n, const json& b) {
        std::string call = azk::upper(b.value("call", ""));
        std::string tessera = azk::upper(b.value("tessera", ""));
        if (azk::temporaneo(call)) return json{{"stato", "temporaneo"}};
        auto it = rubrica_.find(call);
        if (it == rubrica_.end()) return json{{"stato", "libero"}};
        const Entry& e = it->second;
        if (e.occupato) return json{{"stato", "occupato"}};
        if (tessera.empty() || tessera != azk::crc4(e.key)) return json{{"stato", "altrui"}};
        json out{{"stato", "tua"}, {"key", e.key}, {"in_prova", e.in_prova}};
        // Names the present home when another station asks with the right key. The lookup does not
        // move the callsign.
        if (e.node != n.name) out["prima"] = e.node;
        return out;
    }

    json posta(const Node& from, const json& b) {
        std::string to = azk::upper(b.value("to", ""));
        std::string home;
        // The directory decides first. Only a callsign without a home there is looked for in the
        // lists the stations sent, and the first match in token order gets the mail.
        if (auto it = rubrica_.find(to); it != rubrica_.end()) home = it->second.node;
        for (auto& [token, n] : nodes_)
            if (home.empty() && n.calls.count(to)) home = n.name;
        json item{{"id", next_mail_++}, {"from", b.value("sender", "")}, {"to", to}, {"subject", b.value("subject", "")},
                  {"text", b.value("text", "")}, {"urgent", b.value("urgent", false)}};
        // The item takes an id and is recorded even when no home is found. In that case it is in
        // no queue, so it won't be delivered later if the callsign turns up.
        keep(sent_, json{{"from_node", from.name}, {"to_node", home}, {"mail", item}});
        if (home.empty()) return json{{"ok", true}, {"node", ""}, {"stato", "in coda"}};
        mail_[home].push_back(item);
        return json{{"ok", true}, {"node", home}, {"stato", "consegnato"}};
    }

    // These routes do not pass through serve: they are absent from the recorded requests and no
    // mode touches them, so a test can still switch the hub back while all station routes fail.
    void controls(httplib::Server& svr) {
        auto reply = [](httplib::Response& res, const json& out) { res.set_content(out.dump(), "application/json"); };
        // Work for a station: the body is the job (or mail item) as the station will get it; an id
        // is added when it has none.
        auto queue = [this, reply](std::map<std::string, std::deque<json>>& where, long long& next,
                                   const httplib::Request& req, httplib::Response& res) {
            json item = json::parse(req.body, nullptr, false);
            if (item.is_discarded() || !item.is_object()) {
                res.status = 400;
                return;
            }
            // Jobs and mail count separately. An id given by the test is kept and does not move
            // the counter, so a later automatic id can be equal to it.
            if (!item.contains("id")) item["id"] = next++;
            where[req.get_param_value("node")].push_back(item);
            reply(res, item);
        };
        svr.Post("/_hub/job", [this, queue](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            queue(jobs_, next_job_, req, res);
        });
        svr.Post("/_hub/mail", [this, queue](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            queue(mail_, next_mail_, req, res);
        });
        svr.Post("/_hub/forget", [this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> g(lock_);
            // The loop steps forward with what erase returns, since the erased iterator can't be
            // used any more. The node's queues and callsigns are left alone, so they are waiting
            // when it comes back under the same name.
            for (auto it = nodes_.begin(); it != nodes_.end();)
                if (it->second.name == req.get_param_value("node")) {
                    dimenticati_[it->second.call] = it->second.name;
                    it = nodes_.erase(it);
                } else {
                    ++it;
                }
        });
        svr.Post("/_hub/call", [this](const httplib::Request& req, httplib::Response& res) {
            json b = json::parse(req.body, nullptr, false);
            if (b.is_discarded() || !b.is_object()) {
                res.status = 400;
                return;
            }
            std::lock_guard<std::mutex> g(lock_);
            // Replaces any entry for the callsign. Here in_prova is false unless given, while a
            // callsign registered by a station starts with true.
            rubrica_[azk::upper(b.value("call", ""))] =
                Entry{b.value("key", ""), b.value("node", ""), b.value("in_prova", false), b.value("occupato", false)};
        });
        svr.Put("/_hub/mode", [this](const httplib::Request& req, httplib::Response& res) {
            static const std::set<std::string> modes{"ok", "401", "403", "409", "429", "500", "hang", "garbage", "huge"};
            if (!modes.count(req.body)) {
                res.status = 400;
                return;
            }
            std::lock_guard<std::mutex> g(lock_);
            // A mode for every route replaces the modes of single routes.
            if (!req.has_param("path")) modes_.clear();
            modes_[req.has_param("path") ? req.get_param_value("path") : "*"] = req.body;
        });
        svr.Put("/_hub/set", [this](const httplib::Request& req, httplib::Response& res) {
            json b = json::parse(req.body, nullptr, false);
            if (b.is_discarded() || !b.is_object()) {
                res.status = 400;
                return;
            }
            std::lock_guard<std::mutex> g(lock_);
            // A null removes the stored value, while a body without the field leaves it as it was.
            // For the address below, an empty string brings back the caller's own.
            if (b.contains("poll")) poll_ = b["poll"].is_null() ? std::nullopt : std::optional<json>(b["poll"]);
            if (b.contains("wan")) wan_ = b.value("wan", "");
        });
        svr.Get("/_hub/state", [this, reply](const httplib::Request&, httplib::Response& res) {
            // One lock for the whole answer, so the lists agree with each other: a mail in the
            // sent list comes with the request that carried it, as far as both are still kept.
            std::lock_guard<std::mutex> g(lock_);
            json nodes = json::array(), rubrica = json::object();
            for (auto& [token, n] : nodes_)
                nodes.push_back({{"node", n.name}, {"token", token}, {"call", n.call}, {"announced", n.announced},
                                 {"calls", n.calls}});
            for (auto& [call, e] : rubrica_)
                rubrica[call] = {{"key", e.key}, {"node", e.node}, {"in_prova", e.in_prova}, {"occupato", e.occupato}};
            reply(res, {{"nodes", nodes}, {"rubrica", rubrica}, {"results", results_}, {"acks", acks_},
                        {"seen", seen_}, {"sent", sent_}, {"requests", requests_}});
        });
    }

    double hang_s_;
    // Guards all the fields below; hang_s_ is set at construction and only read afterwards.
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, Node> nodes_;  // by token
    std::map<std::string, std::string> dimenticati_;  // callsign -> name of a forgotten node
    std::map<std::string, Entry> rubrica_;
    // Keyed by name and not by token, so work can be queued for a station before it registers, and
    // outlasts a forget.
    std::map<std::string, std::deque<json>> jobs_, mail_;  // by node name
    std::deque<json> results_, acks_, seen_, sent_, requests_;
    // The key is a route path or "*" for all of them; a route found under neither is "ok".
    std::map<std::string, std::string> modes_;
    std::optional<json> poll_;
    std::string wan_;
    // The mail counter serves both the stations' mail and the mail queued by tests, so automatic
    // ids do not repeat between the two.
    long long next_node_ = 1, next_job_ = 1, next_mail_ = 1, next_temp_ = 5001;
};

int usage(const std::string& why) {
    std::cerr << "fake_hub: " << why << "\nusage: fake_hub [--bind ADDRESS] [--port N] [--hang SECONDS]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string bind = "127.0.0.1";
    int port = 0;
    double hang_s = 60;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // The options all take a value, so a last word standing alone is refused before its name
        // is even checked.
        if (i + 1 >= argc) return usage("missing value after " + arg);
        std::string value = argv[++i];
        try {
            if (arg == "--bind") bind = value;
            else if (arg == "--port") port = std::stoi(value);
            else if (arg == "--hang") hang_s = std::stod(value);
            else return usage("unknown option " + arg);
        } catch (const std::exception&) {
            return usage("bad value for " + arg);
        }
    }

    // The signals are blocked before any thread starts, because new threads inherit the mask. They
    // stay pending until the stopper takes them with sigwait, and so do not kill the process.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    Hub hub(hang_s);
    httplib::Server svr;
    hub.install(svr);
    if (port == 0)
        port = svr.bind_to_any_port(bind);
    else if (!svr.bind_to_port(bind, port))
        port = -1;
    // Reached with -1 when either kind of bind fails; from here on the port is the real one, also
    // when 0 was asked for.
    if (port <= 0) return usage("cannot listen on " + bind);

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // The hanging answers must go first: they occupy the server's worker threads, and
        // listening ends only when those are done.
        hub.release();
        // A signal can come before the server has begun to listen, when stop would have no effect;
        // this waits up to 500 times 10 ms, five seconds, for it to be running.
        for (int i = 0; i < 500 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        svr.stop();
    });
    std::printf("fake_hub listening on http://%s:%d\n", bind.c_str(), port);
    // Output to a pipe is buffered, so without the flush a test waiting for the address would not
    // see it.
    std::fflush(stdout);
    svr.listen_after_bind();
    // If listening ended without a signal, the stopper is still in sigwait; this wakes it so that
    // the join can return.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}
