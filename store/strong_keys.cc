/*
 * Derives a configuration file's key set from a password. Scrypt makes a 32-byte master secret,
 * and HKDF-SHA256 with three distinct info strings splits it into the text, RSA and check subkeys.
 * An HMAC of the password under the check subkey then records which password made the object.
 * derive, or create after it picks a random salt, lists each successful object as a weak entry in
 * a mutex-guarded process-wide table, which unlocked_by scans newest first. seal_key and open_key
 * wrap stored RSA keys with GCM under the RSA subkey, with the nonce leading the sealed string.
 */
#include "store/strong_keys.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "base/openssl_ptr.h"

namespace orv {

namespace {

// Length of the scrypt output and of the HKDF input key; each HKDF output is gcm_key_size bytes
// instead.
constexpr size_t master_size = 32;
// The three info strings keep the subkeys independent of each other; changing any one changes that
// subkey, so files written before would no longer open.
constexpr const char text_key_info[] = "orvane file text";
constexpr const char rsa_key_info[] = "orvane rsa key";
constexpr const char check_key_info[] = "orvane password check";

// The live objects, oldest first. A reading of the file may run on a thread of its own (an agent's
// reload) while the event loop releases an older reading: the table has its lock, and whoever
// looks an object up holds it alive. Never destroyed: a tree held in a static may end after it.
struct live_table {
    std::mutex lock;
    std::vector<std::weak_ptr<const strong_keys>> keys;
};

// Heap-allocated and never freed, so the table still exists while static objects holding keys are
// destroyed at exit in any order; the function-local static makes the first construction
// thread-safe.
live_table& live_keys() {
    static auto* live = new live_table;
    return *live;
}

// Bumped on every scrypt attempt, including ones the library then fails; derivations() reads it.
std::atomic<unsigned long> derivation_count{0};

// Fetches the named KDF from the default library context, makes a context and derives len bytes
// into out; false if the fetch, the context or the derive fails, and the owning pointers free both
// on every path.
bool run_kdf(const char* name, OSSL_PARAM* params, unsigned char* out, size_t len) {
    evp_kdf_ptr kdf(EVP_KDF_fetch(nullptr, name, nullptr));
    evp_kdf_ctx_ptr ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
    return ctx && EVP_KDF_derive(ctx.get(), out, len, params) == 1;
}

bool scrypt(const char* password, const unsigned char* salt, const kdf_params& kp, unsigned char* out) {
    uint64_t n = uint64_t{1} << kp.log2_n;
    uint32_t r = kp.r;
    uint32_t p = kp.p;
    // The library refuses more than 32 MiB unless told; it counts the p blocks and two more too.
    uint64_t maxmem = kdf_memory(kp) + 128 * uint64_t{r} * (uint64_t{p} + 2);
    // The password goes in without its terminating NUL and the salt is always strong_salt_size
    // bytes. For the defaults 16, 8, 1 the maxmem above is 128·2^16·8 = 64 MiB plus 128·8·3 = 3072
    // bytes. derive has already held the parameters within kdf_params_acceptable before this runs.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password), std::strlen(password)),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<unsigned char*>(salt), strong_salt_size),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
        OSSL_PARAM_construct_end(),
    };
    // Counted before the run, so failed derivations count too.
    ++derivation_count;
    return run_kdf("SCRYPT", params, out, master_size);
}

// HKDF in the library's default extract-and-expand mode with no salt parameter. The digest name
// sits in a writable array because the parameter constructor takes char*, and its length 0 means
// the name's own length. The info is passed without its NUL.
bool hkdf(const unsigned char* master, const char* info, unsigned char* out) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(master), master_size),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info), std::strlen(info)),
        OSSL_PARAM_construct_end(),
    };
    return run_kdf("HKDF", params, out, gcm_key_size);
}

// One-shot HMAC-SHA256 of the password, without its NUL, under the check subkey; it succeeds only
// when the library reports exactly 32 bytes written. opens_with compares against this value.
bool password_check(const unsigned char* check_key, const char* password, unsigned char* out) {
    size_t len = 0;
    return EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, check_key, gcm_key_size,
                     reinterpret_cast<const unsigned char*>(password), std::strlen(password), out, 32,
                     &len) != nullptr &&
           len == 32;
}

}  // namespace

// Saturates rather than wraps. 128 is 2^7, so a log2_n of 57 or more would shift past 64 bits; the
// product is capped when r exceeds UINT64_MAX/row. Example: log2_n 16, r 8 gives row 2^23 and 2^26
// bytes, 64 MiB.
uint64_t kdf_memory(const kdf_params& params) {
    if (params.r == 0) return 0;
    if (params.log2_n > 56) return UINT64_MAX;
    uint64_t row = uint64_t{128} << params.log2_n;
    return params.r > UINT64_MAX / row ? UINT64_MAX : row * params.r;
}

// The r = 1 case allows log2_n up to 15 only. memory·p cannot overflow, because memory is first
// held to at most 2^30 and p to at most 16. Defaults: 64 MiB fits both limits. log2_n 24 with r 8
// needs 2^31 bytes and is refused.
bool kdf_params_acceptable(const kdf_params& params) {
    if (params.log2_n < 1 || params.r < 1 || params.p < 1 || params.p > kdf_max_p) return false;
    // scrypt's own rule, N < 2^(16·r), which the library enforces too.
    if (params.log2_n >= 16 * uint64_t{params.r}) return false;
    uint64_t memory = kdf_memory(params);
    return memory <= kdf_memory_limit && memory * params.p <= kdf_work_limit;
}

