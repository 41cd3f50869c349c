/*
 * Exercises partner checking table by table. It covers check_partner's verdict, mapped name and
 * source address for subject patterns, and partner_list's ranking of subject and subjectAltName
 * patterns against a fixed peer identity. It also covers parsing, storing and matching of partner
 * networks, pattern_problem's refusal texts, and identity_of's extraction of subjectAltName
 * entries from a certificate. Each row carries a description streamed into failure messages, so a
 * broken row names itself.
 */
#include "agent/partner_check.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "tests/store/cert_factory.h"

namespace orv {
namespace {

// List entries are tab-separated: pattern (a leading ! refuses, a trailing * makes a prefix),
// mapped name, address, netmask, source address. A verdict of 0 accepts and -1 refuses.
struct partner_case {
    const char* what;
    std::vector<std::string> list;
    const char* subject;
    int verdict;
    const char* mapped;
    // Rows that omit a source expect check_partner to leave the output empty.
    const char* source = "";
};

// Rules these rows fix: an exact match ends the scan, while among prefixes the longest wins and
// the first wins a tie. A lone *, a lone ! and empty entries name nobody, and matching is
// case-sensitive. A prefix longer than the subject never matches, and subjectAltName patterns are
// ignored by this subject-only check.
const partner_case cases[] = {
    {"empty list accepts anybody", {}, "/O=Any", 0, ""},
    {"longer prefix wins over a refusing one", {"!/O=Acme*", "/O=Acme/CN=gw*"}, "/O=Acme/CN=gw1", 0, ""},
    {"longer prefix wins, other order", {"/O=Acme/CN=gw*", "!/O=Acme*"}, "/O=Acme/CN=gw1", 0, ""},
    {"shorter refusing prefix applies", {"!/O=Acme*", "/O=Acme/CN=gw*"}, "/O=Acme/CN=x", -1, ""},
    {"exact match decides after a prefix", {"/O=A*", "!/O=A/CN=b"}, "/O=A/CN=b", -1, ""},
    {"exact match stops the scan", {"/O=A/CN=b\tfirst", "!/O=A/CN=b"}, "/O=A/CN=b", 0, "first"},
    {"lone asterisk matches nobody", {"*"}, "/O=A", -1, ""},
    {"refusing lone asterisk refuses nobody by itself", {"!*", "/O=A"}, "/O=A", 0, ""},
    {"no entry names the subject", {"!*"}, "/O=A", -1, ""},
    {"case matters", {"/o=acme*"}, "/O=Acme/CN=gw", -1, ""},
    {"first of equally long prefixes", {"/O=A*\tone", "!/O=A*\ttwo"}, "/O=A/CN=z", 0, "one"},
    {"empty and lone-bang entries are skipped", {"", "!", "\tx", "/O=B"}, "/O=B", 0, ""},
    {"mapped name of the chosen entry", {"/O=A/CN=b\tmapped\t10.0.0.1\t255.0.0.0"}, "/O=A/CN=b", 0, "mapped"},
    {"prefix longer than the subject", {"/O=Acme/CN=gw*"}, "/O=Acme", -1, ""},
    {"empty subject refused by a non-empty list", {"/O=A*"}, "", -1, ""},
    {"exact pattern is not a prefix", {"/O=A"}, "/O=A/CN=b", -1, ""},
    {"source address of the chosen entry",
     {"/O=A*\ta\t\t\t127.0.1.6", "/O=A/CN=b\tb\t\t\t127.0.1.5"},
     "/O=A/CN=b",
     0,
     "b",
     "127.0.1.5"},
    {"a prefix entry's source address",
     {"/O=A*\ta\t\t\t127.0.1.6", "/O=A/CN=b\tb\t\t\t127.0.1.5"},
     "/O=A/CN=c",
     0,
     "a",
     "127.0.1.6"},
    {"four fields name no source", {"/O=A/CN=b\tmapped\t10.0.0.1\t255.0.0.0"}, "/O=A/CN=b", 0, "mapped", ""},
    {"subjectAltName patterns never match a subject", {"dns:*", "uri:/O=A*", "email:*@x"}, "/O=A", -1, ""},
};

TEST(partner_check, decides_by_the_table) {
    for (const partner_case& c : cases) {
        // Both outputs start as "stale", so every row proves check_partner overwrites them, with
        // empty text when the chosen entry has none or nothing is chosen.
        std::string mapped = "stale";
        std::string source = "stale";
        EXPECT_EQ(check_partner(c.list, c.subject, mapped, &source), c.verdict) << c.what;
        EXPECT_EQ(mapped, c.mapped) << c.what;
        EXPECT_EQ(source, c.source) << c.what;
    }
}

// ---- subjectAltName patterns and their rank ----------------------------------------------------

std::string raw_address(const char* text) {
    // IPv4 is tried first, giving 4 raw bytes, then IPv6, giving 16, the form in which identity_of
    // stores iPAddress entries. Only valid literals are passed here.
    unsigned char b[16];
    if (inet_pton(AF_INET, text, b) == 1) return std::string(reinterpret_cast<char*>(b), 4);
    inet_pton(AF_INET6, text, b);
    return std::string(reinterpret_cast<char*>(b), 16);
}

// A certificate of the examples below: subject, dNSNames, URIs, e-mail addresses, an address.
peer_identity web() {
    // The mixed-case dNSName with a final dot, the URI with a query and the mixed-case e-mail
    // domain feed the case, dot and query rows below.
    return peer_identity{"/O=Acme/CN=web1",
                         {"web1.prod.example.com", "Web.Example.ORG."},
                         {"spiffe://example.org/ns/prod/sa/web", "https://example.org/a?b=c"},
                         {"ops@Example.com"},
                         {raw_address("192.0.2.10"), raw_address("2001:db8::10")}};
}

struct rank_case {
    const char* what;
    std::vector<std::string> list;
    partner_outcome outcome;
    // Index of the deciding list entry, or -1 when none decides.
    int chosen;
};

// Ranks, highest first: exact matches, subject or SAN, where the first exact one decides. Next
// come SAN wildcards: fewer asterisks, then the longer pattern, then the earlier entry. Subject
// prefixes rank last. A dns wildcard stands for exactly one label and a uri wildcard for one path
// segment, never the authority or a query. DNS names and e-mail domains compare without case; URIs
// and local parts with case. IP addresses compare as binary, whatever the spelling.
const rank_case rank_cases[] = {
    // Each kind, exact and wildcard.
    {"dns exact, without case or final dot", {"dns:web.example.org"}, partner_outcome::accepted, 0},
    {"dns wildcard, one label", {"dns:*.prod.example.com"}, partner_outcome::accepted, 0},
    {"dns wildcard in the middle", {"dns:web1.*.example.com"}, partner_outcome::accepted, 0},
    {"dns wildcard is one label, not two", {"dns:*.example.com"}, partner_outcome::not_named, -1},
    {"dns exact needs every label", {"dns:prod.example.com"}, partner_outcome::not_named, -1},
    {"uri exact", {"uri:spiffe://example.org/ns/prod/sa/web"}, partner_outcome::accepted, 0},
    {"uri wildcard, one path segment", {"uri:spiffe://example.org/ns/*/sa/web"}, partner_outcome::accepted, 0},
    {"uri wildcard is one segment, not two", {"uri:spiffe://example.org/ns/*/web"}, partner_outcome::not_named, -1},
    {"uri wildcard takes no query", {"uri:https://example.org/*"}, partner_outcome::not_named, -1},
    {"uri authority is not a segment", {"uri:spiffe://*/ns/prod/sa/web"}, partner_outcome::not_named, -1},
    {"uri case matters", {"uri:spiffe://example.org/ns/prod/sa/Web"}, partner_outcome::not_named, -1},
    {"email exact, the domain without case", {"email:ops@example.com"}, partner_outcome::accepted, 0},
    {"email local part case matters", {"email:OPS@example.com"}, partner_outcome::not_named, -1},
    {"email any local part", {"email:*@example.com"}, partner_outcome::accepted, 0},
    {"email wildcard domain label", {"email:ops@*.com"}, partner_outcome::accepted, 0},
    {"ip IPv4", {"ip:192.0.2.10"}, partner_outcome::accepted, 0},
    {"ip IPv6, any spelling", {"ip:2001:DB8:0::10"}, partner_outcome::accepted, 0},
    {"ip another address", {"ip:192.0.2.11"}, partner_outcome::not_named, -1},
    {"a refusing subjectAltName entry", {"!dns:*.prod.example.com"}, partner_outcome::refused, 0},
    // Ranks: exact (subject or subjectAltName) > subjectAltName wildcard > subject prefix.
    {"a SAN exact match decides over an earlier prefix",
     {"/O=Acme*", "!uri:spiffe://example.org/ns/prod/sa/web"},
     partner_outcome::refused,
     1},
    {"the first exact match decides, subject or SAN",
     {"dns:web.example.org", "!/O=Acme/CN=web1"},
     partner_outcome::accepted,
     0},
    {"the first exact match decides, the other order",
     {"!/O=Acme/CN=web1", "dns:web.example.org"},
     partner_outcome::refused,
     0},
    {"a SAN exact match decides over a SAN wildcard",
     {"!dns:*.prod.example.com", "ip:192.0.2.10"},
     partner_outcome::accepted,
     1},
    {"a SAN wildcard outranks a subject prefix",
     {"/O=Acme/CN=web*", "!uri:spiffe://example.org/ns/*/sa/web"},
     partner_outcome::refused,
     1},
    {"a SAN wildcard outranks a longer subject prefix",
     {"!/O=Acme/CN=web1*", "dns:*.prod.example.com"},
     partner_outcome::accepted,
     1},
    {"fewer wildcards rank higher", {"!dns:*.*.example.com", "dns:*.prod.example.com"}, partner_outcome::accepted, 1},
    {"fewer wildcards rank higher, across kinds",
     {"uri:spiffe://example.org/*/*/sa/web", "!email:*@example.com"},
     partner_outcome::refused,
     1},
    {"then the longer pattern",
     {"!email:*@example.com", "uri:spiffe://example.org/ns/*/sa/web"},
     partner_outcome::accepted,
     1},
    {"the first of equal wildcards",
     {"dns:*.prod.example.com", "!dns:web1.*.example.com"},
     partner_outcome::accepted,
     0},
    {"a subject prefix when nothing else matches", {"dns:*.other.org", "!/O=Acme*"}, partner_outcome::refused, 1},
    {"nothing named", {"dns:*.other.org", "/O=Other*"}, partner_outcome::not_named, -1},
};

// Names make EXPECT_STREQ failures readable; "?" covers values outside the enumeration.
const char* outcome_name(partner_outcome o) {
    switch (o) {
        case partner_outcome::accepted: return "accepted";
        case partner_outcome::refused: return "refused";
        case partner_outcome::not_named: return "not named";
        case partner_outcome::outside_network: return "outside network";
    }
    return "?";
}

TEST(partner_check, subject_alt_names_rank_by_the_table) {
    peer_identity who = web();
    for (const rank_case& c : rank_cases) {
        partner_list list(c.list);
        // Every list here holds at least one SAN pattern, so each must report having one.
        EXPECT_TRUE(list.has_alt_name_patterns()) << c.what;
        partner_decision d = list.judge(who);
        EXPECT_STREQ(outcome_name(d.outcome), outcome_name(c.outcome)) << c.what;
        EXPECT_EQ(d.chosen, c.chosen) << c.what;
    }
}

TEST(partner_check, without_alt_names_the_list_needs_none) {
    EXPECT_FALSE(partner_list({"/O=A*", "!/O=A/CN=b"}).has_alt_name_patterns());
    // A certificate without subjectAltName entries is named by subject patterns only.
    peer_identity bare{"/O=Acme/CN=web1", {}, {}, {}, {}};
    // With no SAN entries in the certificate the dns: entry cannot match, so the subject prefix at
    // index 1 decides and supplies its mapped name from the second field.
    partner_decision d = partner_list({"dns:*.prod.example.com", "/O=Acme*\tacme"}).judge(bare);
    EXPECT_TRUE(d.accepted());
    EXPECT_EQ(d.chosen, 1);
    EXPECT_EQ(d.mapped, "acme");
}

TEST(partner_check, refusal_texts_name_the_entry) {
    peer_identity who = web();
    // The text quotes the deciding entry whole, ! included, and names the subject; when nothing
    // matches it names only the subject. The client address appears in neither text.
    partner_list refusing({"!dns:*.prod.example.com"});
    EXPECT_EQ(refusing.refusal_text(refusing.judge(who), who, "127.0.0.1:4000"),
              "partner entry !dns:*.prod.example.com refuses /O=Acme/CN=web1");
    partner_list other({"dns:other.org"});
    EXPECT_EQ(other.refusal_text(other.judge(who), who, "127.0.0.1:4000"), "no partner entry names /O=Acme/CN=web1");
}

// ---- partner networks --------------------------------------------------------------------------

sockaddr_storage address(const char* text) {
    // Zero-filled, so text that is neither family leaves the family at AF_UNSPEC; the port stays
    // zero.
    sockaddr_storage ss{};
    auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET, text, &v4->sin_addr) == 1) v4->sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &v6->sin6_addr) == 1) v6->sin6_family = AF_INET6;
    return ss;
}

