// The MODE SERVER multiplexer. The reader thread is the only reader of the port: it cuts the
// stream into lines per sender for the router and runs the administration commands. The dispatcher
// thread sends the queued output, one station at a time in rotation, one frame per station.
// Locks: qlock_ guards the queues and rotations and is never held while writing; wlock_ is held
// for a whole frame, and by an administration command so that its bytes never land inside a frame.
#include <fmt/printf.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "azkbbs/radio.hpp"

namespace azk {

namespace {

// SOH, a call and STX open a frame in both directions; in this code ETX is sent only by
// _chiudi_documento.
constexpr char SOH = 1, STX = 2, ETX = 3;
// Seconds between two sweeps of the senders table in Lettore; a sweep needs arriving bytes, so a
// quiet port does none.
constexpr double PULIZIA_OGNI_S = 60;

using detail::BLOCCO;
using detail::dormi;
using detail::Orologio;
using detail::trascorsi;

}  // namespace

ServerModem::ServerModem(const std::string& port, int baud, Logger log) : Modem(port, baud, std::move(log)) {
    // Modem and ServerDriver each keep a logger of their own, so both have to be set, here and in
    // set_log.
    ServerDriver::logger = Link::logger;
}

// The threads hold `this`, so they must be over before the members they use are destroyed.
ServerModem::~ServerModem() { chiudi(); }

// The eventfd counter keeps a ring given while the reader is busy, so its next wait ends at once
// instead of missing it.
ServerModem::Campanello::Campanello() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

ServerModem::Campanello::~Campanello() { ::close(fd_); }

// The result can be ignored: a write refused because the counter is full means the descriptor is
// already readable, so the reader wakes anyway.
void ServerModem::Campanello::suona() { (void)::eventfd_write(fd_, 1); }

void ServerModem::set_log(Logger log) {
    // Modem gets a copy, because the next line moves `log` away.
    Modem::set_log(log);
    ServerDriver::logger = std::move(log);
}

// Twice the time `n` bytes take at BYTE_AL_SECONDO, kept between the two bounds. At 100 bytes a
// second, 250 bytes would give 5 s before the bounds apply.
double ServerModem::attesa_per(size_t n) {
    return std::max(ATTESA_MINIMA, std::min(ATTESA_MASSIMA, static_cast<double>(n) / BYTE_AL_SECONDO * 2));
}

bool ServerModem::setup(const std::string& call, const std::string& to, const std::string& ack,
                        const std::string& retry, const std::string& txdelay) {
    // When gia_a_posto finds the modem already set this way, the whole dialogue is skipped and
    // only the threads start. Otherwise the result is false only for a modem that refuses MODE
    // SERVER, with no thread started, so the caller can fall back; a required command that fails
    // throws.
    if (gia_a_posto(call, "SERVER", to, ack, retry, txdelay)) {
        avvia_fili();
        return true;
    }
    entra_in_comandi();
    bool ok = cmd("MYCALL " + call);
    if (!cmd("MODE SERVER")) {
        cmd("EXIT");
        mlog("il modem non conosce MODE SERVER (firmware da aggiornare): ripiego a una sessione per volta");
        return false;
    }
    // The command stands before `&& ok`, so it is sent even after an earlier one failed and the
    // log shows every refusal; with `ok` first it would be skipped.
    ok = cmd("ACK " + ack) && ok;
    ok = cmd("RETRY " + retry) && ok;
    if (!cmd("TXDELAY " + txdelay))
        mlog("il modem non conosce TXDELAY (firmware da aggiornare): si trasmette senza attesa");
    ok = cmd("ECHO OFF") && ok;
    cmd("STATUS", "PORT");
    ok = cmd("EXIT") && ok;
    if (!ok) throw std::runtime_error("configurazione del modem fallita (vedi log)");
    _drain(0.3);
    // The threads start last: the commands above wait for their replies on this thread, and a
    // running reader would take those bytes.
    avvia_fili();
    return true;
}

bool ServerModem::prepara(const RadioSetup& s) { return setup(s.call, "ALL", s.ack, s.retry, s.txdelay); }

// No session is ever returned here, since lines reach the station through on_line; the sleep keeps
// a caller that loops on this from spinning.
std::optional<std::string> ServerModem::wait_session(double timeout) {
    dormi(timeout);
    return std::nullopt;
}

// ---- threads

void ServerModem::avvia_fili() {
    // Each start takes a new generation, which the two threads keep by value. If turno_ goes from
    // 3 to 4 they run while it is 4; the next stop makes it 5 and they end, and no later start can
    // revive them.
    std::lock_guard<std::mutex> g(fili_lock_);
    unsigned long gen = ++turno_;
    fili_.emplace_back([this, gen] { reader(gen); });
    fili_.emplace_back([this, gen] { dispatcher(gen); });
}

// The generation changes first and the wake-ups follow: a thread woken before the change would
// find its generation still valid and go back to waiting.
void ServerModem::ferma_fili() {
    ++turno_;
    campanello_.suona();
    {
        // Set under qlock_, which the dispatcher holds from its generation check until it waits,
        // so the wake-up cannot fall between the two.
        std::lock_guard<std::mutex> g(qlock_);
        sveglia_ = true;
    }
    qsveglia_.notify_all();
    std::vector<std::thread> fili;
    {
        // The list is swapped out so that the joins run without fili_lock_; a second call finds it
        // empty and returns.
        std::lock_guard<std::mutex> g(fili_lock_);
        fili.swap(fili_);
    }
    for (auto& t : fili) {
        if (t.get_id() == std::this_thread::get_id())
            t.detach();  // a thread never waits for itself; it ends right after this call
        else if (t.joinable())
            t.join();
    }
}

void ServerModem::chiudi() {
    // The generation changes before the port closes, so the reader does not take its read error
    // for a lost radio.
    chiuso_.store(true);
    ++turno_;
    s_->close();
    // This raises the generation once more, which does no harm: the threads only test whether it
    // still equals theirs.
    ferma_fili();
}

// Each pass serves at most one administration request and then reads once. Commands run on this
// thread so that their replies are not read by somebody else.
void ServerModem::reader(unsigned long gen) {
    Lettore lettore(*this);
    while (turno_.load() == gen) {
        std::shared_ptr<Richiesta> req;
        {
            // The lock covers only the taking of the request, so callers can queue others, or give
            // up, while the command runs.
            std::lock_guard<std::mutex> g(admin_lock_);
            if (!admin_q_.empty()) {
                req = admin_q_.front();
                admin_q_.pop_front();
            }
        }
        if (req) {
            std::string ans = _do_admin(req->line);
            {
                // The answer is stored under the lock that admin_cmd holds while testing it, so
                // the notification cannot be missed. All waiters are woken because they share one
                // condition variable and each looks at its own request.
                std::lock_guard<std::mutex> g(admin_lock_);
                req->risposta = ans;
            }
            admin_cv_.notify_all();
        }
        std::string chunk;
        try {
            // The bell ends the wait for a request or a new generation; the time bound is a safety.
            chunk = s_->read(256, 1.0, campanello_.fd());
        } catch (const PortError& e) {
            // The thread ends after an error in either case, so one generation reports a lost
            // radio at most once.
            if (turno_.load() == gen) radio_persa(e.what());
            return;
        }
        // Nothing arrived, because of the bell or the time bound: back to the generation and the
        // requests.
        if (chunk.empty()) continue;
        _traf("<", "", chunk);
        lettore.feed(chunk, Clock::now());
    }
}

// The tag, the sender and the unfinished lines survive between calls, so a frame may be split
// anywhere across reads. SOH "ALFA" STX "ciao" CR gives the line "ciao" from ALFA even if the
// first read ends after "AL".
void ServerModem::Lettore::feed(std::string_view bytes, double now) {
    if (now - pulito_ > PULIZIA_OGNI_S) {
        pulito_ = now;
        // An unfinished line of a forgotten sender goes with its entry.
        std::erase_if(righe_, [&](auto& kv) { return now - kv.second.visto > MITTENTE_SCORDATO_S; });
    }
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (in_tag_) {
            if (b == STX) {
                in_tag_ = false;
                std::string t = trim(da_latin1(tag_));
                // An empty tag means no sender, so what follows counts as the modem's own text. A
                // sender stays valid until the next tag, so several lines may follow one header.
                mittente_ = t.empty() ? std::nullopt : std::optional<std::string>(t);
            } else if (b == SOH) {
                tag_.clear();  // a tag cut short by noise: the new frame counts
            } else if (b >= 32 && tag_.size() < 6) {
                // Bytes past the sixth are dropped, so "ABCDEFGH" is read as "ABCDEF", the same
                // cut that accoda and write_to make. Line ends inside a tag are ignored; only STX
                // closes it.
                tag_ += c;
            }
        } else if (b == SOH) {
            in_tag_ = true;
            tag_.clear();
        } else if (b == '\r' || b == '\n') {
            // With CR LF the CR delivers the line and the LF finds no text, so nothing is
            // delivered twice.
            fine_riga(now);
        } else if (b >= 32) {
            Riga& r = riga_di(mittente_.value_or(""));
            r.visto = now;
            // A line longer than RIGA_MAX loses its tail but is still delivered at its end.
            if (r.testo.size() < RIGA_MAX) r.testo += c;
        }
    }
}

