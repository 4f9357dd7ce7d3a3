// Assertions shared by every layer's tests.
#pragma once

#include <gtest/gtest.h>

#include "zelk/error.h"

// A call that returns a zelk::Error succeeds; when it fails, the message
// names the call and says what the error was.
#define ASSERT_OK(expr)                                                        \
  do {                                                                         \
    const ::zelk::Error zelk_test_err_ = (expr);                               \
    ASSERT_FALSE(zelk_test_err_) << #expr << ": " << zelk_test_err_.Message(); \
  } while (0)

// The same where the test goes on after a failure (inside a helper that
// returns a value).
#define EXPECT_OK(expr)                                                        \
  do {                                                                         \
    const ::zelk::Error zelk_test_err_ = (expr);                               \
    EXPECT_FALSE(zelk_test_err_) << #expr << ": " << zelk_test_err_.Message(); \
  } while (0)
