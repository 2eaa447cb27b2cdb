#include "core/platform/http_client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/json_reader.h"
#include "core/platform/http_body_sink.h"
#include "core/platform/http_redirect.h"
#include "core/platform/trust_store.h"
#include "core/utf8.h"
#include "core/value_forms.h"

namespace tidedesk::platform {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

bool header_text_ok(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A pooled easy handle keeps at most one connection: its last one.
struct IdleHandle {
  std::string key;
  CURL* easy;
};

using Clock = std::chrono::steady_clock;

struct Transfer {
  Transfer(std::size_t max_body_bytes, std::chrono::milliseconds stall)
      : body(max_body_bytes), stall_timeout(stall) {}

  HeaderList headers;
  HttpBodySink body;
  // The URL of the hop being fetched: the request's, then each followed Location.
  std::string hop_url;
  // POST, PUT and DELETE: redirects only within the hop's origin.
  bool same_origin_only = false;
  int status = 0;  // of the answer whose headers are arriving
  // Set when a redirect was refused; the transfer is then aborted.
  std::optional<std::string> refused_location;

  // When the last byte came; the transfer is aborted once none came for stall_timeout.
  std::chrono::milliseconds stall_timeout;
  Clock::time_point last_data = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;
};

// Called by libcurl about once a second even while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_data = now;
    return 0;
  }
  if (now - t->last_data < t->stall_timeout)
    return 0;
  t->stalled = true;
  return 1;  // libcurl aborts the transfer
}

// gzip (or x-gzip) as the last content coding: the one that the body has on the wire.
bool gzip_coded(const HeaderList& headers) {
  const std::string* coding = nullptr;
  for (const auto& [name, value] : headers) {
    if (iequals(name, "Content-Encoding"))
      coding = &value;
  }
  return coding != nullptr && (iequals(*coding, "gzip") || iequals(*coding, "x-gzip"));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_data = Clock::now();
  try {
    // The first body byte comes after the final answer's headers.
    if (!t->body.started())
      t->body.start(gzip_coded(t->headers));
    if (!t->body.feed(std::string_view(data, size * count)))
      return 0;  // libcurl stops the transfer with a write error
  } catch (const std::exception&) {
    return 0;
  }
  return size * count;
}

int status_of(std::string_view status_line) {
  // "HTTP/1.1 302 Found": the three digits after the first blank.
  auto blank = status_line.find(' ');
  if (blank == std::string_view::npos || status_line.size() < blank + 4)
    return 0;
  int code = 0;
  for (char c : status_line.substr(blank + 1, 3)) {
    if (c < '0' || c > '9')
      return 0;
    code = code * 10 + (c - '0');
  }
  return code;
}

// At the end of a redirect answer's headers, before libcurl follows its Location: false when
// the redirect must not be followed.
bool check_redirect(Transfer& t) {
  if (t.status < 300 || t.status > 399)
    return true;
  auto location = std::find_if(t.headers.begin(), t.headers.end(),
                               [](const auto& h) { return iequals(h.first, "Location"); });
  // libcurl follows the first Location, and none that is empty.
  if (location == t.headers.end() || location->second.empty())
    return true;
  auto from = parse_http_url(t.hop_url);
  auto to = parse_http_url(location->second, t.hop_url);
  if (!from || !to || !redirect_allowed(from->origin, to->origin, t.same_origin_only)) {
    t.refused_location = to ? to->url : encode_url_text(location->second);
    return false;
  }
  t.hop_url = to->url;
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->last_data = Clock::now();
  std::string_view line(data, size * count);
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: the headers of a redirect hop or an interim answer end here.
      t->headers.clear();
      t->status = status_of(line);
      return line.size();
    }
    if (trim_ows(line).empty())
      return check_redirect(*t) ? line.size() : 0;
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
      return line.size();
    t->headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trim_ows(line.substr(colon + 1))));
  } catch (const std::exception&) {
    return 0;
  }
  return line.size();
}

CURLcode on_tls_context(CURL*, void* context, void*) {
  load_trust_store(static_cast<ssl_ctx_st*>(context));
  return CURLE_OK;
}

// The key of a URL's idle connections: its origin.
std::string url_key(const std::string& url) {
  auto parsed = parse_http_url(url);
  if (!parsed)
    return {};
  const UrlOrigin& o = parsed->origin;
  return fmt::format("{}://{}:{}", o.scheme, o.host, o.port);
}

