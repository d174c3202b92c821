// The interface tokens of a whole listing: lookups and queries pipelined on the calling thread,
// so that a listing costs about one wait per window of names instead of several per name.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "client/ServiceManagerProxy.h"
#include "corvane/ServiceName.h"
#include "transport/Timeouts.h"
#include "wire/Wire.h"

namespace corvane {

namespace {

// Requests in flight at once; enough to keep every process busy, few enough that a hung
// service holds one slot and not the listing.
constexpr size_t kWindow = 64;
// A query unanswered for this long gives its slot in the window up, so that services that do
// not answer wait out their timeouts together rather than one window of them after another.
constexpr std::chrono::milliseconds kSlowQuery{100};
// Requests in flight at all, slow queries and those waiting for their host included.
constexpr size_t kMaxOutstanding = 1024;
// Queries sent to one host at a time. Each one's timeout runs from when it is sent, so a host
// must never be handed more than it can answer well within that timeout, however loaded the
// machine: a busy host that answers in turn is not a hung one.
constexpr size_t kMaxQueriesPerHost = 32;
// Tokens that arrived before their turn to be reported; above this no new request starts
// until the listing catches up, so that services behind a slow one cannot fill memory.
constexpr size_t kMaxHeldTokenBytes = 8u << 20;
// Tokens held and replies being read, together. Queries already sent may still bring 8 MiB
// each, so at this bound the only host read is the one owing the token to report next, and a
// reply to any other query reads as no token: its host answered sooner than the listing could
// keep its answer. The margin above kMaxHeldTokenBytes leaves every ordinary token in flight
// room to land.
constexpr size_t kMaxTokenBytes = 16u << 20;

// poll's timeout when nothing in flight has a deadline.
constexpr int kWaitForever = -1;

using Clock = std::chrono::steady_clock;

class TokenListing {
  public:
    TokenListing(ServiceManagerProxy& proxy, const Vector<String16>& names, Deadline started,
                 const ServiceManager::TokenReport& report)
        : proxy_(proxy),
          names_(names),
          report_(report),
          hostWait_(hostWait()),
          outOfTimeAt_(started + listingTimeout()) {}

    // 0 when every index was reported, or the status of a failed exchange with the manager.
    int32_t run() {
        for (;;) {
            size_t busy = lookups_.size() + youngQueries(Clock::now());
            while (!outOfTime_ && busy < kWindow && inFlight_ < kMaxOutstanding &&
                   heldTokenBytes_ < kMaxHeldTokenBytes && nextToStart_ < names_.size()) {
                startLookup(nextToStart_++, false);
                ++busy;
            }
            reportKnown();
            if (nextToReport_ == names_.size()) {
                return 0;
            }
            // Tokens just reported make room for queries held back by those held.
            for (auto& [key, queries] : queries_) {
                sendWaiting(queries);
            }
            // What was just reported may have been all that held new requests back; with
            // nothing in flight there would be nothing to wait for.
            if (inFlight_ == 0) {
                continue;
            }
            if (int32_t status = step(); status != 0) {
                return status;
            }
        }
    }

    // Whether the manager hung up after its last answer, or may still send answers to lookups
    // given up on: either way its connection is of no more use.
    bool managerSpent() const { return managerClosed_ || lookupsAbandoned_; }

  private:
    struct PendingLookup {
        size_t index;
        bool fresh;
        Deadline deadline;
    };
    struct PendingQuery {
        size_t index;
        Deadline deadline;
        Deadline slowAt;
    };
    struct WaitingQuery {
        size_t index;
        int32_t objectId;
    };
    struct ChannelQueries {
        wire::HostKey host = 0;
        sp<HostChannel> channel;
        std::unordered_map<uint32_t, PendingQuery> byId;
        // Behind those sent, in the order of their names.
        std::deque<WaitingQuery> waiting;
        Deadline outOfTime;  // when the host's wait runs out, while byId is not empty
    };

    void startLookup(size_t index, bool fresh) {
        const String16& name = names_[index];
        if (!isValidServiceName(name)) {
            known_.emplace(index, String16());
            return;
        }
        proxy_.connection().queue(wire::kLookup,
                                  wire::pack(wire::LookupArgs{fresh ? wire::kLookupFresh : 0}),
                                  wire::bytesOf(wire::encodeLookup(name)));
        lookups_.push_back({index, fresh, requestDeadline()});
        ++inFlight_;
    }