struct network_case {
    const char* address;
    const char* netmask;
    const char* stored;  // text() of the network, or the reason it is refused
    // Whether parse_partner_network succeeds; stored is compared with text() on success and with
    // the reason otherwise.
    bool reads;
};

const network_case network_cases[] = {
    {"192.0.2.10", "", "192.0.2.10/255.255.255.255", true},
    {"192.0.2.0", "255.255.255.0", "192.0.2.0/255.255.255.0", true},
    {"192.0.2.77", "255.255.255.0", "192.0.2.0/255.255.255.0", true},  // host bits dropped
    {"10.0.0.0", "8", "10.0.0.0/255.0.0.0", true},
    {"0.0.0.0", "0.0.0.0", "0.0.0.0/0.0.0.0", true},
    {"2001:DB8:0::1", "", "2001:db8::1/128", true},
    {"2001:db8::ff", "64", "2001:db8::/64", true},
    {"2001:db8::ff", "/120", "2001:db8::/120", true},
    {"::", "0", "::/0", true},
    {"192.0.2.0", "255.0.255.0", "netmask 255.0.255.0 is not contiguous", false},
    {"192.0.2.0", "255.255.255.1", "netmask 255.255.255.1 is not contiguous", false},
    {"192.0.2.0", "33", "prefix length 33 out of range for IPv4 (0 to 32)", false},
    {"2001:db8::", "129", "prefix length 129 out of range for IPv6 (0 to 128)", false},
    {"2001:db8::", "255.255.255.0",
     "an IPv6 address takes a prefix length (0 to 128), not the dotted netmask 255.255.255.0", false},
    {"192.0.2.0", "ffff::", "netmask ffff:: is IPv6, the address 192.0.2.0 IPv4", false},
    {"192.0.2.0", "wide", "netmask wide is not a dotted IPv4 netmask", false},
    {"2001:db8::", "wide", "netmask wide is not a prefix length (0 to 128)", false},
    {"gw.example.com", "", "address gw.example.com is not an IPv4 or IPv6 address", false},
    {"192.0.2", "", "address 192.0.2 is not an IPv4 or IPv6 address", false},
};

