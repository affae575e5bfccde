// The option table of the station and its configuration file bbs.conf.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace azk {

using ConfValue = std::variant<std::string, long long, double, bool>;
// Always complete for every schema option once it comes from config::read.
using Conf = std::map<std::string, ConfValue>;

namespace config {

struct Option {
    std::string name;
    std::string type;  // "text", "int", "float", "bool", "choice"
    ConfValue def;
    std::string group;
    std::string help;
    std::vector<std::string> choices;  // only for "choice"
};

const std::vector<Option>& SCHEMA();
const std::vector<std::pair<std::string, std::string>>& GROUPS();  // (id, title), in order
const std::map<std::string, std::string>& GROUP_NOTE();
const std::set<std::string>& BASE();
const Conf& DEFAULTS();
const std::map<std::string, std::string>& TYPES();
const std::map<std::string, std::string>& HELP();
const std::map<std::string, std::vector<std::string>>& CHOICES();

// The marker key that a broken file leaves in the map read from it.
inline constexpr const char* CONF_ROTTO = "_conf_rotto";

// Never fails: a missing file gives the defaults, a broken one the defaults plus CONF_ROTTO.
// A value in double quotes (JSON string syntax, as write stores values that would not survive
// as plain text) is unquoted.
// `doubts`, when given, receives one line ("riga N: ...") for each option line of the file that is
// not taken as written: a name that is no option, a value its option cannot read, with what is
// used instead.
Conf read(const std::string& path, std::vector<std::string>* doubts = nullptr);
// Regenerates the file from the map (backup, temporary file, atomic rename); a file it creates is
// readable by its owner only. Throws std::filesystem::filesystem_error when the file system
// refuses, std::invalid_argument for a key the file could not carry (the file is then untouched).
std::string write(const std::string& path, const Conf& conf);
std::vector<std::string> check(const Conf& conf);
std::string example_text();
// docs/configurazione.md: every option with its type, default, range and effect, from the table.
std::string reference_text();
ConfValue _cast(const std::string& name, const ConfValue& value);
bool is_base(const std::string& name);

// Typed reads with the schema default when the key is missing or of another kind.
std::string text(const Conf& conf, const std::string& name);
long long integer(const Conf& conf, const std::string& name);
double real(const Conf& conf, const std::string& name);
bool flag(const Conf& conf, const std::string& name);
// The value as the file would show it ("yes"/"no", decimal numbers, text as is).
std::string as_text(const ConfValue& value);

}  // namespace config
}  // namespace azk
