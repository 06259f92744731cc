/*
 * Checks the text form of log records by comparing whole lines with literal expected strings. Most
 * tests build a Logger whose sink appends each line to a Capture, log through it, then read the
 * lines back with the time prefix checked and cut off, since the clock would make it
 * unpredictable. The level-name and value-rendering tests also call LevelText and the Attr
 * constructor directly, with no output involved. The last test writes to a real file descriptor
 * from several threads and parses the file afterwards.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace cobble::log {
namespace {

// Collects the lines a logger writes, without their time prefix, which it checks.
class Capture {
 public:
  // The sink holds a raw `this`, so the Capture must stay in place and outlive every copy of the
  // logger, including those derived through With.
  Logger Make(Level min) {
    return Logger::TextTo([this](std::string_view line) { lines_.emplace_back(line); }, min);
  }

  // The lines with "time=<RFC 3339 millis UTC> " removed; a line without it fails the test.
  std::vector<std::string> Lines() const {
    // The pattern takes in the space after the time, so what remains starts at "level=". Being
    // static, it is compiled once and shared by later calls.
    static const std::regex kTime(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      std::smatch m;
      // A non-fatal check, because the fatal ASSERT macros need a function returning void. A line
      // that fails is then kept whole, so the caller's comparison shows it too.
      EXPECT_TRUE(std::regex_search(line, m, kTime)) << line;
      out.push_back(m.empty() ? line : m.suffix().str());
    }
    return out;
  }

 private:
  std::vector<std::string> lines_;  // written by the sink only, which the logger serialises
};

// A secret stand-in: its String() would leak, its LogValue() must win.
struct FakeSecret {
  std::string LogValue() const { return "[REDACTED]"; }
  std::string String() const { return "hunter2"; }
};
// Has no LogValue(), so Attr falls through to its String() branch.
struct Named {
  std::string String() const { return "named thing"; }
};

TEST(LogTest, QuotesKeysAndValuesOnlyWhenNeeded) {
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    std::string want;  // the attribute as written
  };
  const Case cases[] = {
      {"plain", "socket", "/tmp/x.sock", "socket=/tmp/x.sock"},
      {"empty value", "reason", "", "reason=\"\""},
      {"space", "reason", "not allowed", "reason=\"not allowed\""},
      {"equals", "reason", "a=b", "reason=\"a=b\""},
      {"double quote", "reason", "say \"hi\"", "reason=\"say \\\"hi\\\"\""},
      {"newline", "err", "a\nb", "err=\"a\\nb\""},
      {"tab", "err", "a\tb", "err=\"a\\tb\""},
      {"DEL", "err", "a\x7f", "err=\"a\\x7f\""},
      {"backslash stays bare", "path", "C:\\x", "path=C:\\x"},
      {"printable UTF-8", "there", "héllo€", "there=héllo€"},
      {"no-break space", "there", "a\u00a0b", "there=\"a\\u00a0b\""},
      {"zero-width space", "there", "a\u200bb", "there=\"a\\u200bb\""},
      {"invalid UTF-8", "there", "a\xff", "there=\"a\\xff\""},
      {"key with space", "my key", "v", "\"my key\"=v"},
      {"empty key", "", "v", "\"\"=v"},
      {"URL with a query", "url", "https://h:443/p?q=1", "url=\"https://h:443/p?q=1\""},
      {"angle brackets stay bare", "k", "<nil>", "k=<nil>"},
  };
  // A fresh Capture for each row means exactly one line is expected. For "equals", key reason and
  // value a=b must give level=INFO msg=m reason="a=b" and a newline.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    cap.Make(Level::kInfo).Info("m", {{c.key, c.value}});
    EXPECT_EQ(cap.Lines(), std::vector<std::string>{"level=INFO msg=m " + c.want + "\n"});
  }
}

TEST(LogTest, MessageIsQuotedLikeAValue) {
  Capture cap;
  Logger logger = cap.Make(Level::kDebug);
  logger.Info("tunnel broker listening", {{"socket", "/tmp/x.sock"}});
  logger.Info("started");
  // An empty message is still written, as a quoted empty string, so the msg key keeps a value.
  logger.Info("");
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{
                             "level=INFO msg=\"tunnel broker listening\" socket=/tmp/x.sock\n",
                             "level=INFO msg=started\n",
                             "level=INFO msg=\"\"\n",
                         }));
}

TEST(LogTest, LevelNames) {
  struct Case {
    int level;
    const char* want;
  };
  // The name comes from the nearest named level at or below the number: 7 is 4 + 3, hence WARN+3,
  // and -1 is -4 + 3, hence DEBUG+3. Below -4 there is no such level, so -6 is counted down from
  // DEBUG.
  const Case cases[] = {
      {-4, "DEBUG"},   {0, "INFO"},   {4, "WARN"},   {8, "ERROR"},    {-2, "DEBUG+2"},
      {-6, "DEBUG-2"}, {2, "INFO+2"}, {7, "WARN+3"}, {10, "ERROR+2"}, {-1, "DEBUG+3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(LevelText(static_cast<Level>(c.level)), c.want);
  }
  Capture cap;
  cap.Make(Level::kDebug).Log(static_cast<Level>(-2), "between");
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"level=DEBUG+2 msg=between\n"});
}

TEST(LogTest, RecordsBelowTheMinimumAreDropped) {
  Capture cap;
  Logger logger = cap.Make(Level::kInfo);
  EXPECT_FALSE(logger.Enabled(Level::kDebug));
  EXPECT_TRUE(logger.Enabled(Level::kInfo));
  EXPECT_TRUE(logger.Enabled(Level::kError));
  logger.Debug("d");
  logger.Info("i");
  logger.Warn("w");
  logger.Error("e");
  // The threshold compares numbers, so -1 is dropped by a minimum of 0 although it lies above
  // DEBUG.
  logger.Log(static_cast<Level>(-1), "just below info");
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"level=INFO msg=i\n", "level=WARN msg=w\n",
                                                   "level=ERROR msg=e\n"}));
}

TEST(LogTest, DiscardingLoggersWriteNothingAndAreNeverEnabled) {
  // The third logger shows that adding attributes to a discarding logger leaves it discarding.
  const Logger loggers[] = {Logger(), Logger::Discard(), Logger().With({{"there", "box"}})};
  for (const Logger& logger : loggers) {
    EXPECT_FALSE(logger.Enabled(Level::kError));
    EXPECT_FALSE(logger.Enabled(Level::kDebug));
    logger.Error("nothing", {{"err", Error::New("boom")}});  // must not crash
  }
}

TEST(LogTest, WithAttributesComeAfterMessageAndBeforeRecordAttributes) {
  Capture cap;
  Logger base = cap.Make(Level::kDebug);
  Logger account = base.With({{"account", "https://cw.example"}});
  Logger session = account.With({{"there", "box"}, {"conn_id", "c1"}});
  // Logging through the most derived logger first, then its parents, shows that With returns a new
  // logger and leaves the one it was called on unchanged.
  session.Warn("relay admission failed", {{"err", Error::New("refused")}});
  account.Info("a");
  base.Info("b", {{"port", 22}});
  EXPECT_EQ(cap.Lines(),
            (std::vector<std::string>{
                "level=WARN msg=\"relay admission failed\" account=https://cw.example there=box "
                "conn_id=c1 err=refused\n",
                "level=INFO msg=a account=https://cw.example\n",
                "level=INFO msg=b port=22\n",
            }));
}

TEST(LogTest, AttributeValuesRenderByType) {
  struct Case {
    const char* name;
    Attr attr;
    const char* want;
  };
  // A typed pointer is needed to reach the pointer branch of Render, which tests for null before
  // building a string.
  const char* null_text = nullptr;
  const Case cases[] = {
      {"text", Attr("k", std::string("box")), "box"},
      {"literal", Attr("k", "box"), "box"},
      {"string_view", Attr("k", std::string_view("box")), "box"},
      {"null char pointer", Attr("k", null_text), ""},
      {"int", Attr("port", 22), "22"},
      {"negative int64", Attr("k", int64_t{-9000000000}), "-9000000000"},
      {"uint16", Attr("port", uint16_t{65535}), "65535"},
      {"true", Attr("k", true), "true"},
      {"false", Attr("k", false), "false"},
      {"duration", Attr("idle", 30 * kSecond), "30s"},
      {"fractional duration", Attr("delay", 1500 * kMillisecond), "1.5s"},
      {"time", Attr("until", Time::Unix(1797587529, 500000000)), "2026-12-18T09:52:09.5Z"},
      {"error", Attr("err", Error::New("connection refused")), "connection refused"},
      {"no error", Attr("err", Error()), ""},
      {"LogValue wins over String", Attr("key", FakeSecret{}), "[REDACTED]"},
      {"String", Attr("k", Named{}), "named thing"},
      {"double", Attr("k", 1.5), "1.5"},
      {"large double", Attr("k", 1e6), "1e+06"},
      {"small double", Attr("k", 0.00001), "1e-05"},
      {"plain double", Attr("k", 123456.0), "123456"},
  };
  // The text is already fixed when the Attr is built, so the rows are checked without a logger.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.attr.value, c.want);
  }
}

TEST(LogTest, SecretStandInNeverReachesTheLine) {
  Capture cap;
  // Covers both routes into a line: attributes stored by With and those passed with the record.
  cap.Make(Level::kDebug).With({{"node_key", FakeSecret{}}}).Info("m", {{"token", FakeSecret{}}});
  EXPECT_EQ(cap.Lines(),
            std::vector<std::string>{"level=INFO msg=m node_key=[REDACTED] token=[REDACTED]\n"});
}

TEST(LogTest, ConcurrentRecordsOnAFileNeverInterleave) {
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  const int fd = fileno(file);
  const Logger logger = Logger::Text(fd, Level::kInfo);
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  const std::string pad(3000, 'x');  // long lines make torn writes likely if they could happen
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRecords; ++i)
        logger.Info("m", {{"worker", t}, {"seq", i}, {"pad", pad}});
    });
  }
  // All writes must be finished before the file is read back and closed, as the logger does not
  // own the descriptor.
  for (std::thread& t : threads) t.join();

  std::string all;
  char buf[65536];
  // The writes moved the descriptor's offset to the end of the file, so it must go back to 0
  // before reading.
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  fclose(file);

  const std::regex kLine(R"(time=\S+ level=INFO msg=m worker=\d+ seq=\d+ pad=x{3000})");
  int lines = 0;
  for (size_t start = 0; start < all.size(); ++lines) {
    const size_t end = all.find('\n', start);
    // Must be fatal: with npos, `end + 1` would wrap to 0 and the loop would start over forever.
    ASSERT_NE(end, std::string::npos) << "last line has no newline";
    // The whole line has to match, so a fragment of another record inside it fails the test.
    ASSERT_TRUE(std::regex_match(all.substr(start, end - start), kLine)) << "line " << lines;
    start = end + 1;
  }
  // 8 threads with 200 records each make 1600 lines; a lost record shows up here, not in the
  // pattern.
  EXPECT_EQ(lines, kThreads * kRecords);
}

}  // namespace
}  // namespace cobble::log
