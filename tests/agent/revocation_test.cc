// A session's revocation lists: which of the file's lists it takes, which one applies, and the
// verdict on a peer's certificate, in a real handshake (over a memory BIO pair) and when judged
// later, alike.
#include "agent/revocation.h"

#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <openssl/err.h>

#include "tests/net/net_test_util.h"
#include "store/cert_time.h"
#include "tests/store/cert_factory.h"

namespace orv {
namespace {

using test::make_certificate;
using test::make_crl;
using test::make_rsa_key;

// Keys and certificates are built once for the suite. good_, gone_ and server_ are issued by
// root_, and foreign_ by other_root_. Every leaf carries other_key_'s public key, so other_key_
// serves as the private key for each of them.
class Revocation : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Release hands ownership to the raw statics, which TearDownTestSuite frees.
        ca_key_ = make_rsa_key(2048).release();
        other_key_ = make_rsa_key(2048).release();
        root_ = make_certificate("Test CA", ca_key_, -1, 30).release();
        // The critical CA:TRUE constraint lets chain building accept these roots as issuers.
        test::add_extension(root_, NID_basic_constraints, "critical,CA:TRUE", ca_key_);
        other_root_ = make_certificate("Other CA", other_key_, -1, 30).release();
        test::add_extension(other_root_, NID_basic_constraints, "critical,CA:TRUE", other_key_);
        good_ = make_certificate("good", other_key_, -1, 30, root_, ca_key_).release();
        gone_ = make_certificate("gone", other_key_, -1, 30, root_, ca_key_).release();
        foreign_ = make_certificate("foreign", other_key_, -1, 30, other_root_, other_key_).release();
        server_ = make_certificate("server", other_key_, -1, 30, root_, ca_key_).release();
    }
    static void TearDownTestSuite() {
        for (X509* c : {root_, other_root_, good_, gone_, foreign_, server_}) X509_free(c);
        EVP_PKEY_free(ca_key_);
        EVP_PKEY_free(other_key_);
    }

    static EVP_PKEY* ca_key_;
    static EVP_PKEY* other_key_;
    static X509* root_;
    static X509* other_root_;
    static X509* good_;
    static X509* gone_;
    static X509* foreign_;
    static X509* server_;

    // The store and log are made fresh for each test.
    config_tree tree_;
    config_store store_{tree_};
    test::captured_log log_;
    reporter reporter_{&log_.sink()};
};
// Static data members declared in the class need these out-of-class definitions.
EVP_PKEY* Revocation::ca_key_;
EVP_PKEY* Revocation::other_key_;
X509* Revocation::root_;
X509* Revocation::other_root_;
X509* Revocation::good_;
X509* Revocation::gone_;
X509* Revocation::foreign_;
X509* Revocation::server_;

// "theirs" is issued by other_root_ and is skipped without a log line. Only the list root_ signed,
// which revokes gone_, is taken.
TEST_F(Revocation, TakesTheListsItsRootSignedAndRefusesOthersOfItsName) {
    store_.put_crl("mine", make_crl(root_, ca_key_, {gone_}).get());
    store_.put_crl("theirs", make_crl(other_root_, other_key_, {}).get());
    revocation_lists lists;
    ASSERT_TRUE(lists.load(reporter_, store_, root_, "r1"));
    ASSERT_EQ(lists.lists().size(), 1u);
    EXPECT_EQ(lists.lists()[0].name, "mine");
    EXPECT_EQ(log_.text(), "");

    struct bad_case {
        const char* name;
        const char* hex;  // null: a list of the root's name signed by another key
        const char* line;
    };
    const bad_case cases[] = {
        {"forged", nullptr,
         "configuration error. CRL forged: its signature does not verify with the key of root certificate r1\n"},
        {"junk", "3082DEADBEEF", "configuration error. CRL junk cannot be read\n"},
    };
    for (const bad_case& c : cases) {
        // Each bad case gets its own store, so "mine" from the outer store cannot mask the
        // failure.
        config_tree tree;
        config_store store(tree);
        if (c.hex) tree.put_text("crls", c.name, c.hex);
        else store.put_crl(c.name, make_crl(root_, other_key_, {}).get());
        log_.clear();
        EXPECT_FALSE(lists.load(reporter_, store, root_, "r1")) << c.name;
        // After the library's reasons, if any.
        std::string text = log_.text();
        // The log is compared from its tail because library error reasons may come first. The min
        // keeps substr from underflowing when the log is shorter than the line.
        EXPECT_EQ(text.substr(text.size() - std::min(text.size(), std::strlen(c.line))), c.line);
        // The error queue is cleared so this case's reasons do not reach the next case's log.
        ERR_clear_error();
    }
}

