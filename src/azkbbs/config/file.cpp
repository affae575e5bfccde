// The file bbs.conf: its reader (an INI dialect with strict rules of its own) and its writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "azkbbs/config/layout.hpp"

namespace fs = std::filesystem;

namespace azk::config {

namespace {

constexpr const char* SECTION = "bbs";
constexpr size_t FAULT_MAX = 200;

std::string fmt_line(size_t number) { return "riga " + std::to_string(number) + ": "; }

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Where an inline comment starts: a ";" or "#" right after a blank.
size_t comment_start(std::string_view line) {
    for (size_t i = 1; i < line.size(); ++i)
        if ((line[i] == ';' || line[i] == '#') && is_blank(line[i - 1])) return i;
    return line.size();
}

std::string option_name(std::string_view raw) {
    std::string name = lower(trim(raw));
    for (char& c : name)
        if (c == '-') c = '_';
    return name;
}

// A value the writer put in double quotes (JSON string syntax), followed by nothing but an
// optional comment; nothing when the text is not in that form and counts literally.
std::optional<std::string> quoted(std::string_view raw) {
    size_t a = raw.find_first_not_of(" \t\v\f");
    if (a == std::string_view::npos || raw[a] != '"') return std::nullopt;
    size_t b = a + 1;
    while (b < raw.size() && raw[b] != '"') b += raw[b] == '\\' ? 2 : 1;
    if (b >= raw.size()) return std::nullopt;
    std::string_view rest = raw.substr(b + 1);
    size_t r = rest.find_first_not_of(" \t\v\f");
    if (r != std::string_view::npos && !(r > 0 && (rest[r] == ';' || rest[r] == '#'))) return std::nullopt;
    try {
        auto j = nlohmann::json::parse(raw.substr(a, b - a + 1));
        if (j.is_string()) return j.get<std::string>();
    } catch (const nlohmann::json::exception&) {
    }
    return std::nullopt;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + ((end + 1 < text.size() && text[end] == '\r' && text[end + 1] == '\n') ? 2 : 1);
    }
    return lines;
}

struct Line {
    std::string name, value;
    size_t number;  // where the option stands in the file, for the reader's warnings
};

struct Parsed {
    std::vector<Line> options;  // of [bbs], in file order
    std::string fault;          // empty when the file is sound
};

Parsed parse(std::string_view text) {
    Parsed out;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    if (size_t bad = utf8_fault(text); bad != std::string_view::npos) {
        size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(bad), '\n'));
        out.fault = fmt_line(line) + "testo non UTF-8";
        return out;
    }
    std::set<std::string> sections, names;
    std::optional<std::string> section;
    // The value that continuation lines extend: the last option read, while no other line came
    // between; values of other sections go to `ignored`.
    std::string* open = nullptr;
    std::string ignored;
    size_t open_indent = 0, empty_run = 0;
    size_t number = 0;
    auto fail = [&](const std::string& what) { return Parsed{{}, fmt_line(number) + what}; };
    for (std::string_view line : split_lines(text)) {
        ++number;
        size_t indent = 0;
        while (indent < line.size() && is_blank(line[indent])) ++indent;
        if (indent == line.size()) {
            ++empty_run;  // kept inside a value only when a continuation line follows
            continue;
        }
        if (line[indent] == ';' || line[indent] == '#') continue;
        size_t cut = comment_start(line);
        if (open && indent > open_indent) {
            open->append(empty_run + 1, '\n');
            *open += trim(line.substr(0, cut));
            empty_run = 0;
            continue;
        }
        open = nullptr;
        empty_run = 0;
        std::string bare = trim(line.substr(0, cut));
        if (bare.size() > 2 && bare.front() == '[' && bare.back() == ']') {
            std::string name = bare.substr(1, bare.size() - 2);
            if (!sections.insert(name).second) return fail("la sezione [" + name + "] compare due volte");
            section = name;
            names.clear();
            continue;
        }
        if (!section) return fail("opzione prima di ogni sezione");
        size_t sep = line.find_first_of("=:");
        if (sep >= cut) return fail("manca '=' o ':'");
        std::string name = option_name(line.substr(0, sep));
        if (name.empty()) return fail("opzione senza nome");
        if (!names.insert(name).second)
            return fail("l'opzione " + name + " compare due volte nella sezione [" + *section + "]");
        std::string value = quoted(line.substr(sep + 1)).value_or(trim(line.substr(sep + 1, cut - sep - 1)));
        if (*section == SECTION) {
            out.options.push_back({name, std::move(value), number});
            open = &out.options.back().value;
        } else {
            ignored = std::move(value);
            open = &ignored;
        }
        open_indent = indent;
    }
    return out;
}

// Whether a text, written as it is after "name = ", reads back as exactly itself.
bool literal_ok(const std::string& v) {
    if (v.empty()) return true;
    return v.front() != '"' && v.front() != ';' && v.front() != '#' && trim(v) == v &&
           v.find_first_of("\r\n") == std::string::npos && comment_start(v) == v.size() &&
           utf8_fault(v) == std::string::npos;
}

