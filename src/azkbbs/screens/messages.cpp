// The message base: whose mail is whose, the zone of the messages, reading, deleting from one's own
// mailbox, resending, writing from a terminal and the one-line messages a radio prepares offline.
#include <algorithm>
#include <utility>

#include "azkbbs/crypto.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"

namespace azk {

namespace {

using Pairs = std::vector<std::pair<long long, Message>>;

constexpr int ZONE_WAIT_S = 600;
constexpr int TEXT_LINE_WAIT_S = 300;
constexpr size_t LIST_MAX = 9;
constexpr size_t CALL_MAX = 9;
constexpr size_t ADDRESS_MAX = 24;
constexpr size_t SUBJECT_MAX = 40;
constexpr size_t TEXT_LINE_MAX = 200;
// A text written from a terminal: what a reader pages through in a few screens. Past either bound
// the writing ends as if the empty line had come, so nobody can store a text that every later list
// and login would have to carry.
constexpr size_t TEXT_LINES_MAX = 100;
constexpr size_t TEXT_BYTES_MAX = 8000;
// What a one-line message keeps when it is stored here.
constexpr size_t RIGA_SUBJECT_MAX = 32;
constexpr size_t RIGA_BODY_MAX = 200;
constexpr size_t RESEND_TO_SHOWN = 12;

const char* const MSGOK = "^MSGOK";
const char* const UNSENT = "^UNSENT";

bool is_digit_key(const std::string& key) { return key.size() == 1 && key[0] >= '1' && key[0] <= '9'; }

std::vector<std::string> split_lf(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0, lf;
    while ((lf = text.find('\n', start)) != std::string::npos) {
        out.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    out.push_back(text.substr(start));
    return out;
}


// The body as screen lines: every paragraph wrapped, an empty paragraph kept as an empty line.
std::vector<std::string> body_lines(const std::string& body, int cols) {
    std::vector<std::string> out;
    for (auto& para : split_lf(body)) {
        auto lines = wrap(para, cols);
        if (lines.empty()) lines.emplace_back();
        out.insert(out.end(), lines.begin(), lines.end());
    }
    return out;
}

bool to_everyone(const std::string& to) { return to.empty() || upper(to) == "ALL"; }

// ALL, a callsign, or a callsign "@" the callsign of its station: nothing else is a recipient.
bool destinatario_valido(const std::string& dest) {
    if (dest == "ALL") return true;
    const size_t at = dest.find('@');
    if (at == std::string::npos) return nominativo_valido(dest);
    return nominativo_valido(std::string_view(dest).substr(0, at)) &&
           nominativo_valido(std::string_view(dest).substr(at + 1));
}

// The first `room` bytes of `line`, never cutting a character in two.
std::string primi_byte(const std::string& line, size_t room) {
    if (line.size() <= room) return line;
    while (room > 0 && (static_cast<unsigned char>(line[room]) & 0xC0) == 0x80) --room;
    return line.substr(0, room);
}

std::string saved_no(const Bbs& b, long long n, bool urgent) {
    return b.tr("Saved no. %d%s", n, urgent ? b.tr(" URGENT") : "");
}

// What the writer is told of where his new message went.
std::string where_it_went(const Bbs& b, const Instradato& r, bool urgent) {
    if (!r.nota.empty()) return r.nota;
    return r.numero ? saved_no(b, r.numero, urgent) : b.tr("Sent.");
}

}  // namespace

std::string Bbs::indirizzo_di(const std::string& text) {
    std::string t = upper(trim(text));
    return utf8_prefix(t, t.find('@') != std::string::npos ? ADDRESS_MAX : CALL_MAX);
}

std::set<long long> Bbs::nascosti() { return st_.hidden_for(user.value_or("")); }

std::vector<std::pair<long long, Message>> Bbs::new_messages() {
    std::vector<std::pair<long long, Message>> out;
    if (!user) return out;
    const auto hidden = nascosti();
    for (auto& m : st_.messages()) {
        if (m.to != "ALL" && m.to != *user) continue;
        if (m.deleted || m.read.count(*user) || hidden.count(m.id)) continue;
        out.emplace_back(m.id, m);
    }
    return out;
}

std::vector<Message> Bbs::non_letti() {
    std::vector<Message> out;
    for (auto& [id, m] : new_messages()) out.push_back(m);
    std::stable_partition(out.begin(), out.end(), [](const Message& m) { return m.urgent; });
    return out;
}

std::vector<std::pair<long long, Message>> Bbs::sent_messages() {
    Pairs out;
    const std::string me = upper(user.value_or(""));
    auto all = st_.messages();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
        if (upper(it->from) == me) out.emplace_back(it->id, *it);
    return out;
}

// ---- the zone

void Bbs::msg_menu() {
    list_map.clear();
    in_lista = false;
    if (!wide) {
        say({"1 New", "2 All", "3 Sent", "4 Unsent"});
        return;
    }
    say({"", "  1  New messages            (then the number to read)",
         "  2  All messages            (then the number to read)",
         "  3  Sent                    (the ones the station took over)",
         "  4  Unsent                  (still waiting in your radio)", "  5  Write a message",
         "  D  Delete the message just read", "  *  Back to the main menu", ""});
}

Step Bbs::mostra_non_letti() {
    const auto waiting = non_letti();
    const auto urgenti = std::count_if(waiting.begin(), waiting.end(), [](const Message& m) { return m.urgent; });
    for (size_t i = 0; i < waiting.size(); ++i) {
        const Message& m = waiting[i];
        list_map = {{1, m.id}};
        // Urgent mail comes first, so its place in the walk is its number among the urgent ones.
        if (m.urgent && urgenti > 1) say({tr("URGENT %d of %d", i + 1, urgenti)});
        Step r = read_message(1, i + 1 < waiting.size() ? tr("1 next  EXIT stop") : "");
        if (r.esito != Step::done) return r;
        // Only a delete belongs to this walk; any other key just goes on to the next message.
        if (r.key && upper(r.key->substr(0, 1)) == "D" && cancella_messaggio().esito == Step::gone)
            return Step::gone;
    }
    return Step::done;
}

namespace {

// The zone of the messages between two answers: which list is shown, and what each key does.
class ZonaMessaggi {
public:
    explicit ZonaMessaggi(Bbs& b) : b_(b) {}