TEST_F(Revocation, TheListInForceIsTheNewestWithinItsTimes) {
    struct force_case {
        long first_last, first_next, second_last, second_next;
        const char* in_force;
    };
    // Fields are last and next update offsets from now. In the third row the first list's next
    // update has passed, so the second list applies although it is older. In the fifth row the
    // first list is not valid until later.
    const force_case cases[] = {
        {-3, 4, -1, 6, "second"},    // both current: the later last update
        {-1, 6, -3, 4, "first"},     // likewise, in the other order
        {-1, -1, -5, 2, "second"},   // a stale list gives way to a current one, though newer
        {-9, -5, -4, -2, "second"},  // both stale: the newer
        {2, 9, -4, 3, "second"},     // one not yet valid gives way too
        {-2, 5, -2, 5, "first"},     // the first among equals
    };
    for (const force_case& c : cases) {
        config_tree tree;
        config_store store(tree);
        store.put_crl("first", make_crl(root_, ca_key_, {}, c.first_last, c.first_next).get());
        store.put_crl("second", make_crl(root_, ca_key_, {}, c.second_last, c.second_next).get());
        revocation_lists lists;
        ASSERT_TRUE(lists.load(reporter_, store, root_, "r1"));
        const session_crl* l = lists.in_force(time(nullptr));
        ASSERT_NE(l, nullptr);
        EXPECT_EQ(l->name, c.in_force) << c.first_last << " " << c.first_next << " " << c.second_last << " "
                                       << c.second_next;
    }
    // With no lists loaded, nothing is in force.
    EXPECT_EQ(revocation_lists().in_force(time(nullptr)), nullptr);
}

// A server context as orvserver makes one, over `lists`.
ssl_ctx_ptr server_context(X509* root, X509* cert, EVP_PKEY* key, const revocation_lists& lists) {
    ssl_ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx.get(), cert);
    SSL_CTX_use_PrivateKey(ctx.get(), key);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), root);
    // Session tickets are turned off on this context.
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
    // Installs the lists into the context's peer verification and expects that to succeed.
    EXPECT_TRUE(verify_peers_with(ctx.get(), lists));
    return ctx;
}

struct handshake_outcome {
    bool accepted;
    long verify_result;
    std::string note;
};

// A client presenting `cert` to a server of `ctx`, over a memory BIO pair.
handshake_outcome handshake(SSL_CTX* server_ctx, X509* cert, EVP_PKEY* key, int version) {
    // Setting min and max to the same value pins the client to one protocol version, so TLS 1.3
    // and 1.2 are each exercised.
    ssl_ctx_ptr client_ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_use_certificate(client_ctx.get(), cert);
    SSL_CTX_use_PrivateKey(client_ctx.get(), key);
    SSL_CTX_set_min_proto_version(client_ctx.get(), version);
    SSL_CTX_set_max_proto_version(client_ctx.get(), version);
    ssl_ptr server(SSL_new(server_ctx));
    ssl_ptr client(SSL_new(client_ctx.get()));
    BIO* server_bio = nullptr;
    BIO* client_bio = nullptr;
    // Zero sizes take the pair's default buffer size. Each SSL reads and writes through its own
    // half, so the handshake runs wholly in memory.
    BIO_new_bio_pair(&server_bio, 0, &client_bio, 0);
    SSL_set_bio(server.get(), server_bio, server_bio);
    SSL_set_bio(client.get(), client_bio, client_bio);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    int done = 0;
    // Client and server take turns until the server finishes or hits a fatal SSL error, such as
    // refusing the peer's certificate. The round bound stops a stalled exchange.
    for (int round = 0; round < 10 && done != 1; ++round) {
        SSL_do_handshake(client.get());
        done = SSL_do_handshake(server.get());
        if (done <= 0 && SSL_get_error(server.get(), done) == SSL_ERROR_SSL) break;
    }
    // The error queue is cleared so a refused handshake's reasons do not leak into later cases.
    ERR_clear_error();
    // The verify result and note are read from the server even when the handshake failed.
    return {done == 1, SSL_get_verify_result(server.get()), revocation_note(server.get())};
}

