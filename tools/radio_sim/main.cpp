// The simulated radio: a pseudo-terminal that behaves as the radio's modem application does on its
// USB port, a control port from which tests put stations on the air and watch what the station
// transmits, and a users port where a person joins the air as a user radio. One thread, one poll
// loop; see docs/radio_sim.md for the control protocol.
#include <CLI/CLI.hpp>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "azkbbs/common.hpp"
#include "azkbbs/radio.hpp"

namespace {

using azk::upper;

// Plays a radio modem for a station program: Radio owns a pty, two listening sockets and the
// connected clients, and its run loop polls them together. Station bytes pass through dalla_porta,
// which spots "+++" and hands each byte to the command interpreter or the frame builder; a
// finished frame goes to control clients as a TX line and to matching user radios as screen text.
// In the other direction, SEND lines and user lines become received text on the pty. Settings live
// in the options struct, which modem commands alter while running. Greeting, frame ends and held
// "+" characters depend on time, so the loop checks them on each pass.
constexpr char SOH = 1, STX = 2, ETX = 3, ENQ = 5, BEL = 7, VT = 11, CHIEDI = 0x12;
constexpr double GUARDIA_S = 1.0;      // silence before "+++" (the station keeps 1.2 s)
constexpr double FINE_FRAME_S = 0.3;   // a frame ends after this much silence
constexpr double SALUTO_DOPO_S = 0.1;  // the greeting follows the station's opening
// Characters beyond this length are dropped; the line is still handled, cut short, when its end
// arrives.
constexpr size_t CLIENT_LINE_MAX = 4096;

// Written by the signal handler and read by the run loop, hence the type that a handler may set.
volatile sig_atomic_t fermati = 0;

// Seconds on the steady clock: meaningful as differences, and not disturbed when the system time
// is changed.
double adesso() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Starting values from the command line that double as the modem's live settings: MYCALL, TO, ACK
// and the like overwrite them, so they survive an UNPLUG and PLUG.
struct Opzioni {
    std::string link;
    int control = 0, users = 0;
    std::string call = "IZ0SIM", mode = "SERVER", to = "ALL", ack = "OFF", freq = "433.5000";
    int retry = 4;
    // Empty means no value was given, so the greeting leaves TXDELAY out and SETTINGS shows "-".
    std::optional<int> txdelay;
    bool no_greeting = false, no_server = false, no_txdelay = false, not_merak = false, silent = false;
    // Zero means no limit on how fast the station's bytes are read.
    int bps = 0;
};

// One connection to the control or the users port.
struct Client {
    int fd;
    // Set at accept time from the listener the connection came through; it decides which handler
    // gets the lines.
    bool utente;
    // The unfinished line, kept between reads because one recv may bring half a line or several.
    std::string in;
    std::string call;  // user radios: the callsign given on the first line
};

// Opens a loopback listener and puts the real port in `scelta`. Throws if the port cannot be bound
// or listened on.
int ascolta(int port, int& scelta) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0)
        throw std::runtime_error("port " + std::to_string(port) + ": " + std::strerror(errno));
    socklen_t len = sizeof a;
    // With port 0 the kernel picks a free port at bind, so the number has to be read back before
    // it can be printed.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    scelta = ntohs(a.sin_port);
    return fd;
}

// The text of `line` after its first `n` words.
std::string dopo_parole(const std::string& line, size_t n) {
    size_t pos = 0;
    for (size_t i = 0; i < n && pos != std::string::npos; ++i) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos != std::string::npos) pos = line.find_first_of(" \t", pos);
    }
    if (pos == std::string::npos) return "";
    pos = line.find_first_not_of(" \t", pos);
    return pos == std::string::npos ? "" : line.substr(pos);
}

