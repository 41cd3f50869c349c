// The partner matcher, on a peer (the input's first line) and partner entries (the following
// lines, fields separated by tabs as stored). The first line is the certificate subject, then,
// separated by tabs, subjectAltName entries ("dns:NAME", "uri:URI", "email:ADDRESS",
// "ip:ADDRESS") and the client's address ("from:ADDRESS", which partner networks judge). The
// outcome, the chosen entry and the mapped name are compared with a separately written reading of
// the same rules.
#include <arpa/inet.h>

#include <string_view>
#include <vector>

#include "agent/partner_check.h"
#include "fuzz/fuzz_support.h"

namespace {

std::vector<std::string> fields_of(const std::string& entry) {
    std::vector<std::string> fields(1);
    for (char c : entry) {
        if (c == '\t') fields.emplace_back();
        else fields.back() += c;
    }
    return fields;
}

bool starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// The next piece of `text` up to `at` (consumed with it); false once nothing is left.
bool take(std::string_view& text, char at, std::string_view& piece, bool& done) {
    if (done) return false;
    size_t end = text.find(at);
    piece = text.substr(0, end);
    if (end == std::string_view::npos) done = true;
    else text.remove_prefix(end + 1);
    return true;
}

// Label by label; "*" is any one non-empty label; without case; one final dot dropped.
bool dns_equal(std::string_view pattern, std::string_view name, bool stars) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
    bool pdone = false, ndone = false;
    std::string_view p, n;
    for (;;) {
        bool more_p = take(pattern, '.', p, pdone);
        bool more_n = take(name, '.', n, ndone);
        if (!more_p || !more_n) return more_p == more_n;
        if (stars && p == "*") {
            if (n.empty()) return false;
            continue;
        }
        if (p.size() != n.size()) return false;
        for (size_t i = 0; i < p.size(); ++i) {
            if (fold(p[i]) != fold(n[i])) return false;
        }
    }
}

