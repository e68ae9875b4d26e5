// The daemon's bookkeeping of devices, without devices: places taken before anything is
// made hold the bounds under concurrency, and who may release what.
#include "ZVDaemon/DeviceLedger.h"
#include "ZVDaemon/NodeState.h"
#include "ZVDaemon/ReleaseRule.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace {

using ZVDaemon::DeviceLedger;
using ZVDaemon::DeviceRecord;
using ZVDaemon::NodeState;
using ZVDaemon::ReleaseRule;

constexpr uid_t kUser = 501;
constexpr uid_t kOther = 502;
const DeviceLedger::Limits kLimits{.perUser = 2, .volumes = 5};

std::string image(int n) { return "image-" + std::to_string(n) + ".dmg"; }

DeviceLedger::Ticket ticketOf(const std::variant<DeviceLedger::Ticket, DeviceLedger::Refusal>& reserved) {
  EXPECT_TRUE(std::holds_alternative<DeviceLedger::Ticket>(reserved));
  return std::holds_alternative<DeviceLedger::Ticket>(reserved) ? std::get<DeviceLedger::Ticket>(reserved) : 0;
}

DeviceRecord recordOf(const std::string& name, uid_t owner, int n) {
  DeviceRecord record;
  record.name = name;
  record.owner = owner;
  record.imageName = image(n);
  return record;
}

// Places taken one after another before any activation finished: what six requests at
// once do. Records and places count alike; a place given back counts no more.
TEST(DeviceLedger, PlacesTakenBeforeAnythingIsMadeHoldTheBounds) {
  DeviceLedger ledger;
  std::vector<DeviceLedger::Ticket> admitted;
  for (int n = 0; n < 6; ++n) {
    auto reserved = ledger.reserve(kUser, image(n), kLimits);
    if (std::holds_alternative<DeviceLedger::Ticket>(reserved)) admitted.push_back(std::get<DeviceLedger::Ticket>(reserved));
    else EXPECT_EQ(std::get<DeviceLedger::Refusal>(reserved), DeviceLedger::Refusal::userHoldsEnough);
  }
  EXPECT_EQ(admitted.size(), 2u);
  EXPECT_EQ(ledger.heldBy(kUser), 2u);

  // One becomes a device, the other fails: one more may come.
  ledger.record(admitted[0], recordOf("loop1", kUser, 0));
  ledger.cancel(admitted[1]);
  EXPECT_EQ(ledger.heldBy(kUser), 1u);
  ticketOf(ledger.reserve(kUser, image(7), kLimits));
  EXPECT_EQ(std::get<DeviceLedger::Refusal>(ledger.reserve(kUser, image(8), kLimits)),
            DeviceLedger::Refusal::userHoldsEnough);

  // Root has no bound of its own, but every volume counts against the descriptors' bound.
  ticketOf(ledger.reserve(0, image(9), kLimits));
  ticketOf(ledger.reserve(kOther, image(10), kLimits));
  ticketOf(ledger.reserve(0, image(11), kLimits));
  EXPECT_EQ(ledger.volumes(), 5u);
  EXPECT_EQ(std::get<DeviceLedger::Refusal>(ledger.reserve(0, image(12), kLimits)),
            DeviceLedger::Refusal::tooManyVolumes);
  EXPECT_EQ(std::get<DeviceLedger::Refusal>(ledger.reserve(kOther, image(13), kLimits)),
            DeviceLedger::Refusal::tooManyVolumes);
}

// What an activation on its way made is not an earlier run's leftover, and a number it
// got is no longer an earlier record's.
TEST(DeviceLedger, AnActivationOnItsWayOwnsItsImageAndItsNumber) {
  DeviceLedger ledger;
  auto earlier = ticketOf(ledger.reserve(kUser, image(1), kLimits));
  const std::uint64_t generation = ledger.record(earlier, recordOf("loop3", kUser, 1)).generation;

  auto later = ticketOf(ledger.reserve(kOther, image(2), kLimits));
  EXPECT_TRUE(ledger.makes(image(2)));
  EXPECT_FALSE(ledger.makes(image(1)));
  EXPECT_FALSE(ledger.claims("loop3"));
  auto replaced = ledger.claimName(later, "loop3");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->imageName, image(1));
  EXPECT_TRUE(ledger.claims("loop3"));
  EXPECT_EQ(ledger.find("loop3"), nullptr);
  EXPECT_EQ(ledger.heldBy(kUser), 0u) << "the replaced device still counts";

  // A release of the earlier record that failed does not take the number back.
  ledger.putBack(*replaced);
  EXPECT_EQ(ledger.find("loop3"), nullptr);
  const DeviceRecord& kept = ledger.record(later, recordOf("loop3", kOther, 2));
  EXPECT_NE(kept.generation, generation);
  EXPECT_FALSE(ledger.take("loop3", generation)) << "a late pass took the later record";
  EXPECT_TRUE(ledger.take("loop3", kept.generation));
  EXPECT_EQ(ledger.volumes(), 0u);
}

TEST(ReleaseRule, TheRequesterOrAHolderOfItsUserOrRootAndOnceHandedRootAlone) {
  DeviceRecord record = recordOf("loop4", kUser, 4);
  struct Case {
    const char* who;
    uid_t user;
    bool handed;
    bool requester;
    bool holds;
    bool allowed;
  } cases[] = {
      {"its requester", kUser, false, true, false, true},
      {"a holder of its user", kUser, false, false, true, true},
      {"a root holder", 0, false, false, true, true},
      {"a root holder once handed", 0, true, false, true, true},
      {"another process of its user", kUser, false, false, false, false},
      {"a root process that neither asked nor holds it", 0, true, false, false, false},
      {"a holder of another user", kOther, false, false, true, false},
      {"a holder of its user once handed", kUser, true, false, true, false},
  };
  for (const auto& c : cases) {
    record.handed = c.handed;
    bool asked = false;
    auto refusal = ReleaseRule::refusal(record, c.user, c.requester, [&] {
      asked = true;
      return c.holds;
    });
    EXPECT_EQ(!refusal, c.allowed) << c.who << ": " << refusal.value_or("");
    // Reading another process's descriptors is the costly part: not for what is decided without.
    if (c.user != 0 && c.user != kUser) {
      EXPECT_FALSE(asked) << c.who;
    }
  }
}

TEST(NodeState, OnlyRootsStateIsKeptAsTheOriginal) {
  const NodeState standard{0, 6, 0660};
  EXPECT_EQ(NodeState::original({0, 6, 0660}, standard), standard);
  EXPECT_EQ(NodeState::original({0, 0, 0600}, standard), (NodeState{0, 0, 0600})) << "root's, as recorded";
  EXPECT_EQ(NodeState::original({kUser, 0, 0600}, standard), standard) << "a node left to a user";
}

} // namespace
