#pragma once

#include "support/UniqueFd.h"

namespace hdiutil {

using UniqueFd = support::UniqueFd;

} // namespace hdiutil
