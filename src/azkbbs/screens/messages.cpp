// The message base: whose mail is whose, and the zone of the messages.
#include "azkbbs/screens.hpp"
#include "azkbbs/store.hpp"

namespace azk {

std::set<long long> Bbs::nascosti() { return st_.hidden_for(user.value_or("")); }

std::vector<std::pair<long long, Message>> Bbs::new_messages() {
    std::vector<std::pair<long long, Message>> out;
    if (!user) return out;
    const auto hidden = nascosti();
    for (auto& m : st_.messages()) {
        if (m.to != "ALL" && m.to != *user) continue;
        if (m.deleted || m.read.count(*user) || hidden.count(m.id)) continue;
        out.emplace_back(m.id, m);
    }
    return out;
}

// TODO(message base): placeholder until the message-base screens replace it.
Step Bbs::message_base() {
    say({"No messages."});
    return true;
}

// TODO(message base): placeholder until the one-line messages from the radio are handled.
bool Bbs::riga_messaggio(const std::string& line) {
    (void)line;
    return false;
}

}  // namespace azk
