// The type of an end of a relayed connection, named for each of its readers: the connection
// log's "type:" ("data connection", "SSL connection", or a protocol module's own), and the end's
// own failure messages, which name its socket by its socket type ("unable to write to stdssl
// socket"), a read failure by a read socket type where the end gives one. A virtual base of every
// relayed socket.
#pragma once

namespace orv {

class end_type {
public:
    virtual ~end_type() = default;
    // As the connection log names it.
    const char* type() const { return type_; }
    void set_type(const char* text) { type_ = text; }
    // As the end's failure messages name its socket; the read failure message names the read
    // socket type instead when one is set.
    const char* socket_type() const { return socket_type_; }
    const char* read_socket_type() const { return read_socket_type_ ? read_socket_type_ : socket_type_; }
    void set_socket_type(const char* text) { socket_type_ = text; }
    void set_read_socket_type(const char* text) { read_socket_type_ = text; }

private:
    const char* type_ = "";
    const char* socket_type_ = "";
    const char* read_socket_type_ = nullptr;
};

// The names both agents give the connections of the protocols that carry data connections, so
// that a control connection and its data connections read the same in either agent's log.
namespace type_names {
inline constexpr const char* data_connection = "data connection";
inline constexpr const char* ssl_connection = "SSL connection";
inline constexpr const char* ftp_control = "FTP control connection";
inline constexpr const char* ftp_data = "FTP data connection";
inline constexpr const char* progress_client = "Progress client";
inline constexpr const char* oracle_client = "Oracle client";
}  // namespace type_names

}  // namespace orv
