#include "app/keep_awake.hpp"

namespace fennimo::app {

Result<KeepAwake> request_keep_awake() { return fail("system: keep-awake is not available yet"); }

}  // namespace fennimo::app
