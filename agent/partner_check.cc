/*
 * Decides whether a TLS peer's identity is among the configured partners. identity_of collects the
 * certificate subject and, when the list asks for them, its DNS, URI, email and IP
 * subjectAltNames. partner_list parses each tab-separated entry once into a kind, a normalized
 * pattern and a star count. judge then picks one entry and turns it into an outcome: an exact
 * match wins at once, otherwise the most specific subjectAltName wildcard, otherwise the longest
 * subject prefix. check_partner runs the same decision on a subject alone, with no client address.
 */
#include "agent/partner_check.h"

#include <algorithm>

#include <openssl/x509v3.h>

namespace orv {

namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// DNS names compare without case and without one final dot.
std::string dns_form(const std::string& name) {
    std::string n = lower(name);
    // Only one final dot is removed: "Example.COM." becomes "example.com", while "a.." becomes
    // "a.".
    if (!n.empty() && n.back() == '.') n.pop_back();
    return n;
}

int count_stars(const std::vector<std::string>& parts) {
    return static_cast<int>(std::count(parts.begin(), parts.end(), "*"));
}

// `pattern` is in dns_form already; a "*" label matches one label of any text.
bool dns_matches(const std::string& pattern, const std::string& name) {
    std::vector<std::string> p = split_text(pattern, '.');
    std::vector<std::string> n = split_text(dns_form(name), '.');
    // Labels pair up one to one, so "*.example.com" matches "a.example.com" but neither
    // "example.com" nor "a.b.example.com".
    if (p.size() != n.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
        // A star label needs a non-empty name label, and every other label must be equal.
        if (p[i] == "*" ? n[i].empty() : p[i] != n[i]) return false;
    }
    return true;
}

int uri_stars(const std::string& pattern) {
    std::vector<std::string> p = split_text(pattern, '/');
    int stars = 0;
    // Stars before the first path segment are not counted, because uri_matches compares them
    // literally.
    for (size_t i = first_path_segment(pattern); i < p.size(); ++i) stars += p[i] == "*";
    return stars;
}

bool uri_matches(const std::string& pattern, bool wildcard, const std::string& uri) {
    // Without a star the whole URI must be equal, byte for byte with case kept.
    if (!wildcard) return pattern == uri;
    std::vector<std::string> p = split_text(pattern, '/');
    std::vector<std::string> u = split_text(uri, '/');
    if (p.size() != u.size()) return false;
    size_t path = first_path_segment(pattern);
    for (size_t i = 0; i < p.size(); ++i) {
        if (i >= path && p[i] == "*") {
            // One segment: not empty, and not a query or fragment.
            if (u[i].empty() || u[i].find_first_of("?#") != std::string::npos) return false;
        } else if (p[i] != u[i]) {
            return false;
        }
    }
    return true;
}

bool email_matches(const std::string& pattern, const std::string& email) {
    std::string plocal, pdomain, local, domain;
    if (!split_email(pattern, plocal, pdomain) || !split_email(email, local, domain)) return false;
    // The local part is compared with its case kept; only the domain goes through dns_matches.
    if (plocal == "*" ? local.empty() : plocal != local) return false;
    return dns_matches(pdomain, domain);
}

int email_stars(const std::string& pattern) {
    std::string local, domain;
    if (!split_email(pattern, local, domain)) return 0;
    // Each star counts once, so "*@*.example.com" has 2.
    return (local == "*") + count_stars(split_text(domain, '.'));
}

std::string string_of(const ASN1_STRING* s) {
    // Takes the bytes together with their length, so embedded zeros stay; an IP name stays as raw
    // address bytes, not text.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

}  // namespace

// ---- identity ---------------------------------------------------------------------------------

peer_identity identity_of(X509* cert, const std::string& subject, bool alt_names) {
    peer_identity who;
    who.subject = subject;
    // Without a certificate, or when no entry names a subjectAltName, only the subject is filled
    // in.
    if (!cert || !alt_names) return who;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!names) return who;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
        switch (n->type) {
            case GEN_DNS: who.dns.push_back(string_of(n->d.dNSName)); break;
            case GEN_URI: who.uri.push_back(string_of(n->d.uniformResourceIdentifier)); break;
            case GEN_EMAIL: who.email.push_back(string_of(n->d.rfc822Name)); break;
            case GEN_IPADD: who.ip.push_back(string_of(n->d.iPAddress)); break;
            default: break;
        }
    }
    // The decoded name list is freed only after its strings have been copied out.
    GENERAL_NAMES_free(names);
    return who;
}