    // Time the report takes, such as waiting on a pager that stopped reading, is the listing's
    // own: the clocks of every request in flight stop meanwhile.
    // Once out of time, every name not known reads as no token.
    void reportKnown() {
        if (!isKnown(nextToReport_)) {
            return;
        }
        Deadline started = Clock::now();
        const String16 none;
        for (; isKnown(nextToReport_); ++nextToReport_) {
            auto it = known_.find(nextToReport_);
            bool more = isKnown(nextToReport_ + 1);
            if (it == known_.end()) {
                report_(nextToReport_, none, more);
                continue;
            }
            heldTokenBytes_ -= tokenBytes(it->second);
            report_(nextToReport_, it->second, more);
            known_.erase(it);
        }
        postponeDeadlines(Clock::now() - started);
    }

    bool isKnown(size_t index) const {
        return index < names_.size() && (outOfTime_ || known_.contains(index));
    }

    void postponeDeadlines(Clock::duration by) {
        outOfTimeAt_ += by;
        for (PendingLookup& lookup : lookups_) {
            lookup.deadline += by;
        }
        for (auto& [key, queries] : queries_) {
            queries.outOfTime += by;
            for (auto& [id, query] : queries.byId) {
                query.deadline += by;
                query.slowAt += by;
            }
        }
    }

    static size_t tokenBytes(const String16& token) { return token.size() * sizeof(char16_t); }

    void settle(size_t index, String16 token) {
        heldTokenBytes_ += tokenBytes(token);
        known_.emplace(index, std::move(token));
        --inFlight_;
    }

    size_t youngQueries(Deadline now) const {
        size_t young = 0;
        for (const auto& [key, queries] : queries_) {
            for (const auto& [id, query] : queries.byId) {
                young += query.slowAt > now ? 1 : 0;
            }
        }
        return young;
    }

    // Sends what is queued, waits for the next answers or the earliest deadline, and takes
    // them in. 0, or the status of a failed exchange with the manager.
    int32_t step() {
        Connection& manager = proxy_.connection();
        if (managerClosed_ && (!lookups_.empty() || nextToStart_ < names_.size())) {
            return -ECONNRESET;
        }
        if (int32_t status = manager.send(); status != 0) {
            return status;
        }
        // A manager that hung up after its last answer is not waited on any more.
        std::vector<pollfd> polled{{managerClosed_ ? -1 : manager.fd(), pollEvents(manager), 0}};
        std::vector<ChannelQueries*> channels;
        furthestFill_ = furthestFill();
        Deadline earliest = outOfTimeAt_;
        if (!lookups_.empty()) {
            earliest = std::min(earliest, lookups_.front().deadline);
        }
        for (auto& [key, queries] : queries_) {
            Connection& connection = queries.channel->connection();
            if (int32_t status = connection.send(); status != 0) {
                failChannel(queries, status);
                // What it settled is reported first: it may be all the listing waits for.
                earliest = Deadline::min();
                continue;
            }
            // A host not read from now is not polled for input either, which would not wait.
            short events = mayRead(queries)
                               ? pollEvents(connection)
                               : static_cast<short>(connection.hasPendingOutput() ? POLLOUT : 0);
            polled.push_back({events != 0 ? connection.fd() : -1, events, 0});
            channels.push_back(&queries);
            Deadline now = Clock::now();
            if (!queries.byId.empty()) {
                earliest = std::min(earliest, queries.outOfTime);
            }
            for (const auto& [id, query] : queries.byId) {
                // A query turning slow frees a slot, which may let the next lookup start.
                earliest = std::min(earliest, query.slowAt > now ? query.slowAt : query.deadline);
            }
        }
        int timeoutMs = kWaitForever;
        if (earliest != Deadline::max()) {
            Deadline now = Clock::now();
            auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(earliest, now) - now);
            timeoutMs = static_cast<int>(std::min<int64_t>(wait.count(), INT_MAX));
        }
        if (::poll(polled.data(), polled.size(), timeoutMs) < 0 && errno != EINTR) {
            return -errno;
        }
        for (size_t i = 0; i < channels.size(); ++i) {
            if (polled[i + 1].revents != 0 && mayRead(*channels[i])) {
                takeReplies(*channels[i]);
            }
        }
        eraseSettledChannels();
        if (polled[0].revents != 0) {
            if (int32_t status = takeLookupAnswers(); status != 0) {
                return status;
            }
        }
        return expire();
    }

    size_t tokenBytesHeld() const {
        size_t held = heldTokenBytes_;
        for (const auto& [key, queries] : queries_) {
            held += queries.channel->connection().bufferedInputBytes();
        }
        return held;
    }

    bool owesNext(const ChannelQueries& queries) const {
        return std::any_of(queries.byId.begin(), queries.byId.end(),
                           [&](const auto& entry) { return entry.second.index == nextToReport_; });
    }