// When the table is full, a new call takes the place of the sender heard least recently, whose
// unfinished text is lost. This bounds the memory that noise read as calls can take.
ServerModem::Lettore::Riga& ServerModem::Lettore::riga_di(const std::string& call) {
    if (righe_.size() >= MITTENTI_MAX && !righe_.contains(call))
        righe_.erase(std::min_element(righe_.begin(), righe_.end(),
                                      [](auto& a, auto& b) { return a.second.visto < b.second.visto; }));
    return righe_[call];
}

void ServerModem::Lettore::fine_riga(double now) {
    auto it = righe_.find(mittente_.value_or(""));
    if (it == righe_.end() || it->second.testo.empty()) return;
    std::string line = trim(da_latin1(it->second.testo));
    // Cleared before any handler runs, so a handler that throws cannot leave this text in front of
    // the sender's next line.
    it->second.testo.clear();
    it->second.visto = now;
    // A line starting with "***" goes to the modem's messages even when a sender is set, so the
    // router never sees it.
    if (!mittente_ || line.rfind("***", 0) == 0) {
        m_.messaggio_modem(line);
        return;
    }
    if (!m_.on_line) return;
    // An exception leaving the thread function would end the whole program, so the router's errors
    // stop here.
    try {
        m_.on_line(*mittente_, line);
    } catch (const std::exception& e) {
        m_.mlog(fmt::sprintf("ERRORE smistando la riga di %s: %s (la stazione resta in ascolto)", *mittente_,
                             e.what()));
    }
}

