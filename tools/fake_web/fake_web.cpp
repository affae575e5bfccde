// The core of fake_web: the command line, the routes of every registered service with their
// failure switches, and the control routes under /_fake/ that tests use.
//
//   fake_web [--bind 127.0.0.1] [--port 0] [--fixtures DIR] [--hang SECONDS] [--slow SECONDS]
//            [--download DIR]
//
// The download site: GET /download/NAME serves the file NAME of the --download folder as it is on
// disk at that moment (404 when absent), so a test publishes, changes or removes files at will.
// Port 0 takes a free port; the first line on standard output names the address it listens on.
// Control (all on the same port):
//   PUT  /_fake/answer?path=P      the body becomes the recorded answer of route P
//   PUT  /_fake/mode?path=P        the body sets the mode of route P, or of every route of a
//   PUT  /_fake/mode?service=S     service: ok, 500, hang (answers only after the hang time),
//                                  malformed (an HTML page where data belongs), endless (data
//                                  at full speed until the client hangs up), slow (the usual
//                                  answer after the slow time, 0.5 s unless --slow says),
//                                  truncated (the first half of the usual answer; the download
//                                  folder's files are cut with /_fake/cut instead), huge (50 MB
//                                  announced and sent, a PNG signature and then zeros)
//   GET  /_fake/requests?path=P    the request targets route P received, oldest first, one a line
//   GET  /_fake/busiest?path=P     the most requests route P was answering at one time
//   GET  /_fake/agents?path=P      the User-Agent of each request route P received, oldest first
//   PUT  /_fake/cut?name=NAME      the body N: the download NAME announces its whole length but
//                                  the connection closes after N bytes (an empty body undoes it)
//   POST /_fake/reset              recorded answers, modes, cuts and request lists as at start
// The download folder's mode is set with service=download, its requests read with path=/download/.
// The map tiles (service=tiles, path=/tiles/) are drawn on request: GET /tiles/Z/X/Y.png answers a
// 256-pixel PNG showing its own coordinates (404 outside the world of zoom Z), so a tile server
// address of "<address>/tiles" serves any view.
#include "fake_web.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace fake_web {

namespace {

std::vector<Service>& registry() {
    static std::vector<Service> all;
    return all;
}

constexpr size_t SEEN_MAX = 200;
constexpr const char* DOWNLOAD = "/download/";
// Where an endless answer ends after all, far beyond what any client of the station accepts.
constexpr size_t ENDLESS_BYTES = size_t{1} << 30;
// A huge answer: larger than anything the station accepts, small enough to be sent whole.
constexpr size_t HUGE_BYTES = size_t{50} << 20;

struct RouteState {
    std::string original, recorded;
    std::string mode = "ok";
    std::deque<std::string> seen, agents;
    int busy = 0, busiest = 0;  // requests being answered now, and the most at one time
};

class Fake {
public:
    Fake(const std::filesystem::path& fixtures, double hang_s, double slow_s, std::filesystem::path download)
        : hang_s_(hang_s), slow_s_(slow_s), download_(std::move(download)) {
        state_[DOWNLOAD];
        for (const Service& s : services())
            for (const Route& r : s.routes) {
                state_[r.path];
                if (r.fixture.empty()) continue;
                std::ifstream in(fixtures / r.fixture, std::ios::binary);
                if (!in) throw std::runtime_error("missing fixture " + (fixtures / r.fixture).string());
                std::ostringstream text;
                text << in.rdbuf();
                state_[r.path].original = state_[r.path].recorded = text.str();
            }
    }

