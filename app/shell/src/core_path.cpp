// The path operations pages may call. All of them only compute text: nothing
// is created, opened or looked up on disk, and "..", "." and "//" are folded
// lexically, without following links. Paths are POSIX paths; results never
// end in "/" except the root itself. Arguments: `path` (one path) or `paths`
// (a list of segments); an empty path counts as ".".
//
//   resolve_directory {directory, path?}  a well-known folder (names below),
//                                         with `path` appended
//   resolve {paths}      the segments applied from the working folder on; an
//                        absolute segment starts afresh; always absolute
//   normalize {path}     "a/./b/../c/" -> "a/c"
//   join {paths}         the segments joined with "/", then normalised; an
//                        absolute segment after the first is appended too
//   dirname {path}       "/a/b" -> "/a", "a" -> ".", "/" -> "/"
//   basename {path, ext?} the last component ("" for "/"), without `ext`
//                        when it ends so and is more than that
//   extname {path}       ".txt" for "a/b.txt"; "" for "b", ".bashrc"
//   is_absolute {path}   whether it starts with "/"
//
// Folders of resolve_directory, by name: "home", "config", "data", "cache",
// "desktop", "document", "download", "picture", "video", "audio", "temp"
// (the user's folders as GLib knows them, XDG's settings included),
// "appConfig", "appData", "appLog" (the folders where the program keeps its
// settings, data and logs, as the start-up gave them), "appCache"
// (the user's cache folder, under the application identifier), and
// "resource" (the installed version tree: the folder above the program's
// bin/ folder). A folder the system does not know is an error, never a guess.
#include <glib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core_arguments.hpp"
#include "core_operations.hpp"
#include "zavo_core/home.hpp"
#include "zavo_core/text.hpp"

namespace QuiloRuzorur::shell::detail {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kNamespace = "core:path";

// Without its trailing "/" (the root keeps its one).
std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string normalized(std::string_view path) {
  if (path.empty()) return ".";
  std::string text = fs::path(path).lexically_normal().string();
  text = without_trailing_slashes(std::move(text));
  return text.empty() ? "." : text;
}

std::string joined(const std::vector<std::string>& segments) {
  std::string all;
  for (const std::string& segment : segments) {
    if (segment.empty()) continue;
    if (!all.empty()) all.push_back('/');
    all += segment;
  }
  return normalized(all);
}

std::string resolved(const std::vector<std::string>& segments) {
  std::error_code ignored;
  fs::path path = fs::current_path(ignored);
  if (path.empty()) path = "/";
  for (const std::string& segment : segments) {
    if (!segment.empty()) path /= segment;  // an absolute segment replaces the path
  }
  return zavo_core::text::lossy_utf8(normalized(path.string()));
}

std::string dirname(std::string_view path) {
  const std::string trimmed = without_trailing_slashes(std::string(path));
  const auto slash = trimmed.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  const std::string parent = without_trailing_slashes(trimmed.substr(0, slash));
  return parent.empty() ? "/" : parent;
}

std::string basename(std::string_view path, const std::optional<std::string>& ext) {
  const std::string trimmed = without_trailing_slashes(std::string(path));
  if (trimmed == "/") return "";
  std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext)) {
    name.resize(name.size() - ext->size());
  }
  return name;
}

std::string extname(std::string_view path) {
  const std::string name = basename(path, std::nullopt);
  const auto dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
}

// The folder above the running program's bin/ folder.
fs::path resource_folder() {
  std::error_code error;
  const fs::path program = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::path() : program.parent_path().parent_path();
}

fs::path glib_folder(const char* folder) {
  return folder != nullptr ? fs::path(folder) : fs::path();
}

fs::path special_folder(GUserDirectory which) { return glib_folder(g_get_user_special_dir(which)); }

