// Pieces of the file layout shared by the rewritten configuration and the example file.
#pragma once

#include <string>

#include "azkbbs/common.hpp"

namespace azk::config {

// Left-justified in `width` characters, as "%-Ns" lays out a line of the file.
inline std::string pad(const std::string& text, size_t width) {
    size_t n = utf8_length(text);
    return n >= width ? text : text + std::string(width - n, ' ');
}

}  // namespace azk::config
