// The TCP relay against real loopback servers, with the gateway fed in-process, the test
// guest's TCP endpoint on the other side and a clock that moves only when told to.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "guest/dials.h"
#include "guest/process.h"
#include "guest/tcp_endpoint.h"
#include "guest/tcp_flags.h"
#include "netcore/packets.h"
#include "relay/tcp_relay.h"
#include "tcp_fixture.h"

namespace veskar::relaytest {
namespace {

using testguest::gatewayLink;
using testguest::guestAddress;
using testguest::tcpEndpoint;
using testguest::tcpToGuest;

using testguest::flagACK;
using testguest::flagFIN;
using testguest::flagPSH;
using testguest::flagRST;
using testguest::flagSYN;

// The stop-and-wait sender's one segment in flight, of a session that has that sender.
std::optional<relay::pendingTCP>& pendingOf(relay::tcpSession& s) {
    // The reference form of dynamic_cast throws std::bad_cast when the session has the windowed
    // sender, so a test that expects the wrong sender stops here. The result refers into the
    // session itself: tests both read it and plant a segment through it, and they do so inside
    // inspect(), which holds the gateway lock for as long as the reference is used.
    return dynamic_cast<relay::stopAndWaitSender&>(*s.sender).pending;
}

// The length comes from the string_view, so the closing zero of a literal is left out: text("abc")
// is 3 bytes, which the sequence number arithmetic of the tests counts on.
byteVector text(std::string_view s) {
    return byteVector(s.begin(), s.end());
}

// Sessions here have the stop-and-wait sender unless a derived class passes other options. Private
// destinations are allowed because the test servers listen on loopback, which a gateway without
// that permission refuses, as PrivateDestinationIsRefusedSilently shows.
class tcpRelayTest : public tcpFixture {
  protected:
    explicit tcpRelayTest(relay::tcpOptions tcp = {}) : tcpFixture(tcp, true) {}

    // Counts under the gateway lock, since dials that end and host readers change the table from
    // other threads. Sessions still dialing and sessions already finished are in the count, which
    // is why it can be compared with tcpSessionLimit.
    std::size_t sessions() {
        std::lock_guard lock(link.gw->link().mutex());
        return link.tcp->sessions.size();
    }
    // Runs f on the session under the gateway lock.
    template <class F>
    auto inspect(const tcpEndpoint& ep, F f) {
        // session() takes the same mutex, so the lookup has to come before the lock below. Between
        // the two the session may leave the table, but the shared pointer keeps the object alive
        // for f. The session must exist when this is called, as the pointer is not checked, and f
        // must not call session(), sessions() or inspect(), which would lock the mutex again.
        auto s = session(ep);
        std::lock_guard lock(link.gw->link().mutex());
        // The plain auto return type copies the result out, so a caller does not keep a reference
        // into the session once the lock is released.
        return f(*s);
    }
    // Counts the frames of this connection without taking them, so a later next() still gets them.
    // The tests mostly compare it with 0, to show that the gateway stayed silent or sent one
    // segment and no more.
    std::size_t waitingFrames(const tcpEndpoint& ep) {
        return link.count([&](byteView f) { return ep.ours(f); });
    }
    // SYN and SYN|ACK only: the guest has not yet answered the handshake.
    std::optional<tcpToGuest> halfOpen(tcpEndpoint& ep) {
        // The SYN takes one sequence number on either side. send() has already moved sndNext past
        // the guest's own, and the gateway's is stepped over by setting rcvNext to its number plus
        // 1. With sndUna caught up as well, a plain ep.ack() from the caller is all that completes
        // the handshake. On a time-out the result is empty and rcvNext and sndUna stay as they
        // were.
        ep.send(flagSYN);
        auto synAck = ep.next(patience);
        if (synAck) {
            ep.rcvNext = synAck->seq + 1;
            ep.sndUna = ep.sndNext;
        }
        return synAck;
    }
    std::size_t queuedBytes(const tcpEndpoint& ep) {
        // Adds up the chunks still in the queue; a segment the sender has taken out is not in the
        // sum. Callers use it before the handshake is answered, when no data may leave yet, so the
        // sum reaches what the host wrote as soon as the reader has taken it all.
        return inspect(ep, [](relay::tcpSession& s) {
            std::size_t total = 0;
            for (const auto& chunk : s.queue) {
                total += chunk.size();
            }
            return total;
        });
    }
};

// Follows one session through its three stages: dialing, connected with the SYN|ACK pending, and
// ready once the guest has answered. The flags connected and ready are separate because data from
// the host may arrive in the middle stage and has to wait.
TEST_F(tcpRelayTest, HandshakeAnswersOnlyOnceTheDialSucceeded) {
    tcpEndpoint ep = endpoint(40000);
    ep.send(flagSYN);
    auto synAck = ep.next(patience);
    ASSERT_TRUE(synAck);
    auto conn = server.accept();
    ASSERT_TRUE(conn);

    EXPECT_EQ(synAck->flags, flagSYN | flagACK);
    EXPECT_EQ(synAck->ack, ep.sndNext) << "acknowledges the guest's initial number plus 1";
    EXPECT_EQ(synAck->window, 8192);
    // Twenty bytes are the five words of a TCP header without options. The windowed sessions
    // further down answer with 24, the four more being their maximum segment size option.
    EXPECT_EQ(synAck->headerLength, 20u) << "no options, not even a maximum segment size";
    EXPECT_TRUE(synAck->data.empty());
    EXPECT_EQ(synAck->ip.src, loopback);
    EXPECT_EQ(synAck->ip.dst, guestAddress);
    EXPECT_EQ(synAck->ip.ttl, 64);
    // In the IPv4 header this word holds the flags and the fragment offset: 0x4000 is the
    // don't-fragment bit alone, with no more fragments to come and an offset of 0.
    EXPECT_EQ(synAck->ip.fragmentWord, 0x4000);
    EXPECT_TRUE(synAck->ip.headerChecksumOk);
    EXPECT_TRUE(synAck->ip.transportChecksumOk);
    inspect(ep, [&](relay::tcpSession& s) {
        // The dial has succeeded but the guest has not answered, so the SYN|ACK is the segment in
        // flight. Its end is its own number plus 1, as a SYN counts like one byte of data, and the
        // stored bytes equal those sent, which is what lets a resend repeat them exactly.
        EXPECT_TRUE(s.connected);
        EXPECT_FALSE(s.ready);
        ASSERT_TRUE(pendingOf(s));
        EXPECT_EQ(pendingOf(s)->end, synAck->seq + 1);
        EXPECT_EQ(pendingOf(s)->segment, synAck->ip.transport);
    });

    // The guest's ACK of the gateway's initial number plus 1 completes it.
    ep.rcvNext = synAck->seq + 1;
    ep.sndUna = ep.sndNext;
    ep.ack();
    inspect(ep, [](relay::tcpSession& s) {
        EXPECT_TRUE(s.ready);
        EXPECT_FALSE(pendingOf(s));
    });

    // A repeated SYN is now just a segment of the session: no second SYN|ACK, no change.
    ep.sendRaw(ep.sndNext - 1, 0, flagSYN);
    // The in-process gateway handles a segment before sendRaw() returns, so an answer would be
    // waiting by now and no delay is needed to show that there is none. The recv check below shows
    // that the old SYN's sequence number was not counted a second time.
    EXPECT_EQ(waitingFrames(ep), 0u);
    EXPECT_EQ(inspect(ep, [](relay::tcpSession& s) { return s.recv; }), ep.sndNext);
    EXPECT_EQ(sessions(), 1u);
}

// The relay takes a segment only when it starts exactly at the next expected number; it neither
// stores what lies beyond a gap nor trims what overlaps. Each segment with data still draws one
// bare ACK, which repeats the expected number when the segment was not taken, so the guest knows
// where to resume.
TEST_F(tcpRelayTest, GuestDataIsWrittenOnceAndInOrder) {
    tcpEndpoint ep = endpoint(40001);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    const std::uint32_t base = ep.sndNext;
    struct dataCase {
        const char* what;
        std::uint32_t offset;
        const char* data;
        std::uint32_t acked;  // relative to base
    };
    // The order of the cases matters. After "abc" the expected offset is 3. "ghi" at 6 leaves a
    // gap, and "bcdef" at 1 starts too low although its last three bytes are new, so both are
    // answered with 3. "def" at 3 then brings the acknowledgement to 6 and not to 9, which shows
    // that "ghi" was dropped and not kept for later.
    const dataCase cases[] = {
        {"in order", 0, "abc", 3},  {"repeat", 0, "abc", 3},   {"gap", 6, "ghi", 3},
        {"overlap", 1, "bcdef", 3}, {"in order", 3, "def", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // sendRaw() uses the numbers it is given and leaves ep.sndNext alone, so a case can send
        // at whatever offset from base it likes without disturbing the next one.
        ep.sendRaw(base + c.offset, ep.rcvNext, flagACK | flagPSH, text(c.data));
        auto answer = ep.next(patience);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->flags, flagACK);
        EXPECT_TRUE(answer->data.empty());
        EXPECT_EQ(answer->seq, ep.rcvNext) << "a bare ACK takes no sequence space";
        EXPECT_EQ(answer->ack, base + c.acked);
        EXPECT_EQ(waitingFrames(ep), 0u) << "one ACK per segment";
    }
    // The cases above went out through sendRaw(), so sndNext is still at base. It has to be moved
    // past the six accepted bytes by hand, or the FIN that finish() sends would carry an old
    // number.
    ep.sndNext = base + 6;
    ASSERT_TRUE(ep.finish(patience));
    const streamEnd got = readToEnd(*conn);
    EXPECT_EQ(got.bytes, text("abcdef"));
    EXPECT_TRUE(got.ended);
}

// Checks that the guest's FIN ends one direction only: the destination reads the end of the
// stream, while what it writes afterwards still reaches the guest, followed by a FIN for its own
// end.
TEST_F(tcpRelayTest, GuestFinHalfClosesTheHostConnection) {
    struct finCase {
        const char* what;
        std::uint32_t seqOffset;  // of the FIN segment, relative to the next expected number
        const char* data;
        std::vector<std::uint32_t> acks;  // relative to the next expected number
        const char* hostReads;
    };
    // In the first case data and FIN share a segment and draw two ACKs: 3 for the bytes of "xyz",
    // then 4, since the FIN takes a sequence number too. In the second the FIN lies 5 past the
    // expected number, so the acknowledgement stays at 0, yet the destination still reads an empty
    // stream that ended.
    const finCase cases[] = {
        {"data and FIN in order", 0, "xyz", {3, 4}, "xyz"},
        {"FIN out of order", 5, "", {0}, ""},
    };
    // Each case takes a new port, and with it a new session key, because the session of the case
    // before is still in the table.
    std::uint16_t port = 40010;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcpEndpoint ep = endpoint(port++);
        auto conn = openSession(ep);
        ASSERT_TRUE(conn);
        const std::uint32_t base = ep.sndNext;
        ep.sendRaw(base + c.seqOffset, ep.rcvNext, flagFIN | flagACK | flagPSH, text(c.data));
        for (std::uint32_t expected : c.acks) {
            auto answer = ep.next(patience);
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->flags, flagACK);
            EXPECT_EQ(answer->ack, base + expected);
        }
        EXPECT_EQ(waitingFrames(ep), 0u);
        const streamEnd got = readToEnd(*conn);
        EXPECT_EQ(got.bytes, text(c.hostReads));
        EXPECT_TRUE(got.ended) << "the destination sees end of stream";

        // The other direction stays open, and the host's end becomes the guest's FIN.
        ep.sndNext = base + c.acks.back();
        // write() and shutdownWrite() return an error that tests as false when there is none,
        // hence the assertions for false on success.
        ASSERT_FALSE(conn->write(text("back")));
        ASSERT_FALSE(conn->shutdownWrite());
        ASSERT_TRUE(ep.readToEnd(patience));
        EXPECT_EQ(ep.received, text("back"));
        // The port has been moved on once per case, so its distance from 40010 is the number of
        // sessions opened so far: 1 after the first case and 2 after the second.
        EXPECT_EQ(sessions(), static_cast<std::size_t>(port - 40010))
            << "a finished session stays filed";
    }
}

