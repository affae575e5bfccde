// The languages of the station and the catalogues of its screen texts.
#pragma once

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

namespace i18n_data {
// The catalogue files built into the program: file name without ".json" to its content.
const std::map<std::string_view, std::string_view>& files();
}  // namespace i18n_data

}  // namespace azk
