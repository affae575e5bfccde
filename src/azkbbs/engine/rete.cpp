// The station in the network: registering with the central server by itself, switching the node
// on (at start or once a later registration succeeds), and what the server may ask of the program.
#include <fmt/printf.h>

#include <algorithm>

#include "azkbbs/common.hpp"
#include "azkbbs/engine.hpp"

namespace azk {

namespace {

// Registration retries: every five minutes for the first half hour (the common case, no internet
// yet at power-on, clears at once), then every half hour: a server that refuses will not change
// its mind by being asked every minute.
constexpr double ISCRIZIONE_PRIMA_S = 300;
constexpr double ISCRIZIONE_POI_S = 1800;
constexpr int ISCRIZIONE_PRIMI = 6;

}  // namespace

void Engine::set_conf(const std::string& name, ConfValue value) {
    std::lock_guard<std::mutex> g(state_lock_);
    conf_[name] = std::move(value);
}

std::string Engine::grid() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return grid_;
}

std::optional<double> Engine::started_at() const {
    std::lock_guard<std::mutex> g(state_lock_);
    return running_.load() ? started_at_ : std::nullopt;
}

bool Engine::registra_da_solo(const std::string& url) {
    const Conf c = conf();
    const std::string prima = upper(trim(config::text(c, "call")));
    Iscrizione i;
    try {
        i = iscrivi(url, prima, config::text(c, "sysop"), "", VERSION, "", config::integer(c, "api_port"));
    } catch (const std::exception& e) {
        log(fmt::sprintf("registrazione al server non riuscita: %s", utf8_prefix(e.what(), 90)));
        log("  la stazione lavora lo stesso, ma in rete non la vede nessuno:");
        log("  riprovera' alla prossima accensione");
        return false;
    }
    auto metti = [&](Conf& conf) {
        conf["node_token"] = i.token;
        conf["node_url"] = url;
        if (!i.call.empty()) conf["call"] = i.call;
    };
    {
        std::lock_guard<std::mutex> g(state_lock_);
        metti(conf_);
    }
    // The file gets the three values over what the sysop wrote, never this run's own changes
    // (a frequency learnt from the radio, a test beacon period).
    try {
        Conf file = config::read(conf_path_);
        file.erase(config::CONF_ROTTO);
        metti(file);
        config::write(conf_path_, file);
    } catch (const std::exception& e) {
        log(fmt::sprintf("ATTENZIONE: nome e chiave non salvati in %s (%s): alla prossima accensione la registrazione "
                         "si rifa'",
                         conf_path_, utf8_prefix(e.what(), 50)));
    }
    if (!i.call.empty() && i.call != prima)
        log(fmt::sprintf("registrata sul server: questa stazione si chiama %s (nodo %s)", i.call, i.node));
    else
        log(fmt::sprintf("registrata sul server come %s (nodo %s)", i.call.empty() ? prima : i.call, i.node));
    return true;
}

bool Engine::accendi_nodo() {
    const Conf c = conf();
    auto n = std::make_shared<NodoRemoto>(*this, trim(config::text(c, "node_url")), trim(config::text(c, "node_token")),
                                          config::integer(c, "node_poll"));
    {
        std::lock_guard<std::mutex> g(state_lock_);
        if (nodo_) return false;
        nodo_ = n;
    }
    n->start();
    log(fmt::sprintf("nodo remoto: mi annuncio a %s ogni %d s", n->url(), n->ogni()));
    return true;
}

void Engine::spegni_nodo() {
    std::shared_ptr<Nodo> n;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        n.swap(nodo_);
    }
    if (auto remoto = std::dynamic_pointer_cast<NodoRemoto>(n)) remoto->stop();
}

void Engine::_nodo_retry_loop() {
    for (int falliti = 0; running_.load() && !nodo(); ++falliti) {
        // Waited on the station's clock, one second at a time, so that a stop ends it at once.
        const double fine = Clock::now() + (falliti < ISCRIZIONE_PRIMI ? ISCRIZIONE_PRIMA_S : ISCRIZIONE_POI_S);
        while (Clock::now() < fine)
            if (!pause(std::min(1.0, fine - Clock::now()))) return;
        if (!running_.load() || nodo()) return;
        const Conf c = conf();
        const std::string url = trim(config::text(c, "node_url"));
        if (url.empty()) return;
        const std::string prima = upper(trim(config::text(c, "call")));
        if (trim(config::text(c, "node_token")).empty() && !registra_da_solo(url)) continue;
        accendi_nodo();
        const std::string dopo = upper(trim(config::text(conf(), "call")));
        if (dopo != prima)
            log(fmt::sprintf("il nome nuovo (%s) va in aria dal prossimo riavvio: adesso la stazione si sta ancora "
                             "firmando %s",
                             dopo, prima.empty() ? "senza nome" : prima));
        return;
    }
}

}  // namespace azk
