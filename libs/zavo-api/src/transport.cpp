#include "transport.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <charconv>
#include <mutex>
#include <vector>

namespace zavo_api::client {

using zavo_core::fail;
using zavo_core::error::Error;
using Clock = std::chrono::steady_clock;

namespace {

// Connections live in the connection caches of idle multi handles, which
// every client shares: an exchange borrows one (with whatever connections it
// keeps open), and gives it back when done. libcurl does not support sharing
// one connection cache between threads running at once, so each running
// exchange owns its multi handle outright; DNS answers and TLS sessions are
// shared through a curl share handle with one lock per kind of data.
class MultiPool {
 public:
  ~MultiPool() {
    for (CURLM* multi : idle_) curl_multi_cleanup(multi);
  }
  CURLM* acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURLM* multi = idle_.back();
        idle_.pop_back();
        return multi;
      }
    }
    return curl_multi_init();
  }
  void release(CURLM* multi) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(multi);
        return;
      }
    }
    curl_multi_cleanup(multi);
  }

 private:
  static constexpr std::size_t kMaxIdle = 16;
  std::mutex mutex_;
  std::vector<CURLM*> idle_;
};

}  // namespace

struct Transport::State {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  MultiPool multis;

  ~State() {
    if (share) curl_share_cleanup(share);
  }
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Transport::State*>(user)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Transport::State*>(user)->locks[data].unlock();
}

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything the callbacks of one exchange touch.
struct Exchange {
  const Request* request = nullptr;
  const BodySink* sink = nullptr;
  ReplyHead head;
  bool into_sink = false;  // the final head was a success and there is a sink
  std::string body;
  std::optional<zavo_core::ErrorChain> callback_error;
  Clock::time_point last_progress;
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;
  std::uint64_t source_left = 0;
  std::stop_token stop;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  const std::string_view line(data, length);
  ex.last_progress = Clock::now();

  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply's head is thrown away.
    ex.head = ReplyHead{};
    const auto space = line.find(' ');
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      unsigned status = 0;
      const char* begin = line.data() + space + 1;
      std::from_chars(begin, begin + 3, status);
      ex.head.status = status;
    }
    return length;
  }
  if (line == "\r\n" || line == "\n") {
    if (ex.head.status >= 200 && ex.sink && ex.head.status <= 399) {
      ex.into_sink = true;
      if (ex.sink->head) {
        if (auto ok = ex.sink->head(ex.head); !ok) {
          ex.callback_error = std::move(ok).error();
          return 0;
        }
      }
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  ex.head.headers.emplace_back(ascii_lower(line.substr(0, colon)),
                               std::string(trim_blanks(line.substr(colon + 1))));
  return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t length = size * count;
  ex.last_progress = Clock::now();
  if (ex.into_sink) {
    if (auto ok = ex.sink->bytes(std::span<const char>(data, length)); !ok) {
      ex.callback_error = std::move(ok).error();
      return 0;
    }
    return length;
  }
  ex.body.append(data, length);
  return length;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.last_progress = Clock::now();
  const size_t room = std::min<std::uint64_t>(size * count, ex.source_left);
  if (room == 0) return 0;
  auto got = ex.request->body_source()->read(std::span<char>(buffer, room));
  if (!got) {
    ex.callback_error = std::move(got).error();
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 || *got > room) {
    ex.callback_error = zavo_core::ErrorChain(Error::other("request body ended early"));
    return CURL_READFUNC_ABORT;
  }
  ex.source_left -= *got;
  return *got;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto& ex = *static_cast<Exchange*>(user);
  if (down != ex.last_down || up != ex.last_up) {
    ex.last_down = down;
    ex.last_up = up;
    ex.last_progress = Clock::now();
  }
  return ex.stop.stop_requested() ? 1 : 0;
}

const char* method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Patch:
      return "PATCH";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

}  // namespace

Transport::~Transport() = default;

