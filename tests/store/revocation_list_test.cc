// Stored revocation lists: their DER round trip, which root of the file signed them, their counts
// and update times.
#include <gtest/gtest.h>

#include "cert_factory.h"
#include "store/config_store.h"
#include "store/revocation_list.h"
#include "store_test_util.h"

namespace orv {
namespace {

using test::make_certificate;
using test::make_crl;
using test::make_rsa_key;

// The two keys are made once for the whole suite and shared by every test. tree_ and store_ are
// rebuilt for each test, and tree_ is declared first because store_ is built on it.
class RevocationList : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // release leaves the raw pointers owning the keys until TearDownTestSuite frees them.
        ca_key_ = make_rsa_key(2048).release();
        other_key_ = make_rsa_key(2048).release();
    }
    static void TearDownTestSuite() {
        EVP_PKEY_free(ca_key_);
        EVP_PKEY_free(other_key_);
    }

    static EVP_PKEY* ca_key_;
    static EVP_PKEY* other_key_;
    config_tree tree_;
    config_store store_{tree_};
};
// Out-of-class definitions that the static members of the fixture need.
EVP_PKEY* RevocationList::ca_key_;
EVP_PKEY* RevocationList::other_key_;

TEST_F(RevocationList, StoredAsDerHexAndReadBack) {
    x509_ptr root = make_certificate("Test CA", ca_key_, -1, 30);
    x509_ptr user = make_certificate("user", other_key_, -1, 30, root.get(), ca_key_);
    x509_crl_ptr crl = make_crl(root.get(), ca_key_, {user.get()});
    ASSERT_TRUE(store_.put_crl("c1", crl.get()));
    unsigned char* der = nullptr;
    // With der null, i2d_X509_CRL allocates the encoding itself, which OPENSSL_free then releases.
    int len = i2d_X509_CRL(crl.get(), &der);
    EXPECT_STREQ(tree_.get_text("crls", "c1"), hex_encode(der, static_cast<size_t>(len)).c_str());
    OPENSSL_free(der);
    x509_crl_ptr again = store_.crl("c1");
    ASSERT_TRUE(again);
    EXPECT_EQ(X509_CRL_cmp(again.get(), crl.get()), 0);
    EXPECT_EQ(revoked_count(again.get()), 1);
    EXPECT_EQ(crl_issuer_text(again.get()), "/CN=Test CA");
    EXPECT_EQ(store_.crl_names(), std::vector<std::string>{"c1"});
    // "ABC" has an odd number of hex digits, and "3082DEADBEEF" is valid hex that does not parse
    // as a CRL. Both read back as no list, as does a name that is absent.
    tree_.put_text("crls", "odd", "ABC");
    tree_.put_text("crls", "junk", "3082DEADBEEF");
    EXPECT_FALSE(store_.crl("odd"));
    EXPECT_FALSE(store_.crl("junk"));
    EXPECT_FALSE(store_.crl("missing"));
    EXPECT_TRUE(store_.delete_entry("crls", "c1"));
    EXPECT_FALSE(store_.crl("c1"));
}

// An older version let a session be named like the section: its values are no lists.
TEST_F(RevocationList, ASessionNamedLikeTheSectionHoldsNoLists) {
    x509_ptr root = make_certificate("Test CA", ca_key_, -1, 30);
    x509_crl_ptr crl = make_crl(root.get(), ca_key_, {});
    // The session's values such as "port" sit in the "crls" section. They must not read as lists,
    // put_crl must refuse, and the session's value stays untouched. Once the session is deleted
    // the section takes lists again.
    ASSERT_TRUE(store_.insert_session(test::minimal_session("crls")));
    EXPECT_TRUE(store_.crls_section_is_a_session());
    EXPECT_TRUE(store_.crl_names().empty());
    EXPECT_FALSE(store_.crl("port"));
    EXPECT_FALSE(store_.put_crl("c1", crl.get()));
    EXPECT_NE(tree_.get_text("crls", "port"), nullptr);
    ASSERT_TRUE(store_.delete_session("crls"));
    EXPECT_FALSE(store_.crls_section_is_a_session());
    EXPECT_TRUE(store_.put_crl("c1", crl.get()));
    EXPECT_EQ(store_.crl_names(), std::vector<std::string>{"c1"});
}

