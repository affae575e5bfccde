// `SchedaRadio`, the Radio tab: the modem's state, one line of text sent on the air to a station or
// to all, and a small terminal for the modem application's commands. With its own engine the window
// drives the radio itself; when a station process holds the radio, the line and the command become
// orders for it and the terminal says so.
//
// Threads: the window thread, except a modem command of the own engine, which runs in a background
// task (the escape to command mode needs seconds of silence) and hands its result back through the
// window's event loop.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace azk {
class RadioDriver;
}

namespace azk::console {

class App;

// How long a modem command of the own single-session driver may wait for the port's loop to take it
// and for the modem to answer: the escape alone takes a second of silence before and after.
inline constexpr double ATTESA_COMANDO_S = 30;

// The two lines of the modem status for a station's status map, texts translated by `app`.
std::string testo_stato_modem(const App& app, const nlohmann::json& st);

// A command for the modem, run on the calling thread with the driver `drv`: the answer of a driver
// with administration commands (MODE SERVER), or "ok" once the single-session driver's modem took
// the command in command mode. Raises when the driver fails.
std::string comando_al_modem(const std::shared_ptr<RadioDriver>& drv, const std::string& command);

class SchedaRadio : public QWidget {
public:
    explicit SchedaRadio(App& app);

    // The first "Send": the line to the destination, through the own engine's radio or as an order.
    void send_line();
    // The second "Send" and Enter in the command entry: the command to the modem.
    void send_cmd();
    // Called by every tick with the status it shows: the service note, then the modem status.
    void aggiorna(const nlohmann::json& st);
    // Appends a line to the terminal and shows the end.
    void scrivi(const std::string& line);

private:
    // Whether the own engine holds the radio now: then the window drives it itself.
    std::shared_ptr<RadioDriver> radio_propria() const;

    App& app_;
    QLabel* stato_ = nullptr;
    QLineEdit* dest_ = nullptr;
    QLineEdit* riga_ = nullptr;
    QPlainTextEdit* terminale_ = nullptr;
    QLineEdit* comando_ = nullptr;
};

}  // namespace azk::console
