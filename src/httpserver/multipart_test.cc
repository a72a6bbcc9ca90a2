/*
 * Tests ReadMultipartForm from raw request to parsed form. Bodies come from Body or are written
 * out by hand where the syntax must be odd or broken, and Request attaches them with a
 * Content-Type. TrickleBody replaces the attached body to control where reads split it. The
 * fixture gives uploads a directory of their own, so files left behind can be counted.
 */
#include "httpserver/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include "httpcore/body.h"
#include "testutil/temp_dir.h"

namespace skelmir::httpserver {
namespace {

constexpr char kBoundary[] = "----skelmirBoundary7MA4YWxk";

struct Part {
  std::string headers;  // the Content-Disposition value and any other lines
  std::string body;
};

// A preamble must end in CRLF, or the first boundary is not at the start of a line and goes
// unseen. The CRLF after a part's body belongs to the next delimiter, not to the contents.
std::string Body(const std::vector<Part>& parts, std::string_view preamble = "") {
  std::string out(preamble);
  for (const Part& p : parts) {
    out += std::string("--") + kBoundary + "\r\nContent-Disposition: " + p.headers + "\r\n\r\n" +
           p.body + "\r\n";
  }
  return out + "--" + kBoundary + "--\r\n";
}

httpmsg::Request Request(std::string body,
                         std::string content_type = std::string("multipart/form-data; boundary=") +
                                                    kBoundary) {
  httpmsg::Request req;
  req.method = "POST";
  req.headers.Add("Content-Type", content_type);
  httpcore::AttachBody(req, httpcore::StringBody(std::move(body)));
  return req;
}

// Feeds the body a few bytes at a time, so delimiters and headers straddle
// reads.
class TrickleBody : public httpcore::BodyStream {
 public:
  TrickleBody(std::string body, size_t step) : body_(std::move(body)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Never more than step_ bytes, however large the buffer; 0 once the body is used up, which
    // marks its end.
    size_t take = std::min({n, step_, body_.size() - at_});
    std::memcpy(buf, body_.data() + at_, take);
    at_ += take;
    return take;
  }

 private:
  std::string body_;
  size_t step_;
  size_t at_ = 0;
};

class MultipartTest : public ::testing::Test {
 protected:
  // The default memory limit of 1 MiB is half the body limit of 2 MiB; tests lower it to force a
  // file to disk or text over the limit.
  MultipartLimits Limits(int64_t memory = 1 << 20) {
    return {.max_body_bytes = 1 << 21, .max_memory_bytes = memory, .temp_dir = dir_.path()};
  }
  size_t FilesInTempDir() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      (void)entry;
      ++n;
    }
    return n;
  }
  testutil::ScopedTempDir dir_;
};

TEST_F(MultipartTest, ReadsTextValuesAndFilesWhateverTheReadSizes) {
  // The contents hold a line that starts like a delimiter, CRLF and two dashes, and then differs,
  // so the parser must hand those bytes back as content.
  const std::string content = "{\"a\":\"x\r\n--not-the-boundary\r\n\"}";
  std::string body = Body(
      {
          {"form-data; name=\"organization_id\"", "org_1"},
          {"form-data; name=\"dashboard_json\"", ""},
          {"form-data; name=\"dashboard_file\"; filename=\"a;b \\\"c\\\".json\"\r\n"
           "Content-Type: application/json",
           content},
          {"form-data; name=\"dashboard_json\"", "second\r\nline"},
          {"form-data; filename=\"nameless.txt\"", "skipped"},
      },
      "preamble that is ignored\r\n");
  // With a step of 1, delimiters and header ends are split at every byte; with body.size() the
  // whole body is on offer in a single read. The result must be the same.
  for (size_t step : {size_t{1}, size_t{3}, size_t{7}, size_t{64}, body.size()}) {
    httpmsg::Request req = Request("");
    httpcore::AttachBody(req, std::make_shared<TrickleBody>(body, step));
    auto form = ReadMultipartForm(req, Limits());
    ASSERT_TRUE(form.has_value()) << step << ": " << form.error().message();
    EXPECT_EQ(form->values["organization_id"], (std::vector<std::string>{"org_1"}));
    EXPECT_EQ(form->values["dashboard_json"], (std::vector<std::string>{"", "second\r\nline"}));
    // The part with a filename but no name must leave no trace, either here or among the files.
    EXPECT_EQ(form->values.size(), 2u);
    ASSERT_EQ(form->files.size(), 1u);
    EXPECT_EQ(form->files[0].field(), "dashboard_file");
    EXPECT_EQ(form->files[0].filename(), "a;b \"c\".json");
    EXPECT_EQ(*form->files[0].Read(1 << 20), content);
    // A second, shorter Read after a full one shows that reading starts from the beginning again.
    EXPECT_EQ(*form->files[0].Read(4), content.substr(0, 4));
  }
}

