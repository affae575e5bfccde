// Archive times carry no year ("%d/%m %H:%M"); these helpers place them in the calendar.
#pragma once

#include <optional>
#include <string_view>

namespace azk::store_detail {

struct Stamp {
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    auto operator<=>(const Stamp&) const = default;  // month, day, hour, minute: the yearless order
};

// "%d/%m", optionally followed by " %H:%M"; nothing for a damaged text.
std::optional<Stamp> parse_stamp(std::string_view text);

// A yearless stamp with its year: the current one, or the year before when the stamp would lie
// after `now` (a time stored before New Year's day read in January).
struct Dated {
    int year = 0;
    Stamp stamp;
    auto operator<=>(const Dated&) const = default;
};
Dated place_in_year(const Stamp& s, double now);

// Whole days from the stamp's date to the local date of `now`; nothing when the date does not
// exist in the year it falls in (29/02 of a common year).
std::optional<long long> age_in_days(const Stamp& s, double now);

}  // namespace azk::store_detail
