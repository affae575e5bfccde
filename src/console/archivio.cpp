/*
 * Small helpers for the tabs that work on the archive: they normalise what the sysop types, word
 * the outcome of an action and pass on news of mail. Text is trimmed, and upper-cased where
 * needed, before it is cut, so outer blanks use up none of the allowed length.
 */
#include "console/archivio.hpp"

#include <QFileDialog>
#include <cerrno>
#include <cstring>
#include <fmt/printf.h>
#include <fstream>

#include "azkbbs/common.hpp"
#include "console/app.hpp"

namespace azk::console {

std::string firma(const Conf& conf) {
    std::string s = upper(trim(config::text(conf, "sysop")));
    return s.empty() ? "SYSOP" : s;
}

std::string destinatario(std::string_view text) { return utf8_prefix(upper(trim(text)), DESTINATARIO_MAX); }

std::string oggetto(std::string_view text) { return utf8_prefix(trim(text), OGGETTO_MAX); }

std::string avviso(std::string_view text) { return utf8_prefix(trim(text), AVVISO_MAX); }

std::string resoconto(int riusciti, int chiesti, const std::string& con_conto, const std::string& fatto) {
    // con_conto serves as the format string, so it may hold just the one %d. With "%d deleted", 3
    // of 5 gives "3 deleted  (3/5)"; 1 of 1 gives fatto alone.
    std::string r = riusciti > 1 && !con_conto.empty() ? fmt::sprintf(con_conto, riusciti) : fatto;
    if (riusciti < chiesti) r += fmt::sprintf("  (%d/%d)", riusciti, chiesti);
    return r;
}

std::string nulla_di_fatto(const std::string& nulla, const std::string& errore) {
    return errore.empty() ? nulla : nulla + "\n" + errore;
}

std::string ultimo_errore(const std::variant<Store*, Remoto*>& store) {
    if (auto* r = std::get_if<Remoto*>(&store)) return (*r)->errore();
    return "";
}

void annota(App& app, const std::string& text) {
    if (auto* e = app.engine()) e->log_text(text);
}

void notify_station(App& app, const std::string& call, bool urgent) {
    if (auto* e = app.engine(); e && e->running()) {
        e->mail_arrived(call, urgent);
        return;
    }
    if (std::holds_alternative<Remoto*>(app.store_in_uso())) return;
    // Call and urgency travel as one argument, such as "CALL|1". The results of the two orders are
    // ignored, so a missing station process does not hold up the sender.
    std::string arg = call + "|" + (urgent ? "1" : "0");
    app.order("radio", "notify", arg);
    app.order("telnet", "notify", arg);
}

QString scegli_csv(QWidget* parent, const QString& proposto) {
    // The window's own dialog, not the desktop's: the same on every system.
    QFileDialog d(parent, "AZK BBS");
    d.setObjectName("salva_csv");
    d.setOption(QFileDialog::DontUseNativeDialog);
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setDefaultSuffix("csv");
    d.setNameFilter("*.csv");
    d.selectFile(proposto);
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return {};
    return d.selectedFiles().first();
}

std::string scrivi_file(const QString& path, const std::string& text) {
    std::ofstream out(path.toStdString(), std::ios::binary | std::ios::trunc);
    out << text;
    // Closed before the test, because buffered text may fail only when it is flushed; the stream's
    // state then covers opening, writing and closing together.
    out.close();
    return out ? "" : std::string(std::strerror(errno));
}

}  // namespace azk::console
