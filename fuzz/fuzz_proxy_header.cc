// A PROXY header from a trusted balancer, arriving in pieces as orvserver's reader peeks at it
// (the first input byte sets the piece size, the rest is the stream). The verdict taken at the
// first piece that decides must be the one the whole stream gives; a complete header lies within
// the bounds of its version, its TLVs within it; an incomplete one never claims more than the
// bound; and the addresses it names, written again, read back the same.
#include <algorithm>
#include <cstring>

#include <netinet/in.h>

#include "fuzz/fuzz_support.h"
#include "net/proxy_protocol.h"

namespace {

namespace pp = orv::proxy_protocol;

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
    if (a.ss_family != b.ss_family) return false;
    size_t n = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    return std::memcmp(&a, &b, n) == 0;
}

void check_complete(std::string_view stream, const pp::header& h) {
    FUZZ_CHECK(h.length > 0 && h.length <= stream.size());
    FUZZ_CHECK(h.length <= (h.v == pp::version::v1 ? pp::v1_max : pp::v2_max));
    FUZZ_CHECK(h.error.empty());
    const char* begin = stream.data();
    for (const pp::tlv& t : h.tlvs) {
        FUZZ_CHECK(t.value.data() >= begin && t.value.data() + t.value.size() <= begin + h.length);
    }
    if (h.local) return;
    int family = h.ends.source.ss_family;
    FUZZ_CHECK(family == AF_INET || family == AF_INET6);
    FUZZ_CHECK(h.ends.destination.ss_family == family);
    // What the reader took, the writer gives back in either version.
    for (pp::version v : {pp::version::v1, pp::version::v2}) {
        std::string again;
        pp::write(again, v, &h.ends, nullptr);
        pp::header back = pp::read(again);
        FUZZ_CHECK(back.state == pp::status::complete && back.length == again.size() && !back.local);
        FUZZ_CHECK(same_address(back.ends.source, h.ends.source));
        FUZZ_CHECK(same_address(back.ends.destination, h.ends.destination));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orv::fuzz::input_reader in(data, size);
    size_t piece = in.byte() % 64 + 1;
    std::string stream = in.rest();
    pp::header whole = pp::read(stream);
    pp::header h;
    size_t seen = 0;
    while (seen < stream.size()) {
        seen = std::min(stream.size(), seen + piece);
        h = pp::read(std::string_view(stream).substr(0, seen));
        if (h.state != pp::status::incomplete) break;
        // Waiting for more: never for more than the bound, and for more than has come.
        FUZZ_CHECK(h.length <= pp::v2_max);
        FUZZ_CHECK(h.length == 0 || h.length > seen);
        FUZZ_CHECK(seen < pp::v1_max || h.length > 0);
    }
    if (h.state == pp::status::incomplete) {
        FUZZ_CHECK(whole.state == pp::status::incomplete);
        return 0;
    }
    FUZZ_CHECK(whole.state == h.state);
    if (h.state == pp::status::invalid) {
        FUZZ_CHECK(!h.error.empty() && whole.error == h.error);
        return 0;
    }
    FUZZ_CHECK(whole.length == h.length && whole.local == h.local && whole.v == h.v);
    FUZZ_CHECK(whole.tlvs.size() == h.tlvs.size());
    check_complete(stream, whole);
    if (!h.local) {
        FUZZ_CHECK(same_address(whole.ends.source, h.ends.source));
        FUZZ_CHECK(same_address(whole.ends.destination, h.ends.destination));
    }
    return 0;
}
