/*
 * Performs an HTTP exchange on one libcurl easy handle and follows redirects in its own loop, so
 * that each hop can be checked first. The coroutine hands the request to the blocking pool, where
 * the loop sets URL, headers, method and remaining time anew for each hop. During a transfer
 * libcurl calls back for the body bytes and for the TLS context. A sink on the loop's stack
 * collects the body and records why the callback aborted.
 */
#include "parts/http_client.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <new>

#include <boost/url/parse.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "parts/constants.hpp"
#include "parts/tls.hpp"

namespace vendari::parts::http_client {
namespace {

constexpr int kMaxRedirects = 10;

// Transfers may start on several threads at once; call_once makes the others wait until the global
// set-up is complete.
void initialise_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// One sink serves all hops: `body` and `sized` are reset before each transfer, the two failure
// flags are not, since either ends the exchange.
struct ReplySink {
  CURL* easy = nullptr;
  std::string body;
  std::size_t limit = 0;
  bool sized = false;  // the announced length was looked at for the current reply
  bool overflowed = false;
  bool out_of_memory = false;
};

// Returning less than `bytes` makes libcurl abort the transfer; nothing may throw through it.
std::size_t collect_reply(char* data, std::size_t size, std::size_t count, void* user) {
  auto& sink = *static_cast<ReplySink*>(user);
  const std::size_t bytes = size * count;
  try {
    // By the first body bytes the reply's head is complete, so its length can be asked for; -1
    // means none was announced. With a limit of 100, an announced 101 fails before anything is
    // stored.
    if (!sink.sized) {
      sink.sized = true;
      curl_off_t announced = -1;
      curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
      if (announced >= 0) {
        if (static_cast<std::uint64_t>(announced) > sink.limit) {
          sink.overflowed = true;
          return 0;
        }
        sink.body.reserve(static_cast<std::size_t>(announced));
      }
    }
    // The body never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // bytes held, 10 more fit and 11 abort.
    if (bytes > sink.limit - sink.body.size()) {
      sink.overflowed = true;
      return 0;
    }
    sink.body.append(data, bytes);
  } catch (const std::exception&) {  // std::bad_alloc, or std::length_error past max_size()
    sink.out_of_memory = true;
    return 0;
  }
  return bytes;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;

  bool operator==(const Origin&) const = default;
};

// Brings equal origins to one form: an upper-case https host without a port equals its lower-case
// spelling with port 443. Nothing when the URL does not parse.
std::optional<Origin> origin_of(const std::string& url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::nullopt;
  Origin origin{.scheme = std::string(parsed->scheme()),
                .host = std::string(parsed->encoded_host()),
                .port = std::string(parsed->port())};
  const auto lower = [](std::string& text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(origin.scheme);
  lower(origin.host);
  if (origin.port.empty()) origin.port = origin.scheme == "https" ? "443" : "80";
  return origin;
}

// set1 takes a reference of its own, so freeing libcurl's context after a transfer leaves the
// shared store alive.
CURLcode use_shared_trust_store(CURL*, void* ssl_context, void*) {
  X509_STORE* store = SSL_CTX_get_cert_store(tls::client_context().native_handle());
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), store);
  return CURLE_OK;
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

template <class Value>
void set(CURL* easy, CURLoption option, Value value) {
  // Every option used here exists in the libcurl we build against; a failure would be a
  // programming error, not a runtime condition.
  (void)curl_easy_setopt(easy, option, value);
}

}  // namespace

net::awaitable<HttpResult> HttpClient::send(HttpRequest request) {
  // Named, not a temporary inside co_await: GCC 12 destroys such temporaries twice.
  auto exchange = [request = std::move(request)] { return send_blocking(request); };
  // The closure owns the request, so the reference that send_blocking takes does not depend on
  // this coroutine's parameter.
  co_return co_await runtime::run_blocking(blocking_, std::move(exchange));
}

HttpResult HttpClient::send_blocking(const HttpRequest& request) {
  initialise_curl_once();
  const EasyHandle handle(curl_easy_init());
  if (!handle) return tl::unexpected(HttpError{"cannot create an HTTP transfer"});
  CURL* easy = handle.get();

  std::array<char, CURL_ERROR_SIZE> error_text{};
  ReplySink sink{.easy = easy, .limit = request.max_reply_bytes};
  const std::string user_agent = fmt::format("vendari/{}", constants::kAgentVersion);
  set(easy, CURLOPT_ERRORBUFFER, error_text.data());
  set(easy, CURLOPT_NOSIGNAL, 1L);  // the transfer runs on a pool thread: no SIGALRM games
  set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  set(easy, CURLOPT_USERAGENT, user_agent.c_str());
  set(easy, CURLOPT_WRITEFUNCTION, &collect_reply);
  set(easy, CURLOPT_WRITEDATA, &sink);
  set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  // The trusted certificates come from the process's one store, loaded once, instead of
  // libcurl's build-time locations parsed anew for every transfer.
  set(easy, CURLOPT_CAINFO, nullptr);
  set(easy, CURLOPT_CAPATH, nullptr);
  set(easy, CURLOPT_SSL_CTX_FUNCTION, &use_shared_trust_store);

  // A fixed end point makes the hops share one limit: of 30 seconds, a first hop that takes 12
  // leaves 18.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.timeout) deadline = std::chrono::steady_clock::now() + *request.timeout;
  std::string url = request.url;
  const auto first_origin = origin_of(url);
  Method method = request.method;
  std::optional<std::string> body = request.body;

  for (int redirects = 0;; ++redirects) {
    const auto origin = origin_of(url);
    // Compared with the first URL, not the previous hop: a chain that returns to the first origin
    // gets the identity headers again. A URL that does not parse matches nothing, so they are
    // withheld.
    const bool same_origin = origin && first_origin && *origin == *first_origin;

    // libcurl keeps only a pointer to this list, so it must live until the transfer is over.
    HeaderList headers;
    const auto add_header = [&](const std::string& line) {
      // On failure the old list is untouched and `headers` still frees it.
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) throw std::bad_alloc();
      (void)headers.release();  // `grown` is the same list, one entry longer
      headers.reset(grown);
    };
    // Large bodies would otherwise wait for a "100 Continue" that some servers never send.
    add_header("Expect:");
    for (const auto& header : request.headers) {
      if (header.identity && !same_origin) continue;
      add_header(fmt::format("{}: {}", header.name, header.value));
    }
    set(easy, CURLOPT_URL, url.c_str());
    set(easy, CURLOPT_HTTPHEADER, headers.get());
    // The method is set on each hop because the handle remembers the last one. The explicit size
    // lets a body contain NUL bytes, and "" stands in for a missing body because a null pointer
    // would make libcurl ask its read callback for data.
    if (method == Method::Post) {
      set(easy, CURLOPT_POST, 1L);
      set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
      set(easy, CURLOPT_POSTFIELDS, body ? body->data() : "");
    } else {
      set(easy, CURLOPT_HTTPGET, 1L);
    }
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      // The cast drops fractions, so under a millisecond counts as zero; libcurl would take a zero
      // as no limit at all.
      if (left.count() <= 0) return tl::unexpected(HttpError{"the request timed out"});
      set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }

