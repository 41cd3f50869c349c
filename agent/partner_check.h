// Decides whether a peer's certificate is acceptable for the session, by its partner list, and
// from where (orvserver's partner networks). Socket-free: it judges texts and addresses, so that
// a reload can judge open connections with it and the fuzzer can drive it.
//
// Entries are "pattern[\tmapped name[\taddress[\tnetmask[\tsource address]]]]". A leading '!' refuses.
// Patterns:
//   "/O=Acme/CN=gw"     the certificate subject in one-line form, exactly;
//   "/O=Acme/CN=gw*"    a subject prefix (at least one character before the '*');
//   "dns:host.example"  a subjectAltName dNSName, ignoring case; "*" as a whole label matches
//                       one label ("dns:*.example.com");
//   "uri:spiffe://example.org/ns/*/sa/web"
//                       a URI, byte for byte; "*" as a whole path segment matches one segment;
//   "email:ops@example.com"
//                       an rfc822Name; "*" as the whole local part matches any, the domain as
//                       for dns:;
//   "ip:192.0.2.1", "ip:2001:db8::1"
//                       an iPAddress entry, as an address.
//
// Ranking, which keeps the results of lists without subjectAltName patterns: every exact match
// (subject or subjectAltName) outranks every wildcard, and the first exact match in list order
// decides; otherwise the most specific subjectAltName wildcard (fewest '*', then the longest
// pattern, the first among equals) decides; otherwise the longest matching subject prefix (the
// first among equals). An empty list accepts everybody; a non-empty list refuses what no entry
// names.
//
// Partner network (orvserver): the entry's address and netmask (their stored form is
// store/partner_entry.h); an empty address is no network. A certificate whose chosen entry accepts it is accepted only
// from its entry's network; the entry is chosen by the patterns alone, so that a broader entry cannot widen a narrower
// one's network. A refusing entry refuses from everywhere.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <openssl/x509.h>
#include <sys/socket.h>

#include "store/partner_entry.h"

namespace orv {

// What a certificate says of its holder.
struct peer_identity {
    std::string subject;             // X509_NAME_oneline form; empty without a certificate
    std::vector<std::string> dns;    // subjectAltName dNSName entries
    std::vector<std::string> uri;    // uniformResourceIdentifier entries
    std::vector<std::string> email;  // rfc822Name entries
    std::vector<std::string> ip;     // iPAddress entries, 4 or 16 raw bytes each
};

// The identity of `cert`: its subject as given, and its subjectAltName entries when
// `alt_names` (their decoding is skipped for lists that have no subjectAltName pattern).
peer_identity identity_of(X509* cert, const std::string& subject, bool alt_names);

// How a peer fared.
enum class partner_outcome {
    accepted,
    refused,         // a refusing entry decided
    not_named,       // the list names it nowhere
    outside_network  // its entry accepts it, but not from its address
};

struct partner_decision {
    partner_outcome outcome = partner_outcome::accepted;
    int chosen = -1;     // the deciding entry's index; -1 when none
    std::string mapped;  // that entry's mapped name, when it has one
    std::string source;  // that entry's source address (orvserver connects to the service from it)
    bool accepted() const { return outcome == partner_outcome::accepted; }
};

// A session's partner entries, read once per reading of the configuration.
class partner_list {
public:
    partner_list() = default;
    explicit partner_list(const std::vector<std::string>& entries);

    bool empty() const { return entries_.empty(); }
    // True when some entry is a subjectAltName pattern (identity_of must decode them).
    bool has_alt_name_patterns() const { return alt_names_; }
    // The index of the first entry whose network does not read (with the reason), or -1.
    int bad_network(std::string* why) const;

    // Judges `who`; with `client` (orvserver) the chosen entry's network applies too.
    partner_decision judge(const peer_identity& who, const sockaddr* client = nullptr) const;

    // The entry's partner name as stored ('!' included), its whole stored value (for fields
    // after the netmask), and its network when it has one.
    const std::string& name(int index) const { return entries_[index].name; }
    const std::string& text(int index) const { return entries_[index].text; }
    const std::optional<partner_network>& network(int index) const { return entries_[index].network; }

    // Why `d` refuses `who` (from `client`, an address text), for the line of an open
    // connection a reload closes: "no partner entry names SUBJECT", ...
    std::string refusal_text(const partner_decision& d, const peer_identity& who, const std::string& client) const;

private:
    enum class kind { subject, dns, uri, email, ip };
    struct entry {
        std::string text;  // as stored
        std::string name;  // the first field, '!' included
        kind what = kind::subject;
        bool refusing = false;
        std::string pattern;  // without '!' and without the kind's prefix
        bool wildcard = false;
        int stars = 0;  // '*' that stand for a label, segment or local part
        bool has_mapped = false;
        std::string mapped;
        std::string source;
        std::optional<partner_network> network;
        std::string network_error;  // why the address and netmask do not read
        bool skipped = false;       // an empty pattern
    };
    static entry read_entry(const std::string& text);
    static bool matches(const entry& e, const peer_identity& who);

    std::vector<entry> entries_;
    bool alt_names_ = false;
};

// Returns 0 to accept, -1 to refuse, by the subject alone. `mapped` is cleared, then set to the
// chosen entry's mapped name when it has one; so is `source` (when given) to its source address.
int check_partner(const std::vector<std::string>& partners, const std::string& subject, std::string& mapped,
                  std::string* source = nullptr);

}  // namespace orv
