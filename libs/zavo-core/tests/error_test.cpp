/*
 * Checks how errors read as text and how they travel through results. A typed or foreign error
 * becomes the root of a chain and context phrases are wrapped around it. The tests read the chain
 * back as its outermost text, as the list of causes from the outside in, or by asking for a type.
 * Two small functions near the end send a failure through the propagation macro.
 */
#include "zavo_core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

#include "zavo_core/result.hpp"

namespace zavo_core {
namespace {

using error::Error;

TEST(ErrorText, EveryVariantHasItsFixedText) {
  struct Case {
    Error error;
    std::string text;
  };
  // The rows cover edges of the fields too: an empty api message leaves a trailing space, a user
  // id may be negative, and the largest unsigned 64-bit delay prints in full.
  const Case cases[] = {
      {Error::Api{404, "Not Found"}, "api error: 404 Not Found"},
      {Error::Api{500, ""}, "api error: 500 "},
      {Error::Locked{42}, "item is locked by user 42"},
      {Error::Locked{-7}, "item is locked by user -7"},
      {Error::CursorGone{}, "cursor too old, full resync required"},
      {Error::RateLimited{30}, "rate limited, retry after 30s"},
      {Error::RateLimited{18446744073709551615ull},
       "rate limited, retry after 18446744073709551615s"},
      {Error::Unauthorized{}, "unauthorized"},
      {Error::NotFound{}, "not found"},
      {Error::ShaMismatch{}, "sha mismatch"},
      {Error::network("connection refused"), "network: connection refused"},
      {Error::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       "io: No such file or directory"},
      {Error::json("unexpected end of input"), "json: unexpected end of input"},
      {Error::other("anything at all"), "anything at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text) << c.error.debug();
}

TEST(ErrorChain, PhrasesWrapOutsideInAndLookupFindsTheTypedError) {
  // A is added first and B last, so B is the outermost phrase and the only one text() gives.
  ErrorChain chain = ErrorChain(Error::NotFound{}).context("A").context("B");
  EXPECT_EQ(chain.text(), "B");
  EXPECT_EQ(chain.causes(), (std::vector<std::string>{"B", "A", "not found"}));
  const Error* typed = chain.find<Error>();
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(typed->is<Error::NotFound>());
}

TEST(ErrorChain, WithoutPhrasesTheTextIsTheRootText) {
  ErrorChain chain(Error::RateLimited{5});
  EXPECT_EQ(chain.text(), "rate limited, retry after 5s");
  EXPECT_EQ(chain.causes().size(), 1u);
}

// Has no base class; a text() member is all it offers, and that is enough to be the root of a
// chain.
struct ForeignError {
  std::string text() const { return "database is locked"; }
};

TEST(ErrorChain, AForeignRootHasNoTypedError) {
  ErrorChain chain = ErrorChain(ForeignError{}).context("opening sqlite pool");
  EXPECT_EQ(chain.find<Error>(), nullptr);
  ASSERT_NE(chain.find<ForeignError>(), nullptr);
  EXPECT_EQ(chain.causes(),
            (std::vector<std::string>{"opening sqlite pool", "database is locked"}));
}

TEST(ErrorChain, IoRootContinuesIntoThePlatformError) {
  const auto code = std::make_error_code(std::errc::permission_denied);
  ErrorChain chain = ErrorChain(Error::io(code)).context("writing partial");
  const Error* typed = chain.find<Error>();
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(typed->is<Error::Io>());
  // The lookup goes past the root into the platform error it carries, which is why the message
  // appears twice in the causes, once with the io prefix and once without.
  const auto* inner = chain.find<error::IoError>();
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->code, code);
  EXPECT_EQ(chain.causes(), (std::vector<std::string>{"writing partial", "io: Permission denied",
                                                      "Permission denied"}));
}

TEST(ErrorChain, JsonRootContinuesIntoTheReaderError) {
  ErrorChain chain(Error::json("bad token"));
  ASSERT_NE(chain.find<error::JsonError>(), nullptr);
  EXPECT_EQ(chain.causes(), (std::vector<std::string>{"json: bad token", "bad token"}));
}

TEST(ErrorChain, ExceptionsAndErrorCodesConvert) {
  ErrorChain from_exception(std::runtime_error("boom"));
  EXPECT_EQ(from_exception.text(), "boom");
  ErrorChain from_code(std::make_error_code(std::errc::io_error));
  // A bare error code stays a root of its own type and is not turned into an Error.
  EXPECT_EQ(from_code.find<Error>(), nullptr);
  EXPECT_NE(from_code.find<std::error_code>(), nullptr);
}

Result<int> parse_positive(int v) {
  if (v <= 0) return fail(Error::other("not positive"));
  return v;
}

Result<int> doubled(int v) {
  // On success x holds the value, so 4 gives 8; on failure the error is returned from here and the
  // multiplication is not reached.
  ZAVO_TRY(x, parse_positive(v));
  return x * 2;
}

TEST(Result, TryPropagatesAndContextWraps) {
  EXPECT_EQ(*doubled(4), 8);
  auto failed = with_context(doubled(-1), "doubling");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "doubling");
  EXPECT_EQ(failed.error().causes().back(), "not positive");
}

}  // namespace
}  // namespace zavo_core