// With the stars turned to spaces, "*** NO ACK alfa ***" splits into NO, ACK and alfa, and
// on_noack receives "ALFA". Other messages are only logged.
void ServerModem::messaggio_modem(const std::string& line) {
    mlog("modem: " + line);
    std::string senza_stelle = line;
    std::replace(senza_stelle.begin(), senza_stelle.end(), '*', ' ');
    auto parole = split_ws(senza_stelle);
    if (parole.size() >= 3 && parole[0] == "NO" && parole[1] == "ACK" && on_noack) {
        try {
            on_noack(upper(parole[2]));
        } catch (...) {
            // The listener's faults are its own.
        }
    }
}

// ---- output queues

bool ServerModem::accoda(const std::string& call_in, const std::string& text, bool bassa) {
    // A call that already has a queue keeps its place: new text of either priority joins that
    // queue and leaves with it. A new call goes to the end of the rotation for its priority.
    std::string call = call_in.empty() ? "ALL" : call_in.substr(0, 6);
    bool piena = false;
    {
        std::lock_guard<std::mutex> g(qlock_);
        auto it = coda_.find(call);
        if (it == coda_.end()) {
            it = coda_.emplace(call, std::deque<std::string>{}).first;
            (bassa ? giro_basso_ : giro_).push_back(call);
        } else if (bassa && std::find(giro_.begin(), giro_.end(), call) == giro_.end() &&
                   std::find(giro_basso_.begin(), giro_basso_.end(), call) == giro_basso_.end()) {
            giro_basso_.push_back(call);
        }
        it->second.push_back(text);
        // Beyond CODA_MAX the oldest text is dropped and the newest kept, and the result is still
        // true. The log line waits until qlock_ is released.
        if (it->second.size() > CODA_MAX) {
            it->second.pop_front();
            piena = true;
        }
        sveglia_ = true;
    }
    qsveglia_.notify_all();
    if (piena) mlog(fmt::sprintf("coda piena verso %s: butto la videata piu' vecchia", call));
    return true;
}

