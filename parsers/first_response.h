// first_response_reader: what the first response on a Progress or Oracle control connection
// announces, read from the service's bytes as they pass (the far agent's view). It keeps a copy
// of the bytes until the first response is complete, then judges it once with the scan the client
// agent applies to the bytes it holds (progress::scan_first_message, tns::scan_redirect), which
// reads the first response alone: the two agents agree on every response, however the stream was
// cut into pieces on its way. Nothing after the first response is examined or kept. No sockets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

enum class announcing_service { progress, oracle };

// Where an announced data connection leads.
struct announced_target {
    uint32_t address = 0;  // host order; 0: the service's own host (a Progress broker's port)
    uint16_t port = 0;
    std::string host;  // a redirect's host when it is a name (the address is 255.255.255.255 then)
};

class first_response_reader {
public:
    enum class verdict {
        wait,         // the first response is not complete yet
        nothing,      // it announces nothing (or the stream ended before it was complete)
        announcement  // it announces target()
    };

    explicit first_response_reader(announcing_service service) : service_(service) {}

    // More of the service's bytes, in stream order. The verdict so far; once it is not wait it
    // stays, and later bytes are ignored.
    verdict add(std::string_view bytes);
    // The service's stream has ended: a first response still incomplete announces nothing.
    verdict end();
    verdict current() const { return verdict_; }
    const announced_target& target() const { return target_; }

private:
    verdict judge();

    announcing_service service_;
    verdict verdict_ = verdict::wait;
    std::string seen_;  // the stream so far, while waiting (at most two TNS packets and a read)
    announced_target target_;
};

}  // namespace orv
