// The keep-alive connection against the loopback fake game server in keep-alive
// mode. Streams are observed through a thin wrapper (which request was flushed on
// which TCP connection, which connection was closed) and time is a manual clock, so
// every step is awaited rather than slept for.
#include "game/keep_alive_connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "foundation/lanternhop_exception.h"
#include "foundation/outcome.h"
#include "game/request_building.h"
#include "game/tcp_connect.h"
#include "support/console_capture.h"
#include "support/fake_game_server.h"
#include "support/polling.h"
#include "support/process_threads.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace lanternhop {
namespace {

using testing::ConsoleCapture;
using testing::eventually;
using testing::FakeGameServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testing::ScopedEnv;
using testing::TempDir;
using namespace std::chrono_literals;

constexpr auto kSafetyNet = std::chrono::seconds(60);

// What the test sees of the TCP connections the keep-alive connection opens. Shared
// with the connection's threads, which outlive the test.
class StreamWatch : public std::enable_shared_from_this<StreamWatch> {
 public:
  // Flushes that raise instead of sending: (stream index, flush number from 1).
  std::set<std::pair<int, int>> failing_flushes;
  // Flushes that wait for release_flushes() before sending, as a write to a server
  // that reads nothing waits.
  std::set<std::pair<int, int>> held_flushes;

  void release_flushes() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

  std::function<std::unique_ptr<ConnFunctionsBundle>(const ServerRoute&, const StreamOpening&)> opener() {
    return [self = shared_from_this()](const ServerRoute& route,
                                       const StreamOpening& opening) -> std::unique_ptr<ConnFunctionsBundle> {
      std::unique_ptr<ConnFunctionsBundle> inner = open_route(route, opening);
      std::lock_guard lock(self->mutex_);
      int index = static_cast<int>(self->flushes_.size());
      self->flushes_.push_back(0);
      self->closed_.push_back(false);
      return std::make_unique<Watched>(self, index, std::move(inner));
    };
  }

  bool wait_for_flushes(int stream, int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafetyNet, [&] {
      return static_cast<int>(flushes_.size()) > stream && flushes_[stream] >= count;
    });
  }
  bool wait_for_close(int stream) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kSafetyNet,
                             [&] { return static_cast<int>(closed_.size()) > stream && closed_[stream]; });
  }

 private:
  class Watched : public ConnFunctionsBundle {
   public:
    Watched(std::shared_ptr<StreamWatch> watch, int index, std::unique_ptr<ConnFunctionsBundle> inner)
        : watch_(std::move(watch)), index_(index), inner_(std::move(inner)) {}
    std::string connGetBlock(std::size_t n) override { return inner_->connGetBlock(n); }
    std::string connGetLine() override { return inner_->connGetLine(); }
    std::string connGetContents(std::size_t limit) override { return inner_->connGetContents(limit); }
    void set_read_deadline(Deadline deadline) override { inner_->set_read_deadline(deadline); }
    void set_write_deadline(Deadline deadline) override { inner_->set_write_deadline(deadline); }
    // Only the writer calls these two, so the text held back needs no lock of its own.
    void connPut(const std::string& text) override { unsent_ += text; }
    void connFlush() override {
      int number;
      {
        std::lock_guard lock(watch_->mutex_);
        number = ++watch_->flushes_[index_];
      }
      // Counted as it starts: a flush may block until the server reads.
      watch_->changed_.notify_all();
      if (watch_->held_flushes.count({index_, number})) {
        std::unique_lock lock(watch_->mutex_);
        watch_->changed_.wait(lock, [&] { return watch_->released_; });
      }
      std::string text = std::move(unsent_);
      unsent_.clear();
      if (watch_->failing_flushes.count({index_, number})) {
        watch_->changed_.notify_all();
        throw std::runtime_error("flush refused by the test");
      }
      inner_->connPut(text);
      inner_->connFlush();
      watch_->changed_.notify_all();
    }
    void connClose() override {
      inner_->connClose();
      {
        std::lock_guard lock(watch_->mutex_);
        watch_->closed_[index_] = true;
      }
      watch_->changed_.notify_all();
    }

   private:
    std::shared_ptr<StreamWatch> watch_;
    int index_;
    std::unique_ptr<ConnFunctionsBundle> inner_;
    std::string unsent_;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> flushes_;
  std::vector<bool> closed_;
  bool released_ = false;
};