    // Back to the menu of the zone, no list shown.
    void to_menu() {
        b_.msg_menu();
        kind_.clear();
        b_.in_sent = false;
    }

    // Shows the list of `kind`: "new", "sent", or "all" (also any other).
    Step listing(const std::string& kind) {
        kind_ = kind;
        b_.in_sent = kind == "sent";
        Pairs pairs;
        if (kind == "new") {
            pairs = b_.new_messages();
        } else if (kind == "sent") {
            pairs = b_.sent_messages();
        } else {
            for (auto& m : b_.store().messages()) pairs.emplace_back(m.id, m);
        }
        Step r = b_.list_messages(pairs);
        if (r.esito == Step::back) to_menu();
        return r;
    }

    // The list of the moment again.
    Step listing() { return listing(kind_); }

    // A number pressed on a list: the message. A delete or another number pressed on it is the
    // next answer; any other key closes it back to the list.
    Step leggi(int n) {
        Step r = b_.read_message(n);
        if (r.esito == Step::gone) return r;
        const std::string next = upper(r.key.value_or("").substr(0, 1));
        if (next == "D" || is_digit_key(next)) return r;
        return listing();
    }

    // What the answer `line` (its first letter `key`, upper-cased) does; a key the step hands back
    // is the next answer. Leaving the zone is the caller's.
    Step risposta(const std::string& line, const std::string& key) {
        if (Bbs::BACK.count(key)) {
            to_menu();
            return {};
        }
        if (upper(line) == "DA") return dopo(b_.svuota_lista());
        if (key == "D" && b_.last_read) return dopo(b_.cancella_messaggio());
        if (b_.in_lista && is_digit_key(key)) return leggi(key[0] - '0');
        if (key == "1" || key == "N") return listing("new");
        if (key == "2" || key == "L") return listing("all");
        if (key == "3") return listing("sent");
        if (key == "R" && b_.last_read) {
            b_.resend_message();
        } else if (key == "4") {
            b_.unsent_hint();
        } else if (key == "5" || key == "S" || key == "W") {
            scrivi();
        } else if (Bbs::HELP.count(key) || Bbs::NEXT.count(key) || Bbs::HOME.count(key)) {
            if (b_.in_lista) return listing();
            to_menu();
        } else {
            b_.menu_hint();
        }
        return {};
    }

private:
    // After a change to the mailbox the list of the moment is shown again.
    Step dopo(Step r) { return r.esito == Step::gone ? r : listing(); }

