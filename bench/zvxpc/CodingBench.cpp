// Cost of coding the shared message kinds onto XPC objects and back.
#include "Common/XPCProtocol/ActivateDevice.h"
#include "Common/XPCProtocol/CreateMountPoint.h"
#include "Common/XPCProtocol/DeactivateDevice.h"

#include "ZVXPC/XPCDecoder.h"
#include "ZVXPC/XPCEncoder.h"

#include <benchmark/benchmark.h>

namespace {

using namespace ZVXPC;
namespace Protocol = XPCProtocol;

// Built once at namespace scope, so making the URL is not part of either mount point timing.
const Protocol::CreateMountPoint::Message kMountPoint{URL::fileURL("/Volumes/Zelvoxa Volume"), 501, 20};

void encodeMountPoint(benchmark::State& state) {
  // One encoder serves all iterations, so its construction is not timed.
  XPCEncoder encoder;
  for (auto _ : state) benchmark::DoNotOptimize(encoder.encode(kMountPoint));
}
BENCHMARK(encodeMountPoint);

void decodeMountPoint(benchmark::State& state) {
  XPCDecoder decoder;
  // Encoded once before the loop; only the decoding is measured, and the same encoded object is
  // read each time.
  auto encoded = XPCEncoder().encode(kMountPoint);
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decode<Protocol::CreateMountPoint::Message>(encoded));
}
BENCHMARK(decodeMountPoint);

void roundTripError(benchmark::State& state) {
  XPCEncoder encoder;
  XPCDecoder decoder;
  for (auto _ : state) {
    // An error value goes through the same encode and decode calls as a message does, and both
    // directions are timed together.
    auto encoded = encoder.encode(Protocol::DeactivateDevice::Error::removingDiskImageFailed);
    benchmark::DoNotOptimize(decoder.decode<Protocol::DeactivateDevice::Error>(encoded));
  }
}
BENCHMARK(roundTripError);

void roundTripIdentifier(benchmark::State& state) {
  XPCEncoder encoder;
  XPCDecoder decoder;
  // The identifier is parsed from text outside the loop, so the timing covers only coding an
  // already built message. The parse result is dereferenced unchecked, which relies on the literal
  // being well formed.
  Protocol::ActivateDevice::Message message{*UUID::parse("6F1A2B3C-4D5E-4F60-8172-839405A6B7C8")};
  for (auto _ : state) {
    auto encoded = encoder.encode(message);
    benchmark::DoNotOptimize(decoder.decode<Protocol::ActivateDevice::Message>(encoded));
  }
}
BENCHMARK(roundTripIdentifier);

} // namespace

BENCHMARK_MAIN();
