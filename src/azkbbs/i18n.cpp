#include "azkbbs/i18n.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace azk {

namespace {

using Catalogue = std::map<std::string, std::string>;

// Each language's catalogue is parsed from the file built into the program ("bbs_<code>") the
// first time a screen is drawn in that language: a station whose callers all read English never
// parses any. Parsed catalogues stay for the life of the program; a code without a file is not
// remembered, so no text a caller sends can make the table grow.
const Catalogue* screen_catalogue(const std::string& lang) {
    constexpr std::string_view prefix = "bbs_";
    static const std::map<std::string, std::string_view, std::less<>> files = [&] {
        std::map<std::string, std::string_view, std::less<>> out;
        for (const auto& [name, text] : i18n_data::files())
            if (name.starts_with(prefix)) out.emplace(std::string(name.substr(prefix.size())), text);
        return out;
    }();
    auto file = files.find(lang);
    if (file == files.end()) return nullptr;
    static std::mutex lock;
    static std::map<std::string, Catalogue, std::less<>> parsed;
    std::lock_guard g(lock);
    if (auto it = parsed.find(lang); it != parsed.end()) return &it->second;
    return &parsed.emplace(lang, nlohmann::json::parse(file->second).get<Catalogue>()).first->second;
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

}  // namespace

const std::map<std::string, std::string>* bbs_texts(const std::string& lang) { return screen_catalogue(lang); }

std::string bbs_tr(const std::string& lang, const std::string& text, bool radio) {
    return translate(bbs_texts(lang), text, radio);
}

std::string translate(const Catalogue* texts, const std::string& text, bool radio) {
    if (!texts) return text;
    auto it = texts->find(text);
    if (it == texts->end() || (radio && !is_ascii(it->second))) return text;
    return it->second;
}

}  // namespace azk
