#pragma once

// Tests whose answers differ for the superuser and anyone else (file permissions) check the
// rows of the user they run as, and when that is the superuser, as CI runs, the rows of
// anyone else too: the test runs again in a child process that has given up its privileges.

namespace mirval::test {

// The user and group a rerun takes: "nobody" and its group on every Linux system.
constexpr unsigned kUnprivilegedId = 65534;

// In a test run as the superuser: runs the current test again in a child process with the
// user, group and no supplementary groups of `kUnprivilegedId`, and reports a failure of the
// child (or a child that could not drop its privileges) as this test's failure. Elsewhere,
// the child included, does nothing.
void rerun_unprivileged_when_superuser();

}  // namespace mirval::test
