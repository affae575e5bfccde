/*
 * Checks the translation tables of the bulletin board: the texts sent to a session's screen, the
 * texts of the console windows and the long about page. The English text is itself the lookup key,
 * so the tests compare each translation with its key and expect the key back when a language or an
 * entry is absent. The helpers reduce a text to what must survive translation, such as its
 * conversions, its outer blanks and its column positions. KEYS fixes the contents and order of the
 * screen tables, while the window keys are read from a fixture file.
 */
#include "azkbbs/common.hpp"
#include "azkbbs/i18n.hpp"
#include "support/support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

using namespace azk;

namespace {

// Every screen text the sessions translate, in catalogue order.
const std::vector<std::string> KEYS = {
    "Another radio has it.",
    "Sysop notified.",
    "* del  S2 reply  EXIT",
    "* empties the list",
    "Delete all %d? (1=yes) ",
    "%d messages deleted.",
    "* delete   EXIT back",
    "D delete   * back",
    "read: * deletes it",
    "  D  Delete the message just read",
    "Nothing to delete.",
    "Delete no. %d? (1=yes) ",
    "Kept.",
    "Message %d deleted.",
    "Write from the PC,",
    "or from the pager.",
    "1 next  EXIT stop",
    "URGENT %d of %d",
    "Callsign in use.",
    "Ask the sysop.",
    "Registered as %s",
    "Keep the radio here.",
    "Registration failed.",
    "Try again.",
    "1 Messages",
    " %d new",
    " %d URG",
    "2 Bulletins",
    "3 Board",
    "4 Info and users",
    "9 Sysop",
    "* Clear  EXIT Exit",
    "1 New",
    "2 All",
    "3 Write",
    "* Clear  EXIT Back",
    "* Back",
    "  (* new, ! urgent)  press the number to read",
    "  NO.  FROM      TO        DATE        SUBJECT",
    " NO. FROM    DATE  SUBJECT",
    "--- end ---",
    "1 New notice",
    "# Reread notices",
    "1 Weather",
    "2 Propagation",
    "3 Earthquakes",
    "1 Users 2 Time 3 Scrn",
    "Node %s %s",
    "Sysop %s FFSK1200",
    "  1  User list",
    "  2  Node time and date",
    "  2  Time and date",
    "  3  Screen (R, S, P)",
    "  3  Screen: R radio 21x6, S smartphone 38x12, P PC 78x22",
    "  *  Back",
    "  Node %s   locator %s   sysop %s",
    "  Node %s %s sysop %s",
    "  AZK BBS on a Quansheng K5 radio with KT9 5.1.6, MERAK FFSK 1200 bps modem",
    "  AZK BBS KT9 5.1.6 - MERAK FFSK",
    "1 Delete msg",
    "2 Reset user",
    "3 Clear board",
    "4 Node status",
    "5 Alerts/beacon now",
    "Up for %dh%02d",
    "Open urgent: %d",
    "Last round: %s",
    "Bulletins: %s",
    "Goes at the next",
    "free round (<1 min).",
    "%s reset:",
    "at the next login",
    "registers again.",
    "Msg %s deleted.",
    "Number:",
    "Notice:",
    "Subject:",
    "To (ALL=everyone):",
    "Urgent? (1=yes)",
    "Text (empty=end)",
    "R=radio S=smart P=pc:",
    "No messages.",
    "Not there.",
    "Invalid number.",
    "Invalid callsign.",
    "Access denied.",
    "Cancelled.",
    "Empty: cancelled.",
    "Board is empty.",
    "Board cleared.",
    "Posted.",
    "Saved no. %d%s",
    " URGENT",
    "Timed out.",
    "Screen %s %dx%d",
    "R, S or P.",
    "0=menu EXIT=back",
    "0=menu EXIT=exit",
    "0=menu *=back",
    "0=menu *=exit",
    "+ next  - previous",
    "# top   EXIT end",
    "# top   * end",
    "Thanks %s",
    "%d min connected",
    "73 de %s",
    "Thanks for visiting, %s!",
    "Connected for %d minutes.",
    "73 de %s - come back soon",
    "amateur radio bulletin board over FFSK",
    "Node %s %s   Sysop %s",
    "Hello %s!  Calls %d  Messages %d  Users %d  Notices %d  %s",
    "  1  Messages         ",
    "  1  Messages",
    "personal mail and ALL",
    "(%d new, %d urgent)",
    "  (%d new, %d urg)",
    "  2  Bulletins        weather, propagation, earthquakes, notices",
    "  3  Board            short notices from everyone",
    "  4  Info and users   node status, user list, screen",
    "  9  Sysop            administration",
    "  *  Exit             end of session",
    "  2  Bulletins",
    "  3  Board",
    "  4  Info and users",
    "  *  Exit",
    "  1  New messages            (then the number to read)",
    "  2  All messages            (then the number to read)",
    "  3  Write a message",
    "  *  Back to the main menu"
};

// The order counts: WindowTellingRows pairs position i here with position i of each row's expected
// texts. English is left out because it has no table, its texts being the keys.
const std::vector<std::string> CODES = {"it", "de", "es", "pt", "ru"};

// The printf conversions of a text, in order ("%d", "%02d", "%s").
std::vector<std::string> placeholders(const std::string& s) {
    // Takes flags, width, precision and then one letter or a second percent sign, so "Up for
    // %dh%02d" gives "%d" and "%02d". A blank is among the flags, so a percent sign followed by a
    // blank and a letter counts as a conversion too.
    static const std::regex conv("%[-+ #0]*[0-9]*(\\.[0-9]+)?[a-zA-Z%]");
    std::vector<std::string> out;
    for (std::sregex_iterator it(s.begin(), s.end(), conv), end; it != end; ++it) out.push_back(it->str());
    return out;
}

// A text made of blanks alone gives its full length, and an empty one gives 0.
size_t leading_blanks(const std::string& s) {
    size_t n = 0;
    while (n < s.size() && s[n] == ' ') ++n;
    return n;
}
size_t trailing_blanks(const std::string& s) {
    // The test n < s.size() must come first: it keeps s.size() - 1 - n from wrapping below zero on
    // an empty or all-blank text.
    size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == ' ') ++n;
    return n;
}

