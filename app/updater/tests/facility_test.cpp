// The updater facility against a real tree in a temporary folder and a feed
// and package server on 127.0.0.1; packages are signed in the test, with
// libsodium or with the minisign program.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "quilo_app_config/configuration.hpp"
#include "support.hpp"

namespace QuiloRuzorur::updater {
namespace {

using testing::SigningKey;
using testing::UpdaterWorld;
using testing::ZipEntry;

// Records what the two callbacks report. The callbacks hold a pointer to this object, so it must
// outlive the install they are passed to.
struct Progress {
  std::vector<std::uint64_t> chunks;
  std::vector<std::optional<std::uint64_t>> totals;
  int finished = 0;
  bool chunk_after_finish = false;
  ChunkCallback on_chunk() {
    return [this](std::uint64_t chunk, std::optional<std::uint64_t> total) {
      // Remembers a chunk reported after the end, which the counts alone would not show.
      if (finished > 0) chunk_after_finish = true;
      chunks.push_back(chunk);
      totals.push_back(total);
    };
  }
  FinishCallback on_finish() {
    return [this] { ++finished; };
  }
};

// Takes the whole path of an update: build, check, install. An empty offer is turned into an
// error, so a test that expects an install cannot pass by doing nothing.
zavo_core::Result<void> install_offered(UpdaterWorld& world, Progress* progress = nullptr) {
  ZAVO_TRY(facility, world.facility());
  ZAVO_TRY(offered, facility.check());
  if (!offered) return zavo_core::fail(zavo_core::error::Error::other("nothing offered"));
  // Collects the reports when the caller wants none; it lives until the install returns.
  Progress ignored;
  Progress& p = progress != nullptr ? *progress : ignored;
  return facility.download_and_install(*offered, p.on_chunk(), p.on_finish());
}

// Installs the update that the feed offers for a good 0.4.0 package once
// `edit` has changed it, as an update that reaches the install by another way
// than the feed.
zavo_core::Result<void> install_edited(UpdaterWorld& world,
                                       const std::function<void(Update&)>& edit) {
  // The feed offers a proper update first, so check succeeds and the edit touches only what the
  // install is given.
  world.offer_signed("0.4.0", testing::good_tree());
  ZAVO_TRY(facility, world.facility());
  ZAVO_TRY(offered, facility.check());
  if (!offered) return zavo_core::fail(zavo_core::error::Error::other("nothing offered"));
  edit(*offered);
  // Empty callbacks are allowed; the download tests each before calling it.
  return facility.download_and_install(*offered, {}, {});
}

// "ED" signs a hash of the package and "Ed" its raw bytes, so the two go through different code in
// the verification and each needs a full install.
TEST(UpdaterFacility, InstallsSignedPackagesOfBothTags) {
  for (const std::string tag : {"ED", "Ed"}) {
    SCOPED_TRACE(tag);
    UpdaterWorld world;
    // Not a version, or newer than the package: left alone.
    std::filesystem::create_directories(world.root / "versions" / "notes");
    // Newer than the installed 0.4.0, so it must outlive the clean-up that removes 0.2.0.
    std::filesystem::create_directories(world.root / "versions" / "0.9.0");
    // Left by an install that a crash cut short.
    std::filesystem::create_directories(world.root / "versions" / ".incoming-0123" / "bin");
    // Both leftovers carry the prefixes that the facility clears before a download, and neither
    // may show up in the list of versions below.
    testing::write_file(world.root / "versions" / ".download-4567", "zip",
                        std::filesystem::perms(0600));
    const std::string package = testing::make_zip(world.scratch, testing::good_tree());
    world.offer("0.4.0", package, world.key.sign_tagged(package, tag));
    Progress progress;
    auto installed = install_offered(world, &progress);
    ASSERT_TRUE(installed) << installed.error().full_text();

    EXPECT_EQ(world.current(), "versions/0.4.0");
    // The running version stays, older ones go; no leftovers.
    EXPECT_EQ(world.versions(), (std::vector<std::string>{"0.3.0", "0.4.0", "0.9.0", "notes"}));
    const auto tree = world.root / "versions" / "0.4.0";
    EXPECT_EQ(testing::read_file(tree / "bin" / "QuiloRuzorur"), "#!/bin/sh\necho new\n");
    EXPECT_EQ(testing::read_file(tree / "share" / "quilo" / "readme.txt"), "resources");
    // The program must be executable after unpacking, while the resource below must not be.
    EXPECT_EQ(std::filesystem::status(tree / "bin" / "QuiloRuzorur").permissions(),
              std::filesystem::perms(0755));
    EXPECT_EQ(std::filesystem::status(tree / "share" / "quilo" / "readme.txt").permissions(),
              std::filesystem::perms(0644));
    // Announced length: every chunk carries it; one finish after the last.
    std::uint64_t sum = 0;
    // The chunk sizes have to add up to the whole package, so no part goes unreported or is
    // counted twice.
    for (const auto chunk : progress.chunks) sum += chunk;
    EXPECT_EQ(sum, package.size());
    for (const auto& total : progress.totals) EXPECT_EQ(total, package.size());
    EXPECT_EQ(progress.finished, 1);
    EXPECT_FALSE(progress.chunk_after_finish);
  }
}

TEST(UpdaterFacility, ReplyWithoutLengthGivesNoTotal) {
  UpdaterWorld world;
  world.offer_signed("0.4.0", testing::good_tree());
  // A chunked reply has no Content-Length, so the download goes by the size limit alone and cannot
  // tell the user a total.
  world.served.chunked = true;
  Progress progress;
  auto installed = install_offered(world, &progress);
  ASSERT_TRUE(installed) << installed.error().full_text();
  // Without this, the loop below would pass on an empty list.
  ASSERT_FALSE(progress.chunks.empty());
  for (const auto& total : progress.totals) EXPECT_EQ(total, std::nullopt);
  EXPECT_EQ(progress.finished, 1);
}

// After a declined restart the old version still runs, so the feed offers 0.4.0 again while
// versions/0.4.0 exists and "current" points to it. The second install must succeed and leave both
// trees in place.
TEST(UpdaterFacility, OfferedAgainAfterADeclinedRestartKeepsCurrent) {
  UpdaterWorld world;
  world.offer_signed("0.4.0", testing::good_tree());
  ASSERT_TRUE(install_offered(world));
  ASSERT_TRUE(install_offered(world));  // still running 0.3.0
  EXPECT_EQ(world.current(), "versions/0.4.0");
  EXPECT_EQ(world.versions(), (std::vector<std::string>{"0.3.0", "0.4.0"}));
}

// Each case changes what is served; the install must fail and leave the
// installation exactly as it was.
struct Refusal {
  std::string name;
  std::function<void(UpdaterWorld&)> serve;
};

// Adds one entry to a tree that would otherwise install, so that entry is the reason for the
// refusal.
std::vector<ZipEntry> with(std::vector<ZipEntry> entries, ZipEntry extra) {
  entries.push_back(std::move(extra));
  return entries;
}

// The cases follow the order of the install: first the signature, then the download, then the
// archive. The archive cases are signed with the right key, so the signature check lets them
// through and unpacking has to refuse them.
TEST(UpdaterFacility, RefusesBadSignaturesAndHostilePackages) {
  const std::vector<Refusal> cases = {
      {"another key",
       [](UpdaterWorld& w) {
         const auto package = testing::make_zip(w.scratch, testing::good_tree());
         w.offer("0.4.0", package, SigningKey().sign(package));
       }},
      {"another key with the same key id",
       [](UpdaterWorld& w) {
         SigningKey other;
         // With equal ids the comparison of key ids passes, so the signature itself must give the
         // other key away.
         other.key_id = w.key.key_id;
         const auto package = testing::make_zip(w.scratch, testing::good_tree());
         w.offer("0.4.0", package, other.sign(package));
       }},
      {"mismatched key ids",
       [](UpdaterWorld& w) {
         const auto package = testing::make_zip(w.scratch, testing::good_tree());
         SigningKey::Options options;
         // The reverse of the case above: the world's own key signs, but under eight other id
         // bytes.
         options.key_id = std::string(8, 'x');
         w.offer("0.4.0", package, w.key.sign(package, options));
       }},
      {"a flipped byte",
       [](UpdaterWorld& w) {
         auto package = testing::make_zip(w.scratch, testing::good_tree());
         // Signed first, then changed, so the package no longer matches its signature.
         const auto minisig = w.key.sign(package);
         package[package.size() / 2] ^= 0x01;
         w.offer("0.4.0", package, minisig);
       }},
      {"an edited trusted comment",
       [](UpdaterWorld& w) {
         const auto package = testing::make_zip(w.scratch, testing::good_tree());
         auto minisig = w.key.sign(package);
         // Both texts are 12 characters long, so the file keeps its shape. The package signature
         // still holds; the global signature, which covers the comment, does not.
         minisig.replace(minisig.find("file:package"), 12, "file:pwned00");
         w.offer("0.4.0", package, minisig);
       }},
      {"a wrong tag",
       [](UpdaterWorld& w) {
         const auto package = testing::make_zip(w.scratch, testing::good_tree());
         // Signed with the right key, so the unknown tag is the reason for the refusal.
         w.offer("0.4.0", package, w.key.sign_tagged(package, "EX"));
       }},
      {"a truncated signature",
       [](UpdaterWorld& w) {
         const auto package = testing::make_zip(w.scratch, testing::good_tree());
         auto minisig = w.key.sign(package);
         w.offer("0.4.0", package, minisig.substr(0, minisig.size() / 2));
       }},
      {"a signature that is not Base64",
       [](UpdaterWorld& w) {
         const auto package = testing::make_zip(w.scratch, testing::good_tree());
         auto minisig = w.key.sign(package);
         // The signature is on the second line, after the untrusted comment; '*' is not in the
         // Base64 alphabet.
         const auto line = minisig.find('\n') + 1;
         minisig[line + 5] = '*';
         w.offer("0.4.0", package, minisig);
       }},
      {"a body longer than announced",
       [](UpdaterWorld& w) {
         w.offer_signed("0.4.0", testing::good_tree());
         // Announces ten bytes fewer than the package has. Whether the surplus is noticed or cut
         // off, the result is not the file that was signed.
         w.served.content_length = std::to_string(w.served.package.size() - 10);
       }},
      {"a body longer than the size cap",
       [](UpdaterWorld& w) {
         w.offer_signed("0.4.0", testing::good_tree());
         // Adds 2,097,152 bytes after signing, so the padded body would not match its signature
         // either.
         w.served.package += std::string(std::size_t{2} << 20, 'x');
       }},
      {"an entry ../x",
       [](UpdaterWorld& w) {
         // The name points one level above the folder being unpacked; outside_root below checks
         // that nothing was written there.
         w.offer_signed("0.4.0", with(testing::good_tree(), {"../x", "x"}));
       }},
      {"an entry bin/../../x",
       [](UpdaterWorld& w) {
         // Starts inside the tree, but "bin/.." cancels out and the second ".." climbs above it,
         // so the name means ../x. A test of the first characters alone would miss it.
         w.offer_signed("0.4.0", with(testing::good_tree(), {"bin/../../x", "x"}));
       }},
      {"an absolute entry",
       [](UpdaterWorld& w) {
         // Points into the scratch folder, so even a wrongly accepted entry would not touch the
         // rest of the system.
         const auto outside = (w.scratch / "abs").string();
         w.offer_signed("0.4.0", with(testing::good_tree(), {outside, "x"}));
       }},
      {"a symlink",
       [](UpdaterWorld& w) {
         // A ZIP stores a link's target as the entry's content and marks it as a link in the mode,
         // so the mode has to be looked at as well as the name.
         w.offer_signed("0.4.0",
                        with(testing::good_tree(), {"bin/link", "/etc/passwd", 0777, S_IFLNK}));
       }},
      {"a duplicate entry",
       [](UpdaterWorld& w) {
         // Without its trailing slash the name is that of a program file, so one path would be
         // both a file and a folder.
         w.offer_signed("0.4.0",
                        with(testing::good_tree(), {"bin/zavo-domain/", "", 0755, S_IFDIR}));
       }},
      {"a zip bomb",
       [](UpdaterWorld& w) {
         // 4,194,304 equal bytes can compress to a few kilobytes, so the limit on the download
         // does not catch them; the one on unpacked bytes has to.
         w.offer_signed("0.4.0", with(testing::good_tree(),
                                      {"share/zeros", std::string(std::size_t{4} << 20, '\0')}));
       }},
      {"no program",
       [](UpdaterWorld& w) {
         // Names the offered version and holds another program, so the missing bin/QuiloRuzorur is
         // what is wrong.
         w.offer_signed("0.4.0",
                        {{"VERSION", "0.4.0\n"}, {"bin/zavo-domain", "#!/bin/sh\n", 0755}});
       }},
      {"a package that is no ZIP",
       [](UpdaterWorld& w) {
         const std::string package = "not a zip at all";
         // The signature is good, which shows that signed content is still checked as an archive.
         w.offer("0.4.0", package, w.key.sign(package));
       }},
  };
  for (const auto& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    // A fresh world for each case, so no leftover of one can decide the next.
    UpdaterWorld world;
    refusal.serve(world);
    auto installed = install_offered(world);
    EXPECT_FALSE(installed);
    EXPECT_EQ(world.current(), "versions/0.3.0");
    // 0.2.0 is still there: old versions go only with a successful install, as the first test
    // shows.
    EXPECT_EQ(world.versions(), (std::vector<std::string>{"0.2.0", "0.3.0"}));
    EXPECT_TRUE(world.outside_root().empty());
  }
}

// The algorithm tag ("ED" or "Ed") of a .minisig file's signature line.
std::string signature_tag(const std::string& minisig) {
  // The signature is on the second line. If the text has no newline, find gives npos, and the + 1
  // makes the start 0.
  const auto start = minisig.find('\n') + 1;
  const std::string line = minisig.substr(start, minisig.find('\n', start) - start);
  // Decoded data is shorter than its Base64 text, so a buffer of the text's length is always
  // enough.
  std::string bytes(line.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), line.data(),
                        line.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return {};
  }
  // The tag is the first two bytes; min keeps the cut within the decoded length.
  return bytes.substr(0, std::min<std::size_t>(length, 2));
}

// Keys and signatures made by the minisign program itself, so the files the
// release is signed with are read as that program writes them; the configured
// key is the Base64 text of its public-key file.
TEST(UpdaterFacility, ChecksSignaturesMadeByTheSigningTool) {
  std::string why;
  const auto tool = testing::ToolKey::make(&why);
  // The test needs the minisign program and fails with the reason when no key can be made with it.
  ASSERT_TRUE(tool) << why;
  // 152 Base64 characters hold 112 to 114 bytes, which fits a comment line and the 56 characters
  // that the 42-byte key takes.
  ASSERT_EQ(tool->pubkey_setting().size(), 152U);

  // Names the file that the test server serves, so the check of the signed name passes wherever
  // the comment is left alone.
  const std::string trusted = "timestamp:1700000000\tfile:package.zip";
  struct Case {
    std::string name;
    bool legacy;
    // Changes the package or the signature file after signing.
    std::function<void(std::string& package, std::string& minisig)> spoil;
    bool installed;
  };
  const auto nothing = [](std::string&, std::string&) {};
  const auto flip_byte = [](std::string& package, std::string&) {
    package[package.size() / 2] ^= 0x01;
  };
  const auto edit_comment = [](std::string&, std::string& minisig) {
    minisig.replace(minisig.find("file:package"), 12, "file:pwned00");
  };
  // Each change is tried on both kinds of signature, because the verification reads the file
  // differently for them. The unchanged cases show that the others fail because of the change.
  const std::vector<Case> cases = {
      {"prehashed", false, nothing, true},
      {"legacy", true, nothing, true},
      {"prehashed, a flipped byte", false, flip_byte, false},
      {"legacy, a flipped byte", true, flip_byte, false},
      {"prehashed, an edited trusted comment", false, edit_comment, false},
      {"legacy, an edited trusted comment", true, edit_comment, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterWorld world;
    // Replaces the world's own key, so the facility accepts signatures of the tool's key.
    world.pubkey = tool->pubkey_setting();
    std::string package = testing::make_zip(world.scratch, testing::good_tree());
    std::string minisig = tool->sign(package, c.legacy, trusted);
    ASSERT_FALSE(minisig.empty()) << "minisign -S failed";
    // Makes sure the tool wrote the kind of signature the case is named for; otherwise both halves
    // of the table could test the same one.
    ASSERT_EQ(signature_tag(minisig), c.legacy ? "Ed" : "ED");
    ASSERT_NE(minisig.find("trusted comment: " + trusted + "\n"), std::string::npos);
    // Comes after the checks above, which are about the file as the tool wrote it.
    c.spoil(package, minisig);
    world.offer("0.4.0", package, minisig);

    auto installed = install_offered(world);
    if (c.installed) {
      ASSERT_TRUE(installed) << installed.error().full_text();
      EXPECT_EQ(world.current(), "versions/0.4.0");
      EXPECT_EQ(testing::read_file(world.root / "versions" / "0.4.0" / "bin" / "QuiloRuzorur"),
                "#!/bin/sh\necho new\n");
    } else {
      EXPECT_FALSE(installed);
      EXPECT_EQ(world.current(), "versions/0.3.0");
      // A refused package must leave both old versions and no partial tree.
      EXPECT_EQ(world.versions(), (std::vector<std::string>{"0.2.0", "0.3.0"}));
      EXPECT_TRUE(world.outside_root().empty());
    }
  }
}

// A release's package, signed back then and served now under a newer number
// or in place of another package, is refused: the version in the signed
// archive and the file the signed comment names must be the offered ones.
TEST(UpdaterFacility, BindsTheSignedPackageToTheOfferedVersionAndFile) {
  std::string why;
  const auto tool = testing::ToolKey::make(&why);
  ASSERT_TRUE(tool) << why;
  const std::string stamp = "timestamp:1700000000\t";
  auto unversioned = testing::good_tree();
  // The first entry of good_tree is its VERSION file, so that entry has to stay first for this
  // case to remove the right one.
  unversioned.erase(unversioned.begin());
  struct Case {
    std::string name;
    std::vector<ZipEntry> tree;
    std::string offered;
    std::string trusted;
    std::string refusal;  // empty: installed
  };
  // Every signature here is good and every offered version is newer than 0.3.0, so a refusal comes
  // from the binding alone. In the third case the archive says 0.1.0 but the feed 9.9.9; in the
  // last the version fits, but the signed name is not package.zip. A comment without a file name
  // is accepted, because the version in the archive is still compared.
  const std::vector<Case> cases = {
      {"as signed", testing::good_tree("9.9.9"), "9.9.9", stamp + "file:package.zip", ""},
      {"a comment naming no file", testing::good_tree("9.9.9"), "9.9.9", "release 9.9.9", ""},
      {"0.1.0 offered as 9.9.9", testing::good_tree("0.1.0"), "9.9.9", stamp + "file:package.zip",
       "it holds version \"0.1.0\", not the offered 9.9.9"},
      {"a package naming no version", unversioned, "0.4.0", stamp + "file:package.zip",
       "no VERSION file"},
      {"another target's package in this one's place", testing::good_tree("9.9.9"), "9.9.9",
       stamp + "file:quilo-9.9.9-linux-aarch64.zip\thashed",
       "signed for the file \"quilo-9.9.9-linux-aarch64.zip\", not package.zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterWorld world;
    world.pubkey = tool->pubkey_setting();
    const std::string package = testing::make_zip(world.scratch, c.tree);
    const std::string minisig = tool->sign(package, false, c.trusted);
    ASSERT_FALSE(minisig.empty()) << "minisign -S failed";
    world.offer(c.offered, package, minisig);

    auto installed = install_offered(world);
    if (c.refusal.empty()) {
      ASSERT_TRUE(installed) << installed.error().full_text();
      EXPECT_EQ(world.current(), "versions/" + c.offered);
      continue;
    }
    ASSERT_FALSE(installed);
    // Looks for the expected reason, so a refusal for some other cause does not pass as this one.
    EXPECT_NE(installed.error().full_text().find(c.refusal), std::string::npos)
        << installed.error().full_text();
    EXPECT_EQ(world.current(), "versions/0.3.0");
    EXPECT_EQ(world.versions(), (std::vector<std::string>{"0.2.0", "0.3.0"}));
    EXPECT_TRUE(world.outside_root().empty());
  }
}

// The feed offers only newer versions; an update handed to the install by
// any other way is held to the same rule before anything is fetched.
TEST(UpdaterFacility, InstallsNothingThatIsNotNewerThanTheRunningVersion) {
  // 0.3.0+7 differs from the running version only in build metadata, which has no precedence, so
  // it counts as equal and not as newer.
  for (const std::string version : {"0.3.0", "0.2.0", "0.3.0+7"}) {
    SCOPED_TRACE(version);
    UpdaterWorld world;
    auto installed = install_edited(world, [&](Update& offered) {
      // Serves a package that fits the edited version, so an install that skipped the version rule
      // would find nothing else wrong with it.
      world.offer_signed(version, testing::good_tree(version));
      offered.version = version;
    });
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().full_text().find("is not newer than the running 0.3.0"),
              std::string::npos)
        << installed.error().full_text();
    EXPECT_EQ(world.current(), "versions/0.3.0");
    EXPECT_EQ(world.versions(), (std::vector<std::string>{"0.2.0", "0.3.0"}));
  }
}

TEST(UpdaterFacility, RefusesPackageAddressesOtherThanHttps) {
  // The first is plain HTTP to another host. The last has the loopback host but another scheme,
  // which shows that the exception for tests covers HTTP alone.
  for (const std::string address :
       {"http://example.invalid/package.zip", "file:///etc/passwd", "ftp://127.0.0.1/p.zip"}) {
    SCOPED_TRACE(address);
    UpdaterWorld world;
    auto installed = install_edited(world, [&](Update& offered) { offered.url = address; });
    ASSERT_FALSE(installed);
    EXPECT_NE(installed.error().full_text().find("only HTTPS"), std::string::npos)
        << installed.error().full_text();
    EXPECT_EQ(world.versions(), (std::vector<std::string>{"0.2.0", "0.3.0"}));
  }
}

// By semantic versioning a pre-release comes before its release: 0.3.0-rc.1 is older than the
// running 0.3.0, while 0.4.0-rc.1 is newer and is offered.
TEST(UpdaterFacility, OffersOnlyNewerVersionsForThisTarget) {
  struct Case {
    std::string version;
    bool offered;
  };
  for (const auto& c : std::vector<Case>{{"0.3.0", false},
                                         {"0.3.0+7", false},
                                         {"0.2.9", false},
                                         {"0.3.0-rc.1", false},
                                         {"0.4.0-rc.1", true},
                                         {"0.3.1", true},
                                         {"1.0.0", true}}) {
    SCOPED_TRACE(c.version);
    UpdaterWorld world;
    // The tree need not match the version, as this test never downloads the package.
    world.offer_signed(c.version, testing::good_tree());
    auto facility = world.facility();
    ASSERT_TRUE(facility) << facility.error().full_text();
    auto offered = facility->check();
    // An older version in the feed is a valid answer, so check must succeed and give an empty
    // offer, not an error.
    ASSERT_TRUE(offered) << offered.error().full_text();
    EXPECT_EQ(offered->has_value(), c.offered);
    if (c.offered) {
      EXPECT_EQ((*offered)->version, c.version);
      EXPECT_EQ((*offered)->current_version, "0.3.0");
    }
  }
}

TEST(UpdaterFacility, FeedWithoutThisTargetOffersNothing) {
  UpdaterWorld world;
  // Lists another platform only and has an unknown member "extra"; neither makes the feed invalid.
  world.served.feed =
      R"({"version":"0.4.0","downloads":{"macos-aarch64":{"url":"https://x/p.zip","minisig":"m"}},"extra":1})";
  auto facility = world.facility();
  ASSERT_TRUE(facility);
  auto offered = facility->check();
  ASSERT_TRUE(offered) << offered.error().full_text();
  EXPECT_FALSE(offered->has_value());
}

TEST(UpdaterFacility, RefusesBadFeeds) {
  const std::string target(build_target());
  // A feed that is complete for this target except for the version passed in, so a refusal is due
  // to that version.
  const auto feed = [&](const std::string& version) {
    return R"({"version":")" + version + R"(","downloads":{")" + target +
           R"(":{"url":"https://x/p.zip","minisig":"m"}}})";
  };
  // The cases go from text that is no JSON, through wrong types, to versions that break the rules:
  // "v1" has a prefix, "0.4" lacks a part and "01.0.0" has a leading zero. The repeated "version"
  // key needs a check of its own, since the JSON library would by default quietly keep one of the
  // two.
  for (const std::string& body :
       {std::string("not json"), std::string("[1,2]"),
        std::string(std::size_t{2} << 20, ' ') + "{}",
        std::string(R"({"version":4,"downloads":{}})"),
        std::string(R"({"version":"0.4.0","downloads":[]})"),
        std::string(R"({"version":"0.4.0","notes":7,"downloads":{}})"),
        R"({"version":"0.4.0","downloads":{")" + target + R"(":{"url":5,"minisig":"m"}}})",
        std::string(R"({"version":"0.4.0","version":"0.5.0","downloads":{}})"),
        std::string(R"({"version":"0.4.0","published_at":"yesterday","downloads":{}})"), feed("v1"),
        feed("0.4"), feed("01.0.0")}) {
    // Cut short because one body starts with two megabytes of spaces.
    SCOPED_TRACE(body.substr(0, 80));
    UpdaterWorld world;
    world.served.feed = body;
    auto facility = world.facility();
    // Building does not read the feed, so it succeeds and the failure below belongs to check.
    ASSERT_TRUE(facility);
    EXPECT_FALSE(facility->check());
  }
}

