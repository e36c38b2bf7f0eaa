#include "transport.hpp"

#include <curl/curl.h>

#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <mutex>
#include <new>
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
// shared through a curl share handle with one lock per kind of data. Each
// idle multi handle keeps the easy handle its last exchange ran on: reset to
// its defaults, it saves building a handle per request.
struct Lane {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
};

class MultiPool {
 public:
  ~MultiPool() { clear(); }
  // Closes every idle lane.
  void clear() {
    std::lock_guard lock(mutex_);
    for (const Lane& lane : idle_) close(lane);
    idle_.clear();
  }
  // A lane whose easy handle may be null; the multi handle is null only
  // when libcurl cannot make one.
  Lane acquire() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        const Lane lane = idle_.back();
        idle_.pop_back();
        return lane;
      }
    }
    return Lane{curl_multi_init(), nullptr};
  }
  void release(Lane lane) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(lane);
        return;
      }
    }
    close(lane);
  }

 private:
  static void close(const Lane& lane) {
    if (lane.easy) curl_easy_cleanup(lane.easy);
    curl_multi_cleanup(lane.multi);
  }

  static constexpr std::size_t kMaxIdle = 16;
  std::mutex mutex_;
  std::vector<Lane> idle_;
};

}  // namespace

struct Transport::State {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  MultiPool multis;

  ~State() {
    // The idle easy handles still use the share, which libcurl refuses to
    // clean up until they are gone.
    multis.clear();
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

struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything the callbacks of one exchange touch.
struct Exchange {
  const Request* request = nullptr;
  const BodySink* sink = nullptr;
  ReplyHead head;
  bool head_done = false;  // a final (not 1xx) head has arrived
  Clock::time_point head_at;
  bool into_sink = false;  // the final head was a success and there is a sink
  std::string body;
  std::uint64_t success_body_limit = 0;
  std::uint64_t error_body_limit = 0;
  bool error_body_cut = false;  // the error body reached its bound; the rest is unread
  std::optional<zavo_core::ErrorChain> callback_error;
  Clock::time_point last_progress;
  curl_off_t last_up = 0;
  curl_off_t last_down = 0;
  std::uint64_t source_left = 0;
  std::stop_token stop;
};

bool is_success(unsigned status) { return status >= 200 && status <= 399; }

// libcurl is C: an exception must never unwind through it. Each callback
// runs its work through this, which keeps the exception as the exchange's
// error and makes the callback abandon the transfer.
template <class F>
auto guarded(Exchange& ex, auto abort_value, F&& work) -> decltype(work()) {
  try {
    return work();
  } catch (const std::bad_alloc&) {
    ex.callback_error = zavo_core::ErrorChain(Error::network("out of memory reading the reply"));
  } catch (const std::exception& e) {
    ex.callback_error = zavo_core::ErrorChain(Error::other(e.what()));
  } catch (...) {
    ex.callback_error = zavo_core::ErrorChain(Error::other("unknown failure during the exchange"));
  }
  return abort_value;
}

size_t header_line(Exchange& ex, std::string_view line) {
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply's head is thrown away.
    ex.head = ReplyHead{};
    ex.head_done = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos && space + 4 <= line.size()) {
      unsigned status = 0;
      const char* begin = line.data() + space + 1;
      std::from_chars(begin, begin + 3, status);
      ex.head.status = status;
    }
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    ex.head_done = ex.head.status >= 200;
    ex.head_at = Clock::now();
    if (ex.head_done && ex.sink && is_success(ex.head.status)) {
      ex.into_sink = true;
      if (ex.sink->head) {
        if (auto ok = ex.sink->head(ex.head); !ok) {
          ex.callback_error = std::move(ok).error();
          return 0;
        }
      }
    }
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  ex.head.headers.emplace_back(ascii_lower(line.substr(0, colon)),
                               std::string(trim_blanks(line.substr(colon + 1))));
  return line.size();
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.last_progress = Clock::now();
  return guarded(ex, size_t{0},
                 [&] { return header_line(ex, std::string_view(data, size * count)); });
}

// An error reply's body is read only as far as its message needs; then the
// transfer stops and libcurl closes the connection, which still holds the
// unread rest.
size_t keep_error_body(Exchange& ex, std::string_view piece) {
  const std::uint64_t room = ex.error_body_limit - std::min(ex.error_body_limit, ex.body.size());
  ex.body.append(piece.substr(0, static_cast<size_t>(std::min<std::uint64_t>(room, piece.size()))));
  if (piece.size() <= room) return piece.size();
  ex.error_body_cut = true;
  return 0;
}

size_t body_piece(Exchange& ex, std::string_view piece) {
  if (ex.into_sink) {
    if (auto ok = ex.sink->bytes(std::span<const char>(piece.data(), piece.size())); !ok) {
      ex.callback_error = std::move(ok).error();
      return 0;
    }
    return piece.size();
  }
  if (!is_success(ex.head.status)) return keep_error_body(ex, piece);
  if (ex.body.size() + piece.size() > ex.success_body_limit) {
    ex.callback_error = zavo_core::ErrorChain(Error::network(
        "reply body larger than the limit of " + std::to_string(ex.success_body_limit) + " bytes"));
    return 0;
  }
  ex.body.append(piece);
  return piece.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.last_progress = Clock::now();
  return guarded(ex, size_t{0},
                 [&] { return body_piece(ex, std::string_view(data, size * count)); });
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  ex.last_progress = Clock::now();
  return guarded(ex, size_t{CURL_READFUNC_ABORT}, [&]() -> size_t {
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
  });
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

namespace {

using HeaderLines = std::unique_ptr<curl_slist, CurlListDeleter>;

// Our headers as given; libcurl's own defaults that we do not want are
// removed ("Expect: 100-continue", a form content type on empty bodies).
Result<HeaderLines> header_lines(const Request& request) {
  HeaderLines headers;
  const auto add = [&](const std::string& line) {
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
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return fail(Error::network("out of memory"));
    }
  }
  if ((!has_content_type && !add("Content-Type:")) || !add("Expect:")) {
    return fail(Error::network("out of memory"));
  }
  return headers;
}

// Everything but the request body: address, security, limits, callbacks.
void set_exchange_options(CURL* h, const Request& request, const Limits& limits, CURLSH* share,
                          bool stall_bounded, curl_slist* headers, char* error_text, Exchange& ex) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_URL, request.url().str().c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SHARE, share);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (!stall_bounded) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
}