// Gives the serial in hex with a 0x prefix, built through a BIGNUM, in the form the revocation
// text uses.
std::string serial_of(X509* cert) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> n(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), &BN_free);
    char* hex = BN_bn2hex(n.get());
    std::string text = std::string("0x") + hex;
    OPENSSL_free(hex);
    return text;
}

TEST_F(Revocation, HandshakeAndLaterJudgementAgree) {
    enum class list_kind { none, current, stale, early };
    struct verdict_case {
        list_kind list;
        X509* peer;
        long error;
    };
    // Whatever the list's times, a listed certificate is refused and an unlisted one is let in.
    // foreign_ fails at chain building, before revocation is checked.
    const verdict_case cases[] = {
        {list_kind::none, gone_, X509_V_OK},  // no list: no revocation check, as before lists
        {list_kind::current, gone_, X509_V_ERR_CERT_REVOKED},
        {list_kind::current, good_, X509_V_OK},
        {list_kind::stale, gone_, X509_V_ERR_CERT_REVOKED},
        {list_kind::stale, good_, X509_V_OK},
        {list_kind::early, gone_, X509_V_ERR_CERT_REVOKED},
        {list_kind::early, good_, X509_V_OK},
        {list_kind::current, foreign_, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        for (const verdict_case& c : cases) {
            config_tree tree;
            config_store store(tree);
            // Indexed by list_kind, so the rows must follow the enum's order. The entry for none
            // is never used.
            const std::pair<long, long> times[] = {{0, 0}, {-1, 7}, {-9, -2}, {2, 9}};
            auto [last, next] = times[static_cast<int>(c.list)];
            if (c.list != list_kind::none) store.put_crl("c1", make_crl(root_, ca_key_, {gone_}, last, next).get());
            revocation_lists lists;
            ASSERT_TRUE(lists.load(reporter_, store, root_, "r1"));
            ssl_ctx_ptr ctx = server_context(root_, server_, other_key_, lists);
            std::string what = std::to_string(version) + " list " + std::to_string(static_cast<int>(c.list)) + " " +
                               std::to_string(c.error);

            handshake_outcome h = handshake(ctx.get(), c.peer, other_key_, version);
            EXPECT_EQ(h.accepted, c.error == X509_V_OK) << what;
            // A stale list that let the peer in leaves no complaint behind.
            EXPECT_EQ(h.verify_result, c.error) << what;
            // Judging later on the same context must reach the same error as the handshake did.
            certificate_verdict v = judge_peer_certificate(ctx.get(), true, lists, c.peer);
            EXPECT_EQ(v.error, c.error) << what;
            EXPECT_EQ(v.accepted(), c.error == X509_V_OK) << what;
            if (c.error != X509_V_ERR_CERT_REVOKED) {
                // Outside revocation the handshake leaves no note. The verdict text is empty on
                // success, otherwise the library's string for the error.
                EXPECT_EQ(h.note, "") << what;
                EXPECT_EQ(v.text, c.error == X509_V_OK ? "" : X509_verify_cert_error_string(c.error)) << what;
                continue;
            }
            // The expected revocation date is the list's last update, formatted by
            // certificate_time_text.
            std::string revoked = "serial " + serial_of(gone_) + ", revoked on " +
                                  certificate_time_text(X509_CRL_get0_lastUpdate(lists.lists()[0].crl.get())) +
                                  " by CRL c1";
            // The handshake's note is the revocation text in parentheses with a leading space. The
            // verdict prefixes it with "certificate revoked".
            EXPECT_EQ(h.note, " (" + revoked + ")") << what;
            EXPECT_EQ(v.text, "certificate revoked (" + revoked + ")") << what;
            EXPECT_TRUE(v.revoked());
        }
    }
}

}  // namespace
}  // namespace orv