TEST_F(RevocationList, SignerIsTheRootWhoseKeyVerifiesIt) {
    x509_ptr root = make_certificate("Test CA", ca_key_, -1, 30);
    x509_ptr impostor = make_certificate("Test CA", other_key_, -1, 30);  // the same name, another key
    x509_ptr stranger = make_certificate("Other CA", other_key_, -1, 30);
    x509_ptr no_crl_sign = make_certificate("Test CA", ca_key_, -1, 30);
    test::add_extension(no_crl_sign.get(), NID_key_usage, "critical,keyCertSign", ca_key_);
    x509_ptr with_crl_sign = make_certificate("Test CA", ca_key_, -1, 30);
    test::add_extension(with_crl_sign.get(), NID_key_usage, "critical,keyCertSign,cRLSign", ca_key_);
    x509_crl_ptr crl = make_crl(root.get(), ca_key_, {});
    struct signer_case {
        X509* root;
        crl_signer_check check;
    };
    // The same name under another key fails on the signature. Another name, or no root at all, is
    // not_issuer. A key usage without cRLSign is no_crl_sign, while one that includes it still
    // verifies.
    const signer_case cases[] = {
        {root.get(), crl_signer_check::verified},          {impostor.get(), crl_signer_check::bad_signature},
        {stranger.get(), crl_signer_check::not_issuer},    {no_crl_sign.get(), crl_signer_check::no_crl_sign},
        {with_crl_sign.get(), crl_signer_check::verified}, {nullptr, crl_signer_check::not_issuer},
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(check_crl_signer(cases[i].root, crl.get()), cases[i].check) << i;

    // In a file: the first root that verifies it, else the first of its issuer's name.
    EXPECT_EQ(find_crl_signer(store_, crl.get()).check, crl_signer_check::not_issuer);
    EXPECT_EQ(crl_signer_problem(find_crl_signer(store_, crl.get()), crl.get()),
              "no root certificate of the file has its issuer (/CN=Test CA) as subject");
    store_.put_root("a_stranger", stranger.get());
    store_.put_root("b_impostor", impostor.get());
    // The stranger's subject differs, so it is skipped. The impostor matches by name only and is
    // reported with its name until c_real, whose key verifies, is added.
    crl_signer found = find_crl_signer(store_, crl.get());
    EXPECT_EQ(found.check, crl_signer_check::bad_signature);
    EXPECT_EQ(found.root_name, "b_impostor");
    EXPECT_EQ(crl_signer_problem(found, crl.get()),
              "its signature does not verify with the key of root certificate b_impostor");
    store_.put_root("c_real", root.get());
    found = find_crl_signer(store_, crl.get());
    EXPECT_EQ(found.check, crl_signer_check::verified);
    EXPECT_EQ(found.root_name, "c_real");
    EXPECT_EQ(crl_signer_problem(found, crl.get()), "");
    // The message is built from a bare check and root name, with no search behind it.
    EXPECT_EQ(crl_signer_problem({crl_signer_check::no_crl_sign, "r1"}, crl.get()),
              "root certificate r1 may not sign CRLs (its key usage leaves out cRLSign)");
}

TEST_F(RevocationList, UpdateTimes) {
    x509_ptr root = make_certificate("Test CA", ca_key_, -1, 30);
    struct time_case {
        long last, next;
        crl_time status;
    };
    const time_case cases[] = {
        {-1, 7, crl_time::current},
        {-9, -2, crl_time::past_next_update},
        {2, 9, crl_time::not_yet_valid},
        {-1, LONG_MIN, crl_time::current},  // no next update: current for good
    };
    // The time is read once, so every case is judged against the same instant.
    time_t now = time(nullptr);
    for (const time_case& c : cases) {
        // With last and next taken as offsets from now: -1 and 7 bracket now and give current.
        // Both negative means the next update has passed, and a positive last gives not_yet_valid.
        // LONG_MIN leaves out the next update.
        x509_crl_ptr crl = make_crl(root.get(), ca_key_, {}, c.last, c.next);
        EXPECT_EQ(crl_time_status(crl.get(), now), c.status) << c.last << " " << c.next;
    }
}

}  // namespace
}  // namespace orv