// ---- the list ---------------------------------------------------------------------------------

partner_list::entry partner_list::read_entry(const std::string& text) {
    entry e;
    e.text = text;
    std::vector<std::string> f = split_text(text, '\t');
    // Fields are tab-separated in this order: name, mapped name, network, the network's second
    // field, source. Fields that are absent keep their defaults.
    e.name = f[0];
    e.has_mapped = f.size() > 1;
    if (e.has_mapped) e.mapped = f[1];
    if (f.size() > 4) e.source = f[4];
    if (f.size() > 2 && !f[2].empty()) {
        // A network that does not parse is kept as its error text, and judge then treats any given
        // client as outside it.
        e.network = parse_partner_network(f[2], f.size() > 3 ? f[3] : std::string(), &e.network_error);
    }
    std::string p = e.name;
    // A leading "!" makes the entry refuse the identities it matches; the rest of the name is
    // parsed as usual.
    if (!p.empty() && p[0] == '!') {
        e.refusing = true;
        p.erase(0, 1);
    }
    // An empty name, or "!" alone, is skipped by judge.
    e.skipped = p.empty();
    if (p.rfind("dns:", 0) == 0) {
        e.what = kind::dns;
        e.pattern = dns_form(p.substr(4));
        e.stars = count_stars(split_text(e.pattern, '.'));
    } else if (p.rfind("uri:", 0) == 0) {
        e.what = kind::uri;
        e.pattern = p.substr(4);
        e.stars = uri_stars(e.pattern);
    } else if (p.rfind("email:", 0) == 0) {
        e.what = kind::email;
        e.pattern = p.substr(6);
        std::string local, domain;
        // Only the domain is normalized; the local part keeps its case.
        if (split_email(e.pattern, local, domain)) e.pattern = local + "@" + dns_form(domain);
        e.stars = email_stars(e.pattern);
    } else if (p.rfind("ip:", 0) == 0) {
        e.what = kind::ip;
        // Stored as address bytes so it compares with the certificate's raw IP names; an empty
        // result never matches.
        e.pattern = address_bytes(p.substr(3));
    } else {
        // Any other text is a subject pattern, and it gets no star count.
        e.pattern = p;
        // A prefix pattern; "*" alone names nothing.
        e.wildcard = !p.empty() && p.back() == '*';
        return e;
    }
    // Star counts rank the alt-name wildcards in judge, where fewer stars means more specific.
    e.wildcard = e.stars > 0;
    return e;
}

partner_list::partner_list(const std::vector<std::string>& entries) {
    entries_.reserve(entries.size());
    for (const std::string& text : entries) {
        entries_.push_back(read_entry(text));
        // One entry of another kind is enough for identity_of to be asked for subjectAltNames.
        if (entries_.back().what != kind::subject) alt_names_ = true;
    }
}