// Checks the cut twice: first in the queue, which holds still while the handshake is unanswered,
// and then on the wire, where stop-and-wait sends the next chunk only after the last one has been
// acknowledged.
TEST_F(tcpRelayTest, HostDataIsCutIntoChunksOf1350) {
    struct chunkCase {
        std::size_t written;
        std::vector<std::size_t> chunks;
    };
    // The middle case spills a single byte into a second chunk. The last one is six full chunks, 6
    // x 1350 = 8100 bytes, and the 92 left over; a short chunk goes out as it is and is not held
    // back to be filled.
    const chunkCase cases[] = {
        {1350, {1350}},
        {1351, {1350, 1}},
        {8192, {1350, 1350, 1350, 1350, 1350, 1350, 92}},
    };
    std::uint16_t port = 40020;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        tcpEndpoint ep = endpoint(port++);
        ASSERT_TRUE(halfOpen(ep));
        auto conn = server.accept();
        ASSERT_TRUE(conn);
        // Until the guest answers the handshake the chunks wait in the queue.
        const byteVector data = pattern(c.written, static_cast<std::uint32_t>(c.written));
        ASSERT_FALSE(conn->write(data));
        // The host connection is read on another thread, so the test has to wait until the reader
        // has queued everything before it looks at the chunk sizes.
        ASSERT_TRUE(eventually([&] { return queuedBytes(ep) == c.written; }));
        std::vector<std::size_t> sizes;
        inspect(ep, [&](relay::tcpSession& s) {
            for (const auto& chunk : s.queue) {
                sizes.push_back(chunk.size());
            }
        });
        EXPECT_EQ(sizes, c.chunks);

        // This answers the SYN|ACK and so lets the first chunk go. The chunks that follow are
        // released by ep.handle() in the loop, which acknowledges what it takes; the check for one
        // segment in flight therefore has to come before that call.
        ep.ack();
        std::uint32_t expectedSeq = ep.rcvNext;
        for (std::size_t size : c.chunks) {
            auto segment = ep.next(patience);
            ASSERT_TRUE(segment);
            EXPECT_EQ(segment->flags, flagPSH | flagACK);
            EXPECT_EQ(segment->seq, expectedSeq);
            EXPECT_EQ(segment->data.size(), size);
            EXPECT_TRUE(segment->ip.transportChecksumOk);
            EXPECT_EQ(waitingFrames(ep), 0u) << "one segment in flight";
            expectedSeq += static_cast<std::uint32_t>(size);
            ep.handle(*segment);
        }
        EXPECT_EQ(ep.received, data);
    }
}

// The host's end is kept as a flag beside the queue and turned into a FIN when the queue has run
// empty, so it can neither overtake data nor be lost while the handshake is still open.
TEST_F(tcpRelayTest, HostEndOfStreamFollowsTheQueuedDataOnce) {
    tcpEndpoint ep = endpoint(40030);
    ASSERT_TRUE(halfOpen(ep));
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    const byteVector data = pattern(3000);
    ASSERT_FALSE(conn->write(data));
    ASSERT_FALSE(conn->shutdownWrite());
    // Both conditions are needed, because the reader learns of the end separately from the data:
    // with the bytes alone queued, hostDone could still be false.
    ASSERT_TRUE(eventually([&] {
        return queuedBytes(ep) == data.size() &&
               inspect(ep, [](relay::tcpSession& s) { return s.hostDone; });
    }));
    EXPECT_EQ(waitingFrames(ep), 0u) << "nothing before the handshake is answered";

    ep.ack();
    // 3000 bytes make chunks of 1350, 1350 and 300, hence three data segments and then the FIN.
    // handle() sets finReceived when it takes the FIN, which ends the loop.
    std::vector<std::uint8_t> flags;
    while (!ep.finReceived) {
        auto segment = ep.next(patience);
        ASSERT_TRUE(segment);
        flags.push_back(segment->flags);
        ep.handle(*segment);
    }
    EXPECT_EQ(flags, (std::vector<std::uint8_t>{flagPSH | flagACK, flagPSH | flagACK,
                                                flagPSH | flagACK, flagFIN | flagACK}));
    EXPECT_EQ(ep.received, data);
    // Later segments from the guest flush again, but the FIN is not sent twice.
    ep.ack();
    ep.sendRaw(ep.sndNext, ep.rcvNext, flagACK | flagPSH, text("more"));
    auto answer = ep.next(patience);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->flags, flagACK);
    EXPECT_EQ(waitingFrames(ep), 0u);
    // hostDone is true while the end of the stream waits its turn and false again once the FIN has
    // gone out, so the segments above that made the sender look for work found none. The FIN was
    // acknowledged by handle(), so no segment is pending either.
    inspect(ep, [](relay::tcpSession& s) {
        EXPECT_FALSE(s.hostDone);
        EXPECT_FALSE(pendingOf(s));
    });
}

// A destination that writes faster than the guest acknowledges must be held back by the relay not
// reading, which fills the socket buffers and blocks the destination. The test shows that the
// queue stays within its limit, that the session survives and that no byte is missing.
TEST_F(tcpRelayTest, FloodingDestinationIsSlowedNotDropped) {
    tcpEndpoint ep = endpoint(40040);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    // With this off, handle() takes a segment without acknowledging it. The test sends the
    // acknowledgement itself after it has looked at the queue, so the measurement is made before
    // the next chunk is let go.
    ep.autoAck = false;
    const byteVector data = pattern(2 * 1024 * 1024, 99);
    // The write needs a thread of its own: 2 MiB are more than the relay will hold, so the call
    // blocks until the main thread has taken and acknowledged most of the data. The deadline is in
    // real time, not on the test's clock.
    std::thread writer([&] {
        conn->setWriteDeadline(platform::now() + 120s);
        EXPECT_FALSE(conn->write(data));
        EXPECT_FALSE(conn->shutdownWrite());
    });

    // The reader stops once the queue cannot take another whole read.
    const auto stopped = [&] {
        // The reader waits until the queue has room for a whole read's worth of chunks. It is
        // therefore known to be stopped once fewer than tcpChunksPerRead places are free, even if
        // the queue is not completely full.
        return inspect(ep, [](relay::tcpSession& s) { return s.queue.size(); }) >
               relay::tcpQueueLimit - relay::tcpChunksPerRead;
    };
    EXPECT_TRUE(eventually(stopped));

    std::size_t mostQueued = 0;
    while (!ep.finReceived) {
        auto segment = ep.next(patience);
        ASSERT_TRUE(segment) << "after " << ep.received.size() << " bytes";
        ep.handle(*segment);
        auto s = session(ep);
        // Checked before inspect(), which needs a session that exists.
        ASSERT_TRUE(s) << "the session was dropped";
        mostQueued =
            std::max(mostQueued, inspect(ep, [](relay::tcpSession& t) { return t.queue.size(); }));
        ep.ack();
    }
    writer.join();
    EXPECT_LE(mostQueued, relay::tcpQueueLimit);
    EXPECT_EQ(ep.received.size(), data.size());
    EXPECT_TRUE(ep.received == data);
}

// The stop-and-wait sender keeps its time-out at one second for every resend, with no back-off,
// and gives up when the segment falls due a sixth time. The windowed sender, tested further down,
// doubles its time-out instead.
TEST_F(tcpRelayTest, UnacknowledgedSegmentIsResentIdenticallyFiveTimes) {
    tcpEndpoint ep = endpoint(40050);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->write(text("hello guest")));
    auto first = ep.next(patience);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->data, text("hello guest"));
    // Data from the guest that does not acknowledge the chunk moves recv on; the resends
    // keep the acknowledgement number they were built with.
    ep.sendRaw(ep.sndNext, first->seq, flagACK | flagPSH, text("hi"));
    // Takes the bare ACK of "hi" out of the link, so that the counts and reads below see resent
    // segments and nothing else.
    ASSERT_TRUE(ep.next(patience));

    std::uint16_t lastID = first->ip.id;
    for (std::int64_t resend = 1; resend <= 5; ++resend) {
        SCOPED_TRACE(resend);
        // The comparison is strict: a segment is overdue when more than one second has passed. At
        // exactly 1 s the sweep does nothing, and one nanosecond later it resends. Each resend
        // starts the second anew, which is why the loop can repeat the same two steps.
        clock.advance(1s);
        link.gw->sweep();
        EXPECT_EQ(waitingFrames(ep), 0u) << "exactly 1 s is not yet overdue";
        clock.advance(1ns);
        link.gw->sweep();
        auto again = ep.next(patience);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->ip.transport, first->ip.transport) << "byte for byte";
        // The stored segment is the TCP part alone. It is wrapped in a new IP header for each
        // resend, with a new identification and a checksum to match.
        EXPECT_NE(again->ip.id, lastID);
        EXPECT_TRUE(again->ip.headerChecksumOk);
        lastID = again->ip.id;
        EXPECT_EQ(inspect(ep, [](relay::tcpSession& s) { return pendingOf(s)->retries; }), resend);
    }
    // By now a little over 6 s have passed on the test's clock, far below the idle limit of 120 s,
    // so it is the used-up resends that drop the session here.
    clock.advance(1s + 1ns);
    link.gw->sweep();
    EXPECT_EQ(waitingFrames(ep), 0u);
    EXPECT_EQ(session(ep), nullptr) << "dropped at the sixth time-out";
    const streamEnd host = readToEnd(*conn);
    EXPECT_EQ(host.bytes, text("hi"));
    EXPECT_TRUE(host.ended);
}

// Sets the two time limits against each other. The unacknowledged byte keeps a resend due at both
// sweeps, so the second one has to choose between resending and dropping.
TEST_F(tcpRelayTest, SessionIdleForMoreThan120SecondsIsDroppedWithoutResend) {
    tcpEndpoint ep = endpoint(40060);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->write(text("x")));
    ASSERT_TRUE(ep.next(patience));  // left unacknowledged

    // The idle limit is strict as well, so at 120 s the session stays and its pending segment is
    // resent, which restarts that segment's second. After another 1 s and 1 ns the guest has been
    // silent for over 121 s and the segment is overdue again. The session is dropped and nothing
    // is sent.
    clock.advance(120s);
    link.gw->sweep();
    ASSERT_NE(session(ep), nullptr) << "exactly 120 s is not yet idle";
    ASSERT_TRUE(ep.next(patience)) << "but the pending segment was overdue";

    clock.advance(1s + 1ns);
    link.gw->sweep();
    EXPECT_EQ(session(ep), nullptr);
    EXPECT_EQ(waitingFrames(ep), 0u) << "idle wins over the overdue resend";
    EXPECT_TRUE(readToEnd(*conn).ended);
}

// A segment is acknowledged when ack minus end, taken as a signed 32-bit number, is not negative.
// A plain comparison would go wrong near the wrap, where a number from just before it looks larger
// than one from just after it.
TEST_F(tcpRelayTest, AcknowledgementIsJudgedBySignedDifference) {
    tcpEndpoint ep = endpoint(40070);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    struct ackCase {
        std::uint32_t end;
        std::uint32_t ack;
        std::uint8_t flags;
        bool acknowledges;
    };
    // For an end of 5, an ack of 0x100 is 251 ahead and counts, while 0xFFFFFFFF gives -6 and 4
    // gives -1, so both are old. For 0x63 the same 0xFFFFFFFF is 100 behind. In the last case 1 -
    // 0x80000000 is 0x80000001, which is negative, so it does not count either.
    const ackCase cases[] = {
        {0x00000005, 0x00000005, flagACK, true},  {0x00000005, 0x00000100, flagACK, true},
        {0x00000005, 0xFFFFFFFF, flagACK, false}, {0x00000005, 0x00000004, flagACK, false},
        {0x00000005, 0x00000005, 0, true},  // the field counts even without the flag
        {0x00000063, 0xFFFFFFFF, flagACK, false}, {0x80000000, 0x00000001, flagACK, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.end << " " << c.ack);
        inspect(ep, [&](relay::tcpSession& s) {
            // A pending segment with the wanted end is planted directly, without bytes, because no
            // sweep runs here that would send it. It also replaces one that the case before left
            // unacknowledged.
            pendingOf(s) = relay::pendingTCP{c.end, byteVector{}, clock.function()(), 0};
        });
        ep.sendRaw(ep.sndNext, c.ack, c.flags);
        EXPECT_EQ(inspect(ep, [](relay::tcpSession& s) { return !pendingOf(s); }), c.acknowledges);
    }
}

// Places the session one number before the wrap. The first data byte takes 0xFFFFFFFF and the
// other 99 run from 0 on, so the segment ends at 0xFFFFFFFF + 100 = 0x63 modulo 2^32.
TEST_F(tcpRelayTest, SequenceNumbersWrapAround) {
    tcpEndpoint ep = endpoint(40071);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    // The gateway's next number and the number the guest expects have to be moved together, and
    // while nothing is in flight, or the two sides would disagree about the stream.
    inspect(ep, [](relay::tcpSession& s) { s.seq = 0xFFFFFFFF; });
    ep.rcvNext = 0xFFFFFFFF;
    ASSERT_FALSE(conn->write(pattern(100)));
    auto chunk = ep.next(patience);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->seq, 0xFFFFFFFFu);
    EXPECT_EQ(chunk->data.size(), 100u);
    EXPECT_EQ(inspect(ep, [](relay::tcpSession& s) { return pendingOf(s)->end; }), 0x63u);
    ep.handle(*chunk);  // acknowledges 0x00000063
    EXPECT_EQ(ep.rcvNext, 0x63u);
    EXPECT_TRUE(inspect(ep, [](relay::tcpSession& s) { return !pendingOf(s); }));
}

