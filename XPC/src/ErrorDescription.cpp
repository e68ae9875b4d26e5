/*
 * Turns a caught exception into log-ready text by rethrowing it and matching its type; the two
 * enum errors need their own handlers because they don't derive from std::exception.
 */
#include "ZVXPC/ErrorDescription.h"

#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCProtocol.h"

namespace ZVXPC {

const char* XPCProtocol::describe(Error error) noexcept {
  switch (error) {
  case Error::unexpectedType: return "XPCProtocol.Error.unexpectedType";
  case Error::missingMessagePart: return "XPCProtocol.Error.missingMessagePart";
  }
  return "XPCProtocol.Error";
}

std::string describe(const std::exception_ptr& error) {
  try {
    // The pointer must hold an exception: rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (XPCProtocol::Error e) {
    return XPCProtocol::describe(e);
  } catch (XPCClient::ConnectionError e) {
    return XPCClient::describe(e);
  } catch (...) {
    return "unknown error";
  }
}

} // namespace ZVXPC
