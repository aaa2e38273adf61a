#include "core/error.h"

#include <cerrno>

#include <gtest/gtest.h>

using namespace kavro;

TEST(Error, WrapKeepsCauseAndReadsStepColonCause) {
  Error base = Error::New("boom");
  Error wrapped = Error::Wrap("parse agent state", base);
  Error twice = Error::Wrap("load", wrapped);
  EXPECT_EQ(twice.text(), "load: parse agent state: boom");
  EXPECT_TRUE(twice.Is(base));
  EXPECT_FALSE(twice.Is(Error::New("boom")));  // identity, not text
  EXPECT_FALSE(Error::Wrap("step", Error()));  // wrapping success stays success
}

TEST(Error, ContextReasonsAreRecognisedThroughWrapping) {
  Error e = Error::WithCause("signal: killed", ErrDeadlineExceeded());
  EXPECT_TRUE(IsDeadlineExceeded(e));
  EXPECT_FALSE(IsCanceled(e));
  EXPECT_TRUE(IsContextError(Error::Wrap("x", ErrCanceled())));
}

TEST(Error, ResultCarriesValueOrError) {
  Result<int> ok = 5;
  Result<int> bad = Error::New("nope");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "nope");
}

TEST(Error, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoError("open /x", ENOENT).text(), "open /x: no such file or directory");
}