// A segment whose header cannot be right must be dropped before its flags are looked at. Each bad
// segment here carries an RST, so a flag read too early would show up as a session that is gone.
TEST_F(tcpRelayTest, MalformedSegmentsAndResets) {
    tcpEndpoint ep = endpoint(40080);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    const byteVector reset = testguest::guestTCPSegment(
        guestAddress, loopback, ep.localPort, server.port, ep.sndNext, ep.rcvNext, flagRST);
    // Each of these would reset the session, were it well formed.
    struct badCase {
        const char* what;
        byteVector segment;
    };
    byteVector dataOffset4 = reset;
    // The upper four bits of this byte give the header length in 32-bit words. Four words are 16
    // bytes, less than the 20 of the fixed header, while the six set below are 24 bytes, more than
    // the whole 20-byte segment.
    dataOffset4[netcore::offTCPDataOffset] = 0x40;  // 4 words
    byteVector pastTheEnd = reset;
    pastTheEnd[netcore::offTCPDataOffset] = 0x60;  // 6 words
    const badCase cases[] = {
        {"19 bytes", byteView(reset).sub(0, 19).copy()},
        {"data offset 4 words", dataOffset4},
        {"data offset past the end", pastTheEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        link.transmit(
            testguest::guestIPv4Frame(guestAddress, loopback, netcore::protoTCP, c.segment));
        EXPECT_NE(session(ep), nullptr);
    }

    // Without a session: an RST, or a segment without SYN, is ignored and never answered.
    tcpEndpoint stranger = endpoint(40081);
    stranger.sendRaw(1, 1, flagRST);
    stranger.sendRaw(1, 1, flagACK | flagPSH, text("?"));
    // The one session is that of ep: neither of the stranger's segments created an entry, because
    // only a SYN may do so.
    EXPECT_EQ(sessions(), 1u);
    EXPECT_EQ(waitingFrames(stranger), 0u);

    // RST|SYN for the session drops it at once and closes the host connection, silently.
    ep.sendRaw(ep.sndNext, 0, flagRST | flagSYN);
    // An RST is acted on while it is handled, so the table is empty as soon as sendRaw() returns.
    // The SYN in the same segment does not open a new session under the key.
    EXPECT_EQ(sessions(), 0u);
    EXPECT_TRUE(readToEnd(*conn).ended);
    ep.sendRaw(ep.sndNext, ep.rcvNext, flagACK | flagPSH, text("late"));
    EXPECT_EQ(waitingFrames(ep), 0u);
}

// The relay writes the guest's data to the host connection before it acknowledges it. A
// destination that stops reading therefore shows up as a missing ACK, and the session is dropped
// rather than left with data the guest has sent but the host never took.
TEST_F(tcpRelayTest, HostWriteThatCannotCompleteDropsTheSession) {
    tcpEndpoint ep = endpoint(40085);
    auto conn = openSession(ep);  // the destination never reads
    ASSERT_TRUE(conn);
    // The guest sends in order until the host connection's buffers are full; the write that
    // then waits out its deadline drops the session, and that segment gets no ACK.
    const byteVector segment = pattern(testguest::guestSegmentSize);
    // An upper bound for the loop, far above what socket buffers are expected to hold; the loop
    // normally ends through the break below.
    constexpr std::size_t enough = 256 * 1024 * 1024;
    for (std::size_t sent = 0; sent < enough; sent += segment.size()) {
        ep.sendRaw(ep.sndNext, ep.rcvNext, flagACK | flagPSH, segment);
        // No waiting is needed here, because the write, with its deadline if need be, happens
        // inside sendRaw(). When that returns, the ACK is already there or is not coming.
        auto answer = ep.next(std::chrono::milliseconds(0));
        if (!answer) {
            break;
        }
        ep.sndNext += static_cast<std::uint32_t>(segment.size());
        ASSERT_EQ(answer->ack, ep.sndNext);
    }
    EXPECT_EQ(session(ep), nullptr);
    EXPECT_EQ(waitingFrames(ep), 0u);
    // Sets a limit in real time for the reads below. They first drain what the buffers took before
    // the relay closed the connection; the first read that fails then has to report the end of the
    // stream and not a deadline that ran out.
    conn->setReadDeadline(platform::now() + patience);
    std::vector<std::uint8_t> buffer(65536);
    platform::result<std::size_t> got;
    do {
        got = conn->read(buffer);
    } while (got);
    EXPECT_EQ(got.error().kind(), platform::errorKind::endOfStream)
        << "the host connection was closed";
}

#if !defined(_WIN32)
// The reset reaches the relay through its reader, on another thread, so the test has to wait for
// the session to go. Nothing is passed on to the guest, which learns of it by its segments going
// unanswered.
TEST_F(tcpRelayTest, DestinationResetDropsTheSessionSilently) {
    rawListener destination;
    tcpEndpoint ep(link, loopback, destination.port, 40086);
    ASSERT_TRUE(ep.open(patience));
    const int conn = destination.acceptOne();
    ASSERT_GE(conn, 0);
    destination.reset(conn);
    ASSERT_TRUE(eventually([&] { return session(ep) == nullptr; }));
    EXPECT_EQ(waitingFrames(ep), 0u) << "neither RST nor FIN";
    // The guest's segments for the connection go unanswered from now on.
    ep.sendRaw(ep.sndNext, ep.rcvNext, flagACK | flagPSH, text("anyone?"));
    EXPECT_EQ(waitingFrames(ep), 0u);
    EXPECT_EQ(sessions(), 0u);
}
#endif

// Nothing listens on the chosen port, so the dial fails and the session entry goes with it. The
// second round sends the same SYN again, with the same number as a guest's repeat would have, and
// shows that a failed dial leaves no trace under the key that would stop a new one.
TEST_F(tcpRelayTest, FailedDialLeavesTheSynUnanswered) {
    tcpEndpoint ep(link, loopback, testguest::freeTCPPort(), 40090);
    for (int attempt = 0; attempt < 2; ++attempt) {
        ep.sendRaw(ep.sndNext, 0, flagSYN);
        EXPECT_TRUE(eventually([&] { return sessions() == 0; }));
    }
    EXPECT_EQ(waitingFrames(ep), 0u);
}

// Fills the table with open sessions, so that none may give way, and checks that a further SYN is
// dropped before anything is dialed. A slot becomes free only when a session leaves the table.
TEST_F(tcpRelayTest, SixteenSessionsAtMost) {
    std::vector<tcpEndpoint> endpoints;
    std::vector<std::shared_ptr<platform::tcpStream>> conns;
    for (std::uint16_t i = 0; i < relay::tcpSessionLimit; ++i) {
        endpoints.push_back(endpoint(static_cast<std::uint16_t>(41000 + i)));
        conns.push_back(openSession(endpoints.back()));
        ASSERT_TRUE(conns.back());
    }
    tcpEndpoint extra = endpoint(41100);
    extra.send(flagSYN);
    EXPECT_EQ(sessions(), relay::tcpSessionLimit);
    EXPECT_EQ(waitingFrames(extra), 0u);
    EXPECT_EQ(server.waiting(), 0u) << "nothing was dialed for it";

    // Finished sessions count too, until they go; then there is room again.
    ASSERT_TRUE(endpoints[0].finish(patience));
    // The repeated SYN is refused again because the first session has ended in the guest's
    // direction only. Its host side is still open, and a half-closed session does not give way.
    extra.sendRaw(extra.sndNext - 1, 0, flagSYN);
    EXPECT_EQ(sessions(), relay::tcpSessionLimit);
    // The reset takes the second session out at once, so the next repeat of the SYN finds a free
    // slot, is dialed and gets its SYN|ACK.
    endpoints[1].sendRaw(endpoints[1].sndNext, 0, flagRST);
    extra.sendRaw(extra.sndNext - 1, 0, flagSYN);
    auto synAck = extra.next(patience);
    ASSERT_TRUE(synAck);
    EXPECT_EQ(synAck->flags, flagSYN | flagACK);
}

// What --verbose hears from the relays: each refused destination and each session that
// ends other than by its close, with the reason and, for the policy, what lifts it.
TEST(RelayNotices, RefusalsFailedDialsAndIdleDropsAreToldWithTheirReasons) {
    // The notice hook may be called from a dial's thread as well as from the test's own, so the
    // list has its own mutex. Both are declared before the gateways, whose hook refers to them.
    std::mutex mu;
    std::vector<std::pair<netcore::noticeKind, std::string>> heard;
    manualClock clock;
    main::gatewayHooks hooks;
    hooks.clock = clock.function();
    hooks.notice = [&](netcore::noticeKind kind, std::string_view text) {
        std::lock_guard lock(mu);
        heard.emplace_back(kind, text);
    };
    // Hands over what was heard so far and leaves the list empty, so that each stage of the test
    // compares its own notices only.
    auto take = [&] {
        std::lock_guard lock(mu);
        return std::exchange(heard, {});
    };
    using netcore::noticeKind;
    const std::string policy =
        " refused: not a public address (private, loopback, LAN or special purpose); "
        "--allow-private lifts this, for controlled testing only";
    {
        // A gateway of its own that does not allow private destinations. The refusal is decided
        // while the frame is handled, so both notices can be compared straight away, in the order
        // of the frames and without waiting.
        gatewayLink refusing(false, hooks);
        tcpEndpoint(refusing, ipv4Address{192, 168, 1, 1}, 80, 40500).send(flagSYN);
        refusing.transmit(
            testguest::guestUDP(testguest::guestIP, {10, 1, 2, 3}, 5000, 53, text("query")));
        const decltype(heard) expected = {
            {noticeKind::refusedDestination,
             "TCP connection 10.87.0.10:40500>192.168.1.1:80" + policy},
            {noticeKind::refusedDestination, "UDP datagram 10.87.0.10:5000>10.1.2.3:53" + policy},
        };
        EXPECT_EQ(take(), expected);
    }

    gatewayLink allowing(true, hooks);
    const std::uint16_t closedPort = testguest::freeTCPPort();
    tcpEndpoint(allowing, loopback, closedPort, 40501).send(flagSYN);
    // A failed dial is reported when the dial ends, on another thread, so unlike the refusals
    // above it has to be waited for.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mu);
        return !heard.empty();
    }));
    auto dial = take();
    ASSERT_EQ(dial.size(), 1u);
    EXPECT_EQ(dial[0].first, noticeKind::droppedSession);
    // Only the beginning is compared: what follows the last colon is the reason the host
    // connection failed, whose wording is not the same on every system.
    EXPECT_TRUE(dial[0].second.starts_with(
        "TCP session 10.87.0.10:40501>127.0.0.1:" + std::to_string(closedPort) +
        " dropped: the host could not be reached: "))
        << dial[0].second;

    tcpServer server;
    tcpEndpoint open(allowing, loopback, server.port, 40502);
    ASSERT_TRUE(open.open(patience));
    auto conn = server.accept();
    // One second past the idle limit, as the limit itself is not yet idle. The sweep drops the
    // session and gives the notice before it returns.
    clock.advance(relay::tcpIdleLimit + 1s);
    allowing.gw->sweep();
    const decltype(heard) idle = {
        {noticeKind::droppedSession,
         "TCP session 10.87.0.10:40502>127.0.0.1:" + std::to_string(server.port) +
             " dropped: nothing from the guest for 120 s"}};
    EXPECT_EQ(take(), idle);
}

// Sessions in each state the table can hold, for the rules of who gives way to a SYN.
enum class state { finished, open, guestClosed, hostClosed, dialing };

// Labels for the traces of failed cases. The switch has no default, so compilers that check enums
// can point out a state added without a name; the return after it is for values outside the enum.
const char* name(state s) {
    switch (s) {
        case state::finished:
            return "finished";
        case state::open:
            return "open";
        case state::guestClosed:
            return "half-closed by the guest";
        case state::hostClosed:
            return "half-closed by the host";
        case state::dialing:
            return "dialing";
    }
    return "?";
}

class tcpGiveWayTest : public tcpRelayTest {
  protected:
    // One session in the table together with both of its ends. The endpoint is held by pointer, so
    // it stays at its address while this struct is moved into a vector.
    struct filed {
        std::unique_ptr<tcpEndpoint> ep;
        std::shared_ptr<platform::tcpStream> conn;  // the destination's side; none while dialing
    };

    // Brings a new session on localPort into state s, one second of the clock after the last.
    filed make(state s, std::uint16_t localPort) {
        // Giving the sessions different times makes the order of age definite; with equal times,
        // which one is the oldest would be left open.
        clock.advance(1s);
        // The fixture's dial hook holds every dial to heldPort, so such a session stays dialing
        // until the test ends or resets it. The other states need a real connection and go to the
        // server.
        const std::uint16_t to = s == state::dialing ? heldPort : server.port;
        filed f{std::make_unique<tcpEndpoint>(link, loopback, to, localPort), nullptr};
        tcpEndpoint& ep = *f.ep;
        if (s == state::dialing) {
            ep.send(flagSYN);
            EXPECT_TRUE(session(ep));
            return f;
        }
        f.conn = openSession(ep);
        if (!f.conn) {
            return f;
        }
        // The two conditions overlap on purpose: a finished session goes through both, the guest's
        // FIN first and then the host's, while each half-closed state goes through one of them. An
        // open session goes through neither.
        if (s == state::finished || s == state::guestClosed) {
            EXPECT_TRUE(ep.finish(patience));
        }
        if (s == state::finished || s == state::hostClosed) {
            EXPECT_FALSE(f.conn->shutdownWrite());
            EXPECT_TRUE(ep.readToEnd(patience));
        }
        // Checks the setup against the relay's own rule, so that a case further down does not rest
        // on a session that never reached its state.
        EXPECT_EQ(inspect(ep, [](relay::tcpSession& x) { return relay::finishedTCP(x); }),
                  s == state::finished)
            << name(s);
        return f;
    }
    // Resets every session, so that the next case starts with an empty table.
    void clear(std::vector<filed>& all) {
        // An RST drops a session in whatever state it is, a dialing one included. For an endpoint
        // whose session has already gone it is simply ignored, so the whole list can be passed
        // here.
        for (auto& f : all) {
            f.ep->sendRaw(f.ep->sndNext, 0, flagRST);
        }
        EXPECT_EQ(sessions(), 0u);
    }
};