TEST_F(MultipartTest, BoundaryLinesMayCarryTrailingBlanks) {
  const std::string b = std::string("--") + kBoundary;
  // Blanks after a boundary are dropped, but the blank in "y " stands before the CRLF and so is
  // content. The first boundary line is met in the preamble and the second at the end of a part,
  // which are separate paths in the parser. The body ends right after the closing "--", with no
  // final CRLF.
  const std::string body = b + "  \r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n" + b +
                           " \t\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ny \r\n" + b +
                           "--";
  for (size_t step : {size_t{1}, size_t{2}, body.size()}) {
    httpmsg::Request req = Request("");
    httpcore::AttachBody(req, std::make_shared<TrickleBody>(body, step));
    auto form = ReadMultipartForm(req, Limits());
    ASSERT_TRUE(form.has_value()) << step << ": " << form.error().message();
    EXPECT_EQ(form->values["a"], (std::vector<std::string>{"x"}));
    EXPECT_EQ(form->values["b"], (std::vector<std::string>{"y "}));
  }
}

TEST_F(MultipartTest, AnEmptyFileInputIsAnEmptyFilePart) {
  auto form = ReadMultipartForm(
      Request(Body({{"form-data; name=\"dashboard_file\"; filename=\"\"\r\n"
                     "Content-Type: application/octet-stream",
                     ""}})),
      Limits());
  ASSERT_TRUE(form.has_value());
  EXPECT_TRUE(form->values.empty());
  // An empty filename still counts as a filename, so the part is a file of 0 bytes and not a text
  // value.
  ASSERT_EQ(form->files.size(), 1u);
  EXPECT_EQ(form->files[0].size(), 0);
}

TEST_F(MultipartTest, LargeFilesGoToAnUnnamedTemporaryFile) {
  std::string big(5000, 'z');
  // The odd last byte makes a lost or misplaced tail show up in the comparison.
  big[4999] = '!';
  {
    auto form = ReadMultipartForm(
        Request(Body({{"form-data; name=\"t\"", "tiny"},
                      {"form-data; name=\"small\"; filename=\"s\"", "abc"},
                      {"form-data; name=\"big\"; filename=\"b\"", big}})),
        Limits(/*memory=*/1000));
    ASSERT_TRUE(form.has_value()) << form.error().message();
    ASSERT_EQ(form->files.size(), 2u);
    EXPECT_FALSE(form->files[0].on_disk());
    EXPECT_TRUE(form->files[1].on_disk());
    EXPECT_EQ(form->files[1].size(), 5000);
    EXPECT_EQ(*form->files[1].Read(10000), big);
    EXPECT_EQ(*form->files[1].Read(3), "zzz");
    // Even while the form is alive, the file has no name.
    EXPECT_EQ(FilesInTempDir(), 0u);
  }
  EXPECT_EQ(FilesInTempDir(), 0u);
}