TEST(partner_network, reads_by_the_table) {
    for (const network_case& c : network_cases) {
        std::string why;
        std::optional<partner_network> net = parse_partner_network(c.address, c.netmask, &why);
        std::string what = std::string(c.address) + " " + c.netmask;
        // ASSERT stops at the first row whose success differs, printing the reason given.
        ASSERT_EQ(net.has_value(), c.reads) << what << ": " << why;
        EXPECT_EQ(net ? net->text() : why, c.stored) << what;
    }
}

TEST(partner_network, stored_form_by_the_table) {
    struct stored_case {
        const char* address;  // as -b gives it
        const char* netmask;  // as -q gives it
        const char* stored_address;
        const char* stored_netmask;  // or the reason it is refused
        bool reads;
    };
    // With no address, a non-contiguous mask is refused with a different reason than under an IPv4
    // address, and a length in both places is refused.
    const stored_case table[] = {
        {"1.2.3.4", "255.0.0.0", "1.2.3.4", "255.0.0.0", true},  // host bits kept as given
        {"10.0.0.0/8", "", "10.0.0.0", "255.0.0.0", true},
        {"10.0.0.0", "16", "10.0.0.0", "255.255.0.0", true},
        {"2001:DB8:0:0::1", "", "2001:db8::1", "", true},
        {"2001:db8::/48", "", "2001:db8::", "48", true},
        {"2001:db8::", "/064", "2001:db8::", "64", true},
        {"", "255.255.0.0", "", "255.255.0.0", true},  // no address: restricts nothing, kept
        {"", "", "", "", true},
        {"10.0.0.0/8", "255.0.0.0", "", "give the prefix length after the address or as the netmask, not both", false},
        {"", "255.0.255.0", "", "netmask 255.0.255.0 is neither a dotted netmask nor a prefix length", false},
        {"10.0.0.0", "255.0.255.0", "", "netmask 255.0.255.0 is not contiguous", false},
    };
    for (const stored_case& c : table) {
        std::string address = c.address, netmask = c.netmask, why;
        bool reads = stored_network_fields(address, netmask, &why);
        ASSERT_EQ(reads, c.reads) << c.address << " " << c.netmask << ": " << why;
        if (reads) {
            EXPECT_EQ(address, c.stored_address) << c.address;
            EXPECT_EQ(netmask, c.stored_netmask) << c.address;
        } else {
            // On refusal the reason is expected in the stored_netmask column.
            EXPECT_EQ(why, c.stored_netmask) << c.address;
        }
    }
}