// Takes the next station out of both its rotation and its queue, with all its texts joined: "a",
// "b", "c" leave as "abc". Text queued for it later goes behind the others, so with A and B
// waiting, A cannot go twice before B. Returns nothing once the generation is over.
std::optional<std::pair<std::string, std::string>> ServerModem::prossima_trasmissione(unsigned long generazione) {
    std::unique_lock<std::mutex> g(qlock_);
    while (turno_.load() == generazione) {
        // The low rotation is reached only when the normal one is empty, and each call starts
        // again from the normal one.
        for (auto* giro : {&giro_, &giro_basso_}) {
            while (!giro->empty()) {
                std::string call = giro->front();
                giro->pop_front();
                auto it = coda_.find(call);
                if (it == coda_.end()) continue;
                std::string testo;
                for (auto& t : it->second) testo += t;
                bool vuota = it->second.empty();
                coda_.erase(it);
                if (!vuota) return std::make_pair(call, testo);
            }
        }
        // The lock is held from the empty check to the wait, so a text queued in between cannot
        // have its flag wiped. The one-second bound only rechecks the generation.
        sveglia_ = false;
        qsveglia_.wait_for(g, std::chrono::seconds(1), [this] { return sveglia_; });
    }
    return std::nullopt;
}

void ServerModem::dispatcher(unsigned long gen) {
    while (auto t = prossima_trasmissione(gen)) {
        const auto& [call, testo] = *t;
        try {
            if (!write_to(call, testo)) {
                // Text queued for this call during the failed write is dropped too, and both
                // rotations are cleared with it, so no entry is left without its queue.
                std::lock_guard<std::mutex> g(qlock_);
                coda_.erase(call);
                std::erase(giro_, call);
                std::erase(giro_basso_, call);
            }
        } catch (const std::exception& e) {
            mlog(fmt::sprintf("smistamento verso %s fallito: %s", call, e.what()));
            // The failed text is not queued again; the pause keeps a port that throws at every
            // write from filling the log.
            dormi(0.2);
        }
    }
}

// True means queued in the low rotation, not delivered.
bool ServerModem::alert(const std::string& call, const std::string& text) {
    accoda(call, text + CRLF, true);
    mlog(fmt::sprintf("avviso a %s: in coda", call));
    return true;
}

// True while a frame is being written; the supervisor then puts off its check, since a STATUS
// would have to wait for wlock_.
bool ServerModem::occupato() const { return scrivendo_.load(); }

// Failed writes in a row towards `call`: write_to adds one for each stall and clears the count
// after a whole frame. Keys are cut to 6 characters, as in the frames.
int ServerModem::muti(const std::string& call) const {
    std::lock_guard<std::mutex> g(muti_lock_);
    auto it = muti_.find(call.substr(0, 6));
    return it == muti_.end() ? 0 : it->second;
}

void ServerModem::azzera_muti(const std::string& call) {
    std::lock_guard<std::mutex> g(muti_lock_);
    muti_.erase(call.substr(0, 6));
}

