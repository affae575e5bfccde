// What the archive's source files share besides the SQLite layer.
#pragma once

#include <string>

#include "azkbbs/common.hpp"

namespace azk::store_detail {

inline std::string now_text(const char* fmt) { return Clock::format_now(fmt); }

}  // namespace azk::store_detail
