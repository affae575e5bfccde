#include "azkbbs/common.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace azk {
namespace {

using Lines = std::vector<std::string>;

// ---- wrap ----

TEST(Wrap, Cases) {
    const std::string line21 = "aaaaaaaaaa bbbbbbbbbb";  // exactly 21 characters
    struct Case {
        std::string text;
        int width;
        Lines want;
    } cases[] = {
        {"", 21, {}},
        {"   \t \r\n ", 21, {}},
        {"abcde fg", 5, {"abcde", "fg"}},  // a word of exactly the width, no empty line before it
        {line21 + " " + std::string(25, 'c'), 21, {line21, std::string(21, 'c'), "cccc"}},
        {std::string(50, 'x'), 21, {std::string(21, 'x'), std::string(21, 'x'), std::string(8, 'x')}},
        {"ab cdefghij", 5, {"ab cd", "efghi", "j"}},  // the long word fills the room left on the line
        {"abcd efghijk", 5, {"abcd", "efghi", "jk"}},  // no room: the line goes out alone
        {"one two three", 7, {"one two", "three"}},
        {"a\tb\n\nc", 10, {"a b c"}},
        {"città è qui", 5, {"città", "è qui"}},  // widths count characters, not bytes
        {"àààààà", 4, {"àààà", "àà"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("width " + std::to_string(c.width) + ": [" + c.text + "]");
        EXPECT_EQ(wrap(c.text, c.width), c.want);
    }
}

// Whatever the words and the width, lines respect the width, carry no blanks at their ends, and
// together hold every character of every word in order.
TEST(Wrap, RandomTextsKeepEveryCharacterWithinWidth) {
    std::mt19937 rng(20240611);
    const std::vector<std::string> pieces = {"a", "b", "é", "ж", " ", " ", "  ", "\t", "\n"};
    for (int round = 0; round < 500; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 80);
        for (int k = 0; k < n; ++k) text += pieces[rng() % pieces.size()];
        const int width = 1 + static_cast<int>(rng() % 12);
        SCOPED_TRACE("width " + std::to_string(width) + ": [" + text + "]");

        std::string joined;
        for (const std::string& line : wrap(text, width)) {
            ASSERT_FALSE(line.empty());
            EXPECT_LE(utf8_length(line), static_cast<size_t>(width));
            EXPECT_NE(line.front(), ' ');
            EXPECT_NE(line.back(), ' ');
            for (char ch : line)
                if (ch != ' ') joined += ch;
        }
        std::string letters;
        for (char ch : text)
            if (ch != ' ' && ch != '\t' && ch != '\n') letters += ch;
        EXPECT_EQ(joined, letters);
    }
}

// ---- fit ----

TEST(Fit, Cases) {
    struct Case {
        std::string text;
        int width;
        std::string want;
    } cases[] = {
        {"abc", 2, "ab"},
        {"ab", 21, "ab"},
        {"abc", 3, "abc"},
        {"città!", 4, "citt"},
        {"ààà", 2, "àà"},  // cut between characters, never inside one
        {"", 5, ""},
        {"abc", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.text + "] to " + std::to_string(c.width));
        EXPECT_EQ(fit(c.text, c.width), c.want);
    }
    EXPECT_EQ(fit(std::string(30, 'x')), std::string(COLS, 'x'));
}

// ---- maidenhead ----

TEST(Maidenhead, Locators) {
    struct Case {
        double lat, lon;
        std::string want;
    } cases[] = {
        {0, 0, "JJ00aa"},
        {41.9028, 12.4964, "JN61fv"},     // Rome
        {40.7128, -74.0060, "FN20xr"},    // New York: west of Greenwich
        {-33.8688, 151.2093, "QF56od"},   // Sydney: south of the equator
        {-90, -180, "AA00aa"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(maidenhead(c.lat, c.lon), c.want);
    }
}

TEST(Maidenhead, NumericTextGivesTheSameLocator) {
    EXPECT_EQ(maidenhead("0", "0"), std::optional<std::string>("JJ00aa"));
    EXPECT_EQ(maidenhead(" 41.9028 ", "12.4964"), std::optional<std::string>(maidenhead(41.9028, 12.4964)));
    EXPECT_EQ(maidenhead("-33.8688", "151.2093"), std::optional<std::string>("QF56od"));
    // Out of the globe: the grid has no letters for these.
    for (const char* bad : {"", "abc", "12,5", "nan", "inf", "0x10", "1e300", "-180.5"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(maidenhead(bad, "12"), std::nullopt);
        EXPECT_EQ(maidenhead("12", bad), std::nullopt);
    }
}

// ---- temporaneo ----

TEST(Temporaneo, Cases) {
    struct Case {
        std::optional<std::string> call;
        bool want;
    } cases[] = {
        {"NC0001", true}, {"nc0007", true}, {"NC12", true},  {"NC", false},   {"NCX1", false},
        {"NC1A", false},  {"NC 1", false},  {"XNC12", false}, {"NB0001", false}, {"QX0SOP", false},
        {"", false},      {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call.value_or("(absent)"));
        EXPECT_EQ(temporaneo(c.call), c.want);
    }
}

// ---- per_la_radio ----

struct RadioCase {
    std::string text;
    std::string want;
};

void expect_radio(const std::vector<RadioCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE("[" + c.text + "]");
        EXPECT_EQ(per_la_radio(c.text), c.want);
    }
}

TEST(PerLaRadio, ControlCharacters) {
    const std::string protocol = "\x01\x02\x03\x05\x07\x08\x0A\x0B\x0D";
    expect_radio({
        {"", ""},
        {"Hello, world! ~{}", "Hello, world! ~{}"},
        {"a" + protocol + "b", "a" + protocol + "b"},
        {"a\tb", "ab"},
        {std::string("a\0b", 3), "ab"},
        {"a\x04\x06\x0C\x0E\x1B\x1F" "b", "ab"},
        {"a\x7F" "b", "a?b"},          // DEL
        {"a\xC2\x80" "b", "a?b"},      // C1 controls
        {"a\xC2\x85\xC2\x9F" "b", "a?b"},
        {"\x7F\t\x7F", "?"},           // a dropped control does not split a run
    });
}

TEST(PerLaRadio, TypographicCharacters) {
    expect_radio({
        {"5 €", "5 EUR"},
        {"a – b — c", "a - b - c"},
        {"wait…", "wait..."},
        {"½ ¼ ¾", "1/2 1/4 3/4"},
        {"20℃ 68℉", "20C 68F"},      // before normalization, which would give a degree sign
        {"5 µs", "5 us"},             // before normalization, which would give a Greek mu
        {"20°", "20deg"},
        {"«ciao» “hi” ‘x’", "\"ciao\" \"hi\" 'x'"},
        {"a\xC2\xA0" "b\xE2\x80\xAF" "c", "a b c"},
        {"a\xE2\x80\x8B" "b\xEF\xBB\xBF" "c", "abc"},
        {"Straße Æsir Øre łódź", "Strasse AEsir Ore lodz"},
        {"3×4÷2 • x·y → ←", "3x4/2 * x.y -> <-"},
        {"£1 ¥2", "GBP1 JPY2"},
        {"\xEF\xBF\xA1" "3", "GBP3"},  // fullwidth pound: the table applies again after normalization
    });
}

TEST(PerLaRadio, Cyrillic) {
    expect_radio({
        {"Ёлка", "Elka"},
        {"Щука", "Schuka"},
        {"ЩУКА", "SCHUKA"},
        {"Жук", "Zhuk"},
        {"ЖУК", "ZHUK"},
        {"Ж", "ZH"},
        {"Ж ук", "ZH uk"},
        {"Ъ", ""},
        {"Привет, мир", "Privet, mir"},
        {"съешь ещё", "sesh esche"},
        {"Юля Яна Чай Шар", "Yulya Yana Chaj Shar"},
        {"И\xCC\x86", "J"},            // И with a combining breve composes to Й first
        {"Ђ", "?"},                    // not in the table, no accent to strip
    });
}

TEST(PerLaRadio, AccentsAndUndrawableRuns) {
    expect_radio({
        {"città", "citta"},
        {"Ångström", "Angstrom"},
        {"cafe\xCC\x81", "cafe"},       // combining accent after ASCII composes, then is stripped
        {"a\xE2\x80\x8B\xCC\x81", "a"}, // the zero-width space goes before composition
        {"\xCC\x81", "?"},              // a lone combining mark
        {"ﬁne ＡＢ x²", "fine AB x2"},   // compatibility forms
        {"⑽⑽", "(10)(10)"},            // normalization longer than the bytes it came from
        {"a\xEF\xB7\xBA" "b", "a? ? ? ?b"},  // one character that normalizes to four words
        {"中文", "?"},
        {"中a文", "?a?"},
        {"中\t文", "?"},
        {"中\n文", "?\n?"},
        {"中\x7F文", "?"},
        {"中Ъ文", "??"},                // Ъ is drawn (as nothing), so it ends the run
        {"日本語のテキスト and 한국어", "? and ?"},
    });
}

TEST(PerLaRadio, InvalidUtf8CountsAsUndrawable) {
    expect_radio({
        {"a\xFF" "b", "a?b"},
        {"a\x80\x80\x80" "b", "a?b"},
        {"ab\xC3", "ab?"},                 // cut short at the end
        {"\xE4\xB8" "x", "?x"},            // cut short before ASCII
        {"\xC0\xAF", "?"},                 // overlong
        {"\xED\xA0\x80", "?"},             // surrogate
        {"\xF4\x90\x80\x80", "?"},         // beyond U+10FFFF
        {"\xC3" "\xA9", "e"},              // still fine when whole
        {"\xFF\xCC\x81", "?"},             // a combining mark does not attach to a bad byte
        {"\xFF\t\xFF", "?"},
    });
}

bool allowed_on_air(unsigned char c) {
    return (c >= 32 && c <= 126) || c == 1 || c == 2 || c == 3 || c == 5 || c == 7 || c == 8 || c == 10 ||
           c == 11 || c == 13;
}

std::string random_text(std::mt19937& rng) {
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\t", "\n", "\r", std::string(1, '\0'), "\x7F", "\xC2\x85", "é", "e\xCC\x81",
        "\xCC\x81", "Ж", "у", "Ё", "中", "€", "…", "½", "µ", "℃", "\xE2\x80\x8B", "ﬁ", "Ǿ", "한",
        "\xFF", "\xC3", "\xE4\xB8", "\xED\xA0\x80", "\xF0\x9F\x98\x80",
    };
    std::string text;
    const int n = static_cast<int>(rng() % 40);
    for (int k = 0; k < n; ++k) {
        if (rng() % 2)
            text += pieces[rng() % pieces.size()];
        else
            text += static_cast<char>(rng() % 256);
    }
    return text;
}

bool has_dropped_or_empty_output(const std::string& text) {
    // A "?" of the text itself, or a letter drawn as nothing, may stand next to a run's "?".
    for (const char* s : {"?", "Ъ", "ъ", "Ь", "ь"})
        if (text.find(s) != std::string::npos) return true;
    return false;
}

// Any bytes at all come out as printable ASCII and protocol controls, with undrawable runs
// collapsed, and a full stop cuts the text into two independent halves.
TEST(PerLaRadio, RandomBytes) {
    std::mt19937 rng(515);
    for (int round = 0; round < 3000; ++round) {
        const std::string a = random_text(rng), b = random_text(rng);
        const std::string out = per_la_radio(a);
        SCOPED_TRACE(::testing::PrintToString(a));
        for (unsigned char c : out) {
            ASSERT_TRUE(allowed_on_air(c)) << static_cast<int>(c);
        }
        if (!has_dropped_or_empty_output(a)) {
            EXPECT_EQ(out.find("??"), std::string::npos) << out;
        }
        EXPECT_EQ(per_la_radio(a + "." + b), out + "." + per_la_radio(b)) << ::testing::PrintToString(b);
    }
}

}  // namespace
}  // namespace azk

