// SslConn against a loopback TLS server whose certificate is made at test time.
#include "game/ssl_conn.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <optional>
#include <thread>

#include "foundation/one_shot.h"
#include "game/stream_error.h"
#include "game/tcp_connect.h"
#include "support/console_capture.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tls_test_server.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::TempDir;
using testing::TestPki;
using testing::TlsServerStream;
using testing::TlsTestServer;

// Gives back a connected TCP socket on which SslConn::handshake then starts TLS. It dials the
// loopback address whatever name is being verified, so a test can ask for a host such as
// other.test without any name lookup.
Socket connect_loopback(int port) {
  Socket socket = mkconnectsocket();
  connect_to_host(socket, "127.0.0.1", port, std::chrono::seconds(60));
  return socket;
}

// Runs the action and gives the kind of the StreamError it raised.
template <class F>
std::optional<StreamError::Kind> stream_error_of(F&& action) {
  try {
    action();
  } catch (const StreamError& error) {
    return error.kind();
  }
  // An empty result means that the action ended without an exception. Types other than StreamError
  // pass through and fail the test.
  return std::nullopt;
}

// A test starts a TlsTestServer with a lambda that plays the server's side of the session, then
// calls connect for a client that trusts the shared test CA. GoogleTest builds a new fixture for
// each test, so no CA file is shared between tests.
class SslConnTest : public ::testing::Test {
 protected:
  // Each call writes a new file, ca-0.pem, then ca-1.pem and so on, so a test that needs several
  // CAs does not overwrite one with another.
  std::string ca_file(const TestPki& pki) {
    std::string path = dir_.str() + "/ca-" + std::to_string(files_++) + ".pem";
    testing::write_text_file(path, pki.caCertPem);
    return path;
  }

  // The host is the name the certificate is checked against, not the address dialled. The timeout
  // covers the waits of the handshake as well as later reads.
  std::unique_ptr<SslConn> connect(const TlsTestServer& server, const std::string& host = "localhost",
                                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return SslConn::handshake(connect_loopback(server.port()),
                              TlsClientOptions{host, ca_file(testing::shared_test_pki()), timeout});
  }

  TempDir dir_;
  int files_ = 0;
};

