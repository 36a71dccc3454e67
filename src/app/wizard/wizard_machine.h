#pragma once
// The wizard's one upgrade machine (upgrade/upgrade_machine.h), shared by the wizard's two
// threads: the main thread feeds it the status query, the confirmation and the upgrade
// requests; the upload thread the transfer, the restart wait and the checks after it. Each
// feeds it under its lock and carries out the actions it returns.

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/records.h"
#include "upgrade/upgrade_machine.h"

namespace vrx::app {

class WizardMachine {
 public:
  WizardMachine(const upgrade::Policy& policy, Ipv4Address device, Ipv4Address local)
      : machine_(policy, device, local) {}

  // Runs `feed` on the machine under the lock; returns the actions it asked for.
  template <typename Feed>
  std::vector<upgrade::MachineAction> Fed(Feed feed) {
    std::lock_guard<std::mutex> lock(mutex_);
    feed(machine_);
    return machine_.TakeActions();
  }

  upgrade::UpgradeStage Stage() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return machine_.Stage();
  }
  uint32_t StageSince() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return machine_.StageSince();
  }
  bool Ended() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return machine_.Ended();
  }
  upgrade::Outcome Result() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return machine_.Result();
  }
  const upgrade::Policy& Rules() const { return machine_.Rules(); }  // fixed once made

 private:
  mutable std::mutex mutex_;
  upgrade::UpgradeMachine machine_;
};

}  // namespace vrx::app
