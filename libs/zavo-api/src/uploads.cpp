// Upload sessions: create, send chunks, read, complete, abort, and the
// bounded wait for the server's merge (ApiClient members declared in
// zavo_api/client.hpp).
#include "zavo_api/client.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "endpoints.hpp"
#include "zavo_api/transfers.hpp"

namespace zavo_api::client {

namespace {

using records::DataResponse;
using records::UploadState;
using zavo_core::fail;
using zavo_core::error::Error;

// The id passes through endpoints::segment before it joins the path. The result has no trailing
// slash, so callers append "/chunks/3" or "/complete" themselves.
std::string upload_path(std::string_view upload_id) {
  return "api/v2/files/uploads/" + endpoints::segment(upload_id);
}

}  // namespace

std::string CreateUploadRequest::to_json() const {
  // ordered_json keeps the keys in the order they are set.
  nlohmann::ordered_json body;
  body["filename"] = filename;
  body["size"] = size;
  body["sha256"] = sha256;
  // An optional field that is not set is left out of the object; it is not written as null.
  if (mime) body["mime"] = *mime;
  if (folder_ulid) body["folder_ulid"] = *folder_ulid;
  if (target_item_ulid) body["target_item_ulid"] = *target_item_ulid;
  if (parent_version_id) body["parent_version_id"] = *parent_version_id;
  body["chunk_size"] = chunk_size;
  // A name that is not UTF-8 is replaced rather than refused here; the
  // server answers for the name it got.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Returns true once the whole interval has passed and false when a stop was requested. Nothing
// notifies the local condition variable, and its predicate stays false, so the wait ends by
// timeout or by the stop token. wait_for returns false in both cases, so the token is asked again
// to tell them apart.
bool MergePacing::sleep_on_steady_clock(std::chrono::nanoseconds interval, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested();
}

Result<UploadState> ApiClient::create_upload(const CreateUploadRequest& request,
                                             std::stop_token stop) const {
  ZAVO_TRY(http, req(Method::Post, "api/v2/files/uploads"));
  http.body(request.to_json(), "application/json");
  ZAVO_TRY(reply, read_json<DataResponse<UploadState>>(*this, http, std::move(stop)));
  return std::move(reply.data);
}

// The body source holds a view of `bytes`, so the caller's buffer has to stay valid until this
// returns. The digest is sent as given and is not compared with the bytes here.
Result<void> ApiClient::upload_chunk(std::string_view upload_id, std::int64_t index,
                                     std::string_view bytes, std::string_view sha256,
                                     std::stop_token stop) const {
  ZAVO_TRY(http, req(Method::Put, upload_path(upload_id) + "/chunks/" + std::to_string(index)));
  http.header("content-sha256", sha256);
  // The chunk goes out straight from the caller's buffer; no copy.
  auto sent = std::make_shared<std::size_t>(0);
  http.body(BodySource{bytes.size(),
                       [bytes, sent](std::span<char> out) -> Result<std::size_t> {
                         // Copies what fits and moves the shared position on. A 10-byte chunk read
                         // through a 4-byte span gives 4, 4, 2 and then 0.
                         const std::size_t n = std::min(out.size(), bytes.size() - *sent);
                         std::copy_n(bytes.data() + *sent, n, out.data());
                         *sent += n;
                         return n;
                       }},
            "application/octet-stream");
  return endpoints::send_expecting_no_body(*this, http, std::move(stop));
}

Result<UploadState> ApiClient::get_upload(std::string_view upload_id, std::stop_token stop) const {
  ZAVO_TRY(http, req(Method::Get, upload_path(upload_id)));
  ZAVO_TRY(reply, read_json<DataResponse<UploadState>>(*this, http, std::move(stop)));
  return std::move(reply.data);
}

Result<UploadState> ApiClient::complete_upload(std::string_view upload_id,
                                               std::stop_token stop) const {
  ZAVO_TRY(http, req(Method::Post, upload_path(upload_id) + "/complete"));
  ZAVO_TRY(reply, read_json<DataResponse<UploadState>>(*this, http, std::move(stop)));
  return std::move(reply.data);
}

Result<void> ApiClient::abort_upload(std::string_view upload_id, std::stop_token stop) const {
  ZAVO_TRY(http, req(Method::Delete, upload_path(upload_id)));
  return endpoints::send_expecting_no_body(*this, http, std::move(stop));
}

// Judges the state it was given before anything else, so one that is already final returns without
// a sleep or a request. A "failed" merge comes back as a value, not as an error; the caller has to
// look at the status.
Result<UploadState> ApiClient::wait_for_merge(UploadState state, std::chrono::nanoseconds timeout,
                                              const MergePacing& pacing,
                                              std::stop_token stop) const {
  const auto deadline = pacing.clock->steady_now() + timeout;
  for (;;) {
    if (state.status == "completed" || state.status == "failed") return state;
    // Checked after the status, so a final state fetched past the deadline still counts. With a
    // timeout of 5 s and an interval of 2 s, polls start at about 2, 4 and 6 s, and the reply to
    // the last is still judged. A timeout of zero never polls.
    if (pacing.clock->steady_now() >= deadline) break;
    if (!pacing.sleep(pacing.interval, stop)) {
      return fail(Error::other("upload merge wait cancelled"));
    }
    // A failed poll ends the wait with its own error; it is not retried.
    ZAVO_TRY(next, get_upload(state.upload_id, stop));
    state = std::move(next);
  }
  // The status is text from the server, so it goes through scrub before it enters the message.
  return fail(Error::other("upload merge timed out in status " + scrub(state.status)));
}

Result<UploadState> ApiClient::wait_for_merge(UploadState state, std::chrono::nanoseconds timeout,
                                              std::stop_token stop) const {
  return wait_for_merge(std::move(state), timeout, MergePacing{}, std::move(stop));
}

}  // namespace zavo_api::client
