#include "base/error.hpp"

#include <cerrno>

namespace fennimo {

std::unexpected<Error> fail_errno() { return fail_errno(errno); }

std::unexpected<Error> fail_errno(int error_number) {
  return fail(std::error_code(error_number, std::generic_category()));
}

}  // namespace fennimo