    void scrivi() {
        if (b_.profile == Profilo::R) {
            b_.say({"Write from the PC,", "or from the pager."});
            return;
        }
        b_.write_message();
        to_menu();
    }

    Bbs& b_;
    std::string kind_;  // the list of the moment: "new", "all", "sent", or none
};

}  // namespace

Step Bbs::message_base() {
    where = "1";
    if (mostra_non_letti().esito == Step::gone) return Step::gone;
    msg_menu();
    ZonaMessaggi zona(*this);
    std::optional<std::string> handed;  // a key typed on a list or a message: the next answer
    while (true) {
        auto line = handed ? std::exchange(handed, std::nullopt) : ask(std::nullopt, ZONE_WAIT_S);
        if (!line) return Step::gone;
        if (riga_messaggio(*line)) continue;
        const std::string key = upper(line->substr(0, 1));
        if (BACK.count(key) && !in_lista) return Step::done;
        Step r = zona.risposta(*line, key);
        if (r.esito == Step::gone) return Step::gone;
        handed = std::move(r.key);
    }
}

// ---- lists and reading

Step Bbs::list_messages(const std::vector<std::pair<long long, Message>>& pairs) {
    const std::string me = upper(user.value_or(""));
    const auto hidden = nascosti();
    std::vector<const Message*> received, sent;
    for (auto& [id, m] : pairs) {
        if (m.deleted || hidden.count(id)) continue;
        const std::string to = upper(m.to);
        if (to == me || to == "ALL")
            received.push_back(&m);
        else if (upper(m.from) == me)
            sent.push_back(&m);
    }
    auto newest_first = [](const Message* a, const Message* b) { return a->id > b->id; };
    std::sort(received.begin(), received.end(), newest_first);
    std::sort(sent.begin(), sent.end(), newest_first);
    std::vector<const Message*> shown = received;
    // The radio keeps what it sent in its own outbox.
    if (profile != Profilo::R) shown.insert(shown.end(), sent.begin(), sent.end());
    if (shown.size() > LIST_MAX) shown.resize(LIST_MAX);

    list_map.clear();
    for (size_t i = 0; i < shown.size(); ++i) list_map[static_cast<int>(i + 1)] = shown[i]->id;
    in_lista = true;
    if (shown.empty()) {
        say({"No messages."});
        return Step::done;
    }

    std::vector<std::string> lines;
    if (big)
        lines.push_back("  NO.  FROM      TO        DATE        SUBJECT");
    else if (wide)
        lines.push_back(" NO. FROM    DATE  SUBJECT");
    for (size_t i = 0; i < shown.size(); ++i) {
        const Message& m = *shown[i];
        const std::string pos = std::to_string(i + 1);
        const char* flag = m.read.count(user.value_or("")) ? " " : m.urgent ? "!" : "*";
        if (big)
            lines.push_back(rjust(pos, 4) + " " + flag + " " + ljust(fit(m.from, 9), 9) + " " + ljust(fit(m.to, 9), 9) +
                            " " + ljust(m.date, 11) + " " + fit(m.subject, cols - 40));
        else if (wide)
            lines.push_back(rjust(pos, 3) + flag + " " + ljust(fit(m.from, 7), 7) + " " + fit(m.date, 5) + " " +
                            fit(m.subject, cols - 20));
        else
            lines.push_back(pos + flag + ljust(fit(m.from, 6), 6) + " " + fit(m.subject, 12));
    }
    if (wide) lines.push_back("  (* new, ! urgent)  press the number to read");
    return page(lines, false, "list");
}

Step Bbs::read_message(int n, const std::string& help) {
    auto at = list_map.find(n);
    std::optional<Message> m;
    if (at != list_map.end()) m = st_.message(at->second);
    if (!m || m->deleted) {
        say({"Not there."});
        return Step::done;
    }
    const bool repeated = !m->subject.empty() && trim(m->body).rfind(m->subject, 0) == 0;
    const std::string rule(static_cast<size_t>(cols), '-');

    std::vector<std::string> lines;
    if (big) {
        lines.push_back(tr("Message %d   from %s   to %s   %s", n, m->from, m->to, m->date));
        if (!repeated) lines.push_back(tr("Subject: %s", m->subject));
        lines.push_back(rule);
    } else if (wide) {
        lines.push_back(tr("No.%d from %s to %s", n, m->from, m->to));
        lines.push_back(repeated ? m->date : m->date + " " + fit(m->subject, cols - 13));
        lines.push_back(rule);
    } else {
        lines.push_back(fmt::sprintf("%d %s>%s", n, m->from, m->to));
        lines.push_back(repeated ? m->date : m->date + " " + fit(m->subject, 9));
    }

    const std::string key = profile == Profilo::R && !to_everyone(m->to) ? st_.user_key(*user) : "";
    if (key.empty()) {
        auto body = body_lines(m->body, cols);
        lines.insert(lines.end(), body.begin(), body.end());
    } else {
        // The radio unmasks character by character, so the body is made radio text before it is
        // wrapped: a letter that becomes several would otherwise push a line past the screen,
        // where the cut would throw the two key streams out of step.
        auto body = body_lines(per_la_radio(m->body), cols);
        // Each line carries at least one masked character.
        for (auto& l : body)
            if (l.empty()) l = " ";
        auto [nonce, masked] = crypto::encrypt(per_la_radio(join(body, NL)), key);
        auto sealed = split_lf(masked);
        lines.push_back(crypto::header(nonce) + " " + std::to_string(sealed.size()));
        lines.insert(lines.end(), sealed.begin(), sealed.end());
        log(fmt::sprintf("  %s: corpo cifrato (%d righe)", chi(), sealed.size()));
    }
    lines.push_back(wide ? rule : tr("--- end ---"));
    if (!help.empty()) lines.push_back(help);

    st_.mark_read(m->id, *user);
    Step r = page(lines, true, "msg");
    last_read = r.esito == Step::back ? 0 : m->id;
    return r;
}

// ---- deleting from one's own mailbox

Step Bbs::cancella_messaggio() {
    if (!last_read) {
        say({"Nothing to delete."});
        return Step::done;
    }
    // The radio asked on its own display before it sent the key.
    if (profile != Profilo::R) {
        auto answer = ask(tr("Delete no. %d? (1=yes) ", last_read));
        if (!answer) return Step::gone;
        if (*answer != "1") {
            say({"Kept."});
            return Step::done;
        }
    }
    const long long id = last_read;
    st_.hide_message(id, *user);
    log(fmt::sprintf("  %s: messaggio %d cancellato dalla sua casella", *user, id));
    last_read = 0;
    if (profile != Profilo::R) say({tr("Message %d deleted.", id)});
    return Step::done;
}

Step Bbs::svuota_lista() {
    if (list_map.empty()) {
        say({"Nothing to delete."});
        return Step::done;
    }
    if (profile != Profilo::R) {
        auto answer = ask(tr("Delete all %d? (1=yes) ", list_map.size()));
        if (!answer) return Step::gone;
        if (*answer != "1") {
            say({"Kept."});
            return Step::done;
        }
    }
    for (auto& [pos, id] : list_map) st_.hide_message(id, *user);
    const size_t n = list_map.size();
    log(fmt::sprintf("  %s: cancellati %d messaggi dalla sua casella", *user, n));
    list_map.clear();
    in_lista = false;
    if (profile != Profilo::R) say({tr("%d messages deleted.", n)});
    return Step::done;
}

// ---- resending, the unsent hint

bool Bbs::resend_message(long long id) {
    auto m = st_.message(id ? id : last_read);
    if (!m || m->deleted) {
        say({"Not there."});
        return true;
    }
    if (to_everyone(m->to)) {
        say({"Cannot resend", "a message to ALL."});
        return true;
    }
    if (!station) {
        say({"Cannot resend here."});
        return true;
    }
    Instradato r = station->instrada(m->to, *user, m->subject, m->body, m->urgent);
    log(fmt::sprintf("RINVIO %s -> %s (dal messaggio %d)", *user, m->to, m->id));
    say({r.nota.empty() ? tr("Sent again to %s", fit(m->to, RESEND_TO_SHOWN)) : r.nota});
    return true;
}

bool Bbs::unsent_hint() {
    if (profile == Profilo::R) {
        scrivi(std::string(UNSENT) + CRLF);
        say({"Unsent: see radio"});
    } else {
        say({"", "  Unsent messages are the ones your radio could not hand over.",
             "  They stay in the radio and you resend them from there.", ""});
    }
    return true;
}

// ---- writing

void Bbs::write_message() {
    if (!station) {
        say({"Cannot send here."});
        return;
    }
    auto to = ask("To (ALL=everyone):");
    if (!to || to->empty()) {
        say({"Cancelled."});
        return;
    }
    if (!destinatario_valido(indirizzo_di(*to))) {
        say({"Invalid callsign."});
        return;
    }
    auto subject = ask("Subject:");
    if (!subject || subject->empty()) {
        say({"Cancelled."});
        return;
    }
    auto urgent_answer = ask("Urgent? (1=yes)");
    if (!urgent_answer) return;
    const bool urgent = *urgent_answer == "1";

    say({"Text (empty=end)"});
    parti();
    std::vector<std::string> text;
    size_t bytes = 0;
    while (text.size() < TEXT_LINES_MAX && bytes < TEXT_BYTES_MAX) {
        auto line = link_.readline(TEXT_LINE_WAIT_S);
        if (!line || line->empty()) break;
        if (upper(trim(*line)) == "/A") {
            say({"Cancelled."});
            return;
        }
        // Every line but the first costs its line feed too.
        const size_t sep = text.empty() ? 0 : 1;
        const std::string kept = primi_byte(utf8_prefix(*line, TEXT_LINE_MAX), TEXT_BYTES_MAX - bytes - sep);
        if (kept.empty()) break;
        text.push_back(kept);
        bytes += kept.size() + sep;
    }
    if (text.empty()) {
        say({"Empty: cancelled."});
        return;
    }

    std::string dest = indirizzo_di(*to);
    if (dest.empty()) dest = "ALL";
    const std::string subj = utf8_prefix(*subject, SUBJECT_MAX);
    const Instradato r = station->instrada(dest, *user, subj, join(text, NL), urgent);
    if (r.numero)
        log(fmt::sprintf("MSG %d da %s a %s%s: %s (%d righe)", r.numero, *user, dest, urgent ? " URGENTE" : "", subj,
                         text.size()));
    say({where_it_went(*this, r, urgent)});
}

bool Bbs::riga_messaggio(const std::string& line) {
    if (!user || upper(line).rfind("MSG ", 0) != 0) return false;
    const std::string rest = trim(line.substr(4));
    const size_t space = rest.find(' ');
    const std::string dest = indirizzo_di(rest.substr(0, space));
    std::string text = space == std::string::npos ? "" : trim(rest.substr(space + 1));
    const bool urgent = !text.empty() && text[0] == '!';
    if (urgent) text = trim(text.substr(1));
    // A lone "!" carries no text either.
    if (dest.empty() || text.empty()) {
        say({"MSG <call> <text>"});
        return true;
    }
    if (!destinatario_valido(dest)) {
        say({"Invalid callsign."});
        return true;
    }

    if (!station) {
        say({"Cannot send here."});
        return true;
    }
    const Instradato r = station->instrada(dest, *user, utf8_prefix(text, RIGA_SUBJECT_MAX),
                                           utf8_prefix(text, RIGA_BODY_MAX), urgent);
    if (r.numero)
        log(fmt::sprintf("MSG %d da %s a %s%s (dalla radio, una riga)", r.numero, *user, dest,
                         urgent ? " URGENTE" : ""));
    // The radio drops the message from its outbox once the station took it over.
    if (profile == Profilo::R) scrivi(std::string(MSGOK) + CRLF);
    say({where_it_went(*this, r, urgent)});
    return true;
}

}  // namespace azk
