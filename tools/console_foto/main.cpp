// Renders the console window into PNG pictures for the documentation: every tab in English, the
// top bar offering a newer program, the Monitor tab in Italian and in Russian, and the station
// chooser. It watches the station that runs on the data folder it is given (scripts/screenshots
// starts a demo station there). The demo station has no central server, so the Map tab is handed
// a made-up network of a few stations around it, drawn over the tiles of the web stand-in
// (AZK_BBS_TILES_URL, set by the script).
//
//   console_foto --data DIR --out DIR [--announce PORT]
#include <QApplication>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "azkbbs/common.hpp"
#include "azkbbs/discovery.hpp"
#include "console/app.hpp"
#include "console/mappa.hpp"
#include "console/scegli.hpp"
#include "console/tabella.hpp"

namespace {

void aspetta(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool salva(QWidget& w, const std::filesystem::path& file) {
    aspetta(150);
    bool ok = w.grab().save(QString::fromStdString(file.string()));
    std::cout << (ok ? "written " : "NOT written ") << file.string() << "\n";
    return ok;
}

// The demo network: this station, stations alive, one silent, one disabled by the server, one
// without a locator.
const char* RETE = R"([
  {"call": "DEMO1", "node": "demo", "sysop": "IZ0SYS", "grid": "JN61qp", "freq": "433500", "vivo": true},
  {"call": "IR0BBS", "sysop": "IK0ROM", "grid": "JN61fv", "freq": "144,975", "vivo": true},
  {"call": "IZ0NEW", "sysop": "IZ0NEW", "grid": "JN62nh", "freq": "APRS", "vivo": false},
  {"call": "IK0FAR", "sysop": "IK0FAR", "grid": "JN51xp", "freq": "145500000", "vivo": false, "enabled": false},
  {"call": "IK6XYZ", "sysop": "IK6ABC", "grid": "JN62wq", "freq": "433.625", "vivo": true},
  {"call": "IW0OFF", "sysop": "IW0OFF", "grid": "", "vivo": true}
])";

// The Map tab, once its own request to the station is answered: the demo network, the view
// fitted to it and its tiles in.
void prepara_mappa(QWidget* tab) {
    auto* scheda = dynamic_cast<azk::console::SchedaMappa*>(tab);
    if (!scheda) return;
    aspetta(1000);
    scheda->mappa()->aggiorna(nlohmann::json::parse(RETE), false);
    for (int i = 0; i < 50; ++i) {
        aspetta(200);
        scheda->mappa()->tela()->grab();
        if (i > 2 && scheda->mappa()->disegnato().tessere_mancanti == 0) break;
    }
}

// The Messages tab with a message chosen, so its body shows below the list.
void mostra_un_messaggio(QWidget* tab) {
    aspetta(500);
    auto* lista = tab->findChild<azk::console::Elenco*>();
    if (!lista || lista->model()->rowCount() < 2) return;
    lista->setCurrentIndex(lista->model()->index(1, 0));
    aspetta(300);
}

// The top bar with the update button, offering the version after this one.
bool foto_aggiornamento(azk::console::App& app, const std::filesystem::path& out) {
    std::string v = azk::VERSION;
    size_t punto = v.rfind('.');
    v = v.substr(0, punto + 1) + std::to_string(std::atoi(v.c_str() + punto + 1) + 1);
    app.aggiornamento().mostra_aggiornamento(v);
    aspetta(150);
    QPixmap barra = app.grab(QRect(0, 0, app.width(), app.aggiornamento().pulsante()->geometry().bottom() + 12));
    bool ok = barra.save(QString::fromStdString((out / "update.png").string()));
    std::cout << (ok ? "written " : "NOT written ") << (out / "update.png").string() << "\n";
    app.aggiornamento().mostra_aggiornamento("");
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    std::string data, out;
    int announce = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k == "--data") data = argv[i + 1];
        if (k == "--out") out = argv[i + 1];
        if (k == "--announce") announce = std::atoi(argv[i + 1]);
    }
    if (data.empty() || out.empty()) {
        std::cerr << "console_foto --data DIR --out DIR [--announce PORT]\n";
        return 2;
    }
    QApplication qapp(argc, argv);
    std::filesystem::create_directories(out);
    bool ok = true;
    {
        azk::console::App app(data, (std::filesystem::path(data) / "bbs.conf").string());
        app.show();
        // A few ticks: the lists fill and the stored log is replayed.
        aspetta(4000);
        const char* nomi[] = {"monitor", "messages", "board", "users", "bulletins", "map", "settings", "radio", "about"};
        for (int i = 0; i < app.tabs()->count(); ++i) {
            app.tabs()->setCurrentIndex(i);
            prepara_mappa(app.tabs()->widget(i));
            if (i == 1) mostra_un_messaggio(app.tabs()->widget(i));
            ok &= salva(app, std::filesystem::path(out) / (std::string(nomi[i]) + ".png"));
        }
        app.tabs()->setCurrentIndex(0);
        ok &= foto_aggiornamento(app, out);
        for (auto [name, file] : {std::pair{"Italiano", "monitor_it.png"}, std::pair{"Russkiy", "monitor_ru.png"}}) {
            app.change_lang(name);
            app.show();
            aspetta(1500);
            ok &= salva(app, std::filesystem::path(out) / file);
        }
    }
    auto stazioni = azk::cerca(2.0, announce ? announce : azk::annuncio::PORTA);
    azk::console::Scelta scelta(stazioni, "password");
    scelta.show();
    ok &= salva(scelta, std::filesystem::path(out) / "chooser.png");
    return ok ? 0 : 1;
}
