// The library's output sink (platform/output.h): levels against the
// verbosity, streams, the error-output view, installing and the
// standard-streams sink.
#include "platform/output.h"

#include <gtest/gtest.h>

#include <string>

#include "support/output_capture.h"

namespace {

// Restores udf_verbose at the end of a test.
class OutputTest : public testing::Test {
 protected:
  void TearDown() override { udf_verbose = verbose_; }
  // GoogleTest builds a new fixture for each test, so this initializer reads the value before the
  // test body can change it.
  int verbose_ = udf_verbose;
};

// A message gets through when its level is at most udf_verbose: with verbosity 1, levels 0 and 1
// arrive and 2 and 3 do not, giving "01".
TEST_F(OutputTest, LevelsAboveTheVerbosityAreDropped) {
  struct {
    int verbose;
    const char* shown;  // of the messages at levels 0, 1, 2 and 3
  } cases[] = {{0, "0"}, {1, "01"}, {2, "012"}, {3, "0123"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verbose);
    udf_verbose = c.verbose;
    // A new capture for each case, so that neither text nor highest level carries over from the
    // previous verbosity.
    OutputCapture out;
    for (int level = 0; level <= 3; level++)
      udf_output_to(out.sink(), level, UDF_OUT, "%d", level);
    EXPECT_EQ(out.out_text(), c.shown);
    EXPECT_EQ(out.highest_level(), c.verbose);
  }
}

TEST_F(OutputTest, StreamsStaySeparateAndLongTextsWhole) {
  OutputCapture out(OutputCapture::kInstall);
  std::string long_text(3000, 'x');
  udf_output(0, UDF_ERR, "error %s\n", "text");
  udf_output(0, UDF_OUT, "%s", long_text.c_str());
  // The error view redirects by itself: the call names UDF_OUT, yet "dumped" is expected in the
  // error text, after the earlier error line.
  udf_output_to(udf_output_err(), 0, UDF_OUT, "dumped\n");
  udf_output_flush(UDF_OUT);  // reaches the sink as no text
  EXPECT_EQ(out.out_text(), long_text);
  EXPECT_EQ(out.err_text(), "error text\ndumped\n");
}

TEST_F(OutputTest, InstallingGivesBackTheSinkBefore) {
  const udf_output_sink* before = udf_output_installed();
  {
    OutputCapture outer(OutputCapture::kInstall);
    {
      // The inner capture must end first, since its end has to put the outer sink back.
      OutputCapture inner(OutputCapture::kInstall);
      EXPECT_EQ(udf_output_installed(), inner.sink());
      udf_output(0, UDF_OUT, "inner");
    }
    EXPECT_EQ(udf_output_installed(), outer.sink());
    udf_output(0, UDF_OUT, "outer");
    // Only "outer" is expected: text sent while the inner sink was installed must not reach the
    // outer one as well.
    EXPECT_EQ(outer.out_text(), "outer");
  }
  EXPECT_EQ(udf_output_installed(), before);
}

TEST_F(OutputTest, TheStandardStreamsSinkWritesStdoutAndStderr) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const udf_output_sink* before = udf_output_install(udf_output_stdio());
  udf_output(0, UDF_OUT, "to %s\n", "stdout");
  udf_output(0, UDF_ERR, "to %s\n", "stderr");
  udf_output_flush(UDF_OUT);
  // Puts back the sink that the install call returned, so that later tests do not write to the
  // standard streams sink.
  udf_output_install(before);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "to stderr\n");
}

}  // namespace
