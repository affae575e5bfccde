// The console module's entry: the window role of the program. The program opens this module only
// when it is started without --servizio, so Qt never enters a headless station's process.
#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "console/app.hpp"
#include "console/entry.hpp"
#include "console/scegli.hpp"

extern "C" int azk_console_main(const AzkConsoleArgs* a) {
    static int argc = a->argc;
    QApplication qapp(argc, a->argv);
    std::shared_ptr<azk::Remoto> nodo;
    if (*a->nodo)
        nodo = std::make_shared<azk::Remoto>(a->nodo, a->token);
    else if (!a->qui && !std::filesystem::exists(a->conf_path))
        nodo = azk::console::scegli_stazione(a->token);
    azk::console::App app(a->data_dir, a->conf_path, nodo);
    app.refresh_all();
    app.show();
    if (!a->non_avviare) QTimer::singleShot(700, &app, [&app] { app.do_start(true); });
    const int status = qapp.exec();
    // The window is closed: the process ends now, whatever background task is still at work.
    std::fflush(nullptr);
    std::_Exit(status);
}