// Time that moves only when the test says so; a sleep returns at once after telling
// the test about it. Once the test is over, a sleep never returns: the connection's
// threads live on, and one retrying a vanished server must not spin.
class ManualClock : public std::enable_shared_from_this<ManualClock> {
 public:
  Cell<Time> time{Time{} + std::chrono::hours(24 * 365 * 50)};
  Cell<int> sleeps{0};
  Cell<bool> retired{false};
  std::function<void(int)> on_sleep;  // called with the number of sleeps so far

  KeepAliveClock clock() {
    return KeepAliveClock{[self = shared_from_this()] { return self->time.get(); },
                          [self = shared_from_this()](std::chrono::microseconds) {
                            while (self->retired.get()) std::this_thread::sleep_for(std::chrono::hours(1));
                            int n = self->sleeps.update([](int s) { return s + 1; });
                            if (self->on_sleep) self->on_sleep(n);
                          }};
  }
  void advance(std::chrono::milliseconds by) {
    time.update([&](Time t) { return t + by; });
  }
};

class KeepAliveTest : public ::testing::Test {
 protected:
  KeepAliveTest() : server(FakeGameServer::Options{.keep_alive = true, .tls = true}), key(server.url("/")) {
    // Each reply names what it answers, so every slot can be checked against its request.
    server.set_handler([](const RecordedRequest& r) { return FakeReply::ok(r.path()); });
  }
  ~KeepAliveTest() override { manual->retired.set(true); }

  std::shared_ptr<ServerConnection> connect(ExchangeLimits limits = {},
                                            std::chrono::milliseconds idleLimit = kConnectionIdleLimit) {
    KeepAliveOptions options;
    options.clock = manual->clock();
    options.limits = limits;
    options.idleLimit = idleLimit;
    options.open_stream = streams->opener();
    return make_fast_connection(key, options);
  }

  ServerRequest request(const std::string& path, bool post = false) {
    Uri uri = parse_uri_ref(server.url(path));
    std::optional<FormParams> params;
    if (post) params = FormParams{{"action", "buy"}};
    auto [resolved, built] = build_request(false, "lanternhop-test", std::nullopt, uri, params, true);
    return ServerRequest{resolved, built, OneShot<ServerReply>(), RefType()};
  }

  std::vector<ServerRequest> queue_gets(ServerConnection& conn, int from, int to) {
    std::vector<ServerRequest> items;
    for (int i = from; i <= to; ++i) {
      items.push_back(request("/" + std::to_string(i)));
      conn.requests.push(items.back());
    }
    return items;
  }

  // The slot's outcome; a slot still empty after the safety net fails the test.
  static Outcome<ServerReply> outcome(const ServerRequest& item) {
    try {
      std::optional<ServerReply> reply = item.replySlot.wait_for(kSafetyNet);
      if (!reply) throw std::runtime_error("slot never filled");
      return Outcome<ServerReply>::success(*reply);
    } catch (...) {
      return Outcome<ServerReply>::failure(std::current_exception());
    }
  }

  static std::string body_of(const ServerRequest& item) {
    Outcome<ServerReply> result = outcome(item);
    return result.ok() ? result.value->replyBody : "error: " + error_text(result.error);
  }

  // Paths each TCP connection received, in order.
  std::map<std::size_t, std::vector<std::string>> paths_by_connection() {
    std::map<std::size_t, std::vector<std::string>> seen;
    for (const RecordedRequest& r : server.requests()) seen[r.connection].push_back(r.path());
    return seen;
  }

  ConsoleCapture console;
  FakeGameServer server;
  std::string key;  // the connection key: plain text to the server unless a test says otherwise
  std::shared_ptr<StreamWatch> streams = std::make_shared<StreamWatch>();
  std::shared_ptr<ManualClock> manual = std::make_shared<ManualClock>();
};

std::vector<std::string> paths(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("/" + std::to_string(i));
  return out;
}

