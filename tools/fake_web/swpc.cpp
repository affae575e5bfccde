// The space-weather service: the planetary K index, the 10.7 cm solar flux and the NOAA scales,
// each a JSON product of its own.
#include "fake_web.hpp"

namespace {

const bool added = fake_web::add_service(
    {"swpc",
     {{"/products/noaa-planetary-k-index.json", "swpc/noaa-planetary-k-index.json", "application/json", {}},
      {"/json/f107_cm_flux.json", "swpc/f107_cm_flux.json", "application/json", {}},
      {"/products/noaa-scales.json", "swpc/noaa-scales.json", "application/json", {}}}});

}  // namespace
