// The kind of a relayed connection as the connection log names it ("data connection",
// "SSL connection", or a protocol module's own). A virtual base of every relayed socket.
#pragma once

namespace orv {

class type_label {
public:
    virtual ~type_label() = default;
    const char* type() const { return type_; }
    void set_type(const char* text) { type_ = text; }

private:
    const char* type_ = "";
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
