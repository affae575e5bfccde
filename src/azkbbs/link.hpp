// What a screen session talks through: a radio station over the modem, or a telnet connection.
#pragma once

#include <optional>
#include <string>

#include "azkbbs/common.hpp"

namespace azk {

class Link {
public:
    virtual ~Link() = default;

    // Sends the text now, made radio-safe. Throws ConnectionLost when the station is gone.
    virtual void send(const std::string& text) = 0;
    // One input line without its line end, or nothing when none came within `timeout` seconds.
    // Throws ConnectionLost when the router closed the session.
    virtual std::optional<std::string> readline(double timeout) = 0;
    // A call on the air to `call`; true when delivered.
    virtual bool alert(const std::string& call, const std::string& text) = 0;
    // True while the link is writing to someone.
    virtual bool occupato() const { return false; }
    // Time of the last byte in either direction on the radio's port, when the link knows it.
    virtual std::optional<double> ultimo_traffico() const { return std::nullopt; }
    // Ends the session's connection (single-connection links); errors are ignored.
    virtual void end_session() {}
    // Closes the link from another thread: the session's next read fails or ends.
    virtual void chiudi(const std::string& reason) { (void)reason; end_session(); }

    void log(const std::string& text) const {
        if (logger) logger(text);
    }
    template <class... Parts>
    void log(const Parts&... parts) const {
        log(join_parts(parts...));
    }

    Logger logger;
};

}  // namespace azk