TEST(UpdaterFacility, BuildFailsOnBadSettingsAndOutsideAnInstallation) {
  UpdaterWorld world;
  auto bad_key = world.settings();
  // Four Base64 characters are exactly three bytes, so the rest still decodes and the damage lies
  // in the text of the key file.
  bad_key["pubkey"] = world.key.pubkey_setting().substr(4);
  EXPECT_FALSE(UpdaterFacility::build(bad_key, "0.3.0", world.seams()));

  auto plain_feed = world.settings();
  plain_feed["endpoints"] = {"http://updates.example/latest.json"};
  EXPECT_FALSE(UpdaterFacility::build(plain_feed, "0.3.0", world.seams()));

  auto loose = world.seams();
  // Ends in bin/QuiloRuzorur as it should, but the folder two levels above bin is not called
  // versions.
  loose.program_path = world.scratch / "bin" / "QuiloRuzorur";
  auto outside = UpdaterFacility::build(world.settings(), "0.3.0", loose);
  ASSERT_FALSE(outside);
  // Checks the message, since the settings are good here and the path alone must be the cause.
  EXPECT_NE(outside.error().full_text().find("not an updatable installation: "), std::string::npos);

  auto built = world.facility();
  ASSERT_TRUE(built) << built.error().full_text();
  EXPECT_EQ(built->program_to_restart(), world.root / "current" / "bin" / "QuiloRuzorur");
}

// Guards the configuration that ships with the program: its feed address, public key and version
// text must all pass build, or no installation could update itself.
TEST(UpdaterFacility, BuildsFromTheBuiltInConfiguration) {
  UpdaterWorld world;
  auto configuration = build_configuration();
  ASSERT_TRUE(configuration);
  // The built-in feed is HTTPS, so it needs no test seam but the program's path.
  UpdaterFacility::TestSeams seams;
  // The test binary does not lie in an installation, so the path of the world's program stands in
  // for its own.
  seams.program_path = world.seams().program_path;
  auto facility = UpdaterFacility::build(configuration->plugins.at("updater"), kVersionText, seams);
  ASSERT_TRUE(facility) << facility.error().full_text();
  EXPECT_EQ(facility->running_version(), kVersionText);
}

}  // namespace
}  // namespace QuiloRuzorur::updater
