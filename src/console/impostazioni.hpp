// The Settings tab: the configuration form, made from the station's option table (no second list
// of options exists), with its check, its save, the reset to the defaults and the database
// backup; below them the frames "System service" and "Remote maintenance".
//
// Threads: the window thread, except the service commands and the service state, which can take
// seconds: they run on a thread of their own and hand their answer to the window thread.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "azkbbs/config.hpp"

namespace azk::console {

class App;

class SchedaImpostazioni : public QWidget {
public:
    explicit SchedaImpostazioni(App& app);

    // The console's configuration copy with the form's values in place of its own.
    Conf collect_settings() const;
    // "Check": the problems of the form, one per line, or "Done.".
    void check_settings();
    // "Save and apply": checks, writes the configuration file, takes it as the console's copy
    // and restarts the window's own station with it once the sysop agrees.
    void save_settings();
    // "Reset to defaults": every field shows its option's default; nothing is written.
    void defaults_settings();
    // "Backup database": asks where, then makes the copy there.
    void backup_db();
    // The copy of the archive in use at `path`; an error box when the store cannot make it.
    bool backup_a(const std::string& path);
    // The line of "Remote maintenance".
    std::string stato_nodo() const;

    // Each field whose option the map holds shows that value.
    void metti_valori(const Conf& conf);
    // The buttons of "System service": "start", "stop" or "status" sent to the installed service.
    void service_action(const std::string& azione);
    // "Install service".
    void install_service();
    // "Start with Windows" and "Remove from startup".
    void avvio_con_windows(bool aggiungi);
    // Asks the service's state and shows it in the frame's label (not on Windows).
    void aggiorna_stato_servizio();

    // The form's fields, by option name.
    const std::map<std::string, QWidget*>& vars() const { return vars_; }
    QLabel* etichetta_servizio() const { return stato_servizio_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* _campo(const config::Option& o, QWidget* parent);
    void _metti(const std::string& name, const ConfValue& value);
    ConfValue _valore(const std::string& name) const;
    QWidget* _servizio(QWidget* parent);
    void _servizio_occupato(bool occupato);

    App& app_;
    QScrollArea* scorri_ = nullptr;
    std::map<std::string, QWidget*> vars_;
    QLabel* stato_servizio_ = nullptr;
    std::vector<QPushButton*> bottoni_servizio_;
};

}  // namespace azk::console
