/*
 * Drives a Listener over real loopback sockets and checks what a client sees: statuses, bodies,
 * framing headers and whether the connection stays open. Each test starts a listener on a free
 * port, talks to it through Client, Fetch or a plain socket, and ends with Shutdown, whose result
 * is checked too. Echo is the plain handler. Latch and StreamProbe let a test hold a handler or
 * stream at a known point through a mutex, a condition variable and flags. Handlers run on the
 * listener's threads while assertions run on the test's thread, so shared state is locked, or read
 * once the writer has finished.
 */
#include "httpcore/listener.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "httpcore/body.h"
#include "httpcore/client.h"

namespace skelmir::httpcore {
namespace {

// Echoes the body read within a limit of 16 bytes; "/skip" reads nothing.
void Echo(const httpmsg::Request& req, httpmsg::Response& res) {
  if (req.target == "/skip") {
    res.body = "skipped";
    return;
  }
  // The listener may run this handler twice for one request, first with the bytes that came with
  // the head. Nothing before the read has a lasting effect, so a second run is harmless.
  auto body = ReadBody(req, 16);
  if (!body) {
    // Both kinds of failure answer 413; the body text tells them apart.
    httpmsg::PlainError(res, 413, base::Is(body.error(), ErrBodyTooLarge) ? "too large" : "failed");
    return;
  }
  res.headers.Set("Content-Type", "text/plain");
  res.body = "got:" + *body;
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listener::Listen("127.0.0.1", 0, Echo, ListenerOptions{});
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = std::move(*l);
    listener_->Start();
  }
  // The result is checked, so a handler still stuck when the five seconds end fails the test that
  // left it there.
  void TearDown() override { EXPECT_TRUE(listener_->Shutdown(5 * base::kSecond).has_value()); }

  // EXPECT is used because the ASSERT macros return without a value and compile only in functions
  // returning void.
  Client Connect() {
    auto c = Client::Connect(listener_->port());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, KeepsAliveAndAnswersHeadWithoutBody) {
  Client c = Connect();
  // The request is method, target, headers and body. The answer is "got:" plus three bytes, hence
  // the Content-Length of 7 below.
  auto a = c.Do({"POST", "/", {}, "abc"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "got:abc");
  EXPECT_EQ(a->headers.Get("Content-Length"), "7");
  // Echo runs with an empty body and produces the four bytes "got:", so the length is announced as
  // 4 while no body follows.
  auto b = c.Do({"HEAD", "/", {}, ""});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->headers.Get("Content-Length"), "4");
  EXPECT_EQ(b->body, "");
  // A third request on the same connection would read any stray body bytes of the HEAD answer as
  // the start of its own answer.
  auto d = c.Do({"GET", "/", {}, ""});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, "got:");
}

TEST_F(ListenerTest, BoundsBodiesWhileReadingAndClosesAfterward) {
  // Exactly the limit, chunked without Content-Length.
  Client c = Connect();
  // Chunk sizes are hexadecimal: 10 announces 16 bytes, exactly Echo's limit. The zero chunk ends
  // the body, so it is read whole and the connection can be kept.
  ASSERT_TRUE(c.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "10\r\n0123456789abcdef\r\n0\r\n\r\n")
                  .has_value());
  auto ok = c.Read();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "got:0123456789abcdef");
  EXPECT_FALSE(c.PeerClosed(100));

  // One byte over: answered while the rest is still unsent, then closed.
  Client over = Connect();
  // Hexadecimal 11 is 17 bytes, one past the limit. No final zero chunk is sent, so a listener
  // that waited for the end of the body would have nothing to answer yet.
  ASSERT_TRUE(over.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "11\r\n0123456789abcdefg\r\n")
                  .has_value());
  auto res = over.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  EXPECT_TRUE(over.PeerClosed());

  // A body the handler never reads also closes the connection.
  Client skip = Connect();
  // The six bytes would fit within Echo's limit, so the close comes from the body being left
  // unread and not from its size.
  auto s = skip.Do({"POST", "/skip", {}, "unread"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->body, "skipped");
  EXPECT_TRUE(skip.PeerClosed());
}

