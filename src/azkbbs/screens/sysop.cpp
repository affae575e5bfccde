// Zone 9: the administration screens over the air.
#include "azkbbs/screens.hpp"

namespace azk {

// TODO(sysop zone): placeholder until the administration screens replace it.
Step Bbs::sysop() {
    where.assign(1, '9');
    say({status_line()});
    return true;
}

}  // namespace azk
