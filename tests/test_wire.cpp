// The records as JSON: what one side writes, the other reads back whole.
#include <gtest/gtest.h>

#include "azkbbs/wire.hpp"

using nlohmann::json;

// Each record goes through dump and parse, so the check covers the JSON text that travels and not
// only the tree in memory.
TEST(Wire, EveryRecordReadsBackAsItWasWritten) {
    azk::Message m;
    m.id = 7;
    m.from = "IK0ABC";
    m.to = "IW0XYZ";
    m.subject = "ciao";
    // A two-byte UTF-8 letter: the body must come back with the same bytes after being written as
    // text.
    m.body = "testo \xC3\xA8";
    m.date = "01/02 10:20";
    m.urgent = true;
    m.read = {"IW0XYZ", "IK0SYS"};
    const azk::Message back = azk::wire::read_message(json::parse(azk::wire::message(m).dump()));
    EXPECT_EQ(back.id, m.id);
    EXPECT_EQ(back.from, m.from);
    EXPECT_EQ(back.to, m.to);
    EXPECT_EQ(back.subject, m.subject);
    EXPECT_EQ(back.body, m.body);
    EXPECT_EQ(back.date, m.date);
    EXPECT_TRUE(back.urgent);
    EXPECT_FALSE(back.deleted);
    EXPECT_EQ(back.read, m.read);
    // With false as second argument the record carries a null in place of the body.
    EXPECT_TRUE(azk::wire::message(m, false)["body"].is_null());

    azk::User u;
    u.visits = 3;
    u.last = "01/02 10:20";
    u.key = "ABCDEFGHIJKLMNOP";
    u.banned = true;
    u.name = "Anna";
    u.qth = "Roma";
    const auto [call, ub] = azk::wire::read_user(json::parse(azk::wire::user("IK0ABC", u).dump()));
    EXPECT_EQ(call, "IK0ABC");
    EXPECT_EQ(ub.visits, 3);
    EXPECT_TRUE(ub.banned);
    EXPECT_EQ(ub.name, "Anna");
    EXPECT_EQ(ub.qth, "Roma");
    // The reader still learns that the user has a key, since the field comes back filled, but with
    // something other than the key.
    EXPECT_FALSE(ub.key.empty());
    EXPECT_NE(ub.key, u.key);  // the key itself never travels

    const azk::Heard h{"IW0BBS", "01/02 10:20", "02/02 11:00", 4, "BBS"};
    const azk::Heard hb = azk::wire::read_heard(json::parse(azk::wire::heard(h).dump()));
    EXPECT_EQ(std::tie(hb.call, hb.first, hb.last, hb.count, hb.kind), std::tie(h.call, h.first, h.last, h.count, h.kind));
}

TEST(Wire, SessionAsTextIsTheSameRecordAsItsTree) {
    // The times end in .25 and .5, which a double holds exactly, and the quotes inside the fifth
    // field break the parse below unless session_text escapes them.
    const azk::SessionInfo s{"IK0ABC", 1772360430.25, 1772360490.5, 12, "messaggi \"nuovi\"", "telnet"};
    const json tree = json::parse(azk::wire::session(s).dump());
    const json text = json::parse(azk::wire::session_text(s));
    EXPECT_EQ(text, tree);
    // The second argument is a ready-made JSON member placed in the object as it is; taking it out
    // again must leave the plain record.
    json with_role = json::parse(azk::wire::session_text(s, "\"role\":\"radio\""));
    EXPECT_EQ(with_role["role"], "radio");
    with_role.erase("role");
    EXPECT_EQ(with_role, tree);
    const azk::SessionInfo back = azk::wire::read_session(text);
    EXPECT_EQ(back.call, s.call);
    EXPECT_DOUBLE_EQ(back.since, s.since);
    EXPECT_DOUBLE_EQ(back.last, s.last);
    EXPECT_EQ(back.keys, s.keys);
    EXPECT_EQ(back.where, s.where);
    EXPECT_EQ(back.kind, s.kind);
    // An older or newer station's record: missing and mistyped fields read as the defaults.
    const azk::SessionInfo odd = azk::wire::read_session(json{{"call", 5}, {"keys", "many"}});
    // The call was a number and keys was a string, so both fall back to their defaults; the place
    // was absent and reads as a dash, not as an empty string.
    EXPECT_EQ(odd.call, "");
    EXPECT_EQ(odd.keys, 0);
    EXPECT_EQ(odd.where, "-");
}
