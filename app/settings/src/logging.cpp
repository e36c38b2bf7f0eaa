#include "quilo_ruzorur/logging.hpp"

namespace QuiloRuzorur {

namespace detail {
class LogFileWriter {};
}  // namespace detail

LogWriterGuard::LogWriterGuard(std::shared_ptr<detail::LogFileWriter> writer)
    : writer_(std::move(writer)) {}
LogWriterGuard::LogWriterGuard(LogWriterGuard&&) noexcept = default;
LogWriterGuard& LogWriterGuard::operator=(LogWriterGuard&&) noexcept = default;
LogWriterGuard::~LogWriterGuard() = default;
std::size_t LogWriterGuard::dropped_lines() const { return 0; }

LoggingOptions logging_options() { return {}; }
std::string log_file_name(zavo_core::time::Timestamp) { return "quiloconnect.log"; }
zavo_core::Result<LogWriterGuard> start_logging(const LoggingOptions&) {
  return LogWriterGuard(nullptr);
}
LogWriterGuard init_logging() { return LogWriterGuard(nullptr); }

}  // namespace QuiloRuzorur
