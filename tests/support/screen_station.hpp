// A screen session on a scripted link, with its own archive and bulletins in a fresh folder.
#pragma once

#include "azkbbs/bulletins.hpp"
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"
#include "support/scripted_link.hpp"
#include "support/support.hpp"

namespace azk::test {

struct ScreenStation {
    TempDir dir;
    Store st{(dir / "bbs.db").string()};
    ScriptedLink link;
    Bulletins bul{dir.str(), "41.64", "12.5", "Roma", [](const std::string&) {}};
    Bbs b{link, st, "IZ0ABC", &bul, "JN61fo"};
};

}  // namespace azk::test