TEST_F(KeepAliveTest, EightyFiveRequestsGoOutAsEightyThenFiveEachWithItsOwnReply) {
  auto conn = connect();
  std::vector<ServerRequest> items = queue_gets(*conn, 1, 85);
  for (int i = 0; i < 85; ++i) EXPECT_EQ(body_of(items[i]), "/" + std::to_string(i + 1));

  auto seen = paths_by_connection();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], paths(1, 80));
  EXPECT_EQ(seen[1], paths(81, 85));
}

TEST_F(KeepAliveTest, TheEightiethReplyOpensTheNextConnectionEvenWhenNothingWaits) {
  auto conn = connect();
  std::vector<ServerRequest> items = queue_gets(*conn, 1, 80);
  EXPECT_EQ(body_of(items.back()), "/80");
  EXPECT_TRUE(server.wait_for_connections(2));
  EXPECT_TRUE(streams->wait_for_close(0));
}

// The server answers the first requests of its first connection, then ends it in one
// of three ways while five pipelined requests (GET, GET, GET, POST, GET) are out.
// A request already written is sent again only when it is a GET.
struct FailureCase {
  const char* name;
  std::optional<std::size_t> close_after;  // the server's knob: end each connection after k replies
  std::function<FakeReply(const RecordedRequest&, std::size_t gate)> second_reply;
  std::function<FakeReply(const RecordedRequest&, std::size_t gate)> third_reply;
  std::vector<std::string> slots;  // a body, or "error"
  std::string warning;
  std::vector<std::string> resent;  // what the second connection receives
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class PipelineFailureTest : public KeepAliveTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PipelineFailureTest, EveryItemGetsItsReplyOrAnErrorAndOnlyGetsAreSentAgain) {
  const FailureCase& c = GetParam();
  if (c.close_after) server.close_after_replies(*c.close_after);
  std::size_t all_written = server.new_gate(), third = server.new_gate();
  server.set_handler([=](const RecordedRequest& r) {
    if (r.connection > 0) return FakeReply::ok(r.path());
    switch (r.on_connection) {
      case 0: return FakeReply::ok(r.path()).after_gate(all_written);
      case 1: return c.second_reply(r, third);
      case 2: return c.third_reply(r, third);
      default: return FakeReply::ok(r.path());
    }
  });
  auto conn = connect();
  std::vector<ServerRequest> items = {request("/1"), request("/2"), request("/3"), request("/4", true),
                                      request("/5")};
  for (auto& item : items) conn->requests.push(item);
  ASSERT_TRUE(streams->wait_for_flushes(0, 5));  // all five are out before anything is answered
  server.open_gate(all_written);
  EXPECT_EQ(body_of(items[0]), "/1");
  EXPECT_EQ(body_of(items[1]), "/2");
  server.open_gate(third);

  for (std::size_t i = 0; i < items.size(); ++i) {
    Outcome<ServerReply> result = outcome(items[i]);
    if (c.slots[i] == "error")
      EXPECT_FALSE(result.ok()) << "slot " << i + 1;
    else
      EXPECT_EQ(body_of(items[i]), c.slots[i]) << "slot " << i + 1;
  }
  // The POST was written once and never again; its slot says so.
  EXPECT_NE(error_text(outcome(items[3]).error).find("not sent again"), std::string::npos);
  EXPECT_TRUE(console.wait_for_line("WARNING: " + c.warning));
  EXPECT_EQ(paths_by_connection()[1], c.resent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipelineFailureTest,
    ::testing::Values(
        // The second reply announces the close: the third request onwards was never answered.
        FailureCase{"CloseAnnouncedAfterTwo", std::nullopt,
                    [](const RecordedRequest&, std::size_t) {
                      return FakeReply::bytes("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\n/2")
                          .then_keep_open(false);
                    },
                    [](const RecordedRequest& r, std::size_t) { return FakeReply::ok(r.path()); },
                    {"/1", "/2", "/3", "error", "/5"},
                    "server closed connection",
                    {"/3", "/5"}},
        // The connection simply ends after two replies: reading the third fails.
        FailureCase{"SilentCloseAfterTwo", 2,
                    [](const RecordedRequest& r, std::size_t) { return FakeReply::ok(r.path()); },
                    [](const RecordedRequest& r, std::size_t) { return FakeReply::ok(r.path()); },
                    {"/1", "/2", "error", "error", "/5"},
                    "no headers from server, closing connection",
                    {"/5"}},
        // The connection is reset while the third reply is awaited.
        FailureCase{"ResetWhileReadingTheThird", std::nullopt,
                    [](const RecordedRequest& r, std::size_t) { return FakeReply::ok(r.path()); },
                    [](const RecordedRequest&, std::size_t gate) { return FakeReply::reset().after_gate(gate); },
                    {"/1", "/2", "error", "error", "/5"},
                    "no headers from server, closing connection",
                    {"/5"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(KeepAliveTest, AFailedReadIsAnnouncedUnderTheHeadLabel) {
  server.set_handler([](const RecordedRequest&) { return FakeReply::reset(); });
  auto conn = connect();
  ServerRequest item = request("/1");
  conn->requests.push(item);
  EXPECT_FALSE(outcome(item).ok());
  bool announced = false;
  for (const std::string& line : console.lines())
    announced = announced || line.rfind("log_http:HTTP head exception: ", 0) == 0;
  EXPECT_TRUE(announced);
}

// Only the value of the first "Connection" header, exactly "close", ends a connection.
struct ConnectionHeaderCase {
  const char* value;
  std::size_t connections;
};

void PrintTo(const ConnectionHeaderCase& c, std::ostream* out) { *out << "Connection: " << c.value; }

class ConnectionHeaderTest : public KeepAliveTest, public ::testing::WithParamInterface<ConnectionHeaderCase> {};

TEST_P(ConnectionHeaderTest, DecidesWhetherTheConnectionIsKept) {
  std::string value = GetParam().value;
  server.push_reply(FakeReply::bytes("HTTP/1.1 200 OK\r\nConnection: " + value + "\r\nContent-Length: 2\r\n\r\n/1"));
  auto conn = connect();
  ServerRequest first = request("/1"), second = request("/2");
  conn->requests.push(first);
  EXPECT_EQ(body_of(first), "/1");
  conn->requests.push(second);
  EXPECT_EQ(body_of(second), "/2");
  EXPECT_EQ(server.connection_count(), GetParam().connections);
  EXPECT_EQ(console.contains("WARNING: server closed connection"), GetParam().connections == 2);
}

INSTANTIATE_TEST_SUITE_P(Values, ConnectionHeaderTest,
                         ::testing::Values(ConnectionHeaderCase{"close", 2},      // the server said so
                                           ConnectionHeaderCase{"Close", 1},      // compared exactly
                                           ConnectionHeaderCase{"keep-alive", 1}  // nothing to do
                                           ));

// A connection with no reply for more than 60 s is replaced by the next request;
// exactly 60 s is still fine. The first reply is held so that only the connect time
// counts.
struct IdleCase {
  std::chrono::milliseconds quiet;
  int stream_of_second;
};

void PrintTo(const IdleCase& c, std::ostream* out) { *out << c.quiet.count() << " ms quiet"; }

class IdleTest : public KeepAliveTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleTest, TheSixtySecondRule) {
  std::size_t gate = server.new_gate();
  server.set_handler([=](const RecordedRequest& r) {
    return r.path() == "/1" ? FakeReply::ok(r.path()).after_gate(gate) : FakeReply::ok(r.path());
  });
  auto conn = connect();
  ServerRequest first = request("/1"), second = request("/2");
  conn->requests.push(first);
  ASSERT_TRUE(streams->wait_for_flushes(0, 1));
  manual->advance(GetParam().quiet);
  conn->requests.push(second);
  ASSERT_TRUE(streams->wait_for_flushes(GetParam().stream_of_second, GetParam().stream_of_second == 0 ? 2 : 1));
  server.open_gate(gate);
  EXPECT_EQ(body_of(first), "/1");
  EXPECT_EQ(body_of(second), "/2");
}

INSTANTIATE_TEST_SUITE_P(Quiet, IdleTest,
                         ::testing::Values(IdleCase{60000ms, 0},   // not more than 60 s
                                           IdleCase{60001ms, 1}),  // more than 60 s
                         [](const ::testing::TestParamInfo<IdleCase>& info) {
                           return "Quiet" + std::to_string(info.param.quiet.count()) + "ms";
                         });

TEST_F(KeepAliveTest, ALateReplyOnAReplacedConnectionIsDeliveredAndLeavesTheNewOneAlone) {
  std::size_t late = server.new_gate(), held = server.new_gate();
  server.set_handler([=](const RecordedRequest& r) {
    if (r.path() == "/1") return FakeReply::ok(r.path()).after_gate(late);
    if (r.path() == "/2") return FakeReply::ok(r.path()).after_gate(held);
    return FakeReply::ok(r.path());
  });
  auto conn = connect();
  ServerRequest first = request("/1"), second = request("/2"), third = request("/3");
  conn->requests.push(first);
  ASSERT_TRUE(streams->wait_for_flushes(0, 1));
  manual->advance(61s);
  conn->requests.push(second);  // replaces the first connection, begun 61 s after it
  ASSERT_TRUE(streams->wait_for_flushes(1, 1));

  manual->advance(39s);
  server.open_gate(late);
  EXPECT_EQ(body_of(first), "/1");
  ASSERT_TRUE(streams->wait_for_close(0));  // its reader has finished with it

  // Had the late reply counted for the second connection, it would look 22 s quiet.
  manual->advance(22s);
  conn->requests.push(third);
  ASSERT_TRUE(streams->wait_for_flushes(2, 1));
  server.open_gate(held);
  EXPECT_EQ(body_of(second), "/2");
  EXPECT_EQ(body_of(third), "/3");
}

TEST_F(KeepAliveTest, WhenAReplacedConnectionFailsItsGetsGoToTheCurrentOne) {
  std::size_t gate = server.new_gate();
  server.set_handler([=](const RecordedRequest& r) {
    if (r.connection == 0) return FakeReply::reset().after_gate(gate);
    return FakeReply::ok(r.path());
  });
  auto conn = connect();
  std::vector<ServerRequest> old_items = {request("/1"), request("/2"), request("/3", true)};
  for (auto& item : old_items) conn->requests.push(item);
  ASSERT_TRUE(streams->wait_for_flushes(0, 3));
  manual->advance(61s);
  ServerRequest fresh = request("/4");
  conn->requests.push(fresh);
  EXPECT_EQ(body_of(fresh), "/4");

  server.open_gate(gate);
  EXPECT_FALSE(outcome(old_items[0]).ok());     // its answer was being read when the reset came
  EXPECT_EQ(body_of(old_items[1]), "/2");       // a GET: sent again on the current connection
  EXPECT_FALSE(outcome(old_items[2]).ok());     // a POST: never sent twice
  EXPECT_EQ(paths_by_connection()[1], (std::vector<std::string>{"/4", "/2"}));
}

TEST_F(KeepAliveTest, RequestsNeverWrittenOnAReplacedConnectionAreAnswered) {
  std::size_t gate = server.new_gate();
  server.set_handler([=](const RecordedRequest& r) {
    if (r.connection == 0 && r.on_connection == 0) return FakeReply::ok(r.path()).after_gate(gate);
    return FakeReply::ok(r.path());
  });
  auto conn = connect();
  std::vector<ServerRequest> items = queue_gets(*conn, 1, 86);
  ASSERT_TRUE(streams->wait_for_flushes(0, 80));
  // Once the worker has taken the last item, requests 81 to 85 at least are handed to
  // the first connection, unwritten until its 80th reply, which is held. The connection
  // is then replaced for being quiet.
  ASSERT_TRUE(eventually([&] { return conn->requests.size() == 0; }));
  manual->advance(61s);
  std::vector<ServerRequest> later = queue_gets(*conn, 87, 87);
  server.open_gate(gate);
  for (int i = 0; i < 86; ++i) EXPECT_EQ(body_of(items[i]), "/" + std::to_string(i + 1));
  EXPECT_EQ(body_of(later[0]), "/87");
  auto seen = paths_by_connection();
  EXPECT_EQ(seen[0], paths(1, 80));
  std::vector<std::string> second = seen[1];
  std::sort(second.begin(), second.end());
  std::vector<std::string> expected = paths(81, 87);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(second, expected);
}

TEST_F(KeepAliveTest, AFailedWriteFillsItsSlotAndMovesTheRest) {
  std::size_t gate = server.new_gate();
  server.set_handler([=](const RecordedRequest& r) {
    if (r.connection == 0 && r.on_connection == 0) return FakeReply::ok(r.path()).after_gate(gate);
    return FakeReply::ok(r.path());
  });
  streams->failing_flushes = {{0, 2}};
  auto conn = connect();
  std::vector<ServerRequest> items = {request("/1"), request("/2"), request("/3"), request("/4", true)};
  for (auto& item : items) conn->requests.push(item);
  ASSERT_TRUE(streams->wait_for_flushes(0, 4));
  server.open_gate(gate);

  EXPECT_EQ(body_of(items[0]), "/1");
  EXPECT_EQ(error_text(outcome(items[1]).error), "flush refused by the test");
  EXPECT_EQ(body_of(items[2]), "/3");
  EXPECT_FALSE(outcome(items[3]).ok());
  EXPECT_TRUE(console.wait_for_line("WARNING: no headers from server, closing connection"));
  EXPECT_EQ(paths_by_connection()[1], std::vector<std::string>{"/3"});
}

TEST_F(KeepAliveTest, ARefusedConnectionIsRetriedUntilTheServerAccepts) {
  server.refuse_connections();
  manual->on_sleep = [this](int sleeps) {
    if (sleeps == 3) server.accept_connections();
  };
  auto conn = connect();
  ServerRequest item = request("/1");
  conn->requests.push(item);
  EXPECT_EQ(body_of(item), "/1");

  EXPECT_EQ(manual->sleeps.get(), 3);
  int warnings = 0, retries = 0;
  for (const std::string& line : console.lines()) {
    warnings += line.rfind("WARNING: Connection exception: ", 0) == 0;
    retries += line == "INFO: Trying again...";
  }
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(retries, 3);
  EXPECT_EQ(server.connection_count(), 1u);
}


// With no descriptor free, none is free half a second later either while the
// browsers waiting for the pages hold theirs: the items fail at once instead.
TEST_F(KeepAliveTest, WithoutAFreeDescriptorItsItemsFailAtOnceInsteadOfWaiting) {
  auto shortage = std::make_shared<std::atomic<bool>>(true);
  KeepAliveOptions options;
  options.clock = manual->clock();
  options.open_stream = [shortage, open = streams->opener()](const ServerRoute& route, const StreamOpening& opening) {
    // What socket() raises in a process that has used up its descriptors.
    if (*shortage) throw std::system_error(EMFILE, std::generic_category(), "socket");
    return open(route, opening);
  };
  auto conn = make_fast_connection(key, options);
  for (const ServerRequest& item : queue_gets(*conn, 1, 2))
    EXPECT_EQ(body_of(item), "error: socket: Too many open files");
  EXPECT_EQ(manual->sleeps.get(), 0) << "never retried";
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_TRUE(console.contains("WARNING: Connection exception: socket: Too many open files"));

  *shortage = false;
  ServerRequest later = request("/3");
  conn->requests.push(later);
  EXPECT_EQ(body_of(later), "/3") << "served once descriptors are free again";
}

// Both routes a connection's stream can take: plain text, and TLS with an https key.
class KeepAliveRouteTest : public KeepAliveTest, public ::testing::WithParamInterface<bool> {
 protected:
  KeepAliveRouteTest() {
    if (!GetParam()) return;
    testing::write_text_file(dir.str() + "/ca.pem", testing::shared_test_pki().caCertPem);
    https_port = std::make_unique<ScopedEnv>("LANTERNHOP_HTTPS_PORT", std::to_string(server.tls_port()).c_str());
    trust = std::make_unique<ScopedEnv>("LANTERNHOP_TLS_CA_FILE", (dir.str() + "/ca.pem").c_str());
    key = "https://localhost/";
  }

  TempDir dir;
  std::unique_ptr<ScopedEnv> https_port, trust;
};

INSTANTIATE_TEST_SUITE_P(PlainAndTls, KeepAliveRouteTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The server answers in order and reads a request only once it has answered the one
// before, as servers do. The first answer is held until the big POST is being
// written; then a small answer finishes while that write is blocked, and a big one
// follows. Both sizes are far beyond what the socket buffers hold, so a reader that
// stops reading until the write is done holds both ends up.
TEST_P(KeepAliveRouteTest, ABigPostBesideABigAnswerHoldsUpNeither) {
  const std::size_t size = 24 << 20;
  std::size_t post_under_way = server.new_gate();
  server.set_handler([=](const RecordedRequest& r) {
    if (r.path() == "/1") return FakeReply::ok(r.path()).after_gate(post_under_way);
    return FakeReply::ok(r.path() == "/big" ? std::string(size, 'a') : r.path());
  });
  auto conn = connect();
  ServerRequest small = request("/1"), big_answer = request("/big"), big_post = request("/post", true);
  big_post.request = build_request(false, "lanternhop-test", std::nullopt, big_post.requestUri,
                                   FormParams{{"data", std::string(size, 'x')}}, true)
                         .second;
  for (const ServerRequest* item : {&small, &big_answer, &big_post}) conn->requests.push(*item);
  ASSERT_TRUE(streams->wait_for_flushes(0, 3));
  server.open_gate(post_under_way);

  EXPECT_EQ(body_of(small), "/1");
  Outcome<ServerReply> answer = outcome(big_answer);
  ASSERT_TRUE(answer.ok()) << error_text(answer.error);
  EXPECT_EQ(answer.value->replyBody.size(), size);
  EXPECT_EQ(body_of(big_post), "/post");
  EXPECT_EQ(server.requests().back().body.size(), size + 5);
  EXPECT_EQ(server.requests().back().tls, GetParam());
}


// One byte every 20 ms never trips the read timeout; only the exchange's deadline
// ends it. The connection is replaced: the GET written behind it goes out again on
// the new one, and later requests are served as usual.
TEST_F(KeepAliveTest, ATricklingAnswerEndsAtTheExchangeDeadline) {
  server.set_handler([](const RecordedRequest& r) {
    if (r.path() == "/trickle")
      return FakeReply::trickle("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 20ms);
    return FakeReply::ok(r.path());
  });
  auto conn = connect(ExchangeLimits{.exchangeLimit = 1s});
  ServerRequest trickled = request("/trickle"), behind = request("/2");
  conn->requests.push(trickled);
  conn->requests.push(behind);
  EXPECT_EQ(body_of(trickled),
            "error: Network error: no complete answer from the game server to GET /trickle within 1 s");
  EXPECT_EQ(body_of(behind), "/2");
  ServerRequest later = request("/3");
  conn->requests.push(later);
  EXPECT_EQ(body_of(later), "/3");
  EXPECT_TRUE(console.wait_for_line("WARNING: no headers from server, closing connection"));
}

// Answers that no game page comes near are refused at once, without waiting for or
// keeping what the server would send; the next request goes out on a new connection.
TEST_F(KeepAliveTest, AnAnswerNoGamePageComesNearIsRefused) {
  std::string endless_head;
  for (int i = 0; i < 40000; ++i) endless_head += "X-A: b\r\n";
  struct Case {
    const char* why;
    std::string raw;
    std::string error;
  } cases[] = {
      {"a 2 GiB body announced", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\nxx",
       "the server's answer body is longer than 64 MiB"},
      {"a chunk of 2 GiB announced", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\nxx",
       "the server's answer body is longer than 64 MiB"},
      {"a header line that never ends", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(300 * 1024, 'a'),
       "a line from the server is longer than 256 KiB"},
      {"a head of endless short lines", "HTTP/1.1 200 OK\r\n" + endless_head,
       "the server's answer head is longer than 256 KiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    server.push_reply(FakeReply::bytes(c.raw).then_keep_open(true));
    auto conn = connect();
    ServerRequest refused = request("/refused"), next = request("/next");
    conn->requests.push(refused);
    EXPECT_EQ(body_of(refused), "error: " + c.error);
    conn->requests.push(next);
    EXPECT_EQ(body_of(next), "/next");
  }
}


// An https request never goes out in plain text, even on a connection whose key is a
// plain http URL: the connection is replaced by one over TLS for it, and by a plain
// one again for what follows.
TEST_F(KeepAliveTest, AnHttpsItemOnAPlainConnectionGoesOverTls) {
  TempDir dir;
  testing::write_text_file(dir.str() + "/ca.pem", testing::shared_test_pki().caCertPem);
  ScopedEnv https_port("LANTERNHOP_HTTPS_PORT", std::to_string(server.tls_port()).c_str());
  ScopedEnv trust("LANTERNHOP_TLS_CA_FILE", (dir.str() + "/ca.pem").c_str());
  auto conn = connect();
  ServerRequest before = request("/1"), secure = request("/2"), after = request("/3");
  secure.requestUri = parse_uri_ref("https://localhost/2");
  secure.request.uri = secure.requestUri;
  for (const ServerRequest* item : {&before, &secure, &after}) conn->requests.push(*item);
  EXPECT_EQ(body_of(before), "/1");
  EXPECT_EQ(body_of(secure), "/2");
  EXPECT_EQ(body_of(after), "/3");
  // Three connections: the order in which their requests reach the server is open.
  std::map<std::string, bool> tls;
  for (const RecordedRequest& r : server.requests()) tls[r.path()] = r.tls;
  EXPECT_EQ(tls, (std::map<std::string, bool>{{"/1", false}, {"/2", true}, {"/3", false}}));
}

// A connection that nobody uses keeps no thread and no TCP connection; the next
// request finds it as good as new.
TEST_F(KeepAliveTest, AnIdleConnectionLetsGoOfItsThreadsAndServerConnectionUntilItIsUsedAgain) {
  const std::size_t threadsBefore = testing::working_thread_count();
  auto conn = connect({}, 0ms);
  std::vector<ServerRequest> first = queue_gets(*conn, 1, 2);
  EXPECT_EQ(body_of(first[1]), "/2");

  EXPECT_TRUE(streams->wait_for_close(0));
  // The queue worker and the reader, and with them the fake server's
  // thread for that connection.
  EXPECT_TRUE(eventually([&] { return testing::working_thread_count() <= threadsBefore; }));
  EXPECT_FALSE(conn->requests.worker_running());

  std::vector<ServerRequest> again = queue_gets(*conn, 3, 3);
  EXPECT_EQ(body_of(again[0]), "/3");
  EXPECT_EQ(paths_by_connection()[1], paths(3, 3));
}

// Withdrawn items are never written and take none of a connection's 80 places. The
// first write is held, so the other 84 items are still queued when two of them are
// withdrawn.
TEST_F(KeepAliveTest, WithdrawnItemsAreNeverWrittenAndTakeNoPlaceOnAConnection) {
  streams->held_flushes = {{0, 1}};
  auto conn = connect();
  std::vector<ServerRequest> items = queue_gets(*conn, 1, 85);
  ASSERT_TRUE(streams->wait_for_flushes(0, 1));
  for (int withdrawn : {40, 80}) {
    const ServerRequest& item = items[withdrawn - 1];
    EXPECT_TRUE(withdraw(item.fate, item.replySlot,
                         std::make_exception_ptr(LanternhopException::Network("the requester gave up"))));
  }
  streams->release_flushes();

  for (int i = 1; i <= 85; ++i) {
    bool withdrawn = i == 40 || i == 80;
    EXPECT_EQ(body_of(items[i - 1]), withdrawn ? "error: Network error: the requester gave up" : "/" + std::to_string(i))
        << i;
  }
  auto seen = paths_by_connection();
  std::vector<std::string> first = paths(1, 82);
  first.erase(first.begin() + 79);
  first.erase(first.begin() + 39);
  EXPECT_EQ(seen[0], first);
  EXPECT_EQ(seen[1], paths(83, 85));
}

}  // namespace
}  // namespace lanternhop