TEST_F(MultipartTest, RefusesWhatIsNotABoundedWellFormedForm) {
  const std::string ok_type = std::string("multipart/form-data; boundary=") + kBoundary;
  const std::string good = Body({{"form-data; name=\"a\"", "1"}});
  struct Case {
    std::string name, content_type, body;
    base::Error want;
    // Cases that leave this out get 1 MiB, so the memory limit plays no part in them.
    int64_t memory = 1 << 20;
  };
  // Cutting 4 bytes from the good body removes "--" and CRLF, leaving a bare boundary that the
  // parser goes on waiting to judge until the body ends. "junk" after the first boundary is an
  // error, though after a match inside a part it would be content. The padded header of just over
  // 20000 bytes passes the bound of 16384, and 200 bytes of text pass a limit of 100.
  const Case cases[] = {
      {"url-encoded", "application/x-www-form-urlencoded", "a=1", ErrMultipartType},
      {"no boundary", "multipart/form-data", good, ErrMultipartType},
      {"mixed", std::string("multipart/mixed; boundary=") + kBoundary, good, ErrMultipartType},
      {"empty body", ok_type, "", ErrMultipartMalformed},
      {"no closing delimiter", ok_type, good.substr(0, good.size() - 4), ErrMultipartMalformed},
      {"truncated part", ok_type, std::string("--") + kBoundary + "\r\nContent-Disposition: form",
       ErrMultipartMalformed},
      {"not form-data", ok_type,
       std::string("--") + kBoundary + "\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n1\r\n--" +
           kBoundary + "--",
       ErrMultipartMalformed},
      {"junk after boundary", ok_type,
       std::string("--") + kBoundary + "junk\r\n\r\n1\r\n--" + kBoundary + "--",
       ErrMultipartMalformed},
      {"unterminated quote", ok_type,
       std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"a\r\n\r\n1\r\n--" +
           kBoundary + "--",
       ErrMultipartMalformed},
      {"header line without colon", ok_type,
       std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\nbogus\r\n\r\n1\r\n--" +
           kBoundary + "--",
       ErrMultipartMalformed},
      {"huge headers", ok_type,
       std::string("--") + kBoundary + "\r\nX-Pad: " + std::string(20000, 'p') + "\r\n\r\n",
       ErrMultipartMalformed},
      {"text over memory", ok_type, Body({{"form-data; name=\"a\"", std::string(200, 'a')}}),
       ErrMultipartTooLarge, 100},
  };
  for (const Case& c : cases) {
    auto form = ReadMultipartForm(Request(c.body, c.content_type), Limits(c.memory));
    ASSERT_FALSE(form.has_value()) << c.name;
    EXPECT_TRUE(form.error().Is(c.want)) << c.name << ": " << form.error().message();
  }

  MultipartLimits tight = Limits();
  // The body limit is inclusive: one byte less than the body fails, and the exact size passes
  // below.
  tight.max_body_bytes = static_cast<int64_t>(good.size()) - 1;
  auto over = ReadMultipartForm(Request(good), tight);
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(over.error().Is(ErrMultipartTooLarge));
  tight.max_body_bytes += 1;
  EXPECT_TRUE(ReadMultipartForm(Request(good), tight).has_value());

  std::string many;
  // Parts with no headers at all are skipped but still counted, so the 1001st passes the bound of
  // 1000. At 36 bytes each they come to about 36 kB, far below the body limit, so the count is
  // what fails.
  for (int i = 0; i < 1001; ++i) many += std::string("--") + kBoundary + "\r\n\r\nx\r\n";
  auto too_many = ReadMultipartForm(Request(many + "--" + kBoundary + "--"), Limits());
  ASSERT_FALSE(too_many.has_value());
  EXPECT_TRUE(too_many.error().Is(ErrMultipartMalformed));
  EXPECT_EQ(FilesInTempDir(), 0u);
}

}  // namespace
}  // namespace skelmir::httpserver
