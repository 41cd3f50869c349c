#include "editor/object_edit.h"

#include <cstring>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "editor/listing.h"
#include "net/endpoint_list.h"
#include "net/inetaddr.h"
#include "net/network_list.h"
#include "net/proxy_protocol.h"
#include "net/resolver.h"
#include "store/failover_mode.h"
#include "store/partner_entry.h"
#include "store/links.h"
#include "store/peer_expiry.h"
#include "store/pending_caps.h"
#include "store/revocation_list.h"

namespace orv {

namespace {

// Reads an object as PEM, or failing that as DER, from `path`. Null when it holds neither (the
// caller says what it expected), and after a line of its own when there is no path or the file
// cannot be opened (`unopened` then set).
template <typename T, typename Ptr>
Ptr read_pem_or_der(BIO* sink, const std::optional<std::string>& path, T* (*pem)(BIO*, T**, pem_password_cb*, void*),
                    T* (*der)(BIO*, T**), bool& unopened) {
    unopened = true;
    if (!path) {
        BIO_printf(sink, "input file name (-I) is missing\n");
        return nullptr;
    }
    bio_ptr in(BIO_new_file(path->c_str(), "rb"));
    if (!in) {
        BIO_printf(sink, "unable to open input file: %s\n", path->c_str());
        return nullptr;
    }
    Ptr object(pem(in.get(), nullptr, nullptr, nullptr));
    unopened = false;
    if (object) return object;
    // Not PEM: read the file again from the start as DER.
    in.reset();
    ERR_clear_error();
    in.reset(BIO_new_file(path->c_str(), "rb"));
    if (!in) {
        BIO_printf(sink, "unable to open input file: %s\n", path->c_str());
        unopened = true;
        return nullptr;
    }
    object.reset(der(in.get(), nullptr));
    return object;
}

// A CRL from a PEM or DER file; a file that holds something else is named for what it is when
// that is a certificate (the easy mix-up).
x509_crl_ptr load_crl_file(BIO* sink, const std::optional<std::string>& path) {
    bool unopened = false;
    x509_crl_ptr crl =
        read_pem_or_der<X509_CRL, x509_crl_ptr>(sink, path, PEM_read_bio_X509_CRL, d2i_X509_CRL_bio, unopened);
    if (crl || unopened) return crl;
    x509_ptr cert = read_pem_or_der<X509, x509_ptr>(sink, path, PEM_read_bio_X509, d2i_X509_bio, unopened);
    ERR_clear_error();
    if (cert)
        BIO_printf(sink, "unable to load CRL from file: %s (it holds a certificate: -cert and -root insert those)\n",
                   path->c_str());
    else if (!unopened)
        BIO_printf(sink, "unable to load CRL from file: %s (neither a PEM nor a DER CRL)\n", path->c_str());
    return nullptr;
}

// Only a CRL that a root certificate of the file signed is stored: the agents would refuse a
// file holding any other.
bool insert_crl(command_record& rec, const char* name) {
    if (rec.store->crls_section_is_a_session()) {
        BIO_printf(rec.sink,
                   "the file holds a session named %s (made by an older version), whose section would "
                   "hold the CRLs: delete that session first\n",
                   config_store::crls_section);
        return false;
    }
    x509_crl_ptr crl = load_crl_file(rec.sink, rec.cert_file);
    if (!crl) return false;
    crl_signer signer = find_crl_signer(*rec.store, crl.get());
    if (signer.check != crl_signer_check::verified) {
        BIO_printf(rec.sink, "CRL in %s refused: %s\n", rec.cert_file->c_str(),
                   crl_signer_problem(signer, crl.get()).c_str());
        return false;
    }
    rec.changed = true;
    return rec.store->put_crl(name, crl.get());
}

bool insert_certificate(command_record& rec, const char* name) {
    x509_ptr cert = load_certificate_file(rec.sink, rec.cert_file);
    if (!cert) return false;
    rec.changed = true;
    return rec.object == object_kind::root ? rec.store->put_root(name, cert.get())
                                           : rec.store->put_certificate(name, cert.get());
}

// Names the first required value that is missing, in the order of the table's checks.
bool required_values_given(BIO* sink, const session_record& r) {
    for (int place = 1;; ++place) {
        const session_field* field = nullptr;
        for (const session_field& f : session_fields) {
            if (f.required == place) field = &f;
        }
        if (field == nullptr) return true;
        if (r.*field->text == nullptr) {
            BIO_printf(sink, "insert session sub-command requires %s (-%c)\n", field->required_as, field->option);
            return false;
        }
    }
}

// Refuses port and address texts that the agents would refuse at start-up. The server host
// is not looked up: it may resolve only where and when the agent runs.
bool usable_endpoints(BIO* sink, const session_record& r) {
    if (!inetaddr::port_number(r.port)) {
        BIO_printf(sink, "invalid local port (-L): %s\n", r.port);
        return false;
    }
    if (!inetaddr::port_number(r.serverport)) {
        BIO_printf(sink, "invalid server port (-P): %s\n", r.serverport);
        return false;
    }
    std::string bad;
    std::optional<std::vector<endpoint>> further = parse_endpoint_list(r.faragents, &bad);
    if (!further) {
        BIO_printf(sink, "invalid far agent (-W): %s\n", bad.c_str());
        return false;
    }
    if (further->size() > max_further_far_agents) {
        BIO_printf(sink, "too many far agents (-W): %zu (at most %zu)\n", further->size(), max_further_far_agents);
        return false;
    }
    if (!parse_failover_mode(r.failover)) {
        BIO_printf(sink, "invalid failover mode (-Y): %s (prio or rr)\n", r.failover);
        return false;
    }
    // Its host must resolve, as -G's must: the agents refuse one that does not.
    std::optional<endpoint> metrics = r.metrics && *r.metrics ? parse_endpoint(r.metrics) : std::nullopt;
    if (r.metrics && *r.metrics && (!metrics || !inetaddr::host_resolves(metrics->host.c_str()))) {
        BIO_printf(sink, "invalid metrics endpoint (-t): %s\n", r.metrics);
        return false;
    }
    if (!parse_pending_caps(r.pending, nullptr)) {
        BIO_printf(sink, "invalid pending handshake caps (-V): %s (total,per source)\n", r.pending);
        return false;
    }
    if (r.sendproxy && *r.sendproxy && !proxy_protocol::parse_send_mode(r.sendproxy)) {
        BIO_printf(sink, "invalid PROXY protocol version (-n): %s (v1, v2 or v2-bare)\n", r.sendproxy);
        return false;
    }
    if (!parse_network_list(r.acceptproxy, &bad)) {
        BIO_printf(sink, "invalid PROXY source network (-w): %s (an address, or an address/prefix length)\n",
                   bad.c_str());
        return false;
    }
    if (!parse_peer_expiry(r.peerexpiry, true)) {
        BIO_printf(sink, "invalid peerexpiry (-Q): %s (0 or 1)\n", r.peerexpiry);
        return false;
    }
    if (!parse_links(r.links)) {
        BIO_printf(sink, "invalid links (-Q): %s (0 to %d)\n", r.links, max_links);
        return false;
    }
    // An empty -G stores the agent's default address.
    if (r.bindaddr && *r.bindaddr && !inetaddr::host_resolves(r.bindaddr)) {
        BIO_printf(sink, "invalid bind address (-G): %s\n", r.bindaddr);
        return false;
    }
    return true;
}

bool insert_session(command_record& rec, const char* name) {
    // Such a session could be used and viewed but would be missing from every list.
    if (std::strlen(name) >= session_name_limit) {
        BIO_printf(rec.sink, "session name too long: %zu characters, at most %zu\n", std::strlen(name),
                   session_name_limit - 1);
        return false;
    }
    session_record values = rec.session.record(name);
    if (!required_values_given(rec.sink, values) || !usable_endpoints(rec.sink, values)) return false;
    rec.changed = true;
    return rec.store->insert_session(values);
}

// Checks the partner network of -b (ADDRESS or ADDRESS/LENGTH) and -q, and puts it in its
// stored form.
bool store_network(BIO* sink, const std::string& name, partner_fields& fields) {
    std::string address = fields.ip_address.value_or("");
    std::string netmask = fields.netmask.value_or("");
    if (!address.empty() && name[0] == '!') {
        BIO_printf(sink,
                   "partner network: a refusing entry (!) refuses from every address; it takes no address (-b) "
                   "or netmask (-q)\n");
        return false;
    }
    std::string why;
    if (!stored_network_fields(address, netmask, &why)) {
        BIO_printf(sink, "invalid partner network (-b, -q): %s\n", why.c_str());
        return false;
    }
    if (fields.ip_address) fields.ip_address = address;
    if (fields.netmask || !netmask.empty()) fields.netmask = netmask;
    return true;
}

bool insert_partner(command_record& rec, const char* session) {
    if (!rec.partner_name) {
        BIO_printf(rec.sink, "insert parent sub-command requires partner name (-J)\n");
        return false;
    }
    std::string problem = pattern_problem(*rec.partner_name);
    if (!problem.empty()) {
        BIO_printf(rec.sink, "invalid partner name (-J) %s: %s\n", rec.partner_name->c_str(), problem.c_str());
        return false;
    }
    partner_fields fields = rec.partner;
    if (!rec.partner_name->empty() && !store_network(rec.sink, *rec.partner_name, fields)) return false;
    // orvserver binds to it: a name would be looked up at every connection, and could change.
    const std::optional<std::string>& source = rec.partner.source_address;
    if (source && !source->empty() && !resolver::literal(*source)) {
        BIO_printf(rec.sink, "invalid partner source address (-h): %s (an IPv4 or IPv6 address)\n", source->c_str());
        return false;
    }
    rec.changed = true;
    return rec.store->insert_partner(session, *rec.partner_name, fields);
}

}  // namespace

x509_ptr load_certificate_file(BIO* sink, const std::optional<std::string>& path) {
    bool unopened = false;
    x509_ptr cert = read_pem_or_der<X509, x509_ptr>(sink, path, PEM_read_bio_X509, d2i_X509_bio, unopened);
    if (!cert && !unopened) BIO_printf(sink, "unable to load certificate from file: %s\n", path->c_str());
    return cert;
}

bool insert_object(command_record& rec) {
    const char* name = rec.object_name();
    if (name == nullptr) {
        BIO_printf(rec.sink, "insert sub-command requires object name (-N)\n");
        return false;
    }
    switch (rec.object) {
        case object_kind::certificate:
        case object_kind::root: return insert_certificate(rec, name);
        case object_kind::session: return insert_session(rec, name);
        case object_kind::partner: return insert_partner(rec, name);
        case object_kind::crl: return insert_crl(rec, name);
        default: return false;
    }
}

bool delete_object(command_record& rec) {
    const char* name = rec.object_name();
    if (name == nullptr) {
        BIO_printf(rec.sink, "delete sub-command requires object name (-N)\n");
        return false;
    }
    switch (rec.object) {
        case object_kind::key:
        case object_kind::certificate:
        case object_kind::root:
        case object_kind::crl: rec.changed = true; return rec.store->delete_entry(object_section(rec.object), name);
        case object_kind::session: rec.changed = true; return rec.store->delete_session(name);
        case object_kind::partner:
            if (!rec.partner_name) {
                BIO_printf(rec.sink, "partner delete sub-command requires partner name (-J)\n");
                return false;
            }
            rec.changed = true;
            return rec.store->delete_partner(name, *rec.partner_name);
        default: return false;
    }
}

}  // namespace orv