TEST_F(ListenerTest, AnswersExpectContinueOnFirstRead) {
  Client c = Connect();
  // The two body bytes are held back until the interim answer arrives. A listener that waited for
  // them before sending 100 would leave both sides waiting.
  ASSERT_TRUE(c.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                        "Content-Length: 2\r\n\r\n")
                  .has_value());
  auto interim = c.Read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.SendRaw("hi").has_value());
  auto res = c.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "got:hi");
}

TEST_F(ListenerTest, RefusesOversizedHeadsAndGarbage) {
  Client c = Connect();
  // The value alone is 33000 bytes, past the default max_header_bytes of 32768.
  std::string big(33000, 'a');
  ASSERT_TRUE(c.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n").has_value());
  auto res = c.Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->status, 431);

  Client g = Connect();
  ASSERT_TRUE(g.SendRaw("NOT HTTP\r\n\r\n").has_value());
  auto bad = g.Read();
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);
}

}  // namespace
}  // namespace skelmir::httpcore

namespace skelmir::httpcore {
namespace {

// A handler that blocks until released, to hold a worker thread.
struct Latch {
  // Guards open and entered. One condition variable serves both directions: Wait wakes
  // AwaitEntered, and Open wakes Wait.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int entered = 0;
  void Wait() {
    std::unique_lock lock(mu);
    // Counted under the lock before blocking, so once AwaitEntered(1) returns true a handler is
    // known to occupy its thread. The count never goes down.
    ++entered;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool AwaitEntered(int n) {
    std::unique_lock lock(mu);
    // Gives up with false after ten seconds, so a handler that never starts fails the test instead
    // of hanging it.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered >= n; });
  }
  void Open() {
    std::lock_guard lock(mu);
    // The latch is never closed again, so a Wait that comes after this returns at once.
    open = true;
    cv.notify_all();
  }
};

TEST(ListenerShutdownTest, ClosesIdleAndStalledConnectionsAndCutsBusyHandlersAfterTheDrain) {
  Latch latch;
  auto handler = [&latch](const httpmsg::Request& req, httpmsg::Response& res) {
    if (req.target == "/block") latch.Wait();
    Echo(req, res);
  };
  ListenerOptions options;
  // Far below the default of five seconds, so the stalled bodies are cut quickly.
  options.read_header_timeout = 300 * base::kMillisecond;  // the grace for unfinished bodies
  auto l = Listener::Listen("127.0.0.1", 0, handler, options);
  ASSERT_TRUE(l.has_value());
  (*l)->Start();
  auto idle = Client::Connect((*l)->port());
  ASSERT_TRUE(idle.has_value());
  // A completed request leaves the connection in keep-alive, which is the idle state Shutdown
  // should close.
  ASSERT_TRUE(idle->Do({"GET", "/", {}, ""}).has_value());
  // Bodies that never finish, short and long, hold no handler: they are cut
  // once the grace has passed and do not fail the drain.
  std::vector<Client> stalled;
  for (std::string length : {"10", "5000000"}) {
    auto c = Client::Connect((*l)->port());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: " + length + "\r\n\r\n")
                    .has_value());
    // The interim answer shows that Echo has already asked for the body, so the listener is
    // waiting for body bytes when Shutdown begins.
    auto interim = c->Read();
    ASSERT_TRUE(interim.has_value());
    ASSERT_EQ(interim->status, 100);
    stalled.push_back(std::move(*c));
  }
  // The ten second bound lies above the 300 ms grace but below both the 20 second drain and the 30
  // second read timeout, so waiting out either of those would fail here.
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE((*l)->Shutdown(20 * base::kSecond).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(idle->PeerClosed());
  for (Client& c : stalled) EXPECT_TRUE(c.PeerClosed());

  // A handler still at work when the drain ends is cut and reported.
  auto busy_listener = Listener::Listen("127.0.0.1", 0, handler, options);
  ASSERT_TRUE(busy_listener.has_value());
  (*busy_listener)->Start();
  auto busy = Client::Connect((*busy_listener)->port());
  ASSERT_TRUE(busy.has_value());
  ASSERT_TRUE(busy->SendRaw("GET /block HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  // Shutdown must find the handler already running, or there would be nothing to cut. The latch is
  // still closed and its count still zero here, as no earlier request asked for /block.
  ASSERT_TRUE(latch.AwaitEntered(1));
  // Released once the listener has given up on it and closed its socket.
  std::thread release([&latch, &busy] {
    // Opening the latch before the close could let the handler finish within the drain, and
    // Shutdown would then report success. The wait runs on its own thread because Shutdown blocks
    // this one.
    EXPECT_TRUE(busy->PeerClosed(10000));
    latch.Open();
  });
  auto s = (*busy_listener)->Shutdown(200 * base::kMillisecond);
  // Joined before the assertions: an ASSERT that returned early would destroy a joinable
  // std::thread, which ends the process.
  release.join();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "http: server drain timed out");
  // Fetch is tried only if the connect succeeds, and a failure of either shows that requests are
  // no longer served.
  EXPECT_FALSE(Client::Connect((*busy_listener)->port()).has_value() &&
               Fetch((*busy_listener)->port(), {"GET", "/", {}, ""}).has_value());
}

}  // namespace
}  // namespace skelmir::httpcore

namespace skelmir::httpcore {
namespace {

// A streaming handler driven by the test: it writes "first\n", then waits
// for the test's go-ahead or the end of its context; on the go-ahead it
// writes "second\n" and returns. What it saw is recorded.
struct StreamProbe {
  // Guards the four flags below, which the stream's thread and the test's thread share.
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  bool returned = false;
  bool ended_by_context = false;
  // Starts as true so that expecting false passes only when the late write was really tried and
  // refused.
  bool write_after_end = true;