// Blanks may stand anywhere, even inside a pair: "01 41" gives the bytes 0x01 and 0x41. An odd
// digit count or a non-hex character gives nullopt, while empty text gives an empty string, which
// is not an error.
std::optional<std::string> da_hex(const std::string& text) {
    std::string out, cifre;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) cifre += c;
    if (cifre.size() % 2) return std::nullopt;
    for (size_t i = 0; i < cifre.size(); i += 2) {
        // Both digits are checked first because stoi stops quietly at a bad second one: "4G" would
        // be read as 4.
        if (!std::isxdigit(static_cast<unsigned char>(cifre[i])) ||
            !std::isxdigit(static_cast<unsigned char>(cifre[i + 1])))
            return std::nullopt;
        out += static_cast<char>(std::stoi(cifre.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Single-threaded: the members are touched from the run loop and what it calls, so there are no
// locks. Handlers may change settings or replace the pty in the middle of a pass, and the order of
// steps in run allows for that.
class Radio {
public:
    explicit Radio(Opzioni o) : o_(std::move(o)) {}

    int run();

private:
    // ---- the pty, the station's side of the radio
    void collega();
    void scollega();
    void alla_porta(const std::string& bytes);
    void dalla_porta(const std::string& bytes);
    void saluta();
    std::string saluto() const;

    // ---- the modem
    void byte_dati(char c);
    void byte_comando(char c);
    void comando(const std::string& line);
    void fine_frame();
    void ricevuti(double now);
    std::string impostazioni() const;

    // ---- the other side
    void a_tutti_i_controlli(const std::string& line);
    void al_controllo(Client& c, const std::string& line);
    void dall_utente(Client& c, const std::string& line);
    void sulla_radio(const std::string& call, const std::string& text);
    void agli_utenti(const std::string& call, const std::string& text);
    static std::string schermo(const std::string& text);
    void scrivi(int fd, const std::string& bytes);

    Opzioni o_;
    // All three are -1 while unplugged, and the rest of the class tests them to know whether a pty
    // exists.
    int master_ = -1, slave_ = -1, notify_ = -1;
    std::string pty_;
    int ctl_srv_ = -1, usr_srv_ = -1;
    std::vector<Client> clienti_;

    // True between "+++" and EXIT or the next opening of the port; it routes station bytes to
    // byte_comando instead of byte_dati.
    bool comandi_ = false;
    std::string riga_cmd_;
    // Time of the last station byte. It serves both the guard silence before "+++" and the silence
    // that ends a frame.
    double ultimo_rx_ = 0;
    int piu_ = 0;  // "+" characters held back while an escape may be starting
    // in_tag_ covers the part of a SERVER frame between SOH and STX, where the callsign is
    // collected.
    bool in_frame_ = false, in_tag_ = false;
    std::string frame_call_, frame_testo_, tag_;
    // When the pending greeting is due; empty when none is waiting.
    std::optional<double> saluto_alle_;
    // Callsigns set by the NOACK control command; a frame sent to one of them is answered with a
    // "NO ACK" notice.
    std::set<std::string> noack_;
    bool busy_ = false;
    // Last station heard, from SEND or a user radio; it is the destination when TO is LAST.
    std::string ultimo_utente_;
    // Token bucket for the speed limit: bytes that may be read now, and when that was last worked
    // out.
    double gettoni_ = 0, gettoni_alle_ = 0;
};

std::string Radio::saluto() const {
    std::string s = "*** AZK MERAK " + o_.call + " MODE " + o_.mode + " TO " + o_.to + " ACK " + o_.ack +
                    " RETRY " + std::to_string(o_.retry);
    if (!o_.freq.empty()) s += " FREQ " + o_.freq;
    if (o_.txdelay && !o_.no_txdelay) s += " TXDELAY " + std::to_string(*o_.txdelay);
    return s + "\r\n";
}

std::string Radio::impostazioni() const {
    std::string s = "SETTINGS MYCALL " + o_.call + " MODE " + o_.mode + " TO " + o_.to + " ACK " + o_.ack +
                    " RETRY " + std::to_string(o_.retry) + " FREQ " + (o_.freq.empty() ? "-" : o_.freq);
    s += " TXDELAY " + (o_.txdelay ? std::to_string(*o_.txdelay) : std::string("-"));
    s += std::string(" PLUGGED ") + (master_ >= 0 ? "yes" : "no") + " BUSY " + (busy_ ? "on" : "off");
    return s;
}

// Creates a fresh pty, whose name may differ from the previous one. The slave end stays open here
// too, so the master does not report a hang-up while the station has the port closed.
void Radio::collega() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    fcntl(master_, F_SETFL, O_NONBLOCK);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Raw from the start: nothing the radio writes is echoed back or translated.
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
    pty_ = ttyname(slave_);
    // The station's opening of the port stands for the reset pulse a pty cannot carry.
    notify_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The watch is set after openpty has opened the slave, so that opening is not counted, and
    // before the link appears, so a station waiting for the link is not missed.
    inotify_add_watch(notify_, pty_.c_str(), IN_OPEN);
    // BUSY outlives an unplug, so it is applied again to the new pty.
    if (busy_) tcflow(slave_, TCOOFF);
    if (!o_.link.empty()) {
        std::error_code ec;
        // An old link must go first, since create_symlink fails on an existing path. Errors land
        // in `ec` and are ignored: the pty works without the link.
        std::filesystem::remove(o_.link, ec);
        std::filesystem::create_symlink(pty_, o_.link, ec);
    }
    comandi_ = false;
    in_frame_ = false;
}

void Radio::scollega() {
    if (!o_.link.empty()) {
        std::error_code ec;
        std::filesystem::remove(o_.link, ec);
    }
    // Each descriptor returns to -1, so calling this when already unplugged closes nothing twice.
    for (int* fd : {&notify_, &slave_, &master_})
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    // A greeting still waiting for the old port must not go out on the next one.
    saluto_alle_.reset();
}

void Radio::alla_porta(const std::string& bytes) {
    // What the station cannot take now is lost, as on the air.
    if (master_ >= 0 && !bytes.empty()) {
        // The master is non-blocking: a full buffer gives a short write or an error instead of
        // stalling the loop.
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        (void)n;
    }
}

void Radio::saluta() {
    if (o_.silent || o_.not_merak || o_.no_greeting) return;
    alla_porta(saluto());
}

// Splits the station's bytes between text, commands and the "+++" escape. A "+" counts if it
// follows the guard silence or an already held "+", and the third one switches at once without
// waiting for silence after it.
void Radio::dalla_porta(const std::string& bytes) {
    double now = adesso();
    if (o_.silent) return;
    for (char c : bytes) {
        // Bytes of one read share the same `now`, so the guard can hold for the first of them but
        // not for those after it.
        bool guardia = now - ultimo_rx_ >= GUARDIA_S;
        ultimo_rx_ = now;
        if (c == '+' && (piu_ > 0 || guardia)) {
            if (++piu_ == 3) {
                piu_ = 0;
                // The open frame is sent before command mode starts, otherwise its text would wait
                // behind the commands.
                if (in_frame_) fine_frame();
                a_tutti_i_controlli("CMD +++");
                if (o_.not_merak) {
                    alla_porta("\xAB\xCD");
                } else {
                    comandi_ = true;
                    riga_cmd_.clear();
                    alla_porta("\r\nMERAK>");
                }
            }
            continue;
        }
        // Another character ends a possible escape: "++a" delivers the two held "+" first, then
        // "a", keeping the order.
        for (; piu_ > 0; --piu_) comandi_ ? byte_comando('+') : byte_dati('+');
        comandi_ ? byte_comando(c) : byte_dati(c);
    }
}

void Radio::byte_dati(char c) {
    if (o_.not_merak) return;
    // Answered at once, even in the middle of a frame, and never added to the text.
    if (c == CHIEDI) {
        if (!o_.no_greeting) alla_porta(saluto());
        return;
    }
    // Outside SERVER mode there are no markers: any byte opens or extends a frame, "-" stands for
    // the unnamed destination, and silence or "+++" ends it.
    if (o_.mode != "SERVER") {
        in_frame_ = true;
        frame_call_ = "-";
        frame_testo_ += c;
        return;
    }
    if (c == SOH) {
        // A new SOH also closes the previous frame, so frames sent back to back need no pause
        // between them.
        if (in_frame_) fine_frame();
        in_frame_ = in_tag_ = true;
        tag_.clear();
        frame_testo_.clear();
        return;
    }
    if (!in_frame_) return;  // bytes outside a frame are not sent by the modem
    if (in_tag_) {
        if (c == STX) {
            in_tag_ = false;
            // The tag is kept to 16 characters; extra ones are dropped, and STX still ends it.
            frame_call_ = upper(azk::trim(tag_));
        } else if (tag_.size() < 16) {
            tag_ += c;
        }
        return;
    }
    frame_testo_ += c;
}

// Reports the frame to the control clients, shows it to the users it is meant for, then sends any
// NO ACK notice back to the station.
void Radio::fine_frame() {
    in_frame_ = false;
    if (in_tag_) {
        in_tag_ = false;
        return;  // a frame cut in its tag never reaches the air
    }
    std::string call = frame_call_.empty() ? "-" : frame_call_;
    a_tutti_i_controlli("TX " + call + " " + azk::leggibile(frame_testo_, std::string::npos));
    std::string dest = call;
    // An unnamed frame follows the TO setting: ALL reaches every named user, LAST the station
    // heard last, anything else that callsign.
    if (call == "-") dest = o_.to == "LAST" ? ultimo_utente_ : o_.to;
    agli_utenti(dest, frame_testo_);
    // The notice has SOH and STX with an empty tag between them, so it is not attributed to a
    // callsign.
    if (noack_.count(dest)) alla_porta(std::string{SOH, STX} + "*** NO ACK " + dest + "\r\n");
    frame_testo_.clear();
}

void Radio::byte_comando(char c) {
    // Makes CR LF count as one line end: CR runs the command and empties the buffer, then LF finds
    // it empty. A lone CR still gets a new prompt.
    if (c == '\n' && riga_cmd_.empty()) return;
    if (c == '\r' || c == '\n') {
        std::string line = azk::trim(riga_cmd_);
        riga_cmd_.clear();
        if (line.empty()) {
            alla_porta("\r\nMERAK>");
            return;
        }
        a_tutti_i_controlli("CMD " + line);
        comando(line);
        return;
    }
    if (riga_cmd_.size() < 256) riga_cmd_ += c;
}

// Expects a line with at least one word, which byte_comando ensures. Each branch checks its own
// arguments, so a known verb with a bad argument falls through to ERROR and changes nothing.
void Radio::comando(const std::string& line) {
    auto parole = azk::split_ws(line);
    std::string verbo = upper(parole[0]);
    std::string arg = parole.size() > 1 ? upper(parole[1]) : "";
    bool ok = true;
    std::string extra;
    if (verbo == "MYCALL" && !arg.empty() && arg.size() <= 6) {
        o_.call = arg;
    } else if (verbo == "MODE" && arg == "SERVER") {
        // With --no-server the command is recognised but refused, and the mode stays as it was.
        ok = !o_.no_server;
        if (ok) o_.mode = "SERVER";
    } else if (verbo == "TO" && !arg.empty()) {
        o_.to = arg;
        // TO also leaves SERVER mode: "TO ALL" gives BCAST and any other destination P2P. MODE
        // SERVER is the way back.
        o_.mode = arg == "ALL" ? "BCAST" : "P2P";
    } else if (verbo == "ACK" && (arg == "ON" || arg == "OFF")) {
        o_.ack = arg;
    } else if (verbo == "RETRY" && arg.size() == 1 && std::isdigit(static_cast<unsigned char>(arg[0]))) {
        o_.retry = arg[0] - '0';
    } else if (verbo == "TXDELAY" && !o_.no_txdelay && azk::parse_number(arg)) {
        o_.txdelay = static_cast<int>(*azk::parse_number(arg));
    } else if (verbo == "ECHO" && (arg == "ON" || arg == "OFF")) {
    } else if (verbo == "STATUS") {
        extra = "PORT USB\r\nMYCALL " + o_.call + "\r\nMODE " + o_.mode + "\r\nTO " + o_.to + "\r\nACK " + o_.ack +
                "\r\nRETRY " + std::to_string(o_.retry) + "\r\n";
        if (!o_.freq.empty()) extra += "FREQ " + o_.freq + "\r\n";
    } else if (verbo == "EXIT") {
        // Returns early because the common answer below ends in a prompt, and after EXIT the port
        // carries text again.
        comandi_ = false;
        alla_porta("\r\nOK\r\n");
        return;
    } else {
        ok = false;
    }
    alla_porta("\r\n" + extra + (ok ? "OK" : "ERROR") + "\r\nMERAK>");
}

// The time-driven half of the receiver, called on each pass of the loop. In SERVER mode held "+"
// characters with no open frame are dropped by byte_dati; in the other modes they start a frame.
void Radio::ricevuti(double now) {
    if (in_frame_ && now - ultimo_rx_ >= FINE_FRAME_S) fine_frame();
    if (piu_ > 0 && now - ultimo_rx_ >= FINE_FRAME_S) {
        // Fewer than three "+": they were text after all.
        for (; piu_ > 0; --piu_) comandi_ ? byte_comando('+') : byte_dati('+');
    }
}

// Repeats until everything is sent, since send may take just a part. On an error the rest is
// dropped; the run loop removes the client when its recv reports the end.
void Radio::scrivi(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
    }
}

void Radio::a_tutti_i_controlli(const std::string& line) {
    for (auto& c : clienti_)
        if (!c.utente) scrivi(c.fd, line + "\n");
}

// In SERVER mode the sender's callsign goes in front, between SOH and STX; in the other modes the
// station gets bare text and cannot tell who sent it.
void Radio::sulla_radio(const std::string& call, const std::string& text) {
    if (o_.silent || o_.not_merak) return;
    if (o_.mode == "SERVER")
        alla_porta(std::string{SOH} + call + std::string{STX} + text + "\r");
    else
        alla_porta(text + "\r");
}

// What a radio's screen shows of a transmission: pages and list pages framed, the status line after
// ENQ, the ring.
std::string Radio::schermo(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        switch (c) {
            case STX: out += "\r\n+------ page ------\r\n"; break;
            case ETX: out += "+------------------\r\n"; break;
            case VT: out += "\r\n+--- list page ---\r\n"; break;
            case ENQ: out += "\r\n[status] "; break;
            case BEL: out += "(ring) "; break;
            case '\r':
                out += "\r\n";
                // CR LF is taken as one line end, so it does not show as a blank line.
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
                break;
            case '\n': out += "\r\n"; break;
            default:
                // Other control characters vanish. The cast keeps bytes from 128 up, which would
                // be negative where char is signed.
                if (static_cast<unsigned char>(c) >= 32) out += c;
        }
    }
    return out;
}

