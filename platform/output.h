// The library's one output: every message the library prints (progress,
// notices, warnings, errors and the descriptor dumps) goes through a
// sink, never straight to a standard stream.
//
// A sink is a function and a cookie.  `write` gets the message's level,
// its stream (UDF_OUT for progress and dumps, UDF_ERR for warnings and
// errors) and the formatted text; a null `text` asks the sink to flush
// the stream.  A message is one call of udf_output (a line, a part of a
// line or several lines, exactly as the library formats them); the sink
// gets the calls in the order the library makes them.
//
// Levels: 0 is printed always (errors, warnings, notices and the dumps a
// caller asked for), 1 progress lines, 2 details, 3 a dump of every
// descriptor read.  A message whose level is above udf_verbose is dropped
// before it is formatted; the sink sees the level of each message it gets.
//
// The library writes to the installed sink (udf_output_install); the
// dumps write to the sink their caller passes.  udf_output_stdio is the
// standard-streams sink: it writes UDF_OUT to stdout and UDF_ERR to
// stderr with stdio, so that a program that installs it prints what the
// library printed before there was a sink.  Until a program installs a
// sink the library writes to the standard-streams sink.
//
// A sink's `write` may be called from the writeback thread as well as the
// program's thread; a sink that is not thread safe by itself must lock.
#pragma once

#include <cstddef>

enum udf_stream : int { UDF_OUT = 0, UDF_ERR = 1 };

// Writes `len` bytes of `text` (not NUL-terminated for the sink's sake,
// although udf_output passes a terminated string) of a message at
// `level` to `stream`; text == nullptr asks for a flush of `stream`.
using udf_output_fn = void (*)(void* cookie, int level, udf_stream stream,
                               const char* text, size_t len);

struct udf_output_sink {
  udf_output_fn write = nullptr;  // nullptr: messages are dropped
  void* cookie = nullptr;         // passed to write as it is
};

// Verbosity of the library: 0 silences progress messages, 1 prints
// progress lines, 2 adds details, 3 adds a dump of every descriptor read.
// Every program starts at 1 (minsker sets 3).
extern int udf_verbose;

// The standard-streams sink.
const udf_output_sink* udf_output_stdio();

// A sink that hands every message to the installed sink on UDF_ERR: for a
// dump made for the error output.
const udf_output_sink* udf_output_err();

// Makes `sink` the one the library writes to and returns the one it
// replaces.  The sink is not copied: it must stay alive while installed.
// REQUIRES: sink != nullptr.
const udf_output_sink* udf_output_install(const udf_output_sink* sink);

// The installed sink.
const udf_output_sink* udf_output_installed();

// Formats a message with printf's rules and hands it to `sink`, unless
// its level is above udf_verbose.  REQUIRES: sink != nullptr.
void udf_output_to(const udf_output_sink* sink, int level, udf_stream stream,
                   const char* fmt, ...) __attribute__((format(printf, 4, 5)));

// udf_output_to the installed sink.
void udf_output(int level, udf_stream stream, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Asks `sink` (the installed one when nullptr) to flush `stream`: a
// progress line that ends in "\r" is shown at once.
void udf_output_flush(udf_stream stream, const udf_output_sink* sink = nullptr);
