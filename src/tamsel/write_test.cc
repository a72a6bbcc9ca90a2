/*
 * Checks escaping, the URL rule, absent arguments and failing sinks, both through the write
 * functions and through components built on them. Most output is collected in a StringWriter and
 * compared with the exact bytes wanted. Two sinks defined here cover what StringWriter does not
 * do: one cuts writes short or fails them, the other writes markup of its own while it is taking a
 * write.
 */
#include "tamsel/write.h"

#include <gtest/gtest.h>

#include "tamsel/component.h"

namespace skelmir::tamsel {
namespace {

// A sink that takes only the first `limit` bytes of each write, or fails.
class LimitedWriter : public Writer {
 public:
  explicit LimitedWriter(size_t limit, bool fail = false) : limit_(limit), fail_(fail) {}
  WriteResult Write(std::string_view bytes) override {
    ++calls;
    if (fail_) return {0, base::Fail("disk full")};
    // A short count comes with an Ok status, which is the combination WriteString has to turn into
    // ErrShortWrite.
    return {std::min(bytes.size(), limit_), base::Ok()};
  }
  // Raised before fail_ is looked at, so failed writes count too.
  int calls = 0;

 private:
  size_t limit_;
  bool fail_;
};

TEST(WriteTest, EscapingWriters) {
  struct Case {
    const char* name;
    base::Status (*write)(Writer*, const Value&);
    std::string input;
    std::string want;
  };
  // The explicit length of 5 keeps the NUL and the B after it, where a conversion from const char*
  // would stop. The literal is split because the A would otherwise be read as a further digit of
  // the hex escape.
  const std::string invalid("\xFF\xFE" "A\0B", 5);
  const Case cases[] = {
      {"text five", WriteText, "a&'<>\"z", "a&amp;&#39;&lt;&gt;&#34;z"},
      {"attr five", WriteAttr, "&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"rcdata five", WriteRCDATA, "&'<>\"", "&amp;&#39;&lt;&gt;&#34;"},
      {"line breaks and non-ascii pass", WriteText, "é\n\t€", "é\n\t€"},
      {"invalid run and nul", WriteText, invalid, "\xEF\xBF\xBD" "A\xEF\xBF\xBD" "B"},
      {"separate invalid runs", WriteAttr, "\xFF" "x\xC3", "\xEF\xBF\xBDx\xEF\xBF\xBD"},
      {"surrogate is one run", WriteText, "\xED\xA0\x80", "\xEF\xBF\xBD"},
      {"replacement char kept", WriteText, "\xEF\xBF\xBD", "\xEF\xBF\xBD"},
      {"escapes around invalid run", WriteText, "<\xFF\xFE>", "&lt;\xEF\xBF\xBD&gt;"},
      {"multi-byte pass", WriteAttr, "\xE2\x82\xAC\xF0\x9F\x99\x82&", "\xE2\x82\xAC\xF0\x9F\x99\x82&amp;"},
      {"truncated tail", WriteText, "ab\xE2\x82", "ab\xEF\xBF\xBD"},
      {"empty", WriteText, "", ""},
  };
  for (const Case& c : cases) {
    // StringWriter appends, so each case needs a new one to be compared on its own.
    StringWriter w;
    ASSERT_TRUE(c.write(&w, c.input)) << c.name;
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
}

TEST(WriteTest, IntegersAndTrustedValues) {
  StringWriter w;
  ASSERT_TRUE(WriteAttr(&w, 3));
  ASSERT_TRUE(WriteAttr(&w, -12));
  // The smallest int64_t is written as a subtraction because 9223372036854775808 does not fit in a
  // long long before the minus sign applies.
  ASSERT_TRUE(WriteText(&w, int64_t{-9223372036854775807LL - 1}));
  // The three numbers land in one string without separators: "3", "-12", then the minimum with its
  // own sign.
  EXPECT_EQ(w.str(), "3-12-9223372036854775808");

  TrustedHTML html{"<b>x</b>"};
  StringWriter text, attr, rcdata;
  ASSERT_TRUE(WriteText(&text, html));
  ASSERT_TRUE(WriteAttr(&attr, html));
  ASSERT_TRUE(WriteRCDATA(&rcdata, html));
  EXPECT_EQ(text.str(), "<b>x</b>");
  EXPECT_EQ(attr.str(), "&lt;b&gt;x&lt;/b&gt;");
  EXPECT_EQ(rcdata.str(), "&lt;b&gt;x&lt;/b&gt;");

  // Only TrustedURL skips the URL rule; CSS and JS wrappers are plain text.
  StringWriter url, js;
  // The temporary lives until the end of the full expression, which covers the view that Value
  // holds into it.
  ASSERT_TRUE(WriteURL(&url, TrustedURL{"javascript:a('x')"}));
  // TrustedURL lifts the scheme check but not the escaping, so the quotes still come out as &#39;.
  EXPECT_EQ(url.str(), "javascript:a(&#39;x&#39;)");
  EXPECT_FALSE(WriteURL(&js, TrustedJS{"javascript:x"}));
  StringWriter css;
  ASSERT_TRUE(WriteText(&css, TrustedCSS{"<style>"}));
  EXPECT_EQ(css.str(), "&lt;style&gt;");
}

TEST(WriteTest, URLRule) {
  struct Case {
    std::string input;
    std::string want;         // written text when accepted
    std::string scheme;       // refused scheme
    std::string reason;       // refused reason
  };
  // EF BB BF is U+FEFF, and C2 A0, E3 80 80, C2 85 and E2 80 83 are Unicode white space, all
  // trimmed at the ends. C2 80 is U+0080, which passes because the control check covers only
  // values below 0x20 and 0x7F.
  const Case cases[] = {
      {"/app/?organization=o1&window=1h", "/app/?organization=o1&amp;window=1h", "", ""},
      {"  HTTPS://Example.com/A  ", "HTTPS://Example.com/A", "", ""},
      {"/a/b:c", "/a/b:c", "", ""},
      {"?q=a:b", "?q=a:b", "", ""},
      {"#frag:x", "#frag:x", "", ""},
      {"relative/path", "relative/path", "", ""},
      {"mailto:ops@example.com", "mailto:ops@example.com", "", ""},
      {"tel:+4512345678", "tel:+4512345678", "", ""},
      {"http://h/", "http://h/", "", ""},
      {"\xEF\xBB\xBF/app/", "/app/", "", ""},
      {"\xC2\xA0\xE3\x80\x80/x\xC2\x85", "/x", "", ""},
      {"/a\xC2\x80" "b", "/a\xC2\x80" "b", "", ""},
      {"acme:1", "", "acme", ""},
      {"javascript:alert(1)", "", "javascript", ""},
      {"JaVaScRiPt:alert(1)", "", "javascript", ""},
      {"\xEF\xBB\xBF javascript:x", "", "javascript", ""},
      {"\xE2\x80\x83javascript:x", "", "javascript", ""},
      {"data:text/html,x", "", "data", ""},
      {"1http://x", "", "", "ambiguous scheme syntax"},
      {":x", "", "", "ambiguous scheme syntax"},
      {"java\tscript:x", "", "", "control characters are not allowed"},
      {"/a\x7f", "", "", "control characters are not allowed"},
      {std::string("/a\0b", 4), "/a\xEF\xBF\xBD" "b", "", ""},
  };
  for (const Case& c : cases) {
    StringWriter w;
    base::Status st = WriteURL(&w, c.input);
    // Asked directly as well, because the refused scheme and the reason are separate fields in its
    // URLSafetyError.
    auto checked = CanonicalURL(c.input);
    // A row with both fields empty must be accepted. The output is compared after escaping, so the
    // first row wants &amp; where its input has &.
    if (c.scheme.empty() && c.reason.empty()) {
      ASSERT_TRUE(st) << c.input << ": " << st.error().message();
      EXPECT_EQ(w.str(), c.want) << c.input;
      continue;
    }
    ASSERT_FALSE(st) << c.input;
    EXPECT_TRUE(st.error().Is(ErrUnsafeURL)) << c.input;
    // The rule is applied before anything is written, so a refused URL leaves the sink empty.
    EXPECT_EQ(w.str(), "") << c.input;
    ASSERT_FALSE(checked) << c.input;
    EXPECT_EQ(checked.error().scheme, c.scheme) << c.input;
    EXPECT_EQ(checked.error().reason, c.reason) << c.input;
  }
}

TEST(WriteTest, URLErrorMessages) {
  StringWriter w;
  EXPECT_EQ(WriteURL(&w, "javascript:x").error().message(),
            "tamsel: unsafe URL: scheme \"javascript\" is not allowed");
  EXPECT_EQ(WriteURL(&w, ":x").error().message(), "tamsel: unsafe URL: ambiguous scheme syntax");
  // With neither field set, the message is that of ErrUnsafeURL with nothing added.
  EXPECT_EQ(URLSafetyError{}.ToError().message(), "tamsel: unsafe URL");
}

TEST(WriteTest, SinkFailures) {
  EXPECT_TRUE(WriteString(nullptr, "x").error().SameAs(ErrNilWriter));
  EXPECT_TRUE(WriteText(nullptr, "x").error().SameAs(ErrNilWriter));
  EXPECT_TRUE(WriteURL(nullptr, "/x").error().SameAs(ErrNilWriter));

  // The sink takes 3 of the 5 bytes and reports no error; the single call shows that the remaining
  // 2 are not sent again.
  LimitedWriter short_writer(3);
  EXPECT_TRUE(WriteString(&short_writer, "abcde").error().SameAs(ErrShortWrite));
  EXPECT_EQ(short_writer.calls, 1);

  LimitedWriter failing(0, /*fail=*/true);
  EXPECT_EQ(WriteAttr(&failing, "a&b").error().message(), "disk full");
  EXPECT_EQ(failing.calls, 1);  // one write per value, escaped first
}

// A sink that escapes text of its own while taking a write.
class EchoingWriter : public Writer {
 public:
  WriteResult Write(std::string_view bytes) override {
    // This runs while the outer write still holds its buffer, and bytes is a view into that
    // buffer. If the nested write used the same one, taken would no longer receive the outer text.
    EXPECT_TRUE(WriteText(&inner, "<inner>"));
    taken += bytes;  // still the caller's bytes after the nested write
    return {bytes.size(), base::Ok()};
  }
  StringWriter inner;
  std::string taken;
};

TEST(WriteTest, SinkThatWritesMarkupItself) {
  EchoingWriter w;
  ASSERT_TRUE(WriteText(&w, "a&b"));
  ASSERT_TRUE(WriteAttr(&w, "\"q\""));
  EXPECT_EQ(w.taken, "a&amp;b&#34;q&#34;");
  // Two outer writes each set off one nested write, so the inner text appears twice.
  EXPECT_EQ(w.inner.str(), "&lt;inner&gt;&lt;inner&gt;");
}

TEST(ComponentTest, AbsentArgumentsInOrder) {
  base::Context ctx;
  StringWriter w;
  ComponentFunc empty;
  bool called = false;
  ComponentFunc ok([&](const base::Context&, Writer& out) {
    called = true;
    return WriteString(&out, "x");
  });
  // Each of the next calls supplies one more argument, so the next check in the order context,
  // writer, component is the one that answers.
  EXPECT_TRUE(Render(nullptr, nullptr, nullptr).error().SameAs(ErrNilContext));
  EXPECT_TRUE(Render(&ctx, nullptr, nullptr).error().SameAs(ErrNilWriter));
  EXPECT_TRUE(Render(&ctx, &w, nullptr).error().SameAs(ErrNilComponent));
  // The pointer is not null here, so the free Render passes it on and ComponentFunc refuses the
  // empty function.
  EXPECT_TRUE(Render(&ctx, &w, &empty).error().SameAs(ErrNilComponent));
  // Called directly, the method looks at its function before its arguments, so the null context is
  // not what gets reported.
  EXPECT_TRUE(empty.Render(nullptr, nullptr).error().SameAs(ErrNilComponent));
  EXPECT_TRUE(ok.Render(nullptr, &w).error().SameAs(ErrNilContext));
  EXPECT_TRUE(ok.Render(&ctx, nullptr).error().SameAs(ErrNilWriter));
  // Placed before the one valid call, so it covers all the refusals above.
  EXPECT_FALSE(called);
  ASSERT_TRUE(Render(&ctx, &w, &ok));
  EXPECT_EQ(w.str(), "x");
}

TEST(ComponentTest, MarkupStopsAtFirstError) {
  base::Context ctx;
  int child_calls = 0;
  ComponentFunc child([&](const base::Context&, Writer& out) {
    ++child_calls;
    return WriteString(&out, "<i>");
  });
  ComponentFunc page([&](const base::Context& c, Writer& out) {
    // The first Raw succeeds and URL fails; the second Raw and Child then find the failed status
    // and do nothing, and Done returns the URL error.
    return Markup(c, out).Raw("<a href=\"").URL("javascript:x").Raw("\">").Child(child).Done();
  });
  StringWriter w;
  base::Status st = Render(&ctx, &w, &page);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrUnsafeURL));
  // Only the piece before the failure is in the sink, since nothing already written is taken back.
  EXPECT_EQ(w.str(), "<a href=\"");
  EXPECT_EQ(child_calls, 0);
}

}  // namespace
}  // namespace skelmir::tamsel
