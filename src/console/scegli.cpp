/*
 * A modal dialog lists the stations found by a network search and yields a client for the selected
 * one. The constructor fills the table in the order of stazioni_, and collegati uses the selected
 * row as an index into that same vector, so the two must stay aligned. Both buttons end exec(),
 * but only collegati sets risposta_, so a null pointer afterwards means no station was taken.
 */
#include "console/scegli.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <fmt/printf.h>

#include "azkbbs/common.hpp"
#include "azkbbs/discovery.hpp"
#include "console/tabella.hpp"

namespace azk::console {

Scelta::Scelta(const std::vector<nlohmann::json>& stazioni, const std::string& password, QWidget* parent)
    : QDialog(parent), stazioni_(stazioni) {
    setWindowTitle(QString::fromStdString(fmt::sprintf("AZK BBS %s", VERSION)));
    resize(540, 300);
    auto* v = new QVBoxLayout(this);
    auto* titolo = new QLabel("Stazioni trovate sulla rete", this);
    QFont f = titolo->font();
    f.setBold(true);
    titolo->setFont(f);
    v->addWidget(titolo);
    elenco_ = new Elenco({"Nominativo", "Indirizzo", "Radio"}, {110, 240, 80}, 6, this);
    elenco_->setObjectName("stazioni");
    elenco_->setSelectionMode(QAbstractItemView::SingleSelection);
    std::vector<QStringList> righe;
    // Even a station without a call gets its row, which keeps row n on station n: a call of ""
    // with radio 1 shows "?" and "no", since 1 is not a boolean.
    for (const auto& s : stazioni_) {
        std::string call = s.value("call", "");
        bool radio = s.contains("radio") && s["radio"].is_boolean() && s["radio"].get<bool>();
        righe.push_back({QString::fromStdString(call.empty() ? "?" : call), QString::fromStdString(s.value("url", "")),
                         radio ? "si" : "no"});
    }
    elenco_->ricarica(std::move(righe), true);
    // Preselecting the first row lets the connect button work at once; an empty list has no row 0.
    if (!stazioni_.empty()) elenco_->setCurrentIndex(elenco_->tabella()->index(0, 0));
    v->addWidget(elenco_, 1);
    auto* riga = new QHBoxLayout();
    riga->addWidget(new QLabel("Password del sysop", this));
    password_ = new QLineEdit(QString::fromStdString(password), this);
    password_->setObjectName("password");
    password_->setEchoMode(QLineEdit::Password);
    password_->setMinimumWidth(password_->fontMetrics().averageCharWidth() * 24);
    riga->addWidget(password_);
    riga->addStretch(1);
    v->addLayout(riga);
    auto* bottoni = new QHBoxLayout();
    bottoni->addStretch(1);
    auto* qui = new QPushButton("Lavora su questa macchina", this);
    qui->setObjectName("qui");
    connect(qui, &QPushButton::clicked, this, &QDialog::reject);
    bottoni->addWidget(qui);
    auto* vai = new QPushButton("Collegati alla stazione scelta", this);
    vai->setObjectName("collegati");
    connect(vai, &QPushButton::clicked, this, [this] { collegati(); });
    bottoni->addWidget(vai);
    v->addLayout(bottoni);
}

void Scelta::collegati() {
    int r = elenco_->riga_scelta();
    // With no valid row risposta_ stays null, and the dialog closes all the same.
    if (r >= 0 && r < static_cast<int>(stazioni_.size()))
        risposta_ = std::make_shared<Remoto>(stazioni_[r].value("url", ""), trim(password_->text().toStdString()));
    accept();
}

std::shared_ptr<Remoto> scegli_stazione(const std::string& password) {
    auto stazioni = cerca(2.0);
    if (stazioni.empty()) return nullptr;
    Scelta s(stazioni, password);
    // The result of exec() is not needed, because risposta_ already tells the outcome.
    s.exec();
    return s.risposta();
}

}  // namespace azk::console
