// The station chooser: before the console opens on a computer without its own configuration,
// the stations that announce themselves on the local network are offered, with the sysop
// password to use for the one chosen. Its texts are Italian and untranslated: no window language
// is known before a configuration has been read.
//
// Threads: the window thread; it runs a short-lived loop of its own.
#pragma once

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "azkbbs/client.hpp"

class QLineEdit;

namespace azk::console {

class Elenco;

class Scelta : public QDialog {
public:
    Scelta(const std::vector<nlohmann::json>& stazioni, const std::string& password, QWidget* parent = nullptr);
    // The client for the chosen station, or nothing (work on this computer).
    std::shared_ptr<Remoto> risposta() const { return risposta_; }

private:
    void collegati();

    std::vector<nlohmann::json> stazioni_;
    Elenco* elenco_;
    QLineEdit* password_;
    std::shared_ptr<Remoto> risposta_;
};

// Asks the network for 2 s; no window at all when no station answers.
std::shared_ptr<Remoto> scegli_stazione(const std::string& password = "");

}  // namespace azk::console