// When the table is full, a SYN may push out a finished session, the oldest first. Sessions that
// can still carry data are left alone even when they are older, and when there are no others the
// SYN is dropped.
TEST_F(tcpGiveWayTest, SeventeenthSynTakesTheOldestFinishedSessionOrNothing) {
    struct giveWayCase {
        const char* what;
        std::vector<state> states;  // oldest first
        int dropped;                // the index that gives way; -1: the SYN is refused
    };
    // Four each of the four live states make 16, enough to fill the table without one finished
    // session. The list after it has one open session and 15 finished ones.
    std::vector<state> mixed;
    for (state s : {state::open, state::guestClosed, state::hostClosed, state::dialing}) {
        mixed.insert(mixed.end(), 4, s);
    }
    std::vector<state> oneLiveFirst(1, state::open);
    oneLiveFirst.insert(oneLiveFirst.end(), 15, state::finished);
    // In the second case index 0 is the oldest session but is open, so index 1, the oldest of the
    // finished ones, has to go. Age alone would have picked index 0.
    const giveWayCase cases[] = {
        {"16 finished", std::vector<state>(16, state::finished), 0},
        {"1 open, the oldest, and 15 finished", oneLiveFirst, 1},
        {"16 live: open, half-closed either way, dialing", mixed, -1},
    };
    std::uint16_t port = 45000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.states.size(), relay::tcpSessionLimit);
        std::vector<filed> all;
        for (state s : c.states) {
            all.push_back(make(s, port++));
        }
        ASSERT_EQ(sessions(), relay::tcpSessionLimit);

        tcpEndpoint extra = endpoint(port++);
        extra.send(flagSYN);
        // The count is the same in every case: a refused SYN adds nothing, and an accepted one
        // takes the place it has just freed.
        EXPECT_EQ(sessions(), relay::tcpSessionLimit);
        if (c.dropped < 0) {
            EXPECT_EQ(waitingFrames(extra), 0u);
            EXPECT_EQ(server.waiting(), 0u) << "nothing was dialed for it";
            for (auto& f : all) {
                EXPECT_TRUE(session(*f.ep)) << "a live session stays";
            }
            clear(all);
            continue;
        }
        auto synAck = extra.next(patience);
        ASSERT_TRUE(synAck);
        EXPECT_EQ(synAck->flags, flagSYN | flagACK);
        // Takes the new connection from the server, so that the waiting() check of a later case
        // starts from zero.
        EXPECT_TRUE(server.accept());
        // Compares every session and not just the expected one, so that dropping a second session,
        // or the wrong one, is noticed as well.
        for (std::size_t i = 0; i < all.size(); ++i) {
            EXPECT_EQ(session(*all[i].ep) == nullptr, static_cast<int>(i) == c.dropped) << i;
        }
        EXPECT_EQ(waitingFrames(*all[c.dropped].ep), 0u) << "the guest hears nothing of it";
        // The extra session is not in the list that clear() resets, and clear() expects an empty
        // table, so this one has to be reset first.
        extra.sendRaw(extra.sndNext, 0, flagRST);
        clear(all);
    }
}

// A guest may use a port again soon after its last connection ended. If the old session is
// finished, a SYN on its key replaces it; if it can still carry data, the SYN counts as a segment
// of the old connection and changes nothing.
TEST_F(tcpGiveWayTest, SynOnTheKeyOfAFinishedSessionStartsANewOne) {
    struct reuseCase {
        state before;
        std::uint8_t flags;
        bool fresh;  // a new session with a new dial and SYN|ACK
    };
    // Of the two finished cases only the bare SYN opens something new. A SYN|ACK answers a
    // connection rather than starting one, so it leaves even a finished session in place.
    const reuseCase cases[] = {
        {state::finished, flagSYN, true},    {state::finished, flagSYN | flagACK, false},
        {state::open, flagSYN, false},       {state::guestClosed, flagSYN, false},
        {state::hostClosed, flagSYN, false}, {state::dialing, flagSYN, false},
    };
    std::uint16_t port = 46000;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.before)) + (c.flags & flagACK ? ", SYN|ACK" : ", SYN"));
        filed old = make(c.before, port);
        const auto before = session(*old.ep);
        ASSERT_TRUE(before);
        // Both numbers are noted before the second SYN arrives: recv to show that a live session
        // did not take it in, and seq to show that a fresh one does not carry on with the old
        // numbers.
        const std::uint32_t recv = inspect(*old.ep, [](relay::tcpSession& s) { return s.recv; });
        const std::uint32_t oldNext = inspect(*old.ep, [](relay::tcpSession& s) { return s.seq; });

        // A new connection from the same port: a stack that starts its numbers afresh.
        clock.advance(1s);
        // The destination port is part of the session key, so the new endpoint must go where
        // make() went, or it would have a different key and prove nothing.
        const std::uint16_t to = c.before == state::dialing ? heldPort : server.port;
        tcpEndpoint again(link, loopback, to, port++, 0x20000000);
        again.sendRaw(again.sndNext, c.flags & flagACK ? old.ep->rcvNext : 0, c.flags);
        if (!c.fresh) {
            EXPECT_EQ(session(again), before);
            EXPECT_EQ(inspect(again, [](relay::tcpSession& s) { return s.recv; }), recv);
            EXPECT_EQ(server.waiting(), 0u);
            // Counts SYNs on the whole link and not just for this endpoint: none may be waiting,
            // neither for the old connection nor for the new attempt.
            EXPECT_EQ(link.count([&](byteView f) {
                auto segment = testguest::parseTCPToGuest(f);
                return segment && (segment->flags & flagSYN);
            }),
                      0u);
            old.ep->sendRaw(old.ep->sndNext, 0, flagRST);
            continue;
        }
        // sendRaw() did not count the SYN, so its number is stepped over here. That is why the
        // SYN|ACK has to acknowledge 0x20000000 + 1.
        again.sndNext += 1;
        auto synAck = again.next(patience);
        ASSERT_TRUE(synAck);
        EXPECT_EQ(synAck->flags, flagSYN | flagACK);
        EXPECT_EQ(synAck->ack, 0x20000001u);
        EXPECT_NE(synAck->seq, oldNext) << "new numbers, not the old session's";
        auto conn = server.accept();
        ASSERT_TRUE(conn) << "a new dial";
        EXPECT_NE(session(again), before);
        again.rcvNext = synAck->seq + 1;
        again.sndUna = again.sndNext;
        again.ack();
        // Passing a few bytes through shows that the new session is wired to the new host
        // connection and not to the one left from before.
        ASSERT_TRUE(again.write(text("new"), patience));
        EXPECT_EQ(readExactly(*conn, 3), text("new"));
        again.sendRaw(again.sndNext, 0, flagRST);
    }
    EXPECT_EQ(sessions(), 0u);
}

// ---- The windowed sender, granted to clients that ask for it ----

class tcpWindowedTest : public tcpRelayTest {
  protected:
    // Setting the first option to true gives the sessions of this gateway the windowed sender,
    // which may have several segments in flight, in place of the stop-and-wait one.
    tcpWindowedTest() : tcpRelayTest(relay::tcpOptions{true}) {}

    // Runs f on the sender through inspect(), so the same rules hold: the session must exist, f
    // runs under the gateway lock and must not take it again, and the result is copied out.
    template <class F>
    auto sender(const tcpEndpoint& ep, F f) {
        return inspect(ep, [&](relay::tcpSession& s) {
            auto* windowed = dynamic_cast<relay::windowedSender*>(s.sender.get());
            EXPECT_TRUE(windowed) << "a granted session has the windowed sender";
            return f(*windowed);
        });
    }
    // A session whose SYN carried synOptions and whose guest advertises window, with the
    // host's data all queued before the guest answers the handshake; the answer lets the
    // first flight go. The SYN|ACK is returned in synAck. Unless coldStart is set, the
    // session's congestion window is wide open first, as after a long slow start, so that
    // only the guest's window bounds what is in flight.
    std::shared_ptr<platform::tcpStream> prepared(tcpEndpoint& ep, byteVector synOptions,
                                                  std::uint16_t window, const byteVector& data,
                                                  bool hostEnds = false,
                                                  tcpToGuest* synAck = nullptr) {
        // Both must be set before halfOpen(): the SYN carries the options, and the relay settles
        // the segment size of the session from them.
        ep.synOptions = std::move(synOptions);
        ep.window = window;
        auto answer = halfOpen(ep);
        if (!answer) {
            ADD_FAILURE() << "no SYN|ACK";
            return nullptr;
        }
        if (synAck) {
            *synAck = *answer;
        }
        auto conn = server.accept();
        // The steps run from left to right and stop at the first failure. write() and
        // shutdownWrite() give an error that tests true when something went wrong, so the branch
        // is entered on failure.
        if (!conn || conn->write(data) || (hostEnds && conn->shutdownWrite())) {
            ADD_FAILURE() << "the destination could not send";
            return nullptr;
        }
        // Waits until the reader has queued everything, and has seen the end if there is one. The
        // guest's answer then releases the whole first flight in one go, and its size does not
        // depend on how fast the reader was.
        EXPECT_TRUE(eventually([&] {
            return queuedBytes(ep) == data.size() &&
                   (!hostEnds || inspect(ep, [](relay::tcpSession& s) { return s.hostDone; }));
        }));
        // Done after the SYN|ACK and before the guest's answer, as that answer makes the sender
        // send. Later the first flight would already have been cut to the small initial window.
        if (!coldStart) {
            sender(ep, [](relay::windowedSender& w) {
                w.cwnd = relay::tcpFlightCap;
                w.ssthresh = relay::tcpFlightCap;
            });
        }
        ep.ack();
        return conn;
    }
    // Every segment waiting for the guest now (the in-process gateway sends synchronously).
    std::vector<tcpToGuest> burst(tcpEndpoint& ep) {
        // Takes the frames without handling them: nothing is acknowledged, and ep.rcvNext stays
        // where it was, so tests can keep it as the base for all later offsets.
        std::vector<tcpToGuest> out;
        while (auto segment = ep.next(0ms)) {
            out.push_back(std::move(*segment));
        }
        return out;
    }
    // Data offsets, relative to base, of a burst's segments.
    static std::vector<std::uint32_t> offsets(const std::vector<tcpToGuest>& segments,
                                              std::uint32_t base) {
        // The subtraction is unsigned and wraps with the sequence numbers, so an offset comes out
        // right even when base lies shortly before 2^32. Segments without data are listed too.
        std::vector<std::uint32_t> out;
        for (const auto& segment : segments) {
            out.push_back(segment.seq - base);
        }
        return out;
    }
    // Sends a bare ACK with whatever number and window the test wants, without looking at what the
    // endpoint has received. The window stays set on the endpoint and goes out with its later
    // segments too.
    void ackAt(tcpEndpoint& ep, std::uint32_t ack, std::uint16_t window) {
        ep.window = window;
        ep.sendRaw(ep.sndNext, ack, flagACK);
    }

    // Has to be set before prepared() is called, which reads it while the handshake is still open.
    bool coldStart = false;
};

// The size of the gateway's segments follows the guest's option but is kept between 536 and 1460.
// A missing or broken option counts like 536, so the guest cannot make the relay send tiny
// segments or ones too large for the link.
TEST_F(tcpWindowedTest, SynAckAnnouncesTheMssAndTheGuestsMssIsClamped) {
    struct mssCase {
        const char* what;
        byteVector synOptions;
        std::size_t segment;  // the data in the first segment of 3000 bytes
    };
    // 0x05B4 is 1460, but an option of length 0 cannot be stepped over, so it is not believed and
    // 536 applies. In the last case the parser has to pass two one-byte fillers and a two-byte
    // option of kind 4 before it finds kind 2, length 4, with 0x0400 = 1024.
    const mssCase cases[] = {
        {"no option", {}, 536},
        {"1460", testguest::mssOption(1460), 1460},
        {"1000", testguest::mssOption(1000), 1000},
        {"absurd: 9000", testguest::mssOption(9000), 1460},
        {"tiny: 100", testguest::mssOption(100), 536},
        {"zero", testguest::mssOption(0), 536},
        {"length 0", byteVector{2, 0, 0x05, 0xB4}, 536},
        {"behind NOPs and another option", byteVector{1, 1, 4, 2, 2, 4, 0x04, 0x00}, 1024},
    };
    std::uint16_t port = 47000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcpEndpoint ep = endpoint(port++);
        tcpToGuest synAck;
        const byteVector data = pattern(3000, port);
        auto conn = prepared(ep, c.synOptions, 65535, data, false, &synAck);
        ASSERT_TRUE(conn);
        EXPECT_EQ(synAck.flags, flagSYN | flagACK);
        EXPECT_EQ(synAck.headerLength, 24u);
        // The option sits right behind the 20 bytes of the fixed header and fills the fifth to
        // last word up to the announced 24 bytes.
        EXPECT_EQ(byteView(synAck.ip.transport).sub(20, 4).copy(), testguest::mssOption(1460));
        EXPECT_EQ(synAck.window, 65535);
        EXPECT_TRUE(synAck.ip.transportChecksumOk);
        const auto segments = burst(ep);
        // The whole flight is taken before any of it is acknowledged, so the sum below shows what
        // was in flight at one time. With 536 bytes to a segment, 3000 bytes are five full
        // segments and one of 320.
        ASSERT_FALSE(segments.empty());
        EXPECT_EQ(segments[0].data.size(), c.segment);
        std::size_t total = 0;
        for (const auto& segment : segments) {
            EXPECT_LE(segment.data.size(), c.segment);
            EXPECT_EQ(segment.window, 65535);
            EXPECT_EQ(segment.headerLength, 20u) << "options only in the SYN|ACK";
            total += segment.data.size();
            ep.handle(segment);
        }
        EXPECT_EQ(total, data.size()) << "a wide window takes all of it at once";
        EXPECT_EQ(ep.received, data);
        // The gateway's bare ACKs advertise the wide window too.
        ep.send(flagACK | flagPSH, text("x"));
        auto answer = ep.next(patience);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->window, 65535);
    }
}

