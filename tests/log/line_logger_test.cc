#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "pkg/log/line_logger.h"
#include "pkg/log/logger.h"
#include "pkg/log/raw.h"
#include "tests/support/capture.h"

namespace {

using ostrel::test_support::OutputCapture;
using ostrel::test_support::Stream;

// Group 1 is the text behind the time. The dot does not match a line break, so a match is one
// line.
const std::regex kLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*))");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the break, and a final break gives no extra entry: "a\n" is one line, "a\n\n" is
  // two.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(LineLogger, PrefixAndSingleLineBreak) {
  OutputCapture err_capture(Stream::kStderr);
  ostrel::log::Printf("Test for %s passed!\n", "ads");
  // One message brings its own line break and the other does not. Both must end in exactly one,
  // since a doubled break would make a third, empty line and fail the count of 2.
  ostrel::log::Printf("count %d", 3);
  const std::string err = err_capture.Stop();
  ASSERT_EQ(err.back(), '\n');
  const auto lines = Lines(err);
  ASSERT_EQ(lines.size(), 2u) << err;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1], "Test for ads passed!");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[1], "count 3");
}

TEST(LineLogger, ConcurrentLinesStayWhole) {
  OutputCapture err_capture(Stream::kStderr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        ostrel::log::Printf("thread %d line %d with some padding text", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = Lines(err_capture.Stop());
  ASSERT_EQ(lines.size(), 800u);
  const std::regex body(R"(thread \d line \d+ with some padding text)");
  for (const auto& l : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, kLine)) << l;
    EXPECT_TRUE(std::regex_match(std::string(m[1]), body)) << l;
  }
}

TEST(RawWriters, WriteTextUnchanged) {
  OutputCapture err_capture(Stream::kStderr);
  ostrel::log::WriteStderr("SET snapshot for key ");
  // No time and no break are added, so the two calls join into a single line.
  ostrel::log::Stderrf("%s\n", "n1");
  EXPECT_EQ(err_capture.Stop(), "SET snapshot for key n1\n");
  OutputCapture out_capture(Stream::kStdout);
  ostrel::log::Stdoutf("REQUEST %+v\n", std::string("x"));
  EXPECT_EQ(out_capture.Stop(), "REQUEST x\n");
}

// Overrides the four level methods and marks each text with its level's letter. The texts are
// copied, as a string_view does not own what it points to.
class Recorder : public ostrel::log::Logger {
 public:
  void Debug(std::string_view t) override { lines.push_back("D " + std::string(t)); }
  void Info(std::string_view t) override { lines.push_back("I " + std::string(t)); }
  void Warn(std::string_view t) override { lines.push_back("W " + std::string(t)); }
  void Error(std::string_view t) override { lines.push_back("E " + std::string(t)); }
  std::vector<std::string> lines;
};

TEST(Logger, WrappersFormat) {
  Recorder r;
  ostrel::log::Logger& l = r;
  l.Debugf("respond open watch %d%v with new version %q", 7, std::vector<std::string>{"a", "b"},
           "v1");
  l.Infof("plain");
  l.Warnf("no %s", "x");
  l.Errorf("%d", 1);
  EXPECT_EQ(r.lines,
            (std::vector<std::string>{"D respond open watch 7[a b] with new version \"v1\"",
                                      "I plain", "W no x", "E 1"}));
}

}  // namespace
