// The page's resource table and `core:resources|close`.
#include "core_resources.hpp"

#include <atomic>
#include <utility>

#include "core_operations.hpp"

namespace QuiloRuzorur::shell::detail {
namespace {

std::atomic<std::uint64_t> next_resource_id{1};

}  // namespace

PageResources::PageResources() : usage_(std::make_shared<Usage>()) {}

Answer<std::uint64_t> PageResources::add(Resource resource) {
  if (resources_.size() >= kMaxPageResources) {
    return tl::unexpected("the page holds " + std::to_string(kMaxPageResources) +
                          " resources already; close some first");
  }
  const std::uint64_t rid = next_resource_id++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

std::optional<std::uint64_t> PageResources::find(const Resource& resource) const {
  for (const auto& [rid, held] : resources_) {
    if (held == resource) return rid;
  }
  return std::nullopt;
}

Answer<void> PageResources::close(std::uint64_t rid) {
  // Out of the table first: dropping a tray calls the facility, which must
  // not find the table half changed.
  const auto found = resources_.find(rid);
  if (found == resources_.end()) return tl::unexpected(unknown_text(rid));
  const Resource dropped = std::move(found->second);
  resources_.erase(found);
  return {};
}

void PageResources::clear() {
  auto dropped = std::move(resources_);
  resources_.clear();
  menu_roles.clear();
  dropped.clear();
  // Whatever still holds an old image or menu counts against the old usage.
  usage_ = std::make_shared<Usage>();
}

std::string PageResources::unknown_text(std::uint64_t rid) {
  return "no resource " + std::to_string(rid) + " in this window's page";
}

Answer<SharedImage> PageResources::new_image(RgbaImage image) {
  const std::size_t bytes = image.pixels.size();
  if (bytes > kMaxImageBytes) {
    return tl::unexpected("an image may hold at most " + std::to_string(kMaxImageBytes) +
                          " bytes of pixels");
  }
  if (usage_->image_bytes + bytes > kMaxPageImageBytes) {
    return tl::unexpected("the page's images hold " + std::to_string(kMaxPageImageBytes) +
                          " bytes of pixels already; close some first");
  }
  usage_->image_bytes += bytes;
  return SharedImage(new RgbaImage(std::move(image)),
                     [usage = usage_, bytes](const RgbaImage* held) {
                       usage->image_bytes -= bytes;
                       delete held;
                     });
}

Answer<SharedMenu> PageResources::new_menu_node(MenuNode node) {
  if (usage_->menu_nodes >= kMaxPageMenuNodes) {
    return tl::unexpected("the page holds " + std::to_string(kMaxPageMenuNodes) +
                          " menus and menu items already; close some first");
  }
  ++usage_->menu_nodes;
  return SharedMenu(new MenuNode(std::move(node)), [usage = usage_](const MenuNode* held) {
    --usage->menu_nodes;
    delete held;
  });
}

// ---------------------------------------------------------------------------

nlohmann::ordered_json resource_answer(std::uint64_t rid, const std::string& id) {
  nlohmann::ordered_json answer;
  answer["rid"] = rid;
  answer["id"] = id;
  return answer;
}

// `close {rid}`: the page lets go of one of its resources. An image or a
// menu item still used by a menu lives on there; a tray leaves the bar.
void add_resources_operations(CoreOperations& operations) {
  operations.emplace(shell_operation_key("core:resources", "close"),
                     [](AppCore&, WindowCore& caller, const CommandCall& call) -> CommandReply {
                       CORE_TRY(rid, CoreArguments(call).rid());
                       const auto closed = caller.resources.close(rid);
                       if (!closed) return tl::unexpected(closed.error());
                       return nlohmann::ordered_json(nullptr);
                     });
}

}  // namespace QuiloRuzorur::shell::detail
