// Pieces shared inside the configuration unit: the file layout of the rewritten configuration and
// the example file, and the reader's judgement of a value.
#pragma once

#include <string>

#include "azkbbs/common.hpp"

namespace azk::config {

// Left-justified in `width` characters, as "%-Ns" lays out a line of the file.
inline std::string pad(const std::string& text, size_t width) {
    size_t n = utf8_length(text);
    return n >= width ? text : text + std::string(width - n, ' ');
}

// Why the text of a file cannot be taken for its option as written (the option then gets what
// _cast gives it); empty when it can, or when the option takes any text.
std::string unreadable(const std::string& name, const std::string& value);

}  // namespace azk::config
