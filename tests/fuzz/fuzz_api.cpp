// The HTTP interface's requests through the real route dispatch, public and administration, on a
// started station: whatever the body and query, a route answers a JSON object, an error answer
// with `ok` false and its text, or fails with an exception the server answers 500 with.
#include <fuzzer/FuzzedDataProvider.h>

#include "azkbbs/api/internal.hpp"
#include "fuzz/fuzz_support.hpp"

using azk::fuzz::rotto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static azk::fuzz::Stazione* st = new azk::fuzz::Stazione("http://127.0.0.1:9/", "api_admin_token = pw\napi_rate = 0\n");
    static const char* const routes[] = {
        "/api",          "/api/status",         "/api/users",          "/api/message",     "/api/message/",
        "/api/admin/messages", "/api/admin/message/", "/api/admin/purge", "/api/admin/users", "/api/admin/user/",
        "/api/admin/board", "/api/admin/radio", "/api/admin/raw",      "/api/admin/sessions", "/api/admin/nodes",
        "/api/admin/kick", "/api/admin/kick/",  "/api/admin/beacon",   "/api/admin/bulletins", "/api/admin/heard",
        "/api/admin/log",  "/api/admin/status", "/api/admin/",         "/api/",
    };
    FuzzedDataProvider in(data, size);
    azk::api_detail::Domanda d;
    const bool post = in.ConsumeBool();
    d.method = post ? "POST" : "GET";
    d.route = routes[in.ConsumeIntegralInRange<size_t>(0, sizeof routes / sizeof routes[0] - 1)];
    // A route ending in "/" takes its last segment (an id, a callsign, a subject) from the input.
    if (d.route.back() == '/') {
        std::string tail = in.ConsumeRandomLengthString(16);
        if (tail.find_first_of("/?") != std::string::npos || tail.empty()) tail = "1";
        d.route += tail;
    }
    d.target = d.route;
    const int auth = in.ConsumeIntegralInRange<int>(0, 3);
    d.authorization = auth == 0 ? "" : auth == 1 ? "Bearer pw" : auth == 2 ? "bearer wrong" : in.ConsumeRandomLengthString(20);
    d.addr = "127.0.0.1";
    const std::string rest = in.ConsumeRemainingBytesAsString();
    azk::api_detail::Esito e;
    try {
        if (post) {
            e = azk::api_detail::rispondi_post(*st->engine, d, rest);
        } else {
            d.target += "?" + rest;
            e = azk::api_detail::rispondi_get(*st->engine, d);
        }
    } catch (const std::exception&) {
        return 0;  // an argument a route cannot take: the server answers 500 with the description
    }
    const std::string text = e.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!e.body.is_object()) rotto("an answer that is not an object: " + text);
    if (e.status != 200 && (e.body.value("ok", true) || !e.body.contains("error") || !e.body["error"].is_string()))
        rotto("an error answer without ok false and its text: " + text);
    (void)e.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