  // The returned handler and its stream function capture this, so the probe must outlive the
  // listener that runs them.
  httpmsg::Handler Handler() {
    return [this](const httpmsg::Request&, httpmsg::Response& res) {
      res.headers.Set("Content-Type", "text/event-stream");
      res.stream = [this](const base::Context& ctx, httpmsg::StreamWriter& out) {
        out.Write("first\n");
        // The end of the context is not guarded by mu. Taking mu before notifying keeps the
        // wake-up from falling between the wait's check of ctx.Done() and its sleep, where it
        // would be lost.
        base::DoneRegistration wake = ctx.OnDone([this] {
          std::lock_guard lock(mu);
          cv.notify_all();
        });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go || ctx.Done(); });
        // If the go-ahead and the end of the context coincide, the end wins and "second\n" is not
        // sent.
        if (ctx.Done()) {
          ended_by_context = true;
          write_after_end = out.Write("late\n");
        } else {
          // The write may block on the network, so mu is released meanwhile for the context
          // callback and the test. It is taken again to set the last flag.
          lock.unlock();
          out.Write("second\n");
          lock.lock();
        }
        // Set after the other flags and under the same lock, so a test that sees it through
        // WaitReturned also sees their final values for that stream.
        returned = true;
        cv.notify_all();
      };
    };
  }
  void Release() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
  bool WaitReturned() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return returned; });
  }
};

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = Listener::Listen("127.0.0.1", 0, probe_.Handler(), ListenerOptions{});
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener_ = std::move(*l);
    listener_->Start();
  }
  // A test may already have shut the listener down; this second call relies on Shutdown being
  // idempotent.
  void TearDown() override { EXPECT_TRUE(listener_->Shutdown(5 * base::kSecond).has_value()); }

  // Opens a stream and reads its head and first piece.
  Client Open() {
    auto c = Client::Connect(listener_->port());
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(c->SendRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    // Only the head is read: without Content-Length or chunked framing the body ends when the
    // connection closes, and the probe holds that back.
    auto head = c->ReadHead();
    EXPECT_TRUE(head.has_value());
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
      EXPECT_FALSE(head->headers.Has("Content-Length"));
      EXPECT_FALSE(head->headers.Has("Transfer-Encoding"));
      EXPECT_EQ(head->headers.Get("Connection"), "close");
    }
    // The stream function is still waiting at this point, so receiving the line shows that a Write
    // is sent without waiting for the function to return.
    auto first = c->ReadUntil("\n");
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_EQ(*first, "first\n");
    }
    return std::move(*c);
  }

  // Declared before the listener so that it is destroyed after it; the handler points into the
  // probe.
  StreamProbe probe_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(StreamTest, PiecesArriveAsWrittenAndTheConnectionClosesAtTheEnd) {
  Client c = Open();
  EXPECT_FALSE(c.ReadUntil("\n", 100).has_value());  // nothing more until released
  probe_.Release();
  auto second = c.ReadUntil("\n");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(*second, "second\n");
  EXPECT_TRUE(c.PeerClosed());
  // ended_by_context is read below without the lock, so the stream must have finished first.
  ASSERT_TRUE(probe_.WaitReturned());
  EXPECT_FALSE(probe_.ended_by_context);
}

