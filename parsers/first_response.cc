/*
 * Copies the service's bytes until the first response can be judged, then judges it once and drops
 * the copy. Progress streams go through progress::scan_first_message and all others through
 * tns::scan_redirect, and either scan's wait state keeps the reader waiting.
 */
#include "parsers/first_response.h"

#include <arpa/inet.h>

#include "parsers/tns_redirect.h"
#include "parsers/progress_message.h"

namespace orv {

first_response_reader::verdict first_response_reader::add(std::string_view bytes) {
    if (verdict_ != verdict::wait || bytes.empty()) return verdict_;
    seen_.append(bytes);
    verdict_ = judge();
    if (verdict_ != verdict::wait) {
        // Clearing alone would keep the capacity, so shrink_to_fit gives back the memory of a
        // settled reader.
        seen_.clear();
        seen_.shrink_to_fit();
    }
    return verdict_;
}

first_response_reader::verdict first_response_reader::end() {
    if (verdict_ == verdict::wait) {
        verdict_ = verdict::nothing;
        seen_.clear();
        seen_.shrink_to_fit();
    }
    return verdict_;
}

first_response_reader::verdict first_response_reader::judge() {
    if (service_ == announcing_service::progress) {
        progress::scan_result r = progress::scan_first_message(seen_);
        if (r.state == progress::scan_state::wait) return verdict::wait;
        if (r.state != progress::scan_state::announcement) return verdict::nothing;
        // Only the port is set, so target_.address keeps its default of 0.
        target_.port = r.port;  // on the broker's own host: address 0
        return verdict::announcement;
    }
    tns::redirect_scan r = tns::scan_redirect(seen_);
    if (r.state == tns::scan_state::wait) return verdict::wait;
    if (r.state != tns::scan_state::redirect) return verdict::nothing;
    // The scan gives the address in network order, and target_ holds it in host order.
    target_.address = ntohl(r.address_net);
    target_.port = r.port;
    // A name reads as 255.255.255.255; the name itself is what can be reached.
    if (r.address_net == INADDR_NONE) target_.host = r.host_text;
    return verdict::announcement;
}

}  // namespace orv
