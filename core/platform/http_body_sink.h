#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tidedesk::platform {

// Collects an answer's body while it arrives: gzip decoded on the fly when the answer is gzip
// coded, and stopped as soon as the (decoded) body grows past its limit, so that neither a long
// body nor a small gzip bomb takes more memory than the limit. The bytes are kept in blocks, so
// growing never copies what came before.
class HttpBodySink {
 public:
  explicit HttpBodySink(std::size_t max_bytes);
  ~HttpBodySink();
  HttpBodySink(const HttpBodySink&) = delete;
  HttpBodySink& operator=(const HttpBodySink&) = delete;

  // Chooses the decoding from the final answer's headers; call once, before the first feed.
  void start(bool gzip);
  bool started() const { return started_; }

  // Takes the next bytes off the wire. False when the transfer should stop: the body grew past
  // the limit (too_large) or the gzip data is broken (error).
  bool feed(std::string_view bytes);

  // After the whole body came: checks that a gzip body was complete.
  void finish();

  bool too_large() const { return too_large_; }
  std::size_t max_bytes() const { return max_bytes_; }
  // Why the body cannot be decoded, once feed or finish found it broken.
  const std::optional<std::string>& error() const { return error_; }

  // The body in one piece (empty after too_large or an error); the sink is empty afterwards.
  std::string take();

 private:
  struct Gzip;

  bool store(const char* data, std::size_t size);
  bool inflate_some(std::string_view bytes);

  std::size_t max_bytes_;
  std::size_t size_ = 0;
  std::vector<std::string> blocks_;
  std::unique_ptr<Gzip> gzip_;
  bool started_ = false;
  bool too_large_ = false;
  std::optional<std::string> error_;
};

}  // namespace tidedesk::platform
