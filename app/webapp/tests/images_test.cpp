// Image picking on real files in a temporary folder: the size limit on sparse
// files, the kinds of file that are refused without being read, the MIME
// types by extension, and the dialog's outcomes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quilo_ruzorur/webapp.hpp"

namespace QuiloRuzorur::bridge {
namespace {

namespace fs = std::filesystem;

// Runs the image reading and picking functions against real files. Each test gets its own
// temporary folder, which the helpers fill and the destructor removes. Many expectations compare
// the reply's dumped JSON text, so the order of the keys counts as well as the values. The last
// test passes a lambda in place of the dialog, so no window is needed.
class ImageTest : public ::testing::Test {
 protected:
  ImageTest() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/zimg-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    folder_ = pattern;
  }
  ~ImageTest() override {
    // This overload reports errors through the argument; an exception leaving a destructor would
    // end the whole test program.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // ftruncate grows the new file without writing any data, and the gap reads back as zero bytes.
  // Large files are therefore quick to make and their content is known.
  fs::path sparse(const std::string& name, off_t size) {
    const fs::path path = folder_ / name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  fs::path write(const std::string& name, const std::string& content) {
    const fs::path path = folder_ / name;
    // The temporary stream closes at the end of this statement, so the content is in the file
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path folder_;
};

TEST_F(ImageTest, FilesUpTo25MiBAreReadAndLargerOnesRefused) {
  // 25 * 1024 * 1024 is 26,214,400, so the limit itself is still accepted.
  const Json at_limit = read_image(sparse("at-limit.png", 26'214'400));
  ASSERT_EQ(at_limit.at("success"), true);
  const std::string text = at_limit.at("base64");
  EXPECT_EQ(text.size(), 34'952'536u);  // 4 * ceil(n / 3), no line breaks
  // Zero bytes encode as 'A'. The size leaves a remainder of 1 when divided by 3, so the last
  // group is "AA==" and the first other character is the first '='.
  EXPECT_EQ(text.find_first_not_of('A', 0), text.size() - 2);
  EXPECT_EQ(text.substr(text.size() - 2), "==");

  // One byte too many is refused, yet the message names whole megabytes and so shows 25 on both
  // sides.
  EXPECT_EQ(read_image(sparse("one-more.png", 26'214'401)).dump(),
            R"j({"success":false,"error":"file too large (25 MB, limit 25 MB)"})j");
  EXPECT_EQ(read_image(sparse("thirty.png", 31'457'280)).dump(),
            R"j({"success":false,"error":"file too large (30 MB, limit 25 MB)"})j");
  EXPECT_EQ(read_image(sparse("empty.gif", 0)).dump(),
            R"({"success":true,"base64":"","mimeType":"image/gif"})");
}

TEST_F(ImageTest, ContentComesBackAsStandardBase64WithItsMimeType) {
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, which gives "+/+/", the
  // characters in which the standard alphabet differs from the URL-safe one.
  EXPECT_EQ(read_image(write("Photo.JPG", "\xfb\xff\xbfhello")).dump(),
            R"({"success":true,"base64":"+/+/aGVsbG8=","mimeType":"image/jpeg"})");
  // Only the part after the last dot counts, in either case. A single leading dot starts a name
  // without an extension, while "..png" is "." plus ".png".
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Photo.JPG", "image/jpeg"},
      {"scan.TIF", "image/tiff"},
      {"logo.svg", "image/svg+xml"},
      {"a.b.HeIc", "image/heic"},
      {".png", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"..png", "image/png"},
  };
  for (const auto& [name, type] : names) {
    // The folder is called "dir.jpg" so that a name without an extension would show up if it
    // picked up the folder's type.
    EXPECT_EQ(mime_type_for(fs::path("/some/dir.jpg") / name), type) << name;
  }
  EXPECT_EQ(read_image(write(".png", "x")).at("mimeType"), "application/octet-stream");
}

TEST_F(ImageTest, OnlyRegularFilesAreRead) {
  const fs::path target = write("real.png", "abc");
  // A link is followed: what counts is that its target is a regular file.
  fs::create_symlink(target, folder_ / "link.png");
  EXPECT_EQ(read_image(folder_ / "link.png").dump(),
            R"({"success":true,"base64":"YWJj","mimeType":"image/png"})");

  fs::create_directory(folder_ / "dir.png");
  ASSERT_EQ(::mkfifo((folder_ / "fifo.png").c_str(), 0600), 0);
  const std::string refused = R"({"success":false,"error":"cannot read file: not a regular file"})";
  // Neither the FIFO (no writer) nor /dev/zero (endless, size 0) may hang.
  for (const fs::path& path : {folder_ / "dir.png", folder_ / "fifo.png", fs::path("/dev/zero")}) {
    EXPECT_EQ(read_image(path).dump(), refused) << path;
  }

  EXPECT_EQ(read_image(folder_ / "missing.png").dump(),
            R"({"success":false,"error":"cannot read file: No such file or directory"})");
  fs::create_symlink(folder_ / "gone.png", folder_ / "dangling.png");
  EXPECT_EQ(read_image(folder_ / "dangling.png").at("error"),
            "cannot read file: No such file or directory");
  using namespace std::string_literals;
  // The s suffix keeps the NUL inside the string; a plain literal would end at "nul" and only test
  // another missing file.
  EXPECT_EQ(read_image(folder_ / "nul\0.png"s).at("error"),
            "cannot read file: file name contained an unexpected NUL byte");
}

// The file counts as regular, so it passes that check, but a reader that trusted the stated size
// would return nothing.
TEST_F(ImageTest, AFileThatUnderstatesItsSizeIsReadWhole) {
  // /proc files claim 0 bytes and still have content.
  const Json status = read_image("/proc/self/status");
  ASSERT_EQ(status.at("success"), true);
  EXPECT_FALSE(status.at("base64").get<std::string>().empty());
}

TEST_F(ImageTest, TheDialogIsAskedOnceAndItsOutcomeAnswered) {
  const fs::path picked = write("pic.webp", "hi");
  struct Case {
    DialogOutcome outcome;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {picked, R"({"success":true,"base64":"aGk=","mimeType":"image/webp"})"},
      {DialogCancelled{}, R"({"success":false,"error":"cancelled"})"},
      {DialogClosed{}, R"({"success":false,"error":"dialog closed unexpectedly"})"},
      {DialogInvalidPath{"not a local file"},
       R"({"success":false,"error":"invalid path: not a local file"})"},
  };
  for (const Case& c : cases) {
    // Keeps a copy of each request, so that the number of dialogs can be checked as well as their
    // content.
    std::vector<OpenFileDialog> asked;
    const Json reply = pick_image([&](const OpenFileDialog& dialog) {
      asked.push_back(dialog);
      return c.outcome;
    });
    EXPECT_EQ(reply.dump(), c.reply);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, "Bild auswählen");
    EXPECT_EQ(asked[0].filter_name, "Bilder");
    EXPECT_EQ(asked[0].extensions,
              (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp", "bmp", "tif", "tiff",
                                        "heic", "heif", "avif", "svg"}));
  }
}

}  // namespace
}  // namespace QuiloRuzorur::bridge
