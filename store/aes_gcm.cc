/*
 * Seals and opens texts with AES-256-GCM under a caller's key and nonce, with optional associated
 * data that is authenticated but not encrypted. gcm_context does the setup both directions share
 * and returns null on any failure, so each caller checks once. gcm_seal appends ciphertext and
 * then the tag to `out`. gcm_open splits the tag off the end of the sealed text and returns the
 * plaintext only when the tag matches at the final step.
 */
#include "store/aes_gcm.h"

#include <algorithm>
#include <climits>

#include <openssl/evp.h>

#include "base/openssl_ptr.h"

namespace orv {

namespace {

// The library takes int lengths; configuration texts are far below that.
bool fits_int(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// The nonce length has to be set after the cipher is chosen but before the key and nonce are
// loaded. The associated data goes in as an update with no output, ahead of any text.
evp_cipher_ctx_ptr gcm_context(bool encrypt, const unsigned char* key, const unsigned char* nonce,
                               const unsigned char* aad, size_t aad_len) {
    evp_cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
    int ignored = 0;
    if (!ctx || !fits_int(aad_len) ||
        EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(gcm_nonce_size), nullptr) != 1 ||
        EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key, nonce, encrypt ? 1 : 0) != 1 ||
        (aad_len > 0 && EVP_CipherUpdate(ctx.get(), nullptr, &ignored, aad, static_cast<int>(aad_len)) != 1)) {
        return nullptr;
    }
    return ctx;
}

}  // namespace

bool gcm_seal(const unsigned char* key, const unsigned char* nonce, const unsigned char* aad, size_t aad_len,
              const unsigned char* plain, size_t plain_len, std::string& out) {
    evp_cipher_ctx_ptr ctx = gcm_context(true, key, nonce, aad, aad_len);
    if (!ctx || !fits_int(plain_len)) return false;
    size_t start = out.size();
    // `out` is extended, not replaced. Example: 100 plain bytes after 5 existing bytes give
    // ciphertext at 5..104 and the tag from 105, because GCM ciphertext is as long as the
    // plaintext.
    out.resize(start + plain_len + gcm_tag_size);
    auto* o = reinterpret_cast<unsigned char*>(out.data()) + start;
    int len = 0;
    int fin = 0;
    bool ok = EVP_EncryptUpdate(ctx.get(), o, &len, plain, static_cast<int>(plain_len)) == 1 &&
              EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) == 1 && static_cast<size_t>(len + fin) == plain_len &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(gcm_tag_size), o + plain_len) == 1;
    // On any failure `out` goes back to its earlier length, so no partial ciphertext or missing
    // tag is left behind.
    if (!ok) out.resize(start);
    return ok;
}

std::optional<secret_bytes> gcm_open(const unsigned char* key, const unsigned char* nonce, const unsigned char* aad,
                                     size_t aad_len, const unsigned char* sealed, size_t sealed_len) {
    // A text shorter than a tag cannot be valid. One exactly a tag long opens to an empty
    // plaintext.
    if (sealed_len < gcm_tag_size) return std::nullopt;
    size_t plain_len = sealed_len - gcm_tag_size;
    evp_cipher_ctx_ptr ctx = gcm_context(false, key, nonce, aad, aad_len);
    if (!ctx || !fits_int(plain_len)) return std::nullopt;
    // One spare byte: the library may not be handed a null output for an empty text.
    secret_bytes plain(plain_len + 1);
    unsigned char tag[gcm_tag_size];
    std::copy(sealed + plain_len, sealed + sealed_len, tag);
    int len = 0;
    int fin = 0;
    // The tag must be set before the final call, which is where a mismatch fails. The bytes
    // already decrypted are then dropped with `plain`.
    bool ok = EVP_DecryptUpdate(ctx.get(), plain.get(), &len, sealed, static_cast<int>(plain_len)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(gcm_tag_size), tag) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), plain.get() + len, &fin) == 1;
    if (!ok) return std::nullopt;
    plain.data.resize(plain_len);  // shrinking keeps the buffer, which the destructor clears
    return plain;
}

}  // namespace orv