// salt must point at strong_salt_size bytes. A null password or unacceptable parameters return
// null before any work. The && chain stops at the first failing step. The stack master is cleansed
// on both paths. Only a fully derived object is listed; a failed one is freed at once, and its
// destructor cleanses the partial keys.
std::shared_ptr<const strong_keys> strong_keys::derive(const char* password, const kdf_params& params,
                                                       const unsigned char* salt) {
    if (password == nullptr || !kdf_params_acceptable(params)) return nullptr;
    // Plain new because the constructor is private and make_shared cannot reach it.
    std::shared_ptr<strong_keys> keys(new strong_keys);
    keys->params_ = params;
    std::memcpy(keys->salt_, salt, strong_salt_size);
    unsigned char master[master_size];
    bool ok = scrypt(password, salt, params, master) && hkdf(master, text_key_info, keys->text_key_) &&
              hkdf(master, rsa_key_info, keys->rsa_key_) && hkdf(master, check_key_info, keys->check_key_) &&
              password_check(keys->check_key_, password, keys->password_check_);
    OPENSSL_cleanse(master, sizeof master);
    if (!ok) return nullptr;
    // The lock is taken only after the costly derivation, so concurrent derivations do not wait on
    // each other.
    live_table& live = live_keys();
    std::lock_guard<std::mutex> hold(live.lock);
    // Entries of objects that have ended go as the table grows.
    std::erase_if(live.keys, [](const std::weak_ptr<const strong_keys>& k) { return k.expired(); });
    live.keys.push_back(keys);
    return keys;
}

// Each call draws a new salt, so two creates with one password give different keys; a RAND_bytes
// failure returns null before scrypt runs.
std::shared_ptr<const strong_keys> strong_keys::create(const char* password, const kdf_params& params) {
    unsigned char salt[strong_salt_size];
    if (RAND_bytes(salt, sizeof salt) != 1) return nullptr;
    return derive(password, params, salt);
}

// Objects are locked into strong pointers while the mutex is held, so none can end during the
// checks. Walking in reverse gives newest first, and a null password gives an empty result.
std::vector<std::shared_ptr<const strong_keys>> strong_keys::unlocked_by(const char* password) {
    std::vector<std::shared_ptr<const strong_keys>> found;
    if (password == nullptr) return found;
    std::vector<std::shared_ptr<const strong_keys>> candidates;
    {
        live_table& live = live_keys();
        std::lock_guard<std::mutex> hold(live.lock);
        for (auto it = live.keys.rbegin(); it != live.keys.rend(); ++it) {
            if (std::shared_ptr<const strong_keys> k = it->lock()) candidates.push_back(std::move(k));
        }
    }
    // Outside the lock: each check is an HMAC.
    for (std::shared_ptr<const strong_keys>& k : candidates) {
        // Candidates that fail the check are dropped with the vector on return, which may end them
        // here; their destructors cleanse their keys.
        if (k->opens_with(password)) found.push_back(std::move(k));
    }
    return found;
}

unsigned long strong_keys::derivations() { return derivation_count.load(); }

// Only the secret buffers are wiped; params and salt are left. The object's weak entry stays in
// the table until the next derive prunes it.
strong_keys::~strong_keys() {
    OPENSSL_cleanse(text_key_, sizeof text_key_);
    OPENSSL_cleanse(rsa_key_, sizeof rsa_key_);
    OPENSSL_cleanse(check_key_, sizeof check_key_);
    OPENSSL_cleanse(password_check_, sizeof password_check_);
}

// Recomputes the HMAC for the given password and compares it in constant time with CRYPTO_memcmp.
// A null password or an HMAC failure gives false, and the temporary is cleansed either way.
bool strong_keys::opens_with(const char* password) const {
    unsigned char check[sizeof password_check_];
    bool same = password != nullptr && password_check(check_key_, password, check) &&
                CRYPTO_memcmp(check, password_check_, sizeof check) == 0;
    OPENSSL_cleanse(check, sizeof check);
    return same;
}

// A fresh random nonce is drawn per call and written first; gcm_seal then appends to the same
// string. A failure of either step returns nullopt, and the same aad must be given to open_key.
std::optional<std::string> strong_keys::seal_key(const unsigned char* der, size_t len, const std::string& aad) const {
    unsigned char nonce[gcm_nonce_size];
    if (RAND_bytes(nonce, sizeof nonce) != 1) return std::nullopt;
    std::string sealed(reinterpret_cast<const char*>(nonce), sizeof nonce);
    if (!gcm_seal(rsa_key_, nonce, reinterpret_cast<const unsigned char*>(aad.data()), aad.size(), der, len, sealed)) {
        return std::nullopt;
    }
    return sealed;
}

std::optional<secret_bytes> strong_keys::open_key(const std::string& sealed, const std::string& aad) const {
    // A string shorter than nonce plus tag cannot hold both and is refused before gcm_open;
    // exactly that length passes as an empty ciphertext. Everything after the nonce is handed over
    // as ciphertext and tag.
    if (sealed.size() < gcm_nonce_size + gcm_tag_size) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
    return gcm_open(rsa_key_, bytes, reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                    bytes + gcm_nonce_size, sealed.size() - gcm_nonce_size);
}

}  // namespace orv
