// connector: connects a socket to a host given by name or address, as its owner's set-up step.
//
// A name is looked up through the pass's resolver, both families at once, without blocking the
// loop; the HTTPS proxy's own name after the target's when the connect goes through it. The
// connect starts once the lookup is ready (Happy Eyeballs: IPv6 addresses, both answers, or IPv4
// ones that IPv6 has not followed within a short resolution delay) and races the addresses when
// there are several; a family that answers after the race began joins it. A source address
// (connect_from) limits the connect to its family and binds every attempt to it.
//
// The connector drives the socket it was made for (the owner's own, which it does not own); the
// socket's lower layers then carry the connect, the proxy exchange and the handshake as usual.
// Answers from the loop reach the owner through connector::owner (connect_answered only from the
// loop, never from inside a call of the owner's own). Messages are written through the socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "net/proxysocket.h"

namespace orv {

class inetaddr;
class resolver;

class connector {
public:
    // How far a connect by name has come.
    //
    //   from            to              cause
    //   idle            target_lookup   start() with a name, or an address (known at once)
    //   target_lookup   proxy_lookup    the target's lookup ready, the proxy applies to it
    //   target_lookup   connecting      the target's lookup ready, a direct connect
    //   proxy_lookup    connecting      the proxy's lookup ready
    //   any             idle            reset() (another attempt)
    enum class state {
        idle,           // nothing started, or a connect to an address (connect_to) that the socket follows
        target_lookup,  // waiting for the target's addresses
        proxy_lookup,   // waiting for the HTTPS proxy's addresses
        connecting      // the socket's connect (one address, or a race) is under way or done
    };

    // What the connector tells its owner when a lookup's answer comes from the loop.
    class owner {
    public:
        // connector::wake_ms() may have changed (from any call): the owner posts its deadline again.
        virtual void connect_wake_changed() = 0;
        // An answer moved the connect on: true while it goes on (the socket is to be looked at
        // again), false when it failed, after its message.
        virtual void connect_answered(bool going_on) = 0;

    protected:
        ~owner() = default;
    };

    connector(proxysocket& socket, owner& to_tell) : socket_(socket), owner_(to_tell) {}
    // Cancels the lookups under way: their answers never come.
    ~connector();
    connector(const connector&) = delete;
    connector& operator=(const connector&) = delete;

    // Connects to `target` at once (through the HTTPS proxy when `through_proxy` and it applies).
    // True when the connect is under way or done; false after the message ("invalid address",
    // "unable to connect").
    bool connect_to(const inetaddr& target, bool through_proxy);
    // Starts the connect to `host`:`port` (port in host order), through the HTTPS proxy when
    // `through_proxy` and it applies. A literal address is known at once; a name is looked up
    // through `names` (null: names cannot be looked up). True when the lookup or the connect is
    // under way (or done); false after the message ("hostname \"H\" unparsable", "unable to look
    // up NAME: REASON", "unable to connect").
    bool start(resolver* names, const std::string& host, uint16_t port, bool through_proxy);
    // The connects started from now on go out from `source` (port 0: any) rather than from the
    // address the system would choose: only the target's addresses of its family are tried, and a
    // source the host cannot bind fails the connect with a line naming the address and `what` it
    // is ("the source address of partner /CN=alice").
    void connect_from(const sockaddr_storage& source, std::string what);
    // Forgets the lookups and the target for another attempt; the source stays.
    void reset();

    state current() const { return state_; }
    // True while a name is awaited (the socket waits for nothing; the owner's deadline does).
    bool looking_up() const { return state_ == state::target_lookup || state_ == state::proxy_lookup; }
    // The name being looked up, or last looked up.
    const std::string& host() const { return lookup_.host; }
    // At the owner's wake-up while looking up: true while the connect goes on (still waiting, or
    // the next step started), false when it failed, after its message.
    bool advance();
    // When the connect next wants its owner's wake-up: the end of the resolution delay, or the
    // race's next attempt; -1 when it waits for nothing.
    int64_t wake_ms() const;

private:
    // One name's lookups, both families at once; [0] is IPv6, [1] IPv4.
    struct name_lookup {
        std::string host;
        uint64_t ticket[2] = {0, 0};  // 0: no query under way
        bool done[2] = {false, false};
        std::vector<sockaddr_storage> found[2];
        std::string error[2];
        int64_t v4_since_ms = -1;  // IPv4 addresses came while IPv6 ones were still awaited
    };

    // Starts looking up `host` (both families) as `next`; a literal address is known at once.
    // False after the message when no lookup can start.
    bool begin_lookup(const std::string& host, state next);
    void cancel_lookups();
    void on_answer(int family_index, const std::vector<sockaddr_storage>& addresses, const std::string& error);
    // True once the lookup may go on: IPv6 addresses came, both families answered, or IPv4 ones
    // came and IPv6 has had its short head start (Happy Eyeballs' resolution delay).
    bool lookup_ready() const;
    bool lookup_over() const { return lookup_.done[0] && lookup_.done[1]; }
    // The step after a ready lookup: the proxy's lookup or the connect. False after the message.
    bool lookup_complete();
    // Connects to the addresses of the lookup (through the proxy to `target_` when `via_proxy`).
    // False after the message.
    bool connect_found(bool via_proxy);
    // connect_from: keeps the found addresses of the source's family, and binds the handle (of
    // that family) to it. False after the message.
    bool keep_source_family(std::vector<sockaddr_storage>& found);
    bool bind_to_source();

    proxysocket& socket_;
    owner& owner_;
    resolver* names_ = nullptr;
    state state_ = state::idle;
    uint16_t port_ = 0;  // host order
    bool through_proxy_ = false;
    sockaddr_storage target_{};  // the target's address once known (for the proxy's CONNECT)
    name_lookup lookup_;
    std::optional<sockaddr_storage> source_;
    std::string source_what_;
};

}  // namespace orv
