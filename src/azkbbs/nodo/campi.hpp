// Fields read from the central server's answers, which are outside input: a field that is missing
// or of another type reads as empty, never as an error.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace azk::nodo_campi {

inline std::string testo(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return "";
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number() || it->is_boolean()) return it->dump();
    return "";
}

inline bool flag(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return false;
    auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}

// An integer field, or nothing when it is missing or not a whole number.
inline std::optional<long long> intero(const nlohmann::json& j, const char* key) {
    if (!j.is_object()) return std::nullopt;
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<long long>();
}

}  // namespace azk::nodo_campi
