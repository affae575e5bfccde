// The engine and its radio: the settings the supervisor keeps the radio in service with, and what
// the station does when the radio comes and goes.
//
// Threads: the start opens the radio on the owner's thread; the supervisor's one thread calls the
// hooks afterwards and hands the driver to the router and to the air, which transmits unasked on
// its own thread. The current driver is read once per pass and used from the local copy.
#include <fmt/printf.h>

#include <thread>

#include "azkbbs/engine.hpp"
#include "azkbbs/radio.hpp"
#include "azkbbs/radio/supervisor.hpp"

namespace azk {

std::shared_ptr<RadioDriver> Engine::radio() const {
    std::lock_guard<std::mutex> g(radio_lock_);
    return radio_ ? radio_->driver() : nullptr;
}

bool Engine::_avvia(const std::string& name, std::function<void()> body) {
    if (!running_.load()) return false;
    auto vivo = std::make_shared<std::atomic<bool>>(true);
    std::thread vecchio;
    {
        std::lock_guard<std::mutex> g(fili_lock_);
        auto it = fili_.find(name);
        if (it != fili_.end()) {
            if (it->second.second->load()) return false;
            vecchio = std::move(it->second.first);
            fili_.erase(it);
        }
        fili_[name] = {std::thread([this, name, body = std::move(body), vivo] {
                           try {
                               body();
                           } catch (const std::exception& e) {
                               // A loop never takes the station down with it.
                               log(fmt::sprintf("ERRORE nel giro %s: %s", name, repr(e.what())));
                           } catch (...) {
                               log(fmt::sprintf("ERRORE nel giro %s", name));
                           }
                           vivo->store(false);
                       }),
                       vivo};
    }
    if (vecchio.joinable()) vecchio.join();  // it has ended already
    return true;
}

void Engine::ferma_fili() {
    // A loop that ends may start another one: join until none is left.
    while (true) {
        std::map<std::string, std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>> fili;
        {
            std::lock_guard<std::mutex> g(fili_lock_);
            fili.swap(fili_);
        }
        if (fili.empty()) return;
        for (auto& [name, f] : fili)
            if (f.first.joinable()) f.first.join();
    }
}

RadioSettings Engine::radio_settings() const {
    Conf c = conf();
    RadioSettings s;
    s.port = trim(config::text(c, "port"));
    s.cerca_se_vuota = config::integer(c, "tcp") == 0;
    long long b = config::integer(c, "baud");
    s.baud = b == 0 ? 115200 : static_cast<int>(b);
    s.single = config::flag(c, "single");
    auto testo = [&](const char* key) { return config::as_text(c.at(key)); };
    s.setup = {upper(config::text(c, "call")), config::text(c, "to"), testo("ack"), testo("retry"), testo("txdelay")};
    s.log_serial = config::flag(c, "log_serial");
    long long t = config::integer(c, "radio_check");
    s.radio_check = static_cast<double>(t);
    s.check_every = static_cast<double>(std::min(60LL, std::max(10LL, t / 3)));
    return s;
}

RadioHooks Engine::radio_hooks() {
    RadioHooks h;
    h.log = logger();
    h.in_service = [this](const RadioInUse& r) { in_servizio(r); };
    h.out_of_service = [this](const std::string& why) { fuori_servizio(why); };
    h.set_error = [this](const std::string& e) { set_error(e); };
    h.port_chosen = [this](const std::string& port) {
        std::lock_guard<std::mutex> g(state_lock_);
        porta_usata_ = port;
    };
    h.on_line = [this](const std::string& call, const std::string& line) {
        if (auto router = this->router()) router->on_line(call, line);
    };
    h.on_noack = [this](const std::string& call) {
        // Counted in the archive: never on the reader thread of the air.
        if (auto router = this->router()) router->in_disparte([this, call] { radio_non_risponde(call); });
    };
    return h;
}

void Engine::in_servizio(const RadioInUse& r) {
    std::string f = r.driver->freq();
    bool nuova_freq = false;
    {
        std::lock_guard<std::mutex> g(state_lock_);
        if (!f.empty() && trim(config::text(conf_, "freq")).empty()) {
            conf_["freq"] = f;
            nuova_freq = true;
        }
        mode_ = r.mode;
        porta_usata_ = r.port;
    }
    if (nuova_freq) {
        log(fmt::sprintf("frequenza presa dalla radio: %s MHz", f));
        if (auto remoto = std::dynamic_pointer_cast<NodoRemoto>(nodo())) {
            try {
                remoto->annuncia();
            } catch (const std::exception& e) {
                log(fmt::sprintf("nodo: la frequenza la dico al prossimo giro (%s)", utf8_prefix(e.what(), 50)));
            }
        }
    }
    if (auto router = this->router()) router->set_modem(r.mux);
    // Beacons and calls go through whichever driver came; with one session at a time the air
    // also owns its port and runs the caller's session.
    if (auto a = air()) a->set_driver(r.driver);
}

void Engine::fuori_servizio(const std::string& why) {
    if (auto a = air()) a->set_driver(nullptr);
    if (auto router = this->router()) {
        router->set_modem(nullptr);
        router->chiudi_sessioni_radio(why);
    }
    std::lock_guard<std::mutex> g(state_lock_);
    error_ = why + ": la sto ricercando";
    mode_ = "senza radio";
}

void Engine::avvia_radio() {
    auto sup = std::make_shared<RadioSupervisor>(radio_settings(), radio_hooks());
    {
        std::lock_guard<std::mutex> g(radio_lock_);
        radio_ = sup;
    }
    sup->apri();
}

void Engine::avvia_sorveglianza() {
    std::shared_ptr<RadioSupervisor> sup;
    {
        std::lock_guard<std::mutex> g(radio_lock_);
        sup = radio_;
    }
    if (!sup) return;
    if (!sup->driver()) {
        {
            std::lock_guard<std::mutex> g(state_lock_);
            mode_ = tcp_ ? "solo telnet" : "senza radio";
            if (error_.empty()) error_ = "nessuna radio: riprovo ogni minuto";
        }
        log("nessuna radio: la stazione resta accesa per la gestione, riprovo ogni minuto");
    }
    sup->avvia();
}

void Engine::ferma_radio() {
    std::shared_ptr<RadioSupervisor> sup;
    {
        std::lock_guard<std::mutex> g(radio_lock_);
        sup.swap(radio_);
    }
    if (auto router = this->router()) router->set_modem(nullptr);
    if (auto a = air()) a->set_driver(nullptr);
    if (sup) sup->ferma();
}

}  // namespace azk