int dns_star_count(std::string_view pattern) {
    if (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
    int n = 0;
    bool done = false;
    std::string_view label;
    while (take(pattern, '.', label, done)) n += label == "*";
    return n;
}

// Segment by segment at '/'; a "*" segment of the path (after scheme://authority, or after the
// first '/' without "://") is one non-empty segment without '?' or '#'.
int uri_path_start(std::string_view uri) { return uri.find("://") != std::string_view::npos ? 3 : 1; }

int uri_star_count(std::string_view pattern) {
    int start = uri_path_start(pattern), index = 0, n = 0;
    bool done = false;
    std::string_view segment;
    for (; take(pattern, '/', segment, done); ++index) n += index >= start && segment == "*";
    return n;
}

bool uri_equal(std::string_view pattern, std::string_view uri, bool stars) {
    if (!stars) return pattern == uri;
    int start = uri_path_start(pattern);
    bool pdone = false, udone = false;
    std::string_view p, u;
    for (int index = 0;; ++index) {
        bool more_p = take(pattern, '/', p, pdone);
        bool more_u = take(uri, '/', u, udone);
        if (!more_p || !more_u) return more_p == more_u;
        if (index >= start && p == "*") {
            if (u.empty() || u.find_first_of("?#") != std::string_view::npos) return false;
        } else if (p != u) {
            return false;
        }
    }
}

bool email_equal(std::string_view pattern, std::string_view email, bool stars) {
    size_t pa = pattern.rfind('@'), ea = email.rfind('@');
    if (pa == std::string_view::npos || ea == std::string_view::npos) return false;
    std::string_view plocal = pattern.substr(0, pa), local = email.substr(0, ea);
    bool local_ok = stars && plocal == "*" ? !local.empty() : plocal == local;
    return local_ok && dns_equal(pattern.substr(pa + 1), email.substr(ea + 1), stars);
}

int email_star_count(std::string_view pattern) {
    size_t at = pattern.rfind('@');
    if (at == std::string_view::npos) return 0;
    return (pattern.substr(0, at) == "*") + dns_star_count(pattern.substr(at + 1));
}

std::string raw_address(const std::string& text) {
    unsigned char b[16];
    if (inet_pton(AF_INET, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
    if (inet_pton(AF_INET6, text.c_str(), b) == 1) return std::string(reinterpret_cast<char*>(b), 16);
    return {};
}

struct peer {
    orv::peer_identity who;
    sockaddr_storage from{};
    bool has_from = false;
};

// The client's address as 4 or 16 bytes of its family (IPv4-mapped IPv6 as IPv4).
std::string family_bytes(const peer& p, int& family) {
    if (p.from.ss_family == AF_INET) {
        family = AF_INET;
        const auto& a = reinterpret_cast<const sockaddr_in&>(p.from).sin_addr;
        return std::string(reinterpret_cast<const char*>(&a), 4);
    }
    const auto& a = reinterpret_cast<const sockaddr_in6&>(p.from).sin6_addr;
    std::string bytes(reinterpret_cast<const char*>(a.s6_addr), 16);
    if (bytes.compare(0, 12, std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff", 12)) == 0) {
        family = AF_INET;
        return bytes.substr(12);
    }
    family = AF_INET6;
    return bytes;
}

bool inside(const orv::partner_network& net, const peer& p) {
    int family = 0;
    std::string bytes = family_bytes(p, family);
    if (family != net.family) return false;
    for (int bit = 0; bit < net.prefix; ++bit) {
        int mask = 0x80 >> (bit % 8);
        if ((static_cast<unsigned char>(bytes[bit / 8]) & mask) != (net.bytes[bit / 8] & mask)) return false;
    }
    return true;
}

// The rules: exact matches (subject or subjectAltName) first, the first in list order; then the
// subjectAltName wildcard with the fewest '*', then the longest pattern, the first among equals;
// then the longest subject prefix ("x*", at least one character before the star), the first among
// equals. A leading '!' refuses; nothing named is refused; an empty list accepts; with a client
// address, an accepting entry's network (address and netmask fields) must hold it.
orv::partner_decision expected(const std::vector<std::string>& partners, const peer& p) {
    orv::partner_decision d;
    if (partners.empty()) return d;
    int exact = -1, wild = -1, wild_stars = 0, prefix = -1;
    size_t wild_length = 0, prefix_length = 0;
    for (size_t i = 0; i < partners.size() && exact < 0; ++i) {
        std::string pattern = fields_of(partners[i])[0];
        if (!pattern.empty() && pattern[0] == '!') pattern.erase(0, 1);
        if (pattern.empty()) continue;
        std::string_view v = pattern;
        int stars = 0;
        bool hit = false;
        // A name's final dot adds nothing to how much a pattern pins.
        auto length = [&v](bool dotted_name) { return v.size() - (dotted_name && !v.empty() && v.back() == '.'); };
        size_t pinned = 0;
        if (starts(v, "dns:")) {
            v.remove_prefix(4);
            stars = dns_star_count(v);
            pinned = length(true);
            for (const std::string& n : p.who.dns) hit = hit || dns_equal(v, n, stars > 0);
        } else if (starts(v, "uri:")) {
            v.remove_prefix(4);
            stars = uri_star_count(v);
            pinned = length(false);
            for (const std::string& u : p.who.uri) hit = hit || uri_equal(v, u, stars > 0);
        } else if (starts(v, "email:")) {
            v.remove_prefix(6);
            stars = email_star_count(v);
            pinned = length(v.find('@') != std::string_view::npos);
            for (const std::string& e : p.who.email) hit = hit || email_equal(v, e, stars > 0);
        } else if (starts(v, "ip:")) {
            v.remove_prefix(3);
            std::string want = raw_address(std::string(v));
            for (const std::string& a : p.who.ip) hit = hit || (!want.empty() && a == want);
        } else if (v.back() == '*') {
            size_t k = v.size() - 1;
            if (k > prefix_length && p.who.subject.size() >= k && p.who.subject.compare(0, k, v.substr(0, k)) == 0) {
                prefix = static_cast<int>(i);
                prefix_length = k;
            }
            continue;
        } else {
            hit = p.who.subject == v;
        }
        if (!hit) continue;
        if (stars == 0) {
            exact = static_cast<int>(i);
        } else if (wild < 0 || stars < wild_stars || (stars == wild_stars && pinned > wild_length)) {
            wild = static_cast<int>(i);
            wild_stars = stars;
            wild_length = pinned;
        }
    }
    d.chosen = exact >= 0 ? exact : wild >= 0 ? wild : prefix;
    if (d.chosen < 0) {
        d.outcome = orv::partner_outcome::not_named;
        return d;
    }
    std::vector<std::string> fields = fields_of(partners[d.chosen]);
    if (fields.size() > 1) d.mapped = fields[1];
    if (fields[0][0] == '!') {
        d.outcome = orv::partner_outcome::refused;
    } else if (p.has_from && fields.size() > 2 && !fields[2].empty()) {
        std::optional<orv::partner_network> net =
            orv::parse_partner_network(fields[2], fields.size() > 3 ? fields[3] : "", nullptr);
        if (!net || !inside(*net, p)) d.outcome = orv::partner_outcome::outside_network;
    }
    return d;
}

peer read_peer(const std::string& line) {
    peer p;
    std::vector<std::string> parts = fields_of(line);
    p.who.subject = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view v = parts[i];
        if (starts(v, "dns:")) p.who.dns.emplace_back(v.substr(4));
        else if (starts(v, "uri:")) p.who.uri.emplace_back(v.substr(4));
        else if (starts(v, "email:")) p.who.email.emplace_back(v.substr(6));
        else if (starts(v, "ip:")) p.who.ip.push_back(raw_address(std::string(v.substr(3))));
        else if (starts(v, "from:")) {
            std::string text(v.substr(5));
            auto* v4 = reinterpret_cast<sockaddr_in*>(&p.from);
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&p.from);
            if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) v4->sin_family = AF_INET;
            else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) v6->sin6_family = AF_INET6;
            p.has_from = p.from.ss_family != 0;
        }
    }
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orv::fuzz::input_reader in(data, size);
    peer p = read_peer(in.until('\n'));
    std::vector<std::string> partners;
    while (!in.empty()) partners.push_back(in.until('\n'));
    orv::partner_list list(partners);
    const sockaddr* from = p.has_from ? reinterpret_cast<const sockaddr*>(&p.from) : nullptr;
    orv::partner_decision got = list.judge(p.who, from);
    orv::partner_decision want = expected(partners, p);
    FUZZ_CHECK(got.outcome == want.outcome);
    FUZZ_CHECK(got.chosen == want.chosen);
    FUZZ_CHECK(got.mapped == want.mapped);
    // The subject-only check agrees with the list, for a peer that names only a subject.
    if (p.who.dns.empty() && p.who.uri.empty() && p.who.email.empty() && p.who.ip.empty()) {
        std::string mapped = "left over";
        int verdict = orv::check_partner(partners, p.who.subject, mapped);
        FUZZ_CHECK(verdict == (list.judge(p.who).accepted() ? 0 : -1));
        FUZZ_CHECK(mapped == list.judge(p.who).mapped);
    }
    if (!got.accepted()) FUZZ_CHECK(!list.refusal_text(got, p.who, "client").empty());
    return 0;
}
