// TLS streams over loopback, both sides in this process: credentials that cannot be used,
// a server's chain checked by a client that trusts only the root, bytes both ways at once,
// and a reload that changes what new connections get while an open one carries on.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridge/tls.h"
#include "guest/process.h"
#include "guest/test_authority.h"

namespace veskar::bridge {
namespace {

using namespace std::chrono_literals;
using testguest::serverCredentials;
using testguest::testAuthority;

// Gives a point in time and not a duration, so it has to be called anew for each step that should
// have its own ten seconds.
platform::timePoint soon() {
    return platform::now() + 10s;
}

// One connection: the server's side wrapped by server, the client's made by client.
struct tlsPair {
    std::shared_ptr<platform::tcpStream> server;
    // Holds the error instead when the connection or the client's handshake failed.
    platform::result<std::shared_ptr<platform::tcpStream>> client;
    // Empty when that read succeeded.
    platform::error serverFailure;  // what the server's first read gave
    std::uint8_t firstByte = 0;     // the byte the client sent after its handshake
};

// Connects client to server over loopback; the server reads one byte, which drives its side
// of the handshake, as the gateway's first read of a request does.
tlsPair connectPair(const tlsServer& server, const tlsClient& client,
                    const std::string& name = "127.0.0.1") {
    // When no TCP connection comes about, the pair is returned with an error in client and a null
    // server, so callers that use server must check client first.
    tlsPair pair;
    auto listener = platform::listenTCP({127, 0, 0, 1}, 0);
    if (!listener) {
        pair.client = std::unexpected(listener.error());
        return pair;
    }
    // Connecting before accepting works on one thread, because the system completes the TCP
    // connection and queues it at the listener.
    auto raw = platform::connectTCP({127, 0, 0, 1}, (*listener)->port(), 5s);
    auto accepted = (*listener)->accept();
    if (!raw || !accepted) {
        pair.client = platform::fail(platform::errorKind::failed, "no loopback connection");
        return pair;
    }
    pair.server = server.wrap(*accepted);
    pair.server->setReadDeadline(soon());
    // The handshake needs both sides to answer each other, so the server's read has a thread of
    // its own. The launch policy matters: a deferred task would not start until get is called
    // below, after the client had already waited for an answer in vain. The task writes to pair by
    // reference, which is sound because get is called before pair is returned.
    auto serverSide = std::async(std::launch::async, [&] {
        std::uint8_t byte = 0;
        auto got = pair.server->read(std::span(&byte, 1));
        pair.firstByte = byte;
        return got ? platform::error() : got.error();
    });
    pair.client = client.connect(*raw, name, soon());
    // On success the byte sent is what the server's read is waiting for. On failure the raw stream
    // is closed, so that this read ends at once instead of running to its deadline.
    if (pair.client) {
        const std::uint8_t byte = 0x5A;
        (void)(*pair.client)->write(std::span(&byte, 1));
    } else {
        (*raw)->close();
    }
    pair.serverFailure = serverSide.get();
    // Takes the deadline off again, so that a test which uses the connection later is not cut off
    // by the one set for the handshake.
    pair.server->setReadDeadline(std::nullopt);
    return pair;
}

class tlsTest : public ::testing::Test {
  protected:
    // The client trusts the authority's root alone. The assertions end the setup at the first
    // failure, and the test body is then not run.
    void SetUp() override {
        ASSERT_FALSE(authority.error()) << authority.error().text();
        auto issued = authority.issue("server");
        ASSERT_TRUE(issued) << issued.error().text();
        creds = *issued;
        auto trusting = tlsClient::load(authority.rootFile());
        ASSERT_TRUE(trusting) << trusting.error().text();
        client = *trusting;
    }

