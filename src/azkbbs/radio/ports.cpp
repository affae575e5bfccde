// Finding the radio among the computer's serial ports. The radio group is probed first and the
// built-in serial ports never: a silent port costs seconds, and errors from ports that could never
// hold a radio would only mislead the sysop reading the log. Called by the engine's start and its
// search loop; nothing here keeps a port open.
#include <fmt/printf.h>
#include <libserialport.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "azkbbs/radio.hpp"

namespace azk {

namespace {

// The system's listing; nothing when the platform cannot list serial ports.
std::optional<std::vector<PortInfo>> porte_di_sistema() {
    sp_port** lista = nullptr;
    // Kept apart from an empty list, because porta_esiste answers differently when no listing can
    // be had.
    if (sp_list_ports(&lista) != SP_OK) return std::nullopt;
    std::vector<PortInfo> out;
    for (sp_port** p = lista; *p; ++p) {
        // A port without USB details keeps "n/a", which porte_per_gruppo sorts among the system
        // ports.
        PortInfo info{sp_get_port_name(*p), "n/a"};
        int vid = 0, pid = 0;
        if (sp_get_port_transport(*p) == SP_TRANSPORT_USB && sp_get_port_usb_vid_pid(*p, &vid, &pid) == SP_OK) {
            const char* serial = sp_get_port_usb_serial(*p);
            // The form is "USB VID:PID=12AB:0034 SER=X1", with four capital hex digits for each
            // code; porte_per_gruppo searches this text.
            info.hwid = fmt::sprintf("USB VID:PID=%04X:%04X SER=%s", vid, pid, serial ? serial : "");
        }
        out.push_back(std::move(info));
    }
    // The names and serials belong to the list, so it is freed only after they have been copied.
    sp_free_port_list(lista);
    return out;
}

// Ports named in AZK_BBS_SERIAL_PORTS as "path=hwid;path=hwid", those whose device is there now,
// as the system lists only the ports that are plugged in.
std::vector<PortInfo> porte_aggiunte() {
    std::vector<PortInfo> out;
    const char* env = std::getenv("AZK_BBS_SERIAL_PORTS");
    if (!env) return out;
    std::string text = env;
    size_t pos = 0;
    // For "/dev/a=USB;/dev/b" the first entry gets the hwid "USB" and the second "n/a". Empty
    // entries, as after a final semicolon, are skipped.
    while (pos <= text.size()) {
        size_t fine = text.find(';', pos);
        if (fine == std::string::npos) fine = text.size();
        std::string voce = text.substr(pos, fine - pos);
        size_t eq = voce.find('=');
        std::string name = trim(voce.substr(0, eq));
        std::error_code ec;
        // With the error code argument a path that cannot be examined counts as absent instead of
        // throwing.
        if (!name.empty() && std::filesystem::exists(name, ec)) out.push_back({name, eq == std::string::npos ? "n/a" : trim(voce.substr(eq + 1))});
        pos = fine + 1;
    }
    return out;
}

}  // namespace

// A platform without a listing counts as having no ports, so those named in the environment still
// appear.
std::vector<PortInfo> porte_elencate() {
    auto out = porte_di_sistema().value_or(std::vector<PortInfo>{});
    for (auto& p : porte_aggiunte()) out.push_back(std::move(p));
    return out;
}

// Sorts the ports by hardware text, keeping their order within each group. Upper case makes the
// search ignore the case of the text.
Gruppi porte_per_gruppo(const std::vector<PortInfo>& ports) {
    Gruppi g;
    for (auto& p : ports) {
        std::string hw = upper(p.hwid);
        // Both codes must be present; a device with only one of them falls to the USB group.
        if (hw.find(VID_RADIO) != std::string::npos && hw.find(PID_RADIO) != std::string::npos)
            g.radio.push_back(p.name);
        else if (hw.find("VID") != std::string::npos || hw.find("USB") != std::string::npos ||
                 hw.find("ACM") != std::string::npos)
            g.usb.push_back(p.name);
        else
            g.sistema.push_back(p.name);
    }
    return g;
}

Gruppi porte_per_gruppo() { return porte_per_gruppo(porte_elencate()); }

bool porta_esiste(const std::string& name) {
    if (name.empty()) return false;
    std::error_code ec;
    // A symbolic link whose target is gone is an absent port.
    if (std::filesystem::exists(name, ec)) return true;
    if (std::filesystem::is_symlink(name, ec)) return false;
    // Not every port name is a path in the file system, so the listing is asked next.
    auto sistema = porte_di_sistema();
    // With neither a listing nor named ports nothing can prove the port absent, so it is taken as
    // present and opening it will tell.
    if (!sistema && !std::getenv("AZK_BBS_SERIAL_PORTS")) return true;
    for (auto& p : porte_elencate())
        if (lower(p.name) == lower(name)) return true;
    return false;
}

// Probable radios come first, then the other USB ports; system ports are left out.
std::vector<std::string> porte_candidate() {
    Gruppi g = porte_per_gruppo();
    g.radio.insert(g.radio.end(), g.usb.begin(), g.usb.end());
    return g.radio;
}

// Probes the ports in turn and returns the name of the first that answers. A list passed in is
// probed as it stands, without grouping or skipping. The Modem made for each probe is destroyed
// before the next one or the return, so the caller has to open the port again.
std::optional<std::string> trova_radio(int baud, Logger log, const std::optional<std::vector<std::string>>& porte) {
    auto say = [&](const std::string& text) {
        if (log) log(text);
    };
    auto join = [](const std::vector<std::string>& v) {
        std::string out;
        for (auto& s : v) out += (out.empty() ? "" : ", ") + s;
        return out;
    };
    std::vector<std::string> lista;
    if (porte) {
        lista = *porte;
    } else {
        Gruppi g = porte_per_gruppo();
        if (!g.radio.empty())
            say(fmt::sprintf("cerco la radio: %s ha il codice di una radio AZK, provo da li'", join(g.radio)));
        else if (g.usb.empty())
            say("nessuna porta USB su questo computer: la radio e' collegata e accesa?");
        if (!g.sistema.empty()) say(fmt::sprintf("  (salto le porte di sistema: %s)", join(g.sistema)));
        lista = g.radio;
        lista.insert(lista.end(), g.usb.begin(), g.usb.end());
    }
    for (auto& port : lista) {
        std::unique_ptr<Modem> m;
        try {
            // Opening also pulses the control lines and waits for a greeting, so each silent port
            // takes its time here.
            m = std::make_unique<Modem>(port, baud);
        } catch (const std::exception& e) {
            say(fmt::sprintf("cerco la radio: %s non si apre (%s)", port, utf8_prefix(e.what(), 60)));
            continue;
        }
        try {
            // A greeting settles the matter without the pauses of +++.
            if (m->saluto()) {
                say(fmt::sprintf("radio trovata su %s: si e' presentata (%s)", port, m->riassunto()));
                return port;
            }
            if (m->command_mode()) {
                // Sent so that the radio found is not left at its prompt.
                m->cmd("EXIT");
                say(fmt::sprintf("radio trovata su %s", port));
                return port;
            }
            say(fmt::sprintf("cerco la radio: %s non risponde", port));
        } catch (const std::exception& e) {
            // A port that fails while being probed is logged, and the search goes on with the
            // next.
            say(fmt::sprintf("cerco la radio: %s muta (%s)", port, utf8_prefix(e.what(), 60)));
        }
    }
    return std::nullopt;
}

// Reduces an error to one of three words. The kind of a PortError decides; a port claimed by
// another program has the kind "other" and so gives "muta".
std::string perche_non_si_apre(const std::exception& e) {
    if (auto p = dynamic_cast<const PortError*>(&e)) {
        if (p->kind == PortError::busy) return "occupata";
        if (p->kind == PortError::missing) return "assente";
        return "muta";
    }
    // Other exceptions carry no kind, so their message is searched for known phrases, in English
    // or Italian; one that matches none gives "muta".
    std::string text = e.what();
    std::string low = lower(text);
    if (text.find("PermissionError") != std::string::npos || text.find("Accesso negato") != std::string::npos ||
        text.find("Access is denied") != std::string::npos)
        return "occupata";
    if (text.find("FileNotFoundError") != std::string::npos || low.find("impossibile trovare") != std::string::npos ||
        low.find("cannot find the file") != std::string::npos)
        return "assente";
    return "muta";
}

}  // namespace azk