bool ServerModem::write_to(const std::string& call_in, const std::string& text) {
    // A lost radio refuses the frame before the lock is taken, without counting against the
    // station.
    if (persa_.load()) return false;
    std::string call = a_latin1(call_in).substr(0, 6);
    std::string corpo = a_latin1(per_la_radio(text));
    std::string frame = std::string(1, SOH) + call + std::string(1, STX) + corpo;
    // An STX inside the body marks a document, which needs a closing if the frame is cut short.
    bool documento = corpo.find(STX) != std::string::npos;

    std::lock_guard<std::mutex> g(wlock_);
    scrivendo_.store(true);
    // Clears the flag on every way out, exceptions included, or the station would look busy
    // forever.
    struct Fine {
        std::atomic<bool>& f;
        ~Fine() { f.store(false); }
    } fine{scrivendo_};
    _traf(">", call, frame,
          fmt::sprintf("  (%d s di pazienza)", static_cast<int>(attesa_per(std::min(BLOCCO, frame.size())))));
    auto inizio = Orologio::now();
    size_t scritti = 0;
    // Each block has its own wait, so a stall shows within one block's time rather than the whole
    // frame's. A frame of BLOCCO + 10 bytes makes two writes, the second of 10.
    for (size_t off = 0; off < frame.size(); off += BLOCCO) {
        std::string_view blocco = std::string_view(frame).substr(off, BLOCCO);
        size_t n = s_->write(blocco, attesa_per(blocco.size()));
        scritti += n;
        // A short write means the modem took no more in the time allowed; the rest of the frame is
        // given up so that the other stations get their turn.
        if (n < blocco.size()) {
            {
                std::lock_guard<std::mutex> m(muti_lock_);
                ++muti_[call];
            }
            mlog(fmt::sprintf("modem bloccato in scrittura verso %s: %d byte su %d in %.1f s, il resto e' scartato",
                              call, scritti, frame.size(), trascorsi(inizio)));
            // Sent with wlock_ still held, so nothing can come between the cut frame and its
            // closing.
            if (documento) _chiudi_documento(call);
            return false;
        }
        dormi(0.02);
    }
    if (traffic && trascorsi(inizio) > 2)
        mlog(fmt::sprintf("USB > %-6s %d byte consegnati al modem in %.1f s", call, frame.size(), trascorsi(inizio)));
    azzera_muti(call);
    return true;
}

void ServerModem::_chiudi_documento(const std::string& call) {
    try {
        std::string chiusura = std::string(1, SOH) + call.substr(0, 6) + std::string{STX, ETX, '\r', '\n'};
        s_->write(chiusura, 3);
        mlog(fmt::sprintf("  documento interrotto verso %s: mandata la chiusura", call));
    } catch (...) {
        // The next frame tells the terminal the same.
    }
}

// ---- administration

std::string ServerModem::admin_cmd(const std::string& line, double timeout) {
    // Shared with the reader, so an answer that comes after the timeout is written into a live
    // object. Never call this from the reader's own callbacks, such as on_line: that thread gives
    // the answer, so the wait could only time out.
    auto req = std::make_shared<Richiesta>();
    req->line = line;
    std::unique_lock<std::mutex> g(admin_lock_);
    admin_q_.push_back(req);
    campanello_.suona();
    if (admin_cv_.wait_for(g, std::chrono::duration<double>(timeout), [&] { return req->risposta.has_value(); }))
        return *req->risposta;
    // Not taken yet: it never will be. Taken: its late answer goes nowhere.
    std::erase(admin_q_, req);
    return NESSUNA_RISPOSTA;
}

