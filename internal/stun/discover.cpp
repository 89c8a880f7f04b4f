/*
 * Runs one STUN Binding transaction per server over a shared transport and turns the outcomes into
 * a verdict. query() loops: it sends what is due, finds the earliest moment at which an open
 * transaction needs attention, and sleeps in receive() until then or until a datagram arrives.
 * Servers, transactions and outcomes share one index, and judge() uses it for the names too, so
 * the lists must keep the same order. judge() looks for disagreement within an address family
 * before it picks an endpoint.
 */
#include "internal/stun/discover.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/stun/message.h"

namespace wgnode::stun {
namespace {

using Clock = std::chrono::steady_clock;

// Both sides go through to16() so that an IPv4 address and its IPv4-mapped IPv6 form compare
// equal.
bool sameEndpoint(const netip::Endpoint& a, const netip::Endpoint& b) {
    return a.port == b.port && a.addr.to16() == b.addr.to16();
}

struct Transaction {
    TransactionID id;
    int sent = 0;
    Clock::time_point nextSend;
    // The end of the budget at first; moved closer once the last request is out.
    Clock::time_point end;
    bool done = false;
};

}  // namespace

std::vector<Outcome> query(Transport& transport, const std::vector<netip::Endpoint>& servers,
                           const Schedule& schedule) {
    const auto start = Clock::now();
    const auto budgetEnd = start + schedule.budget;
    std::vector<Outcome> outcomes(servers.size());
    std::vector<Transaction> tx(servers.size());
    for (auto& t : tx) {
        t.id = newTransactionID();
        t.nextSend = start;
        t.end = budgetEnd;
    }
    const auto rto = std::chrono::duration_cast<Clock::duration>(schedule.rto);

    for (;;) {
        auto now = Clock::now();
        Clock::time_point wake = Clock::time_point::max();
        bool pending = false;
        for (size_t i = 0; i < tx.size(); ++i) {
            Transaction& t = tx[i];
            if (t.done) continue;
            if (now >= t.end) {
                t.done = true;
                // A send failure already recorded says more than the silence, so it is kept.
                if (outcomes[i].error.empty()) outcomes[i].error = "no answer";
                continue;
            }
            if (t.sent < schedule.requests && now >= t.nextSend) {
                auto request = bindingRequest(t.id);
                if (auto r = transport.send(servers[i], request); !r) {
                    // A send that fails now (no route yet) is tried again at the next
                    // retransmission; the last failure is what the outcome reports.
                    outcomes[i].error = r.error().text;
                }
                ++t.sent;
                // With an RTO of 500 ms the requests are due at 0, 500, 1500 and 3500 ms; a budget
                // of 3000 ms ends the transaction before the fourth. The cap on the shift keeps a
                // large request count from overflowing the int.
                const auto interval = rto * (1 << std::min(t.sent - 1, 20));
                if (t.sent < schedule.requests) {
                    // Counted from the planned time, not from `now`, so a late wake-up does not
                    // push back the rest of the schedule.
                    t.nextSend = t.nextSend + interval;
                } else {
                    t.end = std::min(budgetEnd, now + rto * schedule.lastWait);
                }
            }
            pending = true;
            wake = std::min(wake, t.end);
            if (t.sent < schedule.requests) wake = std::min(wake, t.nextSend);
        }
        if (!pending) break;

        auto got = transport.receive(wake);
        // A failed receive ends each open transaction with the same error; answers already in are
        // kept.
        if (!got) {
            for (size_t i = 0; i < tx.size(); ++i)
                if (!tx[i].done) outcomes[i].error = got.error().text, tx[i].done = true;
            break;
        }
        if (!*got) continue;
        auto response = parseResponse((*got)->data);
        if (!response) continue;  // not ours to read: stray traffic to the port
        for (size_t i = 0; i < tx.size(); ++i) {
            Transaction& t = tx[i];
            // The `done` test drops a second answer, which a retransmitted request can well
            // produce.
            if (t.done || response->id != t.id || !sameEndpoint((*got)->from, servers[i])) continue;
            t.done = true;
            if (response->success) {
                outcomes[i].mapped = response->mapped;
                outcomes[i].error.clear();
            } else {
                outcomes[i].error = fmt::format("error {} {}", response->errorCode, response->errorReason);
            }
            break;
        }
    }
    return outcomes;
}

Verdict judge(const std::vector<std::string>& names, const std::vector<Outcome>& outcomes) {
    Verdict verdict;
    std::optional<size_t> first4, first6;
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (!outcomes[i].mapped) continue;
        const netip::Endpoint& mapped = *outcomes[i].mapped;
        // The families are compared apart: a host's IPv4 and IPv6 endpoints differ without any NAT
        // being involved.
        auto& first = mapped.addr.to4().valid() ? first4 : first6;
        if (!first) {
            first = i;
            continue;
        }
        const netip::Endpoint& seen = *outcomes[*first].mapped;
        // A different port alone is enough to disagree.
        if (!sameEndpoint(seen, mapped)) {
            verdict.kind = Verdict::Kind::PerDestination;
            verdict.detail = fmt::format("{} sees {}, {} sees {}", names[*first], seen.toString(), names[i],
                                         mapped.toString());
            return verdict;
        }
    }
    for (size_t i = 0; i < outcomes.size(); ++i) {
        if (outcomes[i].mapped) {
            verdict.kind = Verdict::Kind::Found;
            verdict.endpoint = *outcomes[i].mapped;
            if (verdict.endpoint.addr.isV4Mapped()) verdict.endpoint.addr = verdict.endpoint.addr.to4();
            return verdict;
        }
    }
    verdict.kind = Verdict::Kind::NoAnswer;
    for (size_t i = 0; i < outcomes.size(); ++i)
        verdict.detail += fmt::format("{}{}: {}", i ? "; " : "", names[i], outcomes[i].error);
    return verdict;
}

}  // namespace wgnode::stun
