// ZVXPC decoding of every message kind declared in Common/: the server's
// router decodes a request dictionary's message for its path, and a client
// decodes a reply's message and error. The input is an XPC frame as the
// frames target takes it (descriptor count, kinds, datagram bytes).
#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/AdvertiseVolume.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"
#include "Common/XPCProtocol/DiscoverVolume.h"
#include "Common/XPCProtocol/Install.h"
#include "Common/XPCProtocol/MountVolume.h"
#include "ZVXPC/XPCDecoder.h"
#include "ZVXPC/XPCMessageRouter.h"

#include "concurrency/BlockOn.h"

#include "WireFormat.h"
#include "WireFormatError.h"

#include "Descriptors.h"
#include "FuzzSupport.h"

#include <stdexcept>

using namespace ZVXPC;
using namespace ZVXPC::XPCProtocol;

namespace {

// Every request reaches its handler only after its message decoded; the
// handler then declines to answer, as a failing handler does.
template <class M, class R, class E> void serve(XPCMessageRouter& router, const XPCPath<M, R, E>& path) {
  using Value = typename XPCPath<M, R, E>::ReplyValue;
  if constexpr (XPCPath<M, R, E>::hasMessage) {
    router.registerPath(path, [](M) -> concurrency::Task<Value> { throw std::runtime_error("declined"); });
  } else {
    router.registerPath(path, []() -> concurrency::Task<Value> { throw std::runtime_error("declined"); });
  }
}

// What a client does with a reply of the kind.
template <class M, class R, class E> void decodeReply(const xpc::Object& reply, const XPCPath<M, R, E>&) {
  XPCDecoder decoder;
  if (auto error = reply.get("error")) {
    try {
      (void)decoder.decode<E>(*error);
    } catch (const std::exception&) {
    }
  }
  if constexpr (detail::isCoded<R>) {
    if (auto message = reply.get("message")) {
      try {
        (void)decoder.decode<R>(*message);
      } catch (const std::exception&) {
      }
    }
  }
}

template <class Visit> void forEachKind(Visit&& visit) {
  visit(ActivateDevice::path);
  visit(AdvertiseVolume::path);
  visit(CreateMountPoint::path);
  visit(DeactivateDevice::path);
  visit(DiscoverVolume::path);
  visit(Install::path);
  visit(MountVolume::path);
}

std::shared_ptr<XPCMessageRouter> makeRouter() {
  auto router = std::make_shared<XPCMessageRouter>();
  forEachKind([&](const auto& path) { serve(*router, path); });
  return router;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::silenceLogs();
  static const auto router = makeRouter();
  fuzz::Input input(data, size);
  const unsigned count = input.byte() % 5;
  const std::uint32_t kinds = input.byte();
  const auto bytes = input.rest();

  const std::size_t before = fuzz::openDescriptorCount();
  {
    std::vector<xpc::detail::UniqueFd> fds;
    for (int fd : fuzz::makeDescriptors(count, kinds)) fds.emplace_back(fd);
    std::optional<xpc::Object> body;
    try {
      body = xpc::detail::decodeFrame(bytes, std::move(fds)).body;
    } catch (const xpc::detail::WireFormatError&) {
    }
    // Only dictionaries reach the router, as on a connection.
    if (body && body->type() == xpc::Type::dictionary) {
      concurrency::blockOn(router->route(*body));
      forEachKind([&](const auto& path) { decodeReply(*body, path); });
    }
  }
  fuzz::expectNoLeak(before);
  return 0;
}