// Checks the first flight against the guest's window, with the congestion window wide open. A
// flight is made of full segments; a shorter one goes out at the end of the data, or when nothing
// is in flight and the window is narrower than a segment.
TEST_F(tcpWindowedTest, InFlightIsBoundByTheWindowAndTheMss) {
    struct flightCase {
        const char* what;
        std::uint16_t mss;
        std::uint16_t window;
        std::size_t hostBytes;
        std::vector<std::size_t> sizes;  // of the first flight
    };
    // 65535 / 1460 gives 44 full segments, 64240 bytes, and the 1295 bytes of window left are not
    // used for a short one. 4000 / 536 gives 7 in the same way. 8192 bytes are 5 x 1460 = 7300 and
    // then 892, which goes because it is the end of the data. A window of 1000 lets 1000 bytes
    // out, since waiting for a full segment would never end.
    const flightCase cases[] = {
        {"the widest window: 44 full segments", 1460, 65535, 100000,
         std::vector<std::size_t>(44, 1460)},
        {"a window of 4000 at the default MSS", 536, 4000, 10000, std::vector<std::size_t>(7, 536)},
        {"one read: five full segments and the rest",
         1460,
         8192,
         8192,
         {1460, 1460, 1460, 1460, 1460, 892}},
        {"a window narrower than a segment: what fits", 1460, 1000, 5000, {1000}},
        {"a shut window: nothing", 1460, 0, 5000, {}},
    };
    std::uint16_t port = 47100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcpEndpoint ep = endpoint(port++);
        auto conn = prepared(ep, testguest::mssOption(c.mss), c.window, pattern(c.hostBytes));
        ASSERT_TRUE(conn);
        const auto segments = burst(ep);
        std::vector<std::size_t> sizes;
        std::uint32_t expected = ep.rcvNext;
        for (const auto& segment : segments) {
            // PSH on the last of the flight only, whether the window or the data ends it, so
            // that a guest coalescing segments takes the flight as one.
            EXPECT_EQ(segment.flags, &segment == &segments.back() ? flagPSH | flagACK : flagACK);
            EXPECT_EQ(segment.seq, expected) << "contiguous";
            EXPECT_TRUE(segment.ip.transportChecksumOk);
            expected += static_cast<std::uint32_t>(segment.data.size());
            sizes.push_back(segment.data.size());
        }
        EXPECT_EQ(sizes, c.sizes);
        ep.sendRaw(ep.sndNext, 0, flagRST);
    }
}

// Follows the window as it slides. What may be sent depends on the last valid acknowledgement and
// the window that came with it, and a segment stays in the flight until all of it has been
// acknowledged.
TEST_F(tcpWindowedTest, AcknowledgementsReleaseAndSlideTheWindow) {
    tcpEndpoint ep = endpoint(47200);
    auto conn = prepared(ep, testguest::mssOption(1000), 4000, pattern(12000));
    ASSERT_TRUE(conn);
    const std::uint32_t base = ep.rcvNext;
    ASSERT_EQ(offsets(burst(ep), base), (std::vector<std::uint32_t>{0, 1000, 2000, 3000}));
    struct step {
        const char* what;
        std::uint32_t ack;  // relative to base
        std::uint16_t window;
        std::vector<std::uint32_t> sent;  // offsets of the segments that follow
        std::size_t inFlight;
    };
    // An ack of 1500 covers half of the segment at 1000, so that one stays and 4000 bytes remain
    // in flight. An ack of 4000 leaves one segment and lets three go. At 5000 with a window of
    // 1000, the 3000 bytes in flight exceed the window: nothing is taken back and nothing is sent.
    // A window of 8000 then reaches to 13000, past the end of the data, so the last four segments
    // go.
    const step steps[] = {
        {"the first segment: the window slides by one", 1000, 4000, {4000}, 4000},
        {"half a segment: nothing released", 1500, 4000, {}, 4000},
        {"cumulative, over two and a half", 4000, 4000, {5000, 6000, 7000}, 4000},
        {"data never sent: ignored, window and all", 20000, 65535, {}, 4000},
        {"an old one: ignored", 1000, 65535, {}, 4000},
        {"the window shrinks below what is in flight", 5000, 1000, {}, 3000},
        {"the window opens", 5000, 8000, {8000, 9000, 10000, 11000}, 7000},
        {"everything", 12000, 8000, {}, 0},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        ackAt(ep, base + st.ack, st.window);
        EXPECT_EQ(offsets(burst(ep), base), st.sent);
        EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.inFlight; }), st.inFlight);
    }
    EXPECT_TRUE(sender(ep, [](relay::windowedSender& w) { return w.flight.empty(); }));
}

// The congestion window grows by the bytes acknowledged, two segments at most for one
// acknowledgement, until it reaches ssthresh. From there it grows by one segment once a whole
// window has been acknowledged.
TEST_F(tcpWindowedTest, SlowStartThenCongestionAvoidance) {
    coldStart = true;
    tcpEndpoint ep = endpoint(47250);
    auto conn = prepared(ep, testguest::mssOption(1000), 65535, pattern(60000));
    ASSERT_TRUE(conn);
    const std::uint32_t base = ep.rcvNext;
    EXPECT_EQ(offsets(burst(ep), base), (std::vector<std::uint32_t>{0, 1000, 2000, 3000}))
        << "the initial window: four segments of 1000 bytes";
    struct step {
        const char* what;
        std::optional<std::size_t> ssthresh;  // set before the acknowledgement
        std::uint32_t ack;
        std::uint32_t first;  // the first segment that follows, and how many do
        std::size_t sent;
        std::size_t cwnd;
    };
    // From 4000, an ack of 1000 bytes makes the window 5000; with 3000 still in flight two
    // segments fit. The third step acknowledges 7000 bytes but adds just 2000, giving 9000. With
    // the threshold at 9000, the next 5000 bytes are less than a window and add nothing; the 9000
    // after them bring the count past it, and the window becomes 10000.
    const step steps[] = {
        {"one segment: its place, and one more for the growth", {}, 1000, 4000, 2, 5000},
        {"two at once, as a delaying guest acknowledges: two more", {}, 3000, 6000, 4, 7000},
        {"a whole flight at once grows it by two segments, no more", {}, 10000, 10000, 9, 9000},
        {"at the threshold: avoidance, nothing grows before a window's worth", 9000, 14000, 19000,
         4, 9000},
        {"a window's worth acknowledged: one segment more", {}, 23000, 23000, 10, 10000},
    };
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        // Puts the threshold at the current window, so that the session goes over to congestion
        // avoidance from this acknowledgement on, without a loss having to be staged. Steps
        // without a value leave it alone.
        if (st.ssthresh) {
            sender(ep, [&](relay::windowedSender& w) { w.ssthresh = *st.ssthresh; });
        }
        ackAt(ep, base + st.ack, 65535);
        const auto sent = burst(ep);
        ASSERT_EQ(sent.size(), st.sent);
        EXPECT_EQ(sent.front().seq - base, st.first);
        EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.cwnd; }), st.cwnd);
    }
}

// Loss told by duplicate acknowledgements, repaired without a time-out: the oldest goes again
// at once, each partial acknowledgement sends the next hole, and the window halves.
TEST_F(tcpWindowedTest, FastRetransmitAndRecoveryRepairOneOrTwoLosses) {
    // One acknowledgement from the guest and what must follow it at once: the offsets sent and the
    // congestion window afterwards. A cwnd of 65536 is the wide-open value that prepared() set,
    // not yet touched.
    struct step {
        const char* what;
        std::uint32_t ack;
        std::uint16_t window;
        std::vector<std::uint32_t> sent;
        std::size_t cwnd;
    };
    // Limited transmit and early retransmit serve flights too small to draw three duplicates. In
    // the first, each of the first two duplicates lets a new segment out beyond the congestion
    // window, so that the guest has something more to answer. In the second, three segments are
    // out and there is no new data, so at most two duplicates can come and the second one already
    // counts as a loss.
    struct lossCase {
        const char* what;
        bool coldStart;
        std::uint16_t window;
        std::size_t hostBytes;
        std::vector<std::uint32_t> first;
        std::vector<step> steps;
    };
    // In the first case half of the 5000 bytes in flight is 2500, and three segments on top give
    // 5500; the fourth duplicate adds 1000. In the second, the partial ack of 2000 takes 2000 off
    // and gives 1000 back, 4500 in all, so one new segment fits behind the resent hole. In the
    // last, half of 3000 is raised to two segments, 2000, and 3000 on top give 5000.
    const lossCase cases[] = {
        {"one loss: the first segment",
         false,
         5000,
         10000,
         {0, 1000, 2000, 3000, 4000},
         {
             {"first duplicate: the guest's window is full, nothing new", 0, 5000, {}, 65536},
             {"second", 0, 5000, {}, 65536},
             {"third: the oldest again, and half the flight plus three", 0, 5000, {0}, 5500},
             {"fourth: the window inflates, the guest's is still full", 0, 5000, {}, 6500},
             {"the same number with another window is no duplicate", 0, 4000, {}, 6500},
             {"everything: recovery ends at the halved window", 5000, 5000, {5000, 6000}, 2000},
         }},
        {"two losses: the first and the third segment",
         false,
         5000,
         10000,
         {0, 1000, 2000, 3000, 4000},
         {
             {"first duplicate", 0, 5000, {}, 65536},
             {"second", 0, 5000, {}, 65536},
             {"third: the oldest again", 0, 5000, {0}, 5500},
             {"partial: the next hole at once, and a new segment", 2000, 5000, {2000, 5000}, 4500},
             {"past the recovery point: over", 6000, 5000, {6000, 7000}, 2000},
         }},
        {"limited transmit: a small congestion window still draws three duplicates",
         true,
         65535,
         10000,
         {0, 1000, 2000, 3000},
         {
             {"first duplicate: one new segment", 0, 65535, {4000}, 4000},
             {"second: another", 0, 65535, {5000}, 4000},
             {"third: the oldest again", 0, 65535, {0}, 6000},
             {"fourth: the inflation lets one out", 0, 65535, {6000}, 7000},
             {"everything", 7000, 65535, {7000, 8000}, 2000},
         }},
        {"early retransmit: three segments and nothing more to send",
         false,
         5000,
         3000,
         {0, 1000, 2000},
         {
             {"first duplicate", 0, 5000, {}, 65536},
             {"second: the oldest again", 0, 5000, {0}, 5000},
             {"everything", 3000, 5000, {}, 2000},
         }},
    };
    std::uint16_t port = 47320;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases differ in this, so it is set anew for each one and before prepared() reads it.
        coldStart = c.coldStart;
        tcpEndpoint ep = endpoint(port++);
        auto conn = prepared(ep, testguest::mssOption(1000), c.window, pattern(c.hostBytes));
        ASSERT_TRUE(conn);
        const std::uint32_t base = ep.rcvNext;
        const auto first = burst(ep);
        ASSERT_EQ(offsets(first, base), c.first);
        for (const auto& st : c.steps) {
            SCOPED_TRACE(st.what);
            ackAt(ep, base + st.ack, st.window);
            const auto sent = burst(ep);
            EXPECT_EQ(offsets(sent, base), st.sent);
            EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.cwnd; }), st.cwnd);
            // When the oldest segment goes again it must be the stored one, not a new one cut from
            // the data at the same offset.
            if (st.sent == std::vector<std::uint32_t>{0}) {
                EXPECT_EQ(sent[0].ip.transport, first[0].ip.transport) << "byte for byte";
            }
        }
        // Every case ends with an acknowledgement at or past the recovery point, so the sender
        // must have left recovery by now.
        EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.fastRecovery; }), false);
        ep.sendRaw(ep.sndNext, 0, flagRST);
    }
}

