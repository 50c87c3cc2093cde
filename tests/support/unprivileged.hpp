#pragma once

// File modes bind only a process without privilege. A test of what a read-only file does runs
// its body in a child process that is no such thing: as root, the child gives a folder to an
// unprivileged user and becomes that user first.

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

namespace fennimo::testing {

// Runs `body` in a forked child whose file accesses follow the file modes, owning `folder` and
// everything in it. The child's failed expectations are printed as usual; the result fails when
// any of them failed or the child did not end normally. Start no threads before calling this.
::testing::AssertionResult in_unprivileged_child(const std::filesystem::path& folder,
                                                 const std::function<void()>& body);

}  // namespace fennimo::testing
