/*
 * Turns yearless archive times into calendar dates, so that they can be sorted and aged. Text is
 * first parsed strictly into a stamp, which is then compared with the local time of `now` to
 * choose its year. Ages are differences of day numbers, not of seconds, so a day of 23 or 25 hours
 * does not disturb them. Failures come back as an empty optional.
 */
#include "azkbbs/store/dates.hpp"

#include <cmath>
#include <ctime>

namespace azk::store_detail {

namespace {

// One or two digits within [lo, hi], consumed from the front of `text`.
std::optional<int> take_number(std::string_view& text, int lo, int hi) {
    // At most two digits are taken, so "123" yields 12 and the "3" left over fails at the next
    // separator. On failure `text` is unchanged.
    size_t n = 0;
    int v = 0;
    while (n < text.size() && n < 2 && text[n] >= '0' && text[n] <= '9') v = v * 10 + (text[n++] - '0');
    if (n == 0 || v < lo || v > hi) return std::nullopt;
    text.remove_prefix(n);
    return v;
}

bool take(std::string_view& text, char c) {
    if (text.empty() || text.front() != c) return false;
    text.remove_prefix(1);
    return true;
}

std::tm local(double t) {
    time_t secs = static_cast<time_t>(std::floor(t));
    std::tm tmv{};
    localtime_r(&secs, &tmv);
    return tmv;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must already be within 1 to 12, as it indexes the table.
bool exists(int y, int m, int d) {
    static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return d <= DAYS[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

// Days since 1970-01-01 of a proleptic Gregorian date.
long long day_number(int y, int m, int d) {
    // The year is counted from March, which puts the leap day at its end; January and February
    // belong to the year before. For 1970-01-01 that gives year 1969, era 4, day 135080 of the
    // era, and 584388 + 135080 - 719468 = 0.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

// Accepts "5/3" as well as "05/03", but nothing after the date or the minute. It lets 31/02
// through; age_in_days() checks that the date exists.
std::optional<Stamp> parse_stamp(std::string_view text) {
    Stamp s;
    auto day = take_number(text, 1, 31);
    if (!day || !take(text, '/')) return std::nullopt;
    auto month = take_number(text, 1, 12);
    if (!month) return std::nullopt;
    s.day = *day;
    s.month = *month;
    if (text.empty()) return s;
    if (!take(text, ' ')) return std::nullopt;
    auto hour = take_number(text, 0, 23);
    if (!hour || !take(text, ':')) return std::nullopt;
    auto minute = take_number(text, 0, 59);
    if (!minute || !text.empty()) return std::nullopt;
    s.hour = *hour;
    s.minute = *minute;
    return s;
}

Dated place_in_year(const Stamp& s, double now) {
    const std::tm t = local(now);
    const Stamp today{t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min};
    const int year = t.tm_year + 1900;
    // Read on 03/01/2025, 31/12 is later than today and becomes 2024, while 02/01 stays in 2025.
    return {s > today ? year - 1 : year, s};
}

std::optional<long long> age_in_days(const Stamp& s, double now) {
    const std::tm t = local(now);
    const Dated d = place_in_year(s, now);
    if (!exists(d.year, s.month, s.day)) return std::nullopt;
    // Only dates count: 23:59 yesterday is one day old at 00:01, and 30/12/2024 is three days old
    // on 02/01/2025.
    return day_number(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday) - day_number(d.year, s.month, s.day);
}

}  // namespace azk::store_detail
