#pragma once

#include "support/UniqueFd.h"

namespace ZVFoundation {

using UniqueFd = support::UniqueFd;

} // namespace ZVFoundation
