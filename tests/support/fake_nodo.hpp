// A central server that knows nobody and takes no mail; a test overrides what it looks at.
#pragma once

#include <stdexcept>

#include "azkbbs/nodo.hpp"

namespace azk::test {

class NodoMuto : public Nodo {
public:
    Nominativo cerca_nominativo(const std::string&, const std::string&) override { return {}; }
    std::string registra_nominativo(const std::string&) override { return ""; }
    void conferma_nominativo(const std::string&) override {}
    std::optional<std::string> chiedi_call() override { return std::nullopt; }
    void visto(const std::string&) override {}
    std::vector<AttivoInRete> chi_e_attivo(int) override { return {}; }
    EsitoPosta manda_posta(const std::string&, const std::string&, const std::string&, const std::string&,
                           bool) override {
        throw std::runtime_error("no mail in this test");
    }
};

}  // namespace azk::test
