/*
 * Turns certificate ASN.1 times into readable UTC text, a day count from a given moment, and epoch
 * seconds. A null or unreadable time gives "unknown" or an empty result.
 */
#include "store/cert_time.h"

#include <memory>

namespace orv {

std::string certificate_time_text(const ASN1_TIME* t) {
    tm when{};
    if (!t || !ASN1_TIME_to_tm(t, &when)) return "unknown";
    char text[32];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &when) == 0) return "unknown";
    return text;
}

std::optional<days_left> days_until(const ASN1_TIME* t, time_t now) {
    int day = 0, sec = 0;
    std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)> from(ASN1_TIME_set(nullptr, now), &ASN1_TIME_free);
    if (!t || !from || !ASN1_TIME_diff(&day, &sec, from.get(), t)) return std::nullopt;
    // Passed when either part is negative. Example: five hours ago gives day 0 and a negative sec,
    // so 0 days, passed.
    return days_left{day, day < 0 || sec < 0};
}

std::optional<time_t> certificate_time(const ASN1_TIME* t) {
    tm when{};
    if (!t || ASN1_TIME_to_tm(t, &when) != 1) return std::nullopt;
    // timegm reads the fields as UTC.
    return timegm(&when);
}

}  // namespace orv