// Menu lines with two columns ("  2  Bulletins        weather, ..."): where the second column
// starts (the line's end when the label is only padded, as "  1  Messages         ").
const std::regex MENU_ROW("^  \\S  .*\\S  .*");
// Meant for texts that match MENU_ROW, where a gap of two blanks after the label is certain. In "
// 2  Bulletins        weather" the label starts at 5, the gap at 14 and the second column at 22.
// The padded "  1  Messages         " has nothing after its gap, so its length, 22 as well, is
// returned.
size_t second_column(const std::string& s) {
    // The search starts at 5 to step over the two blanks, the key and the two blanks before the
    // label, which would otherwise be taken for the gap.
    size_t gap = s.find("  ", 5);
    size_t col = s.find_first_not_of(' ', gap);
    return col == std::string::npos ? s.size() : col;
}

// Column headers of the message lists ("  NO.  FROM ..."): every word starts over its column.
const std::regex HEADER_ROW("^ +[A-Z.]+( +[A-Z.]+)+$");
// A word starts at a non-blank that is first in the text or follows a blank: "  NO.  FROM" gives 2
// and 7. Comparing these positions leaves the words free to change length as long as the columns
// stay put.
std::vector<size_t> word_starts(const std::string& s) {
    std::vector<size_t> out;
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i] != ' ' && (i == 0 || s[i - 1] == ' ')) out.push_back(i);
    return out;
}

// The keys of a catalogue file in the file's order (a key twice shows twice).
std::vector<std::string> file_order(const std::string& file) {
    // ordered_json keeps the members as the file writes them. Plain json sorts its keys, and the
    // comparison with KEYS would then fail even for a correct file.
    const auto j = nlohmann::ordered_json::parse(i18n_data::files().at(file));
    std::vector<std::string> order;
    for (const auto& item : j.items()) order.push_back(item.key());
    return order;
}

}  // namespace

