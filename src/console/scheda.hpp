// `Scheda`, a working tab of the window (messages, board, users, bulletins, map): it reloads what
// it shows when it becomes visible and on every fourth tick while visible, and reads the archive
// off the window thread, so that a database held busy by the station never freezes the window.
//
// Threads: the window thread, except the read handed to `in_fondo`, which runs on the window's
// pool of background reads and touches no widget.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QRunnable>
#include <QThreadPool>
#include <QWidget>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QStringList>

namespace azk::console {

class App;
class Elenco;

class Scheda : public QWidget {
public:
    // `nome` is the tab's English title; the widget is known as "tab_<nome>".
    Scheda(App& app, const char* nome);

    // Reloads what the tab shows. Unless forced, a tab whose list has a selected row is left alone:
    // the periodic reload never disturbs a selection.
    virtual void ricarica(bool force) = 0;
    // Whether "refresh all" reloads this tab too (the map loads only while it is shown).
    virtual bool con_le_altre() const { return true; }

protected:
    // Runs `leggi` on the window's pool of background reads and hands its result to `mostra` on
    // the window thread, unless the tab is gone by then; an error of the read reaches the status
    // bar. One read at a time per tab: a reload asked while one runs is made once it ends (forced
    // when any of the asks was).
    template <class T>
    void in_fondo(bool force, std::function<T()> leggi, std::function<void(T)> mostra);

    // Reloads `lista` with the rows `leggi` makes off the window thread, then runs `dopo` on the
    // window thread. Unless forced, a list with a selected row is not even read; rows that are the
    // ones the list shows cost the window thread nothing.
    void ricarica_elenco(Elenco* lista, bool force, std::function<std::vector<QStringList>()> leggi,
                         std::function<void()> dopo = {});

    App& app_;

private:
    void letto(bool force);
    QThreadPool& letture();
    void errore(const std::string& text);

    bool in_corso_ = false;
    std::optional<bool> ancora_;  // a reload asked while one ran: forced or not
};

template <class T>
void Scheda::in_fondo(bool force, std::function<T()> leggi, std::function<void(T)> mostra) {
    if (in_corso_) {
        ancora_ = ancora_.value_or(false) || force;
        return;
    }
    in_corso_ = true;
    QPointer<Scheda> io(this);
    letture().start([io, force, leggi = std::move(leggi), mostra = std::move(mostra)]() mutable {
        auto esito = std::make_shared<std::optional<T>>();
        auto errore = std::make_shared<std::string>();
        try {
            esito->emplace(leggi());
        } catch (const std::exception& e) {
            *errore = e.what();
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), [io, force, esito, errore, mostra = std::move(mostra)] {
            if (!io) return;
            if (*esito)
                mostra(std::move(**esito));
            else
                io->errore(*errore);
            io->letto(force);
        }, Qt::QueuedConnection);
    });
}

}  // namespace azk::console
