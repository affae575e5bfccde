#include "azkbbs/i18n.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

namespace azk {

namespace {

using Catalogue = std::map<std::string, std::string>;

// A catalogue is parsed from its file built into the program ("<prefix><code>") the first time a
// text is asked in that language: a station whose callers all read English never parses any.
// Parsed catalogues stay for the life of the program; a code without a file is not remembered,
// so no text a caller sends can make the table grow.
const Catalogue* catalogue(std::string_view prefix, const std::string& lang) {
    std::string name = std::string(prefix) + lang;
    const auto& files = i18n_data::files();
    auto file = files.find(name);
    if (file == files.end()) return nullptr;
    static std::mutex lock;
    static std::map<std::string, Catalogue, std::less<>> parsed;
    std::lock_guard g(lock);
    if (auto it = parsed.find(name); it != parsed.end()) return &it->second;
    return &parsed.emplace(name, nlohmann::json::parse(file->second).get<Catalogue>()).first->second;
}

bool is_ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 128; });
}

bool is_language(const std::string& code) {
    return std::any_of(LANGS.begin(), LANGS.end(), [&](const auto& l) { return l.first == code; });
}

}  // namespace

const std::map<std::string, std::string>* bbs_texts(const std::string& lang) { return catalogue("bbs_", lang); }

std::string bbs_tr(const std::string& lang, const std::string& text, bool radio) {
    return translate(bbs_texts(lang), text, radio);
}

std::string translate(const Catalogue* texts, const std::string& text, bool radio) {
    if (!texts) return text;
    auto it = texts->find(text);
    if (it == texts->end() || (radio && !is_ascii(it->second))) return text;
    return it->second;
}

const std::map<std::string, std::string>* catalog(const std::string& lang) { return catalogue("console_", lang); }

Tr::Tr(const std::string& code) { set(code); }

void Tr::set(const std::string& code) {
    lang_ = is_language(code) ? code : "en";
    texts_ = catalog(lang_);
}

std::string Tr::operator()(const std::string& text) const { return translate(texts_, text, false); }

std::string about(const std::string& code) {
    const Catalogue* texts = catalogue("", "about");
    if (!texts) return "";
    auto it = texts->find(code);
    if (it == texts->end() || it->second.empty()) it = texts->find("en");
    return it == texts->end() ? "" : it->second;
}

std::string fill_about(const std::string& tmpl, const AboutValues& values) {
    const std::pair<std::string_view, const std::string*> names[] = {
        {"%(ver)s", &values.ver},   {"%(sysop)s", &values.sysop}, {"%(call)s", &values.call},
        {"%(grid)s", &values.grid}, {"%(data)s", &values.data},
    };
    // One pass over the template, so a value that itself looks like a placeholder stays as it is.
    std::string out;
    out.reserve(tmpl.size() + 128);
    size_t i = 0;
    while (i < tmpl.size()) {
        size_t at = tmpl.find("%(", i);
        if (at == std::string::npos) break;
        out.append(tmpl, i, at - i);
        std::string_view rest = std::string_view(tmpl).substr(at);
        auto name = std::find_if(std::begin(names), std::end(names), [&](const auto& n) { return rest.starts_with(n.first); });
        if (name == std::end(names)) {
            out += '%';
            i = at + 1;
        } else {
            out += *name->second;
            i = at + name->first.size();
        }
    }
    out.append(tmpl, i);
    return out;
}

}  // namespace azk