// A time-out sends the oldest segment alone, cuts the congestion window to one segment and doubles
// the next time-out. Five resends are allowed for each segment, and the time-out after the fifth
// ends the session.
TEST_F(tcpWindowedTest, TimeOutCollapsesTheWindowAndBacksOff) {
    tcpEndpoint ep = endpoint(47400);
    auto conn = prepared(ep, testguest::mssOption(1000), 3000, pattern(3000));
    ASSERT_TRUE(conn);
    const std::uint32_t base = ep.rcvNext;
    const auto first = burst(ep);
    ASSERT_EQ(first.size(), 3u);
    // Read from the sender afresh each time, because every time-out changes it.
    const auto rto = [&] { return sender(ep, [](relay::windowedSender& w) { return w.rto; }); };
    // The handshake's round trip took no time on the held clock: the time-out is the floor.
    ASSERT_EQ(rto(), relay::tcpMinRetransmitTimeout);
    // Lets one time-out pass and checks it from both sides: nothing a nanosecond early, one
    // segment when it is due. ssthresh is half of the 3000 bytes in flight, 1500, raised to two
    // segments, 2000, and stays there through the resends that follow. The return value is the
    // resent segment, or empty if none came, so that the caller can compare its bytes.
    auto timeOut = [&](std::uint32_t oldest, std::int64_t resend) -> byteVector {
        SCOPED_TRACE(testing::Message() << "oldest " << oldest << ", resend " << resend);
        const platform::duration wait = rto();
        clock.advance(wait - 1ns);
        link.gw->sweep();
        EXPECT_TRUE(burst(ep).empty()) << "not yet due";
        clock.advance(1ns);
        link.gw->sweep();
        const auto sent = burst(ep);
        EXPECT_EQ(offsets(sent, base), std::vector<std::uint32_t>{oldest}) << "only the oldest";
        EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.flight.front().retries; }),
                  resend);
        EXPECT_EQ(rto(), std::min<platform::duration>(2 * wait, relay::tcpMaxRetransmitTimeout))
            << "backed off";
        EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.cwnd; }), 1000u)
            << "one segment";
        EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.ssthresh; }), 2000u)
            << "half the flight, at least two segments, halved only once";
        return sent.empty() ? byteVector{} : sent[0].ip.transport;
    };
    for (std::int64_t resend = 1; resend <= 5; ++resend) {
        EXPECT_EQ(timeOut(0, resend), first[0].ip.transport) << "byte for byte";
    }
    // The floor doubled five times: 200 ms, 400, 800, 1600, 3200 and 6400 ms.
    EXPECT_EQ(rto(), 6400ms);
    // The resend arrives: slow start sends the rest of the old flight again, and the
    // acknowledgement of a resent segment times nothing, so the back-off holds.
    ackAt(ep, base + 1000, 3000);
    // The congestion window was one segment and grows by the 1000 bytes acknowledged, so two
    // segments fit: those at 1000 and 2000, which were sent before the time-out and now go again.
    EXPECT_EQ(offsets(burst(ep), base), (std::vector<std::uint32_t>{1000, 2000}));
    EXPECT_EQ(rto(), 6400ms);
    // The next oldest has its own five, at the time-out backed off up to its limit; the guest
    // keeps talking meanwhile (a window update each time), so only the resends end it.
    for (std::int64_t resend = 1; resend <= 5; ++resend) {
        timeOut(1000, resend);
        // Repeats the same number and the same window five times in all, more than the three that
        // set off a fast retransmit earlier. After a time-out they must send nothing, which the
        // line below checks.
        ackAt(ep, base + 1000, 3000);
        EXPECT_TRUE(burst(ep).empty());
    }
    EXPECT_EQ(rto(), relay::tcpMaxRetransmitTimeout);
    // The time-out has reached its upper limit, so this is exactly the sixth one of the segment at
    // 1000. The five resends of the segment at 0 were not counted against it.
    clock.advance(relay::tcpMaxRetransmitTimeout);
    link.gw->sweep();
    EXPECT_TRUE(burst(ep).empty());
    EXPECT_EQ(session(ep), nullptr) << "dropped at the sixth time-out of one segment";
    EXPECT_TRUE(readToEnd(*conn).ended);
}

// A lost SYN|ACK tells nothing of what the path holds: the data starts from one segment, in
// slow start, not in congestion avoidance.
TEST_F(tcpWindowedTest, LostSynAckStartsTheDataFromOneSegment) {
    // The data is queued behind a SYN|ACK that the guest has received but not answered, so the
    // time-out hits a session that has not sent a byte of data.
    tcpEndpoint ep = endpoint(47440);
    ep.synOptions = testguest::mssOption(1000);
    auto synAck = halfOpen(ep);
    ASSERT_TRUE(synAck);
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->write(pattern(20000)));
    ASSERT_TRUE(eventually([&] { return queuedBytes(ep) == 20000; }));
    clock.advance(relay::tcpRetransmitTimeout);
    link.gw->sweep();
    auto again = ep.next(patience);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->ip.transport, synAck->ip.transport) << "the SYN|ACK, byte for byte";
    EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.cwnd; }), 1000u);
    // The threshold stays wide open: with no data in flight there is nothing to take half of. Had
    // it been lowered as for lost data, growth would turn slow after two segments.
    EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.ssthresh; }), relay::tcpFlightCap);
    ep.ack();
    const std::uint32_t base = ep.rcvNext;
    EXPECT_EQ(offsets(burst(ep), base), std::vector<std::uint32_t>{0});
    // 1000 bytes acknowledged take the window from 1000 to 2000, and nothing is in flight any
    // more, so two segments follow.
    ackAt(ep, base + 1000, 65535);
    EXPECT_EQ(offsets(burst(ep), base), (std::vector<std::uint32_t>{1000, 2000}))
        << "slow start: two for one";
}

// Follows the smoothed round trip, its variation and the time-out made from them, which is the
// round trip plus four times the variation within the floor and the limit. A segment that was sent
// twice gives no sample, since its acknowledgement does not tell which of the two it answers.
TEST_F(tcpWindowedTest, RoundTripEstimateAndKarnsRule) {
    tcpEndpoint ep = endpoint(47450);
    auto conn = prepared(ep, testguest::mssOption(1000), 65535, pattern(5000));
    ASSERT_TRUE(conn);
    const std::uint32_t base = ep.rcvNext;
    // All five segments went out at the same moment of the held clock, so the sample of a later
    // acknowledgement is the whole time passed since then and not just the last step.
    ASSERT_EQ(burst(ep).size(), 5u);
    // A session that has timed no round trip yet.
    sender(ep, [](relay::windowedSender& w) {
        w.srtt.reset();
        w.rttvar = {};
        w.rto = relay::tcpRetransmitTimeout;
    });
    using ns = std::chrono::nanoseconds;
    struct estimate {
        std::optional<ns> srtt;
        ns rttvar;
        ns rto;
        bool operator==(const estimate&) const = default;
    };
    // Reads the three values in one go under the lock, so that they belong together.
    const auto now = [&] {
        return sender(ep, [](relay::windowedSender& w) {
            return estimate{w.srtt, w.rttvar, w.rto};
        });
    };
    struct step {
        const char* what;
        ns advance;
        std::uint32_t ack;
        estimate after;
    };
    // Moves the clock, acknowledges and compares. The time since the last step is part of the
    // sample, so the steps must run in the order given.
    const auto expectSteps = [&](std::initializer_list<step> steps) {
        for (const auto& st : steps) {
            SCOPED_TRACE(st.what);
            clock.advance(st.advance);
            ackAt(ep, base + st.ack, 65535);
            const estimate got = now();
            EXPECT_EQ(got.srtt, st.after.srtt);
            EXPECT_EQ(got.rttvar, st.after.rttvar);
            EXPECT_EQ(got.rto, st.after.rto);
        }
    };
    // The first sample of 300 ms gives a variation of half of it, and 300 + 4 x 150 = 900 ms. The
    // second segment is acknowledged 400 ms after it was sent: the variation becomes 3/4 of 150
    // plus 1/4 of the difference of 100, 137.5 ms, the round trip 7/8 of 300 plus 1/8 of 400,
    // 312.5 ms, and the time-out 862.5 ms.
    expectSteps({
        {"the first sample sets both", 300ms, 1000, {300ms, 150ms, 900ms}},
        {"the next moves them by an eighth and a quarter",
         100ms,
         2000,
         {312500us, 137500us, 862500us}},
    });
    // The time-out falls due at the estimate and backs it off.
    clock.advance(862500us);
    link.gw->sweep();
    EXPECT_EQ(offsets(burst(ep), base), std::vector<std::uint32_t>{2000});
    // The estimate stays as it was, and so does the doubled time-out, 2 x 862.5 = 1725 ms. Only a
    // new sample may bring it down again.
    expectSteps({
        {"Karn: the resent segment's acknowledgement times nothing",
         10ms,
         3000,
         {312500us, 137500us, 1725ms}},
    });
    EXPECT_EQ(offsets(burst(ep), base), (std::vector<std::uint32_t>{3000, 4000}));
    expectSteps({
        {"nor do those that went again after the time-out",
         10ms,
         5000,
         {312500us, 137500us, 1725ms}},
    });
    // New data is timed again; its sample ends the back-off.
    const auto hostSends = [&](std::size_t bytes) {
        // The clock stands still while the real reader picks the data up, so the segment is timed
        // from the current moment. next() takes it without acknowledging it; the step that follows
        // does that after moving the clock.
        ASSERT_FALSE(conn->write(pattern(bytes, 3)));
        auto segment = ep.next(patience);
        ASSERT_TRUE(segment);
        EXPECT_EQ(segment->data.size(), bytes);
    };
    hostSends(1000);
    // A sample of 40 ms against 312.5 ms: the variation becomes 3/4 of 137.5 plus 1/4 of 272.5,
    // 171.25 ms, the round trip 7/8 of 312.5 plus 5, 278.4375 ms, and the time-out 278.4375 + 685
    // = 963.4375 ms.
    expectSteps({
        {"a fresh sample", 40ms, 6000, {278437500ns, 171250us, 963437500ns}},
    });
    // Stands for a short path that has settled. The sample of 2 ms leaves the round trip alone and
    // takes the variation to 0.75 ms; 2 + 3 ms would be a time-out of 5 ms, which the floor
    // raises.
    sender(ep, [](relay::windowedSender& w) {
        w.srtt = 2ms;
        w.rttvar = 1ms;
    });
    hostSends(1000);
    expectSteps({
        {"a round trip of 2 ms: the time-out is the floor",
         2ms,
         7000,
         {2ms, 750us, relay::tcpMinRetransmitTimeout}},
    });
    // The relay's own timer resends once the time-out has passed, without the sweep.
    hostSends(1000);
    clock.advance(relay::tcpMinRetransmitTimeout);
    // sweep() is deliberately not called here. The wait is in real time: the relay's timer runs by
    // itself and finds that the test's clock has passed the time-out.
    auto resent = ep.next(patience);
    ASSERT_TRUE(resent) << "nothing resent without the sweep";
    EXPECT_EQ(resent->seq, base + 7000);
    EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.rto; }),
              2 * relay::tcpMinRetransmitTimeout);
}

// Whatever the guest acknowledges, the congestion window stays between one segment and the
// cap, the time-out between its floor and its limit, what is in flight within the cap, and
// no segment goes again on the guest's say more than once.
TEST_F(tcpWindowedTest, ErraticAcknowledgementsCannotInflateTheSender) {
    // A guest that misbehaves in one particular way, given as a function that makes its
    // acknowledgements through the callback. cwndAtMost is the bound for the congestion window in
    // that case.
    struct guestCase {
        const char* what;
        bool coldStart;
        std::uint16_t window;
        std::size_t hostBytes;
        // The guest's acknowledgements, through ack(number relative to the first data
        // byte, window).
        std::function<void(const std::function<void(std::uint32_t, std::uint16_t)>&)> acknowledge;
        std::size_t cwndAtMost;
    };
    // The bound of the second case is 4000 + 3000: the initial window of four segments plus the
    // 3000 bytes acknowledged. Growing by a segment for each acknowledgement instead would let
    // 3000 of them, one byte each, blow the window up to the cap.
    const guestCase cases[] = {
        {"endless duplicates", false, 5000, 10000,
         [](const auto& ack) {
             for (int i = 0; i < 300; ++i) {
                 ack(0, 5000);
             }
         },
         relay::tcpFlightCap},
        {"acknowledgements a byte at a time", true, 65535, 20000,
         [](const auto& ack) {
             for (std::uint32_t n = 1; n <= 3000; ++n) {
                 ack(n, 65535);
             }
         },
         4000 + 3000},
        {"partial acknowledgements inside resent segments", false, 5000, 10000,
         [](const auto& ack) {
             // Three duplicates put the sender into recovery. The numbers after them move on by
             // single bytes inside segments, and such a step must not send the same hole again
             // each time.
             for (int i = 0; i < 3; ++i) {
                 ack(0, 5000);
             }
             for (std::uint32_t n : {1u, 2u, 3u, 1001u, 1002u, 1003u, 2001u, 2002u}) {
                 ack(n, 5000);
             }
         },
         relay::tcpFlightCap},
        {"old acknowledgements and ones of data never sent", false, 5000, 10000,
         [](const auto& ack) {
             // Moves the window on to 2000, so that 0, 1000 and 1999 are old while 100000 and
             // 0x80000000 lie beyond what was sent. All of them offer a window of 65535, which
             // must not be taken over from an acknowledgement that is ignored.
             ack(2000, 5000);
             for (std::uint32_t n : {0u, 1000u, 100000u, 0x80000000u, 2000u - 1}) {
                 ack(n, 65535);
             }
         },
         relay::tcpFlightCap},
        {"a window that shrinks to nothing and opens again", false, 65535, 100000,
         [](const auto& ack) {
             std::uint32_t number = 0;
             for (std::uint16_t window = 65535; window > 1000; window -= 8000) {
                 number += 1000;
                 ack(number, window);
             }
             ack(number, 0);
             ack(number, 65535);
         },
         relay::tcpFlightCap},
    };
    std::uint16_t port = 47470;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        coldStart = c.coldStart;
        tcpEndpoint ep = endpoint(port++);
        auto conn = prepared(ep, testguest::mssOption(1000), c.window, pattern(c.hostBytes));
        ASSERT_TRUE(conn);
        const std::uint32_t base = ep.rcvNext;
        // Every segment the gateway sends, checked against the sender's bounds as it goes.
        std::map<std::uint32_t, int> sends;
        // Collects what was sent, counted by sequence number, and checks the sender's state. The
        // bound on inFlight uses the window the case began with, so a wide window taken from an
        // invalid acknowledgement would show here.
        const auto watch = [&] {
            for (const auto& segment : burst(ep)) {
                sends[segment.seq] += 1;
            }
            sender(ep, [&](relay::windowedSender& w) {
                EXPECT_GE(w.cwnd, w.mss);
                EXPECT_LE(w.cwnd, c.cwndAtMost);
                EXPECT_GE(w.rto, relay::tcpMinRetransmitTimeout);
                EXPECT_LE(w.rto, relay::tcpMaxRetransmitTimeout);
                EXPECT_LE(w.pipe, w.inFlight);
                EXPECT_LE(w.inFlight, std::min<std::size_t>(relay::tcpFlightCap, c.window));
                EXPECT_LE(w.held(), relay::tcpWindowedHoldLimit);
            });
        };
        // Counts the first flight before the guest starts. The call after the acknowledgements
        // picks up everything they set off.
        watch();
        c.acknowledge(
            [&](std::uint32_t number, std::uint16_t window) { ackAt(ep, base + number, window); });
        watch();
        for (const auto& [seq, times] : sends) {
            // Two sends are the first one and one resend. The clock does not move in this test, so
            // a time-out cannot be the cause of a resend; each one was drawn by an
            // acknowledgement.
            EXPECT_LE(times, 2) << "segment " << seq - base << " went again more than once";
        }
        ep.sendRaw(ep.sndNext, 0, flagRST);
    }
}

