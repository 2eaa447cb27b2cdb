#include "core/platform/http_client.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/base/ascii.h"
#include "core/base/utf8.h"
#include "core/base/value_forms.h"
#include "core/json/json_reader.h"
#include "core/platform/http_body_sink.h"
#include "core/platform/http_cookie_jar.h"
#include "core/platform/http_redirect.h"
#include "core/platform/trust_store.h"

namespace tidedesk::platform {
namespace {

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
                     [&](const auto& h) { return equals_ignoring_ascii_case(h.first, name); });
}

std::vector<std::string> header_values_of(const HeaderList& headers, std::string_view name) {
  std::vector<std::string> values;
  for (const auto& [n, v] : headers) {
    if (equals_ignoring_ascii_case(n, name))
      values.push_back(v);
  }
  return values;
}

bool header_text_ok(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A libcurl easy handle, freed with its connection unless it goes back to the pool.
struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
using ShareHandle = std::unique_ptr<CURLSH, ShareCleanup>;

// The header lines of one hop.
struct HeaderLinesFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderLines = std::unique_ptr<curl_slist, HeaderLinesFree>;

// A pooled easy handle keeps at most one connection: its last one.
struct IdleHandle {
  std::string key;
  EasyHandle easy;
};

using Clock = std::chrono::steady_clock;

struct Transfer {
  Transfer(std::size_t max_body_bytes, const HttpAgentSettings& settings,
           Clock::time_point request_deadline)
      : body(max_body_bytes),
        deadline(request_deadline),
        stall_timeout(settings.stall_timeout),
        slow_window(settings.slow_transfer_window),
        min_bytes_per_second(settings.min_bytes_per_second) {}

  HeaderList headers;
  HttpBodySink body;
  int status = 0;  // of the answer whose headers are arriving

  // The end of the whole request, redirect hops included.
  Clock::time_point deadline;
  bool overdue = false;
  // The body was refused while it arrived (too large, or undecodable): the answer's status and
  // headers stay, the rest of the body is left on the connection.
  bool body_refused = false;

  // When the last byte came; the transfer is aborted once none came for stall_timeout.
  std::chrono::milliseconds stall_timeout;
  Clock::time_point last_data = Clock::now();
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool stalled = false;

  // Header and body bytes received. From the first one on, each slow_window must bring its share
  // of min_bytes_per_second.
  std::chrono::milliseconds slow_window;
  std::size_t min_bytes_per_second;
  std::size_t received = 0;
  std::optional<Clock::time_point> window_start;
  std::size_t window_received = 0;
  bool too_slow = false;

  void count_received(std::size_t bytes) {
    last_data = Clock::now();
    if (!window_start)
      window_start = last_data;
    received += bytes;
  }
};

// Called by libcurl about once a second even while nothing moves.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (now >= t->deadline) {
    t->overdue = true;
    return 1;
  }
  if (t->window_start && now - *t->window_start >= t->slow_window) {
    const auto window_ms = static_cast<std::uint64_t>(t->slow_window.count());
    const std::uint64_t needed = t->min_bytes_per_second * window_ms / 1000;
    if (t->received - t->window_received < needed) {
      t->too_slow = true;
      return 1;  // libcurl aborts the transfer
    }
    t->window_start = now;
    t->window_received = t->received;
  }
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_data = now;
    return 0;
  }
  if (now - t->last_data < t->stall_timeout)
    return 0;
  t->stalled = true;
  return 1;
}

std::string rate_form(std::size_t bytes_per_second) {
  if (bytes_per_second % 1024 == 0)
    return fmt::format("{} KiB/s", bytes_per_second / 1024);
  return fmt::format("{} B/s", bytes_per_second);
}

