/*
 * Collects a response body fed piece by piece into strings of at most 1 MiB each, first passing it
 * through a zlib gzip decoder when start asks for one. Every kept byte, raw or decoded, goes
 * through store, which enforces the byte limit. Once the limit is passed or an error is recorded,
 * feed refuses all further input. start comes before the first feed and finish after the last, to
 * catch a cut-off gzip stream. take hands out the joined body and empties the sink.
 */
#include "core/platform/http_body_sink.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <zlib.h>

namespace tidedesk::platform {
namespace {

constexpr std::size_t kBlockBytes = 1024 * 1024;

}  // namespace

// The state of a gzip decoding that spans several feeds; a body may hold several members.
struct HttpBodySink::Gzip {
  z_stream zs{};
  bool ready = false;
  bool member_ended = false;  // the last member is complete; more input starts a new one
  bool had_input = false;

  // Window bits of 16 + MAX_WBITS make zlib expect a gzip header and trailer. On failure `ready`
  // stays false, so the destructor skips inflateEnd.
  Gzip() { ready = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK; }
  ~Gzip() {
    if (ready)
      inflateEnd(&zs);
  }
};

HttpBodySink::HttpBodySink(std::size_t max_bytes) : max_bytes_(max_bytes) {}
HttpBodySink::~HttpBodySink() = default;

void HttpBodySink::start(bool gzip) {
  started_ = true;
  if (gzip) {
    gzip_ = std::make_unique<Gzip>();
    if (!gzip_->ready)
      error_ = "gzip decoder failed to start";
  }
}

bool HttpBodySink::feed(std::string_view bytes) {
  if (too_large_ || error_)
    return false;
  if (bytes.empty())
    return true;
  if (gzip_)
    return inflate_some(bytes);
  return store(bytes.data(), bytes.size());
}

bool HttpBodySink::store(const char* data, std::size_t size) {
  // Subtracting from the limit cannot wrap, because size_ never exceeds max_bytes_, whereas adding
  // to size_ could overflow. With a limit of 10, size_ 8 and 3 new bytes, 3 > 2 and the body is
  // too large. Stored bytes are dropped at once to give the memory back.
  if (size > max_bytes_ - size_) {
    too_large_ = true;
    blocks_.clear();
    size_ = 0;
    return false;
  }
  size_ += size;
  while (size > 0) {
    if (blocks_.empty()) {
      blocks_.emplace_back();  // grows as needed: most bodies are small
    } else if (blocks_.back().size() >= kBlockBytes) {
      blocks_.emplace_back();
      blocks_.back().reserve(kBlockBytes);
    }
    std::string& block = blocks_.back();
    std::size_t n = std::min(size, kBlockBytes - block.size());
    block.append(data, n);
    data += n;
    size -= n;
  }
  return true;
}

bool HttpBodySink::inflate_some(std::string_view bytes) {
  Gzip& g = *gzip_;
  g.had_input = true;
  g.zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  g.zs.avail_in = static_cast<uInt>(bytes.size());
  std::array<char, 64 * 1024> out;
  // The loop also runs with no input left while a member is unfinished, so output that zlib still
  // holds gets drained.
  while (g.zs.avail_in > 0 || !g.member_ended) {
    if (g.member_ended) {
      // Concatenated members decode into one body.
      if (inflateReset(&g.zs) != Z_OK) {
        error_ = "gzip decoder failed";
        return false;
      }
      g.member_ended = false;
    }
    g.zs.next_out = reinterpret_cast<Bytef*>(out.data());
    g.zs.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&g.zs, Z_NO_FLUSH);
    // Decoded bytes are counted against the limit per 64 KiB chunk, so a gzip bomb stops within
    // one chunk of the limit rather than after it is fully decoded.
    if (!store(out.data(), out.size() - g.zs.avail_out))
      return false;
    if (rc == Z_STREAM_END) {
      g.member_ended = true;
      continue;
    }
    if (rc == Z_OK && g.zs.avail_out == 0)
      continue;  // more output may be waiting
    // Z_BUF_ERROR here only means that no progress is possible without more input, not that the
    // stream is broken.
    if ((rc == Z_OK || rc == Z_BUF_ERROR) && g.zs.avail_in == 0)
      return true;  // wants more input
    if (rc == Z_OK)
      continue;
    error_ =
        fmt::format("invalid gzip data: {}", g.zs.msg != nullptr ? g.zs.msg : "corrupt stream");
    return false;
  }
  return true;
}

void HttpBodySink::finish() {
  // A gzip sink that never got a byte counts as an empty body, not as a cut-off stream.
  if (gzip_ && !error_ && !too_large_ && gzip_->had_input && !gzip_->member_ended)
    error_ = "gzip stream ended early";
}

std::string HttpBodySink::take() {
  std::string body;
  if (too_large_ || error_)
    return body;
  // A single block is moved out without copying. Several blocks are joined, each freed right after
  // it is appended, so peak memory stays near the body plus one block.
  if (blocks_.size() == 1) {
    body = std::move(blocks_.front());
  } else {
    body.reserve(size_);
    for (std::string& block : blocks_) {
      body.append(block);
      std::string().swap(block);
    }
  }
  blocks_.clear();
  size_ = 0;
  return body;
}

}  // namespace tidedesk::platform
