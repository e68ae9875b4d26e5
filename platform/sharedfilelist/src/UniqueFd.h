#pragma once

#include "support/UniqueFd.h"

namespace sharedfilelist {

using UniqueFd = support::UniqueFd;

} // namespace sharedfilelist
