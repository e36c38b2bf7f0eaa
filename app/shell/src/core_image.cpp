// `core:image`: images a page makes, for menu item and tray icons.
//
//   new {rgba: [bytes], width, height}  -> rid   raw RGBA pixels, row by row
//   from_bytes {bytes: [bytes]}         -> rid   a PNG or JPEG image
//   from_path {path}                    -> rid   a PNG or JPEG file
//   rgba {rid}                          -> [bytes]
//   size {rid}                          -> {width, height}
//
// Bytes travel as JSON arrays of numbers from 0 to 255. An image holds at
// most kMaxImageBytes of pixels, checked before they are decoded. Reading a
// file is offered only to the built-in pages: a remote page could otherwise
// read the user's pictures off the disk. The file is read on the main thread,
// so it is refused above kMaxImageFileBytes before any byte is read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core_operations.hpp"
#include "core_resources.hpp"
#include "quilo_shell/window.hpp"
#include "zavo_core/unique_fd.hpp"

namespace QuiloRuzorur::shell::detail {
namespace {

constexpr std::size_t kMaxImageFileBytes = std::size_t{8} << 20;

constexpr std::string_view kBytes = "a list of bytes (numbers from 0 to 255)";

// A JSON array of byte values.
Answer<std::vector<std::uint8_t>> byte_list(const CoreArguments& arguments, std::string_view key,
                                            std::size_t max_size) {
  const nlohmann::json& given = arguments.value(key);
  if (!given.is_array()) return tl::unexpected(arguments.needs(key, kBytes));
  if (given.size() > max_size) {
    return tl::unexpected(
        arguments.needs(key, "a list of at most " + std::to_string(max_size) + " bytes"));
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(given.size());
  for (const nlohmann::json& value : given) {
    const auto byte = whole_number(value);
    if (!byte || *byte > 255) {
      return tl::unexpected(arguments.needs(key, kBytes));
    }
    bytes.push_back(static_cast<std::uint8_t>(*byte));
  }
  return bytes;
}

CommandReply add_image(WindowCore& caller, RgbaImage image) {
  CORE_TRY(held, caller.resources.new_image(std::move(image)));
  CORE_TRY(rid, caller.resources.add(std::move(held)));
  return nlohmann::ordered_json(rid);
}

CommandReply new_image(AppCore&, WindowCore& caller, const CommandCall& call) {
  const CoreArguments arguments(call);
  CORE_TRY(width, arguments.count("width"));
  CORE_TRY(height, arguments.count("height"));
  if (width == 0 || height == 0 || width > kMaxImageBytes || height > kMaxImageBytes ||
      width * height * 4 > kMaxImageBytes) {
    return tl::unexpected("an image is at least 1 by 1 and holds at most " +
                          std::to_string(kMaxImageBytes) + " bytes of pixels");
  }
  CORE_TRY(pixels, byte_list(arguments, "rgba", kMaxImageBytes));
  if (pixels.size() != width * height * 4) {
    return tl::unexpected("an image of " + std::to_string(width) + " by " + std::to_string(height) +
                          " needs " + std::to_string(width * height * 4) + " bytes of RGBA, not " +
                          std::to_string(pixels.size()));
  }
  return add_image(caller, RgbaImage{static_cast<std::uint32_t>(width),
                                     static_cast<std::uint32_t>(height), std::move(pixels)});
}

CommandReply decoded_image(WindowCore& caller, std::span<const std::uint8_t> bytes) {
  auto image = decode_image(bytes, kMaxImageBytes);
  if (!image) return tl::unexpected(image.error().text());
  return add_image(caller, std::move(*image));
}

CommandReply image_from_bytes(AppCore&, WindowCore& caller, const CommandCall& call) {
  const CoreArguments arguments(call);
  CORE_TRY(bytes, byte_list(arguments, "bytes", kMaxImageFileBytes));
  return decoded_image(caller, bytes);
}

// The file's bytes, when it is a regular file of at most kMaxImageFileBytes.
Answer<std::vector<std::uint8_t>> read_image_file(const std::filesystem::path& path) {
  const auto failed = [&path](int error) -> Answer<std::vector<std::uint8_t>> {
    return tl::unexpected("cannot read " + path.string() + ": " + std::strerror(error));
  };
  const zavo_core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return failed(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) return tl::unexpected(path.string() + " is no regular file");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxImageFileBytes) {
    return tl::unexpected(path.string() + " is larger than " + std::to_string(kMaxImageFileBytes) +
                          " bytes");
  }
  // One byte more than the bound shows a file that grew meanwhile.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failed(errno);
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > kMaxImageFileBytes) return tl::unexpected(path.string() + " changed while read");
  bytes.resize(filled);
  return bytes;
}

CommandReply image_from_path(AppCore&, WindowCore& caller, const CommandCall& call) {
  if (!is_app_page_url(call.page_url)) {
    return tl::unexpected<std::string>("images are read from files only for the built-in pages");
  }
  CORE_TRY(path, CoreArguments(call).text("path"));
  if (!std::filesystem::path(path).is_absolute()) {
    return tl::unexpected("not an absolute path: " + path);
  }
  CORE_TRY(bytes, read_image_file(path));
  return decoded_image(caller, bytes);
}

CommandReply image_rgba(AppCore&, WindowCore& caller, const CommandCall& call) {
  CORE_TRY(rid, CoreArguments(call).rid());
  CORE_TRY(image, caller.resources.get<SharedImage>(rid));
  return nlohmann::ordered_json(image->pixels);
}

CommandReply image_size(AppCore&, WindowCore& caller, const CommandCall& call) {
  CORE_TRY(rid, CoreArguments(call).rid());
  CORE_TRY(image, caller.resources.get<SharedImage>(rid));
  nlohmann::ordered_json size;
  size["width"] = image->width;
  size["height"] = image->height;
  return size;
}

}  // namespace

void add_image_operations(CoreOperations& operations) {
  const auto add = operation_adder(operations, "core:image");
  add("new", new_image);
  add("from_bytes", image_from_bytes);
  add("from_path", image_from_path);
  add("rgba", image_rgba);
  add("size", image_size);
}

}  // namespace QuiloRuzorur::shell::detail
