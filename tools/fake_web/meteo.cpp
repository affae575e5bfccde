// The weather forecast service: one answer with the current conditions and three days ahead,
// whatever position is asked (the request stays in the route's list for the test to check).
#include "fake_web.hpp"

namespace {

const bool added = fake_web::add_service({"meteo", {{"/v1/forecast", "meteo/forecast.json", "application/json", {}}}});

}  // namespace
