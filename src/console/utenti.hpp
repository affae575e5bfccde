// `SchedaUtenti`, the Users tab: the stations known to the BBS, with their card, ban, key,
// removal, export and a message to one of them. Also the rows and the export file it makes, as
// plain functions.
//
// Threads: the window thread; the reads of a reload run through `in_fondo`.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "azkbbs/config.hpp"
#include "azkbbs/store.hpp"
#include "console/scheda.hpp"
#include "console/tabella.hpp"

namespace azk::console {

// The callsigns of the configuration's `admin` list (comma-separated), trimmed and upper-cased.
std::set<std::string> amministratori(const Conf& conf);
// Whether a key is the mask a remote station sends for a key it keeps to itself.
bool chiave_nascosta(const std::string& key);
// The words of the list in the window's language.
struct ParoleUtenti {
    std::string enrolling = "enrolling", yes = "yes";
};
// The "Key" column: "enrolling" while an enrollment is under way, else the key's card, else
// empty; a remote station's mask shows as four asterisks, since it hides the card too.
std::string colonna_chiave(const User& u, const ParoleUtenti& parole);
// A row of the list: callsign, visits, last seen, key, banned, admin, name, QTH.
std::vector<std::string> riga_utente(const std::string& call, const User& u, const std::set<std::string>& admins,
                                     const ParoleUtenti& parole);
// The export file: a header and one line per user sorted by callsign; never a key.
std::string csv_utenti(const std::map<std::string, User>& users);

class SchedaUtenti : public Scheda {
public:
    explicit SchedaUtenti(App& app);

    void ricarica(bool force) override { load_users(force); }

    void load_users(bool force = true);
    void edit_user();
    void ban_user(bool banned);
    void reset_user();
    void delete_user();
    void free_call();
    void write_to_user();
    void export_users();

    Elenco* lista() const { return lista_; }

private:
    // The callsign of the first selected row; empty, after saying so, when none is selected.
    std::string scelto();
    void togli_utente();

    Elenco* lista_;
};

}  // namespace azk::console