// With the window shut and nothing in flight, no acknowledgement would come to start the sender
// again, and a lost window update would stall the session for good. The relay therefore asks about
// once a second with an empty segment.
TEST_F(tcpWindowedTest, ShutWindowIsProbedUntilItOpens) {
    tcpEndpoint ep = endpoint(47500);
    const byteVector data = pattern(3000, 5);
    auto conn = prepared(ep, testguest::mssOption(1460), 0, data);
    ASSERT_TRUE(conn);
    const std::uint32_t base = ep.rcvNext;
    EXPECT_TRUE(burst(ep).empty());
    for (int probe = 0; probe < 3; ++probe) {
        SCOPED_TRACE(probe);
        clock.advance(1s + 1ns);
        link.gw->sweep();
        const auto sent = burst(ep);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags, flagACK);
        EXPECT_TRUE(sent[0].data.empty());
        EXPECT_EQ(sent[0].seq, base - 1) << "just below the window, to draw an answer";
        // The answer keeps the window at 0 but shows that the guest is there. The next probe is
        // due a second later, and no data may go out in answer to it.
        ackAt(ep, base, 0);  // still shut
        EXPECT_TRUE(burst(ep).empty());
    }
    EXPECT_TRUE(session(ep)) << "a guest that answers its probes keeps its session";
    // The window opens: one full segment fits, the rest waits for room.
    ackAt(ep, base, 2000);
    // In a window of 2000 one segment of 1460 fits. The 540 bytes of room left are not filled with
    // a short segment, as more data than that is waiting.
    auto sent = burst(ep);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data.size(), 1460u);
    ep.window = 65535;
    ep.handle(sent[0]);  // taken and acknowledged with the window wide open
    auto rest = burst(ep);
    // 1540 of the 3000 bytes are left, one full segment and one of 80, and both fit the window
    // that the acknowledgement above opened.
    ASSERT_EQ(rest.size(), 2u);
    for (const auto& segment : rest) {
        ep.handle(segment);
    }
    EXPECT_EQ(ep.received, data);
    clock.advance(1s + 1ns);
    link.gw->sweep();
    EXPECT_TRUE(burst(ep).empty()) << "no probe once the window is open and nothing waits";
}

// Unlike the stop-and-wait sender, which waits for the last data to be acknowledged, the windowed
// one sends the FIN in the same flight when the window has room for it.
TEST_F(tcpWindowedTest, FinFollowsAWindowOfDataWithoutWaiting) {
    tcpEndpoint ep = endpoint(47600);
    const byteVector data = pattern(5000, 6);
    auto conn = prepared(ep, testguest::mssOption(1460), 65535, data, true);
    ASSERT_TRUE(conn);
    const auto sent = burst(ep);
    std::vector<std::uint8_t> flags;
    for (const auto& segment : sent) {
        flags.push_back(segment.flags);
    }
    // 5000 bytes are three segments of 1460 and one of 620. PSH marks the last segment with data,
    // and the FIN follows as a segment of its own.
    EXPECT_EQ(flags, (std::vector<std::uint8_t>{flagACK, flagACK, flagACK, flagPSH | flagACK,
                                                flagFIN | flagACK}));
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent.back().seq, ep.rcvNext + 5000) << "right behind the last byte";
    for (const auto& segment : sent) {
        ep.handle(segment);  // one ACK each, the last one covering the FIN
    }
    EXPECT_TRUE(ep.finReceived);
    EXPECT_EQ(ep.received, data);
    EXPECT_TRUE(burst(ep).empty()) << "the FIN goes once";
    // The guest's own FIN ends the other direction as well, and only with both ended does the
    // relay call the session finished.
    ASSERT_TRUE(ep.finish(patience));
    EXPECT_TRUE(inspect(ep, [](relay::tcpSession& s) { return relay::finishedTCP(s); }));
}

// The destination ends its stream while the guest's window is shut: the FIN takes a sequence
// number, so it waits for the window like data, the shut window is probed for as long as the
// guest answers (never counted as resends), and the FIN goes when the window opens.
TEST_F(tcpWindowedTest, FinWaitsForAShutWindowToOpen) {
    struct finCase {
        const char* what;
        std::uint16_t window;  // the guest's window as it answers the handshake
        std::size_t hostBytes;
        std::vector<std::size_t> first;  // the data of the segments that go at once
    };
    // In the first case the FIN is the first thing to wait. In the second, 3000 bytes fill the
    // window exactly as 1460 + 1460 + 80, which leaves no number for the FIN.
    const finCase cases[] = {
        {"shut from the start, nothing to send but the end", 0, 0, {}},
        {"a window's worth of data, then shut", 3000, 3000, {1460, 1460, 80}},
    };
    std::uint16_t port = 47900;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        tcpEndpoint ep = endpoint(port++);
        const byteVector data = pattern(c.hostBytes, 9);
        auto conn = prepared(ep, testguest::mssOption(1460), c.window, data, true);
        ASSERT_TRUE(conn);
        const std::uint32_t base = ep.rcvNext;
        const std::uint32_t end = base + static_cast<std::uint32_t>(c.hostBytes);
        std::vector<std::size_t> sizes;
        // handle() would otherwise acknowledge segment by segment with the old window, which would
        // make room for the FIN before the window is shut.
        ep.autoAck = false;  // one acknowledgement of all of it, below
        const auto first = burst(ep);
        for (const auto& segment : first) {
            EXPECT_EQ(segment.flags, &segment == &first.back() ? flagPSH | flagACK : flagACK)
                << "no FIN into a full window";
            sizes.push_back(segment.data.size());
            ep.handle(segment);
        }
        ep.autoAck = true;
        EXPECT_EQ(sizes, c.first);
        ackAt(ep, end, 0);  // everything taken, and the window shut
        EXPECT_TRUE(burst(ep).empty()) << "the FIN does not fit a shut window";
        // Twice as many seconds as the resends a segment may have: probes, each answered.
        for (int second = 1; second <= 2 * (relay::tcpMaxResends + 1); ++second) {
            SCOPED_TRACE(testing::Message() << "second " << second);
            // The guest's last answer restarted the wait, so each round has to pass more than a
            // second for one more probe. With five resends allowed, the loop makes 2 x 6 = 12
            // rounds, enough for the session to be dropped if probes were counted as resends.
            clock.advance(1s + 1ns);
            link.gw->sweep();
            const auto sent = burst(ep);
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].flags, flagACK);
            EXPECT_EQ(sent[0].seq, end - 1) << "a probe, just below the window";
            EXPECT_EQ(sent[0].ack, ep.sndNext);
            EXPECT_EQ(sent[0].window, 65535);
            EXPECT_TRUE(sent[0].data.empty());
            ackAt(ep, end, 0);
            EXPECT_TRUE(burst(ep).empty());
        }
        ASSERT_TRUE(session(ep)) << "probes answered are never counted towards the drop";
        // The window opens: the FIN goes at once, right behind the last byte.
        ackAt(ep, end, 4000);
        // The acknowledgement repeats the same number with a window of 4000, so it is the window
        // alone that lets the FIN go, without waiting for the next probe to fall due.
        const auto sent = burst(ep);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].flags, flagFIN | flagACK);
        EXPECT_EQ(sent[0].seq, end);
        EXPECT_EQ(sent[0].ack, ep.sndNext);
        EXPECT_EQ(sent[0].window, 65535);
        EXPECT_TRUE(sent[0].data.empty());
        ep.handle(sent[0]);
        EXPECT_TRUE(ep.finReceived);
        EXPECT_EQ(ep.received, data);
        // handle() acknowledged the FIN. If it were still in flight, or the relay still thought
        // the window shut, a sweep more than a second later would send something.
        clock.advance(1s + 1ns);
        link.gw->sweep();
        EXPECT_TRUE(burst(ep).empty()) << "the FIN acknowledged: neither resend nor probe";
        ASSERT_TRUE(ep.finish(patience));
        EXPECT_TRUE(inspect(ep, [](relay::tcpSession& s) { return relay::finishedTCP(s); }));
    }
}

// Starts 4096 bytes before the wrap and sends 20000, so the flight, its acknowledgements and the
// limits of the window all have to be compared across it.
TEST_F(tcpWindowedTest, SequenceNumbersWrapAround) {
    tcpEndpoint ep = endpoint(47700);
    ep.synOptions = testguest::mssOption(1460);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    constexpr std::uint32_t nearWrap = 0xFFFFF000;
    // seq is the next number to send and una the oldest one not yet acknowledged. With nothing in
    // flight the two are equal and must be moved together, and the guest's rcvNext with them, or
    // the first acknowledgement would look old or far ahead.
    inspect(ep, [&](relay::tcpSession& s) {
        s.seq = nearWrap;
        dynamic_cast<relay::windowedSender&>(*s.sender).una = nearWrap;
    });
    ep.rcvNext = nearWrap;
    const byteVector data = pattern(20000, 7);
    ASSERT_FALSE(conn->write(data));
    ASSERT_TRUE(ep.readAtLeast(data.size(), patience));
    EXPECT_EQ(ep.received, data);
    // 0xFFFFF000 + 20000 wraps to 20000 - 4096 = 15904. The sum on the right is computed in 32
    // bits as well and wraps the same way.
    EXPECT_EQ(ep.rcvNext, nearWrap + 20000u);
    EXPECT_TRUE(sender(ep, [](relay::windowedSender& w) { return w.flight.empty(); }));
    EXPECT_EQ(sender(ep, [](relay::windowedSender& w) { return w.una; }), nearWrap + 20000u);
}

// The windowed sender keeps sent segments until they are acknowledged, so its bound has to cover
// the flight as well as the queue, which held() reports together. The destination is slowed down
// by the relay not reading, as with stop-and-wait.
TEST_F(tcpWindowedTest, FloodingDestinationIsHeldToTheSameBound) {
    tcpEndpoint ep = endpoint(47800);
    ep.synOptions = testguest::mssOption(1460);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    // Without automatic acknowledgements the session fills up to its bound first, and the test
    // decides below when room is made.
    ep.autoAck = false;
    const byteVector data = pattern(2 * 1024 * 1024, 98);
    std::thread writer([&] {
        conn->setWriteDeadline(platform::now() + 120s);
        EXPECT_FALSE(conn->write(data));
        EXPECT_FALSE(conn->shutdownWrite());
    });
    const auto held = [&] { return sender(ep, [](relay::windowedSender& w) { return w.held(); }); };
    // Nothing acknowledged: the reader stops with the session holding exactly the bound.
    EXPECT_TRUE(eventually([&] { return held() == relay::tcpWindowedHoldLimit; }));
    std::size_t most = 0;
    while (!ep.finReceived) {
        auto segment = ep.next(patience);
        ASSERT_TRUE(segment) << "after " << ep.received.size() << " bytes";
        ep.handle(*segment);
        ASSERT_TRUE(session(ep)) << "the session was dropped";
        most = std::max(most, held());
        // The acknowledgement is sent when nothing more waits for the guest. Acknowledging one
        // flight at a time makes the sender free and refill a whole window, which strains the
        // bound more than single segments would.
        if (ep.link.count([&](byteView f) { return ep.ours(f); }) == 0) {
            ep.ack();  // a window's worth at a time
        }
    }
    writer.join();
    EXPECT_LE(most, relay::tcpWindowedHoldLimit);
    EXPECT_TRUE(ep.received == data);
}