// A user who has not yet given a callsign receives nothing, not even text for ALL; two users with
// the same callsign both receive.
void Radio::agli_utenti(const std::string& call, const std::string& text) {
    for (auto& c : clienti_)
        if (c.utente && !c.call.empty() && (call == "ALL" || call == c.call)) scrivi(c.fd, schermo(text));
}

// The first non-blank line becomes the callsign, upper-cased and cut to 6 characters; later lines
// are transmitted under it.
void Radio::dall_utente(Client& c, const std::string& line) {
    if (c.call.empty()) {
        std::string call = upper(azk::trim(line)).substr(0, 6);
        if (call.empty()) return;
        c.call = call;
        scrivi(c.fd, "You are " + call + " on the air. Type lines to transmit them.\r\n");
        return;
    }
    ultimo_utente_ = c.call;
    sulla_radio(c.call, line);
}

void Radio::al_controllo(Client& c, const std::string& line) {
    auto parole = azk::split_ws(line);
    if (parole.empty()) return;
    std::string verbo = upper(parole[0]);
    // Requires the word at `i` to be the last one: "BUSY on" fits i = 1, "NOACK X1 on" fits i = 2,
    // and an extra word gives nullopt, hence an error answer.
    auto on_off = [&](size_t i) -> std::optional<bool> {
        if (parole.size() != i + 1) return std::nullopt;
        std::string v = upper(parole[i]);
        if (v != "ON" && v != "OFF") return std::nullopt;
        return v == "ON";
    };
    std::string answer = "OK";
    if (verbo == "SEND" && parole.size() >= 2) {
        ultimo_utente_ = upper(parole[1]);
        // The text is taken from the original line, not from the split words, so its case and
        // spacing reach the station unchanged.
        sulla_radio(upper(parole[1]), dopo_parole(line, 2));
    } else if (verbo == "RAW") {
        auto bytes = da_hex(dopo_parole(line, 1));
        if (bytes)
            alla_porta(*bytes);
        else
            answer = "ERROR hex bytes expected";
    } else if (verbo == "NOACK") {
        auto on = parole.size() > 1 ? on_off(2) : std::nullopt;
        if (!on)
            answer = "ERROR NOACK <call> on|off";
        else if (*on)
            noack_.insert(upper(parole[1]));
        else
            noack_.erase(upper(parole[1]));
    } else if (verbo == "BUSY") {
        auto on = on_off(1);
        if (!on) {
            answer = "ERROR BUSY on|off";
        } else {
            busy_ = *on;
            // Stopping output on the slave holds back the station's own writes, as a busy port
            // would. While unplugged the flag is just remembered.
            if (slave_ >= 0) tcflow(slave_, busy_ ? TCOOFF : TCOON);
        }
    } else if (verbo == "UNPLUG") {
        scollega();
    } else if (verbo == "PLUG") {
        // PLUG on a plugged radio changes nothing and still answers OK. After a real plug the new
        // pty name is printed for whoever reads the output.
        if (master_ < 0) {
            collega();
            std::printf("pty %s\n", pty_.c_str());
            std::fflush(stdout);
        }
    } else if (verbo == "SETTINGS") {
        answer = impostazioni();
    } else {
        answer = "ERROR unknown command";
    }
    scrivi(c.fd, answer + "\n");
}

