#include "base/error.h"

#include <gtest/gtest.h>

namespace moxel {
namespace {

constexpr ErrorClass ErrOuter{"kvfile error"};
constexpr ErrorClass ErrInner{"key not found"};
constexpr ErrorClass ErrOther{"other error"};

TEST(Error, PrintsByClassMessageAndCause) {
  struct Case {
    Error err;
    std::string want;
  } cases[] = {
      {Error(), ""},
      {Error::Msg("plain"), "plain"},
      {ErrOuter.Msg("timeout"), "kvfile error: timeout"},
      {ErrOuter.Msg(""), "kvfile error"},
      {ErrOuter.Wrap(ErrInner.Msg("")), "kvfile error: key not found"},
      {ErrOuter.Wrap(Error::New("x %d", 5)), "kvfile error: x 5"},
      {ErrOuter.Wrap(ErrOuter.Msg("once")), "kvfile error: once"},
      {Combine({Error(), ErrOuter.Msg("a"), Error(), Error::Msg("b")}), "kvfile error: a; b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.String(), c.want);
}

TEST(Error, WrapAndCombineOfNothingIsOk) {
  EXPECT_TRUE(ErrOuter.Wrap(Error()).ok());
  EXPECT_TRUE(Combine({Error(), Error()}).ok());
  Error one = ErrInner.Msg("x");
  EXPECT_EQ(Combine({Error(), one}).String(), one.String());
}

TEST(Error, IsLooksThroughWrappersAndCombinations) {
  Error e = ErrOuter.Wrap(Error::Msg("ctx").WithCode(5));
  EXPECT_FALSE(Is(e, ErrInner));
  Error deep = ErrOther.Wrap(ErrOuter.Wrap(ErrInner.Msg("")));
  EXPECT_TRUE(Is(deep, ErrInner));
  EXPECT_TRUE(Is(deep, ErrOuter));
  EXPECT_TRUE(ErrOther.Has(deep));
  Error comb = Combine({Error::Msg("a"), ErrOuter.Wrap(ErrInner.Msg(""))});
  EXPECT_TRUE(Is(comb, ErrInner));
  EXPECT_FALSE(Is(comb, ErrOther));
  EXPECT_FALSE(Is(Error(), ErrOther));
}

TEST(Error, MarkingsKeepTextAndAreFoundThroughWrappers) {
  Error e = ErrOuter.Wrap(ErrInner.Msg("gone").WithCode(14).WithTemporary(true));
  EXPECT_EQ(e.String(), "kvfile error: key not found: gone");
  EXPECT_EQ(e.Code(), 14);
  EXPECT_TRUE(e.Temporary());
  EXPECT_FALSE(e.WithTemporary(false).Temporary());
  EXPECT_TRUE(Is(e, ErrInner));
  EXPECT_EQ(ErrInner.Msg("x").WithCode(3).Class(), &ErrInner);
}

}  // namespace
}  // namespace moxel