// The method and the request body, held in memory or read from its source.
void set_method_and_body(CURL* h, const Request& request, Exchange& ex) {
  const Method method = request.method();
  const bool sends_body = request.body_source() || !request.body_bytes().empty() ||
                          method == Method::Post || method == Method::Put ||
                          method == Method::Patch;
  if (!sends_body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (method != Method::Get) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_name(method));
    return;
  }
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
}

enum class End { Done, Cancelled, Stalled, MultiFailed, ErrorBodySlow };

struct Run {
  End end = End::Done;
  std::string multi_error;
  CURLcode code = CURLE_OK;
};

// Whether a time limit of a streamed exchange has passed: no byte moved for
// the stall limit, or an error reply's body (only read for its message) is
// still arriving after the total limit. Otherwise shortens `wait` to the
// nearest limit.
std::optional<End> streamed_limit_passed(const Exchange& ex, const Limits& limits,
                                         std::chrono::milliseconds& wait) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  const auto now = Clock::now();
  const auto idle = duration_cast<milliseconds>(now - ex.last_progress);
  if (idle >= limits.stall) return End::Stalled;
  wait = std::min(wait, limits.stall - idle);
  if (ex.head_done && !is_success(ex.head.status)) {
    const auto reading = duration_cast<milliseconds>(now - ex.head_at);
    if (reading >= limits.total) return End::ErrorBodySlow;
    wait = std::min(wait, limits.total - reading);
  }
  return std::nullopt;
}

