#include "httpcore/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <utility>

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
  auto body = ReadBody(req, 16);
  if (!body) {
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
  void TearDown() override { EXPECT_TRUE(listener_->Shutdown(5 * base::kSecond).has_value()); }

  Client Connect() {
    auto c = Client::Connect(listener_->port());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  std::unique_ptr<Listener> listener_;
};

TEST_F(ListenerTest, KeepsAliveAndAnswersHeadWithoutBody) {
  Client c = Connect();
  auto a = c.Do({"POST", "/", {}, "abc"});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "got:abc");
  EXPECT_EQ(a->headers.Get("Content-Length"), "7");
  auto b = c.Do({"HEAD", "/", {}, ""});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->headers.Get("Content-Length"), "4");
  EXPECT_EQ(b->body, "");
  auto d = c.Do({"GET", "/", {}, ""});
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->body, "got:");
}

TEST_F(ListenerTest, BoundsBodiesWhileReadingAndClosesAfterward) {
  // Exactly the limit, chunked without Content-Length.
  Client c = Connect();
  ASSERT_TRUE(c.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "10\r\n0123456789abcdef\r\n0\r\n\r\n")
                  .has_value());
  auto ok = c.Read();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body, "got:0123456789abcdef");
  EXPECT_FALSE(c.PeerClosed(100));

  // One byte over: answered while the rest is still unsent, then closed.
  Client over = Connect();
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
  auto s = skip.Do({"POST", "/skip", {}, "unread"});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->body, "skipped");
  EXPECT_TRUE(skip.PeerClosed());
}

TEST_F(ListenerTest, AnswersExpectContinueOnFirstRead) {
  Client c = Connect();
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

TEST(ListenerShutdownTest, ClosesIdleConnectionsAndCutsStalledRequestsAfterTheDrain) {
  auto l = Listener::Listen("127.0.0.1", 0, Echo, ListenerOptions{});
  ASSERT_TRUE(l.has_value());
  (*l)->Start();
  auto idle = Client::Connect((*l)->port());
  ASSERT_TRUE(idle.has_value());
  ASSERT_TRUE(idle->Do({"GET", "/", {}, ""}).has_value());
  // A request whose body never finishes holds its handler.
  auto stalled = Client::Connect((*l)->port());
  ASSERT_TRUE(stalled.has_value());
  ASSERT_TRUE(stalled
                  ->SendRaw("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                            "Content-Length: 10\r\n\r\n")
                  .has_value());
  auto interim = stalled->Read();
  ASSERT_TRUE(interim.has_value());
  ASSERT_EQ(interim->status, 100);

  auto s = (*l)->Shutdown(200 * base::kMillisecond);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "http: server drain timed out");
  EXPECT_TRUE(idle->PeerClosed());
  EXPECT_FALSE(Client::Connect((*l)->port()).has_value() &&
               Fetch((*l)->port(), {"GET", "/", {}, ""}).has_value());
}

}  // namespace
}  // namespace skelmir::httpcore

namespace skelmir::httpcore {
namespace {

// A streaming handler driven by the test: it writes "first\n", then waits
// for the test's go-ahead or the end of its context; on the go-ahead it
// writes "second\n" and returns. What it saw is recorded.
struct StreamProbe {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  bool returned = false;
  bool ended_by_context = false;
  bool write_after_end = true;

  httpmsg::Handler Handler() {
    return [this](const httpmsg::Request&, httpmsg::Response& res) {
      res.headers.Set("Content-Type", "text/event-stream");
      res.stream = [this](const base::Context& ctx, httpmsg::StreamWriter& out) {
        out.Write("first\n");
        base::DoneRegistration wake = ctx.OnDone([this] {
          std::lock_guard lock(mu);
          cv.notify_all();
        });
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return go || ctx.Done(); });
        if (ctx.Done()) {
          ended_by_context = true;
          write_after_end = out.Write("late\n");
        } else {
          lock.unlock();
          out.Write("second\n");
          lock.lock();
        }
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
  void TearDown() override { EXPECT_TRUE(listener_->Shutdown(5 * base::kSecond).has_value()); }

  // Opens a stream and reads its head and first piece.
  Client Open() {
    auto c = Client::Connect(listener_->port());
    EXPECT_TRUE(c.has_value());
    EXPECT_TRUE(c->SendRaw("GET /events HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
    auto head = c->ReadHead();
    EXPECT_TRUE(head.has_value());
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->headers.Get("Content-Type"), "text/event-stream");
      EXPECT_FALSE(head->headers.Has("Content-Length"));
      EXPECT_FALSE(head->headers.Has("Transfer-Encoding"));
      EXPECT_EQ(head->headers.Get("Connection"), "close");
    }
    auto first = c->ReadUntil("\n");
    EXPECT_TRUE(first.has_value());
    if (first) {
      EXPECT_EQ(*first, "first\n");
    }
    return std::move(*c);
  }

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
  ASSERT_TRUE(probe_.WaitReturned());
  EXPECT_FALSE(probe_.ended_by_context);
}

TEST_F(StreamTest, ClientLeavingEndsTheContextAndLaterWritesFail) {
  {
    Client c = Open();
  }  // closed
  ASSERT_TRUE(probe_.WaitReturned());
  EXPECT_TRUE(probe_.ended_by_context);
  EXPECT_FALSE(probe_.write_after_end);
}

TEST_F(StreamTest, ShutdownEndsOpenStreamsPromptly) {
  Client a = Open();
  Client b = Open();
  auto started = std::chrono::steady_clock::now();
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
  std::promise<std::pair<int, bool>> outcome;  // pieces written, context ended
  auto handler = [&outcome](const httpmsg::Request&, httpmsg::Response& res) {
    res.stream = [&outcome](const base::Context& ctx, httpmsg::StreamWriter& out) {
      std::string piece(64 * 1024, 'x');
      int written = 0;
      while (written < 100000 && out.Write(piece)) ++written;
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