Result<std::shared_ptr<Transport>> Transport::shared() {
  static std::once_flag once;
  static std::shared_ptr<Transport> instance;
  static std::string failure;
  std::call_once(once, [] {
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      failure = curl_easy_strerror(rc);
      return;
    }
    auto state = std::make_unique<State>();
    state->share = curl_share_init();
    if (!state->share) {
      failure = "cannot create the shared connection data";
      return;
    }
    curl_share_setopt(state->share, CURLSHOPT_LOCKFUNC, lock_share);
    curl_share_setopt(state->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
    curl_share_setopt(state->share, CURLSHOPT_USERDATA, state.get());
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(state->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    instance.reset(new Transport());
    instance->state_ = std::move(state);
  });
  if (!instance) return fail(Error::network(failure));
  return instance;
}

Result<Transport::Outcome> Transport::perform(const Request& request, const Limits& limits,
                                              const BodySink* sink, std::stop_token stop) {
  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy) return fail(Error::network("cannot create an HTTP handle"));
  CURL* h = easy.get();

  Exchange ex;
  ex.request = &request;
  ex.sink = sink;
  ex.stop = stop;
  ex.last_progress = Clock::now();
  const bool stall_bounded =
      sink != nullptr || request.body_source() || request.time_limit() == TimeLimit::Stall;

  // Headers: ours as given; libcurl's own defaults that we do not want are
  // removed ("Expect: 100-continue", a form content type on empty bodies).
  std::unique_ptr<curl_slist, CurlListDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      headers.reset(next);
    }
    return next != nullptr;
  };
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers()) {
    has_content_type = has_content_type || name == "content-type";
    // "name;" is libcurl's way to send a header with an empty value.
    if (!add_header(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(Error::network("out of memory"));
    }
  }
  if (!has_content_type) add_header("Content-Type:");
  add_header("Expect:");

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url().str().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SHARE, state_->share);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (!stall_bounded) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);

  const Method method = request.method();
  const bool sends_body = request.body_source() || !request.body_bytes().empty() ||
                          method == Method::Post || method == Method::Put ||
                          method == Method::Patch;
  if (sends_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (const auto& source = request.body_source()) {
      ex.source_left = source->size;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->size));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    } else {
      const std::string& bytes = request.body_bytes();
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, bytes.c_str());
    }
    if (method != Method::Post) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(method));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != Method::Get) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(method));
  }

  CURLM* multi = state_->multis.acquire();
  if (!multi) return fail(Error::network("cannot create an HTTP handle"));
  if (curl_multi_add_handle(multi, h) != CURLM_OK) {
    state_->multis.release(multi);
    return fail(Error::network("cannot start the request"));
  }

  enum class End { Done, Cancelled, Stalled, MultiFailed };
  End end = End::Done;
  std::string multi_error;
  {
    // Abandoning the call wakes the wait at once instead of at its next tick.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        end = End::MultiFailed;
        multi_error = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        end = End::Cancelled;
        break;
      }
      auto wait = std::chrono::milliseconds(1000);
      if (stall_bounded) {
        const auto idle =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - ex.last_progress);
        if (idle >= limits.stall) {
          end = End::Stalled;
          break;
        }
        wait = std::min(wait, limits.stall - idle);
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)),
                      nullptr);
    }
  }

  CURLcode code = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) code = message->data.result;
  }
  curl_multi_remove_handle(multi, h);
  state_->multis.release(multi);

  switch (end) {
    case End::Cancelled:
      return fail(Error::network("request cancelled"));
    case End::Stalled:
      return fail(
          Error::network("no data moved for " + std::to_string(limits.stall.count()) + " ms"));
    case End::MultiFailed:
      return fail(Error::network(multi_error));
    case End::Done:
      break;
  }
  if (ex.callback_error) return fail(std::move(*ex.callback_error));
  if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
    return fail(Error::network("request cancelled"));
  }
  if (code != CURLE_OK) {
    return fail(Error::network(error_text[0] != '\0' ? error_text : curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.head.status = static_cast<unsigned>(status);
  return Outcome{std::move(ex.head), std::move(ex.body)};
}

}  // namespace zavo_api::client