struct contains_case {
    const char* address;
    const char* netmask;
    const char* client;
    bool inside;
};

const contains_case contains_cases[] = {
    {"127.0.0.1", "", "127.0.0.1", true},
    {"127.0.0.1", "", "127.0.0.2", false},
    {"127.0.0.0", "255.255.255.254", "127.0.0.1", true},
    {"127.0.0.0", "255.255.255.254", "127.0.0.2", false},
    {"10.0.0.0", "255.128.0.0", "10.127.255.255", true},
    {"10.0.0.0", "255.128.0.0", "10.128.0.0", false},
    {"127.0.0.1", "", "::ffff:127.0.0.1", true},  // a dual-stack listener's IPv4 client
    {"127.0.0.1", "", "::1", false},
    {"::1", "", "::1", true},
    {"::1", "", "127.0.0.1", false},
    {"2001:db8::", "33", "2001:db8:7fff::1", true},
    {"2001:db8::", "33", "2001:db8:8000::1", false},
    {"::", "0", "2001:db8::1", true},
    {"0.0.0.0", "0", "::1", false},  // families do not mix
};

TEST(partner_network, contains_by_the_table) {
    for (const contains_case& c : contains_cases) {
        std::optional<partner_network> net = parse_partner_network(c.address, c.netmask, nullptr);
        ASSERT_TRUE(net) << c.address;
        sockaddr_storage client = address(c.client);
        // The client goes in as a generic sockaddr, so contains must take its family from the
        // structure itself.
        EXPECT_EQ(net->contains(reinterpret_cast<sockaddr*>(&client)), c.inside)
            << c.address << "/" << c.netmask << " " << c.client;
    }
}