std::string ServerModem::_do_admin(const std::string& line) {
    // Waits for the frame being sent to end.
    std::lock_guard<std::mutex> g(wlock_);
    try {
        // An empty line or STATUS first tries the status character, which needs no command mode;
        // only silence leads on to +++.
        if (trim(line).empty() || upper(trim(line)) == "STATUS") {
            if (auto st = chiedi_stato()) {
                mlog("modem> (senza +++) " + st->substr(0, 120));
                return *st;
            }
            mlog("modem> non risponde al carattere di stato: provo col +++ (firmware vecchio?)");
        }
        if (!command_mode()) {
            mlog(fmt::sprintf("modem> %s: niente prompt dopo +++, comando non dato", line));
            try {
                // The modem may have entered command mode with its prompt lost, so EXIT is sent to
                // bring it back to traffic.
                s_->write("EXIT\r", 3);
                _drain(0.5);
            } catch (...) {
                // A port that fails here fails the next read too, where the loss is reported.
            }
            return "niente prompt dopo +++, comando non dato";
        }
        cmd(line, "");
        // Copied before EXIT, whose own reply would take its place in risposta_.
        std::string kept = risposta_;
        cmd("EXIT");
        return kept.substr(0, 200);
    } catch (const std::exception& e) {
        // Errors become the answer's text: thrown on, they would leave the caller waiting and end
        // the reader thread.
        mlog(fmt::sprintf("modem> %s fallito: %s", line, e.what()));
        return fmt::sprintf("comando fallito: %s", e.what());
    }
}

std::optional<std::string> ServerModem::chiedi_stato(double attesa) {
    std::string got;
    try {
        _traf(">", "CMD", "\x12");
        s_->write("\x12", 3);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto inizio = Orologio::now();
    double resta;
    // Reads in slices of at most 50 ms and searches all the text so far, since the answer may come
    // in pieces. With 0.02 s left the last read waits only that long.
    while ((resta = attesa - trascorsi(inizio)) > 0) {
        try {
            got += s_->read(256, std::min(0.05, resta));
        } catch (const std::exception&) {
            return std::nullopt;
        }
        auto st = trova_stato(da_latin1(got));
        if (!st) continue;
        _traf("<", "", got);
        if (!st->freq.empty()) impara_freq(st->freq);
        set_saluto(st->saluto);
        // Counts as a sign of life, which the supervisor compares with radio_check.
        visto_.store(Clock::now());
        return st->testo;
    }
    return std::nullopt;
}

std::optional<Stato> trova_stato(const std::string& text) {
    Stato st;
    size_t dove = 0;  // other modem lines may come before the greeting
    auto s = trova_saluto(text, &st.freq, &dove);
    if (!s) return std::nullopt;
    st.saluto = std::move(*s);
    // The search for the closing "***" starts 4 characters past the greeting, so the opening stars
    // are not taken for it. With `dove` 0, "*** PRONTO ***" gives "PRONTO"; with no closing yet,
    // the text runs to the end.
    size_t a = dove + 4;
    size_t b = text.find("***", a);
    st.testo = trim(text.substr(a, b == std::string::npos ? std::string::npos : b - a));
    return st;
}

// Ends the threads before replacing the port they use, and starts none: after a true result the
// caller must run prepara, as the supervisor does. On false persa_ is left as it was.
bool ServerModem::riapri() {
    ++turno_;
    s_->close();
    ferma_fili();
    std::lock_guard<std::mutex> g(wlock_);
    dormi(1.5);
    try {
        s_ = std::make_unique<SerialPort>(port_name_, baud_);
    } catch (const std::exception& e) {
        mlog(fmt::sprintf("riapertura della porta fallita: %s", utf8_prefix(e.what(), 70)));
        return false;
    }
    _colpo_di_spugna();
    // A radio that was already running may send no greeting, so an answer to the status character
    // is accepted instead.
    if (auto s = _ascolta_il_saluto()) {
        set_saluto(*s);
    } else if (chiedi_stato()) {
        mlog("la radio non si e' presentata ma risponde allo stato");
    } else {
        mlog("porta riaperta, ma la radio non si presenta e non risponde");
        return false;
    }
    persa_.store(false);
    visto_.store(Clock::now());
    return true;
}

}  // namespace azk
