// Prints the reference of every bbs.conf option, made from the option table:
//   build/conf_doc > docs/configurazione.md
// test_config fails while the document in the tree differs from what this prints.
#include <iostream>

#include "azkbbs/config.hpp"

int main() {
    std::cout << azk::config::reference_text();
    return 0;
}