TEST_F(StreamTest, ClientLeavingEndsTheContextAndLaterWritesFail) {
  {
    Client c = Open();
  }  // closed
  // The probe is never released here, so the end of its context is what gets it out of its wait.
  ASSERT_TRUE(probe_.WaitReturned());
  EXPECT_TRUE(probe_.ended_by_context);
  EXPECT_FALSE(probe_.write_after_end);
}

TEST_F(StreamTest, ShutdownEndsOpenStreamsPromptly) {
  Client a = Open();
  Client b = Open();
  auto started = std::chrono::steady_clock::now();
  // Both streams share one probe and neither is released. Shutdown waits for their threads, which
  // is why the flag can be read below without WaitReturned. Waiting out the 20 second drain would
  // break the three second bound.
  auto s = listener_->Shutdown(20 * base::kSecond);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  EXPECT_TRUE(probe_.ended_by_context);
  EXPECT_TRUE(a.PeerClosed());
  EXPECT_TRUE(b.PeerClosed());
}

TEST_F(StreamTest, HeadAnswersTheHeadersWithoutRunningTheStream) {
  auto c = Client::Connect(listener_->port());
  ASSERT_TRUE(c.has_value());
  // A stream that ran would wait for a release that never comes and keep the connection open, so
  // the close below shows that the head was the whole answer.
  ASSERT_TRUE(c->SendRaw("HEAD /events HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  auto head = c->ReadHead();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(c->PeerClosed());
  EXPECT_FALSE(probe_.returned);
}

}  // namespace
}  // namespace skelmir::httpcore

namespace skelmir::httpcore {
namespace {

TEST(StreamWriteTimeoutTest, AStalledReaderFailsTheWriteAndEndsTheContext) {
  // Can be set only once, as a second set_value throws; the test therefore sends a single request.
  std::promise<std::pair<int, bool>> outcome;  // pieces written, context ended
  auto handler = [&outcome](const httpmsg::Request&, httpmsg::Response& res) {
    res.stream = [&outcome](const base::Context& ctx, httpmsg::StreamWriter& out) {
      // 100000 pieces of 65536 bytes make about 6.5 GB, far more than socket buffers hold, so with
      // no reader a write has to stall.
      std::string piece(64 * 1024, 'x');
      int written = 0;
      while (written < 100000 && out.Write(piece)) ++written;
      // Sampled right after the failed Write, so the context must have ended by the time Write
      // returns false.
      outcome.set_value({written, ctx.Done()});
    };
  };
  ListenerOptions options;
  options.write_timeout = 200 * base::kMillisecond;
  auto l = Listener::Listen("127.0.0.1", 0, handler, options);
  ASSERT_TRUE(l.has_value());
  (*l)->Start();
  auto c = Client::Connect((*l)->port());
  ASSERT_TRUE(c.has_value());
  // The client stays open until the end of the test, so the write fails from the timeout and not
  // from a closed peer.
  ASSERT_TRUE(c->SendRaw("GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());  // never read
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(8)), std::future_status::ready);
  auto [written, ended] = future.get();
  EXPECT_LT(written, 100000);
  EXPECT_TRUE(ended);
  EXPECT_TRUE((*l)->Shutdown(5 * base::kSecond).has_value());
}

}  // namespace
}  // namespace skelmir::httpcore