TEST(Common, GreetingWords) {
    using azk::Profilo;
    struct Case {
        const char* line;
        std::optional<Profilo> profilo;
        bool in_testa;
        std::vector<std::string> parole;
    } cases[] = {
        {"#R IK0ABC 1A2B", Profilo::R, true, {"IK0ABC", "1A2B"}},
        {"  #s  ik0abc ", Profilo::S, true, {"ik0abc"}},
        {"IK0ABC #P 1A2B", Profilo::P, false, {"IK0ABC", "1A2B"}},
        {"#R", Profilo::R, true, {}},
        {"#R IK0ABC #S", Profilo::S, true, {"IK0ABC"}},  // the last profile word wins
        {"#X IK0ABC", std::nullopt, false, {"IK0ABC"}},   // an unknown "#" word is dropped
        {"#RS IK0ABC", std::nullopt, false, {"IK0ABC"}},
        {"IK0ABC 1A2B", std::nullopt, false, {"IK0ABC", "1A2B"}},
        {"", std::nullopt, false, {}},
    };
    for (auto& c : cases) {
        auto s = azk::leggi_presentazione(c.line);
        EXPECT_EQ(s.profilo, c.profilo) << c.line;
        EXPECT_EQ(s.in_testa, c.in_testa) << c.line;
        EXPECT_EQ(s.parole, c.parole) << c.line;
    }
}
