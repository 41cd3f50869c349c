// orvserver's announcement scan: the first response of a Progress or Oracle control connection
// read from the service's bytes in pieces of any size (first_response_reader), against the client
// agent's scan of the same bytes held at once. The input: the protocol, the cut points, then the
// stream. Whatever the cuts, the far agent announces exactly the target the client agent would
// route, and nothing when the client agent would route nothing.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "parsers/first_response.h"
#include "parsers/tns_redirect.h"
#include "parsers/progress_message.h"

namespace {

using namespace orv;

// The client agent's verdict on everything it holds once the stream has ended.
bool client_routes(announcing_service service, const std::string& stream, announced_target& target) {
    if (service == announcing_service::progress) {
        progress::scan_result r = progress::scan_first_message(stream);
        target = announced_target{0, r.port, {}};
        return r.state == progress::scan_state::announcement;
    }
    tns::redirect_scan r = tns::scan_redirect(stream);
    if (r.state != tns::scan_state::redirect) return false;
    target = announced_target{ntohl(r.address_net), r.port, r.address_net == INADDR_NONE ? r.host_text : ""};
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::input_reader in(data, size);
    uint8_t how = in.byte();
    announcing_service service = how & 1 ? announcing_service::oracle : announcing_service::progress;
    std::vector<size_t> pieces;
    for (int i = (how >> 1) & 7; i > 0; --i) pieces.push_back(in.u16());
    std::string stream = in.rest();

    first_response_reader reader(service);
    size_t at = 0;
    for (size_t piece : pieces) {
        size_t n = std::min(piece, stream.size() - at);
        first_response_reader::verdict v = reader.add(std::string_view(stream).substr(at, n));
        at += n;
        // Decided as soon as the client agent could decide on what has come so far.
        if (v == first_response_reader::verdict::wait) {
            bool open = service == announcing_service::progress
                            ? progress::scan_first_message(stream.substr(0, at)).state == progress::scan_state::wait
                            : tns::scan_redirect(stream.substr(0, at)).state == tns::scan_state::wait;
            FUZZ_CHECK(open);
        }
    }
    reader.add(std::string_view(stream).substr(at));
    first_response_reader::verdict v = reader.end();
    FUZZ_CHECK(v != first_response_reader::verdict::wait);
    announced_target expected;
    bool routes = client_routes(service, stream, expected);
    FUZZ_CHECK(routes == (v == first_response_reader::verdict::announcement));
    if (routes) {
        const announced_target& got = reader.target();
        FUZZ_CHECK(got.address == expected.address && got.port == expected.port && got.host == expected.host);
    }
    return 0;
}