namespace skelmir::httpcore {
namespace {

// Bodies are read off the worker threads: with one worker, connections that
// announce bodies and stall (short, long, chunked, waiting for 100-continue)
// do not delay other requests, and a long body reaches a handler that asks
// for it (after a first run that found it short) with what the handler kept
// from that first run.
TEST(ListenerBodyTest, StalledBodiesHoldNoWorkerAndLongBodiesArriveWhole) {
  // Guards runs, which a worker thread raises and the test's thread reads.
  std::mutex mu;
  int runs = 0;
  // Its address is the key under which the handler keeps its string; the value plays no part.
  const char keep_key = 0;
  auto handler = [&](const httpmsg::Request& req, httpmsg::Response& res) {
    if (req.target != "/long") return Echo(req, res);
    {
      std::lock_guard lock(mu);
      ++runs;
    }
    // A later run for the same request finds here what the first one kept. The pointer is untyped,
    // so the cast below relies on this key holding a std::string.
    auto kept = KeptForRequest(req, &keep_key);
    if (kept == nullptr) {
      kept = std::make_shared<std::string>("first run");
      KeepForRequest(req, &keep_key, kept);
    }
    // The limit of 4194304 bytes leaves room for the 3145728 byte body sent below. A run that
    // finds the body short also leaves through the error branch, before the listener runs the
    // handler again with more bytes.
    auto body = ReadBody(req, 4 << 20);
    if (!body) return httpmsg::PlainError(res, 400, body.error().message());
    res.body = *static_cast<std::string*>(kept.get()) + " " + std::to_string(body->size());
  };
  ListenerOptions options;
  options.worker_threads = 1;
  auto l = Listener::Listen("127.0.0.1", 0, handler, options);
  ASSERT_TRUE(l.has_value());
  (*l)->Start();
  const uint16_t port = (*l)->port();

  // Owns the clients so that their sockets stay open; a client destroyed in the loop would end its
  // stall.
  std::vector<Client> stalled;
  for (const char* head : {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc",
                           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n",
                           "POST /long HTTP/1.1\r\nHost: x\r\nContent-Length: 9000000\r\n\r\n",
                           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
                           "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: 10\r\n\r\n"}) {
    // Five heads, four times each, give twenty stalled connections against a single worker thread.
    for (int i = 0; i < 4; ++i) {
      auto c = Client::Connect(port);
      ASSERT_TRUE(c.has_value());
      ASSERT_TRUE(c->SendRaw(head).has_value());
      stalled.push_back(std::move(*c));
    }
  }
  // The five second bound is well below the default read timeout of 30 seconds, which a worker
  // held by a stalled body could cost.
  for (int i = 0; i < 3; ++i) {
    auto started = std::chrono::steady_clock::now();
    auto res = Fetch(port, {"POST", "/", {}, "hello"});
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "got:hello");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }

  // A 3 MiB body sent in pieces.
  auto c = Client::Connect(port);
  ASSERT_TRUE(c.has_value());
  const size_t size = 3 << 20;
  ASSERT_TRUE(c->SendRaw("POST /long HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(size) + "\r\n\r\n")
                  .has_value());
  std::string piece(size / 8, 'z');
  // Eight pieces of 393216 bytes make up the announced 3145728.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(c->SendRaw(piece).has_value());
  auto res = c->Read();
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->body, "first run " + std::to_string(size));
  {
    std::lock_guard lock(mu);
    // Counts runs over every /long request, the stalled ones included, and how often a body needs
    // another run depends on arrival, so just a lower bound is checked.
    EXPECT_GE(runs, 1);
  }
  EXPECT_FALSE(c->PeerClosed(100));  // read whole: the connection stays open
  // Closing the stalled clients first spares Shutdown the grace for unfinished bodies, which by
  // default is as long as the five second drain.
  stalled.clear();
  EXPECT_TRUE((*l)->Shutdown(5 * base::kSecond).has_value());
}

// Requests a strict server refuses get 400 and a closed connection; an
// absolute-form target naming the request's host is served as its path.
TEST_F(ListenerTest, RefusesAmbiguousFraming) {
  struct Case {
    const char* name;
    std::string request;
  };
  // Each request breaks one rule and is otherwise complete, so a lenient server would answer it.
  // The identity case carries a correct Content-Length, for example, and the equal Host lines do
  // not even contradict each other.
  const Case refused[] = {
      {"coding list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"identity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nab"},
      {"two lines", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
      {"two equal hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n"},
      {"folded", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n b\r\n\r\n"},
      {"folded tab", "GET / HTTP/1.1\r\nHost: x\r\nX-Long: a\r\n\tb\r\n\r\n"},
      {"other authority", "GET http://elsewhere/skip HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"not a target", "GET skip HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // A refused connection is closed, so each case needs a fresh one.
    Client client = Connect();
    ASSERT_TRUE(client.SendRaw(c.request).has_value());
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 400);
    EXPECT_TRUE(client.PeerClosed());
  }
  // The near misses that must pass: the coding name, the scheme and the host compare without
  // regard to case, so "Chunked" counts as chunked and X matches the Host x.
  const Case served[] = {
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n"},
      {"own authority", "GET http://x/skip HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"own authority, letter case", "GET HTTPS://X/skip?q=1 HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.name);
    Client client = Connect();
    ASSERT_TRUE(client.SendRaw(c.request).has_value());
    auto res = client.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->status, 200);
  }
}

// A request on a busy lane waits there without delaying the main pool.
TEST(ListenerLaneTest, ABusyLaneLeavesTheOthersFree) {
  Latch latch;
  auto handler = [&latch](const httpmsg::Request& req, httpmsg::Response& res) {
    if (req.target == "/heavy") latch.Wait();
    res.body = "done " + req.target;
  };
  ListenerOptions options;
  options.worker_threads = 1;
  // The first entry sizes lane 1, as lane 0 is the main pool. With one thread in each, a single
  // blocked request fills its lane.
  options.lane_threads = {1};
  options.lane = [](const httpmsg::Request& req) -> size_t { return req.target == "/heavy" ? 1 : 0; };
  auto l = Listener::Listen("127.0.0.1", 0, handler, options);
  ASSERT_TRUE(l.has_value());
  (*l)->Start();
  std::vector<Client> heavy;
  for (int i = 0; i < 3; ++i) {
    auto c = Client::Connect((*l)->port());
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE(c->SendRaw("GET /heavy HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    heavy.push_back(std::move(*c));
  }
  // Waits for one entry and not three: lane 1 has one thread, so the other two requests queue
  // behind it until the latch opens.
  ASSERT_TRUE(latch.AwaitEntered(1));
  // Had the heavy requests shared lane 0, its sole thread would be blocked and this fetch would
  // get no answer.
  auto light = Fetch((*l)->port(), {"GET", "/light", {}, ""});
  ASSERT_TRUE(light.has_value());
  EXPECT_EQ(light->body, "done /light");
  // The latch stays open, so the two queued requests pass straight through it in their turn.
  latch.Open();
  for (Client& c : heavy) {
    auto res = c.Read();
    ASSERT_TRUE(res.has_value());
    EXPECT_EQ(res->body, "done /heavy");
  }
  EXPECT_TRUE((*l)->Shutdown(5 * base::kSecond).has_value());
}

}  // namespace
}  // namespace skelmir::httpcore

namespace skelmir::httpcore {
namespace {

// Adds user and system time over all threads of the process, so it covers the listener's I/O
// threads. Seconds of 1 and 0 with microseconds of 250000 and 500000 give 1.75.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Out of descriptors, the accept loop pauses instead of spinning, and
// serves the waiting connection once descriptors are free again.
TEST(ListenerAcceptTest, PausesWhileOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  // The undefined-behaviour checker built in beside it needs descriptors of
  // its own for its type checks, which this test takes away.
  GTEST_SKIP() << "needs a build without the address and undefined-behaviour checkers";
#endif
  auto l = Listener::Listen("127.0.0.1", 0, Echo, ListenerOptions{});
  ASSERT_TRUE(l.has_value());
  (*l)->Start();
  // The client's socket is made first, so that connecting needs no
  // descriptor; then every descriptor is taken.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // Lowers just the soft limit, which can be raised again without privileges up to the unchanged
  // hard limit. The minimum keeps a soft limit already below 512 as it is.
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons((*l)->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen backlog, so this can succeed before the
  // listener accepts. The result is asserted later, once descriptors are free again.
  bool connected = connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  double before = CpuSeconds();
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Divides by the measured time because a sleep may overshoot: 0.1 s of processor time over 1.25
  // s gives 0.08. This thread sleeps meanwhile, so the listener's threads account for nearly all
  // of it.
  double busy = (CpuSeconds() - before) /
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Released before the assertions, so a failing one does not leave the process without
  // descriptors.
  for (int fd : filler) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(filler.empty());
  ASSERT_TRUE(connected);
  // A loop retrying accept without a pause would keep a core busy and bring this near 1.
  EXPECT_LT(busy, 0.2) << "share of a core used while out of descriptors";
  // Asks for a close after the answer, since the receive loop below runs until the peer closes and
  // would otherwise sit out the idle timeout.
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nback";
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would end the whole
  // test program.
  ASSERT_EQ(send(client, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = recv(client, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  close(client);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(answer.ends_with("got:back")) << answer;
  EXPECT_TRUE((*l)->Shutdown(5 * base::kSecond).has_value());
}

}  // namespace
}  // namespace skelmir::httpcore