    testAuthority authority{"veskar test"};
    // Paths of the files issued for the server: the chain, the leaf alone and the key.
    serverCredentials creds;
    std::shared_ptr<tlsClient> client;
};

TEST_F(tlsTest, RefusesUnusableCredentialsSayingWhichFileAndWhy) {
    auto other = authority.issue("other");
    ASSERT_TRUE(other) << other.error().text();
    const std::string dir = authority.folder();
    ASSERT_TRUE(testguest::writeFileText(dir + "/garbage.pem", "not a certificate\n"));
    std::string damaged = testguest::readFileText(creds.chain);
    // The first line stays intact, so the file is still recognised as PEM. The tenth character of
    // the line after it becomes an asterisk, which is not in the Base64 alphabet, so the
    // certificate inside cannot be decoded.
    damaged[damaged.find('\n') + 10] = '*';
    ASSERT_TRUE(testguest::writeFileText(dir + "/damaged.pem", damaged));
    // The process helper is used here to run the openssl program, which writes an encrypted copy
    // of the valid key. The test therefore needs that program at this path.
    auto encrypted =
        testguest::gatewayProcess::run({"pkey", "-in", creds.key, "-aes256", "-passout",
                                        "pass:secret", "-out", dir + "/encrypted.key"},
                                       30s, "/usr/bin/openssl");
    ASSERT_EQ(encrypted.status, 0) << encrypted.err;

    const struct {
        const char* name;
        std::string cert;
        std::string key;
        // A part of the message that must appear, so that each row fails for its own reason and
        // not for just any.
        std::string says;
    } cases[] = {
        {"no certificate file", dir + "/absent.pem", creds.key,
         "certificate file " + dir + "/absent.pem: "},
        {"no key file", creds.chain, dir + "/absent.key", "key file " + dir + "/absent.key: "},
        {"certificate file is a folder", dir, creds.key, "not a regular file"},
        {"certificate file without PEM", dir + "/garbage.pem", creds.key,
         "no certificate in PEM form"},
        {"certificate damaged", dir + "/damaged.pem", creds.key, "certificate 1 unreadable"},
        {"key file holds a certificate", creds.chain, creds.chain, "no unencrypted private key"},
        {"key encrypted", creds.chain, dir + "/encrypted.key", "no unencrypted private key"},
        {"key of another certificate", creds.chain, other->key,
         "does not belong to the certificate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto loaded = tlsServer::load(c.cert, c.key);
        // Ends the test if the load succeeded, since there would be no error to read below.
        ASSERT_FALSE(loaded);
        EXPECT_NE(loaded.error().text().find(c.says), std::string::npos) << loaded.error().text();
    }
}

TEST_F(tlsTest, ServesItsWholeChainToAClientThatTrustsOnlyTheRoot) {
    // Loading a certificate without its intermediate succeeds: the server does not judge whether
    // its chain is complete, and the fault shows up at the client, which cannot get from the leaf
    // to its root.
    auto leafOnly = tlsServer::load(creds.leaf, creds.key);
    ASSERT_TRUE(leafOnly) << leafOnly.error().text();
    auto whole = tlsServer::load(creds.chain, creds.key);
    ASSERT_TRUE(whole) << whole.error().text();
    // A second authority with a root of its own, whose client must refuse the very chain that the
    // first client accepts.
    testAuthority stranger("stranger");
    auto strangerClient = tlsClient::load(stranger.rootFile());
    ASSERT_TRUE(strangerClient) << strangerClient.error().text();
    EXPECT_NE((*whole)->describe().find("CN=server"), std::string::npos) << (*whole)->describe();

    const struct {
        const char* name;
        // References to the objects held by the pointers above, which outlive the table.
        const tlsServer& server;
        const tlsClient& client;
        std::string serverName;
        bool connects;
    } cases[] = {
        {"whole chain, by address", **whole, *client, "127.0.0.1", true},
        {"whole chain, by name", **whole, *client, "localhost", true},
        {"certificate without its intermediate", **leafOnly, *client, "127.0.0.1", false},
        {"a name the certificate does not carry", **whole, *client, "example.test", false},
        {"an address the certificate does not carry", **whole, *client, "127.0.0.2", false},
        {"a client of another authority", **whole, **strangerClient, "127.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pair = connectPair(c.server, c.client, c.serverName);
        EXPECT_EQ(pair.client.has_value(), c.connects)
            << (pair.client ? "connected" : pair.client.error().text());
        // Both sides must agree on the outcome: a client's refusal has to reach the server as a
        // failed read.
        EXPECT_EQ(!pair.serverFailure, c.connects) << pair.serverFailure.text();
        if (c.connects) {
            EXPECT_EQ(pair.firstByte, 0x5A);
        } else {
            // A failed handshake is reported as refused, distinct from a deadline that passed or
            // an orderly end of the stream.
            EXPECT_EQ(pair.serverFailure.kind(), platform::errorKind::refused)
                << pair.serverFailure.text();
        }
    }
}

// Each side writes a MiB in pieces of odd sizes while the other reads, at the same time in
// both directions: records must come out whole and in order whatever the interleaving of a
// reader and a writer on the same connection.
TEST_F(tlsTest, CarriesAMebibyteEachWayAtOnce) {
    auto server = tlsServer::load(creds.chain, creds.key);
    ASSERT_TRUE(server) << server.error().text();
    auto pair = connectPair(**server, *client);
    ASSERT_TRUE(pair.client) << pair.client.error().text();
    ASSERT_FALSE(pair.serverFailure) << pair.serverFailure.text();

    constexpr std::size_t total = 1024 * 1024;
    // The product alone would repeat every 256 bytes; the shifted part changes every 2048, so a
    // block that is lost or out of place is noticed. With seed 1, byte 0 is 1, while byte 2048 is
    // 1 ^ 1 = 0. The two directions use different seeds, so bytes that end up in the wrong one
    // differ as well.
    auto pattern = [](std::size_t i, std::uint8_t seed) {
        return static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 11));
    };
    auto sender = [&](platform::tcpStream& stream, std::uint8_t seed) {
        std::vector<std::uint8_t> piece;
        std::size_t sent = 0;
        // The sizes run 1, 8, 57, 400, 2801, 19608, 17191 and so on, between 1 and 20011. Some
        // exceed the 16384 bytes that one TLS record can hold, so a single write may need several
        // records.
        for (std::size_t size = 1; sent < total; size = size * 7 % 20011 + 1) {
            // Cuts the last piece so that exactly total bytes are sent.
            const std::size_t n = std::min(size, total - sent);
            piece.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                piece[i] = pattern(sent + i, seed);
            }
            // Renewed for each piece, so the limit is on a stall and not on the whole transfer.
            stream.setWriteDeadline(soon());
            if (auto err = stream.write(piece)) {
                return err.text();
            }
            sent += n;
        }
        // An empty text means success, here and in the receiver; anything else says what went
        // wrong and is shown by the comparison below.
        return std::string();
    };
    auto receiver = [&](platform::tcpStream& stream, std::uint8_t seed) {
        // Smaller than a full record, so the rest of a record has to be kept for the next read.
        std::vector<std::uint8_t> buf(5000);
        std::size_t got = 0;
        while (got < total) {
            stream.setReadDeadline(soon());
            auto n = stream.read(buf);
            if (!n) {
                return "after " + std::to_string(got) + " bytes: " + n.error().text();
            }
            for (std::size_t i = 0; i < *n; ++i) {
                // Compared by position in the whole stream, since a read may return any part of
                // what was written.
                if (buf[i] != pattern(got + i, seed)) {
                    return "byte " + std::to_string(got + i) + " differs";
                }
            }
            got += *n;
        }
        return std::string();
    };
    auto& clientSide = **pair.client;
    auto& serverSide = *pair.server;
    // Four threads, so each side has a reader and a writer at work at the same moment. The seeds
    // pair them up: 1 for client to server, 2 for the way back. The streams go through std::ref
    // because std::async would otherwise try to copy them.
    auto up = std::async(std::launch::async, sender, std::ref(clientSide), 1);
    auto down = std::async(std::launch::async, sender, std::ref(serverSide), 2);
    auto upRead = std::async(std::launch::async, receiver, std::ref(serverSide), 1);
    auto downRead = std::async(std::launch::async, receiver, std::ref(clientSide), 2);
    EXPECT_EQ(up.get(), "");
    EXPECT_EQ(down.get(), "");
    EXPECT_EQ(upRead.get(), "");
    EXPECT_EQ(downRead.get(), "");