class CurlAgent final : public HttpAgent {
 public:
  explicit CurlAgent(HttpAgentSettings settings) : settings_(std::move(settings)) {
    share_ = curl_share_init();
    if (share_ == nullptr)
      return;
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlAgent::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlAgent::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  ~CurlAgent() override {
    for (auto& idle : idle_)
      curl_easy_cleanup(idle.easy);
    if (share_ != nullptr)
      curl_share_cleanup(share_);
  }

  CurlAgent(const CurlAgent&) = delete;
  CurlAgent& operator=(const CurlAgent&) = delete;

  HttpReply send(const HttpRequest& request) override {
    HttpReply reply;
    std::string url = encode_url_text(request.url);
    for (const auto& [name, value] : request.headers) {
      if (name.empty() || !header_text_ok(name) || !header_text_ok(value) ||
          name.find(':') != std::string::npos) {
        reply.transport_error = fmt::format("{}: invalid header \"{}\"", url, name);
        return reply;
      }
    }
    if (share_ == nullptr) {
      reply.transport_error = fmt::format("{}: the HTTP client could not be set up", url);
      return reply;
    }
    std::string key = url_key(url);
    bool reused = false;
    CURL* easy = take_idle(key, reused);
    if (easy == nullptr) {
      reply.transport_error = fmt::format("{}: the HTTP client could not be set up", url);
      return reply;
    }

    curl_slist* list = build_header_list(request);
    Transfer transfer(request.max_body_bytes, settings_.stall_timeout);
    transfer.hop_url = url;
    transfer.same_origin_only = request.method != HttpMethod::Get;
    char errbuf[CURL_ERROR_SIZE] = {0};
    configure(easy, request, url, list, transfer, errbuf, reused);
    CURLcode rc = curl_easy_perform(easy);
    curl_slist_free_all(list);

    if (transfer.stalled) {
      reply.transport_error =
          fmt::format("{}: no data received for {}", url, duration_form(settings_.stall_timeout));
      curl_easy_cleanup(easy);
      return reply;
    }
    if (transfer.refused_location) {
      reply.transport_error = fmt::format("{}: redirect to another origin refused: {}", url,
                                          *transfer.refused_location);
      curl_easy_cleanup(easy);
      return reply;
    }
    // A body refused while it arrived still leaves the answer's status and headers.
    bool body_refused =
        rc == CURLE_WRITE_ERROR && (transfer.body.too_large() || transfer.body.error().has_value());
    if (rc != CURLE_OK && !body_refused) {
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      reply.transport_error = fmt::format("{}: {}: {}", url, curl_easy_strerror(rc), detail);
      curl_easy_cleanup(easy);
      return reply;
    }

    HttpResponse response;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective != nullptr ? effective : url;
    response.headers = std::move(transfer.headers);
    transfer.body.finish();
    if (transfer.body.too_large())
      response.body_over_limit = transfer.body.max_bytes();
    response.body_error = transfer.body.error();
    response.body = transfer.body.take();
    if (body_refused) {
      curl_easy_cleanup(easy);  // the rest of the body is still on the connection
    } else {
      give_back(url_key(response.url), easy);
    }
    reply.response = std::move(response);
    return reply;
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlAgent*>(user)->locks_[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlAgent*>(user)->locks_[static_cast<size_t>(data)].unlock();
  }

  CURL* take_idle(const std::string& key, bool& reused) {
    {
      std::lock_guard<std::mutex> guard(pool_mu_);
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [&](const IdleHandle& h) { return !key.empty() && h.key == key; });
      if (it != idle_.end()) {
        CURL* easy = it->easy;
        idle_.erase(it);
        // No curl_easy_reset: in this libcurl it loses (leaks) the handle's list of cookie files.
        // configure() sets every option that differs between requests instead.
        reused = true;
        return easy;
      }
    }
    return curl_easy_init();
  }

  // Keeps the handle (and its open connection) for reuse within the pool's limits.
  void give_back(const std::string& key, CURL* easy) {
    std::vector<CURL*> drop;
    {
      std::lock_guard<std::mutex> guard(pool_mu_);
      if (key.empty() || settings_.max_idle_per_host == 0 || settings_.max_idle_total == 0) {
        drop.push_back(easy);
      } else {
        size_t same = std::count_if(idle_.begin(), idle_.end(),
                                    [&](const IdleHandle& h) { return h.key == key; });
        if (same >= settings_.max_idle_per_host) {
          drop.push_back(easy);
        } else {
          idle_.push_back({key, easy});
          while (idle_.size() > settings_.max_idle_total) {
            drop.push_back(idle_.front().easy);
            idle_.pop_front();
          }
        }
      }
    }
    for (CURL* e : drop)
      curl_easy_cleanup(e);
  }

  static curl_slist* append(curl_slist* list, const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    return next != nullptr ? next : list;
  }

  static curl_slist* build_header_list(const HttpRequest& request) {
    curl_slist* list = nullptr;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is libcurl's way to send a header with an empty value ("Name:" would drop it).
      list = append(list, value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl's own additions that this client does not make.
    if (!has_header(request.headers, "Accept"))
      list = append(list, "Accept:");
    if (!has_header(request.headers, "Expect"))
      list = append(list, "Expect:");
    if (request.body.has_value() || request.method == HttpMethod::Post ||
        request.method == HttpMethod::Put) {
      if (!has_header(request.headers, "Content-Type"))
        list = append(list, "Content-Type:");
    }
    if (!request.body.has_value() && request.method == HttpMethod::Post) {
      list = append(list, "Content-Length:");
    }
    return list;
  }

  void configure(CURL* easy, const HttpRequest& request, const std::string& url, curl_slist* list,
                 Transfer& transfer, char* errbuf, bool reused) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share_);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    // An empty proxy turns off every proxy variable of the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, settings_.max_redirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The program's one trust store instead of libcurl's built-in bundle path, so that HTTP and
    // the WebSocket verify alike.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
    // An empty cookie file turns the cookie engine on without reading any file; the jar itself
    // lives in the share. A reused handle keeps the setting.
    if (!reused)
      curl_easy_setopt(easy, CURLOPT_COOKIEFILE, "");
    // No automatic decoding: only gzip is decoded, below.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);

    const std::string* body = request.body ? &*request.body : nullptr;
    static const std::string kEmpty;
    // A reused handle still holds the previous request's method and body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    switch (request.method) {
      case HttpMethod::Get:
        break;
      case HttpMethod::Post:
        // A plain POST (not a custom method), so that a 301/302/303 redirect goes on as GET.
        if (body == nullptr)
          body = &kEmpty;
        break;
      case HttpMethod::Put:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "PUT");
        if (body == nullptr)
          body = &kEmpty;
        break;
      case HttpMethod::Delete:
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, "DELETE");
        break;
    }
    if (body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body->data());
    }
  }

  HttpAgentSettings settings_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  std::mutex pool_mu_;
  std::list<IdleHandle> idle_;  // Guarded by pool_mu_. Oldest first.
};

