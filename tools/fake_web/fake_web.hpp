// fake_web: stand-ins for the public web services the station reads, serving recorded answers.
// Each service lives in its own source file and adds itself with `add_service`; the core
// (fake_web.cpp) serves every route, and lets a test replace an answer, switch a route to a failure
// and read back the requests a route received, under /_fake/.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>
#include <vector>

namespace fake_web {

struct Answer {
    int status = 200;
    std::string body;
};

struct Route {
    std::string path;          // the request path it serves, e.g. "/v1/forecast"
    std::string fixture;       // the recorded answer, relative to the fixtures folder; none when empty
    std::string content_type;
    // Makes the answer to one request out of the recorded body; the recorded body as it is when unset.
    std::function<Answer(const std::string& recorded, const httplib::Request&)> shape;
    // A regular expression of the paths it serves in place of `path`, which then only names the
    // route for the control routes; its groups reach `shape` in the request's `matches`.
    std::string match{};
};

struct Service {
    std::string name;
    std::vector<Route> routes;
};

// Registers a service before main runs: `const bool added = add_service({...});` in its own file.
bool add_service(Service service);
const std::vector<Service>& services();

}  // namespace fake_web
