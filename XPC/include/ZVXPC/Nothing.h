#pragma once

namespace ZVXPC {

// The message or reply of a kind that has none.
struct Nothing {};

} // namespace ZVXPC