TEST(partner_network, the_chosen_entry_decides_where_from) {
    peer_identity alice{"/O=Acme/CN=alice", {}, {}, {}, {}};
    // The exact entry is chosen by its pattern, and its network holds even though a broader
    // entry without one would accept the certificate from anywhere.
    partner_list list({"/O=Acme*", "/O=Acme/CN=alice\talice\t127.0.0.1\t255.255.255.255"});
    sockaddr_storage inside = address("127.0.0.1");
    sockaddr_storage outside = address("127.0.0.2");
    EXPECT_TRUE(list.judge(alice, reinterpret_cast<sockaddr*>(&inside)).accepted());
    // Index 1 is chosen for its exact pattern before any network is looked at, so the outside
    // client gets outside_network instead of falling back to the broader prefix entry.
    partner_decision d = list.judge(alice, reinterpret_cast<sockaddr*>(&outside));
    EXPECT_EQ(d.outcome, partner_outcome::outside_network);
    EXPECT_EQ(d.chosen, 1);
    EXPECT_EQ(list.refusal_text(d, alice, "127.0.0.2:4000"),
              "/O=Acme/CN=alice from 127.0.0.2:4000 is outside 127.0.0.1/255.255.255.255 of partner entry "
              "/O=Acme/CN=alice");
    // Without a client address (orvclient) networks are not judged.
    EXPECT_TRUE(list.judge(alice).accepted());
    // An entry without an address has no network; a refusing entry refuses from everywhere.
    EXPECT_TRUE(
        partner_list({"/O=Acme*\t\t\t255.0.0.0"}).judge(alice, reinterpret_cast<sockaddr*>(&outside)).accepted());
    // Here the client sits in the refusing entry's own network and is still refused.
    EXPECT_EQ(partner_list({"!/O=Acme*\t\t127.0.0.2"}).judge(alice, reinterpret_cast<sockaddr*>(&outside)).outcome,
              partner_outcome::refused);
    // One that does not read is named at load (orvserver refuses it) and admits nobody.
    partner_list bad({"/O=Acme*", "/O=B\t\tsomewhere"});
    std::string why;
    // Returns the index of the entry whose network does not read, here 1, and its reason.
    EXPECT_EQ(bad.bad_network(&why), 1);
    EXPECT_EQ(why, "address somewhere is not an IPv4 or IPv6 address");
    peer_identity b{"/O=B", {}, {}, {}, {}};
    // A certificate chosen by that entry is kept out whatever the client address.
    EXPECT_EQ(bad.judge(b, reinterpret_cast<sockaddr*>(&inside)).outcome, partner_outcome::outside_network);
}

