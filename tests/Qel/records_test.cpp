// The request records and the error types: printed texts, unset parts failing when
// used, and the state cell guard.
#include <gtest/gtest.h>

#include <stdexcept>

#include "Qel/Util.h"
#include "Qel/UtilTypes.h"
#include "support/TestContext.h"

using namespace Qel;

TEST(ErrorTexts, PrintedForms) {
  struct Case {
    std::string printed;
    std::string expected;
  };
  // Held as an exception_ptr because HttpRequestException keeps the cause as an exception of its
  // own and prints that cause's text inside its parentheses.
  auto inner = std::make_exception_ptr(InternalError("boom"));
  const Case kCases[] = {
      {InternalError("Invalid state while trying to read").printed(),
       "InternalError \"Invalid state while trying to read\""},
      {InternalError("a\"b\\c\nd").printed(), "InternalError \"a\\\"b\\\\c\\nd\""},
      {InternalError("").printed(), "InternalError \"\""},
      {InternalError("x").printed(true), "(InternalError \"x\")"},
      {NotLoggedInException().printed(), "Not logged in"},
      {ApiPageException("line 1\nline 2").printed(), "Error loading API, page returned: line 1\nline 2"},
      {UrlMismatchException("/fight.php", mkuri("http://g.example/main.php?x=1")).printed(),
       "Error loading URL: /fight.php, received: http://g.example/main.php?x=1"},
      {HttpRequestException(mkuri("http://g.example/api.php?what=status"), inner).printed(),
       "Network connection error while loading /api.php (exception: InternalError \"boom\")"},
      {HttpRequestException(mkuri("http://g.example"), inner).printed(),
       "Network connection error while loading  (exception: InternalError \"boom\")"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.printed, c.expected);
}

TEST(ErrorTexts, CaughtByKindAndPrintedThroughTheCommonHelper) {
  try {
    // Caught below by reference to ConnectionException, so handlers for that kind must keep
    // catching HttpRequestException. The SystemError inside prints as bare text, without the name
    // and quotes that an InternalError gets.
    throw HttpRequestException(mkuri("http://h/p"), std::make_exception_ptr(SystemError("connection refused")));
  } catch (const ConnectionException& e) {
    EXPECT_EQ(printedError(e), "Network connection error while loading /p (exception: connection refused)");
  }
  try {
    throw InternalError("m");
  } catch (const std::exception& e) {
    // The second argument asks for the form in parentheses, used where an error stands inside
    // another text; what() gives the form without them.
    EXPECT_EQ(printedError(e, true), "(InternalError \"m\")");
    EXPECT_STREQ(e.what(), "InternalError \"m\"");
  }
}

// Through an exception_ptr: a std::exception prints, nothing prints as "", and an
// error that is no std::exception (Lua's own, say) is raised again, never printed.
TEST(ErrorTexts, PrintedFromAnExceptionPtr) {
  EXPECT_EQ(printedError(std::make_exception_ptr(SystemError("disk full"))), "disk full");
  EXPECT_EQ(printedError(std::make_exception_ptr(InternalError("m")), true), "(InternalError \"m\")");
  // A null exception_ptr must be checked before it is rethrown, since rethrowing null is undefined
  // behaviour.
  EXPECT_EQ(printedError(std::exception_ptr()), "");
  struct NotOurs {};
  EXPECT_THROW(printedError(std::make_exception_ptr(NotOurs{})), NotOurs);
}

// A job's failure goes to its waiting caller as it is, and to the worker as a text of
// its own that prints the same.
TEST(ErrorTexts, FailWaiterAndRaiseSplitsTheFailure) {
  ReplyCell<int> cell;
  try {
    try {
      throw InternalError("job broke");
    } catch (const std::exception&) {
      // Called inside the handler, while the job's exception is still the current one: the cell is
      // the only argument, so the failure has to be taken from there.
      failWaiterAndRaise(cell);
    }
  } catch (const SystemError& e) {
    // The worker's side gets a SystemError whose what() equals the printed form of the original,
    // quotes included.
    EXPECT_EQ(std::string(e.what()), "InternalError \"job broke\"");
  }
  try {
    // The same cell now raises the original InternalError in the waiting caller, so its type and
    // its unquoted message() survive.
    cell.wait();
    ADD_FAILURE() << "no failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "job broke");
  }
}

TEST(Records, FreshContextGuardsStateAndProcessing) {
  RefType ref;
  // The session and its state cell are both present, so the failures below come from stateValid
  // being unset and not from a missing cell.
  ref.otherstuff.sessionData = std::make_shared<SessionDataType>();
  ref.otherstuff.sessionData->sessionStateRef = std::make_shared<Cell<std::optional<SessionState>>>();
  EXPECT_FALSE(canReadState(ref));
  auto cell = getStateRefChecked(ref);  // does not fail until used
  try {
    (void)cell.get();
    FAIL() << "expected a failure";
  } catch (const InternalError& e) {
    EXPECT_EQ(e.message(), "Invalid state while trying to read");
  }
  // Nothing was installed in this context, so the processing flag, the status getter and the
  // connection each raise InternalError when asked for.
  EXPECT_THROW(refProcessing(ref), InternalError);
  EXPECT_THROW(getCachedApiStatus(ref), InternalError);
  EXPECT_THROW(refConnection(ref), InternalError);

  ref.stateValid = true;
  EXPECT_TRUE(canReadState(ref));
  // Once the flag is set, the getter hands out the very cell stored in the session; the shared
  // pointers are compared, not the contents.
  EXPECT_EQ(getStateRefChecked(ref).get(), ref.otherstuff.sessionData->sessionStateRef);
}

TEST(Records, StatusGetterGoesThroughTheInstalledOperation) {
  // Declared before ref, since the installed function keeps a reference to it.
  int calls = 0;
  RefType ref = QelTest::TestContext()
                    .apiStatusFn([&calls](const RefType&) -> Waiter<std::string> {
                      // Counts when the operation is called, not when the waiter it returns is
                      // run, so a prefetch that drops its waiter would still count.
                      ++calls;
                      return [] { return std::string("{\"name\":\"x\"}"); };
                    })
                    .build();
  EXPECT_EQ(getCachedApiStatus(ref), "{\"name\":\"x\"}");
  prefetchApiStatus(ref);
  // One call from the getter and one from the prefetch: neither keeps an earlier result, as
  // caching is left to the installed function.
  EXPECT_EQ(calls, 2);
}

TEST(Fallible, RaisesOnlyWhereUsed) {
  auto f = Fallible<int64_t>::failure("Unexpected database contents");
  EXPECT_FALSE(f.ok());
  Fallible<int64_t> copy = f;  // passing it on does not fail
  // A copy carries the failure along, and get() is the point that raises it.
  EXPECT_THROW((void)copy.get(), InternalError);
  Fallible<int64_t> g = int64_t{5};
  EXPECT_EQ(*g, 5);
}
