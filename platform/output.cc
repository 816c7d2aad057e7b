// The library's output sinks: see output.h.
#include "platform/output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

// Formats each message once and hands it as text and length to a sink, a function paired with a
// cookie. Messages above the verbosity are dropped before formatting. The sink in use sits in one
// atomic pointer, which starts at the standard-streams sink and can be swapped while other threads
// print.
int udf_verbose = 1;

namespace {

// The standard-streams sink: the only place of the library that writes to
// stdout and stderr.
void stdio_write(void*, int, udf_stream stream, const char* text, size_t len) {
  FILE* f = stream == UDF_ERR ? stderr : stdout;
  if (!text) {
    std::fflush(f);
    return;
  }
  std::fwrite(text, 1, len, f);
}

const udf_output_sink kStdio{stdio_write, nullptr};
std::atomic<const udf_output_sink*> installed{&kStdio};

// udf_output_err's sink: the installed one, on UDF_ERR.
void err_write(void*, int level, udf_stream, const char* text, size_t len) {
  // Looked up on each call, so a later install takes effect here too. This sink must not itself be
  // installed, or the call would recurse without end.
  const udf_output_sink* base = installed.load();
  if (base->write) base->write(base->cookie, level, UDF_ERR, text, len);
}
const udf_output_sink kErr{err_write, nullptr};

void output_v(const udf_output_sink* sink, int level, udf_stream stream,
              const char* fmt, va_list args) {
  char small[512];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy.
  va_copy(again, args);
  int n = std::vsnprintf(small, sizeof small, fmt, args);
  // n excludes the terminator: 511 characters fit in small, while 512 take a 513-byte string. A
  // negative n, a formatting error, writes nothing.
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    sink->write(sink->cookie, level, stream, small, static_cast<size_t>(n));
  } else if (n >= 0) {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, again);
    sink->write(sink->cookie, level, stream, big.data(),
                static_cast<size_t>(n));
  }
  va_end(again);
}

}  // namespace

const udf_output_sink* udf_output_err() { return &kErr; }

const udf_output_sink* udf_output_stdio() { return &kStdio; }

const udf_output_sink* udf_output_install(const udf_output_sink* sink) {
  return installed.exchange(sink);
}

const udf_output_sink* udf_output_installed() { return installed.load(); }

void udf_output_to(const udf_output_sink* sink, int level, udf_stream stream,
                   const char* fmt, ...) {
  if (!sink->write || level > udf_verbose) return;
  va_list args;
  va_start(args, fmt);
  output_v(sink, level, stream, fmt, args);
  va_end(args);
}

void udf_output(int level, udf_stream stream, const char* fmt, ...) {
  // Loaded once, so the check and the write use the same sink even if another is installed
  // meanwhile.
  const udf_output_sink* sink = installed.load();
  if (!sink->write || level > udf_verbose) return;
  va_list args;
  va_start(args, fmt);
  output_v(sink, level, stream, fmt, args);
  va_end(args);
}

void udf_output_flush(udf_stream stream, const udf_output_sink* sink) {
  if (!sink) sink = installed.load();
  // Flushes at any verbosity, since udf_verbose is not consulted.
  if (sink->write) sink->write(sink->cookie, 0, stream, nullptr, 0);
}
