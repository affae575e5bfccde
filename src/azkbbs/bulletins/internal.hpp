// What the bulletin files share besides their header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace azk::bulletins_detail {

// Written whole under a temporary name and renamed over `target`, so a reader never sees half a
// file; throws when it cannot be written.
void write_whole(const std::filesystem::path& target, const std::string& text);

// The pieces of `text` between each `sep`: n separators give n + 1 pieces.
std::vector<std::string> split(const std::string& text, char sep);

}  // namespace azk::bulletins_detail
