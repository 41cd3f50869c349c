// The PROXY protocol (HAProxy's text, versions 1 and 2): a header that opens a TCP connection and
// names the client a proxy relays it for. orvserver writes one in front of what it relays to a
// service that reads it (the session's `sendproxy`), and reads one from a trusted balancer in
// front of it (`acceptproxy`). Nothing here touches a socket: write() appends a header to a
// string, read() judges the first bytes of a stream.
//
// Version 1 is one text line: "PROXY TCP4 SRC DST SPORT DPORT\r\n" (TCP6 for IPv6; UNKNOWN when
// the addresses cannot be told), at most 107 bytes. Version 2 is binary: a 12-byte signature,
// version and command, family and transport, a 16-bit length, the addresses and ports, then
// type-length-value entries (TLVs). Of those we write the SSL entry the protocol's text defines
// (the client flags, the verify result, and the TLS version, cipher and certificate Common Name as
// sub-entries), and two of the range the text leaves to applications (0xE0 to 0xEF), since it
// defines none for them: the partner entry's mapped name (0xE0) and the client certificate in DER
// (0xE1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

namespace orv::proxy_protocol {

enum class version { v1, v2 };

// What the session's `sendproxy` asks for: "v1", "v2" (with the identity TLVs), or "v2-bare"
// (the addresses alone, as HAProxy's send-proxy-v2 sends them: for a receiver that reads no more
// than a version 1 line's 107 bytes of a header, such as the nginx 1.22 of Debian 12, which
// refuses a longer one).
struct send_mode {
    version v = version::v1;
    bool identity = false;  // version 2: the SSL entry, the mapped name and the certificate
};

// The mode a `sendproxy` text names; nullopt for anything else, null and "" included.
std::optional<send_mode> parse_send_mode(const char* text);

// The longest version 1 header, its CR LF included.
inline constexpr size_t v1_max = 107;
// The fixed part of a version 2 header.
inline constexpr size_t v2_fixed = 16;
// The longest version 2 header we read (its own length field allows 65551 bytes): room for a
// certificate and the SSL entry several times over. A longer one is refused as invalid.
inline constexpr size_t v2_max = 16384;

// Version 2 TLV types and the SSL entry's client flags, as the protocol's text names them.
inline constexpr uint8_t type_ssl = 0x20;
inline constexpr uint8_t subtype_ssl_version = 0x21;
inline constexpr uint8_t subtype_ssl_cn = 0x22;
inline constexpr uint8_t subtype_ssl_cipher = 0x23;
inline constexpr uint8_t client_ssl = 0x01;
inline constexpr uint8_t client_cert_conn = 0x02;
inline constexpr uint8_t client_cert_sess = 0x04;
// Ours, from the range left to applications.
inline constexpr uint8_t type_mapped_name = 0xE0;
inline constexpr uint8_t type_client_certificate = 0xE1;

// The two ends of the relayed connection: AF_INET or AF_INET6 socket addresses, ports included.
// Two IPv4-mapped IPv6 addresses count as the IPv4 addresses they map (one alone stays IPv6).
struct endpoints {
    sockaddr_storage source{};
    sockaddr_storage destination{};
};

// What a version 2 header tells of the client's TLS connection to us.
struct identity {
    bool certificate = false;      // the client presented a certificate, and it verified
    bool this_connection = false;  // in this connection's handshake (not a resumed session's)
    std::string tls_version;       // "TLSv1.3"
    std::string cipher;            // "TLS_AES_256_GCM_SHA384"
    std::string common_name;       // the certificate subject's first CN, UTF-8; empty: none
    std::string certificate_der;   // empty: none
    std::string mapped_name;       // the partner entry's mapped name; empty: none
};

// Appends the header of version `v` to `out`: a PROXY header naming `ends` (TCP4 or TCP6; UNKNOWN,
// or the unspecified family, when they are missing or of different families) and, for version 2
// when `who` is given, the SSL entry, the mapped name and the certificate. A certificate that
// would take the header past its 16-bit length is left out.
void write(std::string& out, version v, const endpoints* ends, const identity* who);

// One TLV of a version 2 header; the value is a view into the bytes read.
struct tlv {
    uint8_t type = 0;
    std::string_view value;
};

enum class status {
    incomplete,  // the bytes so far are the start of a header: read more
    complete,    // `length` bytes are a whole header
    invalid      // not a header, or a malformed one: `error` says why
};

struct header {
    status state = status::incomplete;
    // complete: the bytes the header takes. incomplete: the whole header's size once known (a
    // version 2 header's fixed part is in), else 0.
    size_t length = 0;
    version v = version::v1;
    // The connection stands for itself (v2 LOCAL, v1 UNKNOWN, an unspecified or unsupported
    // family): its own ends are the client's.
    bool local = false;
    endpoints ends;         // complete and not local
    std::vector<tlv> tlvs;  // version 2 with addresses: its TLVs, in order
    std::string error;      // invalid: why, for the log ("no CR LF within 107 bytes")
};

// Judges the first bytes of a stream (`bytes` from its start, as many as have arrived).
header read(std::string_view bytes);

// The TLVs packed in `bytes` (a version 2 header's tail, or the SSL entry's after its 5 bytes);
// nullopt when one runs past the end.
std::optional<std::vector<tlv>> read_tlvs(std::string_view bytes);

}  // namespace orv::proxy_protocol
