#pragma once
// The main of every test executable (test_main.cpp) guards against a test whose code ends the
// process: under ctest an ordinary test that reaches EndProcess would exit with code 0 and pass
// unseen. The guard is an exit hook, registered before any test runs; it makes such an end exit
// with code 1 and a message naming the test. A death test's child, and a child process a test
// forks for itself, end as the code under test says.

namespace vrx::test {

// The exit-hook slots the guard takes, for tests that fill the platform's table of hooks.
inline constexpr int kExitHooksTakenByTestMain = 1;

}  // namespace vrx::test