// By name; each computes its folder anew (GLib keeps the XDG ones it read).
using FolderFinder = std::function<fs::path(const AppCore&)>;
const std::map<std::string, FolderFinder, std::less<>>& folder_finders() {
  static const std::map<std::string, FolderFinder, std::less<>> finders = {
      {"home", [](const auto&) { return zavo_core::home::home_dir().value_or(fs::path()); }},
      {"config", [](const auto&) { return glib_folder(g_get_user_config_dir()); }},
      {"data", [](const auto&) { return glib_folder(g_get_user_data_dir()); }},
      {"cache", [](const auto&) { return glib_folder(g_get_user_cache_dir()); }},
      {"temp", [](const auto&) { return glib_folder(g_get_tmp_dir()); }},
      {"desktop", [](const auto&) { return special_folder(G_USER_DIRECTORY_DESKTOP); }},
      {"document", [](const auto&) { return special_folder(G_USER_DIRECTORY_DOCUMENTS); }},
      {"download", [](const auto&) { return special_folder(G_USER_DIRECTORY_DOWNLOAD); }},
      {"picture", [](const auto&) { return special_folder(G_USER_DIRECTORY_PICTURES); }},
      {"video", [](const auto&) { return special_folder(G_USER_DIRECTORY_VIDEOS); }},
      {"audio", [](const auto&) { return special_folder(G_USER_DIRECTORY_MUSIC); }},
      {"appConfig", [](const AppCore& app) { return app.app_folders.config; }},
      {"appData", [](const AppCore& app) { return app.app_folders.data; }},
      {"appLog", [](const AppCore& app) { return app.app_folders.log; }},
      {"appCache",
       [](const AppCore& app) {
         return glib_folder(g_get_user_cache_dir()) / app.context.configuration.identifier;
       }},
      {"resource", [](const auto&) { return resource_folder(); }},
  };
  return finders;
}

CommandReply resolve_directory(const AppCore& app, const CommandCall& call) {
  const CoreArguments args(call);
  const auto name = args.text("directory");
  if (!name) return tl::unexpected(name.error());
  const auto path = args.optional_text("path");
  if (!path) return tl::unexpected(path.error());
  const auto& finders = folder_finders();
  const auto finder = finders.find(*name);
  if (finder == finders.end()) return tl::unexpected("unknown directory '" + *name + "'");
  // A relative folder (no home, say) would name a place under whatever the
  // working folder is: refused like a folder the system does not know.
  const fs::path folder = finder->second(app);
  if (!folder.is_absolute()) {
    return tl::unexpected("the " + *name + " directory is not known on this system");
  }
  std::string text = folder.string();
  if (*path && !(*path)->empty()) text += "/" + **path;
  return ordered_json(zavo_core::text::lossy_utf8(normalized(text)));
}

// An operation over one path argument.
template <class F>
void add_on_path(CoreOperations& operations, std::string_view name, F answer) {
  operations.emplace(shell_operation_key(kNamespace, name),
                     [answer](AppCore&, WindowCore&, const CommandCall& call) -> CommandReply {
                       const CoreArguments args(call);
                       const auto path = args.text("path");
                       if (!path) return tl::unexpected(path.error());
                       return answer(*path, args);
                     });
}

template <class F>
void add_on_segments(CoreOperations& operations, std::string_view name, F answer) {
  operations.emplace(shell_operation_key(kNamespace, name),
                     [answer](AppCore&, WindowCore&, const CommandCall& call) -> CommandReply {
                       const auto paths = CoreArguments(call).text_list("paths");
                       if (!paths) return tl::unexpected(paths.error());
                       return ordered_json(answer(*paths));
                     });
}

}  // namespace

void add_path_operations(CoreOperations& operations) {
  operations.emplace(shell_operation_key(kNamespace, "resolve_directory"),
                     [](AppCore& app, WindowCore&, const CommandCall& call) {
                       return resolve_directory(app, call);
                     });
  add_on_segments(operations, "resolve", resolved);
  add_on_segments(operations, "join", joined);
  add_on_path(operations, "normalize", [](const std::string& path, const CoreArguments&) {
    return CommandReply(ordered_json(normalized(path)));
  });
  add_on_path(operations, "dirname", [](const std::string& path, const CoreArguments&) {
    return CommandReply(ordered_json(dirname(path)));
  });
  add_on_path(operations, "extname", [](const std::string& path, const CoreArguments&) {
    return CommandReply(ordered_json(extname(path)));
  });
  add_on_path(operations, "basename",
              [](const std::string& path, const CoreArguments& args) -> CommandReply {
                const auto ext = args.optional_text("ext");
                if (!ext) return tl::unexpected(ext.error());
                return ordered_json(basename(path, *ext));
              });
  add_on_path(operations, "is_absolute", [](const std::string& path, const CoreArguments&) {
    return CommandReply(path.starts_with('/'));
  });
}

}  // namespace QuiloRuzorur::shell::detail
