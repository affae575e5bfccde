// The languages of the station: the catalogues of its screen texts, the console window's
// translator and the console's About text. The catalogues are JSON files under data/i18n/ built
// into the program ("bbs_<code>" screens, "console_<code>" window, "about" one text per code),
// parsed the first time a language is used.
#pragma once

#include <fmt/printf.h>

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace azk {

// Code and display name of every language, in the order the console offers them.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 6> LANGS = {{
    {"en", "English"},
    {"it", "Italiano"},
    {"de", "Deutsch"},
    {"es", "Espanol"},
    {"pt", "Portugues"},
    {"ru", "Russkiy"},
}};

// The screen texts of one language, English text to translation; nothing for English and for
// a code that has no catalogue.
const std::map<std::string, std::string>* bbs_texts(const std::string& lang);

// A screen text in the language: the English text itself when the catalogue lacks it, and also
// when `radio` is set and the translation holds anything the radio's font cannot draw.
std::string bbs_tr(const std::string& lang, const std::string& text, bool radio);

// The same choice made in a given catalogue (none: English).
std::string translate(const std::map<std::string, std::string>* texts, const std::string& text,
                      bool radio);

// The window texts of one language, English text to translation; nothing for English and for
// a code that has no catalogue.
const std::map<std::string, std::string>* catalog(const std::string& lang);

// The console window's translator. Not shared between threads: each window owns its own.
class Tr {
public:
    explicit Tr(const std::string& code = "en");

    // Switches to the language of the code; a code that is not one of LANGS gives English.
    void set(const std::string& code);
    const std::string& lang() const { return lang_; }

    // The translation of the text, or the text itself when the language lacks it.
    std::string operator()(const std::string& text) const;
    // The translation filled printf-style with the arguments, in order.
    template <class... Args>
    std::string operator()(const std::string& text, const Args&... args) const {
        return fmt::sprintf((*this)(text), args...);
    }

private:
    std::string lang_;
    const std::map<std::string, std::string>* texts_ = nullptr;
};

// The About text of the language as a template, the English one when the language has none.
std::string about(const std::string& code);

// What the About text names, filled in for its placeholders "%(ver)s", "%(sysop)s", "%(call)s",
// "%(grid)s" and "%(data)s".
struct AboutValues {
    std::string ver, sysop, call, grid, data;
};
// The template with its placeholders replaced by the values (taken as they are: a "%" in a
// value stays a "%"); any other text is left alone.
std::string fill_about(const std::string& tmpl, const AboutValues& values);

namespace i18n_data {
// The catalogue files built into the program: file name without ".json" to its content.
const std::map<std::string_view, std::string_view>& files();
}  // namespace i18n_data

}  // namespace azk
