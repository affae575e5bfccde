// The Bulletins tab: the weather, propagation and earthquake bulletins as the station holds them,
// and the editor of the sysop's notices, which the BBS offers on the air as bulletins of their own.
//
// Threads: the window thread, except the reads of a reload (the bulletin text and the notice
// names, on the window's pool of background reads) and the console's own bulletin refresh (a
// task of that pool that only fetches and stores under the bulletins' lock). Neither touches a
// widget.
#pragma once

#include <QPlainTextEdit>
#include <QPushButton>
#include <string>
#include <vector>

#include "console/scheda.hpp"
#include "console/tabella.hpp"

namespace azk {
class Bulletins;
}

namespace azk::console {

class SchedaBollettini : public Scheda {
public:
    explicit SchedaBollettini(App& app);

    void ricarica(bool force) override;

    // Reloads the tab, changing only what changed: the notice list when its names changed (the
    // selected name selected again), the bulletin text when it changed (its scroll kept).
    void load_bulletins();
    // "Refresh now": the own engine's bulletins fetched here, or an order to the station.
    void refresh_bulletins();
    // The notice chosen in the list into the editor.
    void open_notice();
    // "New file": asks a name and makes an empty notice of it.
    void new_notice();
    // "Save": the editor into the selected notice.
    void save_notice();
    // "Delete file": the selected notice, once confirmed.
    void del_notice();

    // The notice of that name as an empty file; false, with nothing made, for a name that is not
    // a plain file name (a path separator, "." or "..") or empty once trimmed. An existing notice
    // keeps its text.
    bool crea_avviso(const std::string& name);
    // The folder of the bulletin caches and the notices.
    std::string cartella() const;

    // What tests look at.
    QPlainTextEdit* testo() const { return testo_; }
    QPlainTextEdit* editor() const { return editor_; }
    Elenco* avvisi() const { return avvisi_; }

private:
    struct Letto {
        std::vector<std::string> nomi;
        std::string testo;
    };
    // The bulletin text: the bulletins of `bul` when given, else the cache files of `dir`.
    static std::string _testo_bollettini(Bulletins* bul, const std::string& dir);
    static std::vector<std::string> _nomi_avvisi(const std::string& dir);
    void _mostra(const Letto& letto);
    std::string _file_di(const QString& name) const;

    Elenco* avvisi_ = nullptr;
    QPlainTextEdit* testo_ = nullptr;
    QPlainTextEdit* editor_ = nullptr;
    // Set while the list is refilled: the selection it puts back opens nothing.
    bool riempio_ = false;
};

}  // namespace azk::console