std::once_flag curl_init_once;

}  // namespace

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (iequals(n, name))
      values.push_back(v);
  }
  return values;
}

std::string HttpReply::failure_description() const {
  if (!response)
    return transport_error;
  if (response->status >= 400)
    return fmt::format("{}: status code {}", response->url, response->status);
  return {};
}

namespace {

// The limit that a body passed, for a reader that takes at most `reader_limit` bytes; nothing
// when the body is within both the reader's limit and the transfer's.
std::optional<std::size_t> passed_limit(const HttpResponse& response, std::size_t reader_limit) {
  if (response.body_over_limit)
    return std::min(*response.body_over_limit, reader_limit);
  if (response.body.size() > reader_limit)
    return reader_limit;
  return std::nullopt;
}

}  // namespace

Result<std::string> read_body_text(const HttpResponse& response) {
  if (response.body_error)
    return io_error(*response.body_error, IoErrorKind::InvalidData);
  if (auto limit = passed_limit(response, kMaxTextBodyBytes)) {
    return io_error(fmt::format("response body too large to read as text (over {} bytes)", *limit),
                    IoErrorKind::Other);
  }
  return utf8_lossy(response.body);
}

CoreError json_read_error(std::string_view reader_text) {
  return io_error(fmt::format("Failed to read JSON: {}", reader_text), IoErrorKind::InvalidData);
}

Result<std::string_view> json_body_text(const HttpResponse& response) {
  if (response.body_error)
    return json_read_error(*response.body_error);
  if (auto limit = passed_limit(response, kMaxJsonBodyBytes)) {
    return json_read_error(
        fmt::format("response body too large to read as JSON (over {} bytes)", *limit));
  }
  return std::string_view(response.body);
}

Result<nlohmann::json> read_body_json(const HttpResponse& response) {
  auto text = json_body_text(response);
  if (!text.ok())
    return text.error();
  auto value = parse_json_value(text.value());
  if (!value.ok())
    return json_read_error(value.error().get_if<CoreError::Json>()->message);
  return value;
}

std::string encode_url_text(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`') {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::shared_ptr<HttpAgent> make_http_agent(HttpAgentSettings settings) {
  std::call_once(curl_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::make_shared<CurlAgent>(std::move(settings));
}

}  // namespace tidedesk::platform
