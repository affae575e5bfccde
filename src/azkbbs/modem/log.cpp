/*
 * Builds a logger that writes each text to stdout as one time-stamped line, flushed at once.
 */
#include <cstdio>

#include "azkbbs/modem.hpp"

namespace azk {

Logger log_su_stdout() {
    return [](const std::string& text) {
        std::string line = Clock::format_now("%H:%M:%S") + " " + text + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    };
}

}  // namespace azk
