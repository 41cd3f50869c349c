// server_links: orvserver's links. A client whose TLS handshake chose HTTP/2 (ALPN "h2", offered
// only when the session has `links`) gets a link instead of one relayed connection: each CONNECT
// stream on it becomes a client_end over the stream, read and judged as a TLS connection from the
// same client would be (channel header, partner check, announcements, log lines).
//
// Each client (certificate subject, or address without client authentication) may hold the
// session's `links` number of links; one more is closed with its line. A reload judges every
// link's peer again, as a new connection from it would be judged, and closes the links of a peer
// the new session refuses ("link with CLIENT closed by reload: REASON"), after their streams'
// own lines. New streams follow the newest session.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>

#include "link/link_conn.h"

namespace orv {

class client_end;
class connection_data;
class selector;
struct login_kind;
struct server_context;

class server_links : public link_host {
public:
    ~server_links();

    // The session new streams follow (the acceptor's, after each reload): `hold` keeps it alive.
    void serve(connection_data* data, std::shared_ptr<void> hold);
    // A reload put `data` in service: every link is judged again at its next event.
    void rejudge();
    // `end`'s handshake chose HTTP/2: its connection becomes a link registered in `end`'s
    // selector, whose streams share `context`. False (after the line) when the client has its
    // share of links already or the link cannot be made; `end` then closes.
    bool adopt(client_end& end, const std::string& identity, const std::shared_ptr<server_context>& context);

    bool open_stream(link_conn& link, relay_stream* stream) override;
    void link_gone(link_conn& link) override;
    bool judge(link_conn& link, std::string* reason) override;

    int count() const { return static_cast<int>(links_.size()); }

private:
    struct held_link {
        std::string identity;
        std::weak_ptr<server_context> context;
        selector* sel = nullptr;
    };
    connection_data* data_ = nullptr;
    std::shared_ptr<void> hold_;
    std::unordered_map<link_conn*, held_link> links_;
    std::unordered_map<std::string, int> per_client_;
};

}  // namespace orv