TEST(I18n, Languages) {
    // Copied into a vector of string pairs so that one comparison covers codes, names and their
    // order.
    std::vector<std::pair<std::string, std::string>> langs(LANGS.begin(), LANGS.end());
    EXPECT_EQ(langs, (std::vector<std::pair<std::string, std::string>>{{"en", "English"}, {"it", "Italiano"},
              {"de", "Deutsch"}, {"es", "Espanol"}, {"pt", "Portugues"}, {"ru", "Russkiy"}}));
    // English and an unknown code both have a null table, so a null result alone does not tell
    // whether a language is offered. In both cases bbs_tr gives the key back.
    EXPECT_EQ(bbs_texts("en"), nullptr);
    EXPECT_EQ(bbs_texts("fr"), nullptr);
    EXPECT_EQ(bbs_tr("fr", "1 Messages", true), "1 Messages");
    EXPECT_EQ(bbs_tr("en", "Access denied.", false), "Access denied.");
}

TEST(I18n, CataloguesHoldExactlyTheScreenTextsInOrder) {
    // A new screen text needs this number raised, a line in KEYS at the right place and an entry
    // at the same place in each of the five files.
    ASSERT_EQ(KEYS.size(), 130u);
    for (const auto& code : CODES) {
        SCOPED_TRACE(code);
        const auto* texts = bbs_texts(code);
        // Asserted, not just expected, because the next check dereferences the pointer.
        ASSERT_NE(texts, nullptr);
        EXPECT_EQ(texts->size(), KEYS.size());
        // The data file keeps the catalogue order (and no key twice).
        EXPECT_EQ(file_order("bbs_" + code), KEYS);
    }
}

// Ties every screen translation to the shape of its key, because the text takes the key's place on
// a small fixed-width display: same conversions, same indent, same columns and no characters
// beyond printable ASCII.
TEST(I18n, TranslationsFitTheRadio) {
    for (const auto& code : CODES) {
        const auto* texts = bbs_texts(code);
        ASSERT_NE(texts, nullptr);
        for (const auto& [key, text] : *texts) {
            SCOPED_TRACE(code + " [" + key + "] -> [" + text + "]");
            // The loop variable is unsigned so that bytes above 127 do not turn negative in the
            // comparison or in the printed number.
            for (unsigned char c : text) EXPECT_TRUE(c >= 32 && c <= 126) << "character " << int(c);
            // Compared in order, since printf arguments are matched by position: a translation
            // that swapped %d and %s would read each argument as the wrong type.
            EXPECT_EQ(placeholders(text), placeholders(key));
            EXPECT_EQ(leading_blanks(text), leading_blanks(key));
            // Only the presence of trailing blanks is compared, not their number, so a longer or
            // shorter word may use up some of the padding.
            EXPECT_EQ(trailing_blanks(text) > 0, trailing_blanks(key) > 0);
            // A key that fits one display line must have a translation that fits too; longer keys
            // get no limit here. The byte count of the text equals its width because the check
            // above admits single-byte characters alone.
            if (utf8_length(key) <= static_cast<size_t>(COLS)) {
                EXPECT_LE(text.size(), static_cast<size_t>(COLS));
            }
            if (std::regex_match(key, MENU_ROW)) {
                // The shape is checked before the column because second_column falls back to the
                // text's length when it finds no gap.
                EXPECT_TRUE(std::regex_match(text, MENU_ROW));
                EXPECT_EQ(second_column(text), second_column(key));
            }
            if (std::regex_match(key, HEADER_ROW)) {
                EXPECT_EQ(word_starts(text), word_starts(key));
            }
        }
    }
}

