// `SchedaBacheca`, the Board tab: the station's short public notices, added and cleared by the
// sysop.
//
// Threads: the window thread; the reads of a reload run through `in_fondo`.
#pragma once

#include <string>
#include <vector>

#include "azkbbs/store.hpp"
#include "console/scheda.hpp"
#include "console/tabella.hpp"

namespace azk::console {

// A row of the list: the notice's id (a hidden column that keeps the row known), date, sender, text.
std::vector<std::string> riga_avviso(const Notice& n);

class SchedaBacheca : public Scheda {
public:
    explicit SchedaBacheca(App& app);

    void ricarica(bool force) override { load_board(force); }

    void load_board(bool force = true);
    void add_notice();
    void clear_board();

    Elenco* lista() const { return lista_; }

private:
    Elenco* lista_;
};

}  // namespace azk::console
