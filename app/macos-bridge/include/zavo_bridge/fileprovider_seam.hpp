// The inside of the zavo_fp_* functions, for tests: the domain service they
// talk to and their time bounds. The C interface itself has no such knobs.
//
//   zavo_bridge::fileprovider::install_service(std::make_shared<Silent>(),
//                                              {.call = 0ms, .root = 0ms});
//   ...
//   zavo_bridge::fileprovider::install_service(nullptr, {});   // back to normal
//
// The default service is one process-wide manager: a manager per call would
// wait for its request in its destructor and so defeat the bounds.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "zavo_platform/fileprovider.hpp"

namespace zavo_bridge::fileprovider {

namespace platform = zavo_platform::fileprovider;

// The asynchronous domain calls, as the manager offers them. Completions may
// run on any thread, late or never.
class DomainService {
 public:
  virtual ~DomainService() = default;
  virtual void add_domain(platform::Domain domain, platform::Completion completion) = 0;
  virtual void get_domains(platform::ListCompletion completion) = 0;
  virtual void remove_domain(platform::Domain domain, platform::RemovalMode mode,
                             platform::RemovalCompletion completion) = 0;
  virtual void signal_enumerator(std::string identifier, platform::Container container,
                                 platform::Completion completion) = 0;
  virtual void get_user_visible_root(std::string identifier,
                                     platform::RootCompletion completion) = 0;
};

struct Bounds {
  std::chrono::milliseconds call{
      std::chrono::seconds(30)};  // register, remove, list, each signal step
  std::chrono::milliseconds root{std::chrono::seconds(15)};  // root folder
};

// Replaces the service and the bounds for later calls; null restores the
// process-wide manager. Calls already waiting keep what they started with.
void install_service(std::shared_ptr<DomainService> service, Bounds bounds);

}  // namespace zavo_bridge::fileprovider