    void install(httplib::Server& svr) {
        for (const Service& s : services())
            for (const Route& r : s.routes)
                svr.Get(r.match.empty() ? pattern(r.path) : r.match, [this, &r](const auto& req, auto& res) { serve(r, req, res); });
        svr.Put("/_fake/answer", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            auto it = state_.find(req.get_param_value("path"));
            if (it == state_.end()) return no_such(res);
            it->second.recorded = req.body;
        });
        svr.Get(R"(/download/([A-Za-z0-9_.\-]+))", [this](const httplib::Request& req, httplib::Response& res) {
            serve_download(req, res);
        });
        svr.Put("/_fake/cut", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            const std::string name = req.get_param_value("name");
            if (req.body.empty()) {
                cuts_.erase(name);
                return;
            }
            try {
                cuts_[name] = std::stoull(req.body);
            } catch (const std::exception&) {
                res.status = 400;
            }
        });
        svr.Put("/_fake/mode", [this](const httplib::Request& req, httplib::Response& res) { set_mode(req, res); });
        svr.Get("/_fake/requests", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            auto it = state_.find(req.get_param_value("path"));
            if (it == state_.end()) return no_such(res);
            std::string out;
            for (const auto& target : it->second.seen) out += target + "\n";
            res.set_content(out, "text/plain");
        });
        svr.Get("/_fake/agents", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            auto it = state_.find(req.get_param_value("path"));
            if (it == state_.end()) return no_such(res);
            std::string out;
            for (const auto& agent : it->second.agents) out += agent + "\n";
            res.set_content(out, "text/plain");
        });
        svr.Get("/_fake/busiest", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> g(lock_);
            auto it = state_.find(req.get_param_value("path"));
            if (it == state_.end()) return no_such(res);
            res.set_content(std::to_string(it->second.busiest) + "\n", "text/plain");
        });
        svr.Post("/_fake/reset", [this](const httplib::Request&, httplib::Response&) {
            std::lock_guard<std::mutex> g(lock_);
            for (auto& [path, st] : state_) st = RouteState{st.original, st.original, "ok", {}, {}, st.busy, 0};
            cuts_.clear();
        });
    }

    // Lets every hanging answer go at once.
    void release() {
        {
            std::lock_guard<std::mutex> g(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
    }

private:
    static std::string pattern(const std::string& path) {
        std::string out;
        for (char c : path) out += (c == '.' ? std::string("\\.") : std::string(1, c));
        return out;
    }

    static void no_such(httplib::Response& res) {
        res.status = 404;
        res.set_content("no such route\n", "text/plain");
    }

    void set_mode(const httplib::Request& req, httplib::Response& res) {
        static const std::set<std::string> modes{"ok", "500", "hang", "malformed", "endless", "slow", "truncated", "huge"};
        if (!modes.count(req.body)) {
            res.status = 400;
            res.set_content("mode is one of ok, 500, hang, malformed, endless, slow, truncated, huge\n", "text/plain");
            return;
        }
        std::vector<std::string> paths;
        if (req.has_param("path")) paths.push_back(req.get_param_value("path"));
        for (const Service& s : services())
            if (s.name == req.get_param_value("service"))
                for (const Route& r : s.routes) paths.push_back(r.path);
        if (req.get_param_value("service") == "download") paths.push_back(DOWNLOAD);
        std::lock_guard<std::mutex> g(lock_);
        if (paths.empty()) return no_such(res);
        for (const auto& p : paths) {
            auto it = state_.find(p);
            if (it == state_.end()) return no_such(res);
            it->second.mode = req.body;
        }
    }

    // Records the request of route `path` and waits out a hang or a slow answer; answers the
    // route's mode and its recorded answer. The request counts as being answered until `done`.
    std::pair<std::string, std::string> take(const std::string& path, const httplib::Request& req) {
        std::unique_lock<std::mutex> g(lock_);
        RouteState& st = state_[path];
        st.seen.push_back(req.target);
        if (st.seen.size() > SEEN_MAX) st.seen.pop_front();
        st.agents.push_back(req.get_header_value("User-Agent"));
        if (st.agents.size() > SEEN_MAX) st.agents.pop_front();
        st.busiest = std::max(st.busiest, ++st.busy);
        if (st.mode == "hang") wake_.wait_for(g, std::chrono::duration<double>(hang_s_), [this] { return stopping_; });
        if (st.mode == "slow") wake_.wait_for(g, std::chrono::duration<double>(slow_s_), [this] { return stopping_; });
        return {st.mode, st.recorded};
    }

    void done(const std::string& path) {
        std::lock_guard<std::mutex> g(lock_);
        --state_[path].busy;
    }

    // Answers every mode but "ok"; false for "ok".
    static bool failure(const std::string& mode, const std::string& content_type, httplib::Response& res) {
        if (mode == "500") {
            res.status = 500;
            res.set_content("internal server error\n", "text/plain");
            return true;
        }
        if (mode == "malformed") {
            res.set_content("<html><body>Service temporarily unavailable</body></html>\n", content_type);
            return true;
        }
        if (mode == "huge") {
            res.set_content_provider(HUGE_BYTES, content_type, [](size_t offset, size_t length, httplib::DataSink& sink) {
                std::string chunk(std::min<size_t>(length, 64 * 1024), '\0');
                const std::string_view png = "\x89PNG\r\n\x1a\n";
                for (size_t i = offset; i < png.size() && i - offset < chunk.size(); ++i) chunk[i - offset] = png[i];
                return sink.write(chunk.data(), chunk.size());
            });
            return true;
        }
        if (mode == "endless") {
            res.set_chunked_content_provider(content_type, [](size_t, httplib::DataSink& sink) {
                const std::string chunk(64 * 1024, 'x');
                for (size_t sent = 0; sent < ENDLESS_BYTES; sent += chunk.size())
                    if (!sink.write(chunk.data(), chunk.size())) return false;
                sink.done();
                return true;
            });
            return true;
        }
        return false;
    }

    void serve_download(const httplib::Request& req, httplib::Response& res) {
        auto [mode, recorded] = take(DOWNLOAD, req);
        done(DOWNLOAD);
        if (failure(mode, "application/octet-stream", res)) return;
        const std::string name = req.matches[1];
        std::ifstream in(download_ / name, std::ios::binary);
        if (download_.empty() || !in) return no_such(res);
        auto body = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        size_t cut = body->size();
        {
            std::lock_guard<std::mutex> g(lock_);
            if (auto it = cuts_.find(name); it != cuts_.end()) cut = std::min<size_t>(cut, it->second);
        }
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                     if (offset >= cut) return false;  // closes the connection
                                     sink.write(body->data() + offset, std::min(length, cut - offset));
                                     return true;
                                 });
    }

    void serve(const Route& route, const httplib::Request& req, httplib::Response& res) {
        auto [mode, recorded] = take(route.path, req);
        done(route.path);
        if (failure(mode, route.content_type, res)) return;
        Answer a = route.shape ? route.shape(recorded, req) : Answer{200, recorded};
        if (mode == "truncated") a.body.resize(a.body.size() / 2);
        res.status = a.status;
        if (!a.body.empty()) res.set_content(a.body, route.content_type);
    }

    double hang_s_, slow_s_;
    std::filesystem::path download_;
    std::map<std::string, size_t> cuts_;
    std::mutex lock_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::map<std::string, RouteState> state_;
};

