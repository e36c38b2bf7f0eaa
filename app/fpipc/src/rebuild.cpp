// The rebuild request: the account's file-provider domain removed and
// registered again, when the extension finds it broken.
#include <exception>
#include <future>

#include "internal.hpp"
#include "quilo_ruzorur/fileprovider.hpp"
#include "quilo_ruzorur/fpipc.hpp"
#include "quilo_ruzorur/task_runtime.hpp"

namespace QuiloRuzorur::fpipc {

tl::expected<void, std::string> recreate_account_domain(std::string_view account,
                                                        std::string_view label) {
  static_cast<void>(fileprovider::remove_domain(fileprovider::domain_id(account)));
  return fileprovider::register_domain(account, label);
}

Response do_rebuild(const AppContext& context, std::string_view account) {
  // The lock covers the lookup only, never the platform's wait.
  auto label = context.settings.with([&](const auto& settings) -> std::optional<std::string> {
    for (const auto& record : settings.accounts) {
      if (record.id == account) return record.label;
    }
    return std::nullopt;
  });
  if (!label) return Response::from_error(unknown_account(account));

  auto outcome = std::make_shared<std::promise<tl::expected<void, std::string>>>();
  auto answer = outcome->get_future();
  context::runtime()->spawn_blocking(
      [outcome, id = std::string(account), name = std::move(*label)] {
        try {
          outcome->set_value(recreate_account_domain(id, name));
        } catch (const std::exception& escaped) {
          outcome->set_value(tl::unexpected(std::string(escaped.what())));
        } catch (...) {
          outcome->set_value(tl::unexpected(std::string("domain rebuild task failed")));
        }
      });
  tl::expected<void, std::string> result;
  try {
    result = answer.get();
  } catch (const std::future_error&) {
    // The pool dropped the task (shutting down) without running it.
    result = tl::unexpected(std::string("domain rebuild task was cancelled"));
  }
  if (!result) return Response::from_error(detail::message_error(result.error()));
  detail::log()->info("FileProvider domain rebuilt account={}", account);
  return Response::success();
}

}  // namespace QuiloRuzorur::fpipc