// Drives the transfer until it ends, is abandoned through `stop`, or (when
// stall-bounded) passes one of the streamed limits.
Run drive(CURLM* multi, CURL* h, const Limits& limits, bool stall_bounded, const Exchange& ex,
          const std::stop_token& stop) {
  Run run;
  {
    // Abandoning the call wakes the wait at once instead of at its next tick.
    std::stop_callback wake(stop, [multi] { curl_multi_wakeup(multi); });
    for (;;) {
      int running = 0;
      if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        run.end = End::MultiFailed;
        run.multi_error = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) break;
      if (stop.stop_requested()) {
        run.end = End::Cancelled;
        break;
      }
      auto wait = std::chrono::milliseconds(1000);
      if (stall_bounded) {
        if (const auto passed = streamed_limit_passed(ex, limits, wait)) {
          run.end = *passed;
          break;
        }
      }
      curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<long>(wait.count(), 1)),
                      nullptr);
    }
  }
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == h) run.code = message->data.result;
  }
  return run;
}

// Turns how the transfer ended into the outcome. Once a complete head has
// arrived, a failure while reading the body travels with the head: the
// status decides whether the body mattered.
Result<Transport::Outcome> conclude(const Run& run, CURL* h, Exchange& ex, const Limits& limits,
                                    const char* error_text, const std::stop_token& stop) {
  if (run.end == End::Cancelled) return fail(Error::network("request cancelled"));
  if (run.end == End::MultiFailed) return fail(Error::network(run.multi_error));
  if (ex.callback_error) return fail(std::move(*ex.callback_error));
  if (run.code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
    return fail(Error::network("request cancelled"));
  }
  std::optional<Error> failure;
  if (run.end == End::Stalled) {
    failure = Error::network("no data moved for " + std::to_string(limits.stall.count()) + " ms");
  } else if (run.end == End::ErrorBodySlow ||
             (run.code == CURLE_WRITE_ERROR && ex.error_body_cut)) {
    // We stopped reading an error body on purpose: what came is enough.
  } else if (run.code != CURLE_OK) {
    failure = Error::network(error_text[0] != '\0' ? error_text : curl_easy_strerror(run.code));
  }
  if (failure && !ex.head_done) return fail(std::move(*failure));
  if (!failure) {
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ex.head.status = static_cast<unsigned>(status);
  }
  return Transport::Outcome{std::move(ex.head), std::move(ex.body), std::move(failure)};
}

}  // namespace

Result<Transport::Outcome> Transport::perform(const Request& request, const Limits& limits,
                                              const BodySink* sink, std::stop_token stop) {
  Lane lane = state_->multis.acquire();
  if (!lane.multi) return fail(Error::network("cannot create an HTTP handle"));
  // The lane goes back to the pool on every path, its easy handle with it,
  // reset so that nothing of this exchange (error buffer, callbacks, header
  // list) outlives it there.
  struct Giveback {
    MultiPool& pool;
    Lane& lane;
    ~Giveback() {
      if (lane.easy) curl_easy_reset(lane.easy);
      pool.release(lane);
    }
  } giveback{state_->multis, lane};
  if (lane.easy) {
    curl_easy_reset(lane.easy);
  } else {
    lane.easy = curl_easy_init();
    if (!lane.easy) return fail(Error::network("cannot create an HTTP handle"));
  }
  CURL* h = lane.easy;

  Exchange ex;
  ex.request = &request;
  ex.sink = sink;
  ex.stop = stop;
  ex.last_progress = Clock::now();
  ex.success_body_limit = request.max_reply_body().value_or(limits.max_json_body);
  ex.error_body_limit = limits.max_error_body;
  const bool stall_bounded =
      sink != nullptr || request.body_source() || request.time_limit() == TimeLimit::Stall;

  ZAVO_TRY(headers, header_lines(request));
  char error_text[CURL_ERROR_SIZE] = {};
  set_exchange_options(h, request, limits, state_->share, stall_bounded, headers.get(), error_text,
                       ex);
  set_method_and_body(h, request, ex);

  if (curl_multi_add_handle(lane.multi, h) != CURLM_OK) {
    return fail(Error::network("cannot start the request"));
  }
  const Run run = drive(lane.multi, h, limits, stall_bounded, ex, stop);
  curl_multi_remove_handle(lane.multi, h);
  return conclude(run, h, ex, limits, error_text, stop);
}

}  // namespace zavo_api::client
