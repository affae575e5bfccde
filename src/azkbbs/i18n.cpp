#include "azkbbs/i18n.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace azk {

namespace {

using Catalogue = std::map<std::string, std::string>;

// Parsed once, on first use, from the files built into the program ("bbs_<code>").
const std::map<std::string, Catalogue>& screen_catalogues() {
    static const std::map<std::string, Catalogue> all = [] {
        std::map<std::string, Catalogue> out;
        const std::string_view prefix = "bbs_";
        for (const auto& [name, text] : i18n_data::files()) {
            if (!name.starts_with(prefix)) continue;
            out.emplace(std::string(name.substr(prefix.size())),
                        nlohmann::json::parse(text).get<Catalogue>());
        }
        return out;
    }();
    return all;
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

}  // namespace

const std::map<std::string, std::string>* bbs_texts(const std::string& lang) {
    const auto& all = screen_catalogues();
    auto it = all.find(lang);
    return it == all.end() ? nullptr : &it->second;
}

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
