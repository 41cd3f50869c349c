/*
 * Checks a session's user and root certificates against their notAfter times, and the revocation
 * list in force against its update times, writing expired, expiring or out-of-date lines through a
 * reporter. report_expiry does nothing without a session. expired_certificate_note gives the
 * suffix naming an expired user certificate, or an empty string.
 */
#include "agent/expiry.h"

#include <optional>

#include "agent/connection_data.h"
#include "net/reporter.h"
#include "store/cert_time.h"
#include "store/revocation_list.h"

namespace orv {

namespace {

void report_one(const reporter& r, const char* what, const char* name, X509* cert, time_t now) {
    if (!cert) return;
    const ASN1_TIME* end = X509_get0_notAfter(cert);
    std::optional<days_left> left = days_until(end, now);
    // A notAfter that days_until cannot turn into days reports nothing.
    if (!left) return;
    std::string date = certificate_time_text(end);
    // An expired certificate's line has no WAR prefix. Because expiry_warning_days is 30, one with
    // 29 days left gets a warning and one with 30 or more gets none.
    if (left->passed) report(r, "%s %s expired on %s\n", what, name ? name : "", date.c_str());
    else if (left->days < expiry_warning_days)
        report(r, "WAR %s %s expires on %s, in %d days\n", what, name ? name : "", date.c_str(), left->days);
}

void report_list_age(const reporter& r, const session_crl* list, time_t now) {
    if (!list) return;
    X509_CRL* crl = list->crl.get();
    // A current list reports nothing; each of the other two states writes one warning naming the
    // list.
    switch (crl_time_status(crl, now)) {
        case crl_time::current: return;
        case crl_time::past_next_update: {
            const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl);
            std::optional<days_left> left = days_until(next, now);
            report(r, "WAR CRL %s is past its next update of %s (%d days ago); it still applies\n", list->name.c_str(),
                   certificate_time_text(next).c_str(), left ? -left->days : 0);
            return;
        }
        case crl_time::not_yet_valid:
            report(r, "WAR CRL %s is not valid before %s (its last update); it applies already\n", list->name.c_str(),
                   certificate_time_text(X509_CRL_get0_lastUpdate(crl)).c_str());
            return;
    }
}

}  // namespace

void report_expiry(const reporter& r, const connection_data& data, time_t now) {
    if (!data.has_session()) return;
    const session_record& s = data.session();
    report_one(r, "user certificate", s.cert, data.user_certificate(), now);
    report_one(r, "root certificate", s.root, data.root_certificate(), now);
    // in_force may return null, which report_list_age ignores.
    report_list_age(r, data.revocations().in_force(now), now);
}

std::string expired_certificate_note(const connection_data& data, time_t now) {
    X509* cert = data.user_certificate();
    // X509_cmp_time above 0 means notAfter is still later than now, so there is no note; a missing
    // certificate or session also gives an empty string.
    if (!cert || !data.has_session() || X509_cmp_time(X509_get0_notAfter(cert), &now) > 0) return {};
    return " (our user certificate " + std::string(data.session().cert ? data.session().cert : "") + " expired on " +
           certificate_time_text(X509_get0_notAfter(cert)) + ")";
}

}  // namespace orv
