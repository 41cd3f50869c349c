/*
 * Turns a host name and port into a connect on socket_. It looks up both address families through
 * the resolver, then makes either a plain connect or a connect_race. start begins the target's
 * lookup, and answers arrive through on_answer, which uses lookup_ready to decide whether to wait
 * for the other family before lookup_complete. When a proxy applies, the target's address is kept
 * and a second lookup runs for the proxy host before connect_found connects. The owner hears of
 * new wake times and of answers through connect_wake_changed and connect_answered; wake_ms
 * combines the race's due time with the end of the resolution delay.
 */
#include "net/connector.h"

#include <cerrno>

#include <netinet/in.h>

#include "net/connect_race.h"
#include "net/inetaddr.h"
#include "net/resolver.h"

namespace orv {

namespace {

// Index 0 is IPv6 and index 1 is IPv4 in every per-family array of the lookup.
int family_at(int index) { return index == 0 ? AF_INET6 : AF_INET; }

void set_port(sockaddr_storage& a, uint16_t port_net) {
    if (a.ss_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(&a)->sin6_port = port_net;
    else reinterpret_cast<sockaddr_in*>(&a)->sin_port = port_net;
}

// Happy Eyeballs gives the IPv6 answer this long to follow an IPv4 one.
constexpr int resolution_delay_ms = 50;

}  // namespace

connector::~connector() { cancel_lookups(); }

bool connector::connect_to(const inetaddr& target, bool through_proxy) {
    if (!target.is_valid()) {
        report(socket_, "invalid address\n");
        return false;
    }
    // The socket is reopened only when its current family differs from the target's.
    if (target.family() != socket_.handle_family() && socket_.reopen(target.family()) != 0) return false;
    int rc = through_proxy ? socket_.connect(&target) : socket_.connect_direct(&target);
    if (rc == -1) {
        report(socket_, "unable to connect\n");
        return false;
    }
    return true;
}

bool connector::start(resolver* names, const std::string& host, uint16_t port, bool through_proxy) {
    names_ = names;
    port_ = port;
    through_proxy_ = through_proxy;
    // A literal address, or answers for both families found in the cache, lets the connect go out
    // within this call. Otherwise true only means that the lookup has started, and the rest
    // happens in on_answer.
    return begin_lookup(host, state::target_lookup) && (!lookup_ready() || lookup_complete());
}

void connector::connect_from(const sockaddr_storage& source, std::string what) {
    source_ = source;
    source_what_ = std::move(what);
}

void connector::reset() {
    cancel_lookups();
    lookup_ = name_lookup{};
    state_ = state::idle;
    port_ = 0;
    through_proxy_ = false;
    // The source set by connect_from is not cleared by a reset.
    target_ = {};
}

void connector::cancel_lookups() {
    if (!names_) return;
    for (uint64_t& t : lookup_.ticket) {
        if (t) names_->cancel(t);
        // Tickets are zeroed after cancelling, so a later call, such as the destructor's after a
        // reset, cancels nothing twice.
        t = 0;
    }
}

bool connector::advance() { return !lookup_ready() || lookup_complete(); }

int64_t connector::wake_ms() const {
    int64_t due = socket_.race_due_ms();
    // The resolution delay counts only before connecting. For example, an IPv4 answer at t=1000
    // gives a wake at 1050, unless the race is due sooner.
    if (state_ != state::connecting && lookup_.v4_since_ms >= 0) {
        int64_t delay_over = lookup_.v4_since_ms + resolution_delay_ms;
        if (due < 0 || delay_over < due) due = delay_over;
    }
    return due;
}

bool connector::begin_lookup(const std::string& host, state next) {
    cancel_lookups();
    lookup_ = name_lookup{};
    lookup_.host = host;
    state_ = next;
    // Texts of digits and dots only are addresses, never names.
    bool dotted = !host.empty() && host.find_first_not_of("0123456789.") == std::string::npos;
    if (std::optional<sockaddr_storage> a = resolver::literal(host)) {
        lookup_.done[0] = lookup_.done[1] = true;
        // A literal fills only its own family, and both families are marked done, so there is no
        // wait.
        lookup_.found[a->ss_family == AF_INET6 ? 0 : 1].push_back(*a);
        return true;
    }
    if (dotted) {
        report(socket_, "hostname \"%s\" unparsable\n", host.c_str());
        return false;
    }
    if (!names_) {
        report(socket_, "unable to look up %s: %s\n", host.c_str(), "no resolver");
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        // A cached answer fills its family without a ticket. Otherwise an asynchronous lookup
        // starts, and its answer comes through on_answer.
        if (std::optional<resolver::answer> kept = names_->cached(host, family_at(i))) {
            lookup_.done[i] = true;
            lookup_.found[i] = kept->addresses;
            continue;
        }
        lookup_.ticket[i] = names_->lookup(
            host, family_at(i), [this, i](const resolver::answer& got) { on_answer(i, got.addresses, got.error); });
        if (!lookup_.ticket[i]) {
            report(socket_, "unable to look up %s: %s\n", host.c_str(), "no resolver");
            return false;
        }
    }
    // If IPv4 is already known from the cache while IPv6 is still pending, the resolution delay
    // starts now.
    if (!lookup_.found[1].empty() && !lookup_.done[0]) lookup_.v4_since_ms = iodesc::now_ms();
    return true;
}

bool connector::lookup_ready() const {
    // A source of our own takes one family only: both answers first.
    if (source_) return lookup_over();
    if (lookup_over() || !lookup_.found[0].empty()) return true;
    // Without IPv6 yet, IPv4 alone goes ahead once 50 ms have passed since it arrived.
    return lookup_.v4_since_ms >= 0 && iodesc::now_ms() - lookup_.v4_since_ms >= resolution_delay_ms;
}

void connector::on_answer(int index, const std::vector<sockaddr_storage>& addresses, const std::string& error) {
    lookup_.ticket[index] = 0;
    lookup_.done[index] = true;
    lookup_.found[index] = addresses;
    lookup_.error[index] = error;
    // Answers that arrive while connecting are recorded, and join the race only when socket_ has
    // one.
    if (state_ == state::connecting) {
        // A family that answered after the connect began joins the race, if one runs.
        if (connect_race* race = socket_.race()) {
            for (sockaddr_storage a : addresses) {
                set_port(a, htons(port_));
                race->add(a);
            }
            if (lookup_over()) race->finish_list();
            owner_.connect_wake_changed();
            socket_.request_update();
        }
        return;
    }
    // The resolution delay starts at an IPv4 answer only if IPv6 has not yet answered.
    if (index == 1 && !addresses.empty() && !lookup_.done[0]) lookup_.v4_since_ms = iodesc::now_ms();
    bool going_on = true;
    if (lookup_ready()) going_on = lookup_complete();
    else owner_.connect_wake_changed();
    owner_.connect_answered(going_on);
}

bool connector::lookup_complete() {
    if (lookup_.found[0].empty() && lookup_.found[1].empty()) {
        // The IPv4 reason first, as before IPv6; a family that merely has no address says less.
        const std::string& v4 = lookup_.error[1];
        const std::string& v6 = lookup_.error[0];
        // The IPv4 error counts as plain when it is empty or only says that there is no address; a
        // non-empty IPv6 error is then shown instead. For example, "no IPv4 address" with "timed
        // out" reports "timed out".
        bool v4_plain = v4.empty() || v4 == "no IPv4 address" || v4.find("no data") != std::string::npos;
        const std::string& why = (!v4_plain || v6.empty()) ? v4 : v6;
        report(socket_, "unable to look up %s: %s\n", lookup_.host.c_str(), why.empty() ? "no address" : why.c_str());
        return false;
    }
    if (state_ == state::target_lookup && through_proxy_) {
        // The proxy connects for us: one address of the target, IPv4 first as proxies expect.
        target_ = !lookup_.found[1].empty() ? lookup_.found[1].front() : lookup_.found[0].front();
        set_port(target_, htons(port_));
        inetaddr target(socket_, reinterpret_cast<const sockaddr*>(&target_));
        if (proxysocket::proxy_applies(&target)) {
            // The proxy host is looked up next. The proxy_lookup state makes connect_found use the
            // proxy's port, with target_ as the destination.
            if (!begin_lookup(proxy_configuration().host, state::proxy_lookup)) return false;
            return !lookup_ready() || lookup_complete();
        }
    }
    return connect_found(state_ == state::proxy_lookup);
}

bool connector::keep_source_family(std::vector<sockaddr_storage>& found) {
    // Addresses of any family other than the source's are dropped before anything is tried.
    std::erase_if(found, [this](const sockaddr_storage& a) { return a.ss_family != source_->ss_family; });
    inetaddr from(socket_, reinterpret_cast<const sockaddr*>(&*source_));
    if (found.empty()) {
        report(socket_, "unable to connect to %s from %s (%s): it has no address of that family\n",
               lookup_.host.c_str(), from.dotted().c_str(), source_what_.c_str());
        return false;
    }
    if (socket_.handle_family() != source_->ss_family && socket_.reopen(source_->ss_family) != 0) return false;
    return bind_to_source();
}

bool connector::bind_to_source() {
    if (bind_source(socket_.handle(), *source_) == 0) return true;
    int error = errno;
    inetaddr from(socket_, reinterpret_cast<const sockaddr*>(&*source_));
    report(socket_, "unable to connect to %s from %s (%s): %s\n", lookup_.host.c_str(), from.dotted().c_str(),
           source_what_.c_str(), sockerr_text(error));
    return false;
}

bool connector::connect_found(bool via_proxy) {
    // Through a proxy the proxy's configured port is used; otherwise the port given to start.
    uint16_t port_net = via_proxy ? inetaddr::parse_port(proxy_configuration().port.c_str()) : htons(port_);
    state_ = state::connecting;
    // IPv6 addresses come first in the list, so the race starts with IPv6 whenever there is an
    // IPv6 address.
    std::vector<sockaddr_storage> all = lookup_.found[0];
    all.insert(all.end(), lookup_.found[1].begin(), lookup_.found[1].end());
    // A source of our own is checked, and bound, before anything goes out: a race's attempts
    // bind it again, each on a socket of its own.
    if (source_ && !via_proxy && !keep_source_family(all)) return false;
    for (sockaddr_storage& a : all) set_port(a, port_net);
    inetaddr target(socket_, reinterpret_cast<const sockaddr*>(via_proxy ? &target_ : &all.front()));
    // A single address, with both lookups over, needs no race. If a lookup is still pending, a
    // race is used so that a late family can join it.
    if (all.size() == 1 && lookup_over()) {
        // One address: a plain connect on a socket of its family.
        inetaddr to(socket_, reinterpret_cast<const sockaddr*>(&all.front()));
        if (to.family() != socket_.handle_family() && socket_.reopen(to.family()) != 0) return false;
        int rc = via_proxy ? socket_.connect_through(&target, &to) : socket_.connect_direct(&to);
        if (rc == -1) report(socket_, "unable to connect\n");
        return rc != -1;
    }
    auto race = std::make_unique<connect_race>();
    if (source_ && !via_proxy) race->set_source(*source_);
    for (const sockaddr_storage& a : all) race->add(a);
    if (lookup_over()) race->finish_list();
    int rc =
        via_proxy ? socket_.connect_through_any(&target, std::move(race)) : socket_.connect_direct_any(std::move(race));
    if (rc == -1) {
        report(socket_, "unable to connect\n");
        return false;
    }
    // The race has a new due time, so the owner must refresh its wake time.
    owner_.connect_wake_changed();
    return true;
}

}  // namespace orv