    // An orderly end: the client's close_notify is the server's end of stream.
    ASSERT_FALSE(clientSide.shutdownWrite());
    std::uint8_t byte = 0;
    serverSide.setReadDeadline(soon());
    // The receiver stopped after exactly total bytes, so nothing should be left to read but the
    // end.
    auto end = serverSide.read(std::span(&byte, 1));
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind(), platform::errorKind::endOfStream) << end.error().text();
}

TEST_F(tlsTest, ReloadChangesNewConnectionsAndLeavesOpenOnesAlone) {
    auto server = tlsServer::load(creds.chain, creds.key);
    ASSERT_TRUE(server) << server.error().text();
    // Opened before any reload and kept to the end of the test.
    auto before = connectPair(**server, *client);
    ASSERT_TRUE(before.client) << before.client.error().text();

    // The files change under the same paths to those of another authority.
    testAuthority next("next");
    auto renewed = next.issue("renewed");
    ASSERT_TRUE(renewed) << renewed.error().text();
    // The new content goes into the files that the server was loaded from, because reload takes no
    // paths and reads the same ones again.
    ASSERT_TRUE(testguest::writeFileText(creds.chain, testguest::readFileText(renewed->chain)));
    ASSERT_TRUE(testguest::writeFileText(creds.key, testguest::readFileText(renewed->key)));
    ASSERT_FALSE((*server)->reload());
    EXPECT_NE((*server)->describe().find("CN=renewed"), std::string::npos);
    auto nextClient = tlsClient::load(next.rootFile());
    ASSERT_TRUE(nextClient) << nextClient.error().text();
    // The two checks belong together: the new authority's client gets in and the old one no longer
    // does, so new connections are given the new chain and not the old.
    EXPECT_TRUE(connectPair(**server, **nextClient).client);
    EXPECT_FALSE(connectPair(**server, *client).client);

    // A reload that fails keeps what is in use.
    ASSERT_TRUE(testguest::writeFileText(creds.key, "half a key\n"));
    // The certificate file is still good and only the key is broken, so this also covers a reload
    // that fails halfway: the certificate and key in use must both stay.
    auto failed = (*server)->reload();
    ASSERT_TRUE(failed);
    EXPECT_NE(failed.text().find("key file"), std::string::npos) << failed.text();
    EXPECT_TRUE(connectPair(**server, **nextClient).client);

    // The connection opened before the reloads still carries bytes both ways.
    const std::vector<std::uint8_t> hello = {'s', 't', 'i', 'l', 'l'};
    // Both sides write before either reads, which works on one thread because five bytes fit
    // easily into the socket buffers.
    ASSERT_FALSE((*before.client)->write(hello));
    ASSERT_FALSE(before.server->write(hello));
    for (auto* stream : {before.server.get(), before.client->get()}) {
        std::vector<std::uint8_t> got(hello.size());
        std::size_t have = 0;
        stream->setReadDeadline(soon());
        // A read may return fewer bytes than asked for, so the loop gathers them until all five
        // are there.
        while (have < got.size()) {
            auto n = stream->read(std::span(got).subspan(have));
            ASSERT_TRUE(n) << n.error().text();
            have += *n;
        }
        EXPECT_EQ(got, hello);
    }
}

}  // namespace
}  // namespace veskar::bridge
