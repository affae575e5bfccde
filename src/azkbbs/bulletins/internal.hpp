// What the bulletin files share besides their header.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace azk::bulletins_detail {

std::optional<std::string> read_whole(const std::filesystem::path& path);
// Written whole under a temporary name and renamed over `target`, so a reader never sees half a
// file; throws when it cannot be written.
void write_whole(const std::filesystem::path& target, const std::string& text);

// A number of a service's answer, given as a JSON number or a numeric text; throws otherwise.
double numero(const nlohmann::json& value, const char* what);
// Day/month and hour:minute of an ISO local time ("2026-12-15T08:00..." gives "15/12 08:00").
std::string giorno_ora(const std::string& iso);

}  // namespace azk::bulletins_detail