// ---- Delayed acknowledgements of the guest's data, as the gateway gives granted sessions ----

class tcpDelayedAckTest : public tcpRelayTest {
  protected:
    // Long enough that an acknowledgement seen at once cannot be the timer's.
    static constexpr std::chrono::milliseconds delay{250};
    // The second option is the time for which an acknowledgement of the guest's data may be held
    // back, in the hope that a segment going the other way can carry it.
    tcpDelayedAckTest() : tcpRelayTest(relay::tcpOptions{true, delay}) {}
};

// Sends a fixed series of segments that brings up each reason to acknowledge in turn: the timer,
// enough bytes waiting, a gap and a FIN. The steps build on one another, since the bytes still
// unacknowledged carry over from one to the next.
TEST_F(tcpDelayedAckTest, AcknowledgedEveryEightFullSegmentsOrAfterTheDelay) {
    tcpEndpoint ep = endpoint(48000);
    ep.synOptions = testguest::mssOption(1460);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    const std::uint32_t base = ep.sndNext;
    // withTheNext means that no ACK is expected at this step at all; a later one covers its bytes.
    // The acked value of such a step is therefore not looked at.
    enum class answer { atOnce, byTheTimer, withTheNext };
    struct step {
        const char* what;
        std::size_t bytes;
        bool beyondAGap;
        answer expected;
        std::uint32_t acked;  // relative to base
    };
    constexpr std::size_t full = 1460;
    // Ties the number of steps below to the relay's threshold, so that changing the constant stops
    // the build here instead of failing the test in a puzzling way.
    static_assert(relay::tcpDelayedAckBytes == 8 * full);
    // After the timer has acknowledged the first 100 bytes, seven full segments wait and the
    // eighth is acknowledged at once.
    constexpr std::uint32_t eight = 100 + 8 * full;
    std::vector<step> steps{
        {"a small segment waits for the timer", 100, false, answer::byTheTimer, 100}};
    for (int i = 0; i < 7; ++i) {
        steps.push_back({"a full one waits", full, false, answer::withTheNext, 0});
    }
    steps.push_back(
        {"eight full segments' worth unacknowledged: at once", full, false, answer::atOnce, eight});
    // The segment lies 1000 past the expected number and is not taken, so the acknowledgement
    // repeats 100 + 8 x 1460 = 11780. It must not be delayed, because the guest learns of a gap
    // from the repeated number.
    steps.push_back(
        {"beyond a gap: at once, with what came in order", 500, true, answer::atOnce, eight});
    steps.push_back({"a small one waits", 10, false, answer::withTheNext, 0});
    // The 10 bytes of the step before and the FIN's own number make 11, so the last
    // acknowledgement is 11791. A step of 0 bytes stands for the FIN.
    steps.push_back({"the FIN: at once, with all before it", 0, false, answer::atOnce, eight + 11});
    for (const auto& st : steps) {
        SCOPED_TRACE(st.what);
        const byteVector data = pattern(st.bytes, static_cast<std::uint8_t>(st.bytes));
        if (st.beyondAGap) {
            // sendRaw() leaves sndNext where it is, so the step after this one goes on with the
            // data in order, as if this segment had been lost.
            ep.sendRaw(ep.sndNext + 1000, ep.rcvNext, flagACK | flagPSH, data);
        } else if (st.bytes == 0) {
            ep.send(flagFIN | flagACK);
        } else {
            ep.send(flagACK | flagPSH, data);
            // Delaying concerns the acknowledgement alone: the data is passed to the host
            // connection when it arrives.
            EXPECT_EQ(readExactly(*conn, data.size()), data) << "the host has it at once";
        }
        auto now = ep.next(0ms);
        if (st.expected == answer::atOnce) {
            ASSERT_TRUE(now);
            EXPECT_EQ(now->flags, flagACK);
            EXPECT_EQ(now->ack, base + st.acked);
        } else {
            EXPECT_FALSE(now) << "acknowledged at once";
        }
        if (st.expected == answer::byTheTimer) {
            const auto waited = platform::now();
            auto later = ep.next(patience);
            ASSERT_TRUE(later);
            // The delay runs in real time, and this measurement starts a little after the segment
            // was sent. Half of the 250 ms is asked for, to leave room for that on a slow machine
            // while still telling the timer from an answer given at once.
            EXPECT_GE(platform::now() - waited, delay / 2);
            EXPECT_EQ(later->flags, flagACK);
            EXPECT_EQ(later->ack, base + st.acked);
        }
    }
    EXPECT_FALSE(inspect(ep, [](relay::tcpSession& s) { return s.ackDue.has_value(); }));
}

// Covers the two other ways a held-back acknowledgement can end: it travels with data from the
// host, or the gateway closes while it is still due.
TEST_F(tcpDelayedAckTest, TheHostsAnswerCarriesTheAcknowledgementAndTheTimerEndsWithTheGateway) {
    tcpEndpoint ep = endpoint(48100);
    ep.synOptions = testguest::mssOption(1460);
    auto conn = openSession(ep);
    ASSERT_TRUE(conn);
    ep.send(flagACK | flagPSH, text("request"));
    EXPECT_EQ(readExactly(*conn, 7), text("request"));
    EXPECT_FALSE(ep.next(0ms));
    ASSERT_FALSE(conn->write(text("answer")));
    auto answer = ep.next(patience);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->data, text("answer"));
    EXPECT_EQ(answer->ack, ep.sndNext) << "the answer acknowledges the request";
    // Data sent to the guest carries the current acknowledgement number, so the one that was due
    // is settled and must be cleared, or the timer would send it a second time.
    EXPECT_FALSE(inspect(ep, [](relay::tcpSession& s) { return s.ackDue.has_value(); }))
        << "no bare acknowledgement follows";

    ep.send(flagACK | flagPSH, text("more"));  // waits for the timer when the gateway closes
    // A weak pointer watches the gateway without keeping it alive. After close() and the reset
    // below, it can expire only when the timer's task has let go as well.
    std::weak_ptr<netcore::gateway> weak = link.gw;
    link.gw->close();
    link.gw.reset();
    EXPECT_TRUE(released(weak)) << "a task still holds the gateway";
}

// The gateway is built here without the fixture, which allows private destinations. Loopback on
// the server's real port is among the addresses, so a dial made by mistake would succeed and show
// up in server.waiting().
TEST(tcpRelayPolicyTest, PrivateDestinationIsRefusedSilently) {
    tcpServer server;
    gatewayLink link(false);
    // The last address lies in the guest's own network, next to the guest's 10.87.0.10.
    for (const ipv4Address to : {loopback, ipv4Address{10, 0, 0, 1}, ipv4Address{192, 168, 1, 1},
                                 ipv4Address{10, 87, 0, 1}}) {
        tcpEndpoint ep(link, to, server.port, 42000);
        ep.send(flagSYN);
        ep.sendRaw(ep.sndNext - 1, 0, flagSYN);  // and its repeat
        EXPECT_EQ(link.count([&](byteView f) { return ep.ours(f); }), 0u);
    }
    // Without the fixture's helpers the table is read directly, so the gateway lock has to be
    // taken here by hand.
    std::lock_guard lock(link.gw->link().mutex());
    EXPECT_TRUE(link.tcp->sessions.empty());
    EXPECT_EQ(server.waiting(), 0u);
}

// The sessions are left in two conditions, two idle and one with its reader blocked on a full
// queue, because a reader that waits for room is woken in a different way from one that waits for
// data.
TEST_F(tcpRelayTest, CloseDropsEverySessionAndEndsEveryTask) {
    std::vector<tcpEndpoint> endpoints;
    std::vector<std::shared_ptr<platform::tcpStream>> conns;
    for (std::uint16_t i = 0; i < 3; ++i) {
        endpoints.push_back(endpoint(static_cast<std::uint16_t>(43000 + i)));
        conns.push_back(openSession(endpoints.back()));
        ASSERT_TRUE(conns.back());
    }
    // One reader waits for room in a full queue: close must wake it as well.
    std::thread writer([conn = conns[0]] {
        // Bounds the write in case close() does not end the host connection. The result is not
        // looked at, as the write is expected to be cut short.
        conn->setWriteDeadline(platform::now() + patience);
        (void)conn->write(pattern(1024 * 1024));
    });
    EXPECT_TRUE(eventually([&] {
        return inspect(endpoints[0], [](relay::tcpSession& s) { return s.queue.size(); }) >
               relay::tcpQueueLimit - relay::tcpChunksPerRead;
    }));

    // Taken before the close, while the pointer is still held. sessions() below still needs
    // link.gw, so the gateway is let go only near the end of the test.
    std::weak_ptr<netcore::gateway> weak = link.gw;
    link.gw->close();
    EXPECT_EQ(sessions(), 0u);
    for (auto& conn : conns) {
        // Reading even one byte must fail for lack of data: nothing was sent to the destinations,
        // and their connections have ended.
        EXPECT_FALSE(readExactly(*conn, 1).size()) << "the host connection is closed";
    }
    // The writer ends because the relay closed the other end of its connection.
    writer.join();
    link.gw.reset();
    EXPECT_TRUE(released(weak)) << "a task still holds the gateway";
}

#if !defined(_WIN32)
// A session that goes while its dial is still in progress takes the dial with it at once:
// the guest's RST (a new session under the same key then dials afresh), the idle sweep, or
// the gateway's close. The cancelled dial's socket is closed, so its SYN is never sent again
// and it never reaches the destination, and nothing holds the gateway once it has closed.
TEST_F(tcpRelayTest, ASessionThatGoesCancelsItsDialAtOnce) {
    enum class ends { guestResets, idlesOut, gatewayCloses };  // the close last: it ends the link
    for (const ends how : {ends::guestResets, ends::idlesOut, ends::gatewayCloses}) {
        SCOPED_TRACE(how == ends::guestResets ? "guest resets"
                     : how == ends::idlesOut  ? "idles out"
                                              : "gateway closes");
        // A listener with its queue already filled, so the dial cannot complete and the session
        // really stays dialing. The fixture's heldPort would not do here, as its dials have no
        // socket whose closing could be observed.
        rawListener stalled(true);
        tcpEndpoint ep(link, loopback, stalled.port, 44000);
        ep.send(flagSYN);
        const auto first = session(ep);
        ASSERT_TRUE(first);

        // While dialing, a repeated SYN only refreshes last.
        clock.advance(5s);
        // sndNext - 1 is the number of the first SYN, so this is what a guest sends when its SYN
        // stays unanswered. It must neither start a second dial nor replace the session.
        ep.sendRaw(ep.sndNext - 1, 0, flagSYN);
        EXPECT_EQ(session(ep), first);
        inspect(ep, [&](relay::tcpSession& s) {
            EXPECT_FALSE(s.connected);
            EXPECT_TRUE(s.dial) << "the session holds its dial";
            EXPECT_EQ(s.last, clock.function()());
        });

        std::weak_ptr<netcore::gateway> weak = link.gw;
        switch (how) {
            case ends::guestResets:
                ep.sendRaw(ep.sndNext, 0, flagRST);
                break;
            case ends::idlesOut:
                // The repeated SYN above refreshed the session, so the time has to pass the limit
                // counted from there.
                clock.advance(relay::tcpIdleLimit + 1s);
                link.gw->sweep();
                break;
            case ends::gatewayCloses:
                link.gw->close();
                break;
        }
        EXPECT_EQ(session(ep), nullptr);
        // Cancelling is asked for at once, but the dial ends on another thread, so the count of
        // running dials is given time to reach zero.
        EXPECT_TRUE(eventually([] { return platform::dialsInFlight() == 0; }))
            << "the dial ended with its session";
        ASSERT_GE(stalled.acceptOne(), 0);  // the filler, making room for a SYN sent again

        if (how == ends::guestResets) {
            // A new session under the same key, whose dial gets in at once.
            ep.sendRaw(ep.sndNext - 1, 0, flagSYN);
            // The first session is still held by this test, so the new one cannot have the same
            // address by chance, and comparing the pointers tells them apart reliably.
            const auto second = session(ep);
            ASSERT_TRUE(second);
            EXPECT_NE(second, first);
            const int conn = stalled.acceptOne();
            ASSERT_GE(conn, 0);
            auto synAck = ep.next(patience);
            ASSERT_TRUE(synAck);
            EXPECT_EQ(synAck->flags, flagSYN | flagACK);
            ep.rcvNext = synAck->seq + 1;
            ep.sndUna = ep.sndNext;
            ep.ack();
            ASSERT_TRUE(ep.write(text("second"), patience));
            // The bytes arrive on the connection accepted last, which shows that the second dial
            // belongs to the second session and the cancelled one did not take its place.
            EXPECT_EQ(rawListener::firstRead(conn), text("second"));
        }
        // A live dial's SYN would be sent again about a second after the first and get in.
        EXPECT_LT(stalled.acceptOne(2500ms), 0) << "the cancelled dial reached the destination";
        EXPECT_EQ(waitingFrames(ep), 0u);
        // The gateway may be let go in the last round only; the earlier ones still need it for the
        // rounds after them.
        if (how == ends::gatewayCloses) {
            link.gw.reset();
            EXPECT_TRUE(released(weak)) << "something still holds the gateway";
        }
    }
}
#endif

}  // namespace
}  // namespace veskar::relaytest