TEST(I18n, ScreenTranslation) {
    // The Russian rows expect the English text: looking up these three keys gives the key's own
    // wording.
    struct Case { const char* lang; const char* key; const char* text; };
    for (const Case& c : {Case{"it", "1 Messages", "1 Messaggi"}, Case{"it", "Access denied.", "Accesso negato."},
                          Case{"it", "Timed out.", "Tempo scaduto."}, Case{"de", "1 Messages", "1 Nachrichten"},
                          Case{"de", "Access denied.", "Zugriff verweigert."}, Case{"de", "Timed out.", "Zeit abgelaufen."},
                          Case{"ru", "1 Messages", "1 Messages"}, Case{"ru", "Access denied.", "Access denied."},
                          Case{"ru", "Timed out.", "Timed out."}}) {
        // Both values of the last argument must agree for these texts, as they are plain ASCII.
        // The next test covers a text where they differ.
        EXPECT_EQ(bbs_tr(c.lang, c.key, true), c.text);
        EXPECT_EQ(bbs_tr(c.lang, c.key, false), c.text);
    }
    // Already formatted lines and unknown texts stay as they are.
    EXPECT_EQ(bbs_tr("de", "Message 12 deleted.", true), "Message 12 deleted.");
    // The lookup is exact, letter case included. In the same way "Message 12 deleted." finds
    // nothing because the key is "Message %d deleted.", so a text has to be translated before its
    // numbers are filled in.
    EXPECT_EQ(bbs_tr("de", "access denied.", false), "access denied.");
}

// The last argument of translate picks the radio's rule. "citt\xC3\xA0" ends in a two-byte UTF-8
// letter, so with true the whole text gives way to its English key instead of losing one letter,
// and with false it comes back intact. An absent key and a null table both return the key.
TEST(I18n, RadioFallsBackToEnglishForWhatItCannotDraw) {
    const std::map<std::string, std::string> texts = {{"Board", "Bacheca citt\xC3\xA0"}, {"Kept.", "Conservato."}};
    EXPECT_EQ(translate(&texts, "Board", true), "Board");
    EXPECT_EQ(translate(&texts, "Board", false), "Bacheca citt\xC3\xA0");
    EXPECT_EQ(translate(&texts, "Kept.", true), "Conservato.");
    EXPECT_EQ(translate(&texts, "Posted.", false), "Posted.");
    EXPECT_EQ(translate(nullptr, "Posted.", true), "Posted.");
}

namespace {

// The window texts: the keys every translated language has, and the ones only Italian adds, in
// the Italian catalogue's order.
struct WindowKeys {
    std::vector<std::string> all, italian_only;
};
const WindowKeys& window_keys() {
    // A static filled by a lambda, so the fixture is read and parsed once, on the first call. A
    // missing list makes at() throw, which fails the test that asked for it.
    static const WindowKeys keys = [] {
        auto j = nlohmann::json::parse(azk::test::read_file(azk::test::fixtures_dir() / "i18n" / "window_keys.json"));
        return WindowKeys{j.at("in_all_five").get<std::vector<std::string>>(),
                          j.at("italian_only").get<std::vector<std::string>>()};
    }();
    return keys;
}

}  // namespace

TEST(I18n, WindowCataloguesHoldExactlyTheWindowTexts) {
    const WindowKeys& keys = window_keys();
    // The two counts add up to the 240 entries expected of the Italian table below, so all three
    // numbers change together when a window text is added.
    ASSERT_EQ(keys.all.size(), 203u);
    ASSERT_EQ(keys.italian_only.size(), 37u);
    // The Italian file holds the shared keys first and its own extra keys after them, so the
    // expected order is the two lists joined.
    std::vector<std::string> italian = keys.all;
    italian.insert(italian.end(), keys.italian_only.begin(), keys.italian_only.end());
    EXPECT_EQ(file_order("console_it"), italian);
    for (const std::string code : {"de", "es", "pt", "ru"}) EXPECT_EQ(file_order("console_" + code), keys.all) << code;
    EXPECT_EQ(catalog("it")->size(), 240u);  // no key twice
    EXPECT_EQ(i18n_data::files().count("console_en"), 0u);
}

// Width and character set go unchecked here, unlike for the screen texts: the window tables may
// hold accented or Cyrillic letters.
TEST(I18n, WindowTranslationsKeepTheirPlaceholders) {
    for (const auto& code : CODES) {
        const auto* texts = catalog(code);
        ASSERT_NE(texts, nullptr) << code;
        for (const auto& [key, text] : *texts) {
            SCOPED_TRACE(code + " [" + key + "] -> [" + text + "]");
            EXPECT_EQ(placeholders(text), placeholders(key));
            EXPECT_FALSE(text.empty());
        }
    }
}