    // At the bound, large replies half read could fill it between them with none whole, so
    // only the one furthest along goes on, besides the host owing the next token.
    bool mayRead(const ChannelQueries& queries) const {
        return owesNext(queries) || &queries == furthestFill_ || tokenBytesHeld() < kMaxTokenBytes;
    }

    const ChannelQueries* furthestFill() const {
        const ChannelQueries* furthest = nullptr;
        size_t most = 0;
        for (const auto& [key, queries] : queries_) {
            const Connection& connection = queries.channel->connection();
            if (connection.fillingLargeMessage() && connection.bufferedInputBytes() > most) {
                most = connection.bufferedInputBytes();
                furthest = &queries;
            }
        }
        return furthest;
    }

    static short pollEvents(const Connection& connection) {
        return static_cast<short>(POLLIN | (connection.hasPendingOutput() ? POLLOUT : 0));
    }

    int32_t takeLookupAnswers() {
        Connection& manager = proxy_.connection();
        int32_t received = manager.receive();
        Message answer;
        int32_t taken;
        while ((taken = manager.takeMessage(&answer)) == 1) {
            if (answer.type != wire::kLookupReply || lookups_.empty()) {
                return -EBADMSG;
            }
            PendingLookup lookup = lookups_.front();
            lookups_.pop_front();
            --inFlight_;
            ServiceManagerProxy::Target target;
            int32_t status = proxy_.resolve(answer, lookup.fresh, &target);
            if (status == ServiceManagerProxy::kAskFresh && failedHosts_.contains(target.host)) {
                // A host that failed during this listing is not asked again for each of its
                // names: that would cost a new connection per name.
                known_.emplace(lookup.index, String16());
            } else if (status == ServiceManagerProxy::kAskFresh) {
                startLookup(lookup.index, true);
            } else if (ServiceManagerProxy::isAnswerAboutName(status)) {
                known_.emplace(lookup.index, String16());
            } else if (status != 0) {
                return status;
            } else if (failedHosts_.contains(target.host)) {
                known_.emplace(lookup.index, String16());
            } else {
                startQuery(lookup.index, target);
            }
        }
        if (taken < 0) {
            return taken;
        }
        if (received != 0) {
            // A manager that hung up with lookups unanswered has failed them.
            if (!lookups_.empty()) {
                return received;
            }
            managerClosed_ = true;
        }
        return 0;
    }

    void startQuery(size_t index, const ServiceManagerProxy::Target& target) {
        ChannelQueries& queries = queries_[target.channel.get()];
        queries.host = target.host;
        queries.channel = target.channel;
        // A name asked again on a fresh connection is answered after later ones.
        auto later = std::upper_bound(
            queries.waiting.begin(), queries.waiting.end(), index,
            [](size_t wanted, const WaitingQuery& query) { return wanted < query.index; });
        queries.waiting.insert(later, {index, target.objectId});
        ++inFlight_;
        sendWaiting(queries);
    }

    // Held tokens stop further queries, except the one whose token is to be reported next:
    // without it nothing held could ever be reported. Being the lowest index not reported, it
    // can only be first in its host's line.
    void sendWaiting(ChannelQueries& queries) {
        bool wasIdle = queries.byId.empty();
        while (!queries.waiting.empty() && queries.byId.size() < kMaxQueriesPerHost &&
               (heldTokenBytes_ < kMaxHeldTokenBytes ||
                queries.waiting.front().index == nextToReport_)) {
            WaitingQuery query = queries.waiting.front();
            queries.waiting.pop_front();
            uint32_t id = queries.channel->startEmpty(query.objectId, kInterfaceQueryCode);
            queries.byId.emplace(
                id, PendingQuery{query.index, requestDeadline(), Clock::now() + kSlowQuery});
        }
        if (wasIdle && !queries.byId.empty()) {
            queries.outOfTime = Clock::now() + waitLeft(queries.host);
        }
    }

    void takeReplies(ChannelQueries& queries) {
        Connection& connection = queries.channel->connection();
        int32_t received = connection.receive();
        bool wasBusy = !queries.byId.empty();
        Message reply;
        int32_t taken;
        while ((taken = connection.takeMessage(&reply)) == 1) {
            if (reply.type != wire::kReply) {
                taken = -EBADMSG;
                break;
            }
            wire::ReplyArgs answered = wire::replyArgs(reply.args());
            auto query = queries.byId.find(answered.id);
            if (query == queries.byId.end()) {
                continue;  // the late answer to a query given up on before
            }
            String16 token;
            // Checked before the token is copied out, so that it never takes room twice.
            bool keep = query->second.index == nextToReport_ ||
                        tokenBytesHeld() + reply.payload.size() <= kMaxTokenBytes;
            if (answered.status == 0 && keep) {
                Parcel parcel;
                parcel.setData(std::move(reply.payload));
                token = parcel.readString16();
            }
            settle(query->second.index, std::move(token));
            queries.byId.erase(query);
        }
        if (wasBusy && queries.byId.empty()) {
            waitLeft(queries.host) =
                std::max(queries.outOfTime - Clock::now(), Clock::duration::zero());
        }
        int32_t failure = taken < 0 ? taken : received;
        if (failure != 0) {
            failChannel(queries, failure);
            return;
        }
        sendWaiting(queries);
    }

