/*
 * Turns an exception caught as an exception_ptr into an fskit::Error with a domain, a code and a
 * text. toFSKitError rethrows the exception and lets a chain of handlers sort it by type, with the
 * specific types before std::exception. An fskit::Error passes through unchanged, while module and
 * channel errors keep their own domain and number, so the receiver can still tell them apart.
 */
#include "ZVFSModule/FSKitBridge.h"

#include "ZVFSModule/ItemStore.h"
#include "ZVFSModule/VolumeError.h"

#include "ZVChannel/ChannelError.h"
#include "ZVChannel/ConsumableError.h"

#include "ZVXPC/Coding/DecodingError.h"
#include "ZVXPC/Coding/EncodingError.h"
#include "ZVXPC/XPCClient.h"
#include "ZVXPC/XPCProtocol.h"

#include "concurrency/CancellationError.h"

#include <cerrno>
#include <string>
#include <system_error>

namespace ZVFSModule {

namespace {

fskit::Error typed(const char* domain, std::int64_t code, const std::string& description) {
  return fskit::Error(domain, code, description);
}

} // namespace

// The pointer must not be null, because rethrowing a null exception_ptr is undefined. Handlers are
// tried from top to bottom, so a new one for a type derived from std::exception has to stand above
// the general handler or it is never reached.
fskit::Error toFSKitError(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const fskit::Error& platformError) {
    return platformError;
  } catch (const std::system_error& posix) {
    // These two categories hold errno-style values, so they may use the POSIX domain: a generic
    // ENOENT leaves as POSIX code 2. A code of another category would be misread there as an errno
    // value.
    if (posix.code().category() == std::generic_category() || posix.code().category() == std::system_category())
      return fskit::Error(std::string(fskit::Error::posixDomain), posix.code().value(), posix.what());
    return typed("std.system_error", posix.code().value(), posix.what());
  } catch (const VolumeError& volumeError) {
    return typed("ZVFSModule.Volume.VError", volumeError.caseNumber(), volumeError.what());
  } catch (const ZVChannel::ChannelError& channelError) {
    // fuse(Int32) carries a value and comes first; the others follow in order.
    return typed("ZVChannel.Channel.Error", static_cast<std::int64_t>(channelError.code()), channelError.what());
  } catch (const ZVChannel::ConsumableError& consumableError) {
    return typed("ZVChannel._ConsumableError", static_cast<std::int64_t>(consumableError.code()),
                 consumableError.what());
  } catch (const Item::Store::Error& storeError) {
    return typed("ZVFSModule.Item.Store.Error", static_cast<std::int64_t>(storeError.code()), storeError.what());
  } catch (const ZVXPC::DecodingError& decodingError) {
    return typed("Swift.DecodingError", static_cast<std::int64_t>(decodingError.kind()), decodingError.what());
  } catch (const ZVXPC::EncodingError& encodingError) {
    return typed("Swift.EncodingError", static_cast<std::int64_t>(encodingError.kind()), encodingError.what());
  } catch (ZVXPC::XPCClient::ConnectionError connectionError) {
    return typed("ZVXPC.XPCClient.ConnectionError", static_cast<std::int64_t>(connectionError),
                 ZVXPC::XPCClient::describe(connectionError));
  } catch (ZVXPC::XPCProtocol::Error protocolError) {
    // Whatever is not unexpectedType gets the text missingMessagePart, so a further enumerator
    // would need its own branch here.
    return typed("ZVXPC.XPCProtocol.Error", static_cast<std::int64_t>(protocolError),
                 protocolError == ZVXPC::XPCProtocol::Error::unexpectedType ? "unexpectedType" : "missingMessagePart");
  } catch (const concurrency::CancellationError&) {
    return typed("Swift.CancellationError", 1, "CancellationError");
  } catch (const std::exception& other) {
    return typed("std.exception", 1, other.what());
  } catch (...) {
    // Reached by thrown values that no handler above matches and that do not derive from
    // std::exception; they offer no code or text to pass on.
    return fskit::fs_errorForPOSIXError(EIO);
  }
}

} // namespace ZVFSModule