TEST(I18n, WindowTellingRows) {
    struct Row { const char* key; std::vector<std::string> it_de_es_pt_ru; };
    // Rows chosen to show distinct cases: a Cyrillic text beside a Russian one in Latin letters, a
    // conversion kept inside a sentence, and "Shut down", which Italian alone translates while the
    // other four fall back to the key.
    const std::vector<Row> rows = {
        {"Start", {"Avvia", "Start", "Iniciar", "Iniciar", "Пуск"}},
        {"TEST RANGE", {"PROVA PORTATA", "REICHWEITE", "PRUEBA ALCANCE", "TESTE ALCANCE", "TEST DALNOSTI"}},
        {"Range test: a beacon every %d s",
         {"Prova di portata: un beacon ogni %d s", "Reichweitentest: ein Beacon alle %d s",
          "Prueba de alcance: un beacon cada %d s", "Teste de alcance: um beacon a cada %d s",
          "Test dalnosti: mayak kazhdye %d s"}},
        {"Shut down", {"Spegni", "Shut down", "Shut down", "Shut down", "Shut down"}},
    };
    for (const Row& row : rows)
        for (size_t i = 0; i < CODES.size(); ++i)
            EXPECT_EQ(Tr(CODES[i])(row.key), row.it_de_es_pt_ru[i])
                << CODES[i] << " " << row.key;
    // The lookup uses the text with %d still in it, and 60 is put in afterwards.
    EXPECT_EQ(Tr("ru")("Range test: a beacon every %d s", 60), "Test dalnosti: mayak kazhdye 60 s");
    EXPECT_EQ(Tr("fr")("Start"), "Start");
}

TEST(I18n, AboutTexts) {
    const std::string rule(62, '=');
    const AboutValues v{"9.8.7", "IZ0SYS", "NB42", "JN61fv", "/srv/azk-data"};
    for (const auto& [code, name] : LANGS) {
        SCOPED_TRACE(std::string(code));
        const std::string tmpl = about(std::string(code));
        EXPECT_GE(tmpl.size(), 5500u);
        EXPECT_LE(tmpl.size(), 6000u);
        for (unsigned char c : tmpl) ASSERT_TRUE(c == '\n' || (c >= 32 && c < 127)) << "character " << int(c);
        EXPECT_TRUE(tmpl.starts_with("AZK BBS %(ver)s - "));

        // Five sections, each title between two rules, and nine numbered steps in the first.
        std::vector<std::string> lines;
        // Running while at <= size keeps the piece after the last line break, even an empty one.
        // For "a\nb" the steps are at = 0, 2 and 4, giving "a" and "b". A text ending in a line
        // break would therefore have an empty last line and fail the check on lines.back().
        for (size_t at = 0; at <= tmpl.size();) {
            size_t end = std::min(tmpl.find('\n', at), tmpl.size());
            lines.push_back(tmpl.substr(at, end - at));
            at = end + 1;
        }
        std::vector<size_t> rules;
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i] == rule) rules.push_back(i);
        // Five titles with a rule above and below each make ten, and the loop then wants exactly
        // one line between the two rules of a pair.
        ASSERT_EQ(rules.size(), 10u);
        for (size_t s = 0; s < 5; ++s) EXPECT_EQ(rules[2 * s + 1], rules[2 * s] + 2);
        for (int step = 1; step <= 9; ++step) {
            // The search runs from the rule under the first title to the rule that opens the
            // second section, so a numbered line elsewhere does not count.
            const std::string prefix = std::to_string(step) + ". ";
            auto at = std::find_if(lines.begin() + rules[1], lines.begin() + rules[2],
                                   [&](const std::string& l) { return l.starts_with(prefix); });
            EXPECT_NE(at, lines.begin() + rules[2]) << "step " << step;
        }
        // These quotations are expected word for word in every language, the Italian ones
        // included.
        for (const char* quoted : {"\"nessun prompt dopo +++\"", "\"nessuna radio\"", "\"BBS pronta come\"",
                                   "\"in MODE SERVER\"", "1 UART, 2 USB, 3 Setup UART", "Flashbench", "KT9", "EXIT"})
            EXPECT_NE(tmpl.find(quoted), std::string::npos) << quoted;
        ASSERT_GE(lines.size(), 2u);
        // The closing lines: sysop, node and locator, then the data folder.
        EXPECT_TRUE(std::regex_match(lines[lines.size() - 2],
                                     std::regex("[A-Za-z]+: %\\(sysop\\)s      [A-Za-z]+: %\\(call\\)s      [A-Za-z]+: %\\(grid\\)s")))
            << lines[lines.size() - 2];
        EXPECT_TRUE(std::regex_match(lines.back(), std::regex("[A-Za-z]+: %\\(data\\)s"))) << lines.back();

        const std::string filled = fill_about(tmpl, v);
        for (const std::string& value : {v.ver, v.sysop, v.call, v.grid, v.data})
            EXPECT_NE(filled.find(value), std::string::npos) << value;
        // None of the values in v holds a percent sign, so one left in the result would be a
        // placeholder that was not filled.
        EXPECT_EQ(filled.find('%'), std::string::npos);
        EXPECT_TRUE(filled.ends_with(": /srv/azk-data"));
    }
    const std::string english = about("en");
    EXPECT_NE(english.find("\nSysop: %(sysop)s      Node: %(call)s      Locator: %(grid)s\nData: %(data)s"), std::string::npos);
    // Unlike bbs_texts and catalog, about has an answer for an unknown or empty code: the English
    // page.
    EXPECT_EQ(about("fr"), english);
    EXPECT_EQ(about(""), english);
}

