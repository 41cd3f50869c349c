// Load and save of the password-encrypted configuration file, in either of its two formats.
//
// Classic, the default: DES-EDE3-CBC (key and IV from the password by EVP_BytesToKey with MD5,
// no salt, one round) of the reliable stream, whose payload is the configuration text; the
// cipher and digest names choose its algorithms. Strong: a header with its magic, then the text
// under AES-256-GCM with a key from scrypt (store/strong_file.h). The loader tells them apart by
// the magic and leaves the strong format's keys with the tree it returns; the saver writes the
// format the tree names (config_tree::protection). Messages go to `sink`.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <openssl/bio.h>

#include "store/config_tree.h"

namespace orv {

inline constexpr const char* file_cipher_name = "des3";
inline constexpr const char* file_digest_name = "md5";

// Far beyond any configuration (they hold some kilobytes): a larger file is refused unread.
inline constexpr size_t config_file_limit = size_t{64} << 20;

// Returns the tree, or null after writing the reason to `sink` (a text that does not parse
// leaves its reason on the library's error queue instead). A wrong password, a damaged file or
// one larger than config_file_limit is "Unable to read secure config file PATH" in both formats.
// Takes no lock: a save replaces the file in one rename, so this reads the old file or the new.
// It is read_secure_file, then open_secure_config.
std::unique_ptr<config_tree> load_secure_config(const std::string& path, const char* password, const char* cipher_name,
                                                const char* digest_name, BIO* sink);

// The file's bytes, read whole; nullopt after writing the reason to `sink`. Nothing waits: the
// file is opened without waiting for a writer or a lease, and only a regular file is read
// ("Unable to read secure config file PATH: not a regular file" for a FIFO, a device, a
// directory); one larger than config_file_limit is refused from its size, unread.
std::optional<std::string> read_secure_file(const std::string& path, BIO* sink);

// The tree of a file's bytes as read_secure_file gave them (`path` names the file in messages):
// the costly part of a load, a strong file's key derivation included.
std::unique_ptr<config_tree> open_secure_config(const std::string& file, const std::string& path, const char* password,
                                                const char* cipher_name, const char* digest_name, BIO* sink);

// Writes the tree to `path` through `path`.tmp, a file this save creates (one left there is
// removed first, nothing found at that name is written through), replacing the file in one
// rename. On failure the previous file is untouched and false is returned after writing the
// reason to `sink`. Writers that may run at once must hold the file's config_lock from their
// load to their save (store/config_lock.h): the temporary file is the holder's alone.
bool save_secure_config(const config_tree& tree, const std::string& path, const char* password, const char* cipher_name,
                        const char* digest_name, BIO* sink);

// Default file path: $HOME/.orvrc, else .orvrc.
std::string default_config_path();

}  // namespace orv