int Radio::run() {
    int ctl_port = 0, usr_port = 0;
    ctl_srv_ = ascolta(o_.control, ctl_port);
    usr_srv_ = ascolta(o_.users, usr_port);
    collega();
    std::printf("control %d\nusers %d\npty %s\n", ctl_port, usr_port, pty_.c_str());
    std::fflush(stdout);

    while (!fermati) {
        double now = adesso();
        // The order is fixed: the two listeners, then the pty descriptors present, then the
        // clients in the order of clienti_. Later steps find their entries by position.
        std::vector<pollfd> p{{ctl_srv_, POLLIN, 0}, {usr_srv_, POLLIN, 0}};
        // The air takes the station's bytes no faster than its speed allows.
        if (o_.bps > 0) {
            double per_s = o_.bps / 10.0;
            // At 1200 bps `per_s` is 120 and the bucket holds at most 31 bytes, a quarter second
            // plus one. The extra one lets even a very low speed collect the whole token needed
            // for a read.
            gettoni_ = std::min(per_s / 4 + 1, gettoni_ + (now - gettoni_alle_) * per_s);
            gettoni_alle_ = now;
        }
        // Without a token the master is left out of the poll, so the station's bytes wait in the
        // pty and its writes slow down by themselves.
        bool leggo = master_ >= 0 && (o_.bps == 0 || gettoni_ >= 1);
        if (leggo) p.push_back({master_, POLLIN, 0});
        if (notify_ >= 0) p.push_back({notify_, POLLIN, 0});
        size_t primo_cliente = p.size();
        for (auto& c : clienti_) p.push_back({c.fd, POLLIN, 0});
        // The 50 ms limit bounds how late the timed steps and the token refill can run when
        // nothing arrives. A signal gives EINTR, and the loop condition then sees the flag.
        int r = poll(p.data(), p.size(), 50);
        if (r < 0 && errno != EINTR) break;
        now = adesso();

        for (size_t i = 0; i < 2; ++i)
            if (p[i].revents & POLLIN) {
                int fd = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
                // New clients go at the end, beyond the entries polled in this pass, so existing
                // positions still match.
                if (fd >= 0) clienti_.push_back({fd, i == 1, "", ""});
            }
        for (size_t i = 2; i < primo_cliente; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
            if (p[i].fd == master_) {
                char buf[512];
                size_t quanti = sizeof buf;
                // Rounds down to whole tokens; at least one is there, or the master would not have
                // been polled.
                if (o_.bps > 0) quanti = std::min(quanti, static_cast<size_t>(gettoni_));
                ssize_t n = ::read(master_, buf, quanti);
                if (n > 0) {
                    gettoni_ -= static_cast<double>(n);
                    dalla_porta(std::string(buf, static_cast<size_t>(n)));
                }
            } else if (p[i].fd == notify_) {
                char ev[4096];
                // Empties the queue, so several openings seen together lead to one greeting.
                while (::read(notify_, ev, sizeof ev) > 0) {
                }
                // The station opened the port: its reset pulse drops what the modem held.
                if (slave_ >= 0) tcflush(slave_, TCIFLUSH);
                // Command mode and any unfinished frame are dropped without a TX line, because an
                // opened port starts from a reset modem.
                comandi_ = false;
                in_frame_ = false;
                piu_ = 0;
                // Each new opening moves the greeting later, so it follows the last one.
                saluto_alle_ = now + SALUTO_DOPO_S;
            }
        }
        std::vector<int> chiusi;
        // Clients come after the pty descriptors because an UNPLUG or PLUG in their lines replaces
        // those descriptors.
        for (size_t i = primo_cliente; i < p.size(); ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Client& c = clienti_[i - primo_cliente];
            char buf[1024];
            ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
            if (n <= 0) {
                // Closing waits until after the loop: erasing now would shift clienti_ against the
                // polled positions.
                chiusi.push_back(c.fd);
                continue;
            }
            for (ssize_t k = 0; k < n; ++k) {
                unsigned char b = static_cast<unsigned char>(buf[k]);
                if (b == '\r' || b == '\n') {
                    // Blank user lines are skipped, so the LF of a CR LF pair does not transmit an
                    // empty message.
                    if (!c.in.empty() || !c.utente) {
                        std::string line = c.in;
                        c.in.clear();
                        c.utente ? dall_utente(c, line) : al_controllo(c, line);
                    }
                } else if (b >= 32 && b != 255 && c.in.size() < CLIENT_LINE_MAX) {
                    c.in += static_cast<char>(b);
                }
            }
        }
        for (int fd : chiusi) {
            ::close(fd);
            // Erased before the next accept, which could otherwise hand out the same descriptor
            // number while the old entry is still listed.
            std::erase_if(clienti_, [fd](const Client& c) { return c.fd == fd; });
        }
        if (saluto_alle_ && now >= *saluto_alle_) {
            saluto_alle_.reset();
            saluta();
        }
        ricevuti(now);
    }
    // Leaving the loop by signal or poll error also removes the symbolic link.
    scollega();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Opzioni o;
    CLI::App app{"Simulated radio: a modem on a pseudo-terminal"};
    app.add_option("--link", o.link, "stable symbolic link to the pty");
    app.add_option("--control", o.control, "control port on loopback (0 picks one)");
    app.add_option("--users", o.users, "users port on loopback (0 picks one)");
    app.add_option("--call", o.call);
    app.add_option("--mode", o.mode);
    app.add_option("--to", o.to);
    app.add_option("--ack", o.ack);
    app.add_option("--retry", o.retry)->check(CLI::Range(0, 9));
    app.add_option("--freq", o.freq);
    app.add_option("--txdelay", o.txdelay);
    app.add_flag("--no-greeting", o.no_greeting, "older firmware: no greeting at all");
    app.add_flag("--no-server", o.no_server, "MODE SERVER answered ERROR");
    app.add_flag("--no-txdelay", o.no_txdelay, "TXDELAY answered ERROR");
    app.add_flag("--not-merak", o.not_merak, "the radio is on but outside the modem application");
    app.add_flag("--silent", o.silent, "answers nothing");
    app.add_option("--bps", o.bps, "accept the station's bytes no faster than this")->check(CLI::NonNegativeNumber);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Prints the message for a bad option and also the help text, since CLI11 delivers --help
        // as a ParseError; both end with status 2.
        app.exit(e);
        return 2;
    }
    // Commands are upper-cased as well, so comparisons such as mode == "SERVER" work for either
    // source.
    for (auto* s : {&o.call, &o.mode, &o.to, &o.ack}) *s = upper(*s);
    // A modem that does not know MODE SERVER cannot be in it.
    if (o.no_server && o.mode == "SERVER") o.mode = o.to == "ALL" ? "BCAST" : "P2P";
    struct sigaction sa{};
    // Just sets the flag; the loop notices it and unplugs in the normal way.
    sa.sa_handler = [](int) { fermati = 1; };
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Writing to a client that has left gives an error return instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    try {
        return Radio(o).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "radio_sim: %s\n", e.what());
        return 1;
    }
}
