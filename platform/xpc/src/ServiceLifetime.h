#pragma once

namespace xpc::detail {

// An XPC service's host has gone: exit as soon as no transaction is open.
void noteHostGone();

} // namespace xpc::detail
