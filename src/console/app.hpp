// `App`, the sysop console's main window. It shows one station and binds to it in one of three
// ways, decided on every tick: its own engine running inside the window; a station process on
// this computer, watched through its status files and the shared archive, given orders through
// the archive's order queue; or a station elsewhere, reached through its HTTP interface.
//
// Threads: everything that touches a widget runs on the window thread (the tick, the buttons,
// the timers). Background work (the engine's threads, the remote probe, the slow part of Stop)
// reaches the window only through the log queue or a call queued on the window's event loop.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTextDocument>
#include <QThreadPool>
#include <QWidget>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/client.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/engine.hpp"
#include "azkbbs/i18n.hpp"
#include "azkbbs/store.hpp"
#include "console/aggiornamento.hpp"
#include "console/sonda.hpp"
#include "console/stati.hpp"
#include "console/radio_tab.hpp"
#include "console/tabella.hpp"

namespace azk::console {

class SchedaImpostazioni;

// Log lines waiting for the window; any thread adds.
class CodaLog {
public:
    void add(const std::string& line);
    // Up to `n` lines, oldest first.
    std::vector<std::string> prendi(size_t n);

private:
    std::mutex m_;
    std::deque<std::string> q_;
};

// The lamp of the top bar: a filled circle, red while the station is stopped, green while it runs.
class Lampada : public QWidget {
public:
    explicit Lampada(QWidget* parent);
    void accendi(bool running);
    bool accesa() const { return accesa_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    bool accesa_ = false;
};

class App : public QWidget {
public:
    App(std::string data_dir, std::string conf_path, std::shared_ptr<Remoto> nodo = nullptr);
    ~App() override;

    // ---- the frame
    void say(const std::string& text);
    QString status_text() const;
    // The archive in use: the remote client, the own engine's store, or one opened here.
    std::variant<Store*, Remoto*> store_in_uso();
    bool order(const std::string& role, const std::string& kind, const std::string& arg = "");
    nlohmann::json read_remote() const;
    void pull_service_log();
    void refresh_all();
    void refresh_tab(bool force = false);
    bool stazione_qui() const;
    void spegni_locali();
    void change_lang(const QString& name);
    void do_reload();
    void on_tick();

    // ---- the Monitor tab
    void do_beacon();
    void kick_session();
    void drop_heard();
    void clear_heard();
    void toggle_traffico();
    void toggle_range();
    void cambia_ritmo();
    int ritmo_scelto() const;
    void imposta_ritmo(int seconds);
    void save_log();

    // ---- start, stop, shut down
    void do_start(bool automatico = false);
    void do_stop();
    void do_shutdown();

    // What tests and the screenshots look at.
    Engine* engine() const { return engine_.get(); }
    const Conf& conf() const { return conf_; }
    const std::string& conf_path() const { return conf_path_; }
    // The console's configuration copy becomes `c` (the settings form saved it).
    void set_conf(Conf c);
    // The window language follows the copy's gui_lang, or lang; a new one builds the window again
    // once the caller is over.
    void lingua_da_conf();
    const nlohmann::json& remote() const { return remote_; }
    CodaLog& logq() { return logq_; }
    QTabWidget* tabs() const { return tabs_; }
    OffertaAggiornamento& aggiornamento() { return *agg_; }
    QString tab_title(int index) const;

