/*
 * Checks the bbs.conf handling in azk::config: the option table, conversion of text to typed
 * values, reading and rewriting the file, the start-up checks and the generated documents. Most
 * tests are tables of cases run through one loop, with the expected map written as changes laid
 * over DEFAULTS by with() and compared through diff(), so a failure names just the keys that
 * differ. File tests work in a TempDir of their own, and read_text() puts a text on disk before
 * reading it back. The umask and the Clock are shared by the whole process, so a test that changes
 * one puts it back before ending.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include "azkbbs/common.hpp"
#include "azkbbs/config.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace azk;
using azk::test::read_file;
using azk::test::TempDir;
using azk::test::write_file;

namespace {

// Lays changes over a copy of base, which is taken by value so the shared defaults stay untouched.
// Keys absent from base are added, and none is removed; a test that needs a missing option erases
// it afterwards.
Conf with(const Conf& changes, Conf base = config::DEFAULTS()) {
    for (const auto& [k, v] : changes) base[k] = v;
    return base;
}

// Uses the same file name on each call, so a loop can run a whole table in one TempDir, each text
// replacing the one before.
Conf read_text(const TempDir& dir, const std::string& text) {
    write_file(dir / "bbs.conf", text);
    return config::read((dir / "bbs.conf").string());
}

// The keys on which two maps differ, readable in a failure message.
std::string diff(const Conf& got, const Conf& want) {
    std::string out;
    // Adds the variant index after the text, because values of different kinds can print alike:
    // the number 4 and the text "4" both show as [4], and only the part after # tells them apart.
    auto show = [](const Conf& c, const std::string& k) {
        auto it = c.find(k);
        return it == c.end() ? std::string("(missing)") : "[" + config::as_text(it->second) + "]#" + std::to_string(it->second.index());
    };
    // The union of both key sets, so a key present on one side alone is reported too, and each key
    // once, in sorted order.
    std::set<std::string> keys;
    for (const auto& [k, v] : got) keys.insert(k);
    for (const auto& [k, v] : want) keys.insert(k);
    for (const auto& k : keys)
        if (!got.count(k) || !want.count(k) || got.at(k) != want.at(k))
            out += k + ": got " + show(got, k) + " want " + show(want, k) + "\n";
    return out;
}

// Splits on '\n' alone: "a\n\nb\n" gives "a", "", "b", with no extra empty entry for the final
// newline. A '\r' would stay at the end of its line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky:
// 0100600 for a plain file becomes 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

std::vector<fs::path> backups(const TempDir& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().rfind("bbs.conf.bak_", 0) == 0) out.push_back(e.path());
    // Directory order is unspecified. The stamp in the name runs from year down to second in fixed
    // width, so sorting by name puts the oldest backup first, and the tests index the result on
    // that basis.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// Takes SCHEMA as the reference and looks each option up in the derived tables. at() throws on a
// missing name, which fails the test as surely as a wrong value does.
TEST(ConfigSchema, TablesAgreeWithEachOther) {
    std::set<std::string> groups;
    for (const auto& [id, title] : config::GROUPS()) {
        groups.insert(id);
        EXPECT_TRUE(config::GROUP_NOTE().count(id)) << id;
    }
    for (const config::Option& o : config::SCHEMA()) {
        EXPECT_TRUE(groups.count(o.group)) << o.name;
        EXPECT_EQ(config::TYPES().at(o.name), o.type);
        EXPECT_EQ(config::HELP().at(o.name), o.help);
        EXPECT_EQ(config::DEFAULTS().at(o.name), o.def);
        // Holds in both directions: a choice option must have a list, and an option of another
        // type must not.
        EXPECT_EQ(config::CHOICES().count(o.name) == 1, o.type == "choice") << o.name;
        // The default is of the option's own kind, so _cast of its text gives it back.
        EXPECT_EQ(config::_cast(o.name, config::as_text(o.def)), o.def) << o.name;
    }
    // The loop above proves that every schema option has a default. Equal sizes then prove that
    // DEFAULTS holds no extra name and that no name stands twice in the schema, since a map would
    // keep it once.
    EXPECT_EQ(config::DEFAULTS().size(), config::SCHEMA().size());
    for (const std::string& name : config::BASE()) EXPECT_TRUE(config::TYPES().count(name)) << name;
    EXPECT_TRUE(config::is_base("welcome"));
    EXPECT_FALSE(config::is_base("node_token"));
    EXPECT_EQ(config::text(config::DEFAULTS(), "node_url"), "https://hub.azk-bbs.net");
}

TEST(ConfigCast, ConvertsTextsToTheOptionKind) {
    struct Case {
        std::string name;
        // Both are variants, so the comparison covers the kind as well as the value: 115200 held
        // as text would not match 115200LL.
        ConfValue in, out;
    };
    // Blanks around the text are dropped, then all of the rest must be a number: "3.0" for a whole
    // number option gives the default 115200, not 3, and so does a value too big for 64 bits. A
    // real refuses "inf" and "nan" even though they parse in C. Booleans differ: an unknown word
    // is false, not the default, so beacon = maybe gives false although beacon defaults to yes.
    const std::vector<Case> cases = {
        {"baud", "fast", 115200LL},         {"baud", " 42 ", 42LL},
        {"baud", "-3", -3LL},               {"baud", "+3", 3LL},
        {"baud", "3.0", 115200LL},          {"baud", "", 115200LL},
        {"baud", "--3", 115200LL},          {"baud", "+-3", 115200LL},
        {"baud", "0x10", 115200LL},         {"baud", "99999999999999999999", 115200LL},
        {"quake_alert_mag", "4,5", 3.0},    {"quake_alert_mag", " 4.5 ", 4.5},
        {"quake_alert_mag", "inf", 3.0},    {"quake_alert_mag", "nan", 3.0},
        {"quake_alert_mag", "2", 2.0},      {"beacon", "SI", true},
        {"beacon", "s", true},              {"beacon", " On ", true},
        {"single", "1", true},              {"beacon", "maybe", false},
        {"beacon", "", false},              {"beacon", "no", false},
        {"beacon", false, false},           {"single", true, true},
        {"welcome", "  hi there ", "hi there"},
        // A choice is one of its list, spelt as the list does; anything else is the default.
        {"ack", " maybe ", "OFF"},          {"ack", " on ", "ON"},
        {"lang", "IT", "it"},               {"lang", "xx", "en"},
        {"gui_lang", "", ""},               {"profile", "", "P"},
        {"not_in_schema", " x ", "x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(config::_cast(c.name, c.in), c.out) << c.name << " <- " << config::as_text(c.in);
}

TEST(ConfigCast, NumbersAreWrittenAsTheFileShowsThem) {
    // A real keeps its ".0", so 3.0 can be told from the whole number 3 in the file. Text comes
    // back untouched, blanks included; trimming belongs to _cast.
    const std::vector<std::pair<ConfValue, std::string>> cases = {
        {3.0, "3.0"}, {4.5, "4.5"}, {0.1, "0.1"}, {-2.0, "-2.0"}, {100.0, "100.0"},
        {1e-7, "1e-07"}, {true, "yes"}, {false, "no"}, {-17LL, "-17"}, {" as is ", " as is "},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(config::as_text(value), text);
}

TEST(ConfigGetters, FallBackToTheDefaultOrConvertSensibly) {
    // Several values are deliberately of another kind than their option, as in a map filled by
    // code and not by read(). The getters must convert them on the way out.
    Conf c = {{"baud", "fast"}, {"retry", 7.9}, {"tcp", true}, {"quake_alert_mag", 5LL},
              {"beacon", "off"}, {"single", "yes"}, {"lat", 41.5}, {"api_rate", "12"}};
    EXPECT_EQ(config::integer(c, "baud"), 115200);
    // A real is cut towards zero, not rounded: 7.9 gives 7.
    EXPECT_EQ(config::integer(c, "retry"), 7);
    EXPECT_EQ(config::integer(c, "tcp"), 1);
    EXPECT_EQ(config::integer(c, "api_rate"), 12);
    EXPECT_EQ(config::integer(c, "log_lines"), 500);  // missing
    EXPECT_DOUBLE_EQ(config::real(c, "quake_alert_mag"), 5.0);
    EXPECT_DOUBLE_EQ(config::real(Conf{{"quake_alert_mag", "x"}}, "quake_alert_mag"), 3.0);
    EXPECT_FALSE(config::flag(c, "beacon"));
    EXPECT_TRUE(config::flag(c, "single"));
    EXPECT_TRUE(config::flag(c, "enroll"));  // missing
    // lat is a text option, so a real stored under it is written out as the file would show it.
    EXPECT_EQ(config::text(c, "lat"), "41.5");
    EXPECT_EQ(config::text(c, "port"), "auto");
    // A key found neither in the map nor in the table gives empty text and no exception.
    EXPECT_EQ(config::text(c, "never_heard_of"), "");
}

// A missing file is not a fault. Full equality with DEFAULTS also rules out a CONF_ROTTO entry,
// which the defaults do not have.
TEST(ConfigRead, MissingFileOrEmptyPathGivesTheDefaults) {
    TempDir dir;
    EXPECT_EQ(config::read(""), config::DEFAULTS());
    EXPECT_EQ(config::read((dir / "nothing.conf").string()), config::DEFAULTS());
}

TEST(ConfigRead, FileRules) {
    struct Case {
        const char* what;
        std::string text;
        // With {} the text must change nothing, which is how ignored sections and unusable numbers
        // are expressed.
        Conf expected;  // changes against the defaults
    };
    const std::vector<Case> cases = {
        {"only the header", "[bbs]\n", {}},
        {"empty file", "", {}},
        {"no [bbs] section", "[other]\nbeacon = no\n", {}},
        {"other sections ignored", "[bbs]\ncall = AB1CD\n[Other]\ncall = ZZ9\n[BBS]\ncall = YY9\n", {{"call", "AB1CD"}}},
        {"capitals and hyphen", "[bbs]\nApi-Port = 9000\n", {{"api_port", 9000LL}}},
        {"colon separator", "[bbs]\nport: /dev/ttyACM0\n", {{"port", "/dev/ttyACM0"}}},
        {"first separator wins", "[bbs]\nnode_url = https://h:8443/x\nwelcome: a=b\n",
         {{"node_url", "https://h:8443/x"}, {"welcome", "a=b"}}},
        {"empty value", "[bbs]\nport =\nnode_url=\n", {{"port", ""}, {"node_url", ""}}},
        {"bad numbers", "[bbs]\nbaud = fast\nquake_alert_mag = 4,5\n", {}},
        {"good numbers", "[bbs]\nbaud = 9600\nquake_alert_mag = 4.5\n", {{"baud", 9600LL}, {"quake_alert_mag", 4.5}}},
        {"booleans", "[bbs]\nbeacon = SI\nenroll = maybe\nsingle = yes\n",
         {{"beacon", true}, {"enroll", false}, {"single", true}}},
        {"inline comment after blank", "[bbs]\nwelcome = Net ; more words\nplace = Net # more\nsysop = X1\t;tab\n",
         {{"welcome", "Net"}, {"place", "Net"}, {"sysop", "X1"}}},
        {"no blank, no comment", "[bbs]\nwelcome = Net;1\nplace = Net#1\n", {{"welcome", "Net;1"}, {"place", "Net#1"}}},
        {"comment lines", "; one\n# two\n[bbs] ; the station\n  ; indented\ncall = AB1CD\n", {{"call", "AB1CD"}}},
        {"BOM and CRLF", "\xEF\xBB\xBF[bbs]\r\ncall = AB1CD\r\nsysop = IZ0XX\r\n", {{"call", "AB1CD"}, {"sysop", "IZ0XX"}}},
        {"continuation lines", "[bbs]\nwelcome = one\n  two ; c\n\n\tthree\n; note\n   four\n\nbeacon = no\n",
         {{"welcome", "one\ntwo\n\nthree\nfour"}, {"beacon", false}}},
        {"indented options at one level", "[bbs]\n  call = AB1CD\n  sysop = IZ0XX\n",
         {{"call", "AB1CD"}, {"sysop", "IZ0XX"}}},
        {"unknown keys stay text", "[bbs]\nMy-Key = 12\nOther = a  b\n", {{"my_key", "12"}, {"other", "a  b"}}},
        {"quoted value", "[bbs]\nwelcome = \"Net ; 73\" ; c\nextra = \" x\\n\"\nplace = \"half\nsysop = \"a\" b\n",
         {{"welcome", "Net ; 73"}, {"extra", " x\n"}, {"place", "\"half"}, {"sysop", "\"a\" b"}}},
        {"percent signs are literal", "[bbs]\nwelcome = 100% %(call)s\n", {{"welcome", "100% %(call)s"}}},
    };
    TempDir dir;
    // Comparing diff() with "" gives the same verdict as comparing the maps, but prints a few keys
    // on failure where the maps would print the whole configuration.
    for (const Case& c : cases) EXPECT_EQ(diff(read_text(dir, c.text), with(c.expected)), "") << c.what;
}

TEST(ConfigRead, TellsEachLineNotTakenAsWrittenAndWhatIsUsedInstead) {
    TempDir dir;
    write_file(dir / "bbs.conf",
               "[bbs]\ncall = AB1CD\nack = MAYBE\nbaud = fast\nlang = xx\napi_prot = 9000\nbeacon = maybe\n"
               "quake_alert_mag = 4,5\nsingle = no\nlang_x = 1\nwhatever = 1\nprofile = s\n\n[other]\nbaud = slow\n");
    std::vector<std::string> doubts;
    Conf got = config::read((dir / "bbs.conf").string(), &doubts);
    EXPECT_EQ(got.at("ack"), ConfValue("OFF"));
    EXPECT_EQ(got.at("profile"), ConfValue("S"));
    // The doubts come in file order. A near miss gets a suggestion, api_prot leading to api_port
    // and lang_x to lang, while whatever resembles nothing and gets none.
    const std::vector<std::string> expected = {
        "riga 3: ack = MAYBE non e' tra ON, OFF: uso OFF",
        "riga 4: baud = fast non e' un numero intero: uso 115200",
        "riga 5: lang = xx non e' tra en, it, de, es, pt, ru: uso en",
        "riga 6: l'opzione api_prot non esiste e non conta (forse api_port?)",
        "riga 7: beacon = maybe non e' ne' si' ne' no: uso no",
        "riga 8: quake_alert_mag = 4,5 non e' un numero: uso 3.0",
        "riga 10: l'opzione lang_x non esiste e non conta (forse lang?)",
        "riga 11: l'opzione whatever non esiste e non conta",
    };
    EXPECT_EQ(doubts, expected);

    // A sound file, and a broken one (whose lines are not used at all), have nothing to tell.
    for (const char* text : {"[bbs]\ncall = AB1CD\nbeacon = off\nbaud = 9600\ngui_lang =\n", "[bbs]\nbaud = fast\nbeacon\n"}) {
        // Emptied first, so that the check below speaks of this read alone.
        doubts.clear();
        write_file(dir / "bbs.conf", text);
        config::read((dir / "bbs.conf").string(), &doubts);
        // The text after << is evaluated only when the check fails, so front() is never called on
        // an empty list.
        EXPECT_TRUE(doubts.empty()) << text << doubts.front();
    }
}

TEST(ConfigRead, BrokenFileGivesDefaultsAndTheFault) {
    struct Case {
        std::string text;
        std::string fault_begins;
    };
    // The line given is where the fault shows: for a repeat, the second one. Repeats are judged
    // after keys are folded, so api-port and api_port collide, and they count in sections that are
    // otherwise ignored. In "foo ; bar = 1" the '=' lies inside the comment, which leaves foo
    // without a separator. The last cases are invalid UTF-8, starting with a two-byte character
    // cut short by the newline.
    const std::vector<Case> cases = {
        {"[bbs]\ncall = AB1CD\n[bbs]\n", "riga 3:"},
        {"[x]\n[bbs]\n[x]\n", "riga 3:"},
        {"[bbs]\ncall = AB1CD\nbeacon\n", "riga 3:"},
        {"call = AB1CD\n[bbs]\n", "riga 1:"},
        {"[bbs]\nbeacon = yes\nBeacon = no\n", "riga 3:"},
        {"[bbs]\napi-port = 1\napi_port = 2\n", "riga 3:"},
        {"[x]\na = 1\nA = 2\n[bbs]\n", "riga 3:"},
        {"[bbs]\n= 5\n", "riga 2:"},
        {"[bbs]\nfoo ; bar = 1\n", "riga 2:"},
        {"[bbs]\n[]\n", "riga 2:"},
        {"[bbs]\nwelcome = ok\nplace = \xC3\n", "riga 3:"},
        {"[bbs]\r\nplace = \xC0\xAF\r\n", "riga 2:"},            // overlong
        {"[bbs]\nplace = \xED\xA0\x80\n", "riga 2:"},            // surrogate
        {"[bbs]\nplace = \xF4\x90\x80\x80\n", "riga 2:"},        // beyond U+10FFFF
        {"\x80[bbs]\n", "riga 1:"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        Conf got = read_text(dir, c.text);
        // ASSERT leaves the test here, because without the entry the lookup below would insert a
        // value of its own and examine that.
        ASSERT_TRUE(got.count(config::CONF_ROTTO)) << c.text;
        std::string fault = std::get<std::string>(got[config::CONF_ROTTO]);
        // rfind from position 0 can match only at the start, so this tests a prefix; the wording
        // after the line number is left free.
        EXPECT_EQ(fault.rfind(c.fault_begins, 0), 0u) << c.text << " -> " << fault;
        EXPECT_EQ(fault.find('\n'), std::string::npos);
        got.erase(config::CONF_ROTTO);
        // Once the fault is taken out nothing but the defaults may remain, so even good lines
        // ahead of the fault, such as call = AB1CD, are given up.
        EXPECT_EQ(diff(got, config::DEFAULTS()), "") << c.text;
    }
}

TEST(ConfigRead, FaultIsCutTo200Characters) {
    TempDir dir;
    std::string name;
    // Each è is two bytes, so the name is 300 characters and 600 bytes. A limit counted in bytes
    // would leave far fewer than 200 characters.
    for (int i = 0; i < 300; ++i) name += "\xC3\xA8";  // è
    // The repeated section is the fault, and its long name makes the message run past the limit.
    Conf got = read_text(dir, "[" + name + "]\n[" + name + "]\n");
    EXPECT_EQ(utf8_length(std::get<std::string>(got.at(config::CONF_ROTTO))), 200u);
}

// The map of a broken file can be saved again: the fault entry is left out of the text, so the
// next read finds a sound file holding the defaults.
TEST(ConfigWrite, BrokenMapRewritesIntoASoundFile) {
    TempDir dir;
    for (const char* text : {"[bbs]\n[bbs]\n", "[bbs]\nbeacon\n"}) {
        Conf broken = read_text(dir, text);
        ASSERT_TRUE(broken.count(config::CONF_ROTTO));
        config::write((dir / "bbs.conf").string(), broken);
        EXPECT_EQ(read_file(dir / "bbs.conf").find("_conf_rotto"), std::string::npos);
        EXPECT_EQ(config::read((dir / "bbs.conf").string()), config::DEFAULTS());
    }
}

TEST(ConfigWrite, LayoutOfTheRewrittenFile) {
    TempDir dir;
    // Mixes the cases that shape the layout: an accented value, a real with no decimals, keys
    // outside the table given out of order, and a fault entry that must not reach the file.
    Conf conf = with({{"call", "AB1CD"}, {"place", "Città"}, {"quake_alert_mag", 4.0}, {"single", true},
                      {"zeta", "1"}, {"alpha", "x"}, {"_x", ""}, {config::CONF_ROTTO, "old fault"}});
    conf.erase("retry");  // a missing option is written with its default
    EXPECT_EQ(config::write((dir / "bbs.conf").string(), conf), (dir / "bbs.conf").string());
    std::string text = read_file(dir / "bbs.conf");
    // A fatal check, since back() on an empty string is undefined. The one on the number of lines
    // guards the indexing below in the same way.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\r'), std::string::npos);
    auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], "; AZK BBS - configurazione (generata dal programma, si puo' modificare a mano)");
    EXPECT_EQ(lines[1], "; Le stesse chiavi valgono come opzioni sulla riga di comando, che ha la precedenza.");
    EXPECT_EQ(lines[2], "[bbs]");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "; ---- Station");
    // The name is padded to 16 columns before the '='. Padding counts characters, not bytes: Città
    // takes six bytes but gets the same padding as AB1CD, which keeps the comments aligned.
    EXPECT_EQ(lines[5], "call             = AB1CD                  ; Name of the station: assigned by the server, cannot be chosen");
    // Matches a whole line, so a change in spacing fails as much as a change in wording.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("place            = Città                  ; Name of the place in the weather bulletin"));
    EXPECT_TRUE(has("retry            = 4                      ; Retries before giving up (NO ACK)"));
    EXPECT_TRUE(has("single           = yes                    ; One session at a time (radio without MODE SERVER)"));
    EXPECT_TRUE(has("quake_alert_mag  = 4.0                    ; Urgent message to ALL for an earthquake within 100 km "
                    "from this magnitude (0 = off)"));
    EXPECT_TRUE(has("; ---- Data"));
    // Keys outside the table come last under a heading of their own, sorted by byte: '_' comes
    // before 'a', so _x leads. An empty value still leaves the blank after its '='.
    const std::vector<std::string> tail = {"", "; ---- altre chiavi", "_x               = ",
                                           "alpha            = x", "zeta             = 1"};
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()), tail);
    EXPECT_EQ(text.find("_conf_rotto"), std::string::npos);
    // Options in schema order, every one exactly once.
    std::vector<std::string> names;
    // Option lines are recognised by the " ; " before their help text. Headings and the section
    // line are skipped by their first character, and the extra keys drop out because they carry no
    // help. The first 16 columns, trimmed, are the name.
    for (const auto& l : lines)
        if (!l.empty() && l[0] != ';' && l[0] != '[' && l.find(" ; ") != std::string::npos) names.push_back(trim(l.substr(0, 16)));
    std::vector<std::string> schema;
    for (const auto& o : config::SCHEMA()) schema.push_back(o.name);
    // Groups reorder nothing: the schema lists its options group by group.
    EXPECT_EQ(names, schema);
}

TEST(ConfigWrite, EveryValueReadsBackUnchanged) {
    // Each value collides with something in the file syntax: comment marks, quotes, backslashes,
    // line breaks, outer blanks, separators, a section header or control characters. Written as
    // they stand, many would be cut, split or trimmed by read().
    const std::vector<std::string> nasty = {
        "",
        "Net ; 73",
        "Net # 73",
        "Net\t;x",
        ";leading",
        "#leading",
        "\"quoted\"",
        "\"",
        "a \"b\" c",
        "back\\slash \\n",
        "two\nlines",
        "a\n\nb ; c",
        "cr\rand\r\nlf",
        "  leading blanks",
        "trailing blanks \t",
        "\n",
        "x = y : z",
        "[bbs]",
        "100% %(call)s $HOME",
        "àèìòù ümlaut 漢字 ✓",
        "ctrl \x01\x1f\x7f",
        "semi;colon#hash",
        "\"abc\" ; x",
        std::string(300, 'w'),
    };
    TempDir dir;
    const std::string path = (dir / "bbs.conf").string();
    for (const std::string& v : nasty) {
        // The same value goes under a key outside the table, which must come back exactly, and
        // under two text options, which come back trimmed.
        Conf conf = with({{"extra", v}, {"welcome", v}, {"node_token", v}});
        config::write(path, conf);
        Conf back = config::read(path);
        // Checked first, because a value that broke the file would bring back the defaults and
        // blur the comparisons that follow.
        EXPECT_FALSE(back.count(config::CONF_ROTTO)) << v;
        EXPECT_EQ(back["extra"], ConfValue(v)) << v;
        // Options of the schema are trimmed by their conversion, wherever they come from.
        EXPECT_EQ(back["welcome"], ConfValue(trim(v))) << v;
        EXPECT_EQ(back["node_token"], ConfValue(trim(v))) << v;
    }
    // Typed values of every kind, all in one file.
    Conf typed = with({{"quake_alert_mag", 0.1}, {"baud", -9600LL}, {"retry", 0LL}, {"beacon", false},
                       {"single", true}, {"tcp", 9223372036854775807LL}, {"lat", "-41.640001"}, {"weight", "1e-07"}});
    // The values must come back exactly equal, so the text has to carry enough digits: 2.0 / 3.0
    // needs far more than six. The extremes 1e-7 and 1e22 bring in exponents. weight is outside
    // the table, so its "1e-07" has to stay text.
    for (double d : {3.0, 4.5, 1e-7, 1e22, 123456789.125, 2.0 / 3.0, -0.0}) {
        typed["quake_alert_mag"] = d;
        config::write(path, typed);
        EXPECT_EQ(diff(config::read(path), typed), "") << d;
    }
}

TEST(ConfigWrite, UnwritableKeysAreRefusedBeforeTouchingTheFile) {
    TempDir dir;
    write_file(dir / "bbs.conf", "[bbs]\ncall = AB1CD\n");
    // None of these names would survive a round trip: Upper would come back as upper, a-b as a_b,
    // and a=b would split into key a and value "b = v". write() therefore throws instead of saving
    // a different key.
    for (const char* key : {"Upper", "a-b", "a=b", "a:b", "two\nlines", " pad", "x ;y", ";x", "[x", ""}) {
        EXPECT_THROW(config::write((dir / "bbs.conf").string(), with({{key, "v"}})), std::invalid_argument) << key;
    }
    EXPECT_EQ(read_file(dir / "bbs.conf"), "[bbs]\ncall = AB1CD\n");
    // Having no backup shows that the refusal comes before the first step on disk, not halfway
    // through.
    EXPECT_TRUE(backups(dir).empty());
}

TEST(ConfigWrite, NewFileIsPrivate) {
    TempDir dir;
    ::mode_t old = ::umask(022);
    // Under umask 022 a file created the usual way would end up 0644, so the 0600 checked below
    // has to come from write() itself. The umask belongs to the whole process and is put back
    // straight after.
    config::write((dir / "bbs.conf").string(), with({{"node_token", "secret"}}));
    ::umask(old);
    EXPECT_EQ(mode_of(dir / "bbs.conf"), 0600u);
    // There was no earlier file, so there is nothing to back up.
    EXPECT_TRUE(backups(dir).empty());
    EXPECT_FALSE(fs::exists(dir / "bbs.conf.tmp"));
}

TEST(ConfigWrite, ExistingFileKeepsModeAndLeavesAnExactBackup) {
    TempDir dir;
    const fs::path conf = dir / "bbs.conf";
    // CRLF endings, a hand-written comment and a key outside the table: details a rewrite would
    // change, so only a true copy of the bytes can match later.
    const std::string old_text = "; hand made\r\n[bbs]\r\ncall = AB1CD ; mine\r\nodd = \xC3\xA8\r\n";
    write_file(conf, old_text);
    fs::permissions(conf, fs::perms(0664));
    // Set 400 days back so that a backup stamped with the present time cannot pass for one that
    // keeps the original's.
    const auto old_time = fs::last_write_time(conf) - std::chrono::hours(24 * 400);
    fs::last_write_time(conf, old_time);
    // A stale temporary file from a failed write must not lend its mode to the new file.
    write_file(dir / "bbs.conf.tmp", "stale");
    // 0666 differs from the 0664 of the real file, so the check on the final mode shows which of
    // the two was followed.
    fs::permissions(dir / "bbs.conf.tmp", fs::perms(0666));

    ::mode_t old_mask = ::umask(022);
    // The time is taken on both sides of the write. The stamp in the backup's name must fall
    // between the two, which holds even if the second changes meanwhile. Fixed-width stamps
    // compare correctly as text.
    const std::string before = Clock::format_now("%Y%m%d_%H%M%S");
    config::write(conf.string(), config::read(conf.string()));
    const std::string after = Clock::format_now("%Y%m%d_%H%M%S");
    ::umask(old_mask);

    auto baks = backups(dir);
    ASSERT_EQ(baks.size(), 1u);
    std::smatch m;
    // Kept in a named string because the match results point into it and are read further down.
    const std::string bak_name = baks[0].filename().string();
    ASSERT_TRUE(std::regex_match(bak_name, m, std::regex(R"(bbs\.conf\.bak_(\d{8}_\d{6}))")));
    EXPECT_LE(before, m[1].str());
    EXPECT_GE(after, m[1].str());
    EXPECT_EQ(read_file(baks[0]), old_text);
    EXPECT_EQ(mode_of(baks[0]), 0664u);
    EXPECT_EQ(fs::last_write_time(baks[0]), old_time);
    // Group write survives although umask 022 would strip it from a newly created file, so the old
    // mode must be set explicitly.
    EXPECT_EQ(mode_of(conf), 0664u);
    EXPECT_FALSE(fs::exists(dir / "bbs.conf.tmp"));
    EXPECT_EQ(config::read(conf.string())["odd"], ConfValue("\xC3\xA8"));

    // A later write keeps the earlier backup and adds one with the then current contents.
    const std::string first_rewrite = read_file(conf);
    // The stamp counts whole seconds, so two quick writes could ask for the same backup name.
    // Moving the clock on gives the second a later name, which also sorts after the first.
    Clock::advance(5);
    config::write(conf.string(), with({{"call", "ZZ9"}}));
    // Undone before the checks, so that a failed ASSERT cannot leave the clock shifted for later
    // tests.
    Clock::reset();
    baks = backups(dir);
    ASSERT_EQ(baks.size(), 2u);
    EXPECT_EQ(read_file(baks[0]), old_text);
    EXPECT_EQ(read_file(baks[1]), first_rewrite);
}

TEST(ConfigWrite, FailureLeavesTheOldFileInPlace) {
    TempDir dir;
    const fs::path conf = dir / "bbs.conf";
    write_file(conf, "[bbs]\ncall = AB1CD\n");
    // A directory with something inside, standing where the temporary file goes, can be neither
    // opened for writing nor removed by a plain delete. The write must then fail before it
    // replaces bbs.conf.
    fs::create_directories(dir / "bbs.conf.tmp" / "in the way");
    EXPECT_THROW(config::write(conf.string(), config::DEFAULTS()), fs::filesystem_error);
    EXPECT_EQ(read_file(conf), "[bbs]\ncall = AB1CD\n");
    // Missing parent folders are not created; the write throws.
    EXPECT_THROW(config::write((dir / "no" / "such" / "bbs.conf").string(), config::DEFAULTS()), fs::filesystem_error);
}

TEST(ConfigCheck, RulesAndTheirOrder) {
    const std::string CALL =
        "call: metti il nominativo della BBS (3-6 caratteri, lettere e cifre), oppure lascialo vuoto e mettici un "
        "node_url: te lo da' il server";
    const std::string LATLON = "lat/lon: metti la posizione della stazione, servono per meteo e locator";
    const std::string PORT = "port/tcp: senza porta seriale e senza porta TCP la BBS non ascolta da nessuna parte";
    const std::string LAT = "lat: deve essere un numero (es. 41.64)";
    const std::string LON = "lon: deve essere un numero (es. 41.64)";
    const std::string ALERT = "alert_every: almeno 60 secondi, o il canale resta occupato";
    const std::string RETRY = "retry: da 0 a 9";
    const std::string TX = "txdelay: da 0 a 2000 millisecondi";
    const std::string TIMEOUT = "session_timeout: almeno 1 secondo, o ogni sessione si chiude subito";
    const std::string LAT_RANGE = "lat: da -90 a 90";
    const std::string LON_RANGE = "lon: da -180 a 180";
    auto port = [](const std::string& name) { return name + ": porta da 0 a 65535 (0 = spenta)"; };
    // The limit is the largest 32-bit int. Options are held in 64 bits, so a larger value fits in
    // the map and has to be caught here.
    auto whole = [](const std::string& name) { return name + ": da 0 a 2147483647"; };
    // Passes every rule, so each case reports what its own changes break and nothing else.
    const Conf good = with({{"call", "AB1CD"}, {"lat", "41.64"}, {"lon", "12.5"}});
    struct Case {
        Conf changes;
        std::vector<std::string> expected;
    };
    // Cases sit on both sides of each limit: retry 9 passes and 10 fails, alert_every 60 passes
    // and 59 fails. A position of 0.005, 0 counts as not set, while 0.01, 0 is accepted. One fault
    // is told once: session_timeout at 4294967296, which cut to 32 bits would be 0, gets the range
    // message alone, and at -4294967296 just the one about the minimum.
    const std::vector<Case> cases = {
        {{}, {}},
        {{{"call", ""}, {"node_url", "https://x"}}, {}},
        {{{"call", " "}, {"node_url", " "}}, {CALL}},
        {{{"call", "AB"}}, {CALL}},
        {{{"call", "ABCDEFG"}}, {CALL}},
        {{{"call", "AB.CD"}}, {CALL}},
        {{{"call", "ÀBCD"}}, {CALL}},
        {{{"call", "ab-1"}}, {}},
        {{{"lat", "0.005"}, {"lon", "0"}}, {LATLON}},
        {{{"lat", "0.01"}, {"lon", "0"}}, {}},
        {{{"lat", "abc"}, {"lon", "0"}}, {LAT}},
        {{{"lat", ""}, {"lon", ""}}, {LATLON, LAT, LON}},
        {{{"lat", 41.6}, {"lon", 12LL}}, {}},
        {{{"port", " "}, {"tcp", 0LL}}, {PORT}},
        {{{"port", ""}, {"tcp", 2323LL}}, {}},
        {{{"alert_every", 59LL}}, {ALERT}},
        {{{"alert_every", 60LL}}, {}},
        {{{"alert_every", 0LL}}, {ALERT}},
        {{{"retry", 9LL}}, {}},
        {{{"retry", 10LL}}, {RETRY}},
        {{{"retry", -1LL}}, {RETRY}},
        {{{"txdelay", 2000LL}}, {}},
        {{{"txdelay", 2001LL}}, {TX}},
        {{{"txdelay", -1LL}}, {TX}},
        {{{"call", "X"}, {"node_url", ""}, {"lat", ""}, {"lon", ""}, {"port", ""}, {"tcp", 0LL},
          {"alert_every", 5LL}, {"retry", 11LL}, {"txdelay", 3000LL}},
         {CALL, LATLON, PORT, LAT, LON, ALERT, RETRY, TX}},
        {{{"tcp", 65535LL}, {"api_port", 0LL}, {"announce_port", 1LL}}, {}},
        {{{"tcp", -1LL}}, {port("tcp")}},
        {{{"tcp", 70000LL}, {"api_port", 65536LL}, {"announce_port", -8087LL}},
         {port("tcp"), port("api_port"), port("announce_port")}},
        {{{"session_timeout", 1LL}}, {}},
        {{{"session_timeout", 0LL}}, {TIMEOUT}},
        {{{"session_timeout", -5LL}}, {TIMEOUT}},
        {{{"lat", "90"}, {"lon", "-180"}}, {}},
        {{{"lat", "90.01"}, {"lon", "180.5"}}, {LAT_RANGE, LON_RANGE}},
        {{{"lat", "-91"}}, {LAT_RANGE}},
        {{{"lat", "1e300"}, {"lon", "-1e9"}}, {LAT_RANGE, LON_RANGE}},
        {{{"alert_every", 5LL}, {"tcp", 70000LL}, {"session_timeout", 0LL}, {"lat", "500"}},
         {ALERT, port("tcp"), TIMEOUT, LAT_RANGE}},
        // Whole numbers below zero or past an int's range; told once where a rule above already spoke.
        {{{"auto_purge_days", 2147483647LL}, {"log_lines", "0"}}, {}},
        {{{"auto_purge_days", -1LL}, {"bulletin_every", "-1"}}, {whole("bulletin_every"), whole("auto_purge_days")}},
        {{{"session_timeout", 4294967296LL}, {"alert_every", 2147483648LL}}, {whole("alert_every"), whole("session_timeout")}},
        {{{"session_timeout", -4294967296LL}, {"tcp", 4294967296LL}}, {port("tcp"), TIMEOUT}},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const auto& [k, v] : c.changes) label += k + "=" + config::as_text(v) + " ";
        // The lists are compared as a whole, so the order of the messages is part of the contract
        // along with their wording.
        EXPECT_EQ(config::check(with(c.changes, good)), c.expected) << label;
    }
    // An empty configuration never starts a station.
    EXPECT_EQ(config::check(config::DEFAULTS()), std::vector<std::string>{LATLON});
}

TEST(ConfigExample, ListsEveryDefaultButDataAndReadsBackAsTheDefaults) {
    const std::string text = config::example_text();
    auto lines = lines_of(text);
    ASSERT_GE(lines.size(), 7u);
    const std::vector<std::string> head = {
        "; AZK BBS - configuration (copy this as bbs.conf in the data folder).",
        "; Every key works as a command line option too, and the command line wins.",
        "; The values below are the defaults: change the ones of your own station.",
        "",
        "[bbs]",
        "",
        ";; --- Station (who the BBS is and where it stands)",
    };
    // The first lines are fixed, down to the empty ones around [bbs]. The size check above keeps
    // the range inside the vector.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7), head);
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("call             =              ; Name of the station: assigned by the server, cannot be chosen"));
    EXPECT_TRUE(has("beacon           = yes          ; Send the presence beacon"));
    EXPECT_TRUE(has("quake_alert_mag  = 3.0          ; Urgent message to ALL for an earthquake within 100 km from this "
                    "magnitude (0 = off)"));
    // A value wider than its column is not cut; the comment just moves right, after the one blank
    // that read() needs to see it as a comment.
    EXPECT_TRUE(has("node_url         = https://hub.azk-bbs.net ; AZK server the station reports its address to (empty = do "
                    "not report)"));
    // A choice that allows no value lists it as the word "empty", which would otherwise be
    // invisible between the commas.
    EXPECT_TRUE(has("gui_lang         =              ; Language of the sysop window (empty = same as the BBS) [empty, en, "
                    "it, de, es, pt, ru]"));
    EXPECT_TRUE(has(";; --- Data (where it keeps its things)"));
    EXPECT_EQ(text.back(), '\n');
    // Looks for the name at the start of a line with a blank after it, so the "Data" heading,
    // which is still printed, does not match.
    EXPECT_EQ(text.find("\ndata "), std::string::npos);
    TempDir dir;
    // Reading the text back proves that the help comments fall away from the values, including the
    // empty ones such as call.
    EXPECT_EQ(diff(read_text(dir, text), config::DEFAULTS()), "");
}

// The documents of the tree that come from the option table, or must agree with it.
TEST(ConfigDocs, ReferenceMatchesTheTableAndTheSmallExampleStartsAStation) {
    // Climbs two levels from the fixtures folder to reach docs, so moving either folder breaks
    // this test.
    const fs::path docs = azk::test::fixtures_dir() / ".." / ".." / "docs";
    EXPECT_EQ(read_file(docs / "configurazione.md"), config::reference_text())
        << "docs/configurazione.md is out of date: build conf_doc and run  build/conf_doc > docs/configurazione.md";
    const std::string reference = config::reference_text();
    for (const config::Option& o : config::SCHEMA())
        EXPECT_NE(reference.find("| `" + o.name + "` | " + o.type + " | "), std::string::npos) << o.name;
    // Sample rows show that the limits and choices are filled in; 0 to 9 for retry is the range
    // that check() enforces.
    EXPECT_NE(reference.find("| `retry` | int | `4` | 0 to 9 | "), std::string::npos);
    EXPECT_NE(reference.find("| `ack` | choice | `OFF` | one of ON, OFF | "), std::string::npos);

    // Every line of the example is an option it reads as written, and the whole passes the checks.
    std::vector<std::string> doubts;
    // Unknown keys and unusable values would land in doubts and not stop the read, so doubts and
    // the fault entry are both examined.
    Conf example = config::read((docs / "bbs.conf.example").string(), &doubts);
    EXPECT_FALSE(example.count(config::CONF_ROTTO));
    EXPECT_TRUE(doubts.empty()) << doubts.front();
    EXPECT_EQ(config::check(example), std::vector<std::string>{});
    // The defaults alone fail check() for want of a position, so a useful example has to set
    // something of its own.
    EXPECT_NE(diff(example, config::DEFAULTS()), "");
}
