// `Remoto`: the client of a station's HTTP interface, offering the operation names of the local
// archive and engine so that the console drives a station on another machine as it drives its
// own. A request never raises: a failure gives an empty result and leaves its reason in `errore`.
// Only what a remote station cannot serve raises `NonDaQui`, and `nodi_rete` raises when the
// station does not answer, so that the map can tell that from a station without network.
//
// Threads: any; each operation is one independent request, `errore` records the last one.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/station.hpp"
#include "azkbbs/store.hpp"

namespace azk {

// The operation can only be done on the machine where the station runs.
class NonDaQui : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Remoto {
public:
    static constexpr double TIMEOUT = 10;
    static constexpr bool remoto = true;

    // `indirizzo`: host and port, with or without "http://".
    explicit Remoto(const std::string& indirizzo, std::string token = "");

    const std::string& url() const { return url_; }
    std::string errore() const;

    std::vector<Message> messages();
    std::optional<Message> message(long long n);
    std::map<std::string, User> users();
    std::optional<User> user(const std::string& call);
    std::vector<Notice> board();
    std::vector<Heard> heard(const std::string& call = "", const std::string& kind = "");
    bool clear_heard();
    bool drop_heard(const std::string& call);
    std::vector<LogEntry> log_after(long long last_id = 0, int limit = 300);
    long long add_message(const std::string& sender, const std::string& to, const std::string& subject,
                          const std::string& body, bool urgent = false);
    bool delete_message(long long n);
    bool restore_message(long long n);
    bool remove_message(long long n);
    long long purge(int days);
    void set_banned(const std::string& call, bool banned = true);
    void set_user_info(const std::string& call, const std::optional<std::string>& name,
                       const std::optional<std::string>& qth, const std::optional<std::string>& lang = std::nullopt);
    void clear_key(const std::string& call);
    void delete_user(const std::string& call);
    void add_board(const std::string& sender, const std::string& text);
    void clear_board();
    nlohmann::json status();
    bool running();
    std::map<std::string, nlohmann::json> stats();
    std::vector<SessionInfo> sessions();
    bool kick(const std::string& call);
    void beacon_now();
    nlohmann::json bulletins();
    void refresh_bulletins();
    // The network's stations and whether the station is in the network; raises when it does not answer.
    std::pair<nlohmann::json, bool> nodi_rete();
    void push_cmd(const std::string& role, const std::string& kind, const std::string& arg = "");
    [[noreturn]] void backup(const std::string& path);
    void user_register(const std::string&, const std::string& = "") {}
    void checkpoint() {}
    bool notify_mail(const std::string&) { return false; }

private:
    nlohmann::json _chiama(const std::string& route, const std::optional<nlohmann::json>& args = std::nullopt,
                           double timeout = TIMEOUT);
    void set_errore(const std::string& e);

    std::string url_;
    std::string token_;
    mutable std::mutex lock_;
    std::string errore_;
};

}  // namespace azk