    // What the tabs use of the frame.
    std::string T(const std::string& key) const;
    QString Q(const std::string& key) const;
    bool ask(const std::string& text);
    void mostra_errore(const std::string& text);
    void mostra_info(const std::string& text);
    void avvisa(const std::string& text);
    const std::string& data_dir() const { return data_dir_; }
    // The client through which the map asks the station for the network's stations: the remote
    // client in remote mode; else one for this computer's HTTP interface on `api_port` (the own
    // engine's setting when there is an engine), made once and kept; none when the port is 0.
    std::shared_ptr<Remoto> nodo_api();
    bool remote_mode() const { return _remote_mode(); }
    // The tabs' archive reads run here; whoever drops an archive waits for them first.
    QThreadPool& letture() { return letture_; }
    // The Radio tab of the current build, none in remote mode.
    SchedaRadio* scheda_radio() const { return radio_tab_; }
    // The Radio tab's note about the system service is written once per window.
    bool radionote() const { return radionote_; }
    void segna_radionote() { radionote_ = true; }

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    void _build();
    // The Settings tab, when the window shows one.
    SchedaImpostazioni* impostazioni() const;
    // The parts of the frame, top to bottom.
    QHBoxLayout* build_top_bar();
    void build_head(QHBoxLayout* top);
    void build_buttons(QHBoxLayout* top);
    QComboBox* build_language_choice();
    QTabWidget* build_tabs();
    QLabel* build_status_bar();
    QWidget* _monitor();
    // The Monitor tab's panels: the live log with its bar, the sessions, the counters, the heard list.
    QGroupBox* build_log_panel(QWidget* w);
    QHBoxLayout* build_log_bar(QWidget* sinistra);
    QGroupBox* build_sessions_panel(QWidget* w);
    QGroupBox* build_counters_panel(QWidget* w);
    QGroupBox* build_heard_panel(QWidget* w);
    QWidget* _about();
    void _titolo();
    bool _remote_mode() const { return static_cast<bool>(nodo_); }
    bool _mio_engine_va() const { return engine_ && engine_->running(); }
    // The status the tick shows: the watched or remote station's, or the own engine's.
    const nlohmann::json& _stato_da_mostrare();
    void _log_in_coda();
    void _ridisegna(const nlohmann::json& st);
    void _testa(const nlohmann::json& st);
    void _badge(const nlohmann::json& st);
    void _sessioni(const nlohmann::json& lista);
    void _sessioni(const std::vector<SessionInfo>& lista);
    void _contatori(const nlohmann::json& st);
    void _heard(const std::vector<Heard>& h);
    std::vector<Heard> _heard_dallo_store();
    void tell(bool automatico, const std::string& text);
    void _dopo_ms(int ms, std::function<void()> fn);

    std::string data_dir_;
    std::string conf_path_;
    std::shared_ptr<Remoto> nodo_;
    std::shared_ptr<Remoto> api_locale_;
    Conf conf_;
    Tr t_;
    CodaLog logq_;
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<Store> store_ro_;
    long long last_log_id_ = 0;
    nlohmann::json remote_ = nlohmann::json::object();
    // Keeps the parsed status files between ticks, and which of their versions `remote_` merges.
    mutable LettoreStati stati_;
    unsigned long long versione_unita_ = ~0ULL;
    nlohmann::json stato_motore_;  // the own engine's status of the last tick
    long long tick_n_ = 0;
    std::unique_ptr<Sonda> sonda_;
    std::vector<Heard> heard_remoto_;
    std::string nota_;
    std::string stato_testo_;
    bool spento_ = false;  // Shut down closes without asking again
    bool range_on_ = false;
    bool radionote_ = false;
    int range_s_ = 30;
    // The live log outlives a rebuild of the window (language switch).
    QTextDocument* log_doc_;
    std::shared_ptr<bool> vivo_ = std::make_shared<bool>(true);
    // The update offer outlives a rebuild; its button is made anew with the top bar.
    std::unique_ptr<OffertaAggiornamento> agg_;

    // Widgets of the current build; a language switch makes them anew.
    QWidget* corpo_ = nullptr;
    Lampada* lampada_ = nullptr;
    QLabel* testa_ = nullptr;
    QLabel* badge_ = nullptr;
    QPushButton* b_start_ = nullptr;
    QPushButton* b_stop_ = nullptr;
    QPushButton* b_reload_ = nullptr;
    QComboBox* lingua_ = nullptr;
    QTabWidget* tabs_ = nullptr;
    QLabel* barra_ = nullptr;
    QPlainTextEdit* log_ = nullptr;
    QCheckBox* segui_ = nullptr;
    QCheckBox* usb_ = nullptr;
    QCheckBox* range_ = nullptr;
    QComboBox* ritmo_ = nullptr;
    Elenco* sessioni_ = nullptr;
    QLabel* contatori_ = nullptr;
    Elenco* sentiti_ = nullptr;
    QPointer<SchedaRadio> radio_tab_;  // removed with its tab in remote mode

    // Last, so that it is the first to go: its reads use the archives above.
    QThreadPool letture_;
};

}  // namespace azk::console
