/*
 * Describes an item by its address, which tells live items apart.
 */
#include "fskit/FSItem.h"

#include <fmt/format.h>


namespace fskit {

std::string FSItem::debugDescription() const {
  return fmt::format("<FSItem: {}>", static_cast<const void*>(this));
}

} // namespace fskit