    error_text[0] = '\0';
    sink.body.clear();
    sink.sized = false;
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
      HttpError error;
      // The sink's flags come first because libcurl reports an aborted callback only as a general
      // write error.
      if (sink.overflowed) {
        error.text = fmt::format("reply larger than {} bytes", request.max_reply_bytes);
      } else if (sink.out_of_memory) {
        error.text = "reply does not fit in memory";
      } else {
        error.text = error_text[0] != '\0' ? error_text.data() : curl_easy_strerror(code);
      }
      if (status != 0) error.status = status;
      return tl::unexpected(std::move(error));
    }

    // libcurl gives the target as an absolute URL, even for a relative Location. The string
    // belongs to the handle, hence the copy in `next` before the next transfer.
    char* location = nullptr;
    curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location);
    if (!is_redirect(status) || location == nullptr) {
      return HttpResponse{.status = status, .body = std::move(sink.body)};
    }
    // `redirects` counts those already followed, so the tenth is still followed and the eleventh
    // fails.
    if (redirects == kMaxRedirects) {
      return tl::unexpected(HttpError{fmt::format("more than {} redirects", kMaxRedirects)});
    }
    std::string next = location;
    const auto next_origin = origin_of(next);
    if (!next_origin) return tl::unexpected(HttpError{"redirect to an unusable URL"});
    if (origin && origin->scheme == "https" && next_origin->scheme != "https") {
      return tl::unexpected(HttpError{"redirect from https to plain http refused"});
    }
    // The change lasts for later hops: after a 303, a 307 repeats the GET, not the original POST.
    if (status == 303 || ((status == 301 || status == 302) && method == Method::Post)) {
      method = Method::Get;
      body.reset();
    }
    url = std::move(next);
  }
}

}  // namespace vendari::parts::http_client
