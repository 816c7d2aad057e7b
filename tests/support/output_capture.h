// A sink (platform/output.h) that keeps what the library writes, per
// stream, for tests that check the library's messages.
//
// OutputCapture c;            // a capture to pass to a dump
// udf_dump_icb_tag(icb, c.sink());
// EXPECT_EQ(c.out_text(), "...");
//
// OutputCapture c(OutputCapture::kInstall);  // the library's sink while
// ...                                        // `c` lives; the one before
// EXPECT_NE(c.err_text().find("..."), npos); // it comes back after.
//
// The capture locks, so the writeback thread may write to it too.
#pragma once

#include <mutex>
#include <string>

#include "platform/output.h"

class OutputCapture {
 public:
  enum Mode { kKeep, kInstall };

  explicit OutputCapture(Mode mode = kKeep)
      : sink_{&OutputCapture::write, this} {
    if (mode == kInstall) before_ = udf_output_install(&sink_);
  }
  ~OutputCapture() {
    if (before_) udf_output_install(before_);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  const udf_output_sink* sink() const { return &sink_; }
  // What reached each stream so far.
  std::string out_text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_[UDF_OUT];
  }
  std::string err_text() const {
    std::lock_guard<std::mutex> hold(lock_);
    return text_[UDF_ERR];
  }
  // The highest level of a message that reached the capture (-1: none).
  int highest_level() const {
    std::lock_guard<std::mutex> hold(lock_);
    return highest_level_;
  }

 private:
  static void write(void* cookie, int level, udf_stream stream,
                    const char* text, size_t len) {
    auto* self = static_cast<OutputCapture*>(cookie);
    if (!text) return;
    std::lock_guard<std::mutex> hold(self->lock_);
    self->text_[stream].append(text, len);
    if (level > self->highest_level_) self->highest_level_ = level;
  }

  udf_output_sink sink_;
  const udf_output_sink* before_ = nullptr;
  mutable std::mutex lock_;
  std::string text_[2];
  int highest_level_ = -1;
};

// A sink that takes every message (so that it is formatted) and keeps
// nothing: the fuzz targets' dumps.
inline const udf_output_sink* discarding_sink() {
  static const udf_output_sink sink{
      [](void*, int, udf_stream, const char*, size_t) {}, nullptr};
  return &sink;
}
