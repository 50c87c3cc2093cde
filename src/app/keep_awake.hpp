#pragma once

// Keeps the PC from sleeping while the service runs: a held logind inhibitor. The request ends
// when the handle is dropped (or the process ends).

#include "base/error.hpp"
#include "platform/unique_fd.hpp"

namespace fennimo::app {

struct KeepAwake {
  platform::UniqueFd inhibitor;
};

// Errors read "system: {}" with the system's text.
Result<KeepAwake> request_keep_awake();

}  // namespace fennimo::app