// gzip (or x-gzip) as the last content coding: the one that the body has on the wire.
bool gzip_coded(const HeaderList& headers) {
  const std::string* coding = nullptr;
  for (const auto& [name, value] : headers) {
    if (equals_ignoring_ascii_case(name, "Content-Encoding"))
      coding = &value;
  }
  return coding != nullptr && (equals_ignoring_ascii_case(*coding, "gzip") ||
                               equals_ignoring_ascii_case(*coding, "x-gzip"));
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->count_received(size * count);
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

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->count_received(line.size());
  try {
    if (line.starts_with("HTTP/")) {
      // A new status line: the headers of an interim answer end here.
      t->headers.clear();
      t->status = status_of(line);
      return line.size();
    }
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

std::string origin_key(const UrlOrigin& o) {
  return fmt::format("{}://{}:{}", o.scheme, o.host, o.port);
}

// A URL's origin as "scheme://host:port": the key of its idle connections and of its cookies.
std::string url_key(const std::string& url) {
  auto parsed = parse_http_url(url);
  return parsed ? origin_key(parsed->origin) : std::string();
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of a redirect chain: the method and body may change on the way.
struct Hop {
  std::string url;
  std::string origin;  // url_key of url
  HttpMethod method;
  const std::string* body;  // nothing: sent without body
};

// One request on its way through its redirects.
struct Chain {
  const HttpRequest& request;
  std::string url;   // the request's URL as sent: every failure text names it
  std::string home;  // its origin
  Clock::time_point deadline;
  Hop hop;  // the hop being sent
  std::vector<std::string> own_origin_set_cookies;
};

HttpReply transport_failure(std::string text) {
  HttpReply reply;
  reply.transport_error = std::move(text);
  return reply;
}

std::string setup_failure(const std::string& url) {
  return fmt::format("{}: the HTTP client could not be set up", url);
}

// The name of the first header that cannot be sent as it is: it would split the request.
std::optional<std::string> unsendable_header(const HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    if (name.empty() || !header_text_ok(name) || !header_text_ok(value) ||
        name.find(':') != std::string::npos) {
      return name;
    }
  }
  return std::nullopt;
}

// The first Location of a redirect answer, when it is not empty.
const std::string* redirect_location(int status, const HeaderList& headers) {
  if (!is_redirect(status))
    return nullptr;
  auto location = std::find_if(headers.begin(), headers.end(), [](const auto& h) {
    return equals_ignoring_ascii_case(h.first, "Location");
  });
  return location != headers.end() && !location->second.empty() ? &location->second : nullptr;
}

int response_code(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

class CurlAgent final : public HttpAgent {
 public:
  explicit CurlAgent(HttpAgentSettings settings)
      : settings_(std::move(settings)), share_(curl_share_init()) {
    if (share_ == nullptr)
      return;
    curl_share_setopt(share_.get(), CURLSHOPT_LOCKFUNC, &CurlAgent::lock);
    curl_share_setopt(share_.get(), CURLSHOPT_UNLOCKFUNC, &CurlAgent::unlock);
    curl_share_setopt(share_.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CurlAgent(const CurlAgent&) = delete;
  CurlAgent& operator=(const CurlAgent&) = delete;

  // Redirects are followed here, not by libcurl, so that each hop gets the headers and cookies
  // of its own origin.
  HttpReply send(const HttpRequest& request) override {
    const std::string url = encode_url_text(request.url);
    if (auto name = unsendable_header(request.headers))
      return transport_failure(fmt::format("{}: invalid header \"{}\"", url, *name));
    if (share_ == nullptr)
      return transport_failure(setup_failure(url));
    Chain chain{request, url, url_key(url), Clock::now() + settings_.request_timeout, {}, {}};
    chain.hop = Hop{url, chain.home, request.method, request.body ? &*request.body : nullptr};
    EasyHandle easy = take_idle(chain.home);
    if (easy == nullptr)
      return transport_failure(setup_failure(url));

    for (long redirects = 0;; ++redirects) {
      Transfer transfer(request.max_body_bytes, settings_, chain.deadline);
      if (auto error = perform_hop(easy.get(), chain, transfer))
        return transport_failure(std::move(*error));
      keep_hop_cookies(chain, transfer.headers);
      const int status = response_code(easy.get());
      const std::string* location = redirect_location(status, transfer.headers);
      if (location == nullptr)
        return final_answer(std::move(easy), chain, status, transfer);
      if (transfer.body_refused) {
        // The rest of the redirect's body is still on the connection.
        easy.reset(curl_easy_init());
        if (easy == nullptr)
          return transport_failure(setup_failure(url));
      }
      if (auto error = follow(chain.hop, status, *location, request.method != HttpMethod::Get,
                              redirects, url)) {
        return transport_failure(std::move(*error));
      }
    }
  }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlAgent*>(user)->locks_[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlAgent*>(user)->locks_[static_cast<size_t>(data)].unlock();
  }

  // Sends the chain's hop on `easy` into `transfer`; the transport failure that ends the chain,
  // if any. A body refused while it arrived is none: the answer's status and headers stay.
  std::optional<std::string> perform_hop(CURL* easy, const Chain& chain, Transfer& transfer) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURLcode rc = CURLE_OPERATION_TIMEDOUT;  // a hop due after the deadline is not sent
    if (Clock::now() < chain.deadline) {
      HeaderLines list =
          build_header_list(chain.request, chain.hop, chain.hop.origin == chain.home);
      configure(easy, chain.hop, list.get(), transfer, errbuf);
      rc = curl_easy_perform(easy);
      curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    }
    // libcurl's own time-out is only a backstop a little after the deadline (see configure).
    if (transfer.overdue || (rc == CURLE_OPERATION_TIMEDOUT && Clock::now() >= chain.deadline)) {
      return fmt::format("{}: no complete answer within {}", chain.url,
                         duration_form(settings_.request_timeout));
    }
    if (transfer.too_slow) {
      return fmt::format("{}: transfer slower than {} for {}", chain.url,
                         rate_form(settings_.min_bytes_per_second),
                         duration_form(settings_.slow_transfer_window));
    }
    if (transfer.stalled) {
      return fmt::format("{}: no data received for {}", chain.url,
                         duration_form(settings_.stall_timeout));
    }
    transfer.body_refused =
        rc == CURLE_WRITE_ERROR && (transfer.body.too_large() || transfer.body.error().has_value());
    if (rc != CURLE_OK && !transfer.body_refused) {
      std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      return fmt::format("{}: {}: {}", chain.url, curl_easy_strerror(rc), detail);
    }
    return std::nullopt;
  }

  // Every hop's cookies go to the jar; those of the request's own origin also to the answer.
  void keep_hop_cookies(Chain& chain, const HeaderList& headers) {
    keep_cookies(chain.hop.origin, headers);
    if (chain.hop.origin != chain.home)
      return;
    for (std::string& value : header_values_of(headers, "Set-Cookie"))
      chain.own_origin_set_cookies.push_back(std::move(value));
  }

  // The answer that ends the chain. The handle goes back to the pool unless the rest of a
  // refused body is still on its connection.
  HttpReply final_answer(EasyHandle easy, Chain& chain, int status, Transfer& transfer) {
    HttpResponse response;
    response.status = status;
    char* effective = nullptr;
    curl_easy_getinfo(easy.get(), CURLINFO_EFFECTIVE_URL, &effective);
    response.url = effective != nullptr ? effective : chain.hop.url;
    response.headers = std::move(transfer.headers);
    response.own_origin_set_cookies = std::move(chain.own_origin_set_cookies);
    transfer.body.finish();
    if (transfer.body.too_large())
      response.body_over_limit = transfer.body.max_bytes();
    response.body_error = transfer.body.error();
    response.body = transfer.body.take();
    if (!transfer.body_refused)
      give_back(chain.hop.origin, std::move(easy));
    HttpReply reply;
    reply.response = std::move(response);
    return reply;
  }

  void keep_cookies(const std::string& origin, const HeaderList& headers) {
    if (origin.empty())
      return;
    const auto now = OriginCookieJar::Clock::now();
    std::lock_guard<std::mutex> guard(jar_mu_);
    for (const auto& value : header_values_of(headers, "Set-Cookie"))
      jar_.store(origin, value, now);
  }

  CookiePairs jar_cookies(const std::string& origin) {
    if (origin.empty())
      return {};
    std::lock_guard<std::mutex> guard(jar_mu_);
    return jar_.cookies_for(origin, OriginCookieJar::Clock::now());
  }

  // Moves `hop` on to the redirect's target, or gives the transport failure that ends the chain.
  std::optional<std::string> follow(Hop& hop, int status, const std::string& location,
                                    bool same_origin_only, long redirects,
                                    const std::string& url) const {
    if (redirects >= settings_.max_redirects) {
      return fmt::format("{}: {}: Maximum ({}) redirects followed", url,
                         curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), settings_.max_redirects);
    }
    auto from = parse_http_url(hop.url);
    auto to = parse_http_url(location, hop.url);
    if (!from || !to || !redirect_allowed(from->origin, to->origin, same_origin_only)) {
      return fmt::format("{}: redirect to another origin refused: {}", url,
                         to ? to->url : encode_url_text(location));
    }
    hop.url = to->url;
    hop.origin = origin_key(to->origin);
    bool to_get = status == 303
                      ? hop.method != HttpMethod::Get
                      : (status == 301 || status == 302) && hop.method == HttpMethod::Post;
    if (to_get) {
      hop.method = HttpMethod::Get;
      hop.body = nullptr;
    }
    return std::nullopt;
  }

  EasyHandle take_idle(const std::string& key) {
    {
      std::lock_guard<std::mutex> guard(pool_mu_);
      auto it = std::find_if(idle_.begin(), idle_.end(),
                             [&](const IdleHandle& h) { return !key.empty() && h.key == key; });
      if (it != idle_.end()) {
        EasyHandle easy = std::move(it->easy);
        idle_.erase(it);
        // configure() sets every option that differs between requests.
        return easy;
      }
    }
    return EasyHandle(curl_easy_init());
  }

  // Keeps the handle (and its open connection) for reuse within the pool's limits.
  void give_back(const std::string& key, EasyHandle easy) {
    std::vector<EasyHandle> drop;  // freed once the lock is released
    std::lock_guard<std::mutex> guard(pool_mu_);
    if (key.empty() || settings_.max_idle_per_host == 0 || settings_.max_idle_total == 0) {
      drop.push_back(std::move(easy));
      return;
    }
    size_t same = std::count_if(idle_.begin(), idle_.end(),
                                [&](const IdleHandle& h) { return h.key == key; });
    if (same >= settings_.max_idle_per_host) {
      drop.push_back(std::move(easy));
      return;
    }
    idle_.push_back({key, std::move(easy)});
    while (idle_.size() > settings_.max_idle_total) {
      drop.push_back(std::move(idle_.front().easy));
      idle_.pop_front();
    }
  }

  // A line that cannot be added (no memory) is left out, as libcurl leaves the list unchanged.
  static void append(HeaderLines& list, const std::string& line) {
    if (curl_slist* head = curl_slist_append(list.get(), line.c_str())) {
      (void)list.release();  // the same list, or the first node of a new one
      list.reset(head);
    }
  }

  bool origin_only(std::string_view name) const {
    return equals_ignoring_ascii_case(name, "Cookie") ||
           std::any_of(settings_.origin_only_headers.begin(), settings_.origin_only_headers.end(),
                       [&](const std::string& n) { return equals_ignoring_ascii_case(n, name); });
  }

  // The headers of one hop: the request's own (at home; elsewhere without the origin-only ones),
  // one Cookie header with the jar's cookies for the hop's origin, and the suppression of
  // libcurl's own additions.
  HeaderLines build_header_list(const HttpRequest& request, const Hop& hop, bool at_home) {
    const CookiePairs jar = jar_cookies(hop.origin);
    HeaderLines list;
    bool cookie_sent = false;
    auto add = [&](const std::string& name, const std::string& value) {
      // "Name;" is libcurl's way to send a header with an empty value ("Name:" would drop it).
      append(list, value.empty() ? name + ";" : name + ": " + value);
    };
    for (const auto& [name, value] : request.headers) {
      if (!at_home && origin_only(name))
        continue;
      if (equals_ignoring_ascii_case(name, "Cookie")) {
        if (!cookie_sent)
          add(name, merged_cookie_header(jar, value));
        cookie_sent = true;
        continue;
      }
      add(name, value);
    }
    if (!cookie_sent && !jar.empty())
      add("Cookie", merged_cookie_header(jar, {}));
    // libcurl's own additions that this client does not make.
    if (!has_header(request.headers, "Accept"))
      append(list, "Accept:");
    if (!has_header(request.headers, "Expect"))
      append(list, "Expect:");
    if (hop.body != nullptr || hop.method == HttpMethod::Post || hop.method == HttpMethod::Put) {
      if (!has_header(request.headers, "Content-Type"))
        append(list, "Content-Type:");
    }
    if (hop.body == nullptr && hop.method == HttpMethod::Post) {
      append(list, "Content-Length:");
    }
    return list;
  }

  void configure(CURL* easy, const Hop& hop, curl_slist* list, Transfer& transfer, char* errbuf) {
    curl_easy_setopt(easy, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(easy, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    // An empty proxy turns off every proxy variable of the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(settings_.connect_timeout.count()));
    // The progress callback ends the request at its deadline; this one is for a phase that
    // calls no progress callback.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - Clock::now());
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count() + 1000));
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // The program's one trust store instead of libcurl's built-in bundle path, so that HTTP and
    // the WebSocket verify alike.
    curl_easy_setopt(easy, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &on_tls_context);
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

    const std::string* body = hop.body;
    static const std::string kEmpty;
    // A reused handle still holds the previous request's method and body.
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    switch (hop.method) {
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
  // Members go in reverse order: the idle handles leave the share before it goes, and the share
  // takes its locks while it goes.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
  ShareHandle share_;
  std::mutex pool_mu_;
  std::list<IdleHandle> idle_;  // Guarded by pool_mu_. Oldest first.
  std::mutex jar_mu_;
  OriginCookieJar jar_;  // Guarded by jar_mu_.
};

std::once_flag curl_init_once;

}  // namespace

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  return header_values_of(headers, name);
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

CoreError json_body_io_error(std::string_view reader_text) {
  return io_error(fmt::format("Failed to read JSON: {}", reader_text), IoErrorKind::InvalidData);
}

Result<std::string_view> json_body_text(const HttpResponse& response) {
  if (response.body_error)
    return json_body_io_error(*response.body_error);
  if (auto limit = passed_limit(response, kMaxJsonBodyBytes)) {
    return json_body_io_error(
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
    return json_body_io_error(value.error().get_if<CoreError::Json>()->message);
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
