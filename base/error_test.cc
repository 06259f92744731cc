/*
 * Checks that errors keep their identity, text and typed data however deeply they are wrapped or
 * joined. Two sentinels and a small typed error serve as the leaves; the tests bury them under
 * Wrap, Join and Errorf, then look for them with Is, As and IsErrno. A few helper functions at the
 * end call one another through the early-return macros, so that a failure at the bottom has to
 * travel up through each caller with its cause intact.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace cobble {
namespace {

// Matched by node, not by text: another Error::New with the same words is a different error, as
// one of the Is cases shows.
inline const Error kErrTest = Error::New("test: sentinel");
inline const Error kErrOther = Error::New("test: other");

// A typed error carrying data that callers read back with As<T>.
class CodeError : public ErrorImpl {
 public:
  explicit CodeError(int code) : code_(code) {}
  std::string Message() const override { return "code " + std::to_string(code_); }
  int Code() const { return code_; }

 private:
  int code_;
};

TEST(ErrorTest, EmptyMeansSuccess) {
  const Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(static_cast<bool>(ok));
  EXPECT_EQ(ok.Text(), "");
  EXPECT_TRUE(ok.Unwrap().empty());
  const Error bad = Error::New("bad");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(static_cast<bool>(bad));
  EXPECT_EQ(bad.Text(), "bad");
}

TEST(ErrorTest, IsFollowsWrapsAndJoins) {
  // The way down to kErrTest is outer, middle, the join, inner, sentinel. It sits in the join's
  // second branch, so the search must come back from kErrOther and carry on.
  const Error deep = Wrap("outer", Errorf("middle: %w", Join(kErrOther, Wrap("inner", kErrTest))));
  // Held in a variable because Is compares nodes; a second Make<CodeError>(7) would not match this
  // one.
  const Error typed = Error::Make<CodeError>(7);
  struct Case {
    const char* name;
    Error err;
    Error target;
    bool want;
  };
  const Case cases[] = {
      {"itself", kErrTest, kErrTest, true},
      {"copy of the sentinel", Error(kErrTest), kErrTest, true},
      {"same text, other error", Error::New("test: sentinel"), kErrTest, false},
      {"wrapped", Wrap("ctx", kErrTest), kErrTest, true},
      {"second part of a join", Join(kErrOther, kErrTest), kErrTest, true},
      {"at depth", deep, kErrTest, true},
      {"other at depth", deep, kErrOther, true},
      {"absent", Wrap("ctx", kErrOther), kErrTest, false},
      {"typed error by identity", Wrap("ctx", typed), typed, true},
      {"wrapper is not its cause", kErrTest, Wrap("ctx", kErrTest), false},
      {"success is not an error", Error(), kErrTest, false},
      {"error is not success", kErrTest, Error(), false},
      {"success is success", Error(), Error(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Is(c.err, c.target), c.want);
  }
}

TEST(ErrorTest, AsFindsTypedErrorAtDepth) {
  // The join's first part is a plain leaf, so As has to pass it by and descend through "ctx" to
  // reach the 42.
  const Error err = Errorf("outer: %w", Join(kErrOther, Wrap("ctx", Error::Make<CodeError>(42))));
  const CodeError* code = As<CodeError>(err);
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->Code(), 42);
  EXPECT_EQ(As<CodeError>(kErrTest), nullptr);
  EXPECT_EQ(As<CodeError>(Error()), nullptr);

  // The first match depth first: the one in the first branch of a join.
  const Error two = Join(Wrap("a", Error::Make<CodeError>(1)), Error::Make<CodeError>(2));
  // Code 1 lies one level deeper than code 2 yet wins, since the first branch is searched to its
  // end before the second; a breadth-first search would give 2.
  ASSERT_NE(As<CodeError>(two), nullptr);
  EXPECT_EQ(As<CodeError>(two)->Code(), 1);
}

TEST(ErrorTest, JoinSkipsEmptiesAndSeparatesWithNewlines) {
  EXPECT_TRUE(Join(Error(), Error()).ok());
  // No errors at all counts as success, just like a list of empty ones.
  EXPECT_TRUE(Join(std::vector<Error>{}).ok());

  const Error a = Error::New("a");
  const Error b = Error::New("b");
  const Error joined = Join(Error(), a, Error(), b);
  EXPECT_EQ(joined.Text(), "a\nb");
  const std::vector<Error> parts = joined.Unwrap();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_TRUE(parts[0].SameAs(a));
  EXPECT_TRUE(parts[1].SameAs(b));

  // Joining a join does not flatten it: the new node has two causes, the old join and "c". The
  // text still reads as three lines because the inner join supplies its own newline, and Is
  // reaches b two levels down.
  const Error nested = Join(joined, Error::New("c"));
  EXPECT_EQ(nested.Text(), "a\nb\nc");
  EXPECT_TRUE(Is(nested, b));
}

TEST(ErrorTest, WrapKeepsItsOwnText) {
  const Error err = Wrap("regclient: dial failed", kErrTest);
  // Wrap does not add the cause's text, so the cause shows up through Unwrap only.
  EXPECT_EQ(err.Text(), "regclient: dial failed");
  ASSERT_EQ(err.Unwrap().size(), 1u);
  EXPECT_TRUE(err.Unwrap()[0].SameAs(kErrTest));
}

TEST(ErrorTest, SystemErrorTexts) {
  struct Case {
    int errno_value;
    const char* want;
  };
  // These are the C library's untranslated messages with the first letter lowered, so the test
  // depends on the message locale.
  const Case cases[] = {
      {ECONNREFUSED, "connection refused"},
      {ENOENT, "no such file or directory"},
      {EACCES, "permission denied"},
      {EIO, "input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const Error err = SysError::From(c.errno_value);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(ErrnoText(c.errno_value), c.want);
    ASSERT_NE(As<SysError>(err), nullptr);
    EXPECT_EQ(As<SysError>(err)->Errno(), c.errno_value);
  }
  EXPECT_TRUE(SysError::From(0).ok());
}

TEST(ErrorTest, PathErrorTextAndCause) {
  const Error err = PathError::From("open", "/x/desktop.json", ENOENT);
  EXPECT_EQ(err.Text(), "open /x/desktop.json: no such file or directory");
  const PathError* path = As<PathError>(err);
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->Op(), "open");
  EXPECT_EQ(path->Path(), "/x/desktop.json");
  // PathError is not itself a SysError; the errno is found in its cause.
  ASSERT_NE(As<SysError>(err), nullptr);
  EXPECT_EQ(As<SysError>(err)->Errno(), ENOENT);
}

TEST(ErrorTest, IsErrnoSearchesTheChain) {
  // The errno lies under the Errorf wrapper, in the join's second part, inside the PathError's
  // cause.
  const Error err =
      Errorf("here: state dir: %w", Join(kErrOther, PathError::From("mkdir", "/s", EACCES)));
  EXPECT_TRUE(IsErrno(err, EACCES));
  EXPECT_FALSE(IsErrno(err, ENOENT));
  EXPECT_FALSE(IsErrno(Error(), EACCES));
  EXPECT_FALSE(IsErrno(kErrTest, EACCES));
}

// Both returns rely on Result's implicit constructors, one from Error and one from the value. Zero
// is refused along with the negatives.
Result<int> ParsePositive(int v) {
  if (v <= 0) return Errorf("test: %d is not positive: %w", v, kErrTest);
  return v;
}

Error CheckPositive(int v) {
  // err() refers into a temporary Result; the macro copies the Error within the same full
  // expression, before that temporary is destroyed.
  RETURN_IF_ERROR(ParsePositive(v).err());
  return Error();
}

Result<int> Double(int v) {
  // Expands to several statements, with `got` declared in this scope for the line below. That also
  // means it cannot be the unbraced body of an if.
  ASSIGN_OR_RETURN(int got, ParsePositive(v));
  return got * 2;
}

Result<std::string> Describe(int v) {
  std::string text = "value ";
  // For 3 this gives 6, which passes the check below and yields "value 6". For 0 the error returns
  // from here, already handed on once by Double.
  ASSIGN_OR_RETURN(const int doubled, Double(v));
  RETURN_IF_ERROR(CheckPositive(doubled));
  return text + std::to_string(doubled);
}

TEST(ErrorTest, EarlyReturnMacros) {
  EXPECT_TRUE(CheckPositive(1).ok());
  EXPECT_TRUE(Is(CheckPositive(0), kErrTest));

  Result<int> ok = Double(21);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 42);
  Result<int> bad = Double(-1);
  ASSERT_FALSE(bad.ok());
  // The %w verb puts the sentinel's text into the message as well as making it the cause, so both
  // the text and the identity can be checked.
  EXPECT_EQ(bad.err().Text(), "test: -1 is not positive: test: sentinel");
  EXPECT_TRUE(Is(bad.err(), kErrTest));
  EXPECT_EQ(bad.value_or(-7), -7);

  Result<std::string> both = Describe(3);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(*both, "value 6");
  EXPECT_TRUE(Is(Describe(0).err(), kErrTest));
}

}  // namespace
}  // namespace cobble