    // A host that is gone or broke the protocol answers none of its queries.
    void failChannel(ChannelQueries& queries, int32_t status) {
        queries.channel->fail(status);
        giveUpOn(queries);
    }

    Clock::duration& waitLeft(wire::HostKey host) {
        // Each answer coming just in time would otherwise let a single host hold a listing up for
        // a timeout per 32 names.
        return waitLeft_.try_emplace(host, hostWait_).first->second;
    }

    void giveUpOn(ChannelQueries& queries) {
        failedHosts_.insert(queries.host);
        // Half a large reply would stay in memory uncounted once its host leaves the listing.
        if (queries.channel->connection().fillingLargeMessage()) {
            queries.channel->fail(-ETIMEDOUT);
        }
        for (const auto& [id, query] : queries.byId) {
            settle(query.index, String16());
        }
        for (const WaitingQuery& query : queries.waiting) {
            settle(query.index, String16());
        }
        queries.byId.clear();
        queries.waiting.clear();
    }

    // A query past its deadline reads as no token, and so does every other name of its host:
    // a host that left one unanswered that long, or that used its wait up, is not
    // waited on again in this listing. The connection stays as it is, since other calls may
    // share it. A lookup past its deadline is the manager's failure, unless the listing ran
    // out of time first: then every name not known yet reads as no token.
    int32_t expire() {
        Deadline now = Clock::now();
        if (outOfTimeAt_ <= now) {
            giveUpOnEverything();
            return 0;
        }
        if (!lookups_.empty() && lookups_.front().deadline <= now) {
            return -ETIMEDOUT;
        }
        for (auto& [key, queries] : queries_) {
            bool expired =
                !queries.byId.empty() &&
                (queries.outOfTime <= now ||
                 std::any_of(queries.byId.begin(), queries.byId.end(),
                             [&](const auto& entry) { return entry.second.deadline <= now; }));
            if (expired) {
                giveUpOn(queries);
            }
        }
        eraseSettledChannels();
        return 0;
    }

    void giveUpOnEverything() {
        outOfTime_ = true;
        lookupsAbandoned_ = !lookups_.empty();
        inFlight_ -= lookups_.size();
        lookups_.clear();
        for (auto& [key, queries] : queries_) {
            giveUpOn(queries);
        }
        eraseSettledChannels();
    }

    void eraseSettledChannels() {
        std::erase_if(queries_, [](const auto& entry) {
            return entry.second.byId.empty() && entry.second.waiting.empty();
        });
    }

    ServiceManagerProxy& proxy_;
    const Vector<String16>& names_;
    const ServiceManager::TokenReport& report_;
    const Clock::duration hostWait_;
    std::deque<PendingLookup> lookups_;
    std::unordered_map<HostChannel*, ChannelQueries> queries_;
    // Hosts that went away, broke the protocol, left a query unanswered or used their wait up
    // in this listing.
    std::unordered_set<wire::HostKey> failedHosts_;
    // What is left of each host's wait. It runs down only while the host has queries
    // sent and unanswered, so that time the listing itself holds them back costs it nothing.
    std::unordered_map<wire::HostKey, Clock::duration> waitLeft_;
    // Tokens known before their turn to be reported.
    std::unordered_map<size_t, String16> known_;
    size_t nextToStart_ = 0;
    size_t nextToReport_ = 0;
    size_t inFlight_ = 0;
    size_t heldTokenBytes_ = 0;
    bool managerClosed_ = false;
    // When the listing's bound runs out; later for the time spent reporting.
    Deadline outOfTimeAt_;
    bool outOfTime_ = false;
    bool lookupsAbandoned_ = false;
    // The host whose large reply is furthest along, as this round found it.
    const ChannelQueries* furthestFill_ = nullptr;
};

}  // namespace

int32_t ServiceManagerProxy::fetchInterfaceTokens(const Vector<String16>& names, Deadline started,
                                                  const TokenReport& report) {
    if (int32_t status = ensureConnected(); status != 0) {
        return status;
    }
    TokenListing listing(*this, names, started, report);
    int32_t status = listing.run();
    if (status != 0 || listing.managerSpent()) {
        dropConnection();
    }
    return status;
}

}  // namespace corvane
