#include "error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace fam {
namespace {

constexpr ErrorKind kSomething{"something"};

TEST(ErrorTest, WrapKeepsTheCauseAndItsErrno) {
  const Error e = Error::fromErrno(ENOENT).wrap("open config.yaml").wrap("reading config file");
  EXPECT_EQ(e.text(), "reading config file: open config.yaml: no such file or directory");
  EXPECT_EQ(e.errnum(), ENOENT);
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "open config.yaml: no such file or directory");
}

TEST(ErrorTest, FlattenQuotesTheTextAndKeepsOnlyTheErrno) {
  const Error inner = Error(kSomething, "inner").wrap("middle");
  const Error flat = Error::fromErrno(EBADF).wrap("close").flatten("enable perf event");
  EXPECT_EQ(flat.text(), "enable perf event: close: bad file descriptor");
  EXPECT_EQ(flat.errnum(), EBADF);
  EXPECT_EQ(flat.cause(), nullptr);
  EXPECT_FALSE(inner.flatten("outer").is(kSomething));
}

TEST(ErrorTest, ErrnoTextsAreLowerCase) {
  EXPECT_EQ(Error::errnoText(EPERM), "operation not permitted");
  EXPECT_EQ(Error::errnoText(E2BIG), "argument list too long");
}

TEST(ErrorTest, KindIsFoundThroughWrapping) {
  const Error plain("plain");
  const Error marked = Error(kSomething, "marked").wrap("outer");
  EXPECT_FALSE(plain.is(kSomething));
  EXPECT_TRUE(marked.is(kSomething));
  EXPECT_EQ(marked.errnum(), 0);
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error("bad");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "bad");
  Status fine;
  EXPECT_TRUE(fine.ok());
}

}  // namespace
}  // namespace fam