TEST(I18n, WindowTranslator) {
    Tr t;
    EXPECT_EQ(t.lang(), "en");
    EXPECT_EQ(t("Start"), "Start");
    EXPECT_EQ(t("Range test: a beacon every %d s", 45), "Range test: a beacon every 45 s");
    t.set("it");
    EXPECT_EQ(t.lang(), "it");
    EXPECT_EQ(t("Start"), "Avvia");
    EXPECT_EQ(t("Range test: a beacon every %d s", 45), "Prova di portata: un beacon ogni 45 s");
    EXPECT_EQ(t("A new version of the program is available: %s (this is %s).", "1.2", "1.1"),
              "È disponibile una nuova versione del programma: 1.2 (questa è la 1.1).");
    // Exact lookup only: another case or a text the catalogue lacks stays as written.
    EXPECT_EQ(t("start"), "start");
    EXPECT_EQ(t("Nothing like this"), "Nothing like this");
    // Italian is still set when the first of these codes arrives, so "fr" must switch back to
    // English and not leave the old language in place. "IT" shows that codes are case-sensitive,
    // and "bbs_it" that a table's file name is no language code.
    for (const char* code : {"fr", "", "IT", "bbs_it"}) {
        t.set(code);
        EXPECT_EQ(t.lang(), "en") << code;
        EXPECT_EQ(t("Start"), "Start") << code;
    }
    EXPECT_EQ(Tr("it")("Shut down"), "Spegni");
    EXPECT_EQ(catalog("en"), nullptr);
}

// The second check pins a single pass over the template: the sysop value "%(call)s" is copied as
// it is, while the template's own %(call)s becomes "K". The unknown %(x)s and the lone percent
// sign at the end stay.
TEST(I18n, AboutPlaceholdersAreFilledByName) {
    const AboutValues v{"1.4.2", "IZ0ABC", "NB12", "JN61fv", "/srv/bbs 100%"};
    EXPECT_EQ(fill_about("AZK BBS %(ver)s\nSysop: %(sysop)s  Node: %(call)s  Locator: %(grid)s\nData: %(data)s", v),
              "AZK BBS 1.4.2\nSysop: IZ0ABC  Node: NB12  Locator: JN61fv\nData: /srv/bbs 100%");
    // A value is not read again as a template; an unknown name stays as it is.
    EXPECT_EQ(fill_about("%(sysop)s %(call)s %(x)s %", AboutValues{"", "%(call)s", "K", "", ""}), "%(call)s K %(x)s %");
}
