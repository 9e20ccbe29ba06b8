// Every process of this binary has a run-time directory of its own.
#include "host/testkit/private_runtime_dir.hpp"

namespace {
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new tessiv::PrivateRuntimeDir);
} // namespace