int usage(const char* why) {
    std::cerr << "fake_web: " << why << "\nusage: fake_web [--bind ADDRESS] [--port N] [--fixtures DIR] [--hang SECONDS] [--slow SECONDS] [--download DIR]\n";
    return 2;
}

}  // namespace

bool add_service(Service service) {
    registry().push_back(std::move(service));
    return true;
}

const std::vector<Service>& services() { return registry(); }

}  // namespace fake_web

int main(int argc, char** argv) {
    std::string bind = "127.0.0.1", fixtures = FAKE_WEB_FIXTURES, download;
    int port = 0;
    double hang_s = 60, slow_s = 0.5;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return fake_web::usage(("missing value after " + arg).c_str());
        std::string value = argv[++i];
        try {
            if (arg == "--bind") bind = value;
            else if (arg == "--port") port = std::stoi(value);
            else if (arg == "--fixtures") fixtures = value;
            else if (arg == "--hang") hang_s = std::stod(value);
            else if (arg == "--slow") slow_s = std::stod(value);
            else if (arg == "--download") download = value;
            else return fake_web::usage(("unknown option " + arg).c_str());
        } catch (const std::exception&) {
            return fake_web::usage(("bad value for " + arg).c_str());
        }
    }

    // SIGINT and SIGTERM are taken by one thread that shuts the server down in order.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::unique_ptr<fake_web::Fake> fake;
    try {
        fake = std::make_unique<fake_web::Fake>(fixtures, hang_s, slow_s, download);
    } catch (const std::exception& e) {
        return fake_web::usage(e.what());
    }
    httplib::Server svr;
    fake->install(svr);
    if (port == 0) {
        port = svr.bind_to_any_port(bind);
    } else if (!svr.bind_to_port(bind, port)) {
        port = -1;
    }
    if (port <= 0) return fake_web::usage(("cannot listen on " + bind).c_str());

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        fake->release();
        // A stop before the server loop has begun would be lost.
        for (int i = 0; i < 500 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        svr.stop();
    });
    std::printf("fake_web listening on http://%s:%d\n", bind.c_str(), port);
    std::fflush(stdout);
    svr.listen_after_bind();
    // Wakes the stopper when the server ended by itself.
    pthread_kill(stopper.native_handle(), SIGTERM);
    stopper.join();
    return 0;
}