TEST_F(SslConnTest, LinesSplitAcrossRecordsAreWholeAndLeftoverBytesStay) {
  // Declared before the server so that it still exists while the handler, which refers to it, can
  // run.
  OneShot<std::string> first_read;
  TlsTestServer server(testing::shared_test_pki(), [&](TlsServerStream& stream) {
    first_read.fill(stream.read_some());
    // The records are cut inside a header name and inside the body: "Conte" with "nt-Length", and
    // "hel" with "lo". A reader that took a record for a line would fail on both.
    stream.write_record("HTTP/1.1 200 OK\r\nConte");
    stream.write_record("nt-Length: 5\r\n\r\nhel");
    stream.write_record("lo");
    stream.write_record("tail line\nrest without line feed");
    stream.close_notify();
  });
  auto conn = connect(server);
  conn->connPut("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n");
  // Were each connPut sent in a record of its own, the server's first read could return the head
  // without "body".
  conn->connPut("body");
  conn->connFlush();
  // Head and body leave in one write, so one record carries both.
  EXPECT_EQ(first_read.wait(), "GET / HTTP/1.1\r\nHost: localhost\r\n\r\nbody");

  EXPECT_EQ(conn->connGetLine(), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(conn->connGetLine(), "Content-Length: 5\r\n");
  EXPECT_EQ(conn->connGetLine(), "\r\n");
  EXPECT_EQ(conn->connGetBlock(0), "");
  // The block is put together from "hel", left over behind the blank line, and "lo" from the next
  // record.
  EXPECT_EQ(conn->connGetBlock(5), "hello");
  EXPECT_EQ(conn->connGetLine(), "tail line\n");
  // As on a plain TCP stream, a last line without a line feed is returned with one added.
  EXPECT_EQ(conn->connGetLine(), "rest without line feed\n");
  EXPECT_EQ(stream_error_of([&] { conn->connGetLine(); }), StreamError::Kind::EndOfStream);
  // A block read that finds nothing at all throws here, whereas the plain TCP stream returns an
  // empty block at its end.
  EXPECT_EQ(stream_error_of([&] { conn->connGetBlock(1); }), StreamError::Kind::EndOfStream);
}

TEST_F(SslConnTest, BlockIsShortWhenTheSessionEndsCleanly) {
  TlsTestServer server(testing::shared_test_pki(), [](TlsServerStream& stream) {
    stream.write_record("abc");
    stream.close_notify();
  });
  auto conn = connect(server);
  // Ten bytes are asked for and three arrive. The clean end makes the short block acceptable, and
  // only the next read, which gets nothing, throws. Callers that need a full block must check its
  // length.
  EXPECT_EQ(conn->connGetBlock(10), "abc");
  EXPECT_EQ(stream_error_of([&] { conn->connGetBlock(10); }), StreamError::Kind::EndOfStream);
}

// A close without close-notify may have cut the data short: reads that still need
// data refuse it, connGetContents keeps it but says so.
TEST_F(SslConnTest, CloseWithoutNotifyIsAnErrorForReadsThatNeedMore) {
  TlsTestServer server(testing::shared_test_pki(), [](TlsServerStream& stream) {
    stream.write_record("abc");
    stream.close_without_notify();
  });
  auto conn = connect(server);
  // The same read returned "abc" after a clean end; here the caller gets the error instead of the
  // three bytes.
  EXPECT_THROW(conn->connGetBlock(10), TlsError);
}

TEST_F(SslConnTest, GetContentsReadsToTheEndAndReportsAnUncleanEnd) {
  struct Case {
    const char* reason;
    bool clean;
  };
  for (const Case& c : {Case{"close-notify ends the data quietly", true},
                        Case{"a bare TCP close may be a truncation: one ERROR line", false}}) {
    SCOPED_TRACE(c.reason);
    TlsTestServer server(testing::shared_test_pki(), [&](TlsServerStream& stream) {
      stream.write_record("line\nfirst ");
      stream.write_record("second");
      c.clean ? stream.close_notify() : stream.close_without_notify();
    });
    auto conn = connect(server);
    // Capturing starts after the handshake, so only what the reads print is looked at.
    ConsoleCapture console;
    EXPECT_EQ(conn->connGetLine(), "line\n");
    // The line read leaves "first " buffered, and connGetContents has to put it in front of the
    // record that follows.
    EXPECT_EQ(conn->connGetContents(1000), "first second");
    bool error_printed = false;
    for (const std::string& line : console.lines())
      error_printed |= line.rfind("ERROR: connGetContents error: ", 0) == 0;
    EXPECT_EQ(error_printed, !c.clean);
    // Once the end was reached a further call gives an empty string, even when that end was
    // unclean.
    EXPECT_EQ(conn->connGetContents(1000), "");
  }
}

TEST_F(SslConnTest, CloseSendsCloseNotifyAndEndsTheStream) {
  OneShot<bool> clean_close_seen;
  TlsTestServer server(testing::shared_test_pki(), [&](TlsServerStream& stream) {
    // An empty read marks the end of the session. Only then can the server tell whether a
    // close-notify came before it.
    while (!stream.read_some().empty()) {
    }
    clean_close_seen.fill(stream.peer_sent_close_notify());
  });
  auto conn = connect(server);
  conn->connClose();
  EXPECT_TRUE(clean_close_seen.wait());
  // A second close is allowed and does nothing a caller would notice; reads and writes after it
  // report Closed.
  conn->connClose();
  EXPECT_EQ(stream_error_of([&] { conn->connPut("x"); }), StreamError::Kind::Closed);
  EXPECT_EQ(stream_error_of([&] { conn->connGetLine(); }), StreamError::Kind::Closed);
}

// One handshake to try: the name the client asks for, the certificate or protocol version the
// server offers, the source of the client's trust, and how it should end.
struct VerifyCase {
  const char* reason;
  std::string host;
  enum class Server { SharedPki, LocalhostNameOnly, OtherCa, Expired, OnlyTls11 } server;
  // SharedCa means that the client gets a CA file, which in some rows holds the CA of the served
  // certificate and not the shared one. SystemStore leaves the file unset.
  enum class Trust { SharedCa, SystemStore } trust;
  std::string expected;  // the line the server sends, or a piece of the error text
  bool accepted;
};

TEST_F(SslConnTest, HandshakeVerifiesTheChainAndTheHostName) {
  using S = VerifyCase::Server;
  using T = VerifyCase::Trust;
  const VerifyCase cases[] = {
      {"a name in the certificate, sent as SNI", "localhost", S::SharedPki, T::SharedCa, "sni=localhost", true},
      {"an address is matched to the IP entries and never sent as SNI", "127.0.0.1", S::SharedPki, T::SharedCa,
       "sni=", true},
      {"a name the certificate does not carry", "other.test", S::SharedPki, T::SharedCa, "hostname mismatch", false},
      {"an address the certificate does not carry", "127.0.0.1", S::LocalhostNameOnly, T::SharedCa,
       "IP address mismatch", false},
      {"a certificate from a CA nobody trusts", "localhost", S::OtherCa, T::SharedCa, "unable to get local issuer",
       false},
      {"the system store does not trust a test CA", "localhost", S::SharedPki, T::SystemStore,
       "unable to get local issuer", false},
      {"an expired certificate", "localhost", S::Expired, T::SharedCa, "certificate has expired", false},
      {"a server that stops at TLS 1.1", "localhost", S::OnlyTls11, T::SharedCa, "protocol version",
       false},
  };
  // Made once ahead of the loop and kept until it ends, because served and trusted are references
  // to these objects.
  const TestPki localhost_only = testing::make_test_pki({.names = {"localhost"}});
  const TestPki other_ca = testing::make_test_pki();
  const TestPki expired = testing::make_test_pki({.expired = true});
  for (const VerifyCase& c : cases) {
    SCOPED_TRACE(c.reason);
    // OnlyTls11 ends up with the shared certificate, as its handshake has to fail over the
    // protocol version and not over the chain.
    const TestPki& served = c.server == S::LocalhostNameOnly ? localhost_only
                            : c.server == S::OtherCa         ? other_ca
                            : c.server == S::Expired         ? expired
                                                             : testing::shared_test_pki();
    // The client trusts the CA that issued the served certificate, except in the
    // "other CA" case, where it trusts only the shared one.
    const TestPki& trusted = c.server == S::OtherCa ? testing::shared_test_pki() : served;
    testing::TlsTestServerOptions options;
    if (c.server == S::OnlyTls11) options.maxProtocolVersion = TLS1_1_VERSION;
    // The server sends back the name it got through SNI, so the client's next line shows what was
    // sent. For an address that is "sni=" with nothing after it.
    TlsTestServer server(
        served, [](TlsServerStream& stream) { stream.write_record("sni=" + stream.server_name() + "\n"); },
        options);
    TlsClientOptions client{c.host, std::nullopt, std::chrono::seconds(60)};
    if (c.trust == T::SharedCa) client.caFile = ca_file(trusted);
    // Both directions are checked: a row that should be refused fails if the handshake returns,
    // and a row that should be accepted fails if it lands in the catch. Other exception types are
    // not caught, so a refusal must be a TlsError.
    try {
      auto conn = SslConn::handshake(connect_loopback(server.port()), client);
      EXPECT_TRUE(c.accepted) << "handshake succeeded";
      EXPECT_EQ(conn->connGetLine(), c.expected + "\n");
    } catch (const TlsError& error) {
      EXPECT_FALSE(c.accepted) << error.what();
      // Only a piece of the message is looked for, so the text around it may change without
      // breaking the test.
      EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
    }
  }
}

TEST_F(SslConnTest, ReadsGiveUpAfterTheTimeout) {
  OneShot<bool> client_done;
  // The handler keeps the session open without writing, so the read has neither data nor an end to
  // return with, only its timeout.
  TlsTestServer server(testing::shared_test_pki(), [&](TlsServerStream&) { client_done.wait(); });
  // The timeout also bounds each wait of the handshake: short, but not so short
  // that a loaded machine misses it there.
  auto conn = connect(server, "localhost", std::chrono::seconds(1));
  EXPECT_EQ(stream_error_of([&] { conn->connGetLine(); }), StreamError::Kind::TimedOut)
      << "a silent server must not keep the read waiting";
  // Lets the handler return; without this its thread would go on waiting for the slot.
  client_done.fill(true);
}

// The keep-alive connection reads the answers while it writes later requests: a read
// waiting for the server must not keep a write from going out, or neither ends. The
// reader goes straight from its first line to waiting for the second, which the
// server sends only once the write has reached it.
TEST_F(SslConnTest, AReadWaitingForTheServerDoesNotHoldUpAWrite) {
  TlsTestServer server(testing::shared_test_pki(), [](TlsServerStream& stream) {
    stream.write_record("ready\n");
    std::string request = stream.read_until("\n");
    stream.write_record("answer to " + request);
  });
  auto conn = connect(server);
  OneShot<std::string> first, second;
  std::thread reader([&] {
    // An exception that left the thread function would end the whole test program. Failing the
    // slots hands it to the waits in the main thread instead.
    try {
      first.fill(conn->connGetLine());
      second.fill(conn->connGetLine());
    } catch (const std::exception&) {
      first.fail(std::current_exception());
      second.fail(std::current_exception());
    }
  });
  EXPECT_EQ(first.wait(), "ready\n");
  conn->connPut("ping\n");
  conn->connFlush();
  EXPECT_EQ(second.wait(), "answer to ping\n");
  reader.join();
}

TEST_F(SslConnTest, ALineLongerThanAnyServerSendsIsRefused) {
  TlsTestServer server(testing::shared_test_pki(), [](TlsServerStream& stream) {
    // No record holds a line feed, and the loop stops only after the total has passed the limit.
    // With a limit of 256 KiB, for example, it writes 17 records, 272 KiB in all.
    for (std::size_t sent = 0; sent <= kMaxLineLength; sent += 16 * 1024)
      stream.write_record(std::string(16 * 1024, 'a'));
  });
  auto conn = connect(server);
  EXPECT_EQ(stream_error_of([&] { conn->connGetLine(); }), StreamError::Kind::TooLarge);
}

TEST_F(SslConnTest, ConcurrentWritersNeverInterleaveWithinAChunk) {
  constexpr int kThreads = 4, kChunks = 50;
  OneShot<std::string> received;
  TlsTestServer server(testing::shared_test_pki(), [&](TlsServerStream& stream) {
    received.fill(stream.read_until("<end>"));
  });
  auto conn = connect(server);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      // The 200 chunks are all different, such as "[2:17]", so finding one whole in the received
      // text shows that no other thread's bytes got inside it.
      for (int i = 0; i < kChunks; ++i) conn->connPut("[" + std::to_string(t) + ":" + std::to_string(i) + "]");
    });
  // The end mark may be written only after all writers are done, or the server would stop reading
  // before their last chunks arrive.
  for (std::thread& writer : writers) writer.join();
  conn->connPut("<end>");
  conn->connFlush();
  std::string text = received.wait();
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kChunks; ++i)
      EXPECT_NE(text.find("[" + std::to_string(t) + ":" + std::to_string(i) + "]"), std::string::npos);
}

}  // namespace
}  // namespace lanternhop
