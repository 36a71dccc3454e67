/*
 * Lets the presence of a transition image pick the starting phase. The settings keep a pointer to
 * the image, not its bytes, so it must outlive the run.
 */
#include "app/wizard/build_options.h"

namespace vrx::app {

void ApplyUpgradeOptions(UpgradeContext& ctx, std::span<const uint8_t> transitionImage,
                         const char* minimumDirectVersion) {
  if (transitionImage.empty()) {
    ctx.SetPhase(UpgradePhaseValue::Target);
    return;
  }
  ctx.settings.transitionImage = transitionImage.data();
  ctx.settings.transitionImageSize = static_cast<uint32_t>(transitionImage.size());
  ctx.settings.minimumDirectVersion = minimumDirectVersion;
  ctx.SetPhase(UpgradePhaseValue::Transition);
}

}  // namespace vrx::app
