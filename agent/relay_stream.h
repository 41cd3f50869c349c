// relay_stream: what carries a relay end's bytes when the end has no socket of its own but a
// stream of a link shared by many connections (link/). The end reads, writes, ends and resets
// its stream as it would its socket; the link wakes the end (iodesc::request_wake) whenever the
// stream has news for it: input, its end, room for output.
//
// The stream belongs to its link; the end holds it until release(). A link that goes first
// leaves its streams ended (input truncated, output refused) until their ends release them.
#pragma once

#include <string>

#include <sys/socket.h>

#include <openssl/ssl.h>

#include "net/socket.h"

namespace orv {

class iodesc;
class rwbuf;

class relay_stream {
public:
    // Ties the stream to the end it carries (woken from now on).
    virtual void bind(iodesc* end) = 0;
    // The end is set up and has written what waited for it: a stream that is still to be asked
    // for goes out now, with those bytes.
    virtual void start() {}
    // Bytes the peer sent: the count moved, 0 when none are waiting (the end is woken when some
    // come), -1 once the peer's side has ended (input_end() says how).
    virtual int read(char* buf, int size) = 0;
    virtual int read_into(rwbuf* buf, int max) = 0;
    // Takes up to `len` bytes for the peer: the count taken, 0 when the stream's share of the
    // link is full (the end is woken when there is room), -1 when it can carry nothing more.
    virtual int write(const char* data, int len) = 0;
    // The same for what `buf` holds, taken from it (consumed; its block may change hands
    // rather than be copied).
    virtual int write_from(rwbuf* buf) = 0;
    // The most the end should hand over at once (write_from): what the stream carries in whole
    // TLS records of its link.
    virtual int write_unit() const = 0;
    // Ends our side after what was written (the peer reads its end of stream): 1, or -1 when the
    // stream has gone.
    virtual int end_output() = 0;
    // Ends the stream now with a reset: the peer cannot take what it got for a whole stream.
    virtual void reset() = 0;
    // True while read would not answer 0 (input, or its end, is waiting).
    virtual bool input_waiting() const = 0;
    // How the peer's side ended once read answered -1: orderly (its end of stream), truncated
    // (a reset, or the link failed).
    virtual socket::input_end input_end() const = 0;
    // What the link knows of its peer: its TLS connection (null once the link has gone), the
    // certificate subject, the cipher and its address.
    virtual SSL* link_tls() const = 0;
    virtual const std::string& peer_name() const = 0;
    virtual const std::string& cipher_name() const = 0;
    virtual const sockaddr_storage& peer_address() const = 0;
    // The link's own address, where its peer reached us.
    virtual const sockaddr_storage& local_address() const = 0;
    // The end is gone: the stream no longer reaches it, and one still open is reset once what
    // was ended cleanly has left.
    virtual void release() = 0;

protected:
    ~relay_stream() = default;
};

}  // namespace orv