// Returns the index of the first entry whose network failed to parse, with its error in `why`, or
// -1 when none failed.
int partner_list::bad_network(std::string* why) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (!entries_[i].network_error.empty()) {
            if (why) *why = entries_[i].network_error;
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool partner_list::matches(const entry& e, const peer_identity& who) {
    auto any = [](const std::vector<std::string>& names, auto&& test) {
        return std::any_of(names.begin(), names.end(), test);
    };
    switch (e.what) {
        case kind::subject: {
            if (!e.wildcard) return who.subject == e.pattern;
            // The trailing "*" is dropped, so "CN=web*" matches any subject starting with
            // "CN=web"; "*" alone gives k of 0 and matches nothing.
            size_t k = e.pattern.size() - 1;
            return k > 0 && who.subject.compare(0, k, e.pattern, 0, k) == 0 && who.subject.size() >= k;
        }
        case kind::dns:
            return any(who.dns, [&](const std::string& n) {
                return e.wildcard ? dns_matches(e.pattern, n) : dns_form(n) == e.pattern;
            });
        case kind::uri:
            return any(who.uri, [&](const std::string& u) { return uri_matches(e.pattern, e.wildcard, u); });
        case kind::email: return any(who.email, [&](const std::string& m) { return email_matches(e.pattern, m); });
        case kind::ip: return !e.pattern.empty() && any(who.ip, [&](const std::string& a) { return a == e.pattern; });
    }
    return false;
}

partner_decision partner_list::judge(const peer_identity& who, const sockaddr* client) const {
    partner_decision d;
    if (entries_.empty()) return d;
    int alt_wildcard = -1;  // the most specific subjectAltName wildcard so far
    int prefix = -1;        // the longest subject prefix so far
    // The loop ends at the first exact match, and wildcard matches before it only record
    // candidates.
    for (size_t i = 0; i < entries_.size() && d.chosen < 0; ++i) {
        const entry& e = entries_[i];
        if (e.skipped || !matches(e, who)) continue;
        int index = static_cast<int>(i);
        if (!e.wildcard) {
            d.chosen = index;  // the first exact match decides
        } else if (e.what == kind::subject) {
            if (prefix < 0 || e.pattern.size() > entries_[prefix].pattern.size()) prefix = index;
        } else if (alt_wildcard < 0) {
            alt_wildcard = index;
        } else {
            const entry& best = entries_[alt_wildcard];
            // Fewer stars wins, then the longer pattern, and on a full tie the earlier entry
            // stays. For "x.a.example.com", "dns:*.a.example.com" (1 star) beats
            // "dns:*.*.example.com" (2 stars).
            if (e.stars < best.stars || (e.stars == best.stars && e.pattern.size() > best.pattern.size()))
                alt_wildcard = index;
        }
    }
    // Any alt-name wildcard beats a subject prefix, whatever their order in the list.
    if (d.chosen < 0) d.chosen = alt_wildcard >= 0 ? alt_wildcard : prefix;
    if (d.chosen < 0) {
        d.outcome = partner_outcome::not_named;
        return d;
    }
    const entry& e = entries_[d.chosen];
    if (e.has_mapped) d.mapped = e.mapped;
    d.source = e.source;
    // Refusal is checked first, and the network matters only when a client address was given.
    if (e.refusing) d.outcome = partner_outcome::refused;
    else if (client && !e.network_error.empty()) d.outcome = partner_outcome::outside_network;
    else if (client && e.network && !e.network->contains(client)) d.outcome = partner_outcome::outside_network;
    return d;
}

std::string partner_list::refusal_text(const partner_decision& d, const peer_identity& who,
                                       const std::string& client) const {
    switch (d.outcome) {
        case partner_outcome::accepted: return {};
        case partner_outcome::refused: return "partner entry " + name(d.chosen) + " refuses " + who.subject;
        case partner_outcome::not_named: return "no partner entry names " + who.subject;
        case partner_outcome::outside_network: {
            const entry& e = entries_[d.chosen];
            // An entry whose network did not parse has no network object, so the text names it
            // generically.
            std::string net = e.network ? e.network->text() : "an unreadable network";
            return who.subject + " from " + client + " is outside " + net + " of partner entry " + e.name;
        }
    }
    return {};
}

int check_partner(const std::vector<std::string>& partners, const std::string& subject, std::string& mapped,
                  std::string* source) {
    // Only the subject is given, so only subject entries can match, and no network is checked.
    partner_decision d = partner_list(partners).judge(peer_identity{subject, {}, {}, {}, {}});
    mapped = d.mapped;
    if (source) *source = d.source;
    return d.accepted() ? 0 : -1;
}

}  // namespace orv
