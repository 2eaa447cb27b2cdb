#pragma once

#include <string>
#include <string_view>

namespace tidedesk {

// Writes the bytes to standard output / standard error, whole, under one process-wide lock per
// stream, and flushes. A failed write is an internal failure ("failed printing to stdout: ...").
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// Marks the calling thread as the main thread (done first thing in main). Internal failures on
// the main thread end the process with exit code 101; on any other thread they end that thread.
void mark_main_thread();
bool on_main_thread();

// Thrown by internal_failure on a background thread, and caught only by run_thread_body, which
// then lets the thread end. Nothing else may catch it.
struct ThreadStop {};

// A condition that cannot arise in correct operation: writes "internal failure: {message}" to
// standard error, then ends the process with exit code 101 on the main thread, or the calling
// thread on any other (by throwing ThreadStop to run_thread_body).
[[noreturn]] void internal_failure(std::string_view message);

// Runs a background thread's body so that an internal failure ends only that thread.
template <class Body>
void run_thread_body(Body&& body) {
  try {
    body();
  } catch (const ThreadStop&) {
  }
}

}  // namespace tidedesk
