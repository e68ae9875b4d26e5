#pragma once

#include "support/UniqueFd.h"

namespace xpc::detail {

using UniqueFd = support::UniqueFd;

} // namespace xpc::detail
