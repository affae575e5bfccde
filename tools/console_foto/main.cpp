// Renders the console window into PNG pictures for the documentation: every tab in English, the
// top bar offering a newer program, the Monitor tab in Italian and in Russian, and the station
// chooser. It watches the station that
// runs on the data folder it is given (scripts/screenshots starts a demo station there).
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
#include "console/scegli.hpp"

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
