// `SchedaMessaggi`, the Messages tab: the archive's messages, read, written, deleted, restored,
// removed for good, purged and exported by the sysop. Also the rows and the export file it
// makes, as plain functions.
//
// Threads: the window thread; the reads of a reload run through `in_fondo`.
#pragma once

#include <QCheckBox>
#include <QPlainTextEdit>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "azkbbs/store.hpp"
#include "console/scheda.hpp"
#include "console/tabella.hpp"

namespace azk::console {

inline constexpr size_t LETTO_DA_MAX = 40;  // characters of the "Read by" column

// The "State" column: "!" when urgent, then "X" when deleted.
std::string stato_messaggio(const Message& m);
// The "Read by" column: the readers sorted, joined by ", ", cut to 40 characters.
std::string letto_da(const std::set<std::string>& read);
// A row of the list: number, sender, recipient, subject, date, state, readers.
std::vector<std::string> riga_messaggio(const Message& m);
// What the body area shows of a message.
std::string testo_messaggio(const Message& m);
// The export file: a header and one line per message, fields between ";", one line each.
std::string csv_messaggi(const std::vector<Message>& messages);

class SchedaMessaggi : public Scheda {
public:
    explicit SchedaMessaggi(App& app);

    void ricarica(bool force) override { load_messages(force); }

    void load_messages(bool force = true);
    void show_message();
    // The dialog that writes a message, to `dest` when given.
    void new_message(const std::string& dest = "");
    void del_message();
    void restore_message();
    void remove_messages();
    void purge_messages();
    void export_messages();

    Elenco* lista() const { return lista_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // The numbers of the selected rows, in the order of the selection.
    std::vector<long long> scelti() const;
    // Runs `fa` on every number and reports as the multi-row actions do.
    void agisci(const std::vector<long long>& numeri, const char* parola, const char* con_conto,
                const std::function<bool(long long)>& fa);
    // Stores a message written in the dialog: its number, 0 when nothing was stored.
    long long spedisci(const std::string& to, const std::string& subject, const std::string& body, bool urgent);
    // Says `text` now and again once the reload asked after it has shown its count.
    void riferisci(const std::string& text);

    QCheckBox* cancellati_;
    Elenco* lista_;
    QPlainTextEdit* corpo_;
    long long letture_ = 0;   // reloads started
    long long dopo_da_ = 0;   // the first reload that says `dopo_` after its count
    std::string dopo_;
    int contati_ = -1;        // rows counted by the last reload
};

}  // namespace azk::console