std::string file_value(const ConfValue& value) {
    std::string text = as_text(value);
    if (literal_ok(text)) return text;
    // Quoted, so that blanks at the ends, line breaks and " ;" survive; bytes that are not UTF-8
    // become U+FFFD rather than making the whole file unreadable.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A name the reader gives back as itself, so that a rewrite can never break the file.
bool key_ok(const std::string& name) {
    return !name.empty() && option_name(name) == name && name.find_first_of("=:\r\n") == std::string::npos &&
           name.front() != ';' && name.front() != '#' && name.front() != '[' &&
           comment_start(name) == name.size() && utf8_fault(name) == std::string::npos;
}

std::string compose(const Conf& conf) {
    std::string out =
        "; AZK BBS - configurazione (generata dal programma, si puo' modificare a mano)\n"
        "; Le stesse chiavi valgono come opzioni sulla riga di comando, che ha la precedenza.\n"
        "[bbs]\n";
    for (const auto& [group, title] : GROUPS()) {
        out += "\n; ---- " + title + "\n";
        for (const Option& o : SCHEMA()) {
            if (o.group != group) continue;
            auto it = conf.find(o.name);
            out += pad(o.name, 16) + " = " + pad(file_value(it != conf.end() ? it->second : o.def), 22) + " ; " +
                   o.help + "\n";
        }
    }
    std::string others;
    for (const auto& [name, value] : conf) {  // std::map: already in code-point order
        if (TYPES().count(name) || name == CONF_ROTTO) continue;
        if (!key_ok(name)) throw std::invalid_argument("bbs.conf: chiave non scrivibile: " + name);
        others += pad(name, 16) + " = " + file_value(value) + "\n";
    }
    if (!others.empty()) out += "\n; ---- altre chiavi\n" + others;
    return out;
}

[[noreturn]] void fail_io(const std::string& what, const std::string& path, int err) {
    throw fs::filesystem_error(what, fs::path(path), std::error_code(err, std::system_category()));
}

// Writes `text` to `path` (which must not exist yet), created with exactly `mode`: the file
// holds secrets, so it is never readable by others, not even for a moment.
void write_new(const std::string& path, const std::string& text, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) fail_io("bbs.conf: cannot create", path, errno);
    int err = ::fchmod(fd, mode) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0)
            done += static_cast<size_t>(n);
        else if (n == 0 || errno != EINTR)
            err = n == 0 ? EIO : errno;
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(path.c_str());
        fail_io("bbs.conf: cannot write", path, err);
    }
}

// Edits (insertions, deletions, substitutions) that turn `a` into `b`.
size_t distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = up;
        }
    }
    return row[b.size()];
}

// What the reader says of an option line the station does not take as written: a name that is
// no option (with the option it most likely meant), or a value its option cannot read.
std::optional<std::string> doubt(const Line& line, const ConfValue& taken) {
    constexpr size_t SHOWN_MAX = 40;
    const std::string name = utf8_prefix(line.name, SHOWN_MAX);
    if (!TYPES().count(line.name)) {
        std::string out = fmt_line(line.number) + "l'opzione " + name + " non esiste e non conta";
        // A slip of one key in a short name, of two in a longer one, is taken for a typo.
        const Option* meant = nullptr;
        size_t best = line.name.size() > 4 ? 2 : 1;
        for (const Option& o : SCHEMA())
            if (size_t d = distance(line.name, o.name); d <= best) best = d, meant = &o;
        return meant ? out + " (forse " + meant->name + "?)" : out;
    }
    std::string why = unreadable(line.name, line.value);
    if (why.empty()) return std::nullopt;
    return fmt_line(line.number) + name + " = " + utf8_prefix(line.value, SHOWN_MAX) + " " + why + ": uso " +
           as_text(taken);
}

}  // namespace

Conf read(const std::string& path, std::vector<std::string>* doubts) {
    Conf conf = DEFAULTS();
    if (path.empty()) return conf;
    auto text = read_whole_file(path);
    if (!text) return conf;
    Parsed parsed = parse(*text);
    if (!parsed.fault.empty()) {
        conf[CONF_ROTTO] = utf8_prefix(parsed.fault.substr(0, parsed.fault.find('\n')), FAULT_MAX);
        return conf;
    }
    for (Line& line : parsed.options) {
        conf[line.name] = TYPES().count(line.name) ? _cast(line.name, line.value) : ConfValue(line.value);
        if (doubts)
            if (auto d = doubt(line, conf[line.name])) doubts->push_back(std::move(*d));
    }
    return conf;
}

std::string write(const std::string& path, const Conf& conf) {
    const std::string text = compose(conf);
    mode_t mode = S_IRUSR | S_IWUSR;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        std::string bak = path + ".bak_" + Clock::format_now("%Y%m%d_%H%M%S");
        fs::remove(bak);  // a backup of the same second is replaced, even a read-only one
        fs::copy_file(path, bak);
        fs::last_write_time(bak, fs::last_write_time(path));
    } else if (errno != ENOENT) {
        fail_io("bbs.conf: cannot inspect", path, errno);
    }
    const std::string tmp = path + ".tmp";
    fs::remove(tmp);  // a stale one might be readable by others: never reuse it
    write_new(tmp, text, mode);
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        fail_io("bbs.conf: cannot replace", path, err);
    }
    return path;
}

}  // namespace azk::config