// ---- what orvconf refuses ----------------------------------------------------------------------

TEST(partner_check, pattern_problems_by_the_table) {
    // Empty text means the pattern is acceptable. Subject prefixes are not checked. A SAN wildcard
    // must fill a whole dns label, uri path segment, e-mail local part or e-mail domain label, and
    // a uri authority counts as no segment. uri: needs a scheme and email: an @, and ip: takes no
    // wildcard.
    const std::pair<const char*, const char*> table[] = {
        {"/O=Acme/CN=x*", ""},
        {"!dns:*.example.com", ""},
        {"dns:web.*.example.com", ""},
        {"dns:w*.example.com", "a '*' in a dns: pattern must stand for a whole label"},
        {"dns:", "a dns: pattern needs a name"},
        {"uri:spiffe://example.org/ns/*/sa/web", ""},
        {"uri:spiffe://example.org/ns/p*/sa/web", "a '*' in a uri: pattern must stand for a whole path segment"},
        {"uri:spiffe://*.org/ns", "a '*' in a uri: pattern must stand for a whole path segment"},
        {"uri:example.org/x", "a uri: pattern needs a scheme (spiffe://..., https://...)"},
        {"email:*@example.com", ""},
        {"email:ops@*.example.com", ""},
        {"email:o*@example.com", "a '*' in an email: pattern must stand for the whole local part"},
        {"email:example.com", "an email: pattern needs a local part and a domain (user@example.com)"},
        {"email:ops@ex*.com", "a '*' in an email: pattern's domain must stand for a whole label"},
        {"ip:192.0.2.1", ""},
        {"ip:2001:db8::1", ""},
        {"ip:192.0.2.*", "an ip: pattern needs an IPv4 or IPv6 address"},
    };
    for (const auto& [name, problem] : table) EXPECT_EQ(pattern_problem(name), problem) << name;
}

// ---- from a certificate ------------------------------------------------------------------------

TEST(partner_check, identity_of_a_certificate) {
    evp_pkey_ptr key = test::make_rsa_key(2048);
    x509_ptr cert = test::make_certificate("alt names", key.get(), -1, 30);
    // Subject and issuer are both the certificate itself and no config database is set, so the
    // extension text below is parsed on its own.
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // Entries of other kinds (a registered ID here) are left out.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                              "DNS:web1.prod.example.com, URI:spiffe://example.org/ns/prod/sa/web, "
                                              "email:ops@example.com, IP:192.0.2.10, IP:2001:db8::10, RID:1.2.3.4");
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(X509_add_ext(cert.get(), ext, -1), 1);
    X509_EXTENSION_free(ext);
    // The third argument asks for subjectAltName decoding; the subject is returned as passed in.
    peer_identity who = identity_of(cert.get(), "/CN=alt names", true);
    EXPECT_EQ(who.subject, "/CN=alt names");
    EXPECT_EQ(who.dns, std::vector<std::string>{"web1.prod.example.com"});
    EXPECT_EQ(who.uri, std::vector<std::string>{"spiffe://example.org/ns/prod/sa/web"});
    EXPECT_EQ(who.email, std::vector<std::string>{"ops@example.com"});
    // IP entries come back as raw 4- or 16-byte strings in certificate order.
    EXPECT_EQ(who.ip, (std::vector<std::string>{raw_address("192.0.2.10"), raw_address("2001:db8::10")}));
    // Not decoded when the list has no subjectAltName pattern.
    EXPECT_TRUE(identity_of(cert.get(), "/CN=alt names", false).dns.empty());
    // The wildcard fills the single path segment "prod".
    EXPECT_TRUE(partner_list({"uri:spiffe://example.org/ns/*/sa/web"}).judge(who).accepted());
}

}  // namespace
}  // namespace orv
